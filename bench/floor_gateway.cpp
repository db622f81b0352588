// The floor of the readings benchmark: a gateway that does for each device message only the I/O
// that the stored data and the device's answer require, and nothing else: it takes the message
// from the broker (/sub/#), sets the repeat mark (SET NX EX), inserts each reading (the service's
// prepared INSERT), writes the sensor's latest reading to the cache (SET EX) and publishes the
// answer. No device, sensor or parameter lookups (the parameter ids are read once at start), no
// logs, no repeat or clock handling. What the service spends above this is its own cost.
//
// Started as the service is: the working directory holds conf/app.conf, whose broker, MySQL and
// Redis settings it uses, with as many worker threads (each with one MySQL and one Redis
// connection) as the service's pool may open. Runs until SIGTERM or SIGINT.
#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>

#include "MqttServer/MqttServer.h"
#include "MqttServer/Ms2_Project.h"
#include "MqttServer/V3MqttHandle.h"
#include "cache/codec.h"
#include "conf/config.h"
#include "models/Device/DeviceData.h"
#include "models/Device/DeviceSensor.h"
#include "sql_session.h"

namespace {

// This is a message as taken from the broker. sn is the topic after "/sub/" and payload holds its
// raw bytes.
struct Inbound {
    std::string sn;
    std::string payload;
};

// Messages from the broker's network thread to the workers.
class Queue {
  public:
    // The lock is released before the notify, so the one woken worker does not immediately block
    // on the mutex.
    void Push(Inbound m) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            items_.push_back(std::move(m));
        }
        cv_.notify_one();
    }
    // Blocks until there is an item or Stop was called. It returns false only once stopped and
    // empty, so messages queued before Stop are still handed out.
    bool Pop(Inbound& out) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !items_.empty(); });
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }
    // Wakes every waiting worker so that each one can see the stop and return.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Inbound> items_;
    bool stop_ = false;
};

struct HostPort {
    std::string host;
    int port = 0;
};

// Splits at the last colon, so "db:3306" gives {"db", 3306}. With no colon the port is 0, and a
// non-numeric port also parses as 0.
HostPort Split(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return {address, 0};
    return {address.substr(0, colon), std::atoi(address.c_str() + colon + 1)};
}

using ParamIds = std::map<std::pair<std::string, std::int64_t>, std::int64_t>;

// Given to the broker callbacks as user data and to every worker. param_id is filled before any
// worker or callback starts and is only read afterwards.
struct Shared {
    mosquitto* mosq = nullptr;
    Queue queue;
    ParamIds param_id;
};

using RedisPtr = std::unique_ptr<redisContext, decltype(&redisFree)>;

// Connects, sends AUTH only when a password is configured, then SELECTs the configured database.
// Any failure returns an empty handle, and redisFree closes the partial connection.
RedisPtr ConnectRedis() {
    const HostPort r = Split(conf::Redis_address);
    RedisPtr c(redisConnect(r.host.c_str(), r.port), &redisFree);
    if (!c || c->err) return RedisPtr(nullptr, &redisFree);
    // Frees every reply, good or not, and counts only a present, non-error reply as success.
    auto ok = [&](redisReply* reply) {
        const bool good = reply && reply->type != REDIS_REPLY_ERROR;
        if (reply) freeReplyObject(reply);
        return good;
    };
    if (!conf::Redis_password.empty() && !ok(static_cast<redisReply*>(redisCommand(
                                             c.get(), "AUTH %s", conf::Redis_password.c_str()))))
        return RedisPtr(nullptr, &redisFree);
    if (!ok(static_cast<redisReply*>(
            redisCommand(c.get(), "SELECT %s", conf::Redis_dbNum.c_str()))))
        return RedisPtr(nullptr, &redisFree);
    return c;
}

