// The agent's identity and the devices paired with it: the server id, the
// certificate and key with their fingerprint, the paired devices and their
// tokens, and the saving of every change to the store, retried in the
// background while the store refuses. Changes are announced on the agent's
// event broadcast.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/events.hpp"
#include "kestrimon/result.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"

namespace kestrimon::agent {

// How long a change the store could not save waits before it is tried again.
inline constexpr std::chrono::milliseconds kSaveRetry{5000};

// What a revocation did.
struct Revocation {
    bool removed = false;    // a paired device had this id, and is no longer paired
    std::string save_error;  // why the store could not save it: it then holds only until the
                             // agent stops, and is saved as soon as the store allows; empty once saved
    explicit operator bool() const { return removed; }
};

// Every member may be called from any thread; no lock is held while an
// event is sent, so subscribers may call straight back in.
class DeviceRegistry {
public:
    // The stored identity, or a new one for `host` (and "localhost"),
    // generated and saved. Errors carry the store's or the certificate
    // builder's text.
    static Result<store::Identity, std::string> load_or_generate(store::Store& store, const std::string& host);

    // `events` must outlive the registry.
    DeviceRegistry(std::unique_ptr<store::Store> store, store::Identity identity, Events& events,
                   std::chrono::milliseconds save_retry = kSaveRetry);
    // Stops the retry of failed saves; a change still unsaved is lost.
    ~DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    // Identity.
    std::string server_id() const;
    std::string fingerprint() const;
    // Certificate DER and private-key DER, read under one hold of the lock.
    std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> tls_material() const;

    // Paired devices.
    std::optional<std::string> authenticate(std::string_view token) const;
    // The same for a token already hashed (store::sha256_hex).
    std::optional<std::string> authenticate_hash(std::string_view token_hash) const;
    // True while the device is paired with this token hash: what a
    // connection that has already checked the token asks from then on.
    bool still_paired(std::string_view device_id, std::string_view token_hash) const;
    // True while the device is paired at all: what a session, whose token
    // was checked when it opened, asks before each command.
    bool still_paired(std::string_view device_id) const;
    // Changes with every pairing and revocation. A connection that found its
    // token paired while this had some value need not ask again until it
    // changes; reading it takes no lock, so the connections of different
    // threads do not contend for one.
    std::uint64_t devices_generation() const { return identity_generation_.load(); }
    std::vector<store::PairedDevice> devices() const;
    // Adds a device that has just paired, listed last, and saves it; says
    // so and announces it (DevicesChanged, Paired, and Unsaved when the
    // store could not save it). Gives the server id it was paired with.
    std::string add(store::PairedDevice device);
    // Removes the device; a revocation the store could not save says why
    // (and is saved as soon as the store allows).
    Revocation revoke(std::string_view device_id);
    // Saves a change that could not be saved yet, at once instead of at the
    // next retry (for an agent about to stop). Succeeds when nothing waits.
    Status save_pending();

private:
    // Saves a copy of the identity taken under the identity lock as change
    // number `generation`; a failure is reported once, retried in the
    // background with the newest identity until a save succeeds, and its
    // text returned. Called without the identity lock, so that a slow disk
    // never holds up the request handlers; a copy older than one already
    // saved is dropped.
    Status persist(const store::Identity& identity, std::uint64_t generation);
    // The newest identity, saved; false while the store still refuses.
    bool save_latest();
    // The background thread that retries failed saves.
    void retry_saves();

    const std::unique_ptr<store::Store> store_;
    Events& events_;
    mutable std::mutex identity_lock_;
    store::Identity identity_;
    std::atomic<std::uint64_t> identity_generation_{0};  // changes made to identity_, made under identity_lock_
    std::mutex store_lock_;                  // one save at a time
    std::uint64_t saved_generation_ = 0;     // the newest change saved, under store_lock_
    std::uint64_t unsaved_generation_ = 0;   // the newest change whose save failed, 0 once saved; under store_lock_
    std::string save_error_;                 // why it failed; under store_lock_
    // The retry of failed saves: a thread started at the first failure.
    const std::chrono::milliseconds save_retry_;
    std::mutex retry_lock_;
    std::condition_variable retry_wake_;
    bool retry_wanted_ = false;  // under retry_lock_
    bool stopping_ = false;      // under retry_lock_
    std::thread retrier_;        // under retry_lock_
};

}  // namespace kestrimon::agent
