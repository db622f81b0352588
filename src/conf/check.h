// The configuration check: reads a configuration file with the service's own lookup rules
// (run-mode section first, then the top level; names without regard to letter case) and lists
// what is wrong with it, one line per problem. The lookup itself stays lenient (a bad integer
// reads as 0): this check is what tells the operator. No line ever carries a password, and an
// address is shown without its user-information part.
//
// Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "conf/Ini.h"

namespace conf {

struct ConfigProblem {
    std::string line;  // "<file>: <key>: <what is wrong>"
    // The service cannot run with it (a missing or unusable connection setting, an HTTP port that
    // cannot be listened on). Others are reported and the service starts.
    bool fatal = true;
};

// The problems of doc, read as the file `file` (used only to prefix the lines).
std::vector<ConfigProblem> CheckConfig(const Ini& doc, const std::string& file);

// Reads path (empty: the file the service would read, found as conf::Load finds it) and checks
// it. A file that is missing or cannot be parsed is one fatal problem; the missing required keys
// follow it for a missing file. file_out is set to the path that was read (or looked for).
std::vector<ConfigProblem> CheckConfigFile(const std::string& path, std::string& file_out);

}  // namespace conf
