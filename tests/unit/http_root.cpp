// The HTTP root page served on a real socket: GET / renders the page, other methods on / are
// refused, other paths are not found, every answer names the server, every request leaves one
// console line, and a missing template gives an empty page.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "controllers/default.h"
#include "routers/router.h"

namespace fs = std::filesystem;

namespace {

// Each test gets a scratch directory holding views/index.tpl, with both the {{.Email}} and {{
// .Email }} spellings. That directory becomes the working directory, and the root page is served
// from that file, as the missing-template test shows.
class RootPage : public testing::Test {
  protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        // The process id in the name keeps test processes running at the same time out of each
        // other's files.
        work_ = fs::temp_directory_path() / ("gw_http_" + std::to_string(::getpid()));
        fs::create_directories(work_ / "views");
        std::ofstream(work_ / "views/index.tpl")
            << "<title>{{.Website}}</title><a href=\"mailto:{{ .Email }}\">{{.Email}}</a>";
        fs::current_path(work_);

        // Routes and the Server name are set before binding. bind_to_any_port picks a free
        // loopback port and returns a negative value on failure, which the assertion catches.
        routers::Init(server_);
        routers::SetServerName(server_, "gateway_8080");
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        // listen_after_bind blocks until stop, so it runs on its own thread.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    void TearDown() override {
        // The server must stop before the join, or the join would wait forever. The old directory
        // is restored before the scratch one is removed.
        server_.stop();
        if (thread_.joinable()) thread_.join();
        fs::current_path(old_cwd_);
        fs::remove_all(work_);
    }

    // A hand-built request lets any method be sent, PATCH and HEAD included. A fresh client is
    // used per call, and the Result is false when no reply arrives.
    httplib::Result Send(const std::string& method, const std::string& path) {
        httplib::Client client("127.0.0.1", port_);
        httplib::Request req;
        req.method = method;
        req.path = path;
        return client.send(req);
    }

    fs::path old_cwd_, work_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

// The query string does not change routing. HEAD gets 405 with no body, since a HEAD reply carries
// none, and even 404 answers carry the Server header.
TEST_F(RootPage, AnswersByMethodAndPath) {
    const std::string page = "<title>" + std::string(controllers::kWebsite) +
                             "</title><a href=\"mailto:" + std::string(controllers::kEmail) +
                             "\">" + std::string(controllers::kEmail) + "</a>";
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/", 200, page},
        {"GET", "/?a=1&b=x", 200, page},
        {"POST", "/", 405, "Method Not Allowed"},
        {"PUT", "/", 405, "Method Not Allowed"},
        {"DELETE", "/", 405, "Method Not Allowed"},
        {"PATCH", "/?a=1", 405, "Method Not Allowed"},
        {"HEAD", "/", 405, ""},
        {"GET", "/index.tpl", 404, "404 page not found"},
        {"POST", "/other", 404, "404 page not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        auto res = Send(c.method, c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
        EXPECT_EQ(res->get_header_value("Server"), "gateway_8080");
    }
}

// Two requests must leave exactly two lines, each with the status and method between pipes; the
// first also shows the client address.
TEST_F(RootPage, EachRequestWritesOneConsoleLine) {
    testing::internal::CaptureStdout();
    auto ok = Send("GET", "/?x=1");
    auto refused = Send("POST", "/");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok && refused);

    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 2u) << out;
    EXPECT_NE(lines[0].find("| 200 | GET"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("127.0.0.1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("| 405 | POST"), std::string::npos) << lines[1];
}

// A missing template still gives 200 with an empty body and a stdout line naming the file, and the
// next request is answered as usual.
TEST_F(RootPage, MissingTemplateGivesAnEmptyPageAndALogLine) {
    fs::remove(work_ / "views/index.tpl");
    testing::internal::CaptureStdout();
    auto res = Send("GET", "/");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_NE(out.find("index.tpl"), std::string::npos) << out;

    // The server goes on serving.
    auto again = Send("POST", "/");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 405);
}

// The five characters < > & " ' become entities. Unknown names, names without the dot and an
// unclosed {{ stay as written, and every occurrence of a known name is replaced.
TEST(Template, SubstitutesKnownValuesEscapedAndKeepsTheRest) {
    std::map<std::string, std::string> values = {{"Website", "a<b>&\"c'"}, {"Email", "e@x"}};
    struct Case {
        std::string tpl, want;
    } cases[] = {
        {"{{.Website}}", "a&lt;b&gt;&amp;&#34;c&#39;"},
        {"[{{ .Email }}]", "[e@x]"},
        {"{{.Other}} {{Email}} {{", "{{.Other}} {{Email}} {{"},
        {"x{{.Email}}y{{.Email}}z", "xe@xye@xz"},
    };
    for (const auto& c : cases) EXPECT_EQ(controllers::RenderTemplate(c.tpl, values), c.want);
}

TEST(Template, ShippedPageRendersBothValues) {
    // SOURCE_DIR points at the checked-in template, and after rendering with both values no {{ may
    // remain.
    std::ifstream in(std::string(SOURCE_DIR) + "/views/index.tpl");
    ASSERT_TRUE(in);
    std::string tpl((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string page =
        controllers::RenderTemplate(tpl, {{"Website", std::string(controllers::kWebsite)},
                                          {"Email", std::string(controllers::kEmail)}});
    EXPECT_EQ(page.find("{{"), std::string::npos);
    EXPECT_NE(page.find(controllers::kWebsite), std::string::npos);
    EXPECT_NE(page.find(controllers::kEmail), std::string::npos);
}
