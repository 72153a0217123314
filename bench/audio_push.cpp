// Audio change pushes of a running agent that uses the real sound server
// (plain HTTP, 127.0.0.1): the time from a volume change of the default sink
// to the state push arriving on a WebSocket session, and the agent's CPU time
// while it sits idle with its audio watcher running and one session open.
// Prints one line per figure.
//
//   audio_push --port <n> --token <token> --pid <agent pid>
//              [--rounds <n>] [--gap-ms <n>] [--idle-seconds <n>]
//
// The volume is changed through libpulse from this program, on the server
// that PULSE_SERVER names (the same one the agent uses), rather than by
// running pactl: starting a pactl process costs milliseconds of its own, which
// would swamp the few milliseconds the agent adds after its quiet window. The
// clock starts just before the volume request is queued, so the figure holds
// the request's trip to the sound server, the server's change notification to
// the agent, the agent's 30 ms quiet window, its re-read of the state and the
// push over the WebSocket. The sound server's acknowledgement of the request
// is printed as well, for scale. Changes are spaced out by --gap-ms (default
// 100 ms) after each push, well beyond the quiet window, so each change is a
// batch of its own. The sink's volume is put back as it was before the idle
// period begins, and on any failure.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/volume.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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

constexpr double kQuietWindowMs = 30.0;
constexpr auto kPushTimeout = std::chrono::seconds(3);
constexpr auto kPulseTimeout = std::chrono::seconds(5);

struct Options {
    std::uint16_t port = 0;
    std::string token;
    int pid = 0;
    int rounds = 50;
    int gap_ms = 100;
    int idle_seconds = 10;
    std::uint16_t mock_port = 0;  // an agent on mock audio, for the round trips beside it
    std::string mock_token;
    int sound_pid = 0;            // the sound server's process, stopped for a while
    std::string restart;          // a command that restarts the sound server
};

Result<Options, std::string> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--port") {
            options.port = static_cast<std::uint16_t>(std::atoi(value));
        } else if (flag == "--token") {
            options.token = value;
        } else if (flag == "--pid") {
            options.pid = std::atoi(value);
        } else if (flag == "--rounds") {
            options.rounds = std::atoi(value);
        } else if (flag == "--gap-ms") {
            options.gap_ms = std::atoi(value);
        } else if (flag == "--idle-seconds") {
            options.idle_seconds = std::atoi(value);
        } else if (flag == "--mock-port") {
            options.mock_port = static_cast<std::uint16_t>(std::atoi(value));
        } else if (flag == "--mock-token") {
            options.mock_token = value;
        } else if (flag == "--sound-pid") {
            options.sound_pid = std::atoi(value);
        } else if (flag == "--restart") {
            options.restart = value;
        } else {
            return fail("unknown option " + std::string(flag));
        }
    }
    if (argc % 2 == 0 || options.port == 0 || options.token.empty() || options.pid <= 0 || options.rounds <= 0 ||
        options.gap_ms <= kQuietWindowMs || options.idle_seconds <= 0) {
        return fail(
            "usage: audio_push --port <n> --token <token> --pid <agent pid> [--rounds <n>] "
            "[--gap-ms <n, more than 30>] [--idle-seconds <n>] [--mock-port <n> --mock-token <token>] "
            "[--sound-pid <pid>] [--restart <command>]");
    }
    return options;
}

using bench::cpu_ms;
using bench::percentile;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A blocking client of the sound server on a mainloop of its own, driven only
// from the calling thread.
class Pulse {
public:
    struct Sink {
        std::string name;
        pa_cvolume volume{};
    };

    Pulse() : loop_(pa_mainloop_new()) {}
    ~Pulse() {
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_mainloop_free(loop_);
    }
    Pulse(const Pulse&) = delete;
    Pulse& operator=(const Pulse&) = delete;