// Counts a reply as good only when one came back, it is not an error reply, and the context
// reports no error. The reply is freed in every case.
bool RedisOk(redisContext* c, redisReply* reply) {
    const bool good = reply && reply->type != REDIS_REPLY_ERROR && !c->err;
    if (reply) freeReplyObject(reply);
    return good;
}

// Each worker keeps one MySQL session and one Redis connection for its whole life. If either
// connect fails the thread simply returns, and the remaining workers take the queue. The loop ends
// once Pop reports the stop.
void Worker(Shared& shared) {
    const HostPort m = Split(conf::MysqlServer_UrlPort);
    bench::SqlSession db;
    std::string err;
    if (!db.Connect(m.host, m.port, conf::MysqlServer_Username, conf::MysqlServer_Password,
                    conf::MysqlServer_Database, err)) {
        std::fprintf(stderr, "floor: mysql: %s\n", err.c_str());
        return;
    }
    RedisPtr redis = ConnectRedis();
    if (!redis) {
        std::fprintf(stderr, "floor: redis connection failed\n");
        return;
    }
    Inbound in;
    while (shared.queue.Pop(in)) {
        MqttServer::Ms2_Project_list msg;
        // A payload that does not decode (non-empty error text) is dropped with no answer.
        if (!MqttServer::Decode_Ms2_Project_list(in.payload, msg).empty()) continue;
        // The key joins the serial and the message id: sn "A1" with mid 42 gives
        // "redisCache_Mid:A1|42".
        const std::string mark = "redisCache_Mid:" + in.sn + "|" + std::to_string(msg.mid);
        // %b passes key and value with explicit lengths, and the value is empty. The message is
        // skipped, unanswered, only when Redis returns an error or the context fails.
        if (!RedisOk(redis.get(), static_cast<redisReply*>(redisCommand(
                                      redis.get(), "SET %b %b NX EX %lld", mark.data(), mark.size(),
                                      "", size_t{0}, static_cast<long long>(MqttServer::kMidTTL)))))
            continue;
        bool stored = true;
        const std::string table = "z_device_data_" + in.sn;
        for (const auto& item : msg.data) {
            const std::int64_t id = lib::To_int(MqttServer::DataValue(item, "id"));
            const auto sp = shared.param_id.find({in.sn, id});
            // A reading whose (serial, sensor id) has no active parameter row is neither stored
            // nor cached. The message is still answered.
            if (sp == shared.param_id.end()) continue;
            const Device::DeviceData_R r =
                MqttServer::ReadReading(item, MqttServer::ReadUt(item), sp->second);
            // The row is: sensor id, temperature, humidity, site, local time text and parameter
            // id, inserted into the device's own table.
            const std::string e = db.InsertReading(
                table, {id, double(r.T_t), double(r.T_rh), r.T_Site, r.T_time.Local19(), r.T_sp});
            // The first failed insert ends the message. The remaining readings are not inserted
            // and no answer is published, so the device gets no reply.
            if (!e.empty()) {
                stored = false;
                break;
            }
            // The cache write's result is ignored, so a failed SET never holds back the answer.
            const std::string key = "redis_DeviceData:" + Device::SensorKey(in.sn, id);
            const std::string value = cache::Encode(r);
            RedisOk(redis.get(),
                    static_cast<redisReply*>(redisCommand(
                        redis.get(), "SET %b %b EX %lld", key.data(), key.size(), value.data(),
                        value.size(), static_cast<long long>(Device::kDeviceDataCacheTTL))));
        }
        if (!stored) continue;
        // The answer echoes the message's type and mid with status 1 and goes to /pub/<sn> at QoS
        // 0, not retained.
        const std::string reply =
            MqttServer::Encode_Ms2_Return(MqttServer::Ms2_Return{msg.type, msg.mid, 1});
        const std::string topic = "/pub/" + in.sn;
        mosquitto_publish(shared.mosq, nullptr, topic.c_str(), static_cast<int>(reply.size()),
                          reply.data(), 0, false);
    }
}

