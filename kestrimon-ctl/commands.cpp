#include "commands.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "admin/wire.hpp"
#include "agents.hpp"
#include "choose.hpp"
#include "connection.hpp"
#include "discover.hpp"
#include "h2.hpp"
#include "messages.hpp"
#include "protocol/json.hpp"
#include "protocol/link.hpp"
#include "qr/qr.hpp"
#include "text.hpp"
#include "watch.hpp"

namespace kestrimon::ctl {
namespace {

using protocol::Message;
namespace message = protocol::message;

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Failure lines carry names and messages from the network: they are cleaned
// whole, which also keeps each on one line.
void note(const std::string& line) {
    const std::string text = "kestrimon-ctl: " + printable(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Columns padded to their widest cell, two spaces apart; every cell is
// cleaned for the terminal.
std::string table(std::vector<std::vector<std::string>> rows) {
    std::vector<std::size_t> widths;
    for (auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            row[i] = printable(row[i]);
            widths[i] = std::max(widths[i], character_count(row[i]));
        }
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - character_count(row[i]) + 2, ' ');
        }
        text += line + "\n";
    }
    return text;
}

// A name from the network, quoted and cleaned for the terminal.
std::string in_quotes(const std::string& name) { return "\"" + printable(name) + "\""; }

// ---- A phone's part -------------------------------------------------------

// One paired agent, connected, with an HTTP/2 session on the connection.
class AgentSession {
public:
    static Outcome<std::unique_ptr<AgentSession>> open(const Options& options) {
        auto session = std::unique_ptr<AgentSession>(new AgentSession());
        session->file_ = agents_file();
        auto agents = load_agents(session->file_);
        if (!agents) return fail(std::move(agents).error());
        session->agents_ = std::move(*agents);
        auto index = pick_agent(session->agents_, options.agent);
        if (!index) return fail(std::move(index).error());
        session->index_ = *index;
        StoredAgent& agent = session->agent();
        session->destination_ = {agent.name, agent.host,        agent.port,       agent.address,
                                 agent.server_id, agent.tls, agent.fingerprint};
        auto connection = Connection::open(session->destination_, Clock::now() + kCommandLimit);
        if (!connection) return fail(std::move(connection).error());
        session->connection_.emplace(std::move(*connection));
        // Connection::open has checked the pin by now: a place DNS-SD named
        // is kept only once the agent proved to be the paired one.
        const Reached& reached = session->connection_->reached();
        if (reached.address != agent.address.value_or("") || reached.host != agent.host || reached.port != agent.port) {
            agent.address = reached.address;
            agent.host = reached.host;
            agent.port = reached.port;
            session->save();
        }
        session->client_.emplace(*session->connection_, host_port(reached.host, reached.port), agent.tls, agent.token);
        return session;
    }

    StoredAgent& agent() { return agents_[index_]; }

    // The agent's answers to the requests, as messages; the first refusal or
    // error message is the failure.
    Outcome<std::vector<std::pair<Message, std::string>>> ask(const std::vector<HttpRequest>& requests) {
        const auto asked = std::chrono::steady_clock::now();
        auto answers = client_->exchange(requests);
        request_time_ += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
        if (!answers && connection_->timed_out()) return failure(no_answer(destination_));
        if (!answers) return failure("the exchange with " + in_quotes(agent().name) + " broke off: " + answers.error());
        std::vector<std::pair<Message, std::string>> messages;
        for (HttpAnswer& answer : *answers) {
            if (answer.status == 401) return failure(no_longer_paired(agent()));
            auto message = protocol::parse_message(answer.body);
            if (!message) {
                return failure(in_quotes(agent().name) + " answered HTTP status " + std::to_string(answer.status) +
                               " with something that is not a message: " + message.error());
            }
            if (const auto* error = std::get_if<message::Error>(&*message)) return failure(error->message);
            messages.emplace_back(std::move(*message), std::move(answer.body));
        }
        return messages;
    }

