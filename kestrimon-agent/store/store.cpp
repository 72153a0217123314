/*
 * Claims a file or keychain store for one process, and loads and saves the keychain identity. Both
 * claims follow the same order: make sure the folder exists, take the lock through claim_lock,
 * keep its descriptor in claim_, then sweep stale temporaries. The sweep has to come last, because
 * only the lock shows that no other agent is in the middle of a save. The keychain methods share
 * root_error_, set at construction, and return it before touching the disk.
 */
#include "store/store.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "store/keychain.hpp"

namespace kestrimon::store {
namespace {

// Takes the lock file of a store described by `what`, or says who has it.
Result<posix::Fd, std::string> claim_lock(const std::filesystem::path& lock, const std::string& what) {
    // Stays empty when the lock file held no readable pid, for example because its owner has not
    // written it yet; the message then names no process.
    std::string holder;
    Result<posix::Fd, int> locked = posix::lock_with_pid(lock, holder);
    if (locked) return std::move(locked).value();
    if (locked.error() == EWOULDBLOCK) {
        const std::string process = holder.empty() ? "another kestrimon-agent" : "kestrimon-agent pid " + holder;
        return fail(what + " is in use by " + process + "; stop that agent first or give this one its own --store");
    }
    return fail("cannot lock " + what + " (" + lock.string() + "): " + posix::error_text(locked.error()));
}

}  // namespace

Status FileStore::claim() {
    // A path such as "store/" names a folder and has an empty file name, so it is refused before
    // anything is created.
    if (path_.filename().empty()) return fail(posix::error_text(EISDIR));
    if (const auto parent = path_.parent_path(); !parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return fail("cannot create " + parent.string() + ": " + error.message());
    }
    auto claimed = claim_lock(path_.string() + ".lock", "the identity store " + path_.string());
    if (!claimed) return fail(std::move(claimed).error());
    // Holds the lock until this object is destroyed. A second claim() on the same object would
    // fail and name this very process, since flock treats each open of the file as a separate
    // holder.
    claim_ = std::move(claimed).value();
    // Saves of an agent that died mid-way left these; none is under way now.
    posix::remove_stale_temporaries(posix::temporary_prefix(posix::write_target(path_)), std::chrono::system_clock::now());
    return {};
}

Status KeychainStore::claim() {
    if (!root_error_.empty()) return fail(root_error_);
    const keychain::FileKeychain keychain(root_);
    // The lock file lies beside the item, so the root has to exist before the lock can be taken.
    if (const auto made = keychain.make_root(); !made) {
        return fail("cannot create " + root_.string() + ": " + posix::error_text(made.error()));
    }
    const std::filesystem::path item = keychain.item_path({service_, account_});
    auto claimed = claim_lock(item.string() + ".lock", "the keychain identity in " + root_.string());
    if (!claimed) return fail(std::move(claimed).error());
    claim_ = std::move(claimed).value();
    // Saves of an agent that died mid-way left these; none is under way now.
    posix::remove_stale_temporaries(item, std::chrono::system_clock::now());
    return {};
}

KeychainStore::KeychainStore(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {
    // A constructor has no result to return, so the failure is stored and load, save and claim
    // report it.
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
    // Nothing stored yet is a success with no value. An item that exists but does not parse is an
    // error below, so a damaged identity is not mistaken for a first run.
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
    // The item is already there from an earlier save, so its content is replaced under the same
    // service and account.
    if (status == keychain::errSecDuplicateItem) {
        status = keychain.update(query, document);
    }
    if (status != keychain::errSecSuccess) {
        return fail(keychain::describe(status));
    }
    return {};
}

}  // namespace kestrimon::store
