/*
 * Keeps each keychain item in a file whose name is derived from its service and account. add and
 * update both go through write_item, which fills and flushes a temporary file and only then gives
 * it the item's name, so a reader never meets half-written data. copy_matching opens that same
 * path and reads it whole. Failed file operations come back as their errno value, apart from the
 * cases that have a keychain status of their own.
 */
#include "store/keychain.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "store/identity.hpp"
#include "store/posix_io.hpp"

namespace kestrimon::store::keychain {
namespace {

namespace fs = std::filesystem;

// errno values are positive and the keychain codes negative, so both fit in one status without
// clashing.
OSStatus status_of(int error) { return static_cast<OSStatus>(error); }

std::string hex_of(std::string_view text) {
    return hex_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Creates `root` and any missing folder above it, each mode 0700.
Result<void, int> make_folders(const fs::path& root) {
    // Grows one component at a time: for /a/b the loop tries "/", "/a" and "/a/b". A folder that
    // exists already is accepted and keeps its mode.
    fs::path partial;
    for (const fs::path& part : root) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(errno);
        }
    }
    // EEXIST is also what mkdir reports for a plain file, so the final path has to be checked for
    // being a folder. stat follows links, so a link to a folder passes.
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) {
        return fail(errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(ENOTDIR);
    }
    return {};
}

}  // namespace

std::optional<std::string> error_message(OSStatus status) {
    switch (status) {
        case errSecSuccess:
            return "No error.";
        case errSecItemNotFound:
            return "The specified item could not be found in the keychain.";
        case errSecDuplicateItem:
            return "The specified item already exists in the keychain.";
        default:
            break;
    }
    if (status > 0) {
        return posix::error_text(status);
    }
    return std::nullopt;
}

std::string describe(OSStatus status) {
    return error_message(status).value_or("error code " + std::to_string(status));
}

Result<fs::path, std::string> FileKeychain::default_root() {
    // The XDG base directory rules ignore a relative $XDG_DATA_HOME.
    if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && fs::path(data_home).is_absolute()) {
        return fs::path(data_home) / "kestrimon" / "keychain";
    }
    fs::path home;
    if (const char* env_home = std::getenv("HOME"); env_home && fs::path(env_home).is_absolute()) {
        home = env_home;
    } else {
        passwd entry{};
        passwd* found = nullptr;
        // The strings in entry point into this buffer, so it has to live until pw_dir has been
        // copied into home.
        std::vector<char> buffer(16384);
        // A return of 0 with found still null means that the user has no entry, so both are
        // tested.
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir && fs::path(found->pw_dir).is_absolute()) {
            home = found->pw_dir;
        }
    }
    if (home.empty()) {
        return fail("keychain: no home folder ($HOME is not set and the user has none)");
    }
    return home / ".local" / "share" / "kestrimon" / "keychain";
}

fs::path FileKeychain::item_path(const ItemQuery& query) const {
    // Hex digits never include '-', '/' or '.', so the dash marks the boundary without doubt:
    // ("ab", "c") gives 6162-63.item and ("a", "bc") gives 61-6263.item.
    return root_ / (hex_of(query.service) + "-" + hex_of(query.account) + ".item");
}

Result<void, int> FileKeychain::make_root() const { return make_folders(root_); }

OSStatus FileKeychain::copy_matching(const ItemQuery& query, std::string& data) const {
    const posix::Opened item = posix::open_regular(item_path(query), O_NOFOLLOW);
    if (!item.fd.valid()) {
        // A missing root folder gives ENOENT as well, so reading before the first add reports a
        // missing item.
        return item.error == ENOENT ? errSecItemNotFound : status_of(item.error);
    }
    Result<std::string, int> contents = posix::read_all(item.fd);
    if (!contents) {
        return status_of(contents.error());
    }
    // data is assigned only after a complete read; on failure the caller's string stays as it was.
    data = std::move(contents).value();
    return errSecSuccess;
}

OSStatus FileKeychain::add(const ItemQuery& query, std::string_view data) const {
    return write_item(query, data, Placement::NewOnly);
}

OSStatus FileKeychain::update(const ItemQuery& query, std::string_view data) const {
    return write_item(query, data, Placement::Replace);
}

OSStatus FileKeychain::write_item(const ItemQuery& query, std::string_view data, Placement placement) const {
    const fs::path item = item_path(query);
    // rename would create a missing item, so an update first checks that the name exists. Only an
    // add creates folders.
    if (placement == Placement::Replace) {
        struct stat info {};
        if (::lstat(item.c_str(), &info) != 0) {
            return errno == ENOENT ? errSecItemNotFound : status_of(errno);
        }
    } else if (const auto made = make_folders(root_); !made) {
        return status_of(made.error());
    }

    posix::TempFile temp(item);
    if (temp.error() != 0) {
        return status_of(temp.error());
    }
    if (const auto written = posix::write_all(temp.fd(), data); !written) {
        return status_of(written.error());
    }
    // The contents must reach the disk before the name does; otherwise a crash could leave the
    // item's name on incomplete data.
    if (const auto synced = posix::sync(temp.fd()); !synced) {
        return status_of(synced.error());
    }
    // Closing can still report a write error, so it is checked while the old item is untouched.
    if (const auto closed = temp.fd().close(); !closed) {
        return status_of(closed.error());
    }

    if (placement == Placement::NewOnly) {
        // link refuses an existing name, so two adds can never both succeed.
        if (::link(temp.path().c_str(), item.c_str()) != 0) {
            return errno == EEXIST ? errSecDuplicateItem : status_of(errno);
        }
    } else {
        if (::rename(temp.path().c_str(), item.c_str()) != 0) {
            return status_of(errno);
        }
        // rename has used up the temporary name. After link that name still exists beside the
        // item's, so placed() is not called there.
        temp.placed();
    }
    // The new name is an entry in the folder, which needs a sync of its own to survive a crash. A
    // failure here is returned although the item is already in place.
    if (const auto synced = posix::sync_directory(root_); !synced) {
        return status_of(synced.error());
    }
    return errSecSuccess;
}

}  // namespace kestrimon::store::keychain
