/*
 * Runs the commands that work from the list of paired agents, or that fill, show or shrink it.
 * State, outputs, volume, mute and select go through AgentSession, which picks a stored agent,
 * connects, and turns HTTP answers into messages or a Problem; watch hands the picked agent to its
 * own loop. Pairing talks to the agent directly, because there is no stored entry or token yet.
 * Changes to the stored list go through update_agents, whose callback gets the list as read at
 * that moment, so edits from other processes are kept.
 */
#include "phone.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "agents.hpp"
#include "choose.hpp"
#include "connection.hpp"
#include "discover.hpp"
#include "h2.hpp"
#include "messages.hpp"
#include "output.hpp"
#include "kestrimon/json.hpp"
#include "protocol/link.hpp"
#include "text.hpp"
#include "watch.hpp"

namespace kestrimon::ctl {

using protocol::Message;
namespace message = protocol::message;

namespace {


// One paired agent, connected, with an HTTP/2 session on the connection.
class AgentSession {
public:
    // Builds the session in a fixed order: load the list, pick the agent, connect, then create the
    // HTTP/2 client on top of the connection. A failure at any step returns its Problem, and the
    // half-filled session is destroyed with the unique_ptr. Callers therefore see either a session
    // with both optionals filled or no session at all.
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
        // The values are matched by position, so their order has to follow the members of
        // Destination. The last member, which pair_command sets to false, is left at its default
        // here.
        session->destination_ = {agent.name, agent.host,        agent.port,       agent.address,
                                 agent.server_id, agent.tls, agent.fingerprint};
        // The limit is passed as a point in time fixed before connecting, not as a duration that
        // starts anew with each step.
        auto connection = Connection::open(session->destination_, Clock::now() + kCommandLimit);
        if (!connection) return fail(std::move(connection).error());
        session->connection_.emplace(std::move(*connection));
        // Connection::open has checked the pin by now: a place DNS-SD named
        // is kept only once the agent proved to be the paired one.
        const Reached& reached = session->connection_->reached();
        // A stored agent without an address compares as an empty string, so the first address
        // reached counts as a change. If address, host and port are all as stored, the file is not
        // touched. With port 47801 stored and 47900 reached, the entry is updated and saved.
        if (reached.address != agent.address.value_or("") || reached.host != agent.host || reached.port != agent.port) {
            // `agent` refers into agents_, so these assignments change the entry that save()
            // passes on. They have to come before that call.
            agent.address = reached.address;
            agent.host = reached.host;
            agent.port = reached.port;
            session->save();
        }
        // Needs connection_ filled, as the client is built on it. It also gets the stored token,
        // where pair_command passes an empty string.
        session->client_.emplace(*session->connection_, host_port(reached.host, reached.port), agent.tls, agent.token);
        return session;
    }

    // A reference into agents_, valid while that vector is not resized. index_ has to be set
    // first, which open does right after pick_agent.
    StoredAgent& agent() { return agents_[index_]; }

    // The agent's answers to the requests, as messages; the first refusal or
    // error message is the failure.
    Outcome<std::vector<std::pair<Message, std::string>>> ask(const std::vector<HttpRequest>& requests) {
        // The steady clock does not jump when the system time is set, so the difference is a true
        // duration.
        const auto asked = std::chrono::steady_clock::now();
        auto answers = client_->exchange(requests);
        // Added up over calls and before the answer is checked, so a failed exchange counts too.
        request_time_ += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
        // The timeout is tested first: an exchange cut short by the deadline is reported as no
        // answer, other breaks with the error of the exchange.
        if (!answers && connection_->timed_out()) return failure(no_answer(destination_));
        if (!answers) return failure("the exchange with " + in_quotes(agent().name) + " broke off: " + answers.error());
        std::vector<std::pair<Message, std::string>> messages;
        for (HttpAnswer& answer : *answers) {
            // Checked before the body is parsed, so a 401 leads to the message about pairing
            // whatever the body holds.
            if (answer.status == 401) return failure(no_longer_paired(agent()));
            auto message = protocol::parse_message(answer.body);
            if (!message) {
                return failure(in_quotes(agent().name) + " answered HTTP status " + std::to_string(answer.status) +
                               " with something that is not a message: " + message.error());
            }
            // One error message discards the answers already collected. The caller gets the whole
            // list or a failure, never a part, even when an earlier request succeeded.
            if (const auto* error = std::get_if<message::Error>(&*message)) return failure(error->message);
            // The raw body is kept beside the parsed message because --json prints the agent's own
            // text and does not write the message out again.
            messages.emplace_back(std::move(*message), std::move(answer.body));
        }
        return messages;
    }

