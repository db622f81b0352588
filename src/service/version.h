// The build's identity, written into a source file at every build (see CMakeLists.txt), so that
// the commit is current without a new configure.
#pragma once

namespace service {

// The project version, e.g. "1.0.0".
const char* Version();
// The commit the build was made from (git describe), "unknown" outside a git checkout.
const char* Commit();

}  // namespace service
