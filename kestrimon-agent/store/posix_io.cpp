/*
 * Replaces files so that a crash cannot leave half of one, removes leftovers of earlier tries and
 * locks a file under a pid. replace_file finds the real target with write_target, fills a TempFile
 * through write_all and sync, renames it and calls sync_directory; if a step before the rename
 * fails, the TempFile destructor unlinks the file. remove_stale_temporaries handles the processes
 * that died before that destructor ran, recognising their files by the same name pattern.
 * Descriptors travel in Fd, so an early return closes them as well.
 */
#include "store/posix_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace kestrimon::store::posix {

std::string error_text(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be `buffer`.
    return ::strerror_r(error, buffer, sizeof buffer);
}

// Setting -1 keeps a later reset from closing a number the system may have reused for another
// file. A close error is dropped here; close() is the way to see it.
void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Result<void, int> Fd::close() {
    // Emptied before the call, so the destructor cannot close the same number again. An Fd that is
    // already empty succeeds.
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried.
    if (fd >= 0 && ::close(fd) != 0) {
        return fail(errno);
    }
    return {};
}

// Tries again when a signal interrupts the call. O_CLOEXEC is added for every caller, so a program
// started by exec inherits none of these descriptors, locks included; `mode` matters only when
// `flags` can create a file.
Opened open_file(const std::filesystem::path& path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return Opened{Fd{}, errno};
    }
    return Opened{Fd{fd}, 0};
}

Opened open_regular(const std::filesystem::path& path, int flags) {
    Opened file = open_file(path, O_RDONLY | O_NONBLOCK | flags);
    if (!file.fd.valid()) return file;
    struct stat info {};
    // Asks the descriptor, not the path, so the answer is about the file that was opened even if
    // the name has changed hands since.
    if (::fstat(file.fd.get(), &info) != 0) return Opened{Fd{}, errno};
    if (!S_ISREG(info.st_mode)) return Opened{Fd{}, S_ISDIR(info.st_mode) ? EISDIR : EINVAL};
    return file;
}

TempFile::TempFile(const std::filesystem::path& prefix) {
    std::string name = prefix.string() + ".XXXXXX";
    // O_EXCL (which mkostemp always uses) never follows a link and never
    // opens a file that exists; O_NONBLOCK keeps even that promise from
    // ever waiting.
    const int fd = ::mkostemp(name.data(), O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    fd_ = Fd{fd};
    // Recorded before the checks below, so that the destructor also removes a file they reject.
    // The descriptor stays open in that case, so callers look at error() first.
    path_ = std::move(name);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error_ = errno;
    } else if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || (info.st_mode & 077) != 0) {
        error_ = EEXIST;
    }
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::filesystem::path write_target(const std::filesystem::path& path) {
    std::filesystem::path target = path;
    for (int links = 0; links < 40; ++links) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
        // One byte more than the reported length, so that a full buffer shows the link has grown
        // since lstat. A link holding "b.json" reports 6 and gets 7 bytes, and the 6 that readlink
        // returns pass.
        std::string text(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 256) + 1, '\0');
        const ssize_t n = ::readlink(target.c_str(), text.data(), text.size());
        // Gone, or changed under us to something longer: the name as it is.
        if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return target;
        text.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next(text);
        // A link /a/x.json holding "../b/y.json" leads to /a/../b/y.json. The ".." is left for the
        // kernel to resolve, which stays right when /a is itself a link.
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return target;
}

std::filesystem::path temporary_prefix(const std::filesystem::path& target) {
    std::filesystem::path temp = target;
    temp.replace_extension("tmp");
    if (temp == target) temp += ".tmp";
    return temp;
}

