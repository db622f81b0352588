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

// Binds all interfaces at port, at once even while connections of a process that held the
// port before are in TIME_WAIT, and never beside another listener of the port. False with error
// ("listen tcp 0.0.0.0:<port>: bind: Address already in use") when the port is out of range or
// cannot be bound. Call once, before Listen.
bool Bind(httplib::Server& server, std::int64_t port, std::string& error);

// Serves on the bound port until the server stops; false with error when it stops on an error.
// REQUIRES a successful Bind.
bool Listen(httplib::Server& server, std::int64_t port, std::string& error);

}  // namespace routers
