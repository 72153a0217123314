// File descriptors and whole-file reads and writes for the two stores. A
// failure is the errno value behind it; error_text words it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kestrimon/result.hpp"

namespace kestrimon::store::posix {

// The system's description of an errno value ("No such file or directory").
std::string error_text(int error);

// An open file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports the result; the descriptor is gone either way.
    Result<void, int> close();

private:
    void reset();
    int fd_ = -1;
};

// The outcome of opening a file: the descriptor, or the errno that stopped it.
struct Opened {
    Fd fd;
    int error = 0;
};

Opened open_file(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Reads from the current position to the end.
Result<std::string, int> read_all(const Fd& fd);
// Writes every byte, resuming after partial writes and interrupted calls.
Result<void, int> write_all(const Fd& fd, std::string_view data);
// Flushes the file's data and metadata to stable storage.
Result<void, int> sync(const Fd& fd);
// Makes a completed rename inside `directory` durable. Filesystems that cannot
// sync a directory are left as they are.
Result<void, int> sync_directory(const std::filesystem::path& directory);

}  // namespace kestrimon::store::posix
