// The service's command line and its start-up check of the configuration.
//
//   MqttServer                        runs the service
//   MqttServer --version              prints the version and the build's commit
//   MqttServer --check-config [file]  checks the configuration (default: the file the service
//                                     would read) and prints one line per problem
//
// Call from main before anything else; not thread-safe (start-up only).
#pragma once

#include <optional>

namespace service {

// The exit status when the command line asks for something other than running the service
// (--version, --check-config, --help, or an argument it does not know); nullopt to run it.
std::optional<int> HandleCommandLine(int argc, char** argv);

// The exit status of a start stopped by its configuration (sysexits' EX_CONFIG): the systemd
// unit does not restart on it.
inline constexpr int kExitConfig = 78;

// Start-up's configuration check: every problem on standard error, in the lines --check-config
// prints. False when one of them would make the service fail later: the start must stop.
bool CheckConfigAtStart();

}  // namespace service
