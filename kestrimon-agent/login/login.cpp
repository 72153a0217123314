#include "login/login.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

namespace kestrimon::login {
namespace {

namespace fs = std::filesystem;

std::string describe(const fs::path& path, int error) {
    return path.string() + ": " + std::generic_category().message(error);
}

std::string describe(const fs::path& path, const std::error_code& error) {
    return path.string() + ": " + error.message();
}

// Characters that make an Exec argument need double quotes.
bool needs_quotes(char c) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    return reserved.find(c) != std::string_view::npos;
}

// Undoes the string-level escapes of a desktop-entry value (\s \n \t \r \\).
std::string unescape_string(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (const char next = value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += next;
        }
    }
    return out;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The unlocalised keys of the [Desktop Entry] group.
struct EntryKeys {
    std::optional<std::string> exec;
    std::optional<std::string> hidden;
};

EntryKeys read_entry(std::istream& in) {
    EntryKeys keys;
    bool in_main_group = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::string text = trim(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        if (text.front() == '[') {
            in_main_group = text == "[Desktop Entry]";
            continue;
        }
        const auto equals = text.find('=');
        if (!in_main_group || equals == std::string::npos) {
            continue;
        }
        const std::string key = trim(std::string_view(text).substr(0, equals));
        std::string value = trim(std::string_view(text).substr(equals + 1));
        // The first occurrence of a key counts.
        if (key == "Exec" && !keys.exec) {
            keys.exec = std::move(value);
        } else if (key == "Hidden" && !keys.hidden) {
            keys.hidden = std::move(value);
        }
    }
    return keys;
}

std::string entry_text(const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrimon\n"
           "Comment=Lets a paired phone control this computer's sound output\n"
           "Exec=" + exec_value(program) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// Writes `text` to `path` through a temporary file in the same folder, so the
// entry is either the old one or the complete new one.
Status replace_file(const fs::path& path, std::string_view text) {
    const fs::path folder = path.parent_path();
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string temp = (folder / name).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(describe(folder, errno));
    }
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(describe(path, error));
    };
    if (::fchmod(fd, 0644) != 0) {
        return abandon(errno);
    }
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return abandon(errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) {
        return abandon(errno);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(describe(path, error));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(describe(path, error));
    }
    return {};
}

fs::path user_config_root() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return fs::path(home) / ".config";
    }
    std::vector<char> buffer(16384);
    passwd record{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return fs::path(found->pw_dir) / ".config";
    }
    return {};
}

}  // namespace

LoginItem::LoginItem(std::filesystem::path config_root, std::filesystem::path executable,
                     std::optional<std::string> application_id)
    : config_root_(std::move(config_root)),
      executable_(std::move(executable)),
      application_id_(std::move(application_id)) {}

LoginItem LoginItem::for_current_user() {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return LoginItem(user_config_root(), error ? fs::path() : std::move(executable));
}

std::filesystem::path LoginItem::entry_path() const {
    return config_root_ / "autostart" / (application_id_.value_or(std::string(kApplicationId)) + ".desktop");
}

bool LoginItem::is_enabled() const {
    if (!application_id_ || executable_.empty()) {
        return false;
    }
    std::ifstream in(entry_path());
    if (!in) {
        return false;
    }
    const EntryKeys keys = read_entry(in);
    if (!keys.exec || keys.hidden == "true") {
        return false;
    }
    return exec_program(*keys.exec) == executable_.string();
}

bool LoginItem::needs_approval() const { return false; }

Status LoginItem::enable() const {
    if (executable_.empty()) {
        return fail(std::string("cannot find the path of this program in /proc/self/exe"));
    }
    if (config_root_.empty()) {
        return fail(std::string("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set"));
    }
    const fs::path path = entry_path();
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) {
        return fail(describe(path.parent_path(), error));
    }
    return replace_file(path, entry_text(executable_.string()));
}

Status LoginItem::disable() const {
    const fs::path path = entry_path();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(describe(path, errno));
    }
    return {};
}

bool is_enabled() { return LoginItem::for_current_user().is_enabled(); }
bool needs_approval() { return LoginItem::for_current_user().needs_approval(); }
Status enable() { return LoginItem::for_current_user().enable(); }
Status disable() { return LoginItem::for_current_user().disable(); }

std::string exec_value(const std::string& program) {
    std::string argument;
    bool quoted = false;
    for (const char c : program) {
        quoted = quoted || needs_quotes(c);
    }
    if (quoted) {
        argument += '"';
        for (const char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                argument += '\\';
            }
            argument += c;
        }
        argument += '"';
    } else {
        argument = program;
    }
    // A literal percent sign is written twice; then the string escapes.
    std::string value;
    for (const char c : argument) {
        switch (c) {
            case '%': value += "%%"; break;
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

std::optional<std::string> exec_program(std::string_view value) {
    const std::string text = unescape_string(value);
    std::string program;
    std::size_t i = 0;
    if (!text.empty() && text.front() == '"') {
        for (i = 1;; ++i) {
            if (i == text.size()) {
                return std::nullopt;  // no closing quote
            }
            if (text[i] == '"') {
                ++i;
                break;
            }
            if (text[i] == '\\' && i + 1 < text.size()) {
                ++i;
            }
            program += text[i];
        }
        if (i < text.size() && text[i] != ' ') {
            return std::nullopt;
        }
    } else {
        i = std::min(text.find(' '), text.size());
        program = text.substr(0, i);
    }
    std::string unpercent;
    for (std::size_t j = 0; j < program.size(); ++j) {
        unpercent += program[j];
        if (program[j] == '%' && j + 1 < program.size() && program[j + 1] == '%') {
            ++j;
        }
    }
    if (unpercent.empty()) {
        return std::nullopt;
    }
    return unpercent;
}

}  // namespace kestrimon::login
