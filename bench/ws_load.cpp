// WebSocket load on a running agent (plain HTTP, 127.0.0.1): command round
// trips, fan-out of one change to 1, 100 and 1,000 sessions, the agent's
// resident memory idle and per session, and its CPU time while 100 sessions
// sit idle. Prints one line per figure.
//
//   ws_load --port <n> --token <token> --pid <agent pid>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "bench/figures.hpp"
#include "kestrimon/result.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using kestrimon::fail;
using kestrimon::Result;
using kestrimon::Status;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::uint16_t port = 0;
    std::string token;
    int pid = 0;
};

Result<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--port") {
            options.port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        } else if (flag == "--token") {
            options.token = argv[i + 1];
        } else if (flag == "--pid") {
            options.pid = std::atoi(argv[i + 1]);
        } else {
            return fail("unknown option " + std::string(flag));
        }
    }
    if (options.port == 0 || options.token.empty() || options.pid <= 0) {
        return fail("usage: ws_load --port <n> --token <token> --pid <agent pid>");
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

using bench::cpu_ms;
using bench::percentile;

class Load;

// One connected phone: reads every message the agent sends and reports it.
class Phone {
public:
    explicit Phone(asio::any_io_executor executor) : ws_(executor) {}

    asio::awaitable<Status> open(std::uint16_t port, const std::string& token) {
        auto& tcp = beast::get_lowest_layer(ws_);
        const auto [connect_error] =
            co_await tcp.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
        if (connect_error) co_return fail("connect: " + connect_error.message());
        tcp.socket().set_option(asio::ip::tcp::no_delay(true));
        ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
            request.set(beast::http::field::authorization, "Bearer " + token);
        }));
        const auto [handshake_error] =
            co_await ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/api/v1/ws", kTuple);
        if (handshake_error) co_return fail("websocket handshake: " + handshake_error.message());
        ws_.text(true);
        for (const std::string_view kind : {"hello", "state", "outputs"}) {
            buffer_.clear();
            const auto [read_error, n] = co_await ws_.async_read(buffer_, kTuple);
            if (read_error) co_return fail("greeting: " + read_error.message());
            if (text().find("\"type\":\"" + std::string(kind) + "\"") == std::string_view::npos) {
                co_return fail("greeting: expected " + std::string(kind) + ", got " + std::string(text()));
            }
        }
        co_return Status{};
    }

    // Reads until the connection ends; every message goes to `load`.
    asio::awaitable<void> listen(Load& load);

    asio::awaitable<Status> send(const std::string& text) {
        const auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
        if (ec) co_return fail("send: " + ec.message());
        co_return Status{};
    }

    std::size_t pushes = 0;  // state pushes since the current change was made

private:
    std::string_view text() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
};

class Load {
public:
    Load(asio::io_context& io, Options options) : io_(io), options_(std::move(options)), wake_(io) {}

    asio::awaitable<Status> run() {
        std::printf("agent resident memory idle: %.1f MB, of which %.1f MB not file-backed (aim: under 15 MB)\n",
                    resident_kib(options_.pid) / 1024.0, status_kib(options_.pid, "RssAnon") / 1024.0);

        if (auto opened = co_await open_phones(1); !opened) co_return opened;
        if (auto measured = co_await measure(2000, "1 phone"); !measured) co_return measured;

        if (auto opened = co_await open_phones(100); !opened) co_return opened;
        if (auto measured = co_await measure(500, "100 phones"); !measured) co_return measured;

        const double cpu_before = cpu_ms(options_.pid);
        asio::steady_timer idle(io_, std::chrono::seconds(10));
        co_await idle.async_wait(kTuple);
        std::printf("agent CPU time while idle for 10 s with 100 sessions: %.0f ms (aim: none)\n",
                    cpu_ms(options_.pid) - cpu_before);

        const long rss_100 = resident_kib(options_.pid);
        if (auto opened = co_await open_phones(1000); !opened) co_return opened;
        const long rss_1000 = resident_kib(options_.pid);
        std::printf("agent resident memory with 1000 sessions: %.1f MB; per session (100 -> 1000): %.1f KB "
                    "(aim: under 40 KB)\n",
                    rss_1000 / 1024.0, static_cast<double>(rss_1000 - rss_100) / 900.0);
        if (auto measured = co_await measure(200, "1000 phones"); !measured) co_return measured;
        co_return Status{};
    }

