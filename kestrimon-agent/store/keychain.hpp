// A keychain of generic-password items kept as files: one file per
// (service, account) item holding the item's data, under a root folder of
// mode 0700, each file mode 0600 and replaced atomically. The calls and their
// statuses follow the system keychain's item interface, so the store above
// works the same on either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrimon/result.hpp"

namespace kestrimon::store::keychain {

// Zero for success, a negative keychain status, or (for a failed file
// operation) the positive errno value behind it.
using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;

// Names one generic-password item.
struct ItemQuery {
    std::string service;
    std::string account;
};

// The words for a status, or nothing when there are none (the caller then
// writes "error code {status}").
std::optional<std::string> error_message(OSStatus status);
// error_message, else "error code {status}".
std::string describe(OSStatus status);

class FileKeychain {
public:
    explicit FileKeychain(std::filesystem::path root) : root_(std::move(root)) {}

    // The user's keychain folder: $XDG_DATA_HOME/kestrimon/keychain when that
    // variable holds an absolute path, else ~/.local/share/kestrimon/keychain.
    // Fails only when no home folder can be found.
    static Result<std::filesystem::path, std::string> default_root();

    // The item's data; errSecItemNotFound when there is no such item.
    OSStatus copy_matching(const ItemQuery& query, std::string& data) const;
    // Creates the item; errSecDuplicateItem when it exists already.
    OSStatus add(const ItemQuery& query, std::string_view data) const;
    // Replaces the data of an existing item; errSecItemNotFound when missing.
    OSStatus update(const ItemQuery& query, std::string_view data) const;

    // Where the item lives: the hex of service and account, so neither can
    // name another folder or file.
    std::filesystem::path item_path(const ItemQuery& query) const;
    // Creates the root folder (and any missing one above it), mode 0700.
    Result<void, int> make_root() const;
    const std::filesystem::path& root() const { return root_; }

private:
    enum class Placement { NewOnly, Replace };
    OSStatus write_item(const ItemQuery& query, std::string_view data, Placement placement) const;

    std::filesystem::path root_;
};

}  // namespace kestrimon::store::keychain
