// Temporary folders and whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>

namespace kestrimon::testkit {

// A fresh folder under the system's temporary directory for one test,
// removed with everything in it when the test ends (even what a test left
// without write or search permission).
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
// Permission bits of the file itself, not of a link's target.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace kestrimon::testkit
