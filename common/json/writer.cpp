// The writer: compact or indented text, escaping only what JSON requires.
#include "kestrimon/json.hpp"
#include "kestrimon/utf8.hpp"

namespace kestrimon::json {

// Text that needs no change is copied in runs: plain marks where the run starts and i moves ahead.
// For a"b the quote at 1 flushes a, writes the escape and sets plain to 2; the final append copies
// b.
void write_string(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        // A well-formed sequence is skipped whole and stays in the run, unescaped. Otherwise
        // control falls through to the switch, which replaces this one byte, so a cut-short E2 80
        // gives two replacement characters.
        if (c >= 0x80) {
            if (const auto point = utf8::decode(text, i)) {
                i += point->length;
                continue;
            }
        }
        // Must come before the escape to keep the order of the text. The run is empty when two
        // escaped bytes are adjacent.
        out.append(text, plain, i - plain);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += "\xEF\xBF\xBD";  // a byte that is not UTF-8
                }
        }
        ++i;
        plain = i;
    }
    // When the last byte was escaped, plain equals the size and nothing is added.
    out.append(text, plain);
    out += '"';
}

namespace {

void newline(std::size_t level, std::string& out) {
    out += '\n';
    out.append(level * 2, ' ');
}

// Calls itself for each element and member value, one level deeper, and writes members in stored
// order, duplicates included. The accessors are dereferenced unchecked because the switch has
// already settled the kind.
void write_value(const Value& value, Style style, std::size_t level, std::string& out) {
    const bool indented = style == Style::Indented;
    switch (value.kind()) {
        case Value::Kind::Null: out += "null"; return;
        case Value::Kind::Bool: out += *value.as_bool() ? "true" : "false"; return;
        case Value::Kind::Unsigned: write_u64(*value.as_unsigned(), out); return;
        case Value::Kind::Signed: write_i64(*value.as_signed(), out); return;
        case Value::Kind::Double: write_f64(*value.as_double(), out); return;
        // Going through double loses nothing, since every float is exactly representable as one.
        case Value::Kind::Float: write_f32(static_cast<float>(*value.as_double()), out); return;
        case Value::Kind::String: write_string(*value.as_string(), out); return;
        case Value::Kind::Array: {
            const Array& elements = *value.as_array();
            out += '[';
            for (std::size_t k = 0; k < elements.size(); ++k) {
                if (k != 0) out += ',';
                if (indented) newline(level + 1, out);
                write_value(elements[k], style, level + 1, out);
            }
            // The closing bracket goes on its own line at the parent's level. An empty array stays
            // [] in both styles.
            if (indented && !elements.empty()) newline(level, out);
            out += ']';
            return;
        }
        case Value::Kind::Object: {
            const Object& members = *value.as_object();
            out += '{';
            for (std::size_t k = 0; k < members.size(); ++k) {
                if (k != 0) out += ',';
                if (indented) newline(level + 1, out);
                write_string(members[k].key, out);
                out += indented ? ": " : ":";
                write_value(members[k].value, style, level + 1, out);
            }
            if (indented && !members.empty()) newline(level, out);
            out += '}';
            return;
        }
    }
}

}  // namespace

// Appends to out without clearing it, and adds no line feed at the end.
void write(const Value& value, Style style, std::string& out) { write_value(value, style, 0, out); }

std::string write(const Value& value, Style style) {
    std::string out;
    write(value, style, out);
    return out;
}

}  // namespace kestrimon::json
