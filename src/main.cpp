// Process entry of the gateway: reads the settings, opens the log channels, sets up the data
// modules and the database, starts the long-lived tasks and serves HTTP in the main thread.
// Options: --version, --check-config [file] (service/command_line.h). The environment variable
// RUNMODE selects the run mode and with it the file conf/<mode>.app.conf.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <httplib.h>

#include "MqttServer/MqttServer.h"
#include "MqttServer/orderly_stop.h"
#include "Nats/Nats.h"
#include "TimeTask/TimeTask.h"
#include "cache/cache.h"
#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "metrics/metrics.h"
#include "models/Account/init.h"
#include "models/Company/init.h"
#include "models/Device/init.h"
#include "models/Product/init.h"
#include "models/Warning/init.h"
#include "orm/orm.h"
#include "routers/router.h"
#include "service/command_line.h"
#include "service/systemd_notify.h"

namespace {

// Background tasks may be running: leave without running static destructors under their feet,
// after writing the log records still queued.
[[noreturn]] void Exit(int code) {
    logs::Flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

[[noreturn]] void Fail(const std::string& reason) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto status = service::HandleCommandLine(argc, argv)) return *status;
    // Before any thread starts, so that only the stop's own thread takes them.
    MqttServer::BlockStopSignals();

    // 1. Settings, checked before anything connects; the check printed its lines.
    if (!service::CheckConfigAtStart()) Exit(service::kExitConfig);
    std::string error;
    if (!conf::Load(error)) Fail(error);
    // The port first: a second instance stops here, before it takes the broker's client id.
    httplib::Server server;
    if (!routers::Bind(server, conf::HTTPPort, error)) Fail(error);

    // 2. A second file may replace the web framework's configuration; silently absent.
    conf::LoadFrameworkFile("a/conf/app.conf");

    // 3. Log channels.
    logs::Init("logs");
    if (!metrics::Start(conf::Metrics_Address, error)) Fail(error);

    // Every message task may hold a connection of each cache at once; keep that many idle.
    cache::Cache::SetMaxIdle(MqttServer::TaskThreads());

    // 4. Data modules, gateway caches, HTTP route. Each hook has logged why it failed; the
    // device and gateway hooks fail only when their essential caches cannot be opened.
    const struct {
        bool (*init)();
        const char* reason;
    } hooks[] = {
        {Device::Init, "failed to init redis"},    {Warning::Init, "failed to init Warning"},
        {Account::Init, "failed to init Account"}, {Company::Init, "failed to init Company"},
        {Product::Init, "failed to init Product"}, {MqttServer::Init, "failed to init redis"},
    };
    for (const auto& hook : hooks) {
        if (!hook.init()) Fail(hook.reason);
    }
    routers::Init(server);
    MqttServer::WatchStopSignals([&server] { server.stop(); });

    // 5. Database registration; the mapper logs a failure on its channel.
    orm::RegisterDataBase("default", conf::MysqlServer_Username, conf::MysqlServer_Password,
                          conf::MysqlServer_UrlPort, conf::MysqlServer_Database,
                          static_cast<int>(conf::MysqlServer_MaxIdleConnections),
                          static_cast<int>(conf::MysqlServer_MaxOpenConnections));

    // 6. Table synchronisation; a failed statement ends it and start-up goes on.
    if (!orm::Registered()) Fail("database alias default is not registered");
    orm::RunSyncdb(true);

    // 7. Application name on every HTTP answer.
    routers::SetServerName(server, conf::AppName());

    // 8.
    logs::Println("MqttServer", " ======= 项目启动 ========");

    // 9. Long-lived tasks, not waited for.
    std::thread(MqttServer::Run_MqttServer).detach();
    std::thread(MqttServer::DeviceMqttMap_go).detach();
    std::thread(Nats::NatsInit).detach();
    std::thread(TimeTask::Init).detach();
    service::StartSystemdNotify(server);

    // 10. HTTP in the main thread, until the stop ends it.
    if (!routers::Listen(server, conf::HTTPPort, error)) Fail(error);
    MqttServer::AwaitStop();
    Exit(0);
}
