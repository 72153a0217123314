// Where the identity is kept between runs: a file, or the user's keychain.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kestrimon/result.hpp"
#include "store/identity.hpp"
#include "store/posix_io.hpp"

namespace kestrimon::store {

class Store {
public:
    virtual ~Store() = default;
    // The stored identity; nothing when nothing is stored yet; or an error text.
    virtual Result<std::optional<Identity>, std::string> load() = 0;
    // Replaces whatever was stored.
    virtual Status save(const Identity& identity) = 0;
    // Takes the store for this process for as long as this object lives, so
    // that two agents never save over each other's devices. Fails, having
    // written nothing, with a line that names the process holding it. A
    // store only this process can reach needs none.
    virtual Status claim() { return {}; }
};

// The identity as an indented JSON file, replaced atomically on every save.
class FileStore final : public Store {
public:
    explicit FileStore(std::filesystem::path path) : path_(std::move(path)) {}
    Result<std::optional<Identity>, std::string> load() override;
    Status save(const Identity& identity) override;
    // The lock is "{path}.lock" beside the file, holding the owner's pid.
    Status claim() override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    posix::Fd claim_;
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
    // The lock is "{item}.lock" beside the item file, holding the owner's pid.
    Status claim() override;

private:
    std::string service_;
    std::string account_;
    std::filesystem::path root_;
    std::string root_error_;  // why the default root is unknown; empty when it is known
    posix::Fd claim_;
};

}  // namespace kestrimon::store
