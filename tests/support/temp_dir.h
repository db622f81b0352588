// Scratch directories for tests: all of a test program's under one root in the temporary
// directory, removed when the program ends, or one directory of a unique name, removed with its
// object. Header-only. Not thread-safe: create directories from the test thread.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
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

// A new directory /tmp/<prefix>XXXXXX, removed with everything in it when the object goes.
class Unique {
  public:
    explicit Unique(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed: " + tmpl);
        path_ = tmpl;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    ~Unique() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace temp_dir