    Outcome<std::pair<Message, std::string>> command(const protocol::Command& command) {
        auto messages = ask({{"POST", "/api/v1/command", protocol::to_json(command)}});
        if (!messages) return fail(std::move(messages).error());
        return std::move(messages->front());
    }

    // With KESTRIMON_CTL_TIMING set, one line on standard error with where
    // the time went since `started`: for measuring, not for users.
    void report_timing(std::chrono::steady_clock::time_point started) const {
        if (std::getenv("KESTRIMON_CTL_TIMING") == nullptr) return;
        const auto ms = [](std::chrono::microseconds span) { return std::to_string(span.count() / 1000.0) + " ms"; };
        const auto total = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        note("timing: in process " + ms(total) + ", connect " + ms(connection_->connect_time()) + ", TLS " +
             ms(connection_->tls_time()) + ", request " + ms(request_time_));
    }

    // Keeps where the agent was reached, in the list as it is now; failing
    // to do so is not worth failing the command for.
    void save() {
        const StoredAgent& moved = agent();
        auto saved = update_agents(file_, [&](std::vector<StoredAgent>& agents) -> Outcome<void> {
            follow_agent(agents, moved);
            return {};
        });
        if (!saved) note(saved.error().line);
    }

private:
    AgentSession() = default;
    std::filesystem::path file_;
    Destination destination_;
    std::vector<StoredAgent> agents_;
    std::size_t index_ = 0;
    std::optional<Connection> connection_;
    std::optional<H2Client> client_;
    std::chrono::microseconds request_time_{0};
};

// Prints a state message in the chosen form.
int show_state(const Options& options, const std::pair<Message, std::string>& answer) {
    if (options.json) {
        print(answer.second + "\n");
    } else if (const auto* state = std::get_if<message::State>(&answer.first)) {
        print(describe_state(*state) + "\n");
    } else {
        print(printable(answer.second) + "\n");
    }
    return 0;
}

Outcome<int> state_command(const Options& options) {
    auto session = AgentSession::open(options);
    if (!session) return fail(std::move(session).error());
    auto messages = (*session)->ask({{"GET", "/api/v1/state", ""}});
    if (!messages) return fail(std::move(messages).error());
    return show_state(options, messages->front());
}

Outcome<int> outputs_command(const Options& options) {
    auto session = AgentSession::open(options);
    if (!session) return fail(std::move(session).error());
    // Both on one connection at once: the list, and which one is current.
    auto messages = (*session)->ask({{"GET", "/api/v1/outputs", ""}, {"GET", "/api/v1/state", ""}});
    if (!messages) return fail(std::move(messages).error());
    if (options.json) {
        print((*messages)[0].second + "\n");
        return 0;
    }
    const auto* outputs = std::get_if<message::Outputs>(&(*messages)[0].first);
    const auto* state = std::get_if<message::State>(&(*messages)[1].first);
    if (outputs == nullptr) return failure("the agent did not answer with its outputs");
    print(describe_outputs(*outputs, state != nullptr ? std::optional(state->output.uid) : std::nullopt));
    return 0;
}

Outcome<int> change_command(const Options& options) {
    const auto started = std::chrono::steady_clock::now();
    protocol::Command command = protocol::command::ToggleMute{};
    if (options.command == "volume") {
        auto change = parse_volume(options.args.at(0));
        if (!change) return fail(std::move(change).error());
        if (change->step) {
            command = protocol::command::StepVolume{change->value};
        } else {
            command = protocol::command::SetVolume{change->value};
        }
    } else if (options.command == "mute" || options.command == "unmute") {
        command = protocol::command::SetMuted{options.command == "mute"};
    }
    auto session = AgentSession::open(options);
    if (!session) return fail(std::move(session).error());
    auto answer = (*session)->command(command);
    if (!answer) return fail(std::move(answer).error());
    const int shown = show_state(options, *answer);
    (*session)->report_timing(started);
    return shown;
}

Outcome<int> select_command(const Options& options) {
    auto session = AgentSession::open(options);
    if (!session) return fail(std::move(session).error());
    auto listed = (*session)->ask({{"GET", "/api/v1/outputs", ""}});
    if (!listed) return fail(std::move(listed).error());
    const auto* outputs = std::get_if<message::Outputs>(&listed->front().first);
    if (outputs == nullptr) return failure("the agent did not answer with its outputs");
    const std::string& wanted = options.args.at(0);
    const Choice choice = choose(
        outputs->outputs, wanted, [](const protocol::Output& o) -> const std::string& { return o.uid; },
        [](const protocol::Output& o) -> const std::string& { return o.name; }, true);
    if (choice.kind == Choice::Kind::None) {
        std::string names;
        for (const auto& output : outputs->outputs) names += (names.empty() ? "" : ", ") + in_quotes(output.name);
        return usage_error("no output is called " + in_quotes(wanted) + "; the outputs are " + names);
    }
    if (choice.kind == Choice::Kind::Ambiguous) {
        std::string names;
        for (const std::size_t i : choice.candidates) {
            names += (names.empty() ? "" : ", ") + in_quotes(outputs->outputs[i].name);
        }
        return usage_error(in_quotes(wanted) + " matches several outputs (" + names + "); give more of the name or the uid");
    }
    auto answer = (*session)->command(protocol::command::SelectOutput{outputs->outputs[choice.index].uid});
    if (!answer) return fail(std::move(answer).error());
    return show_state(options, *answer);
}

Outcome<int> watch_command(const Options& options) {
    const std::filesystem::path file = agents_file();
    auto agents = load_agents(file);
    if (!agents) return fail(std::move(agents).error());
    auto index = pick_agent(*agents, options.agent);
    if (!index) return fail(std::move(index).error());
    const Problem ended = watch((*agents)[*index], options.json, [&](const StoredAgent& moved) {
        auto saved = update_agents(file, [&](std::vector<StoredAgent>& now) -> Outcome<void> {
            follow_agent(now, moved);
            return {};
        });
        if (!saved) note(saved.error().line);
    });
    return fail(ended);
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "kestrimon-ctl";
    return name;
}

Outcome<int> pair_command(const Options& options) {
    auto link = protocol::parse_link(options.args.at(0));
    if (!link) return usage_error(link.error());
    const std::filesystem::path file = agents_file();
    // A damaged list is reported before the pairing code is spent.
    if (auto agents = load_agents(file); !agents) return fail(std::move(agents).error());

    const bool tls = link->fingerprint.has_value();
    // No token goes out while pairing: the code is checked against the
    // server id first, and it is good for one pairing only.
    const Destination destination{link->host, link->host, link->port, std::nullopt, link->server_id, tls,
                                  link->fingerprint.value_or(""), false};
    auto connection = Connection::open(destination, Clock::now() + kCommandLimit);
    if (!connection) return fail(std::move(connection).error());
    const Reached& reached = connection->reached();
    const std::string where = host_port(reached.host, reached.port);
    H2Client client(*connection, where, tls, "");
    const auto broke_off = [&](const std::string& why) {
        return failure(connection->timed_out() ? no_answer(destination) : "the exchange with " + where + " broke off: " + why);
    };

    // The server id is checked before the code leaves this computer: without
    // TLS it is all that tells this agent from another at the same address.
    auto info = client.exchange({{"GET", "/api/v1/info", "", false}});
    if (!info) return broke_off(info.error());
    const auto agent_info = protocol::parse_info(info->front().body);
    if (info->front().status != 200 || !agent_info) {
        return failure("the server at " + where + " is not a kestrimon agent (its info answer is HTTP status " +
                       std::to_string(info->front().status) + ")");
    }
    if (agent_info->server_id != link->server_id) {
        return failure("the agent at " + where + " has the server id " + agent_info->server_id + ", not the " +
                       link->server_id + " of the link; refusing");
    }
    const std::string& agent_name = agent_info->name;

    const protocol::PairRequest request{link->code, options.name.value_or(host_name())};
    auto paired = client.exchange({{"POST", "/api/v1/pair", protocol::to_json(request), false}});
    if (!paired) return broke_off(paired.error());
    const HttpAnswer& answer = paired->front();
    if (answer.status == 403) {
        return failure("the pairing code is wrong or has expired; ask " + in_quotes(agent_name) +
                       " for a new one (kestrimon-ctl pair-code on it, or Pair in its tray menu)");
    }
    const auto response = protocol::parse_pair_response(answer.body);
    if (answer.status != 200 || !response || !protocol::is_lower_hex(response->token, 64)) {
        auto message = protocol::parse_message(answer.body);
        if (message && std::holds_alternative<message::Error>(*message)) {
            return failure("pairing refused: " + std::get<message::Error>(*message).message);
        }
        return failure("pairing failed: the agent answered HTTP status " + std::to_string(answer.status));
    }

    StoredAgent agent{link->server_id, agent_name, reached.host, reached.port, tls, link->fingerprint.value_or(""),
                      response->token, reached.address};
    auto saved = update_agents(file, [&](std::vector<StoredAgent>& agents) -> Outcome<void> {
        put_agent(agents, agent);
        return {};
    });
    if (!saved) return fail(std::move(saved).error());
    print("paired with " + in_quotes(agent_name) + " (server id " + agent.server_id + ", " + (tls ? "https" : "http") +
          "://" + printable(where) + ")\n");
    return 0;
}

Outcome<int> discover_command(const Options& options) {
    auto found = browse(options.timeout);
    if (!found) return failure("cannot browse DNS-SD: " + found.error().line);
    auto agents = load_agents(agents_file());
    const auto paired = [&](const Found& service) {
        return agents && std::any_of(agents->begin(), agents->end(),
                                     [&](const StoredAgent& a) { return a.server_id == service.server_id; });
    };
    if (options.json) {
        json::Value list = json::Value::array();
        for (const Found& service : *found) {
            json::Value entry = json::Value::object();
            entry.add("name", json::Value::string(service.name))
                .add("host", json::Value::string(service.host))
                .add("address", json::Value::string(service.address))
                .add("port", json::Value::number(std::uint64_t{service.port}))
                .add("serverId", json::Value::string(service.server_id))
                .add("tls", json::Value::boolean(service.tls))
                .add("fp", json::Value::string(service.fingerprint_prefix))
                .add("paired", json::Value::boolean(paired(service)));
            list.push(std::move(entry));
        }
        print(json::write(list) + "\n");
        return 0;
    }
    if (found->empty()) {
        note("no agents found through DNS-SD");
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"NAME", "HOST:PORT", "SERVER ID", "TLS", "FINGERPRINT", "PAIRED"}};
    for (const Found& service : *found) {
        rows.push_back({service.name, host_port(service.host.empty() ? service.address : service.host, service.port),
                        service.server_id, service.tls ? "on" : "off", service.fingerprint_prefix,
                        paired(service) ? "yes" : "no"});
    }
    print(table(rows));
    return 0;
}

