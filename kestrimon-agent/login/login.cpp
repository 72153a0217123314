/*
 * Keeps the autostart desktop entry that starts this program at login, and converts between a
 * command and the text of its Exec key. Writing goes from a command through exec_value and
 * entry_text to replace_file; reading goes from the file through read_entry and exec_command back
 * to a command. The queries compare that decoded command with the item's own path and arguments,
 * so exec_value and exec_command must stay exact inverses. refresh joins both paths: it reads the
 * entry first and writes only when the program in it has moved.
 */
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
        // A lone backslash at the end has nothing to escape and is kept.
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
                // An unknown escape keeps both characters, so a file with a single backslash
                // before a quote still gives exec_command an escaped quote.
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

// Keys before the first group header or in another group are skipped. The values are returned as
// the file spells them; exec_command undoes the escapes later.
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

// Each key must stay on one line; exec_value turns a newline in an argument into a backslash and
// n, so no argument can start a line of its own.
std::string entry_text(const std::vector<std::string>& command) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrimon\n"
           "Comment=Lets a paired phone control this computer's sound output\n"
           "Icon=" + std::string(kApplicationId) + "\n"
           "Exec=" + exec_value(command) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// The entry's Exec as a command, when the entry exists and is not hidden.
std::optional<std::vector<std::string>> entry_command(const fs::path& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    const EntryKeys keys = read_entry(in);
    // Only the exact text true hides an entry; a missing Hidden compares unequal and leaves it
    // visible.
    if (!keys.exec || keys.hidden == "true") {
        return std::nullopt;
    }
    // A command returned here has a non-empty program in front, which lets the callers use front()
    // and begin() + 1 without a check.
    return exec_command(*keys.exec);
}

// Writes `text` to `path` through a temporary file in the same folder, so the
// entry is either the old one or the complete new one.
Status replace_file(const fs::path& path, std::string_view text) {
    // The temporary file has to share the folder because rename is atomic only within one file
    // system. Its name starts with a dot and does not end in .desktop.
    const fs::path folder = path.parent_path();
    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string temp = (folder / name).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(describe(folder, errno));
    }
    // Callers pass errno by value, before close and unlink can overwrite it. Valid only while fd
    // is open; the steps from close onwards clean up by themselves.
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(describe(path, error));
    };
    // mkostemp creates the file with mode 0600; fchmod sets 0644 whatever the umask is.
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
        // write may take only a part: of 300 bytes with 200 written, the last 100 go round again.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // The data must be on disk before the rename, or a crash could leave the entry's name on an
    // empty or partial file.
    if (::fsync(fd) != 0) {
        return abandon(errno);
    }
    // After a failed close the descriptor must not be closed again, so only the file is removed.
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
    // A relative XDG_CONFIG_HOME is passed over in favour of HOME, and the user database is asked
    // last. An empty result means no folder was found, which enable reports and refresh treats as
    // nothing to do.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return fs::path(home) / ".config";
    }
    std::vector<char> buffer(16384);
    passwd record{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null found when the user has no record. pw_dir points into
    // buffer, so the path is built before buffer goes away.
    if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return fs::path(found->pw_dir) / ".config";
    }
    return {};
}

}  // namespace

LoginItem::LoginItem(std::filesystem::path config_root, std::filesystem::path executable,
                     std::optional<std::string> application_id, std::vector<std::string> arguments)
    : config_root_(std::move(config_root)),
      executable_(std::move(executable)),
      application_id_(std::move(application_id)),
      arguments_(std::move(arguments)) {}

LoginItem LoginItem::for_current_user(std::vector<std::string> arguments) {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return LoginItem(user_config_root(), error ? fs::path() : std::move(executable), std::string(kApplicationId),
                     std::move(arguments));
}

std::filesystem::path LoginItem::entry_path() const {
    return config_root_ / "autostart" / (application_id_.value_or(std::string(kApplicationId)) + ".desktop");
}

bool LoginItem::is_enabled() const {
    if (!application_id_ || executable_.empty()) {
        return false;
    }
    const auto command = entry_command(entry_path());
    // Plain text comparison: links are not resolved, and the entry's arguments do not matter.
    return command && command->front() == executable_.string();
}

