// File descriptors and whole-file reads and writes for the two stores. A
// failure is the errno value behind it; error_text words it.
#pragma once

#include <chrono>
#include <cstddef>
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
    // Hands the descriptor over to whoever closes it from now on.
    int release() { return std::exchange(fd_, -1); }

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

// Opens an existing file for reading without waiting on it (a FIFO or a
// device answers at once) and checks that it is a regular file; EINVAL
// when it is not.
Opened open_regular(const std::filesystem::path& path, int flags = 0);

// A new file of our own, "{prefix}.XXXXXX" with a unique ending, created
// exclusively with mode 0600, so that nothing planted under a name we could
// guess (a link, a FIFO, a file someone holds open) is ever written through.
// Removed when dropped unless it was moved into place.
class TempFile {
public:
    explicit TempFile(const std::filesystem::path& prefix);
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // The errno that stopped the creation; 0 when the file is ours.
    int error() const { return error_; }
    Fd& fd() { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // The file has been moved to its final name: nothing to clean up.
    void placed() { path_.clear(); }

private:
    Fd fd_;
    std::filesystem::path path_;
    int error_ = 0;
};

// Where a write to `path` lands: `path` itself or, when it is a symbolic
// link, the file the link leads to (through chains of links, a relative one
// read from its link's folder), so that replacing the file keeps the link.
// A link to nothing yet leads to the name it holds. Stops at 40 links, as
// the system does.
std::filesystem::path write_target(const std::filesystem::path& path);

// How the temporary files that replace `target` start their names: the
// target with its extension replaced by "tmp" ("agents.json" gives
// "agents.tmp"); a target that already ends in ".tmp" gets a second one, so
// the temporary file never has the target's own name. TempFile adds
// ".XXXXXX".
std::filesystem::path temporary_prefix(const std::filesystem::path& target);

// What stopped replace_file: the step ("follow link", "create", "write",
// "sync", "close", "rename", "sync folder") and its errno.
struct WriteFailure {
    const char* step;
    int error;
};

// Replaces the file at write_target(`path`) with `data` in one step: written
// to a TempFile (mode 0600) beside it, synced, renamed over it and the folder
// synced, so that a crash leaves the old file or the new one. A link at
// `path` stays and leads to the new file. No temporary file is left behind.
Result<void, WriteFailure> replace_file(const std::filesystem::path& path, std::string_view data);

// Removes the temporary files a save that never finished left beside
// `prefix` (see TempFile: "{prefix}.XXXXXX"): regular files of this user,
// last changed before `before`. Anything else is left alone. Returns how
// many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& prefix,
                                     std::chrono::system_clock::time_point before);

// Holds an exclusive lock on `path` (created mode 0600 when missing) and
// writes this process's pid into it. When another process holds it, fails
// with EWOULDBLOCK and `holder` gets the pid written there (empty when none
// could be read).
Result<Fd, int> lock_with_pid(const std::filesystem::path& path, std::string& holder);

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
