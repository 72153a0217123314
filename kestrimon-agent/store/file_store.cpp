/*
 * Keeps the agent's identity as one JSON document at path_. load() tells three outcomes apart: an
 * identity, an empty optional when there is no file, and an error text for other failures. save()
 * creates the parent folders first, then hands the indented document to replace_file.
 */
#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "store/posix_io.hpp"
#include "store/store.hpp"

namespace kestrimon::store {

Result<std::optional<Identity>, std::string> FileStore::load() {
    // A FIFO or a device in the store's place is refused, never waited on.
    const posix::Opened file = posix::open_regular(path_);
    if (!file.fd.valid()) {
        // Only ENOENT means nothing stored; an unreadable store must not pass for an empty one.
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
    // A path such as "dir/" has no file name; it is refused before any folder is created.
    if (path_.filename().empty()) {
        return fail(posix::error_text(EISDIR));
    }
    const std::filesystem::path parent = path_.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            return fail(error.message());
        }
    }

    // Through a link to the file it leads to; the link stays.
    if (const auto replaced = posix::replace_file(path_, identity_to_json(identity, DocumentForm::Indented));
        !replaced) {
        return fail(posix::error_text(replaced.error().error));
    }
    return {};
}

}  // namespace kestrimon::store