Result<void, WriteFailure> replace_file(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path target = write_target(path);
    // Still a link after all that: a loop, never to be replaced by a file.
    if (struct stat info {}; ::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return fail(WriteFailure{"follow link", ELOOP});
    }
    // Made in the target's own folder, since rename cannot move a file to another filesystem.
    TempFile temp(temporary_prefix(target));
    if (temp.error() != 0) return fail(WriteFailure{"create", temp.error()});
    if (const auto written = write_all(temp.fd(), data); !written) return fail(WriteFailure{"write", written.error()});
    // Has to come before the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (const auto synced = sync(temp.fd()); !synced) return fail(WriteFailure{"sync", synced.error()});
    if (const auto closed = temp.fd().close(); !closed) return fail(WriteFailure{"close", closed.error()});
    if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(WriteFailure{"rename", errno});
    // The temporary name is no longer ours, so the destructor must not unlink it. A failure below
    // is still reported although the new file is already in place.
    temp.placed();
    // The rename itself reaches the disk only with its folder.
    if (const auto synced = sync_directory(target.parent_path()); !synced) {
        return fail(WriteFailure{"sync folder", synced.error()});
    }
    return {};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& prefix,
                                     std::chrono::system_clock::time_point before) {
    const std::filesystem::path folder = prefix.parent_path().empty() ? "." : prefix.parent_path();
    const std::string start = prefix.filename().string() + ".";
    // Matches what mkostemp puts in place of XXXXXX. With the prefix "agents.tmp",
    // "agents.tmp.aB3x9Z" qualifies, while "agents.tmp.lock" has an ending of only four characters
    // and is kept.
    const auto is_ending = [](std::string_view ending) {
        return ending.size() == 6 && std::all_of(ending.begin(), ending.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
               });
    };
    const auto limit = std::chrono::system_clock::to_time_t(before);
    Opened dir = open_file(folder, O_RDONLY | O_DIRECTORY);
    if (!dir.fd.valid()) return 0;
    DIR* listing = ::fdopendir(dir.fd.get());
    if (listing == nullptr) return 0;
    static_cast<void>(dir.fd.release());  // closedir closes it
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(start) || !is_ending(name.substr(start.size()))) continue;
        struct stat info {};
        // Looked up relative to the open folder, so renaming that folder meanwhile changes
        // nothing. A link is judged as itself and then skipped as not regular.
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_mtime >= limit) continue;
        if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

Result<Fd, int> lock_with_pid(const std::filesystem::path& path, std::string& holder) {
    // Opened without O_TRUNC, because the file may belong to a running holder: emptying it before
    // the lock is won would wipe the pid that the loser reads below.
    Opened file = open_file(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!file.fd.valid()) return fail(file.error);
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0) return fail(errno);
    if (!S_ISREG(info.st_mode)) return fail(EINVAL);
    // flock belongs to the open file, so it is dropped with the descriptor
    // and by the kernel when the process dies, however it dies.
    int locked;
    do {
        locked = ::flock(file.fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // Kept aside because pread may change errno. From "4711\n" the loop takes "4711"; an empty
        // file or a failed read leaves `holder` empty.
        const int error = errno;
        char text[32] = {};
        const ssize_t n = ::pread(file.fd.get(), text, sizeof text - 1, 0);
        holder.clear();
        for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) holder.push_back(text[i]);
        return fail(error);
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.fd.get(), 0) != 0) return fail(errno);
    if (::pwrite(file.fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) return fail(errno);
    // The descriptor is the lock, so the caller keeps it for as long as the claim should last.
    return std::move(file.fd);
}

Result<std::string, int> read_all(const Fd& fd) {
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<void, int> write_all(const Fd& fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        // After a write that took 4 of 10 bytes, the next round offers the remaining 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void, int> sync(const Fd& fd) {
    // On Linux fsync writes the data and metadata through the device cache.
    if (::fsync(fd.get()) != 0) {
        return fail(errno);
    }
    return {};
}

Result<void, int> sync_directory(const std::filesystem::path& directory) {
    // A bare name such as "agents.json" has an empty parent path, which open would refuse, so "."
    // takes its place.
    Opened dir = open_file(directory.empty() ? std::filesystem::path(".") : directory, O_RDONLY | O_DIRECTORY);
    if (!dir.fd.valid()) {
        return fail(dir.error);
    }
    if (::fsync(dir.fd.get()) != 0 && errno != EINVAL) {
        return fail(errno);
    }
    return dir.fd.close();
}

}  // namespace kestrimon::store::posix