bool LoginItem::is_current() const {
    if (!application_id_ || executable_.empty()) {
        return false;
    }
    const auto command = entry_command(entry_path());
    // With both ends given, equal also compares the lengths, so an extra or missing argument makes
    // the entry not current.
    return command && command->front() == executable_.string() &&
           std::equal(command->begin() + 1, command->end(), arguments_.begin(), arguments_.end());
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
    std::vector<std::string> command{executable_.string()};
    command.insert(command.end(), arguments_.begin(), arguments_.end());
    return replace_file(path, entry_text(command));
}

Status LoginItem::disable() const {
    const fs::path path = entry_path();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(describe(path, errno));
    }
    return {};
}

Status LoginItem::refresh() const {
    if (!application_id_ || executable_.empty() || config_root_.empty()) {
        return {};
    }
    const fs::path path = entry_path();
    std::optional<std::vector<std::string>> command = entry_command(path);
    // A missing, hidden or malformed entry ends here as success, with nothing written.
    if (!command) {
        return {};
    }
    const fs::path program = command->front();
    std::error_code error;
    // The comparisons of names come before the disk is asked. fs::exists leaves error clear for a
    // file that is simply missing, so a set error means its fate is unknown and the entry stays.
    if (program == executable_ || program.filename() != executable_.filename() || !program.is_absolute() ||
        fs::exists(program, error) || error) {
        return {};
    }
    // An entry of /gone/agent --plain becomes /new/agent --plain. The file is written anew from
    // entry_text, so other keys it held are not carried over.
    command->front() = executable_.string();
    return replace_file(path, entry_text(*command));
}

// Each of these builds a fresh item, so the environment and /proc/self/exe are read on every call.
// The item has no arguments, so enable() writes the program alone.
bool is_enabled() { return LoginItem::for_current_user().is_enabled(); }
bool needs_approval() { return LoginItem::for_current_user().needs_approval(); }
Status enable() { return LoginItem::for_current_user().enable(); }
Status disable() { return LoginItem::for_current_user().disable(); }

// Works in two passes, because the string escapes must also double the backslashes that quoting
// adds. The argument /opt/a"b becomes "/opt/a\"b" and then "/opt/a\\"b".
std::string exec_value(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& argument : command) {
        if (!line.empty()) {
            line += ' ';
        }
        // An empty argument would vanish between two spaces without its quotes.
        const bool quoted = argument.empty() || std::any_of(argument.begin(), argument.end(), needs_quotes);
        if (quoted) {
            line += '"';
        }
        for (const char c : argument) {
            if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) {
                line += '\\';
            }
            line += c;
        }
        if (quoted) {
            line += '"';
        }
    }
    // A literal percent sign is written twice; then the string escapes.
    std::string value;
    for (const char c : line) {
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

// Undoes exec_value in reverse order: string escapes for the whole text, then quotes, then doubled
// percent signs within each argument.
std::optional<std::vector<std::string>> exec_command(std::string_view value) {
    const std::string text = unescape_string(value);
    std::vector<std::string> command;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::string argument;
        if (text[i] == '"') {
            for (++i;; ++i) {
                if (i == text.size()) {
                    return std::nullopt;  // no closing quote
                }
                if (text[i] == '"') {
                    ++i;
                    break;
                }
                // The character after a backslash is taken as it is, so an escaped quote does not
                // end the argument.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                }
                argument += text[i];
            }
            if (i < text.size() && text[i] != ' ') {
                return std::nullopt;
            }
        } else {
            const std::size_t end = std::min(text.find(' ', i), text.size());
            argument = text.substr(i, end - i);
            if (argument.find('"') != std::string::npos) {
                return std::nullopt;
            }
            i = end;
        }
        std::string unpercent;
        for (std::size_t j = 0; j < argument.size(); ++j) {
            // The first of two percent signs is kept and the second skipped: 50%% becomes 50%,
            // while a single one such as %U passes unchanged.
            unpercent += argument[j];
            if (argument[j] == '%' && j + 1 < argument.size() && argument[j + 1] == '%') {
                ++j;
            }
        }
        command.push_back(std::move(unpercent));
    }
    // An empty argument is allowed anywhere but in front.
    if (command.empty() || command.front().empty()) {
        return std::nullopt;
    }
    return command;
}

std::optional<std::string> exec_program(std::string_view value) {
    auto command = exec_command(value);
    if (!command) {
        return std::nullopt;
    }
    return std::move(command->front());
}

}  // namespace kestrimon::login
