// Where the identity is kept between runs: a file, or the user's keychain.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestrimon/result.hpp"
#include "store/identity.hpp"

namespace kestrimon::store {

class Store {
public:
    virtual ~Store() = default;
    // The stored identity; nothing when nothing is stored yet; or an error text.
    virtual Result<std::optional<Identity>, std::string> load() = 0;
    // Replaces whatever was stored.
    virtual Status save(const Identity& identity) = 0;
};

// The identity as an indented JSON file, replaced atomically on every save.
class FileStore final : public Store {
public:
    explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}
    Result<std::optional<Identity>, std::string> load() override;
    Status save(const Identity& identity) override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A generic-password item (service, account) holding the compact document.
// On Linux the keychain is a folder of item files under the user's data
// directory ($XDG_DATA_HOME, else ~/.local/share); tests hand it a root.
class KeychainStore final : public Store {
public:
    KeychainStore(std::string service, std::string account);
    KeychainStore(std::string service, std::string account, std::filesystem::path root);
    Result<std::optional<Identity>, std::string> load() override;
    Status save(const Identity& identity) override;

private:
    std::string service_;
    std::string account_;
    std::filesystem::path root_;
    std::string root_error_;  // why the default root is unknown; empty when it is known
};

}  // namespace kestrimon::store
