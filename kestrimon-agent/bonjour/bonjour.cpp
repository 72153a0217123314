#include "bonjour/bonjour.hpp"
#include "kestrimon/log.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace kestrimon::bonjour {
namespace {

// Longest wait of the service thread before it looks at its stop flag again.
constexpr int poll_period_ms = 500;

// How often a client is made again while the system bus cannot be reached.
constexpr std::chrono::seconds retry_period{2};

// Longest character-string of a TXT record.
constexpr std::size_t max_txt_entry = 255;

// The DNS-SD number for an Avahi error.
std::int32_t dns_sd_error(int avahi_error) {
    switch (avahi_error) {
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_DBUS_ERROR:
        return error::service_not_running;
    case AVAHI_ERR_NO_MEMORY:
        return error::no_memory;
    case AVAHI_ERR_COLLISION:
        return error::name_conflict;
    case AVAHI_ERR_BAD_STATE:
        return error::bad_state;
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED:
        return error::no_auth;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_ARGUMENT:
        return error::bad_param;
    default:
        return error::unknown;
    }
}

// A file descriptor, closed on drop.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

struct PollFree {
    void operator()(AvahiSimplePoll* poll) const { avahi_simple_poll_free(poll); }
};
struct ClientFree {
    void operator()(AvahiClient* client) const { avahi_client_free(client); }
};
struct StringListFree {
    void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};

// The connection to the daemon and the one service published through it.
// Set up on the registering thread, then used only by the service thread,
// which it belongs to. The client waits for a daemon that is not running
// (AVAHI_CLIENT_NO_FAIL) and follows it through restarts; a lost bus
// connection, which the client cannot survive, is replaced by a new client
// every retry_period.
class Advertiser {
public:
    Advertiser(const Advertiser&) = delete;
    Advertiser& operator=(const Advertiser&) = delete;

    // Connects and publishes; what fails here, other than a daemon or bus
    // that is not there yet, fails the registration.
    static Result<std::unique_ptr<Advertiser>, std::int32_t> create(std::uint16_t port,
                                                                    const std::vector<std::uint8_t>& txt,
                                                                    std::optional<std::string> name, int stop_fd) {
        AvahiStringList* parsed = nullptr;
        if (!txt.empty() && avahi_string_list_parse(txt.data(), txt.size(), &parsed) < 0) {
            return fail(error::bad_param);
        }
        std::unique_ptr<Advertiser> self(new Advertiser(port, std::move(name), stop_fd));
        self->txt_.reset(parsed);

        self->poll_.reset(avahi_simple_poll_new());
        if (!self->poll_) return fail(error::no_memory);
        avahi_simple_poll_set_func(self->poll_.get(), poll_with_stop, self.get());

        if (const int connected = self->connect(); connected < 0) {
            if (dns_sd_error(connected) != error::service_not_running) return fail(dns_sd_error(connected));
            self->retry_at_ = std::chrono::steady_clock::now() + retry_period;
        }
        // A daemon that is still choosing its host name is published to later,
        // from the service thread, when it reports that it runs.
        if (self->client_ && avahi_client_get_state(self->client_.get()) == AVAHI_CLIENT_S_RUNNING) {
            if (const int published = self->publish(); published < 0) return fail(dns_sd_error(published));
        }
        self->started_ = true;
        return self;
    }

    // Whether the daemon was missing when the registration started.
    bool waiting() const {
        return !client_ || lost_ || avahi_client_get_state(client_.get()) == AVAHI_CLIENT_CONNECTING;
    }

    // Start-up has said that the daemon is missing; the thread need not.
    void missing_reported() { missing_reported_ = true; }

    // The service thread: dispatches the daemon's messages until stopped;
    // dropping the client then withdraws the service.
    void run() {
        while (!stopped_) {
            if (lost_) {
                // The bus connection is gone; the client and its group with it.
                lost_ = false;
                group_ = nullptr;
                client_.reset();
                retry_at_ = std::chrono::steady_clock::now() + retry_period;
            }
            int wait = poll_period_ms;
            if (!client_) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= retry_at_) {
                    if (connect() < 0) retry_at_ = now + retry_period;
                    continue;
                }
                wait = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - now).count());
            }
            // A poll error is retried like a timeout.
            avahi_simple_poll_iterate(poll_.get(), wait);
        }
    }