Outcome<int> agents_command(const Options& options) {
    auto agents = load_agents(agents_file());
    if (!agents) return fail(std::move(agents).error());
    if (options.json) {
        // Everything but the tokens.
        json::Value list = json::Value::array();
        for (const StoredAgent& agent : *agents) {
            json::Value entry = json::Value::object();
            entry.add("serverId", json::Value::string(agent.server_id))
                .add("name", json::Value::string(agent.name))
                .add("host", json::Value::string(agent.host))
                .add("port", json::Value::number(std::uint64_t{agent.port}))
                .add("tls", json::Value::boolean(agent.tls))
                .add("fingerprint", json::Value::string(agent.fingerprint));
            list.push(std::move(entry));
        }
        print(json::write(list) + "\n");
        return 0;
    }
    if (agents->empty()) {
        note("this computer is not paired with any agent; pair one with: kestrimon-ctl pair LINK");
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"SERVER ID", "NAME", "HOST:PORT", "TLS"}};
    for (const StoredAgent& agent : *agents) {
        rows.push_back({agent.server_id, agent.name, host_port(agent.host, agent.port), agent.tls ? "on" : "off"});
    }
    print(table(rows));
    return 0;
}

Outcome<int> forget_command(const Options& options) {
    StoredAgent gone;
    auto saved = update_agents(agents_file(), [&](std::vector<StoredAgent>& agents) -> Outcome<void> {
        auto index = pick_agent(agents, options.args.at(0));
        if (!index) return fail(std::move(index).error());
        gone = agents[*index];
        drop_agent(agents, gone.server_id);
        return {};
    });
    if (!saved) return fail(std::move(saved).error());
    print("forgot " + in_quotes(gone.name) + " (" + printable(gone.server_id) +
          "); it lists this computer until it is revoked there\n");
    return 0;
}

