/*
 * Keeps the agent's identity and its paired devices in memory, answers token checks from there and
 * writes changes to the store. A change edits the identity under identity_lock_, takes a numbered
 * snapshot, and saves it after letting that lock go, so lookups do not wait for the store. A
 * failed save does not undo the change: it is announced as an event, and a background thread tries
 * again until a save succeeds or the registry is destroyed. Where locks nest, store_lock_ is taken
 * before retry_lock_; keep that order.
 */
#include "agent/devices.hpp"

#include <algorithm>

#include "kestrimon/log.hpp"

namespace kestrimon::agent {
namespace {

// Whole seconds are cut, not rounded: 1500 ms reads "1 s", while 250 ms stays "250 ms".
std::string seconds_text(std::chrono::milliseconds interval) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    return seconds >= 1 ? std::to_string(seconds) + " s" : std::to_string(interval.count()) + " ms";
}

}  // namespace

// A load error is returned as it is; only a store that loads but holds no identity gets a new one.
// That one must be saved before it is used, or the next start would generate another.
Result<store::Identity, std::string> DeviceRegistry::load_or_generate(store::Store& store, const std::string& host) {
    auto loaded = store.load();
    if (!loaded) return fail(std::move(loaded).error());
    if (loaded->has_value()) return std::move(**loaded);

    auto generated = store::Identity::generate({host, "localhost"});
    if (!generated) return fail(std::move(generated).error());
    if (const Status saved = store.save(*generated); !saved) return fail(saved.error());
    return std::move(*generated);
}

// `events` is kept by reference and must outlive the registry. No thread starts here; the first
// failed save starts it.
DeviceRegistry::DeviceRegistry(std::unique_ptr<store::Store> store, store::Identity identity, Events& events,
                               std::chrono::milliseconds save_retry)
    : store_(std::move(store)), events_(events), identity_(std::move(identity)), save_retry_(save_retry) {}

DeviceRegistry::~DeviceRegistry() {
    std::thread retrier;
    {
        const std::lock_guard lock(retry_lock_);
        stopping_ = true;
        // Taken out under the lock because persist may assign retrier_, and joined without it
        // because the retry thread needs the lock to see stopping_. No last save is tried here.
        retrier = std::move(retrier_);
    }
    retry_wake_.notify_all();
    if (retrier.joinable()) retrier.join();
}

// ---- Identity ----

std::string DeviceRegistry::server_id() const {
    const std::lock_guard lock(identity_lock_);
    return identity_.server_id;
}

