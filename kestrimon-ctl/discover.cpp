/*
 * Asks avahi-daemon which agents are on the local network and returns them with their addresses
 * and TXT values. browse loads the Avahi library through avahi(), sets up a poll, a client and a
 * service browser, then turns the poll until the search is done or the time is up. Events reach
 * on_browsed, which starts a resolver for a new service, and on_resolved, which turns its answer
 * into a Found. Both callbacks share the one Search on browse's stack and end in settle, which
 * decides whether to stop. They run on the calling thread as it turns the poll, so Search needs no
 * lock.
 */
#include "discover.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <dlfcn.h>

#include <array>
#include <memory>

namespace kestrimon::ctl {
namespace {

// The Avahi client library, loaded on first use: every other command would
// otherwise pay for mapping it and what it brings (D-Bus, systemd, and their
// compression and crypto libraries) at each start.
struct Avahi {
// The one list of functions, expanded twice: into the pointers of this struct and into the lookups
// in avahi(). A function to be called through the table must be named here, and its prefix decides
// which library it is looked up in.
#define KESTRIMON_AVAHI_FUNCTIONS(X)                                                                              \
    X(avahi_simple_poll_new) X(avahi_simple_poll_free) X(avahi_simple_poll_get) X(avahi_simple_poll_prepare)     \
    X(avahi_simple_poll_run) X(avahi_simple_poll_dispatch) X(avahi_simple_poll_quit) X(avahi_strerror)           \
    X(avahi_address_snprint) X(avahi_string_list_find) X(avahi_string_list_get_pair) X(avahi_free)               \
    X(avahi_client_new) X(avahi_client_free) X(avahi_client_errno) X(avahi_service_browser_new)                 \
    X(avahi_service_browser_free) X(avahi_service_browser_get_client) X(avahi_service_resolver_new)             \
    X(avahi_service_resolver_free)
// decltype takes the type from the Avahi headers without using the function itself, so the program
// starts without being linked to the library.
#define KESTRIMON_AVAHI_POINTER(name) decltype(&::name) name = nullptr;
    KESTRIMON_AVAHI_FUNCTIONS(KESTRIMON_AVAHI_POINTER)
#undef KESTRIMON_AVAHI_POINTER
};

// The library's functions, or why they cannot be had. Loaded once; the
// libraries stay for the life of the process.
Result<const Avahi*, std::string> avahi() {
    // A static local is initialised once, even with several threads calling. A failure is kept
    // just like a success: later calls return the same error without trying to load again.
    static const Result<const Avahi*, std::string> loaded = []() -> Result<const Avahi*, std::string> {
        void* common = ::dlopen("libavahi-common.so.3", RTLD_NOW | RTLD_LOCAL);
        void* client = common != nullptr ? ::dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (client == nullptr) {
            // dlerror tells of the latest failure: the common library's if that did not load,
            // since the client library is then not tried, and otherwise the client library's.
            const char* why = ::dlerror();
            return fail("the Avahi client library cannot be loaded (" + std::string(why != nullptr ? why : "?") +
                        "); install libavahi-client3");
        }
        // Static, so that the pointer returned below outlives the lambda.
        static Avahi table;
// avahi_service_browser_new, for example, is looked up in the client library and avahi_strerror in
// the common one. A single missing name fails the whole load, so a caller that gets the table can
// use its pointers without checking them.
#define KESTRIMON_AVAHI_LOAD(name)                                                                         \
        table.name = reinterpret_cast<decltype(table.name)>(                                               \
            ::dlsym(std::string_view(#name).starts_with("avahi_client") ||                                 \
                            std::string_view(#name).starts_with("avahi_service")                           \
                        ? client                                                                           \
                        : common,                                                                          \
                    #name));                                                                               \
        if (table.name == nullptr) return fail(std::string("the Avahi client library has no ") + #name);
        KESTRIMON_AVAHI_FUNCTIONS(KESTRIMON_AVAHI_LOAD)
#undef KESTRIMON_AVAHI_LOAD
        return &table;
    }();
    return loaded;
}

constexpr const char* kServiceType = "_kestrimon._tcp";

// State of one browse, handed to the callbacks as their context pointer. It owns neither the poll
// nor the wanted id: both belong to browse and must outlive the client whose callbacks use them.
struct Search {
    const Avahi* av = nullptr;
    AvahiSimplePoll* poll = nullptr;
    const std::optional<std::string>* wanted = nullptr;
    std::vector<Found> found;
    // Resolvers started and not yet answered: raised in on_browsed, lowered in on_resolved. The
    // two must stay balanced, or the search ends too early or runs to its time limit.
    int resolving = 0;
    bool browsed_all = false;
    bool found_wanted = false;
    bool done = false;
    std::string failure;
};

// A missing key, a key without a value and an empty value all give an empty string. The library
// allocates both name and value, so both go back through its own avahi_free once the text is
// copied.
std::string txt_value(const Avahi* av, AvahiStringList* txt, const char* key) {
    AvahiStringList* entry = av->avahi_string_list_find(txt, key);
    if (entry == nullptr) return {};
    char* name = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    if (av->avahi_string_list_get_pair(entry, &name, &value, &size) != 0) return {};
    std::string text = value != nullptr ? std::string(value, size) : std::string();
    av->avahi_free(name);
    av->avahi_free(value);
    return text;
}

// Called at the end of both callbacks, once they have updated the counts. With three services
// announced and nobody wanted, "all for now" may come while resolving is 3; the search then goes
// on until the third answer brings it to 0.
void settle(Search& search) {
    const Avahi* av = search.av;
    // A browse ends once the daemon has said all it knows and every service
    // is resolved. A search for one agent also waits until that agent has
    // been seen (or the time limit passes): one that has just started, or
    // just won a name collision, may be announced after the daemon's "all
    // for now". Every address it is announced on is kept, since not all of
    // them need to reach it.
    const bool complete = !*search.wanted || search.found_wanted;
    if (search.browsed_all && search.resolving == 0 && complete) search.done = true;
    if (search.done) av->avahi_simple_poll_quit(search.poll);
}

void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char* name, const char*, const char*, const char* host, const AvahiAddress* address,
                 uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* context) {
    auto& search = *static_cast<Search*>(context);
    const Avahi* av = search.av;
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
        Found service;
        service.name = name != nullptr ? name : "";
        service.host = host != nullptr ? host : "";
        std::array<char, AVAHI_ADDRESS_STR_MAX> text{};
        av->avahi_address_snprint(text.data(), text.size(), address);
        service.address = text.data();
        service.port = port;
        service.server_id = txt_value(search.av, txt, "id");
        service.proto = txt_value(search.av, txt, "proto");
        service.tls = txt_value(search.av, txt, "tls") == "1";
        service.fingerprint_prefix = txt_value(search.av, txt, "fp");
        // One service can be announced on several interfaces and is then resolved for each. The
        // same name, address and port make one entry; the same name at another address is kept as
        // an entry of its own.
        bool seen = false;
        for (const Found& earlier : search.found) {
            seen = seen || (earlier.name == service.name && earlier.address == service.address && earlier.port == port);
        }
        if (!seen) search.found.push_back(service);
        if (*search.wanted && service.server_id == **search.wanted) search.found_wanted = true;
    }
    // One answer is all that is wanted, found or failed, so the resolver is freed here. The count
    // drops on failure too, as a service that cannot be resolved must not hold up the search, and
    // it drops before settle looks at it.
    av->avahi_service_resolver_free(resolver);
    --search.resolving;
    settle(search);
}

void on_browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
    auto& search = *static_cast<Search*>(context);
    const Avahi* av = search.av;
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            AvahiClient* client = av->avahi_service_browser_get_client(browser);
            // The agent listens on IPv4 only. Asked for any address family,
            // the resolver names whichever host record came first, now and
            // then an IPv6 one nothing answers on.
            if (av->avahi_service_resolver_new(client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                           AvahiLookupFlags(0), on_resolved, &search) != nullptr) {
                // Counted only when the resolver was created, since otherwise no callback would
                // come to lower the count again.
                ++search.resolving;
            }
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            search.browsed_all = true;
            break;
        case AVAHI_BROWSER_FAILURE:
            // Ends the search whatever is still being resolved; browse then reports this text
            // instead of the services found so far.
            search.failure = av->avahi_strerror(av->avahi_client_errno(av->avahi_service_browser_get_client(browser)));
            search.done = true;
            break;
        // Neither event touches the counts or the list, so a service that leaves during the browse
        // stays in the result.
        case AVAHI_BROWSER_REMOVE:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
    }
    settle(search);
}

}  // namespace

Outcome<std::vector<Found>> browse(std::chrono::milliseconds limit, const std::optional<std::string>& wanted) {
    auto loaded = avahi();
    if (!loaded) return failure(loaded.error());
    const Avahi* av = *loaded;
    // Locals are destroyed in reverse order: the client goes first, while the Search its callbacks
    // point to and the poll it runs on still exist. Keep poll and search declared above client.
    std::unique_ptr<AvahiSimplePoll, void (*)(AvahiSimplePoll*)> poll(av->avahi_simple_poll_new(), av->avahi_simple_poll_free);
    if (!poll) return failure("cannot browse DNS-SD: out of memory");
    Search search;
    search.av = av;
    search.poll = poll.get();
    search.wanted = &wanted;
    int error = 0;
    std::unique_ptr<AvahiClient, void (*)(AvahiClient*)> client(
        av->avahi_client_new(av->avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), nullptr, nullptr, &error),
        av->avahi_client_free);
    if (!client) {
        // Both codes mean that the daemon was not reached over D-Bus, and get a line that says
        // what to do; other codes are reported in the library's words.
        if (error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DBUS_ERROR) {
            return failure("avahi-daemon is not running (start it with: systemctl start avahi-daemon)");
        }
        return failure(std::string("cannot reach avahi-daemon: ") + av->avahi_strerror(error));
    }
    AvahiServiceBrowser* browser = av->avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                             kServiceType, nullptr, AvahiLookupFlags(0), on_browsed,
                                                             &search);
    if (browser == nullptr) {
        return failure(std::string("cannot browse DNS-SD: ") + av->avahi_strerror(av->avahi_client_errno(client.get())));
    }
    // The limit counts from here, so loading the library and reaching the daemon are not part of
    // it. The time left is worked out anew for each turn and cut to whole milliseconds: with a
    // limit of 3000 ms and 1200.4 ms gone, the poll waits at most 1799 ms. A limit of zero ends
    // the loop before its first turn.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!search.done) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (av->avahi_simple_poll_prepare(poll.get(), static_cast<int>(left.count())) != 0) break;
        if (av->avahi_simple_poll_run(poll.get()) != 0) break;
        if (av->avahi_simple_poll_dispatch(poll.get()) != 0) break;
    }
    // Resolvers still running belong to the client and go with it.
    av->avahi_service_browser_free(browser);
    // Running out of time is not a failure: what was found by then is returned, possibly an empty
    // list, even if the wanted agent is not in it.
    if (!search.failure.empty()) return failure("cannot browse DNS-SD: " + search.failure);
    return std::move(search.found);
}

}  // namespace kestrimon::ctl
