#include "store/store.hpp"

#include "store/keychain.hpp"

namespace kestrimon::store {

KeychainStore::KeychainStore(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {
    Result<std::filesystem::path, std::string> root = keychain::FileKeychain::default_root();
    if (root) {
        root_ = std::move(root).value();
    } else {
        root_error_ = std::move(root).error();
    }
}

KeychainStore::KeychainStore(std::string service, std::string account, std::filesystem::path root)
    : service_(std::move(service)), account_(std::move(account)), root_(std::move(root)) {}

Result<std::optional<Identity>, std::string> KeychainStore::load() {
    if (!root_error_.empty()) {
        return fail(root_error_);
    }
    std::string data;
    const keychain::OSStatus status = keychain::FileKeychain(root_).copy_matching({service_, account_}, data);
    if (status == keychain::errSecItemNotFound) {
        return std::optional<Identity>{};
    }
    if (status != keychain::errSecSuccess) {
        return fail(keychain::describe(status));
    }
    Result<Identity, std::string> identity = identity_from_json(data);
    if (!identity) {
        return fail(std::move(identity).error());
    }
    return std::optional<Identity>{std::move(identity).value()};
}

Status KeychainStore::save(const Identity& identity) {
    if (!root_error_.empty()) {
        return fail(root_error_);
    }
    const keychain::FileKeychain keychain(root_);
    const keychain::ItemQuery query{service_, account_};
    const std::string document = identity_to_json(identity, DocumentForm::Compact);
    keychain::OSStatus status = keychain.add(query, document);
    if (status == keychain::errSecDuplicateItem) {
        status = keychain.update(query, document);
    }
    if (status != keychain::errSecSuccess) {
        return fail(keychain::describe(status));
    }
    return {};
}

}  // namespace kestrimon::store