std::string DeviceRegistry::fingerprint() const {
    const std::lock_guard lock(identity_lock_);
    return identity_.fingerprint();
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> DeviceRegistry::tls_material() const {
    const std::lock_guard lock(identity_lock_);
    // Both parts are copied under one lock, so certificate and key belong to the same identity.
    return {identity_.cert_der_bytes(), identity_.key_der_bytes()};
}

// ---- Paired devices ----

std::optional<std::string> DeviceRegistry::authenticate(std::string_view token) const {
    // Devices are stored with the hash of their token, so the token is hashed before the search.
    return authenticate_hash(store::sha256_hex(token));
}

std::optional<std::string> DeviceRegistry::authenticate_hash(std::string_view token_hash) const {
    const std::lock_guard lock(identity_lock_);
    for (const store::PairedDevice& device : identity_.devices) {
        if (device.token_hash == token_hash) return device.id;
    }
    return std::nullopt;
}

bool DeviceRegistry::still_paired(std::string_view device_id, std::string_view token_hash) const {
    const std::lock_guard lock(identity_lock_);
    return std::any_of(identity_.devices.begin(), identity_.devices.end(), [&](const store::PairedDevice& device) {
        // Both must match: a device paired again under the same id with another token does not
        // keep the old token valid.
        return device.id == device_id && device.token_hash == token_hash;
    });
}

bool DeviceRegistry::still_paired(std::string_view device_id) const {
    const std::lock_guard lock(identity_lock_);
    return std::any_of(identity_.devices.begin(), identity_.devices.end(),
                       [&](const store::PairedDevice& device) { return device.id == device_id; });
}

std::vector<store::PairedDevice> DeviceRegistry::devices() const {
    const std::lock_guard lock(identity_lock_);
    return identity_.devices;
}

std::string DeviceRegistry::add(store::PairedDevice device) {
    // Copied first, since `device` is moved into the list before the log line and the events need
    // its id.
    const std::string id = device.id;
    std::string server_id;
    store::Identity snapshot;
    std::uint64_t generation = 0;
    {
        const std::lock_guard lock(identity_lock_);
        identity_.devices.push_back(std::move(device));
        snapshot = identity_;
        // Numbered under the same lock as the snapshot, so a higher generation always means a
        // newer state.
        generation = ++identity_generation_;
        server_id = identity_.server_id;
    }
    const Status saved = persist(snapshot, generation);
    log::line("paired device " + id);
    // Sent whether or not the save worked, because the device is already paired in memory; Unsaved
    // follows if it did not.
    events_.send(event::DevicesChanged{});
    events_.send(event::Paired{id});
    if (!saved) events_.send(event::Unsaved{saved.error()});
    return server_id;
}

Revocation DeviceRegistry::revoke(std::string_view device_id) {
    store::Identity snapshot;
    std::uint64_t generation = 0;
    {
        const std::lock_guard lock(identity_lock_);
        const auto removed =
            std::erase_if(identity_.devices, [&](const store::PairedDevice& d) { return d.id == device_id; });
        // An unknown id changes nothing: no new generation, no save and no events.
        if (removed == 0) return {};
        snapshot = identity_;
        generation = ++identity_generation_;
    }
    const Status saved = persist(snapshot, generation);
    events_.send(event::DevicesChanged{});
    events_.send(event::Revoked{std::string(device_id)});
    Revocation revocation{.removed = true, .save_error = {}};
    if (!saved) {
        revocation.save_error = saved.error();
        events_.send(event::Unsaved{saved.error()});
    }
    return revocation;
}

// ---- Saving ----

Status DeviceRegistry::persist(const store::Identity& identity, std::uint64_t generation) {
    // Snapshots can arrive here out of order. If generation 6 is saved before 5 gets the lock, 5
    // is skipped and counts as saved, since 6 contains its change.
    const std::lock_guard hold(store_lock_);
    if (generation <= saved_generation_) return {};  // a later change, this one included, is on disk
    if (Status saved = store_->save(identity); !saved) {
        // Said once for a run of failures; the retries keep quiet.
        if (unsaved_generation_ == 0) {
            log::line("store: cannot save: " + saved.error() + " (trying again every " + seconds_text(save_retry_) +
                       "; until then the change lasts only while the agent runs)");
        }
        unsaved_generation_ = std::max(unsaved_generation_, generation);
        save_error_ = saved.error();
        {
            const std::lock_guard lock(retry_lock_);
            retry_wanted_ = true;
            // One thread serves all failures. Starting it under retry_lock_ after checking
            // stopping_ means none can appear once the destructor has collected it.
            if (!retrier_.joinable() && !stopping_) retrier_ = std::thread([this] { retry_saves(); });
        }
        retry_wake_.notify_all();
        return saved;
    }
    saved_generation_ = generation;
    // An older snapshot may succeed after a newer one failed: with 7 unsaved, saving 6 leaves the
    // failure standing until 7 or later is written.
    if (unsaved_generation_ != 0 && generation >= unsaved_generation_) {
        unsaved_generation_ = 0;
        save_error_.clear();
        log::line("store: saved now; the changes that could not be saved before are kept");
    }
    return {};
}

bool DeviceRegistry::save_latest() {
    {
        const std::lock_guard hold(store_lock_);
        if (unsaved_generation_ == 0) return true;  // saved meanwhile with a later change
    }
    store::Identity snapshot;
    std::uint64_t generation = 0;
    {
        const std::lock_guard lock(identity_lock_);
        // The current state is taken, not the snapshot that failed, so one save covers every
        // change made since.
        snapshot = identity_;
        generation = identity_generation_.load();
    }
    return static_cast<bool>(persist(snapshot, generation));
}

Status DeviceRegistry::save_pending() {
    // Tries at once instead of waiting for the next retry, and succeeds without writing if nothing
    // is outstanding.
    if (save_latest()) return {};
    const std::lock_guard hold(store_lock_);
    return fail(save_error_);
}

void DeviceRegistry::retry_saves() {
    std::unique_lock lock(retry_lock_);
    for (;;) {
        retry_wake_.wait(lock, [this] { return stopping_ || retry_wanted_; });
        // A retry that fails sets this again through persist, so a later success is followed by
        // one more round, which finds nothing unsaved.
        retry_wanted_ = false;
        bool unsaved = true;
        while (unsaved) {
            // Only stopping_ ends this pause early; the notification of another failed save does
            // not shorten it.
            if (retry_wake_.wait_for(lock, save_retry_, [this] { return stopping_; })) return;
            // save_latest can reach persist, which takes retry_lock_ on failure; holding it here
            // would block this thread on itself.
            lock.unlock();
            unsaved = !save_latest();
            lock.lock();
        }
    }
}

}  // namespace kestrimon::agent
