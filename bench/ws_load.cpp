// WebSocket load on a running server (plain HTTP, 127.0.0.1): command round
// trips, fan-out of one change to 1, 100 and 1,000 sessions with the
// server's CPU time per push, the server's resident memory idle and per
// session, and its CPU time while 100 sessions sit idle. Prints one line per
// figure, then one "summary" line for bench/run.sh.
//
// The client is one thread on epoll that reads only frame headers (except on
// the phone that sends the commands, which looks for its replies), so that a
// fan-out to 1,000 sessions measures the server rather than the client.
//
// With --bare <bytes> there is no server: a thread of the client's own
// accepts the 1,000 connections and writes one ready-made frame of that
// payload size to each of them with one send() per socket, 200 times, while
// the same reader takes them in. Its CPU time per send is the cost of one
// small write on loopback on this machine, and its fan-out time what the
// reader and the kernel take without any server work: the floor under the
// figures of a real server measured in the same run.
//
// A server that lets one paired device hold only a few sessions at once is
// given several tokens (--token, repeated); the sessions take them in turn,
// as a thousand phones would each bring their own.
//
//   ws_load --port <n> --token <token> [--token <token>...] --pid <server pid> [--idle-seconds <s>]
//   ws_load --bare <payload bytes>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/figures.hpp"
#include "kestrimon/result.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kestrimon::fail;
using kestrimon::Result;
using kestrimon::Status;
using bench::cpu_ms;
using bench::percentile;

struct Options {
    std::uint16_t port = 0;
    std::vector<std::string> tokens;
    int pid = 0;
    int idle_seconds = 10;
    std::size_t bare_bytes = 0;  // --bare: the payload size of the frame written; 0: a real server
};

Result<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--port") {
            options.port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        } else if (flag == "--token") {
            options.tokens.emplace_back(argv[i + 1]);
        } else if (flag == "--pid") {
            options.pid = std::atoi(argv[i + 1]);
        } else if (flag == "--idle-seconds") {
            options.idle_seconds = std::atoi(argv[i + 1]);
        } else if (flag == "--bare") {
            options.bare_bytes = static_cast<std::size_t>(std::atol(argv[i + 1]));
        } else {
            return fail("unknown option " + std::string(flag));
        }
    }
    const bool bare = options.bare_bytes > 0 && options.bare_bytes <= 0xffff;
    if (!bare && (options.port == 0 || options.tokens.empty() || options.pid <= 0)) {
        return fail("usage: ws_load --port <n> --token <token> [--token <token>...] --pid <server pid> [--idle-seconds <s>]\n"
                    "       ws_load --bare <payload bytes, 1 to 65535>");
    }
    return options;
}

// A memory figure of a process in KiB from /proc/<pid>/status: "VmRSS" (all
// resident pages) or "RssAnon" (those not backed by files, such as the heap).
long status_kib(int pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}
long resident_kib(int pid) { return status_kib(pid, "VmRSS"); }

std::string os_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// One connected phone and what is known of the frames it is receiving.
struct Phone {
    int fd = -1;
    bool keep_text = false;      // collect message text (only the commanding phone)
    std::array<unsigned char, 14> header{};
    std::size_t header_have = 0;
    std::size_t header_need = 2;
    std::uint64_t payload_left = 0;
    bool in_payload = false;
    std::string text;            // the message being received, when kept
    std::size_t messages = 0;    // whole messages received
    std::size_t pushes = 0;      // messages since the current change was made
    bool closed = false;         // a close frame or the end of the connection
};

class Load {
public:
    explicit Load(Options options) : options_(std::move(options)) {}
    ~Load() {
        for (const Phone& phone : phones_) ::close(phone.fd);
        if (epoll_ >= 0) ::close(epoll_);
    }

    Status run() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return fail(os_error("epoll_create1"));
        phones_.reserve(1000);
        std::printf("server resident memory idle: %.1f MB, of which %.1f MB not file-backed (aim: under 15 MB)\n",
                    resident_kib(options_.pid) / 1024.0, status_kib(options_.pid, "RssAnon") / 1024.0);

        if (auto opened = open_phones(1); !opened) return opened;
        if (auto measured = measure(2000, "1 phone"); !measured) return measured;

        if (auto opened = open_phones(100); !opened) return opened;
        if (auto measured = measure(500, "100 phones"); !measured) return measured;

        if (options_.idle_seconds > 0) {
            const double cpu_before = cpu_ms(options_.pid);
            std::this_thread::sleep_for(std::chrono::seconds(options_.idle_seconds));
            if (auto drained = pump(Clock::now()); !drained) return drained;
            std::printf("server CPU time while idle for %d s with 100 sessions: %.0f ms (aim: none)\n",
                        options_.idle_seconds, cpu_ms(options_.pid) - cpu_before);
        }