// ---- The local agent ------------------------------------------------------

// One connection to an agent's administration socket. Every reply but the
// outcome of a pairing offer must come before the command's deadline.
class AdminLink {
public:
    AdminLink(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
    AdminLink(AdminLink&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_), buffer_(std::move(other.buffer_)) {}
    AdminLink& operator=(AdminLink&&) = delete;
    ~AdminLink() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The next reply; with `wait` set, however long it takes.
    Outcome<admin::Reply> next(bool wait = false) {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                auto reply = admin::parse_reply(line);
                if (!reply) return failure("the agent's answer cannot be read: " + reply.error());
                return std::move(*reply);
            }
            if (buffer_.size() > admin::kMaxLine) return failure("the agent's answer is too long");
            pollfd readable{fd_, POLLIN, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            const int ready = wait ? ::poll(&readable, 1, -1)
                              : left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count()))
                                                 : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                return failure("no answer from the agent on its administration socket in " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kCommandLimit).count()) +
                               " s");
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return failure("the agent closed its administration socket (did it stop?)");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    Outcome<admin::Reply> ask(const admin::Request& request) {
        const std::string line = admin::request_line(request);
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            // An agent that refuses the connection says why and closes at
            // once; its reason may be waiting to be read.
            const std::string why = std::strerror(errno);
            auto reason = next();
            if (reason && reason->kind == admin::Reply::Kind::Error) return failure(reason->message);
            return failure("cannot talk to the agent: " + why);
        }
        auto reply = next();
        if (reply && reply->kind == admin::Reply::Kind::Error) return failure(reply->message);
        return reply;
    }