    void on_message(Phone& phone, std::string_view text) {
        const auto reply = text.find("\"replyTo\":");
        if (reply != std::string_view::npos) {
            if (std::strtoull(text.data() + reply + 10, nullptr, 10) == awaited_reply_) {
                reply_at_ = Clock::now();
                wake_.cancel();
            }
            return;
        }
        if (text.find("\"type\":\"state\"") == std::string_view::npos) return;
        if (++phone.pushes == 1 && ++reached_ == phones_.size()) {
            fanout_at_ = Clock::now();
            wake_.cancel();
        }
    }

    void lost() { ++lost_; }

private:
    asio::awaitable<Status> open_phones(std::size_t count) {
        while (phones_.size() < count) {
            auto phone = std::make_unique<Phone>(io_.get_executor());
            if (auto opened = co_await phone->open(options_.port, options_.token); !opened) {
                co_return fail("phone " + std::to_string(phones_.size() + 1) + ": " + opened.error());
            }
            asio::co_spawn(io_, phone->listen(*this), asio::detached);
            phones_.push_back(std::move(phone));
        }
        co_return Status{};
    }

    // One change after another, made by the first phone: the round trip to
    // its reply, and the time until every phone has the state push.
    asio::awaitable<Status> measure(int rounds, const char* label) {
        std::vector<double> round_trips;
        std::vector<double> fanouts;
        for (int i = -1; i < rounds; ++i) {
            // Neighbouring values always differ, so every command is a change.
            const double volume = i < 0 ? 0.0123 : 0.1 + 0.8 * ((i * 37) % 100) / 100.0;
            for (auto& phone : phones_) phone->pushes = 0;
            reached_ = 0;
            reply_at_.reset();
            fanout_at_.reset();
            awaited_reply_ = ++next_id_;
            char command[96];
            std::snprintf(command, sizeof command, "{\"id\":%llu,\"type\":\"setVolume\",\"value\":%.4f}",
                          static_cast<unsigned long long>(awaited_reply_), volume);
            const auto start = Clock::now();
            if (auto sent = co_await phones_.front()->send(command); !sent) co_return sent;

            wake_.expires_after(std::chrono::seconds(10));
            while (!(reply_at_ && fanout_at_)) {
                const auto [ec] = co_await wake_.async_wait(kTuple);
                if (!ec) co_return fail(std::string(label) + ": no reply or push within 10 s");
                if (lost_ > 0) co_return fail(std::string(label) + ": the agent closed a session");
            }
            if (i < 0) continue;  // warm-up
            round_trips.push_back(std::chrono::duration<double, std::milli>(*reply_at_ - start).count());
            fanouts.push_back(std::chrono::duration<double, std::milli>(*fanout_at_ - start).count());
        }
        std::printf("websocket setVolume round trip, %s: p50 %.3f ms, p99 %.3f ms\n", label,
                    percentile(round_trips, 0.5), percentile(round_trips, 0.99));
        std::printf("fan-out of one change to %zu session(s): p50 %.3f ms, p99 %.3f ms, max %.3f ms (aim: 1000 "
                    "within 5 ms)\n",
                    phones_.size(), percentile(fanouts, 0.5), percentile(fanouts, 0.99),
                    percentile(fanouts, 1.0));
        co_return Status{};
    }

    asio::io_context& io_;
    const Options options_;
    std::vector<std::unique_ptr<Phone>> phones_;
    asio::steady_timer wake_;
    std::uint64_t next_id_ = 0;
    std::uint64_t awaited_reply_ = 0;
    std::size_t reached_ = 0;
    std::size_t lost_ = 0;
    std::optional<Clock::time_point> reply_at_;
    std::optional<Clock::time_point> fanout_at_;
};

asio::awaitable<void> Phone::listen(Load& load) {
    for (;;) {
        buffer_.clear();
        const auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
        if (ec) {
            load.lost();
            co_return;
        }
        load.on_message(*this, text());
    }
}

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

    asio::io_context io;
    Load load(io, *options);
    int status = 0;
    asio::co_spawn(io, load.run(), [&](std::exception_ptr error, Status result) {
        if (error) {
            std::cerr << "ws_load: unexpected failure\n";
            status = 1;
        } else if (!result) {
            std::cerr << "ws_load: " << result.error() << "\n";
            status = 1;
        }
        io.stop();
    });
    io.run();
    std::fflush(stdout);
    return status;
}
