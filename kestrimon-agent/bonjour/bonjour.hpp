// The DNS-SD advertisement of the agent: one "_kestrimon._tcp" service on
// the agent's port, with a TXT record, kept alive by a thread named
// "bonjour" for as long as the Registration lives. avahi-daemon restarts on
// updates and network changes, and may start after the agent: the thread
// waits for it and registers again whenever it comes back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrimon/result.hpp"

namespace kestrimon::bonjour {

inline constexpr std::string_view service_type = "_kestrimon._tcp";

// Ordered key/value pairs of the TXT record.
using TxtEntries = std::vector<std::pair<std::string, std::string>>;

// DNS-SD error numbers (DNSServiceErrorType) that a registration reports.
namespace error {
inline constexpr std::int32_t unknown = -65537;
inline constexpr std::int32_t no_memory = -65539;
inline constexpr std::int32_t bad_param = -65540;
inline constexpr std::int32_t bad_state = -65542;
inline constexpr std::int32_t name_conflict = -65548;
inline constexpr std::int32_t no_auth = -65555;
inline constexpr std::int32_t service_not_running = -65563;
}  // namespace error

// The line printed whenever the daemon is found missing: at start, after the
// failure line, and when a running daemon goes away.
inline constexpr std::string_view no_daemon_line =
    "bonjour: avahi-daemon is not running; phones cannot find this computer until it is";

// "bonjour: DNSServiceRegister failed: {code}", the line for a registration
// that could not start.
std::string register_failed_line(std::int32_t code);

// TXT rdata: each "key=value", cut to 255 bytes, after a byte holding its
// length. No entries give an empty record.
std::vector<std::uint8_t> txt_record(const TxtEntries& entries);

// A live advertisement; dropping it withdraws the service and waits for the
// service thread to end.
class Registration {
public:
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

private:
    class Service;
    friend Result<Registration, std::int32_t> register_service(std::uint16_t, const TxtEntries&,
                                                               std::optional<std::string>);
    explicit Registration(std::unique_ptr<Service> service);

    std::unique_ptr<Service> service_;
};

// Advertises the service on `port` with the TXT record of `entries`, under
// `name` or, by default, the name the daemon uses for this host; a name
// taken on the network is replaced by the next free one. A daemon that is
// not running (or a system bus that cannot be reached) is no failure: the
// registration says so and registers as soon as the daemon runs. Any other
// failure returns the DNS-SD error number (negative) and advertises nothing.
// Diagnostics, on standard error:
//   bonjour: registered "{name}" (_kestrimon._tcp)        (again after each return of the daemon)
//   bonjour: registration failed, DNSServiceErrorType {code}
//   bonjour: DNSServiceRegister failed: -65563            (at start, no daemon)
//   bonjour: avahi-daemon is not running; phones cannot find this computer until it is
Result<Registration, std::int32_t> register_service(std::uint16_t port, const TxtEntries& entries,
                                                    std::optional<std::string> name = std::nullopt);

}  // namespace kestrimon::bonjour
