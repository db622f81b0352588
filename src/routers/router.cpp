// Route registration and the request console log of the HTTP server.
#include "routers/router.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "controllers/default.h"

namespace routers {

namespace {
const controllers::MainController main_controller;
}  // namespace

void Init(httplib::Server& server) {
    server.Get("/", [](const httplib::Request& req, httplib::Response& res) {
        main_controller.Get(req, res);
    });
    // The router serves HEAD through GET handlers; the page answers GET only.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/" && req.method != "GET") {
            res.status = 405;
            res.set_content("Method Not Allowed", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404 && res.body.empty()) {
            res.set_content("404 page not found", "text/plain; charset=utf-8");
        }
    });
    // Before the answer is written, so the line is on the console when the client has it.
    server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        controllers::Console("[D]", fmt::format("| {:>15}| {:>3} | {:<7} {}", req.remote_addr,
                                                res.status, req.method, req.path));
    });
}

void SetServerName(httplib::Server& server, const std::string& name) {
    server.set_default_headers({{"Server", name}});
}

bool Bind(httplib::Server& server, std::int64_t port, std::string& error) {
    if (port < 0 || port > 65535) {
        error = fmt::format("listen tcp 0.0.0.0:{}: invalid port", port);
        return false;
    }
    // SO_REUSEADDR lets a restart bind while the old process's connections sit in TIME_WAIT.
    // No SO_REUSEPORT (the library's default): with it a second instance would bind the same
    // port beside this one and fight it for the broker's client id.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    errno = 0;
    if (!server.bind_to_port("0.0.0.0", static_cast<int>(port))) {
        const int err = errno;
        error = err != 0 ? fmt::format("listen tcp 0.0.0.0:{}: bind: {}", port, std::strerror(err))
                         : fmt::format("listen tcp 0.0.0.0:{}: cannot bind", port);
        return false;
    }
    return true;
}

bool Listen(httplib::Server& server, std::int64_t port, std::string& error) {
    if (!server.listen_after_bind()) {
        error = fmt::format("listen tcp 0.0.0.0:{}: server stopped with an error", port);
        return false;
    }
    return true;
}

}  // namespace routers
