// The HTTP routes of the service: the root page and nothing else.
//
// Thread safety: configure the server (Init, SetServerName) before it listens; the handlers it
// installs are then safe on every request thread.
#pragma once

#include <cstdint>
#include <string>

#include <httplib.h>

namespace routers {

// Registers GET / to MainController. Any other method on / is answered 405 "Method Not
// Allowed", any other path 404; every request writes one line to the console. server must
// outlive its use; the controller lives as long as the process.
void Init(httplib::Server& server);

// Sends name in the Server header of every answer (the application name).
void SetServerName(httplib::Server& server, const std::string& name);

// Serves on all interfaces at port until the server stops; false with error when the port is
// out of range or cannot be bound.
bool Run(httplib::Server& server, std::int64_t port, std::string& error);

}  // namespace routers
