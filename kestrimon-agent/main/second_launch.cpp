/*
 * Finds the running agent that holds a store and asks it to show its window. holder_pid takes the
 * pid out of the refusal text; show_running_agent then walks the sockets in the runtime folder,
 * connect_to keeps one whose listener has that pid, and exchange trades one request line for one
 * reply line. An empty result means success from show_running_agent, where a string is the reason
 * it failed, but failure from the other three.
 */
#include "main/second_launch.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <variant>

#include "admin/wire.hpp"

namespace kestrimon::startup {
namespace {

constexpr std::chrono::milliseconds kAnswerWait{5000};

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A connection to the socket at `path` when the process listening there is
// `pid` (and, as the agent checks its side, this user).
std::optional<int> connect_to(const std::filesystem::path& path, pid_t pid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // sun_path also has to hold the closing zero, so a name as long as the array is turned down:
    // with Linux's 108 bytes, 107 is the longest that fits.
    if (name.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED gives the credentials of the process that called listen, so the pid is compared
    // with the kernel's record, not with the socket's name or reply.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != pid || peer.uid != ::geteuid()) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

// Sends the request and reads one reply line, within the time left.
std::optional<std::string> exchange(int fd, const std::string& request) {
    // The deadline is set once, so a peer that sends its line in small pieces cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    // MSG_NOSIGNAL turns a peer that hung up into an error here instead of a SIGPIPE, which by
    // default ends the process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::string line;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(n));
        if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
        if (line.size() > admin::kMaxLine) return std::nullopt;
    }
}

}  // namespace

std::optional<pid_t> holder_pid(const std::string& refusal) {
    constexpr std::string_view marker = "kestrimon-agent pid ";
    const auto at = refusal.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const char* first = refusal.data() + at + marker.size();
    const char* last = refusal.data() + refusal.size();
    pid_t pid = 0;
    // from_chars stops at the first character that is not a digit, so "pid 4242; stop" gives 4242.
    // It accepts a minus sign, hence the check for a positive pid.
    const auto [end, error] = std::from_chars(first, last, pid);
    if (error != std::errc() || end == first || pid <= 0) return std::nullopt;
    return pid;
}

std::optional<std::string> show_running_agent(pid_t pid) {
    std::error_code error;
    const std::filesystem::path folder = admin::runtime_folder();
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return "cannot read " + folder.string() + ": " + error.message();
    for (const std::filesystem::directory_entry& entry : entries) {
        if (entry.path().extension() != ".sock") continue;
        const std::optional<int> fd = connect_to(entry.path(), pid);
        if (!fd) continue;
        const Socket socket(*fd);
        const std::optional<std::string> answer = exchange(socket.get(), admin::request_line({.kind = admin::Request::Kind::ShowWindow, .device_id = {}}));
        // The agent has been found by now, so whatever comes of the exchange is final and the
        // remaining sockets are not tried.
        if (!answer) return "it did not answer on " + entry.path().string();
        const auto reply = admin::parse_reply(*answer);
        if (!reply) return "its answer was not understood: " + reply.error();
        if (std::holds_alternative<admin::reply::Shown>(*reply)) return std::nullopt;
        if (const auto* error = std::get_if<admin::reply::Error>(&*reply)) return error->message;
        return "it answered " + *answer;
    }
    return "no administration socket of pid " + std::to_string(pid) + " in " + folder.string();
}

}  // namespace kestrimon::startup
