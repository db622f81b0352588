// Settings: INI parsing, run-mode sections, case-insensitive names, integer keys, the file
// lookup, start-up loading and the framework configuration.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "conf/Ini.h"
#include "conf/config.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// One root, <temp>/gw_conf_<pid>, holds every directory these tests create and is removed with
// everything in it when the program ends.
temp_dir::ScratchRoot scratch("gw_conf_");

// Each call empties the named directory first, so a test always starts from an empty directory
// even if an earlier case used the same name.
fs::path TempDir(const std::string& name) {
    return temp_dir::Fresh(scratch, name);
}

// Missing parent directories are created, so "conf/app.conf" can be written straight into a fresh
// directory; binary mode keeps the text byte for byte.
void WriteFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A parse failure fails the current test with the parser's message but still returns an empty Ini,
// so the test can go on to its remaining checks.
conf::Ini Parse(const std::string& text) {
    std::string error;
    auto doc = conf::Ini::Parse(text, "test.conf", error);
    EXPECT_TRUE(doc.has_value()) << error;
    return doc.value_or(conf::Ini());
}

// Runs with the run-mode variable set (or unset) and the working directory changed, and puts
// both back.
class Settings : public testing::Test {
  protected:
    // The run-mode variable is cleared so that no run mode set in the environment leaks into a
    // test.
    void SetUp() override {
        old_cwd_ = fs::current_path();
        ::unsetenv(conf::kRunModeEnv);
    }
    // The loading tests change the working directory into scratch directories that are removed at
    // exit; restoring it keeps later tests from resolving conf/ against them.
    void TearDown() override {
        fs::current_path(old_cwd_);
        ::unsetenv(conf::kRunModeEnv);
    }
    fs::path old_cwd_;
};

}  // namespace

// The order being checked: the run-mode variable, then the RunMode key, then prod; a chosen
// section that does not exist falls back to the top-level values.
TEST_F(Settings, RunModeSectionComesBeforeTheTopLevel) {
    const std::string file =
        "HTTPPort = 8080\nappname = top\n"
        "[prod]\nHTTPPort = 9090\n"
        "[dev]\nHTTPPort = 7070\nappname = devname\n";
    struct Case {
        std::string extra_top;  // prepended to the file
        std::string env;
        std::int64_t port;
        std::string appname;
    } cases[] = {
        {"", "", 9090, "top"},                     // no RunMode, no variable: prod
        {"RunMode = dev\n", "", 7070, "devname"},  // the key picks the section
        {"RunMode = dev\n", "prod", 9090, "top"},  // the variable wins over the key
        {"RunMode = test\n", "", 8080, "top"},     // no such section: top level
        {"RunMode =\n", "", 9090, "top"},          // an empty key: prod
    };
    // Each pass reloads into the same conf:: globals, so every expected value must come from that
    // pass alone, for example appname returning to "top" after "devname".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra_top + "/" + c.env);
        // An empty env means the variable is unset, not set to an empty text.
        if (c.env.empty())
            ::unsetenv(conf::kRunModeEnv);
        else
            ::setenv(conf::kRunModeEnv, c.env.c_str(), 1);
        conf::LoadFrom(Parse(c.extra_top + file));
        EXPECT_EQ(conf::HTTPPort, c.port);
        EXPECT_EQ(conf::appname, c.appname);
    }
}

// Key and section names match in any case, and a quoted value keeps its inner spaces, '#' and '=';
// AppName() joins appname and HTTPPort with '_', "gateway" and 8080 giving "gateway_8080".
TEST_F(Settings, NamesIgnoreCaseAndIntegersThatDoNotParseReadZero) {
    conf::LoadFrom(
        Parse("httpport = 8080\nAPPNAME = gateway\nmysqlserver_password = \"  s3cr#t = x \"\n"
              "[PROD]\nREDIS_ADDRESS = 127.0.0.1:6379\n"));
    EXPECT_EQ(conf::HTTPPort, 8080);
    EXPECT_EQ(conf::appname, "gateway");
    EXPECT_EQ(conf::Redis_address, "127.0.0.1:6379");
    EXPECT_EQ(conf::MysqlServer_Password, "  s3cr#t = x ");
    EXPECT_EQ(conf::AppName(), "gateway_8080");
    EXPECT_EQ(conf::NatsServer_Url, "");  // missing key

    // Only an optional sign followed by decimal digits parses; anything else, including a second
    // sign, hex, a fraction or a value beyond int64, reads 0.
    struct Case {
        std::string text;
        std::int64_t want;
    } ints[] = {
        {"8080", 8080}, {"-3", -3}, {"+5", 5},  {"abc", 0},  {"12abc", 0},
        {"", 0},        {"1.5", 0}, {"+-5", 0}, {"0x10", 0}, {"99999999999999999999", 0},
    };
    for (const auto& c : ints) {
        conf::LoadFrom(Parse("MysqlServer_MaxOpenConnections = " + c.text + "\n"));
        EXPECT_EQ(conf::MysqlServer_MaxOpenConnections, c.want) << c.text;
    }
}

// A missing line, 0, a negative number and a number with a unit suffix all give the default of 10
// seconds.
TEST_F(Settings, StopTimeoutIsAPositiveNumberOfSecondsElseTen) {
    const struct {
        std::string line;
        std::int64_t want;
    } cases[] = {
        {"", 10},
        {"MqttServer_StopTimeout = 3\n", 3},
        {"mqttserver_stoptimeout = 45\n", 45},
        {"MqttServer_StopTimeout = 0\n", 10},
        {"MqttServer_StopTimeout = -2\n", 10},
        {"MqttServer_StopTimeout = 2s\n", 10},
    };
    for (const auto& c : cases) {
        conf::LoadFrom(Parse("HTTPPort = 8080\n" + c.line));
        EXPECT_EQ(conf::MqttServer_StopTimeout, c.want) << c.line;
    }
}