    // Sends one command as a POST and returns the first message of the answer. Refusals and error
    // messages have already become failures in ask, so the callers need no check for them.
    Outcome<std::pair<Message, std::string>> command(const protocol::Command& command) {
        auto messages = ask({{"POST", "/api/v1/command", protocol::to_json(command)}});
        if (!messages) return fail(std::move(messages).error());
        return std::move(messages->front());
    }

    // With KESTRIMON_CTL_TIMING set, one line on standard error with where
    // the time went since `started`: for measuring, not for users.
    void report_timing(std::chrono::steady_clock::time_point started) const {
        // Only the presence of the variable counts, so an empty value switches the line on as
        // well.
        if (std::getenv("KESTRIMON_CTL_TIMING") == nullptr) return;
        // Dividing by 1000.0 keeps the fraction: 1500 microseconds become 1.5 ms, where an integer
        // division would give 1.
        const auto ms = [](std::chrono::microseconds span) { return std::to_string(span.count() / 1000.0) + " ms"; };
        const auto total = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        note("timing: in process " + ms(total) + ", connect " + ms(connection_->connect_time()) + ", TLS " +
             ms(connection_->tls_time()) + ", request " + ms(request_time_));
    }

    // Keeps where the agent was reached, in the list as it is now; failing
    // to do so is not worth failing the command for.
    void save() {
        // This is the session's own copy, with the new place already in it. update_agents reads
        // the file again and follow_agent decides whether the entry there still belongs to the
        // same pairing; an agent forgotten or paired anew in the meantime is left as the file has
        // it.
        const StoredAgent& moved = agent();
        auto saved = update_agents(file_, [&](std::vector<StoredAgent>& agents) -> Outcome<void> {
            follow_agent(agents, moved);
            return {};
        });
        if (!saved) note(saved.error().line);
    }

private:
    AgentSession() = default;
    // Looked up once in open, so that loading and saving use the same path.
    std::filesystem::path file_;
    Destination destination_;
    // The list as it was when open read it. It is not refreshed, which is why save() merges one
    // entry instead of writing this list back.
    std::vector<StoredAgent> agents_;
    std::size_t index_ = 0;
    // Optional because a Connection comes from Connection::open, after the session object exists.
    // Declared before client_ so that it is destroyed after it: members go in reverse order.
    std::optional<Connection> connection_;
    std::optional<H2Client> client_;
    // The sum over the calls of ask, shown by report_timing.
    std::chrono::microseconds request_time_{0};
};

// Prints a state message in the chosen form.
int show_state(const Options& options, const std::pair<Message, std::string>& answer) {
    // With --json the body is printed just as the agent sent it. Otherwise a State is described in
    // words, and a message of another kind falls back to its raw text, passed through printable.
    // The result is 0 in each case, since errors were turned into failures by ask.
    if (options.json) {
        print(answer.second + "\n");
    } else if (const auto* state = std::get_if<message::State>(&answer.first)) {
        print(describe_state(*state) + "\n");
    } else {
        print(printable(answer.second) + "\n");
    }
    return 0;
}

}  // namespace

Outcome<int> state_command(const Options& options) {
    auto session = AgentSession::open(options);
    if (!session) return fail(std::move(session).error());
    auto messages = (*session)->ask({{"GET", "/api/v1/state", ""}});
    if (!messages) return fail(std::move(messages).error());
    return show_state(options, messages->front());
}

// Needs both answers even though --json prints just the first: ask fails if either one is an
// error.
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
    // Answers are matched to requests by position: 0 is the outputs list, 1 the state. Reordering
    // the requests above means changing these indices too.
    const auto* outputs = std::get_if<message::Outputs>(&(*messages)[0].first);
    const auto* state = std::get_if<message::State>(&(*messages)[1].first);
    if (outputs == nullptr) return failure("the agent did not answer with its outputs");
    // A second answer that is not a State does not fail the command; the list is then described
    // without a current output.
    print(describe_outputs(*outputs, state != nullptr ? std::optional(state->output.uid) : std::nullopt));
    return 0;
}