    Status connect() {
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "kestrimon audio_push bench");
        if (context_ == nullptr) return fail("pulse: cannot create a context");
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return fail(std::string("pulse: connect: ") + pa_strerror(pa_context_errno(context_)));
        }
        const auto deadline = Clock::now() + kPulseTimeout;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) return Status{};
            if (!PA_CONTEXT_IS_GOOD(state)) {
                return fail(std::string("pulse: connect: ") + pa_strerror(pa_context_errno(context_)));
            }
            if (auto turned = turn(deadline); !turned) return turned;
        }
    }

    // The server's default sink with its current volume.
    Result<Sink, std::string> default_sink() {
        std::optional<std::string> name;
        auto got_name = wait(
            pa_context_get_server_info(
                context_,
                [](pa_context*, const pa_server_info* info, void* user) {
                    auto* out = static_cast<std::optional<std::string>*>(user);
                    *out = info != nullptr && info->default_sink_name != nullptr ? info->default_sink_name : "";
                },
                &name),
            "server info");
        if (!got_name) return fail(got_name.error());
        if (!name || name->empty()) return fail("pulse: the server has no default sink");

        std::optional<Sink> sink;
        auto got_sink = wait(pa_context_get_sink_info_by_name(
                                 context_, name->c_str(),
                                 [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                                     if (eol != 0 || info == nullptr) return;
                                     *static_cast<std::optional<Sink>*>(user) = Sink{info->name, info->volume};
                                 },
                                 &sink),
                             "sink info");
        if (!got_sink) return fail(got_sink.error());
        if (!sink) return fail("pulse: default sink " + *name + " not found");
        return *sink;
    }

    // Sets the sink's volume and waits for the server to acknowledge it.
    // `queued` is called just before the request is handed to libpulse.
    Status set_volume(const Sink& sink, const pa_cvolume& volume, const std::function<void()>& queued) {
        struct Outcome {
            bool done = false;
            bool ok = false;
        } outcome;
        queued();
        pa_operation* operation = pa_context_set_sink_volume_by_name(
            context_, sink.name.c_str(), &volume,
            [](pa_context*, int success, void* user) {
                auto* out = static_cast<Outcome*>(user);
                out->done = true;
                out->ok = success != 0;
            },
            &outcome);
        if (auto waited = wait(operation, "set volume"); !waited) return waited;
        if (!outcome.ok) return fail("pulse: the server refused the volume of " + sink.name);
        return Status{};
    }

private:
    // Runs the mainloop until `operation` is done.
    Status wait(pa_operation* operation, const char* what) {
        if (operation == nullptr) {
            return fail(std::string("pulse: ") + what + ": " + pa_strerror(pa_context_errno(context_)));
        }
        const auto deadline = Clock::now() + kPulseTimeout;
        Status status;
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            if (status = turn(deadline); !status) break;
        }
        if (status && pa_operation_get_state(operation) != PA_OPERATION_DONE) {
            status = fail(std::string("pulse: ") + what + ": " + pa_strerror(pa_context_errno(context_)));
        }
        pa_operation_unref(operation);
        return status;
    }

    // One turn of the mainloop, waiting no later than `deadline`.
    Status turn(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("pulse: the sound server did not answer in time");
        if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0) {
            return fail("pulse: mainloop failed");
        }
        return Status{};
    }

    pa_mainloop* loop_;
    pa_context* context_ = nullptr;
};

// Opens a WebSocket session with the device token and reads its greeting.
Status open_session(websocket::stream<asio::ip::tcp::socket>& ws, std::uint16_t port, const std::string& token) {
    try {
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
        ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
            request.set(beast::http::field::authorization, "Bearer " + token);
        }));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/api/v1/ws");
        for (const std::string_view kind : {"hello", "state", "outputs"}) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            const std::string text = beast::buffers_to_string(buffer.data());
            if (text.find("\"type\":\"" + std::string(kind) + "\"") == std::string::npos) {
                return fail("greeting: expected " + std::string(kind) + ", got " + text);
            }
        }
    } catch (const std::exception& error) {
        return fail(std::string("websocket: ") + error.what());
    }
    return Status{};
}

// One WebSocket session; after the greeting a reader thread timestamps every
// message as it arrives and queues it for the main thread.
class Session {
public:
    struct Message {
        Clock::time_point at;
        std::string text;
    };

    ~Session() { stop(); }

    Status open(std::uint16_t port, const std::string& token) {
        if (auto opened = open_session(ws_, port, token); !opened) return opened;
        reader_ = std::thread([this] { read_all(); });
        return Status{};
    }

    // The next message, if one arrives before `deadline`; an error once the
    // connection has ended.
    Result<std::optional<Message>, std::string> next(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        arrived_.wait_until(lock, deadline, [this] { return !queue_.empty() || ended_; });
        if (!queue_.empty()) {
            Message message = std::move(queue_.front());
            queue_.pop_front();
            return std::optional<Message>(std::move(message));
        }
        if (ended_) return fail("the agent closed the session: " + end_reason_);
        return std::optional<Message>();
    }

    // Every message that arrives until `until`, counted and dropped.
    Result<int, std::string> drain(Clock::time_point until) {
        int count = 0;
        for (;;) {
            auto message = next(until);
            if (!message) return fail(message.error());
            if (!*message) return count;
            ++count;
        }
    }

