/*
 * Turns requests and replies into single lines of JSON and back, and works out the folder and file
 * name of the socket. Parsing runs a line through read_object, looks its name up in a table, and
 * fills the matching struct; writing builds a JSON object and ends in line_of. Both directions use
 * the same two tables, so a request or reply name cannot differ between reader and writer.
 * Failures are returned as text in the Result, and no state is kept between calls.
 */
#include "admin/wire.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>

#include "kestrimon/json.hpp"

namespace kestrimon::admin {
namespace {

using json::Value;

struct KindName {
    Request::Kind kind;
    std::string_view name;
};
constexpr KindName kRequestNames[] = {
    {Request::Kind::Info, "info"},
    {Request::Kind::Devices, "devices"},
    {Request::Kind::Revoke, "revoke"},
    {Request::Kind::PairCode, "pairCode"},
    {Request::Kind::ShowWindow, "showWindow"},
};

// The object of a line, or why it is not one.
Result<Value, std::string> read_object(std::string_view line) {
    // The limit counts the line feed but the line arrives without it, hence >= and not >. With
    // kMaxLine at 65536, a line of 65535 bytes passes and one of 65536 is refused. The check comes
    // before parsing, so no work is spent on an overlong line.
    if (line.size() >= kMaxLine) return fail("line longer than " + std::to_string(kMaxLine) + " bytes");
    auto value = json::parse(line);
    if (!value) return fail(value.error().text());
    // Valid JSON such as [1] gets this far and is refused here, so the callers can look up members
    // without checking the type again.
    if (value->as_object() == nullptr) return fail("expected a JSON object");
    return std::move(*value);
}

std::string line_of(const Value& value) {
    std::string line = json::write(value);
    line.push_back('\n');
    return line;
}

// Reads the members of one reply in order. After the first one that cannot
// be read the rest are left alone, and that first problem is the error.
class Members {
public:
    // Keeps a reference, not a copy: the object has to outlive this Members.
    explicit Members(const Value& object) : object_(object) {}

    bool has(std::string_view key) const { return object_.find(key) != nullptr; }
    void text(std::string_view key, std::string& into) { read(key, json::read_string, into); }
    void number(std::string_view key, std::uint64_t& into) { read(key, json::read_u64, into); }
    void flag(std::string_view key, bool& into) { read(key, json::read_bool, into); }
    // A problem found once the members are read, unless one came first.
    void refuse(std::string why) {
        if (!problem_) problem_ = std::move(why);
    }
    const std::optional<std::string>& problem() const { return problem_; }

    // The reply read, or the first problem met.
    Result<Reply, std::string> reply(Reply read) && {
        // Moves the problem out, so it can be called only on an expiring Members, as reply_from
        // does with std::move.
        if (problem_) return fail(std::move(*problem_));
        return read;
    }

private:
    // T is deduced from both the reader and the target, so the two must agree exactly. That is why
    // a narrower field, such as the 16-bit port, has to be read through a 64-bit local.
    template <class T>
    void read(std::string_view key, Result<T, json::Error> (*reader)(const Value&), T& into) {
        if (problem_) return;
        auto got = json::read_member(object_, key, reader);
        // The target is written only on success; a member that failed or was skipped leaves it as
        // it was.
        if (got) into = std::move(*got);
        else problem_ = got.error().text();
    }