// Runs on the mosquitto network thread and only copies the serial and payload into the queue,
// keeping database and Redis work off that thread. Topics outside "/sub/" are ignored; "/sub/A1"
// yields "A1".
void OnMessage(mosquitto*, void* user, const mosquitto_message* m) {
    auto* shared = static_cast<Shared*>(user);
    const std::string topic = m->topic;
    if (topic.rfind("/sub/", 0) != 0) return;
    shared->queue.Push({topic.substr(5), std::string(static_cast<const char*>(m->payload),
                                                     static_cast<std::size_t>(m->payloadlen))});
}

// This runs on every successful connect, so a reconnect subscribes again.
void OnConnect(mosquitto* mosq, void*, int rc) {
    if (rc == 0) mosquitto_subscribe(mosq, nullptr, "/sub/#", 0);
}

}  // namespace

int main() {
    std::string err;
    if (!conf::Load(err)) {
        std::fprintf(stderr, "floor: %s\n", err.c_str());
        return 1;
    }
    // SIGTERM and SIGINT are blocked before any thread starts. Workers and the mosquitto thread
    // inherit the mask, so the signals stay pending for sigwait below instead of ending the
    // process.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // The parameter ids are loaded once through a temporary session, which closes when this block
    // ends.
    Shared shared;
    {
        const HostPort m = Split(conf::MysqlServer_UrlPort);
        bench::SqlSession db;
        std::vector<bench::SqlRow> rows;
        // err holds either Connect's message or the text Exec returned, and either one is printed.
        if (!db.Connect(m.host, m.port, conf::MysqlServer_Username, conf::MysqlServer_Password,
                        conf::MysqlServer_Database, err) ||
            !(err = db.Exec("SELECT t_sn, t_id, ID FROM device_sensor_parameter WHERE t__state = 1",
                            &rows))
                 .empty()) {
            std::fprintf(stderr, "floor: %s\n", err.c_str());
            return 1;
        }
        for (const auto& r : rows) {
            // The key is (t_sn, t_id) and the value is ID. NULL columns read as "" or 0.
            shared.param_id[{r[0].value_or(""), std::stoll(r[1].value_or("0"))}] =
                std::stoll(r[2].value_or("0"));
        }
    }

    mosquitto_lib_init();
    // The client id is the configured id plus "floor", with a clean session, and &shared is passed
    // as the callback user data.
    shared.mosq = mosquitto_new((conf::MqttServer_ClientID + "floor").c_str(), true, &shared);
    if (!shared.mosq) return 1;
    mosquitto_connect_callback_set(shared.mosq, OnConnect);
    mosquitto_message_callback_set(shared.mosq, OnMessage);
    const HostPort b = Split(conf::MqttServer_Url);
    if (mosquitto_connect(shared.mosq, b.host.c_str(), b.port, 60) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "floor: cannot connect to the broker at %s\n",
                     conf::MqttServer_Url.c_str());
        return 1;
    }
    std::vector<std::thread> workers;
    // The worker count is MaxOpenConnections but at least 1, so a setting of 0 still gives one
    // worker.
    const int n = std::max<std::int64_t>(1, conf::MysqlServer_MaxOpenConnections);
    for (int i = 0; i < n; ++i) workers.emplace_back(Worker, std::ref(shared));
    mosquitto_loop_start(shared.mosq);
    // Flushed at once because standard output redirected to a file is block-buffered.
    std::printf("MQTT ok!\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    // The queue stops first and the workers are joined while the network loop still runs, so
    // answers for messages already queued can still be published. Only then is the broker
    // connection closed and the loop stopped.
    shared.queue.Stop();
    for (auto& w : workers) w.join();
    mosquitto_disconnect(shared.mosq);
    mosquitto_loop_stop(shared.mosq, false);
    mosquitto_destroy(shared.mosq);
    mosquitto_lib_cleanup();
    return 0;
}
