#include "store/posix_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrimon::store::posix {

std::string error_text(int error) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be `buffer`.
    return ::strerror_r(error, buffer, sizeof buffer);
}

void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Result<void, int> Fd::close() {
    const int fd = std::exchange(fd_, -1);
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried.
    if (fd >= 0 && ::close(fd) != 0) {
        return fail(errno);
    }
    return {};
}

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

Result<Fd, int> lock_with_pid(const std::filesystem::path& path, std::string& holder) {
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