        const long rss_100 = resident_kib(options_.pid);
        if (auto opened = open_phones(1000); !opened) return opened;
        const long rss_1000 = resident_kib(options_.pid);
        const double per_session = static_cast<double>(rss_1000 - rss_100) / 900.0;
        std::printf("server resident memory with 1000 sessions: %.1f MB; per session (100 -> 1000): %.1f KB "
                    "(aim: under 40 KB)\n",
                    rss_1000 / 1024.0, per_session);
        if (auto measured = measure(200, "1000 phones"); !measured) return measured;
        std::printf("summary fanout_p50_ms=%.3f fanout_p99_ms=%.3f cpu_per_push_us=%.2f kb_per_session=%.1f "
                    "push_bytes=%zu\n",
                    last_.fanout_p50, last_.fanout_p99, last_.cpu_per_push_us, per_session, push_bytes_);
        return Status{};
    }

    // The floor: 1,000 connections to a sender thread of our own, which
    // writes the same frame to each with one send() per socket per round.
    Status run_bare() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return fail(os_error("epoll_create1"));
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1024) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return fail(os_error("listen"));
        }
        constexpr std::size_t kSockets = 1000;
        constexpr int kRounds = 200;
        std::vector<int> senders;
        phones_.reserve(kSockets);
        const int one = 1;
        while (phones_.size() < kSockets) {
            if (auto connected = connect_phone(address); !connected) return connected;
            phones_.back().messages = 3;  // no greeting here
            const int sender = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (sender < 0) return fail(os_error("accept"));
            ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            senders.push_back(sender);
            if (auto watched = watch_last_phone(); !watched) return watched;
        }
        ::close(listener);
        std::string frame = text_frame_head(options_.bare_bytes, false);
        frame.append(options_.bare_bytes, 'x');

        // The sender waits for each round on a pipe, as a server waits for
        // its change, and times only its sends.
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(os_error("pipe"));
        std::atomic<double> send_cpu_us{0};
        std::atomic<bool> send_failed{false};
        std::thread sender([&] {
            const auto thread_us = [] {
                timespec t{};
                ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
                return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
            };
            char go = 0;
            while (::read(pipe_fds[0], &go, 1) == 1 && go == 1) {
                const double before = thread_us();
                for (const int fd : senders) {
                    if (::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(frame.size())) {
                        send_failed = true;
                    }
                }
                send_cpu_us = send_cpu_us + (thread_us() - before);
            }
        });
        std::vector<double> fanouts;
        Status result;
        for (int i = -1; i < kRounds && result; ++i) {
            if (i == 0) send_cpu_us = 0;
            start_round();
            const auto start = Clock::now();
            reply_at_ = start;  // no command, so no reply to wait for
            const char go = 1;
            if (::write(pipe_fds[1], &go, 1) != 1) {
                result = fail(os_error("wake the sender"));
                break;
            }
            const auto deadline = start + std::chrono::seconds(10);
            while (result && !round_done()) {
                if (Clock::now() >= deadline) result = fail("bare sender: not every socket got its frame within 10 s");
                if (result) result = pump(deadline);
            }
            if (i >= 0) fanouts.push_back(std::chrono::duration<double, std::milli>(*fanout_at_ - start).count());
        }
        const char stop = 0;
        [[maybe_unused]] const ssize_t stopped = ::write(pipe_fds[1], &stop, 1);
        sender.join();
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        for (const int fd : senders) ::close(fd);
        if (!result) return result;
        if (send_failed) return fail("bare sender: a socket did not take a whole frame");
        const double per_send = send_cpu_us / (static_cast<double>(kRounds) * static_cast<double>(kSockets));
        std::printf("bare loopback sender, one send() of a %zu-byte frame to each of %zu sockets: fan-out p50 %.3f ms, "
                    "p99 %.3f ms; sender CPU %.2f us per send\n",
                    frame.size(), kSockets, percentile(fanouts, 0.5), percentile(fanouts, 0.99), per_send);
        std::printf("summary bare_fanout_p50_ms=%.3f bare_cpu_per_send_us=%.2f\n", percentile(fanouts, 0.5), per_send);
        return Status{};
    }

