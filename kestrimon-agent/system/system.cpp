/*
 * Finds the computer's display name and its local host name, always with a usable fallback.
 * computer_name and local_host go through scutil to lookup, which reads a machine-info file and
 * asks a HostName function for the host name. The overloads without a root use /etc and the
 * kernel's host name; those with a root read both from files below it. Every candidate passes
 * through clean_name, so an unusable one counts as missing and the next source or the fallback
 * takes over.
 */
#include "system/system.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>

#include "kestrimon/utf8.hpp"

namespace kestrimon::system {
namespace {

constexpr std::string_view computer_name_key = "ComputerName";
constexpr std::string_view local_host_name_key = "LocalHostName";

// White space removed from both ends; the text must be valid UTF-8.
std::string_view trim(std::string_view text) {
    // The decoded results are used unchecked in both loops, which is why clean_name tests for
    // valid UTF-8 before it calls this.
    while (!text.empty()) {
        const auto first = utf8::decode(text, 0);
        if (!utf8::is_white_space(first->value)) break;
        text.remove_prefix(first->length);
    }
    while (!text.empty()) {
        // Steps back over continuation bytes (binary 10xxxxxx) to the start of the last character.
        // For "é", bytes C3 A9, A9 & C0 gives 80, so `start` moves back one to C3.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xc0) == 0x80) --start;
        const auto last = utf8::decode(text, start);
        if (!utf8::is_white_space(last->value)) break;
        text.remove_suffix(last->length);
    }
    return text;
}

// A configured name as the system would give it: UTF-8, trimmed, not empty.
std::optional<std::string> clean_name(std::optional<std::string> raw) {
    if (!raw || !utf8::valid(*raw)) return std::nullopt;
    const std::string_view trimmed = trim(*raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    // Closes the descriptor on each way out of the loop below. An empty file gives an empty
    // string, not a missing one, and an error part-way drops what was read.
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };
    const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// The host name as the kernel has it; an unset one reads "(none)".
std::optional<std::string> kernel_host_name() {
    std::array<char, HOST_NAME_MAX + 1> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
    const std::string name(buffer.data());
    if (name == "(none)") return std::nullopt;
    return name;
}

// The host name in an /etc/hostname file: its first line that is not a comment.
std::optional<std::string> file_host_name(const std::filesystem::path& path) {
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        // The last line may lack a newline: for "box", `end` is 3 and end + 1 would be 4, so the
        // step is capped at the 3 characters left.
        rest.remove_prefix(std::min(end + 1, rest.size()));
        const std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos || line[start] == '#') continue;
        // The first line with content decides. If clean_name refuses it, later lines are not
        // tried.
        return clean_name(std::string(line));
    }
    return std::nullopt;
}

using HostName = std::function<std::optional<std::string>()>;

// Answers two keys and gives nothing for others. The host name comes in as a function, so it is
// fetched only when needed: a good PRETTY_HOSTNAME answers the computer name without it.
std::optional<std::string> lookup(std::string_view key, const std::filesystem::path& machine_info,
                                  const HostName& host_name) {
    if (key == computer_name_key) {
        if (const auto info = read_file(machine_info)) {
            if (auto pretty = clean_name(env_file_value(*info, "PRETTY_HOSTNAME"))) return pretty;
        }
        return clean_name(host_name());
    }
    if (key == local_host_name_key) {
        const auto host = clean_name(host_name());
        if (!host) return std::nullopt;
        // Keeps the first label: "mac.lan" gives "mac". Without a dot, find returns npos and
        // substr keeps the whole name; ".lan" leaves an empty label, which clean_name turns into
        // nothing.
        return clean_name(host->substr(0, host->find('.')));
    }
    return std::nullopt;
}

}  // namespace

