// The administration socket's wire format, shared by the agent and
// kestrimon-ctl: one JSON object a line in each direction, and where the
// socket lives. It knows nothing of sockets or of the agent itself.
//
// Requests:  {"request":"info"} | {"request":"devices"} |
//            {"request":"revoke","id":"…"} | {"request":"pairCode"} |
//            {"request":"showWindow"}
// Replies, one struct of namespace reply each, named after its "type":
//            {"type":"info","serverId":"…","name":"…","host":"…","port":47801,
//             "tls":true,"fingerprint":"…"} |
//            {"type":"devices","devices":[{"id":"…","name":"…","pairedAt":…},…]} |
//            {"type":"revoked","id":"…"}, with "saveError":"…" when the
//            revocation holds only until the agent restarts because the
//            store could not be saved | {"type":"error","message":"…"} |
//            {"type":"pairCode","link":"…","expiresIn":300}, later followed
//            by {"type":"paired","id":"…","name":"…"}, {"type":"expired"} or
//            {"type":"replaced"} (a newer offer took its place); closing the
//            connection before that withdraws the offer (only that one) |
//            {"type":"shown"} once the agent has shown its main window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrimon/result.hpp"

namespace kestrimon::admin {

// Longest line either side accepts, line feed included.
inline constexpr std::size_t kMaxLine = 64 * 1024;

struct Request {
    enum class Kind { Info, Devices, Revoke, PairCode, ShowWindow };
    Kind kind = Kind::Info;
    std::string device_id;  // Revoke only
    bool operator==(const Request&) const = default;
};

// One request line without its line feed. Errors name what is wrong.
Result<Request, std::string> parse_request(std::string_view line);
// The line for a request, ending with a line feed.
std::string request_line(const Request& request);

struct DeviceEntry {
    std::string id;
    std::string name;
    std::uint64_t paired_at = 0;  // seconds since the Unix epoch
    bool operator==(const DeviceEntry&) const = default;
};

namespace reply {
struct Info {
    std::string server_id;
    std::string name;  // the computer's
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
    std::string fingerprint;
    bool operator==(const Info&) const = default;
};
struct Devices {
    std::vector<DeviceEntry> devices;
    bool operator==(const Devices&) const = default;
};
struct Revoked {
    std::string id;
    std::string save_error;  // why the store could not be saved; empty once saved
    bool operator==(const Revoked&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
struct PairCode {
    std::string link;
    std::uint64_t expires_in = 0;  // seconds
    bool operator==(const PairCode&) const = default;
};
struct Paired {
    std::string id;
    std::string name;  // the device's
    bool operator==(const Paired&) const = default;
};
struct Expired {
    bool operator==(const Expired&) const = default;
};
struct Replaced {
    bool operator==(const Replaced&) const = default;
};
struct Shown {
    bool operator==(const Shown&) const = default;
};
}  // namespace reply

// Everything the agent answers on its administration socket.
using Reply = std::variant<reply::Info, reply::Devices, reply::Revoked, reply::Error, reply::PairCode, reply::Paired,
                           reply::Expired, reply::Replaced, reply::Shown>;

// One reply line without its line feed.
Result<Reply, std::string> parse_reply(std::string_view line);
// The line for a reply, ending with a line feed.
std::string reply_line(const Reply& reply);
Reply error_reply(std::string message);

// The folder that holds the sockets of this user's agents:
// $XDG_RUNTIME_DIR/kestrimon, or /tmp/kestrimon-{uid} when the variable is
// not set to an absolute path.
std::filesystem::path runtime_folder();
// One socket per identity: "{server id}.sock".
std::string socket_name(std::string_view server_id);

}  // namespace kestrimon::admin