    void stop() {
        if (!reader_.joinable()) return;
        // Ends the blocked read without touching the stream from this thread.
        ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
        reader_.join();
    }

private:
    void read_all() {
        for (;;) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            ws_.read(buffer, ec);
            const auto at = Clock::now();
            std::lock_guard lock(mutex_);
            if (ec) {
                ended_ = true;
                end_reason_ = ec.message();
                arrived_.notify_all();
                return;
            }
            queue_.push_back(Message{at, beast::buffers_to_string(buffer.data())});
            arrived_.notify_all();
        }
    }

    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_{io_};
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Message> queue_;
    bool ended_ = false;
    std::string end_reason_;
};


// A WebSocket session driven from one thread: a request, then the messages
// until its reply (pushes in between are passed over).
class Commands {
public:
    Status open(std::uint16_t port, const std::string& token) { return open_session(ws_, port, token); }

    // The reply's text and the round trip in milliseconds.
    Result<std::pair<std::string, double>, std::string> call(const std::string& command, std::uint64_t id) {
        const std::string reply_to = "\"replyTo\":" + std::to_string(id);
        try {
            const auto start = Clock::now();
            ws_.write(asio::buffer(command));
            for (;;) {
                beast::flat_buffer buffer;
                ws_.read(buffer);
                std::string text = beast::buffers_to_string(buffer.data());
                if (text.find(reply_to) != std::string::npos) {
                    return std::pair<std::string, double>(std::move(text), ms_between(start, Clock::now()));
                }
            }
        } catch (const std::exception& error) {
            return fail(std::string("websocket: ") + error.what());
        }
    }

private:
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

// setVolume round trips on one session: p50 and p90 in milliseconds.
Result<std::pair<double, double>, std::string> volume_round_trips(std::uint16_t port, const std::string& token,
                                                                 int rounds) {
    Commands commands;
    if (auto opened = commands.open(port, token); !opened) return fail(opened.error());
    std::vector<double> trips;
    for (int i = -10; i < rounds; ++i) {  // ten to warm up
        char command[96];
        const double value = 0.2 + 0.01 * ((i + 10) % 50);
        std::snprintf(command, sizeof command, "{\"id\":%d,\"type\":\"setVolume\",\"value\":%.2f}", i + 10, value);
        auto reply = commands.call(command, static_cast<std::uint64_t>(i + 10));
        if (!reply) return fail(reply.error());
        if (reply->first.find("\"type\":\"state\"") == std::string::npos) return fail("setVolume: " + reply->first);
        if (i >= 0) trips.push_back(reply->second);
    }
    return std::pair<double, double>(percentile(trips, 0.5), percentile(trips, 0.9));
}

// One HTTP/1.1 GET on a connection of its own: the status and the time to
// the whole answer in milliseconds.
Result<std::pair<int, double>, std::string> http_get(std::uint16_t port, const std::string& target,
                                                     const std::string& token) {
    try {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        const auto start = Clock::now();
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        beast::http::request<beast::http::empty_body> request{beast::http::verb::get, target, 11};
        request.set(beast::http::field::host, "127.0.0.1");
        if (!token.empty()) request.set(beast::http::field::authorization, "Bearer " + token);
        beast::http::write(socket, request);
        beast::flat_buffer buffer;
        beast::http::response<beast::http::string_body> response;
        beast::http::read(socket, buffer, response);
        return std::pair<int, double>(static_cast<int>(response.result_int()), ms_between(start, Clock::now()));
    } catch (const std::exception& error) {
        return fail(std::string("http: ") + error.what());
    }
}

bool is_state(std::string_view text) { return text.find("\"type\":\"state\"") != std::string_view::npos; }

// The "volume" of a state message, if it has a number there.
std::optional<double> volume_of(std::string_view text) {
    constexpr std::string_view key = "\"volume\":";
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string rest(text.substr(at + key.size(), 32));
    char* end = nullptr;
    const double value = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return std::nullopt;
    return value;
}

int percent_of(const pa_cvolume& volume) {
    return static_cast<int>(std::lround(100.0 * pa_cvolume_max(&volume) / PA_VOLUME_NORM));
}

class Bench {
public:
    explicit Bench(Options options) : options_(std::move(options)) {}

    ~Bench() {
        if (!restored_) {
            if (auto restored = restore(); !restored) std::cerr << "audio_push: " << restored.error() << "\n";
        }
    }

