// The administration socket's wire format, shared by the agent and
// kestrimon-ctl: one JSON object a line in each direction, and where the
// socket lives. It knows nothing of sockets or of the agent itself.
//
// Requests:  {"request":"info"} | {"request":"devices"} |
//            {"request":"revoke","id":"…"} | {"request":"pairCode"} |
//            {"request":"showWindow"}
// Replies:   {"type":"info",…} | {"type":"devices","devices":[…]} |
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

struct Reply {
    enum class Kind { Info, Devices, Revoked, Error, PairCode, Paired, Expired, Replaced, Shown };
    Kind kind = Kind::Error;
    std::string message;      // Error
    std::string id;           // Info (server id), Revoked, Paired (device id)
    std::string save_error;   // Revoked: why the store could not be saved; empty once saved
    std::string name;         // Info (computer name), Paired (device name)
    std::string host;         // Info
    std::uint16_t port = 0;   // Info
    bool tls = false;         // Info
    std::string fingerprint;  // Info
    std::string link;         // PairCode
    std::uint64_t expires_in = 0;  // PairCode, seconds
    std::vector<DeviceEntry> devices;  // Devices
    bool operator==(const Reply&) const = default;
};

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