// Scans the text once, assignment by assignment, and parses each value in full even when its name
// is not `key`, because a quoted value can span lines and its later lines must not be read as
// assignments.
std::optional<std::string> env_file_value(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && (blank(text[i]) || text[i] == '\n')) ++i;
        if (i == n) break;
        if (text[i] == '#' || text[i] == ';') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        const std::size_t name_start = i;
        while (i < n && text[i] != '=' && text[i] != '\n') ++i;
        if (i == n || text[i] == '\n') continue;  // a line without "=" assigns nothing
        std::size_t name_end = i;
        while (name_end > name_start && blank(text[name_end - 1])) --name_end;
        const std::string_view name = text.substr(name_start, name_end - name_start);
        ++i;
        while (i < n && blank(text[i])) ++i;

        // The value runs to the end of the line outside quotes; quotes and
        // backslashes work as in a shell, and trailing blanks outside quotes
        // are dropped.
        enum class Quote { none, single, dual } quote = Quote::none;
        std::string value;
        // For "Lab "Box followed by two blanks, the quoted part sets this to 4 and the x to 7. The
        // blanks grow the value to 9, and the resize cuts it back to Lab Box.
        std::size_t kept = 0;  // length without trailing unquoted blanks
        // A newline ends the value only outside quotes; inside them it becomes part of the text. A
        // quote that is never closed therefore runs to the end of the input.
        for (; i < n && !(quote == Quote::none && text[i] == '\n'); ++i) {
            const char c = text[i];
            if (quote == Quote::single) {
                if (c == '\'') quote = Quote::none;
                else value += c;
                kept = value.size();
            } else if (quote == Quote::dual) {
                if (c == '"') {
                    quote = Quote::none;
                } else if (c == '\\' && i + 1 < n && text[i + 1] == '\n') {
                    ++i;  // line continuation
                } else if (c == '\\' && i + 1 < n && std::string_view("\"\\`$").find(text[i + 1]) != std::string_view::npos) {
                    value += text[++i];
                } else {
                    // Also takes a backslash that stands before any other character, so within
                    // double quotes \n stays as two characters.
                    value += c;
                }
                kept = value.size();
            } else if (c == '\'') {
                quote = Quote::single;
            } else if (c == '"') {
                quote = Quote::dual;
            } else if (c == '\\') {
                // The escaped character is taken literally and counted in `kept`, so an escaped
                // blank at the end survives. Before a newline both characters vanish and the value
                // goes on with the next line.
                if (i + 1 < n && text[i + 1] != '\n') value += text[i + 1];
                ++i;  // an escaped character, or a line continuation
                kept = value.size();
            } else {
                value += c;
                if (!blank(c)) kept = value.size();
            }
        }
        value.resize(kept);
        // No early return, so the last assignment of a repeated key wins. A key with nothing after
        // "=" gives an empty string, unlike a key that is absent.
        if (name == key) found = std::move(value);
    }
    return found;
}

std::optional<std::string> scutil(std::string_view key) {
    return lookup(key, "/etc/machine-info", kernel_host_name);
}

std::optional<std::string> scutil(std::string_view key, const std::filesystem::path& root) {
    // The names have no leading slash, since joining an absolute path would discard `root`.
    // Capturing `root` by reference is fine because lookup calls the function before it returns.
    return lookup(key, root / "etc/machine-info", [&root] { return file_host_name(root / "etc/hostname"); });
}

std::string computer_name() { return scutil(computer_name_key).value_or(std::string(kFallbackComputerName)); }

std::string computer_name(const std::filesystem::path& root) {
    return scutil(computer_name_key, root).value_or(std::string(kFallbackComputerName));
}

// A host called "mac.lan" becomes "mac.local"; with no usable host name the result is
// "localhost.local".
std::string local_host() { return scutil(local_host_name_key).value_or("localhost") + ".local"; }

std::string local_host(const std::filesystem::path& root) {
    return scutil(local_host_name_key, root).value_or("localhost") + ".local";
}

}  // namespace kestrimon::system