// The byte order mark is skipped, CR LF ends a line, and section names are trimmed and
// case-insensitive; Lookup falls back to the top level where Get does not, and Get returns nullopt
// only for an absent key, not for an empty value.
TEST(Ini, AcceptsCommentsBlankLinesCrLfAndByteOrderMark) {
    auto doc = Parse("\xEF\xBB\xBF# comment\r\n; other comment\r\n\r\nA = 1\r\n[ s ]\r\nb=\r\n");
    EXPECT_EQ(doc.Get("", "a"), "1");
    EXPECT_EQ(doc.Get("S", "B"), "");
    EXPECT_EQ(doc.Lookup("s", "a"), "1");
    EXPECT_EQ(doc.Get("s", "missing"), std::nullopt);
}

TEST(Ini, MalformedLinesMakeTheFileUnparsable) {
    struct Case {
        std::string text;
        std::string where;
    } cases[] = {
        {"a = 1\njust some words\n", "test.conf:2: "},
        {"[prod\na = 1\n", "test.conf:1: "},
        {"a = 1\n\n[ ]\n", "test.conf:3: "},
        {"= value\n", "test.conf:1: "},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(conf::Ini::Parse(c.text, "test.conf", error).has_value()) << c.text;
        EXPECT_EQ(error.rfind(c.where, 0), 0u) << error;
    }
}

// A file in the working directory wins over one beside the executable; with a run mode set, only
// "<mode>.app.conf" is looked for, so the plain app.conf files no longer count.
TEST_F(Settings, FileIsFoundInTheWorkingDirectoryThenBesideTheExecutable) {
    fs::path work = TempDir("work"), exe = TempDir("exe");
    EXPECT_EQ(conf::FindConfigFile(work.string(), exe.string()), "");

    WriteFile(exe / "conf/app.conf", "HTTPPort = 2\n");
    EXPECT_EQ(conf::FindConfigFile(work.string(), exe.string()), (exe / "conf/app.conf").string());

    WriteFile(work / "conf/app.conf", "HTTPPort = 1\n");
    EXPECT_EQ(conf::FindConfigFile(work.string(), exe.string()), (work / "conf/app.conf").string());

    ::setenv(conf::kRunModeEnv, "dev", 1);
    EXPECT_EQ(conf::ConfigFileName(), "dev.app.conf");
    EXPECT_EQ(conf::FindConfigFile(work.string(), exe.string()), "");
    WriteFile(exe / "conf/dev.app.conf", "HTTPPort = 3\n");
    EXPECT_EQ(conf::FindConfigFile(work.string(), exe.string()),
              (exe / "conf/dev.app.conf").string());
}

// Load reads conf/app.conf relative to the working directory, which is why the test moves there
// first.
TEST_F(Settings, LoadReadsTheFileOrStopsWithTheParserError) {
    fs::path work = TempDir("load");
    fs::current_path(work);
    std::string error;

    WriteFile(work / "conf/app.conf", "HTTPPort = 8080\nappname = gw\n[prod]\nHTTPPort = 9090\n");
    ASSERT_TRUE(conf::Load(error)) << error;
    EXPECT_EQ(conf::HTTPPort, 9090);
    EXPECT_EQ(conf::AppName(), "gw_9090");

    WriteFile(work / "conf/app.conf", "HTTPPort = 1234\nnot a setting\n");
    // A parse error leaves every setting at its value from the previous successful load.
    EXPECT_FALSE(conf::Load(error));
    EXPECT_NE(error.find("app.conf:2: "), std::string::npos) << error;
    EXPECT_EQ(conf::HTTPPort, 9090);  // unchanged

    // Without any file every setting takes its missing value (the test binary's own directory
    // holds no conf/).
    fs::remove_all(work / "conf");
    ASSERT_TRUE(conf::Load(error)) << error;
    EXPECT_EQ(conf::HTTPPort, 0);
    EXPECT_EQ(conf::appname, "");
}

// The framework file is looked up relative to the working directory; absent or unparsable files
// leave the earlier framework values in place.
TEST_F(Settings, SecondFileReplacesOnlyTheFrameworkConfiguration) {
    fs::path work = TempDir("framework");
    fs::current_path(work);
    conf::LoadFrom(Parse("HTTPPort = 8080\n"));
    EXPECT_EQ(conf::FrameworkString("HTTPPort"), "8080");

    conf::LoadFrameworkFile("a/conf/app.conf");  // absent: nothing changes
    EXPECT_EQ(conf::FrameworkString("httpport"), "8080");

    WriteFile(work / "a/conf/app.conf", "HTTPPort = 1\n[dev]\nHTTPPort = 7070\n");
    conf::LoadFrameworkFile("a/conf/app.conf");
    // No run mode is set here, yet the [dev] value wins over the top-level one.
    EXPECT_EQ(conf::FrameworkString("HTTPPort"), "7070");  // dev section first
    EXPECT_EQ(conf::HTTPPort, 8080);                       // settings are not read again

    WriteFile(work / "a/conf/app.conf", "[dev\n");
    conf::LoadFrameworkFile("a/conf/app.conf");  // unparsable: ignored
    EXPECT_EQ(conf::FrameworkString("HTTPPort"), "7070");
    EXPECT_EQ(conf::FrameworkString("missing"), "");
}