private:
    int fd_ = -1;
    Clock::time_point deadline_;
    std::string buffer_;
};

// The folder of the administration sockets is trusted only when it is this
// user's and nobody else may enter it: anyone who can put a socket there
// could pose as the agent (a fake device list, a fake "revoked", a pairing
// link of their own). Missing is fine: no agent runs.
Outcome<void> check_runtime_folder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return failure("cannot read " + folder.string() + ": " + std::strerror(errno));
    }
    const std::string refusal = "refusing to use the agent's administration folder " + folder.string() + ": ";
    if (!S_ISDIR(info.st_mode)) return failure(refusal + "it is not a folder; remove it");
    if (info.st_uid != ::geteuid()) {
        return failure(refusal + "it belongs to uid " + std::to_string(info.st_uid) + ", not to you (uid " +
                       std::to_string(::geteuid()) + "); remove it, or set XDG_RUNTIME_DIR to a folder of yours");
    }
    if ((info.st_mode & 077) != 0) {
        char mode[8] = {};
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return failure(refusal + "its mode is " + mode + ", not 0700, so others may put sockets there; chmod 700 " +
                       folder.string() + " and restart the agent");
    }
    return {};
}

// The process at the other end of a connected local socket must be this
// user's.
Outcome<void> check_peer(int fd, const std::filesystem::path& path) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return failure("cannot tell who serves " + path.string() + ": " + std::strerror(errno));
    }
    if (peer.uid != ::geteuid()) {
        return failure("refusing to use " + path.string() + ": it is served by uid " + std::to_string(peer.uid) +
                       ", not by you (uid " + std::to_string(::geteuid()) + ")");
    }
    return {};
}

