// Scratch directories for unit tests: all of a test program's live under one root in the
// temporary directory, removed when the program ends. Header-only. Not thread-safe: create
// directories from the test thread.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace temp_dir {

// The root <temp>/<prefix><pid>, removed with everything in it when the object goes.
struct ScratchRoot {
    explicit ScratchRoot(const std::string& prefix)
        : path(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {}
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;
    ~ScratchRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// An empty directory `name` under `root`, emptied first when it exists.
inline std::filesystem::path Fresh(const ScratchRoot& root, const std::string& name) {
    std::filesystem::path dir = root.path / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace temp_dir