    Status run() {
        if (auto connected = pulse_.connect(); !connected) return connected;
        auto sink = pulse_.default_sink();
        if (!sink) return fail(sink.error());
        sink_ = *sink;
        original_ = sink_->volume;
        restored_ = false;

        if (auto opened = session_.open(options_.port, options_.token); !opened) return opened;
        // Whatever the session start stirred up settles first.
        if (auto drained = session_.drain(Clock::now() + std::chrono::milliseconds(options_.gap_ms)); !drained) {
            return fail(drained.error());
        }

        if (auto measured = measure_pushes(); !measured) return measured;
        if (options_.mock_port != 0) {
            if (auto measured = measure_round_trips(); !measured) return measured;
        }
        if (options_.sound_pid > 0) {
            if (auto measured = measure_stopped_server(); !measured) return measured;
        }

        if (auto restored = restore(); !restored) return restored;
        restored_ = true;
        // Lets the push of the restored volume, if any, come and go.
        if (auto drained = session_.drain(Clock::now() + std::chrono::seconds(1)); !drained) {
            return fail(drained.error());
        }

        const double cpu_before = cpu_ms(options_.pid);
        auto idle_messages = session_.drain(Clock::now() + std::chrono::seconds(options_.idle_seconds));
        const double cpu_after = cpu_ms(options_.pid);
        if (!idle_messages) return fail(idle_messages.error());
        if (cpu_before < 0 || cpu_after < 0) return fail("cannot read /proc/" + std::to_string(options_.pid) + "/stat");
        std::printf("agent CPU time while idle for %d s with real audio and 1 session: %.0f ms, %d message(s) "
                    "received meanwhile (aim: none)\n",
                    options_.idle_seconds, cpu_after - cpu_before, *idle_messages);
        if (!options_.restart.empty()) return measure_restart();
        return Status{};
    }

private:
    // One volume change after another, each waited for on the session.
    Status measure_pushes() {
        std::vector<double> pushes;
        std::vector<double> acknowledgements;
        int missed = 0;
        int extra = 0;
        int previous = percent_of(original_);
        for (int i = -1; i < options_.rounds; ++i) {  // round -1 warms up
            // Neighbouring values always differ, so every request is a change.
            int percent = 20 + ((i + 1) * 37) % 61;
            if (percent == previous) ++percent;
            previous = percent;

            pa_cvolume volume{};
            pa_cvolume_set(&volume, sink_->volume.channels,
                           static_cast<pa_volume_t>(std::lround(percent / 100.0 * PA_VOLUME_NORM)));
            const double expected = static_cast<double>(pa_cvolume_max(&volume)) / PA_VOLUME_NORM;
            Clock::time_point start;
            if (auto set = pulse_.set_volume(*sink_, volume, [&] { start = Clock::now(); }); !set) return set;
            const auto acknowledged = Clock::now();

            // The first state push that carries the new volume; anything else
            // (another program changing the shared server) is passed over.
            std::optional<Clock::time_point> pushed;
            const auto deadline = start + kPushTimeout;
            while (!pushed) {
                auto message = session_.next(deadline);
                if (!message) return fail(message.error());
                if (!*message) break;
                const auto value = is_state((*message)->text) ? volume_of((*message)->text) : std::nullopt;
                if (value && std::abs(*value - expected) < 0.0005) pushed = (*message)->at;
            }
            // Anything that follows within the gap is a push more than needed.
            auto after = session_.drain(Clock::now() + std::chrono::milliseconds(options_.gap_ms));
            if (!after) return fail(after.error());
            if (i < 0) continue;
            extra += *after;
            if (!pushed) {
                ++missed;
                continue;
            }
            pushes.push_back(ms_between(start, *pushed));
            acknowledgements.push_back(ms_between(start, acknowledged));
        }
        if (pushes.empty()) {
            return fail("no state push carried the new volume within " +
                        std::to_string(std::chrono::seconds(kPushTimeout).count()) + " s of any change");
        }

        std::printf("volume change (libpulse, default sink %s) to state push on a session, %zu changes: "
                    "p50 %.2f ms, p90 %.2f ms, max %.2f ms\n",
                    sink_->name.c_str(), pushes.size(), percentile(pushes, 0.5), percentile(pushes, 0.9),
                    percentile(pushes, 1.0));
        std::printf("  less the %.0f ms quiet window: p50 %.2f ms, p90 %.2f ms, max %.2f ms (aim: under 5 ms)\n",
                    kQuietWindowMs, percentile(pushes, 0.5) - kQuietWindowMs,
                    percentile(pushes, 0.9) - kQuietWindowMs, percentile(pushes, 1.0) - kQuietWindowMs);
        std::printf("  of which the sound server's acknowledgement of the change: p50 %.2f ms, max %.2f ms; "
                    "changes without a push within %lld s: %d; other messages between changes: %d\n",
                    percentile(acknowledgements, 0.5), percentile(acknowledgements, 1.0),
                    static_cast<long long>(std::chrono::seconds(kPushTimeout).count()), missed, extra);
        return Status{};
    }