private:
    struct Figures {
        double fanout_p50 = 0;
        double fanout_p99 = 0;
        double cpu_per_push_us = 0;
    };

    // Connects, upgrades and reads the three greeting messages of each new
    // phone until there are `count`.
    Status open_phones(std::size_t count) {
        while (phones_.size() < count) {
            if (auto opened = open_phone(); !opened) {
                return fail("phone " + std::to_string(phones_.size() + 1) + ": " + opened.error());
            }
        }
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (std::any_of(phones_.begin(), phones_.end(), [](const Phone& p) { return p.messages < 3; })) {
            if (Clock::now() > deadline) return fail("greetings: not all arrived within 30 s");
            if (auto pumped = pump(Clock::now() + std::chrono::milliseconds(100)); !pumped) return pumped;
        }
        return Status{};
    }

    // A new phone connected to the address, with Nagle off as servers have
    // it; its reads are not watched yet.
    Status connect_phone(const sockaddr_in& address) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(os_error("socket"));
        Phone& phone = phones_.emplace_back();
        phone.fd = fd;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return fail(os_error("connect"));
        }
        return Status{};
    }

    // Hands the newest phone's socket, made non-blocking, to the epoll loop.
    Status watch_last_phone() {
        const int fd = phones_.back().fd;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = phones_.size() - 1;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return fail(os_error("epoll_ctl"));
        return Status{};
    }

    Status open_phone() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options_.port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (auto connected = connect_phone(address); !connected) return connected;
        Phone& phone = phones_.back();
        phone.keep_text = phones_.size() == 1;
        const int fd = phone.fd;
        const std::string request = "GET /api/v1/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(options_.port) +
                                    "\r\nAuthorization: Bearer " + options_.tokens[(phones_.size() - 1) % options_.tokens.size()] +
                                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        if (!write_all(fd, request)) return fail(os_error("send the upgrade request"));
        std::string response;
        char chunk[4096];
        std::size_t end = std::string::npos;
        while ((end = response.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return fail("the upgrade got no answer");
            response.append(chunk, static_cast<std::size_t>(n));
        }
        if (!response.starts_with("HTTP/1.1 101")) return fail("upgrade refused: " + response.substr(0, end));
        if (auto watched = watch_last_phone(); !watched) return watched;
        const std::string_view rest = std::string_view(response).substr(end + 4);
        feed(phone, reinterpret_cast<const unsigned char*>(rest.data()), rest.size());
        return Status{};
    }

    static bool write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                std::this_thread::yield();
                continue;
            }
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The head of a final text frame of up to 65,535 bytes, without the mask.
    static std::string text_frame_head(std::size_t size, bool masked) {
        const char mask_bit = masked ? static_cast<char>(0x80) : 0;
        std::string head(1, static_cast<char>(0x81));
        if (size < 126) {
            head += static_cast<char>(mask_bit | static_cast<char>(size));
        } else {
            head += static_cast<char>(mask_bit | 126);
            head += static_cast<char>(size >> 8);
            head += static_cast<char>(size & 0xff);
        }
        return head;
    }

    // Sends a text message as one masked frame.
    static bool send_text(int fd, std::string_view text) {
        std::string frame = text_frame_head(text.size(), true);
        const std::array<unsigned char, 4> mask{0x37, 0xfa, 0x21, 0x3d};
        frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
        for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
        return write_all(fd, frame);
    }

    // Frame headers are read byte by byte across reads; payloads are skipped
    // unless the phone keeps text.
    void feed(Phone& phone, const unsigned char* data, std::size_t size) {
        while (size > 0) {
            if (!phone.in_payload) {
                phone.header[phone.header_have++] = *data++;
                --size;
                if (phone.header_have == 2) {
                    const unsigned length = phone.header[1] & 0x7f;
                    phone.header_need = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
                }
                if (phone.header_have < phone.header_need) continue;
                std::uint64_t length = phone.header[1] & 0x7f;
                if (length >= 126) {
                    length = 0;
                    for (std::size_t i = 2; i < phone.header_need; ++i) length = (length << 8) | phone.header[i];
                }
                phone.payload_left = length;
                phone.in_payload = true;
                if ((phone.header[0] & 0x0f) == 0x8) phone.closed = true;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(phone.payload_left, size));
            if (phone.keep_text) phone.text.append(reinterpret_cast<const char*>(data), take);
            data += take;
            size -= take;
            phone.payload_left -= take;
            if (phone.payload_left > 0) continue;
            // A whole frame: a text or continuation frame with FIN ends a message.
            const unsigned opcode = phone.header[0] & 0x0f;
            const bool fin = (phone.header[0] & 0x80) != 0;
            phone.in_payload = false;
            phone.header_have = 0;
            phone.header_need = 2;
            if (fin && (opcode == 0x1 || opcode == 0x0)) on_message(phone);
            if (opcode >= 0x8 || fin) phone.text.clear();
        }
    }

    void on_message(Phone& phone) {
        ++phone.messages;
        if (phone.messages <= 3) return;  // the greeting
        if (phone.keep_text) {
            const auto reply = phone.text.find("\"replyTo\":");
            if (reply != std::string::npos) {
                if (std::strtoull(phone.text.c_str() + reply + 10, nullptr, 10) == awaited_reply_) {
                    reply_at_ = Clock::now();
                }
                return;
            }
        }
        if (phone.keep_text) push_bytes_ = phone.text.size();
        if (++phone.pushes == 1 && ++reached_ == phones_.size()) fanout_at_ = Clock::now();
    }

    // Forgets the last round's pushes, reply and fan-out.
    void start_round() {
        for (auto& phone : phones_) phone.pushes = 0;
        reached_ = 0;
        reply_at_.reset();
        fanout_at_.reset();
    }

    bool round_done() const { return reply_at_ && fanout_at_; }

    // Reads what has arrived, waiting until `until` at most; fails when a
    // session ended.
    Status pump(Clock::time_point until) {
        std::array<epoll_event, 256> events{};
        static std::array<unsigned char, 256 * 1024> buffer{};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                           static_cast<int>(std::max<long long>(left, 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return fail(os_error("epoll_wait"));
            for (int i = 0; i < ready; ++i) {
                Phone& phone = phones_[events[static_cast<std::size_t>(i)].data.u64];
                for (;;) {
                    const ssize_t n = ::read(phone.fd, buffer.data(), buffer.size());
                    if (n > 0) {
                        feed(phone, buffer.data(), static_cast<std::size_t>(n));
                        if (static_cast<std::size_t>(n) < buffer.size()) break;
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && errno == EAGAIN) break;
                    phone.closed = true;
                    break;
                }
                if (phone.closed) return fail("the server closed a session");
            }
            if (round_done() || Clock::now() >= until) return Status{};
        }
    }

    // One change after another, made by the first phone: the round trip to
    // its reply, and the time until every phone has the state push; the
    // server's CPU time over all of it, per push.
    Status measure(int rounds, const char* label) {
        std::vector<double> round_trips;
        std::vector<double> fanouts;
        double cpu_before = 0;
        for (int i = -1; i < rounds; ++i) {
            if (i == 0) cpu_before = cpu_ms(options_.pid);
            // Neighbouring values always differ, so every command is a change.
            const double volume = i < 0 ? 0.0123 : 0.1 + 0.8 * ((i * 37) % 100) / 100.0;
            start_round();
            awaited_reply_ = ++next_id_;
            char command[96];
            std::snprintf(command, sizeof command, "{\"id\":%llu,\"type\":\"setVolume\",\"value\":%.4f}",
                          static_cast<unsigned long long>(awaited_reply_), volume);
            const auto start = Clock::now();
            if (!send_text(phones_.front().fd, command)) return fail(os_error("send a command"));
            const auto deadline = start + std::chrono::seconds(10);
            while (!round_done()) {
                if (Clock::now() >= deadline) return fail(std::string(label) + ": no reply or push within 10 s");
                if (auto pumped = pump(deadline); !pumped) return pumped;
            }
            if (i < 0) continue;  // warm-up
            round_trips.push_back(std::chrono::duration<double, std::milli>(*reply_at_ - start).count());
            fanouts.push_back(std::chrono::duration<double, std::milli>(*fanout_at_ - start).count());
        }
        reply_at_.reset();
        fanout_at_.reset();
        const double pushes = static_cast<double>(rounds) * static_cast<double>(phones_.size());
        last_ = Figures{percentile(fanouts, 0.5), percentile(fanouts, 0.99),
                        1000.0 * (cpu_ms(options_.pid) - cpu_before) / pushes};
        std::printf("websocket setVolume round trip, %s: p50 %.3f ms, p99 %.3f ms\n", label,
                    percentile(round_trips, 0.5), percentile(round_trips, 0.99));
        std::printf("fan-out of one change to %zu session(s): p50 %.3f ms, p99 %.3f ms, max %.3f ms; server CPU "
                    "%.2f us per push (aim: 1000 within 5 ms, 7 us per push)\n",
                    phones_.size(), last_.fanout_p50, last_.fanout_p99, percentile(fanouts, 1.0),
                    last_.cpu_per_push_us);
        return Status{};
    }

    const Options options_;
    int epoll_ = -1;
    std::vector<Phone> phones_;
    std::uint64_t next_id_ = 0;
    std::uint64_t awaited_reply_ = 0;
    std::size_t reached_ = 0;
    std::optional<Clock::time_point> reply_at_;
    std::optional<Clock::time_point> fanout_at_;
    Figures last_;
    std::size_t push_bytes_ = 0;  // payload of the last push the commanding phone got
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "ws_load: " << options.error() << "\n";
        return 2;
    }
    // 1,000 sessions need more descriptors than the usual soft limit.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
        limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    Load load(*options);
    const Status result = options->bare_bytes > 0 ? load.run_bare() : load.run();
    std::fflush(stdout);
    if (!result) {
        std::cerr << "ws_load: " << result.error() << "\n";
        return 1;
    }
    return 0;
}