private:
    Advertiser(std::uint16_t port, std::optional<std::string> name, int stop_fd)
        : port_(port), name_(std::move(name).value_or("")), stop_fd_(stop_fd) {}

    // A new client; the service is published now if the daemon runs, else
    // by the state callback once it does. Returns an Avahi error or 0.
    int connect() {
        int avahi_error = 0;
        AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll_.get()), AVAHI_CLIENT_NO_FAIL,
                                               on_client_state, this, &avahi_error);
        if (client == nullptr) {
            lost_ = false;  // nothing to replace yet
            if (started_) say_missing();
            return avahi_error;
        }
        client_.reset(client);
        if (started_ && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING) {
            if (const int published = publish(); published < 0) report_failure(published);
        }
        return 0;
    }

    // Adds the service under the current name, renaming it while the daemon
    // already holds that name, and commits. Returns an Avahi error or 0.
    int publish() {
        AvahiClient* const c = client_.get();
        if (group_ == nullptr) {
            group_ = avahi_entry_group_new(c, on_group_state, this);
            if (group_ == nullptr) return avahi_client_errno(c);
        } else if (!avahi_entry_group_is_empty(group_)) {
            return 0;
        }
        if (name_.empty()) {
            const char* host = avahi_client_get_host_name(c);
            if (host == nullptr) return avahi_client_errno(c);
            name_ = host;
        }
        const std::string type(service_type);
        for (;;) {
            // IPv4 only, as the server listens: a record on IPv6 would lead
            // phones and kestrimon-ctl to an address nothing answers on.
            const int added = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                                   AvahiPublishFlags(0), name_.c_str(),
                                                                   type.c_str(), nullptr, nullptr, port_, txt_.get());
            if (added == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            if (added < 0) return added;
            return avahi_entry_group_commit(group_);
        }
    }

    void rename() {
        char* next = avahi_alternative_service_name(name_.c_str());
        if (next == nullptr) log::internal_fault("memory for an alternative service name");
        name_ = next;
        avahi_free(next);
    }

    // Once for each time the daemon goes missing.
    void say_missing() {
        if (std::exchange(missing_reported_, true)) return;
        log::line(no_daemon_line);
    }

    // Also called from inside avahi_client_new, before client_ is set;
    // connect() publishes then.
    static void on_client_state(AvahiClient*, AvahiClientState state, void* userdata) {
        auto& self = *static_cast<Advertiser*>(userdata);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (self.started_ && self.client_) {
                if (const int published = self.publish(); published < 0) self.report_failure(published);
            }
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host's records are being renewed; ours follow once it runs again.
            if (self.group_ != nullptr) avahi_entry_group_reset(self.group_);
            break;
        case AVAHI_CLIENT_CONNECTING:
            // The daemon is not running, or has just left: what it held of
            // ours went with it, and a new group is made when it returns.
            if (self.group_ != nullptr) {
                avahi_entry_group_free(std::exchange(self.group_, nullptr));
            }
            if (self.started_) self.say_missing();
            break;
        case AVAHI_CLIENT_FAILURE:
            // The bus connection failed; the service thread replaces the client.
            if (self.started_) self.say_missing();
            self.lost_ = true;
            break;
        }
    }

    static void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto& self = *static_cast<Advertiser*>(userdata);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self.missing_reported_ = false;
            log::line("bonjour: registered \"" + self.name_ + "\" (" + std::string(service_type) + ")");
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Someone on the network has the name: take the next one.
            self.rename();
            avahi_entry_group_reset(group);
            if (const int published = self.publish(); published < 0) self.report_failure(published);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self.report_failure(avahi_client_errno(self.client_.get()));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    void report_failure(int avahi_error) const {
        log::line("bonjour: registration failed, DNSServiceErrorType " +
                  std::to_string(static_cast<int>(dns_sd_error(avahi_error))));
    }

    // Avahi's poll, with the stop event as one more descriptor: a drop wakes
    // the thread at once.
    static int poll_with_stop(pollfd* fds, unsigned int count, int timeout, void* userdata) {
        auto& self = *static_cast<Advertiser*>(userdata);
        self.fds_.assign(fds, fds + count);
        self.fds_.push_back(pollfd{self.stop_fd_, POLLIN, 0});
        const int ready = ::poll(self.fds_.data(), self.fds_.size(), timeout);
        if (ready < 0) return ready;
        if (self.fds_.back().revents != 0) self.stopped_ = true;
        int avahi_ready = 0;
        for (unsigned int i = 0; i < count; ++i) {
            fds[i].revents = self.fds_[i].revents;
            if (fds[i].revents != 0) ++avahi_ready;
        }
        return avahi_ready;
    }

    const std::uint16_t port_;
    std::string name_;
    const int stop_fd_;
    std::unique_ptr<AvahiStringList, StringListFree> txt_;
    std::unique_ptr<AvahiSimplePoll, PollFree> poll_;
    std::unique_ptr<AvahiClient, ClientFree> client_;  // dropped before the poll it uses; none while retrying
    AvahiEntryGroup* group_ = nullptr;                 // belongs to the client
    std::vector<pollfd> fds_;
    std::chrono::steady_clock::time_point retry_at_;   // when a missing client is made again
    bool started_ = false;
    bool stopped_ = false;
    bool lost_ = false;               // the client failed and must be replaced
    bool missing_reported_ = false;   // the missing daemon has been reported since it last registered us
};

}  // namespace