    const Value& object_;
    std::optional<std::string> problem_;
};

// The members of each reply after "type", in the order they are read.
void read_members(Members& members, reply::Info& info) {
    // Read at full width so that the range can be checked before narrowing. Cast directly, 70000
    // would turn into port 4464.
    std::uint64_t port = 0;
    members.text("serverId", info.server_id);
    members.text("name", info.name);
    members.text("host", info.host);
    members.number("port", port);
    members.text("fingerprint", info.fingerprint);
    // "tls" last and the port's range after it: kestrimon-ctl has always
    // been told the problems in this order.
    members.flag("tls", info.tls);
    if (port > 65535) members.refuse("port out of range");
    // This runs even when the port was refused, but the cut-off value never gets out: reply() then
    // returns the problem in place of the struct.
    info.port = static_cast<std::uint16_t>(port);
}

void read_members(Members& members, reply::Revoked& revoked) {
    members.text("id", revoked.id);
    // An absent "saveError" leaves the field empty, which stands for a revocation that was saved.
    // One that is present but cannot be read is still an error.
    if (members.has("saveError")) members.text("saveError", revoked.save_error);
}

void read_members(Members& members, reply::Error& error) { members.text("message", error.message); }

void read_members(Members& members, reply::PairCode& offer) {
    members.text("link", offer.link);
    members.number("expiresIn", offer.expires_in);
}

void read_members(Members& members, reply::Paired& paired) {
    members.text("id", paired.id);
    members.text("name", paired.name);
}

// These replies carry nothing beyond their type, but reply_from needs an overload for each struct
// it is instantiated with.
void read_members(Members&, reply::Expired&) {}
void read_members(Members&, reply::Replaced&) {}
void read_members(Members&, reply::Shown&) {}

template <class R>
Result<Reply, std::string> reply_from(const Value& object) {
    R read;
    Members members(object);
    read_members(members, read);
    return std::move(members).reply(std::move(read));
}

// The list's errors are the list's own; each device's members are read in order.
Result<Reply, std::string> devices_from(const Value& object) {
    auto list = object.required("devices");
    if (!list) return fail(list.error().text());
    const json::Array* devices = (*list)->as_array();
    if (devices == nullptr) return fail(json::invalid_type(**list, "a sequence").text());
    reply::Devices read;
    for (const Value& device : *devices) {
        // One bad element fails the whole reply; a shortened list is never returned.
        if (device.as_object() == nullptr) return fail(json::invalid_type(device, "a map").text());
        DeviceEntry entry;
        // A new Members for each device, since a recorded problem stops all further reads through
        // the same one.
        Members members(device);
        members.text("id", entry.id);
        members.text("name", entry.name);
        members.number("pairedAt", entry.paired_at);
        // Checked before the push, so a half-read entry does not reach the list.
        if (members.problem()) return fail(*members.problem());
        read.devices.push_back(std::move(entry));
    }
    return Reply(std::move(read));
}

// Plain function pointers with one signature let the reply_from instances and the separate
// devices_from share a table.
struct ReplyKind {
    std::string_view name;
    Result<Reply, std::string> (*read)(const Value& object);
};
// In the order of the Reply variant, so that a reply's index finds its type.
constexpr ReplyKind kReplyKinds[] = {
    {"info", reply_from<reply::Info>},
    {"devices", devices_from},
    {"revoked", reply_from<reply::Revoked>},
    {"error", reply_from<reply::Error>},
    {"pairCode", reply_from<reply::PairCode>},
    {"paired", reply_from<reply::Paired>},
    {"expired", reply_from<reply::Expired>},
    {"replaced", reply_from<reply::Replaced>},
    {"shown", reply_from<reply::Shown>},
};
// This compares only the counts. Two swapped entries would still compile, and reply_line would
// then write the wrong type, so a new reply needs the same position in the table and in the
// variant.
static_assert(std::size(kReplyKinds) == std::variant_size_v<Reply>);

// The members of each reply after "type", in the order they are written.
void add_members(const reply::Info& info, Value& object) {
    object.add("serverId", Value::string(info.server_id))
        .add("name", Value::string(info.name))
        .add("host", Value::string(info.host))
        .add("port", Value::number(std::uint64_t{info.port}))
        .add("tls", Value::boolean(info.tls))
        .add("fingerprint", Value::string(info.fingerprint));
}

void add_members(const reply::Devices& list, Value& object) {
    Value devices = Value::array();
    for (const DeviceEntry& device : list.devices) {
        Value entry = Value::object();
        entry.add("id", Value::string(device.id))
            .add("name", Value::string(device.name))
            .add("pairedAt", Value::number(device.paired_at));
        devices.push(std::move(entry));
    }
    object.add("devices", std::move(devices));
}

void add_members(const reply::Revoked& revoked, Value& object) {
    object.add("id", Value::string(revoked.id));
    // The counterpart of the optional read: an empty save_error is left out, not written as an
    // empty string.
    if (!revoked.save_error.empty()) object.add("saveError", Value::string(revoked.save_error));
}

void add_members(const reply::Error& error, Value& object) { object.add("message", Value::string(error.message)); }

void add_members(const reply::PairCode& offer, Value& object) {
    object.add("link", Value::string(offer.link)).add("expiresIn", Value::number(offer.expires_in));
}

void add_members(const reply::Paired& paired, Value& object) {
    object.add("id", Value::string(paired.id)).add("name", Value::string(paired.name));
}

// std::visit in reply_line requires an overload for every alternative, even those with nothing to
// add.
void add_members(const reply::Expired&, Value&) {}
void add_members(const reply::Replaced&, Value&) {}
void add_members(const reply::Shown&, Value&) {}

}  // namespace

Result<Request, std::string> parse_request(std::string_view line) {
    auto object = read_object(line);
    if (!object) return fail(std::move(object).error());
    auto name = json::read_member(*object, "request", json::read_string);
    if (!name) return fail(name.error().text());
    for (const KindName& known : kRequestNames) {
        if (*name != known.name) continue;
        Request request{known.kind, {}};
        // Only a revoke looks at "id", and there it must be readable. In
        // {"request":"info","id":"x"} it is ignored and device_id stays empty.
        if (known.kind == Request::Kind::Revoke) {
            auto id = json::read_member(*object, "id", json::read_string);
            if (!id) return fail(id.error().text());
            request.device_id = std::move(*id);
        }
        return request;
    }
    // The names are spelled out by hand here, so a new entry in kRequestNames has to be added to
    // this text too.
    return fail("unknown request `" + *name + "`, expected one of `info`, `devices`, `revoke`, `pairCode`, `showWindow`");
}

std::string request_line(const Request& request) {
    Value object = Value::object();
    // A new kind needs its entry in kRequestNames: when none matches, the loop adds no "request"
    // member.
    for (const KindName& known : kRequestNames) {
        if (known.kind == request.kind) object.add("request", Value::string(std::string(known.name)));
    }
    if (request.kind == Request::Kind::Revoke) object.add("id", Value::string(request.device_id));
    return line_of(object);
}

Result<Reply, std::string> parse_reply(std::string_view line) {
    auto object = read_object(line);
    if (!object) return fail(std::move(object).error());
    auto type = json::read_member(*object, "type", json::read_string);
    if (!type) return fail(type.error().text());
    // Names are compared exactly, including case, and the first match reads the rest of the
    // object.
    for (const ReplyKind& kind : kReplyKinds) {
        if (*type == kind.name) return kind.read(*object);
    }
    return fail("unknown reply `" + *type + "`");
}

std::string reply_line(const Reply& reply) {
    Value object = Value::object();
    // The variant's index picks the name: reply::Error is the fourth alternative, index 3, and
    // kReplyKinds[3] is "error".
    object.add("type", Value::string(std::string(kReplyKinds[reply.index()].name)));
    std::visit([&](const auto& r) { add_members(r, object); }, reply);
    return line_of(object);
}

Reply error_reply(std::string message) { return reply::Error{std::move(message)}; }

std::filesystem::path runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty value fails the test for a leading slash just as a relative one does, and both fall
    // through to /tmp. Only the path is computed; the folder is not created here.
    if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "kestrimon";
    return std::filesystem::path("/tmp") / ("kestrimon-" + std::to_string(::geteuid()));
}

std::string socket_name(std::string_view server_id) { return std::string(server_id) + ".sock"; }

}  // namespace kestrimon::admin