// The running agent of this user, chosen with --agent when several run.
Outcome<AdminLink> local_agent(const Options& options) {
    const auto deadline = Clock::now() + kCommandLimit;
    const std::filesystem::path folder = admin::runtime_folder();
    if (auto trusted = check_runtime_folder(folder); !trusted) return fail(std::move(trusted).error());
    std::vector<std::filesystem::path> sockets;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".sock") sockets.push_back(entry.path());
    }
    std::sort(sockets.begin(), sockets.end());
    std::vector<AdminLink> links;
    std::vector<admin::Reply> infos;
    std::string refused;
    for (const auto& path : sockets) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (errno == EACCES) refused = path.string() + ": " + std::strerror(errno);
            // Left behind by an agent that is gone; nothing will answer there again.
            if (errno == ECONNREFUSED) ::unlink(path.c_str());
            ::close(fd);
            continue;
        }
        AdminLink link(fd, deadline);
        if (auto trusted = check_peer(fd, path); !trusted) return fail(std::move(trusted).error());
        auto info = link.ask({admin::Request::Kind::Info, ""});
        if (!info) return fail(std::move(info).error());
        links.push_back(std::move(link));
        infos.push_back(std::move(*info));
    }
    if (links.empty()) {
        if (!refused.empty()) return failure("cannot use the agent's administration socket: " + refused);
        return failure("no kestrimon-agent of this user is running (nothing answers in " + folder.string() +
                       "); start one first");
    }
    std::size_t index = 0;
    if (options.agent) {
        const Choice choice = choose(
            infos, *options.agent, [](const admin::Reply& r) -> const std::string& { return r.id; },
            [](const admin::Reply& r) -> const std::string& { return r.name; }, true);
        if (choice.kind != Choice::Kind::Found) {
            return usage_error("no single running agent is called " + in_quotes(*options.agent));
        }
        index = choice.index;
    } else if (links.size() > 1) {
        std::string names;
        for (const admin::Reply& info : infos) names += (names.empty() ? "" : ", ") + in_quotes(info.name) + " (" + info.id + ")";
        return usage_error("several agents are running (" + names + "); choose one with --agent ID-or-name");
    }
    return std::move(links[index]);
}

std::string local_time(std::uint64_t seconds) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32] = {};
    if (localtime_r(&when, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) {
        return std::to_string(seconds);
    }
    return text;
}

Outcome<int> devices_command(const Options& options) {
    auto link = local_agent(options);
    if (!link) return fail(std::move(link).error());
    auto reply = link->ask({admin::Request::Kind::Devices, ""});
    if (!reply) return fail(std::move(reply).error());
    if (options.json) {
        std::string line = admin::reply_line(*reply);
        print(line);
        return 0;
    }
    if (reply->devices.empty()) {
        note("no devices are paired with this agent; kestrimon-ctl pair-code offers pairing");
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"ID", "NAME", "PAIRED"}};
    for (const admin::DeviceEntry& device : reply->devices) {
        rows.push_back({device.id, device.name, local_time(device.paired_at)});
    }
    print(table(rows));
    return 0;
}

