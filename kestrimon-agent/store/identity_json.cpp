// The stored identity document: four keys in a fixed order, written compactly
// for the keychain or indented for a file, and read back with the usual record
// rules (unknown keys ignored, each known key at most once, required keys
// present, values of the right type), reporting the first problem in document
// order with its line and column.
#include <array>
#include <bitset>
#include <initializer_list>

#include "kestrimon/json.hpp"
#include "store/identity.hpp"

namespace kestrimon::store {
namespace {

using json::Value;

Value device_value(const PairedDevice& device) {
    Value object = Value::object();
    object.add("id", Value::string(device.id));
    object.add("name", Value::string(device.name));
    object.add("tokenHash", Value::string(device.token_hash));
    object.add("pairedAt", Value::number(device.paired_at));
    return object;
}

Value identity_value(const Identity& identity) {
    Value devices = Value::array();
    for (const PairedDevice& device : identity.devices) {
        devices.push(device_value(device));
    }
    Value object = Value::object();
    object.add("serverId", Value::string(identity.server_id));
    object.add("certDer", Value::string(identity.cert_der));
    object.add("keyDer", Value::string(identity.key_der));
    object.add("devices", std::move(devices));
    return object;
}

// Both records have four keys.
using Keys = std::array<std::string_view, 4>;
using KeySet = std::bitset<4>;

// Visits the members of a record object in document order. `read(index,
// value)` handles the member whose key is keys[index]; other keys are
// skipped. A repeated key, or a required key that never appears (all are
// required except those marked optional), is an error.
template <class Read>
Result<void, json::Error> read_record(const Value& object, std::string_view record, const Keys& keys,
                                      KeySet optional, Read read) {
    const json::Object* members = object.as_object();
    if (members == nullptr) {
        return fail(json::invalid_type(object, "struct " + std::string(record)));
    }
    KeySet seen;
    for (const json::Member& member : *members) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (member.key != keys[i]) {
                continue;
            }
            if (seen[i]) {
                // Every earlier member was unique, so this is the first repeat.
                return fail(*object.duplicate_among({keys[0], keys[1], keys[2], keys[3]}));
            }
            seen[i] = true;
            if (Result<void, json::Error> done = read(i, member.value); !done) {
                return done;
            }
        }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!seen[i] && !optional[i]) {
            return fail(json::missing_field(object, keys[i]));
        }
    }
    return {};
}

// Reads a string member into `out`.
Result<void, json::Error> read_string_into(const Value& value, std::string& out) {
    Result<std::string, json::Error> text = json::read_string(value);
    if (!text) {
        return fail(std::move(text).error());
    }
    out = std::move(text).value();
    return {};
}

Result<PairedDevice, json::Error> read_device(const Value& object) {
    static constexpr Keys kKeys{"id", "name", "tokenHash", "pairedAt"};
    PairedDevice device;
    const Result<void, json::Error> read =
        read_record(object, "PairedDevice", kKeys, {}, [&](std::size_t field, const Value& value) -> Result<void, json::Error> {
            switch (field) {
                case 0:
                    return read_string_into(value, device.id);
                case 1:
                    return read_string_into(value, device.name);
                case 2:
                    return read_string_into(value, device.token_hash);
                default: {
                    Result<std::uint64_t, json::Error> seconds = json::read_u64(value);
                    if (!seconds) {
                        return fail(std::move(seconds).error());
                    }
                    device.paired_at = *seconds;
                    return {};
                }
            }
        });
    if (!read) {
        return fail(read.error());
    }
    return device;
}

Result<void, json::Error> read_devices(const Value& value, std::vector<PairedDevice>& out) {
    const json::Array* elements = value.as_array();
    if (elements == nullptr) {
        return fail(json::invalid_type(value, "a sequence"));
    }
    out.reserve(elements->size());
    for (const Value& element : *elements) {
        Result<PairedDevice, json::Error> device = read_device(element);
        if (!device) {
            return fail(std::move(device).error());
        }
        out.push_back(std::move(device).value());
    }
    return {};
}

Result<Identity, json::Error> read_identity(const Value& object) {
    static constexpr Keys kKeys{"serverId", "certDer", "keyDer", "devices"};
    // A document without "devices" is an identity without paired phones.
    const KeySet optional{0b1000};
    Identity identity;
    const Result<void, json::Error> read =
        read_record(object, "Identity", kKeys, optional, [&](std::size_t field, const Value& value) -> Result<void, json::Error> {
            switch (field) {
                case 0:
                    return read_string_into(value, identity.server_id);
                case 1:
                    return read_string_into(value, identity.cert_der);
                case 2:
                    return read_string_into(value, identity.key_der);
                default:
                    return read_devices(value, identity.devices);
            }
        });
    if (!read) {
        return fail(read.error());
    }
    return identity;
}

}  // namespace

std::string identity_to_json(const Identity& identity, DocumentForm form) {
    return json::write(identity_value(identity),
                       form == DocumentForm::Compact ? json::Style::Compact : json::Style::Indented);
}

Result<Identity, std::string> identity_from_json(std::string_view text) {
    Result<Value, json::Error> document = json::parse(text);
    if (!document) {
        return fail(document.error().text());
    }
    Result<Identity, json::Error> identity = read_identity(*document);
    if (!identity) {
        return fail(identity.error().text());
    }
    // The TLS layer and the fingerprint decode these later; a hand-edited
    // value is caught here, while the store is still being loaded.
    if (!hex_decode(identity->cert_der)) {
        return fail("stored cert is hex");
    }
    if (!hex_decode(identity->key_der)) {
        return fail("stored key is hex");
    }
    return std::move(identity).value();
}

}  // namespace kestrimon::store
