#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "store/posix_io.hpp"
#include "store/store.hpp"

namespace kestrimon::store {
namespace {

namespace fs = std::filesystem;

// The file written before it is renamed over `target`: the target with its
// extension replaced by "tmp". A target that already ends in .tmp gets a
// second ".tmp", so the save never truncates the file it is replacing.
fs::path temporary_path(const fs::path& target) {
    fs::path temp = target;
    temp.replace_extension("tmp");
    if (temp == target) {
        temp += ".tmp";
    }
    return temp;
}

}  // namespace

Result<std::optional<Identity>, std::string> FileStore::load() {
    const posix::Opened file = posix::open_file(path_, O_RDONLY);
    if (!file.fd.valid()) {
        if (file.error == ENOENT) {
            return std::optional<Identity>{};
        }
        return fail(posix::error_text(file.error));
    }
    const Result<std::string, int> text = posix::read_all(file.fd);
    if (!text) {
        return fail(posix::error_text(text.error()));
    }
    Result<Identity, std::string> identity = identity_from_json(*text);
    if (!identity) {
        return fail(std::move(identity).error());
    }
    return std::optional<Identity>{std::move(identity).value()};
}

Status FileStore::save(const Identity& identity) {
    if (path_.filename().empty()) {
        return fail(posix::error_text(EISDIR));
    }
    const fs::path parent = path_.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) {
            return fail(error.message());
        }
    }

    const fs::path temp = temporary_path(path_);
    // A temporary file left by an earlier save is reused. It is never followed
    // through a symbolic link, and gets mode 0600 even if it was created wider
    // by someone else: the document holds the private key.
    posix::Opened file = posix::open_file(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!file.fd.valid()) {
        return fail(posix::error_text(file.error));
    }
    if (::fchmod(file.fd.get(), 0600) != 0) {
        return fail(posix::error_text(errno));
    }
    if (const auto written = posix::write_all(file.fd, identity_to_json(identity, DocumentForm::Indented)); !written) {
        return fail(posix::error_text(written.error()));
    }
    if (const auto synced = posix::sync(file.fd); !synced) {
        return fail(posix::error_text(synced.error()));
    }
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
        return fail(posix::error_text(errno));
    }
    if (const auto closed = file.fd.close(); !closed) {
        return fail(posix::error_text(closed.error()));
    }
    // The rename itself reaches the disk only with its folder.
    if (const auto synced = posix::sync_directory(parent); !synced) {
        return fail(posix::error_text(synced.error()));
    }
    return {};
}

}  // namespace kestrimon::store
