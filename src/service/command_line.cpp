// Command-line options and the configuration check at start.
#include "service/command_line.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "conf/check.h"
#include "service/version.h"

namespace service {

namespace {

constexpr const char* kUsage =
    "usage: MqttServer [--version | --check-config [file] | --help]\n"
    "  (no option)            run the service with conf/app.conf of the working directory\n"
    "  --version              print the version and the build's commit\n"
    "  --check-config [file]  check the configuration (default: the file the service reads),\n"
    "                         one line per problem; exit status 1 when there is any\n";

void PrintProblems(const std::vector<conf::ConfigProblem>& problems) {
    for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.line.c_str());
    std::fflush(stderr);
}

// Exits 1 on any problem, fatal or not; the name in file is printed only when there is none.
int CheckConfig(const std::string& path) {
    std::string file;
    const auto problems = conf::CheckConfigFile(path, file);
    PrintProblems(problems);
    if (!problems.empty()) return 1;
    std::printf("%s: ok\n", file.c_str());
    return 0;
}

}  // namespace

// Each option needs an exact argument count, so "--version extra" falls through to the usage text
// on standard error and exit status 2.
std::optional<int> HandleCommandLine(int argc, char** argv) {
    if (argc <= 1) return std::nullopt;
    const std::string_view option = argv[1];
    if (option == "--version" && argc == 2) {
        std::printf("MqttServer %s (commit %s)\n", Version(), Commit());
        return 0;
    }
    // A lone --check-config passes an empty path, which CheckConfigFile takes as the service's own
    // file.
    if (option == "--check-config" && argc <= 3) return CheckConfig(argc == 3 ? argv[2] : "");
    if ((option == "--help" || option == "-h") && argc == 2) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::fprintf(stderr, "MqttServer: unknown arguments\n%s", kUsage);
    return 2;
}

// Unlike --check-config, non-fatal problems are only printed here: a configuration with warnings
// alone still starts the service, yet would make --check-config exit 1.
bool CheckConfigAtStart() {
    std::string file;
    const auto problems = conf::CheckConfigFile("", file);
    PrintProblems(problems);
    for (const auto& p : problems) {
        if (p.fatal) return false;
    }
    return true;
}

}  // namespace service
