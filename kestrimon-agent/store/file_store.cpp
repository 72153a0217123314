#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "store/posix_io.hpp"
#include "store/store.hpp"

namespace kestrimon::store {
namespace {

namespace fs = std::filesystem;

// Where the file written before it is renamed over `target` starts its name:
// the target with its extension replaced by "tmp". A target that already
// ends in .tmp gets a second ".tmp", so the save never truncates the file it
// is replacing; TempFile adds a unique ending.
fs::path temporary_prefix(const fs::path& target) {
    fs::path temp = target;
    temp.replace_extension("tmp");
    if (temp == target) {
        temp += ".tmp";
    }
    return temp;
}

}  // namespace

Result<std::optional<Identity>, std::string> FileStore::load() {
    // A FIFO or a device in the store's place is refused, never waited on.
    const posix::Opened file = posix::open_regular(path_);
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

    posix::TempFile temp(temporary_prefix(path_));
    if (temp.error() != 0) {
        return fail(posix::error_text(temp.error()));
    }
    if (const auto written = posix::write_all(temp.fd(), identity_to_json(identity, DocumentForm::Indented)); !written) {
        return fail(posix::error_text(written.error()));
    }
    if (const auto synced = posix::sync(temp.fd()); !synced) {
        return fail(posix::error_text(synced.error()));
    }
    if (const auto closed = temp.fd().close(); !closed) {
        return fail(posix::error_text(closed.error()));
    }
    if (::rename(temp.path().c_str(), path_.c_str()) != 0) {
        return fail(posix::error_text(errno));
    }
    temp.placed();
    // The rename itself reaches the disk only with its folder.
    if (const auto synced = posix::sync_directory(parent); !synced) {
        return fail(posix::error_text(synced.error()));
    }
    return {};
}

}  // namespace kestrimon::store