    Status measure_round_trips() {
        constexpr int kRounds = 200;
        const auto real = volume_round_trips(options_.port, options_.token, kRounds);
        if (!real) return fail(real.error());
        const auto mock = volume_round_trips(options_.mock_port, options_.mock_token, kRounds);
        if (!mock) return fail(mock.error());
        std::printf("websocket setVolume round trip, %d each: sound server p50 %.3f ms p90 %.3f ms; mock audio "
                    "p50 %.3f ms p90 %.3f ms; difference at p50 %+.3f ms (aim: under +0.5 ms)\n",
                    kRounds, real->first, real->second, mock->first, mock->second, real->first - mock->first);
        // The volume goes back to what it was before the idle period.
        return session_.drain(Clock::now() + std::chrono::milliseconds(options_.gap_ms)) ? Status{}
                                                                                          : fail("session ended");
    }

    // With the sound server stopped (SIGSTOP): requests that need no audio,
    // a state request and a command, each timed.
    Status measure_stopped_server() {
        if (::kill(options_.sound_pid, SIGSTOP) != 0) return fail("cannot stop the sound server");
        struct Resume {
            int pid;
            ~Resume() { ::kill(pid, SIGCONT); }
        } resume{options_.sound_pid};
        const auto info = http_get(options_.port, "/api/v1/info", "");
        const auto refused = http_get(options_.port, "/api/v1/state", "0000");
        const auto state = http_get(options_.port, "/api/v1/state", options_.token);
        Commands commands;
        if (auto opened = commands.open(options_.port, options_.token); !opened) return opened;
        const auto command = commands.call("{\"id\":1,\"type\":\"setVolume\",\"value\":0.5}", 1);
        const auto after = http_get(options_.port, "/api/v1/state", options_.token);
        for (const auto* result : {&info, &refused, &state, &after}) {
            if (!*result) return fail(result->error());
        }
        if (!command) return fail(command.error());
        std::printf("sound server stopped: GET /api/v1/info %d in %.2f ms, without a token %d in %.2f ms "
                    "(aim: under 10 ms); GET /api/v1/state %d in %.2f ms; websocket setVolume answered in %.0f ms "
                    "with %s; GET /api/v1/state afterwards %d in %.2f ms (aim: within the 2 s bound)\n",
                    info->first, info->second, refused->first, refused->second, state->first, state->second,
                    command->second, command->first.find("\"type\":\"error\"") != std::string::npos ? "an error"
                                                                                                    : "a state",
                    after->first, after->second);
        return Status{};
    }

    // The sound server is restarted (by the given command, which returns once
    // it answers again): the time until the agent pushes on its own.
    Status measure_restart() {
        if (auto drained = session_.drain(Clock::now() + std::chrono::milliseconds(options_.gap_ms)); !drained) {
            return fail(drained.error());
        }
        if (std::system(options_.restart.c_str()) != 0) return fail("the restart command failed");
        const auto back = Clock::now();
        // Pushes that tell of the loss may come first; the first outputs push
        // that is no error is the agent's news of the server's return.
        for (;;) {
            auto message = session_.next(back + std::chrono::seconds(10));
            if (!message) return fail(message.error());
            if (!*message) return fail("no push within 10 s of the sound server's return");
            const std::string& text = (*message)->text;
            if (text.find("\"type\":\"outputs\"") != std::string::npos) {
                std::printf("sound server restarted: first outputs push %.0f ms after it answered again, no "
                            "request sent (aim: under 1 s)\n",
                            ms_between(back, (*message)->at));
                return Status{};
            }
        }
    }

    Status restore() {
        if (!sink_) return Status{};
        return pulse_.set_volume(*sink_, original_, [] {});
    }

    const Options options_;
    Pulse pulse_;
    Session session_;
    std::optional<Pulse::Sink> sink_;
    pa_cvolume original_{};
    bool restored_ = true;
};

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "audio_push: " << options.error() << "\n";
        return 2;
    }
    Status result;
    {
        Bench bench(*options);
        result = bench.run();
    }
    std::fflush(stdout);
    if (!result) {
        std::cerr << "audio_push: " << result.error() << "\n";
        return 1;
    }
    return 0;
}