Outcome<int> change_command(const Options& options) {
    const auto started = std::chrono::steady_clock::now();
    // Toggling is the starting value, so a command name that matches none of the branches below
    // ends up as a toggle.
    protocol::Command command = protocol::command::ToggleMute{};
    // The argument is parsed before a session is opened, so a malformed level fails without a
    // connection being made.
    if (options.command == "volume") {
        auto change = parse_volume(options.args.at(0));
        if (!change) return fail(std::move(change).error());
        // A sign makes the difference: "+5" gives a step of 0.05 from the present level, while
        // "40%" sets the level to 0.4.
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
    // Printed before the timing line, so the total reported there includes the printing.
    const int shown = show_state(options, *answer);
    (*session)->report_timing(started);
    return shown;
}

// Makes two exchanges on one session: first the list of outputs, then the command with the uid of
// the one chosen from it.
Outcome<int> select_command(const Options& options) {
    auto session = AgentSession::open(options);
    if (!session) return fail(std::move(session).error());
    auto listed = (*session)->ask({{"GET", "/api/v1/outputs", ""}});
    if (!listed) return fail(std::move(listed).error());
    // Points into `listed`, as do the names and uids used below, so `listed` has to stay alive and
    // unchanged until the command is sent.
    const auto* outputs = std::get_if<message::Outputs>(&listed->front().first);
    if (outputs == nullptr) return failure("the agent did not answer with its outputs");
    const std::string& wanted = options.args.at(0);
    // The two lambdas tell choose where an output keeps its uid and its name. They state a
    // reference as return type, because otherwise each call would return a copy of the string.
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
        // The candidates are indices into the same outputs vector, so it must not be reordered
        // between choose and here.
        for (const std::size_t i : choice.candidates) {
            names += (names.empty() ? "" : ", ") + in_quotes(outputs->outputs[i].name);
        }
        return usage_error(in_quotes(wanted) + " matches several outputs (" + names + "); give more of the name or the uid");
    }
    // The uid is sent, not the typed text, which may be just a part of a name.
    auto answer = (*session)->command(protocol::command::SelectOutput{outputs->outputs[choice.index].uid});
    if (!answer) return fail(std::move(answer).error());
    return show_state(options, *answer);
}

// Has no successful end: watch returns a Problem however it stops, and that becomes the result.
// The list is loaded once, and the picked entry stays in `agents` for as long as watch runs.
Outcome<int> watch_command(const Options& options) {
    const std::filesystem::path file = agents_file();
    auto agents = load_agents(file);
    if (!agents) return fail(std::move(agents).error());
    auto index = pick_agent(*agents, options.agent);
    if (!index) return fail(std::move(index).error());
    // Called with the agent's new place while watching goes on. Each call merges into the file as
    // it is then, and a failed save is merely noted, so the watching does not stop for it.
    const Problem ended = watch((*agents)[*index], options.json, [&](const StoredAgent& moved) {
        auto saved = update_agents(file, [&](std::vector<StoredAgent>& now) -> Outcome<void> {
            follow_agent(now, moved);
            return {};
        });
        if (!saved) note(saved.error().line);
    });
    return fail(ended);
}

namespace {

std::string host_name() {
    char name[256] = {};
    // One byte less than the buffer is offered, and the buffer starts as zeros, so the name ends
    // in a zero even if it was cut. A failed call or an empty name gives the fixed fallback.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "kestrimon-ctl";
    return name;
}

}  // namespace

