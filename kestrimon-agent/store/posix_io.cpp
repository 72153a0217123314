#include "store/posix_io.hpp"

#include <fcntl.h>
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