// The stop flag (an event the thread polls) and the service thread.
class Registration::Service {
public:
    Service(Fd stop, std::thread thread) : stop_(std::move(stop)), thread_(std::move(thread)) {}
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service() {
        const std::uint64_t one = 1;
        while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }

private:
    Fd stop_;
    std::thread thread_;
};

Registration::Registration(std::unique_ptr<Service> service) : service_(std::move(service)) {}
Registration::Registration(Registration&&) noexcept = default;
Registration& Registration::operator=(Registration&&) noexcept = default;
Registration::~Registration() = default;

std::string register_failed_line(std::int32_t code) {
    return "bonjour: DNSServiceRegister failed: " + std::to_string(code);
}

std::vector<std::uint8_t> txt_record(const TxtEntries& entries) {
    std::vector<std::uint8_t> record;
    for (const auto& [key, value] : entries) {
        std::string entry = key + "=" + value;
        if (entry.size() > max_txt_entry) entry.resize(max_txt_entry);
        record.push_back(static_cast<std::uint8_t>(entry.size()));
        record.insert(record.end(), entry.begin(), entry.end());
    }
    return record;
}

Result<Registration, std::int32_t> register_service(std::uint16_t port, const TxtEntries& entries,
                                                    std::optional<std::string> name) {
    Fd stop(::eventfd(0, EFD_CLOEXEC));
    if (stop.get() < 0) return fail(errno == ENOMEM ? error::no_memory : error::unknown);

    auto advertiser = Advertiser::create(port, txt_record(entries), std::move(name), stop.get());
    if (!advertiser) return fail(advertiser.error());
    if ((*advertiser)->waiting()) {
        // Said here, before the thread starts, so that the lines come in order.
        log::line(register_failed_line(error::service_not_running) + "\n" + std::string(no_daemon_line));
        (*advertiser)->missing_reported();
    }

    std::thread thread;
    try {
        thread = std::thread([advertiser = std::move(*advertiser)] {
            pthread_setname_np(pthread_self(), "bonjour");
            advertiser->run();
        });
    } catch (const std::system_error&) {
        log::internal_fault("spawn bonjour thread");
    }
    return Registration(std::make_unique<Registration::Service>(std::move(stop), std::move(thread)));
}

}  // namespace kestrimon::bonjour
