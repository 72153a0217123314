#include "discover.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <array>
#include <memory>

namespace kestrimon::ctl {
namespace {

constexpr const char* kServiceType = "_kestrimon._tcp";

struct Search {
    AvahiSimplePoll* poll = nullptr;
    const std::optional<std::string>* wanted = nullptr;
    std::vector<Found> found;
    int resolving = 0;
    bool browsed_all = false;
    bool done = false;
    std::string failure;
};

std::string txt_value(AvahiStringList* txt, const char* key) {
    AvahiStringList* entry = avahi_string_list_find(txt, key);
    if (entry == nullptr) return {};
    char* name = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    if (avahi_string_list_get_pair(entry, &name, &value, &size) != 0) return {};
    std::string text = value != nullptr ? std::string(value, size) : std::string();
    avahi_free(name);
    avahi_free(value);
    return text;
}

void settle(Search& search) {
    if (search.browsed_all && search.resolving == 0) search.done = true;
    if (search.done) avahi_simple_poll_quit(search.poll);
}

void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char* name, const char*, const char*, const char* host, const AvahiAddress* address,
                 uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* context) {
    auto& search = *static_cast<Search*>(context);
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
        Found service;
        service.name = name != nullptr ? name : "";
        service.host = host != nullptr ? host : "";
        std::array<char, AVAHI_ADDRESS_STR_MAX> text{};
        avahi_address_snprint(text.data(), text.size(), address);
        service.address = text.data();
        service.port = port;
        service.server_id = txt_value(txt, "id");
        service.proto = txt_value(txt, "proto");
        service.tls = txt_value(txt, "tls") == "1";
        service.fingerprint_prefix = txt_value(txt, "fp");
        bool seen = false;
        for (const Found& earlier : search.found) {
            seen = seen || (earlier.name == service.name && earlier.address == service.address && earlier.port == port);
        }
        if (!seen) search.found.push_back(service);
        if (*search.wanted && service.server_id == **search.wanted) search.done = true;
    }
    avahi_service_resolver_free(resolver);
    --search.resolving;
    settle(search);
}

void on_browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
    auto& search = *static_cast<Search*>(context);
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            AvahiClient* client = avahi_service_browser_get_client(browser);
            if (avahi_service_resolver_new(client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                           AvahiLookupFlags(0), on_resolved, &search) != nullptr) {
                ++search.resolving;
            }
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            search.browsed_all = true;
            break;
        case AVAHI_BROWSER_FAILURE:
            search.failure = avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(browser)));
            search.done = true;
            break;
        case AVAHI_BROWSER_REMOVE:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
    }
    settle(search);
}

}  // namespace

Outcome<std::vector<Found>> browse(std::chrono::milliseconds limit, const std::optional<std::string>& wanted) {
    std::unique_ptr<AvahiSimplePoll, void (*)(AvahiSimplePoll*)> poll(avahi_simple_poll_new(), avahi_simple_poll_free);
    if (!poll) return failure("cannot browse DNS-SD: out of memory");
    Search search;
    search.poll = poll.get();
    search.wanted = &wanted;
    int error = 0;
    std::unique_ptr<AvahiClient, void (*)(AvahiClient*)> client(
        avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), nullptr, nullptr, &error),
        avahi_client_free);
    if (!client) {
        if (error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DBUS_ERROR) {
            return failure("avahi-daemon is not running (start it with: systemctl start avahi-daemon)");
        }
        return failure(std::string("cannot reach avahi-daemon: ") + avahi_strerror(error));
    }
    AvahiServiceBrowser* browser = avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                             kServiceType, nullptr, AvahiLookupFlags(0), on_browsed,
                                                             &search);
    if (browser == nullptr) {
        return failure(std::string("cannot browse DNS-SD: ") + avahi_strerror(avahi_client_errno(client.get())));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!search.done) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (avahi_simple_poll_prepare(poll.get(), static_cast<int>(left.count())) != 0) break;
        if (avahi_simple_poll_run(poll.get()) != 0) break;
        if (avahi_simple_poll_dispatch(poll.get()) != 0) break;
    }
    // Resolvers still running belong to the client and go with it.
    avahi_service_browser_free(browser);
    if (!search.failure.empty()) return failure("cannot browse DNS-SD: " + search.failure);
    return std::move(search.found);
}

}  // namespace kestrimon::ctl
