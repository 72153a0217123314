// The value tree: building, looking up members, comparing.
#include <algorithm>

#include "kestrimon/json.hpp"

namespace kestrimon::json {

std::string Error::text() const {
    // The position is appended as given, with no offset added here.
    return description + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

Value::Value(Data data) : data_(std::move(data)) {}

Value Value::null() { return Value(); }
Value Value::boolean(bool b) { return Value(Data(b)); }
Value Value::number(std::uint64_t n) { return Value(Data(n)); }
// Values of zero and up are stored as unsigned, so 5 given as either integer type has the same
// kind and compares equal. Only negative numbers become Signed here.
Value Value::number(std::int64_t n) {
    if (n >= 0) return Value(Data(static_cast<std::uint64_t>(n)));
    return Value(Data(n));
}
Value Value::number(double d) { return Value(Data(d)); }
Value Value::number_f32(float f) { return Value(Data(f)); }
Value Value::string(std::string s) { return Value(Data(std::move(s))); }
Value Value::array() { return Value(Data(Array())); }
Value Value::object() { return Value(Data(Object())); }
Value Value::array(Array elements) { return Value(Data(std::move(elements))); }
Value Value::object(Object members) { return Value(Data(std::move(members))); }

// The cast works only while the enumerators of Kind stand in the same order as the alternatives of
// Data.
Value::Kind Value::kind() const noexcept { return static_cast<Kind>(data_.index()); }

bool Value::is_number() const noexcept {
    const Kind k = kind();
    return k == Kind::Unsigned || k == Kind::Signed || k == Kind::Double || k == Kind::Float;
}

// Any of the four number kinds converts. Integers beyond 2^53 may be rounded: 9007199254740993
// comes back as 9007199254740992.
std::optional<double> Value::as_double() const noexcept {
    if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&data_)) return *d;
    if (const auto* f = std::get_if<float>(&data_)) return static_cast<double>(*f);
    return std::nullopt;
}

// On anything but an array the element is dropped without notice. Returning the value itself lets
// calls be chained.
Value& Value::push(Value element) {
    if (auto* a = as_array()) a->push_back(std::move(element));
    return *this;
}

// Keys are not compared with those already there, so duplicates can be stored.
Value& Value::add(std::string key, Value value) {
    if (auto* o = as_object()) o->push_back(Member{std::move(key), std::move(value), {}});
    return *this;
}

// The first match wins and later duplicates go unnoticed; member() reports them. The pointer leads
// into this tree, so adding members may invalidate it.
const Value* Value::find(std::string_view key) const noexcept {
    if (const auto* o = as_object()) {
        for (const Member& m : *o) {
            if (m.key == key) return &m.value;
        }
    }
    return nullptr;
}

// An absent key, or a value that is no object, succeeds with a null pointer. The scan goes on
// after a match, because a second one is an error.
Result<const Value*, Error> Value::member(std::string_view key) const {
    const Value* found = nullptr;
    if (const auto* o = as_object()) {
        for (const Member& m : *o) {
            if (m.key != key) continue;
            if (found) return fail(Error{"duplicate field `" + std::string(key) + "`", m.key_end});
            found = &m.value;
        }
    }
    return found;
}

// Turns the null success of member() into an error, so a pointer returned from here is never null.
// A duplicate error passes through unchanged.
Result<const Value*, Error> Value::required(std::string_view key) const {
    auto found = member(key);
    if (found && !*found) return fail(missing_field(*this, key));
    return found;
}

// Checks several keys in one pass and reports the repeat that comes first among the members, not
// in the order of the keys. With keys a and b, the members a, x, b, b fail at the second b; x is
// skipped.
std::optional<Error> Value::duplicate_among(std::initializer_list<std::string_view> keys) const {
    const auto* o = as_object();
    if (!o) return std::nullopt;
    std::vector<bool> seen(keys.size(), false);
    for (const Member& m : *o) {
        const auto it = std::find(keys.begin(), keys.end(), std::string_view(m.key));
        if (it == keys.end()) continue;
        const auto index = static_cast<std::size_t>(it - keys.begin());
        if (seen[index]) return Error{"duplicate field `" + m.key + "`", m.key_end};
        seen[index] = true;
    }
    return std::nullopt;
}

// The kinds must match too: unsigned 1 and double 1.0 differ.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

}  // namespace kestrimon::json