Outcome<int> revoke_command(const Options& options) {
    auto link = local_agent(options);
    if (!link) return fail(std::move(link).error());
    auto listed = link->ask({admin::Request::Kind::Devices, ""});
    if (!listed) return fail(std::move(listed).error());
    const std::string& wanted = options.args.at(0);
    // Revoking is not undone easily: the id or the whole name, no guesses.
    const Choice choice = choose(
        listed->devices, wanted, [](const admin::DeviceEntry& d) -> const std::string& { return d.id; },
        [](const admin::DeviceEntry& d) -> const std::string& { return d.name; }, false);
    if (choice.kind == Choice::Kind::None) {
        return usage_error("no paired device has the id or name " + in_quotes(wanted) + "; kestrimon-ctl devices lists them");
    }
    if (choice.kind == Choice::Kind::Ambiguous) {
        std::string ids;
        for (const std::size_t i : choice.candidates) ids += (ids.empty() ? "" : ", ") + listed->devices[i].id;
        return usage_error("several devices are called " + in_quotes(wanted) + "; revoke one by its id: " + ids);
    }
    const admin::DeviceEntry& device = listed->devices[choice.index];
    auto revoked = link->ask({admin::Request::Kind::Revoke, device.id});
    if (!revoked) return fail(std::move(revoked).error());
    if (!revoked->save_error.empty()) {
        // The agent refuses the device now, but its store on disk still
        // lists it: a restart before the agent manages to save would let it
        // back in. Whoever revoked must know.
        return failure("revoked until the agent restarts: the store could not be saved (" + revoked->save_error +
                       "); it will be saved as soon as it can");
    }
    print("revoked " + in_quotes(device.name) + " (" + printable(device.id) + ")\n");
    return 0;
}

// Ctrl-C while an offer is open: the connection closes with the process,
// which withdraws the offer on the agent.
void withdraw_on_interrupt(int) {
    constexpr char line[] = "\nkestrimon-ctl: pairing offer withdrawn\n";
    // Nothing is left to do if the line cannot be written; the fortified
    // write() insists that its result be looked at.
    if (::write(STDERR_FILENO, line, sizeof line - 1) < 0) ::_exit(kExitFailure);
    ::_exit(kExitFailure);
}

Outcome<int> pair_code_command(const Options& options) {
    auto link = local_agent(options);
    if (!link) return fail(std::move(link).error());
    struct sigaction action {};
    action.sa_handler = withdraw_on_interrupt;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    auto offer = link->ask({admin::Request::Kind::PairCode, ""});
    if (!offer) return fail(std::move(offer).error());
    if (offer->kind != admin::Reply::Kind::PairCode) return failure("the agent did not open a pairing offer");
    print(qr::to_terminal(offer->link) + "pair link " + printable(offer->link) + "\n");
    const std::uint64_t minutes = (offer->expires_in + 59) / 60;
    note("waiting for a phone to pair; the code expires in " + std::to_string(minutes) + " minute" +
         (minutes == 1 ? "" : "s") + "; Ctrl-C withdraws it");
    auto outcome = link->next(true);
    if (!outcome) return fail(std::move(outcome).error());
    switch (outcome->kind) {
        case admin::Reply::Kind::Paired:
            print("paired " + in_quotes(outcome->name) + " (" + printable(outcome->id) + ")\n");
            return 0;
        case admin::Reply::Kind::Expired:
            return failure("the pairing code expired; run kestrimon-ctl pair-code again");
        case admin::Reply::Kind::Replaced:
            return failure("pairing offer replaced by a newer one");
        case admin::Reply::Kind::Error:
            return failure(outcome->message);
        default:
            return failure("unexpected answer from the agent");
    }
}

}  // namespace

int run(const Options& options) {
    if (options.help || options.command == "help") {
        print(help_text(options.command == "help" && !options.args.empty() ? options.args[0]
                        : options.command == "help"                        ? ""
                                                                           : options.command));
        return 0;
    }
    struct Entry {
        std::string_view name;
        Outcome<int> (*run)(const Options&);
    };
    static constexpr Entry kEntries[] = {
        {"discover", discover_command}, {"pair", pair_command},          {"state", state_command},
        {"outputs", outputs_command},   {"volume", change_command},      {"mute", change_command},
        {"unmute", change_command},     {"toggle", change_command},      {"select", select_command},
        {"watch", watch_command},       {"agents", agents_command},      {"forget", forget_command},
        {"devices", devices_command},   {"revoke", revoke_command},      {"pair-code", pair_code_command},
    };
    for (const Entry& entry : kEntries) {
        if (entry.name != options.command) continue;
        auto outcome = entry.run(options);
        if (outcome) return *outcome;
        note(outcome.error().line);
        return outcome.error().status;
    }
    note("unknown command " + options.command);
    return kExitUsage;
}

}  // namespace kestrimon::ctl
