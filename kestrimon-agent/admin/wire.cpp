#include "admin/wire.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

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

struct ReplyName {
    Reply::Kind kind;
    std::string_view name;
};
constexpr ReplyName kReplyNames[] = {
    {Reply::Kind::Info, "info"},         {Reply::Kind::Devices, "devices"}, {Reply::Kind::Revoked, "revoked"},
    {Reply::Kind::Error, "error"},       {Reply::Kind::PairCode, "pairCode"}, {Reply::Kind::Paired, "paired"},
    {Reply::Kind::Expired, "expired"},   {Reply::Kind::Replaced, "replaced"}, {Reply::Kind::Shown, "shown"},
};

// The object of a line, or why it is not one.
Result<Value, std::string> read_object(std::string_view line) {
    if (line.size() >= kMaxLine) return fail("line longer than " + std::to_string(kMaxLine) + " bytes");
    auto value = json::parse(line);
    if (!value) return fail(value.error().text());
    if (value->as_object() == nullptr) return fail("expected a JSON object");
    return std::move(*value);
}

std::string line_of(const Value& value) {
    std::string line = json::write(value);
    line.push_back('\n');
    return line;
}

}  // namespace

Result<Request, std::string> parse_request(std::string_view line) {
    auto object = read_object(line);
    if (!object) return fail(std::move(object).error());
    auto name = json::read_member(*object, "request", json::read_string);
    if (!name) return fail(name.error().text());
    for (const KindName& known : kRequestNames) {
        if (*name != known.name) continue;
        Request request{known.kind, {}};
        if (known.kind == Request::Kind::Revoke) {
            auto id = json::read_member(*object, "id", json::read_string);
            if (!id) return fail(id.error().text());
            request.device_id = std::move(*id);
        }
        return request;
    }
    return fail("unknown request `" + *name + "`, expected one of `info`, `devices`, `revoke`, `pairCode`, `showWindow`");
}

std::string request_line(const Request& request) {
    Value object = Value::object();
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
    Reply reply;
    bool known = false;
    for (const ReplyName& candidate : kReplyNames) {
        if (*type == candidate.name) {
            reply.kind = candidate.kind;
            known = true;
        }
    }
    if (!known) return fail("unknown reply `" + *type + "`");

    // Reads one field into its place, stopping at the first problem.
    std::string problem;
    const auto text = [&](std::string_view key, std::string& into) {
        if (!problem.empty()) return;
        auto got = json::read_member(*object, key, json::read_string);
        if (got) into = std::move(*got);
        else problem = got.error().text();
    };
    const auto number = [&](std::string_view key, std::uint64_t& into) {
        if (!problem.empty()) return;
        auto got = json::read_member(*object, key, json::read_u64);
        if (got) into = *got;
        else problem = got.error().text();
    };

    switch (reply.kind) {
        case Reply::Kind::Info: {
            std::uint64_t port = 0;
            text("serverId", reply.id);
            text("name", reply.name);
            text("host", reply.host);
            number("port", port);
            text("fingerprint", reply.fingerprint);
            if (problem.empty()) {
                if (port > 65535) problem = "port out of range";
                reply.port = static_cast<std::uint16_t>(port);
                auto tls = json::read_member(*object, "tls", json::read_bool);
                if (tls) reply.tls = *tls;
                else problem = tls.error().text();
            }
            break;
        }
        case Reply::Kind::Devices: {
            auto list = object->required("devices");
            if (!list) return fail(list.error().text());
            const json::Array* devices = (*list)->as_array();
            if (devices == nullptr) return fail(json::invalid_type(**list, "a sequence").text());
            for (const Value& device : *devices) {
                if (device.as_object() == nullptr) return fail(json::invalid_type(device, "a map").text());
                DeviceEntry entry;
                auto id = json::read_member(device, "id", json::read_string);
                auto name = json::read_member(device, "name", json::read_string);
                auto at = json::read_member(device, "pairedAt", json::read_u64);
                if (!id) return fail(id.error().text());
                if (!name) return fail(name.error().text());
                if (!at) return fail(at.error().text());
                reply.devices.push_back({std::move(*id), std::move(*name), *at});
            }
            break;
        }
        case Reply::Kind::Revoked:
            text("id", reply.id);
            if (problem.empty() && object->find("saveError") != nullptr) text("saveError", reply.save_error);
            break;
        case Reply::Kind::Error:
            text("message", reply.message);
            break;
        case Reply::Kind::PairCode:
            text("link", reply.link);
            number("expiresIn", reply.expires_in);
            break;
        case Reply::Kind::Paired:
            text("id", reply.id);
            text("name", reply.name);
            break;
        case Reply::Kind::Expired:
        case Reply::Kind::Replaced:
        case Reply::Kind::Shown:
            break;
    }
    if (!problem.empty()) return fail(std::move(problem));
    return reply;
}

std::string reply_line(const Reply& reply) {
    Value object = Value::object();
    for (const ReplyName& candidate : kReplyNames) {
        if (candidate.kind == reply.kind) object.add("type", Value::string(std::string(candidate.name)));
    }
    switch (reply.kind) {
        case Reply::Kind::Info:
            object.add("serverId", Value::string(reply.id))
                .add("name", Value::string(reply.name))
                .add("host", Value::string(reply.host))
                .add("port", Value::number(std::uint64_t{reply.port}))
                .add("tls", Value::boolean(reply.tls))
                .add("fingerprint", Value::string(reply.fingerprint));
            break;
        case Reply::Kind::Devices: {
            Value devices = Value::array();
            for (const DeviceEntry& device : reply.devices) {
                Value entry = Value::object();
                entry.add("id", Value::string(device.id))
                    .add("name", Value::string(device.name))
                    .add("pairedAt", Value::number(device.paired_at));
                devices.push(std::move(entry));
            }
            object.add("devices", std::move(devices));
            break;
        }
        case Reply::Kind::Revoked:
            object.add("id", Value::string(reply.id));
            if (!reply.save_error.empty()) object.add("saveError", Value::string(reply.save_error));
            break;
        case Reply::Kind::Error:
            object.add("message", Value::string(reply.message));
            break;
        case Reply::Kind::PairCode:
            object.add("link", Value::string(reply.link)).add("expiresIn", Value::number(reply.expires_in));
            break;
        case Reply::Kind::Paired:
            object.add("id", Value::string(reply.id)).add("name", Value::string(reply.name));
            break;
        case Reply::Kind::Expired:
        case Reply::Kind::Replaced:
        case Reply::Kind::Shown:
            break;
    }
    return line_of(object);
}

Reply error_reply(std::string message) {
    Reply reply;
    reply.kind = Reply::Kind::Error;
    reply.message = std::move(message);
    return reply;
}

std::filesystem::path runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "kestrimon";
    return std::filesystem::path("/tmp") / ("kestrimon-" + std::to_string(::geteuid()));
}

std::string socket_name(std::string_view server_id) { return std::string(server_id) + ".sock"; }

}  // namespace kestrimon::admin