// Pairs in an order that matters: parse the link, make sure the stored list is readable, connect,
// compare the server id, send the code, check the token, save. Nothing is stored unless all the
// steps before it succeeded.
Outcome<int> pair_command(const Options& options) {
    auto link = protocol::parse_link(options.args.at(0));
    if (!link) return usage_error(link.error());
    const std::filesystem::path file = agents_file();
    // A damaged list is reported before the pairing code is spent.
    if (auto agents = load_agents(file); !agents) return fail(std::move(agents).error());

    // A link with a fingerprint means TLS, one without means plain HTTP.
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
    // Captures by reference, so whether the connection timed out is asked when an exchange fails,
    // not when the lambda is made.
    const auto broke_off = [&](const std::string& why) {
        return failure(connection->timed_out() ? no_answer(destination) : "the exchange with " + where + " broke off: " + why);
    };

    // The server id is checked before the code leaves this computer: without
    // TLS it is all that tells this agent from another at the same address.
    auto info = client.exchange({{"GET", "/api/v1/info", "", false}});
    if (!info) return broke_off(info.error());
    const auto agent_info = protocol::parse_info(info->front().body);
    // Both are needed: a 200 whose body does not parse as info is refused just like another
    // status.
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
    // A 403 gets its own advice before the body is looked at; other refusals are handled below.
    if (answer.status == 403) {
        return failure("the pairing code is wrong or has expired; ask " + in_quotes(agent_name) +
                       " for a new one (kestrimon-ctl pair-code on it, or Pair in its tray menu)");
    }
    const auto response = protocol::parse_pair_response(answer.body);
    // The token must be 64 lowercase hex digits, or it is not stored, even with status 200. If the
    // body is an error message its text is shown, otherwise just the status.
    if (answer.status != 200 || !response || !protocol::is_lower_hex(response->token, 64)) {
        auto message = protocol::parse_message(answer.body);
        if (message && std::holds_alternative<message::Error>(*message)) {
            return failure("pairing refused: " + std::get<message::Error>(*message).message);
        }
        return failure("pairing failed: the agent answered HTTP status " + std::to_string(answer.status));
    }

    // Stores where the agent was reached, which may differ from the link. The server id from the
    // link was compared with the agent's own above.
    StoredAgent agent{link->server_id, agent_name, reached.host, reached.port, tls, link->fingerprint.value_or(""),
                      response->token, reached.address};
    // The list is read again here; the earlier load served to find a damaged file. Pairing again
    // with a known server id replaces the old entry in place and does not add a second one.
    auto saved = update_agents(file, [&](std::vector<StoredAgent>& agents) -> Outcome<void> {
        put_agent(agents, agent);
        return {};
    });
    // Fails the command, unlike in AgentSession::save, because a pairing whose token was not
    // stored cannot be used.
    if (!saved) return fail(std::move(saved).error());
    print("paired with " + in_quotes(agent_name) + " (server id " + agent.server_id + ", " + (tls ? "https" : "http") +
          "://" + printable(where) + ")\n");
    return 0;
}

Outcome<int> discover_command(const Options& options) {
    auto found = browse(options.timeout);
    if (!found) return failure("cannot browse DNS-SD: " + found.error().line);
    // A list that cannot be read does not stop the search. The test of `agents` in the lambda
    // below comes before it is dereferenced, and the services then show as not paired.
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
    // Reached without --json. Finding nothing is a note and status 0; with --json it has already
    // printed an empty array.
    if (found->empty()) {
        note("no agents found through DNS-SD");
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"NAME", "HOST:PORT", "SERVER ID", "TLS", "FINGERPRINT", "PAIRED"}};
    for (const Found& service : *found) {
        // The address takes the place of an empty host name, so the column still shows somewhere
        // to connect to.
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
    // An empty list is a success here, while pick_agent treats it as a failure, as a command needs
    // an agent to talk to.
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

// The agent is picked inside the update, so index and list belong to the same reading of the file.
// If nothing fits the argument, the callback's failure comes back from update_agents and the file
// stays as it was.
Outcome<int> forget_command(const Options& options) {
    StoredAgent gone;
    auto saved = update_agents(agents_file(), [&](std::vector<StoredAgent>& agents) -> Outcome<void> {
        auto index = pick_agent(agents, options.args.at(0));
        if (!index) return fail(std::move(index).error());
        // Copied before the entry is dropped, because the message at the end still needs the name
        // and server id.
        gone = agents[*index];
        drop_agent(agents, gone.server_id);
        return {};
    });
    if (!saved) return fail(std::move(saved).error());
    // The agent itself was not contacted; just the entry on this computer is gone.
    print("forgot " + in_quotes(gone.name) + " (" + printable(gone.server_id) +
          "); it lists this computer until it is revoked there\n");
    return 0;
}

}  // namespace kestrimon::ctl
