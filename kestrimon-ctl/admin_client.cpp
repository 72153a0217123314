/*
 * Carries out the commands that talk to a running agent over its Unix socket: listing the paired
 * devices, revoking one and offering a pairing code. Each begins with local_agent, which checks
 * the socket folder, tries the sockets in it, checks who serves them, asks for Info and hands back
 * one AdminLink. Requests then go out through ask or ask_for, while next cuts the replies out of a
 * buffer kept in the link. One deadline, set as local_agent starts, covers all replies except the
 * wait for the pairing outcome.
 */
#include "admin_client.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>
#include <variant>

#include "admin/wire.hpp"
#include "choose.hpp"
#include "connection.hpp"
#include "output.hpp"
#include "qr/qr.hpp"
#include "text.hpp"

namespace kestrimon::ctl {

namespace {


// The agent's error, when that is what it answered.
const admin::reply::Error* refusal(const Outcome<admin::Reply>& reply) {
    // The pointer leads into `reply`, so it may be used only while that object lives. A failed
    // outcome gives null just as another kind of reply does, so null alone doesn't mean success.
    return reply ? std::get_if<admin::reply::Error>(&*reply) : nullptr;
}

// One connection to an agent's administration socket. Every reply but the
// outcome of a pairing offer must come before the command's deadline.
class AdminLink {
public:
    // Takes over `fd`: from here on the destructor closes it, and the caller must not.
    AdminLink(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
    // The source is left with -1, which its destructor skips. Without that, moving a link into a
    // vector or out of local_agent would close the socket still in use.
    AdminLink(AdminLink&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), deadline_(other.deadline_), buffer_(std::move(other.buffer_)) {}
    // A link can be built from another but not assigned over, so an open descriptor is never
    // overwritten without being closed.
    AdminLink& operator=(AdminLink&&) = delete;
    ~AdminLink() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The next reply; with `wait` set, however long it takes.
    Outcome<admin::Reply> next(bool wait = false) {
        // Goes round until a whole line is buffered, the time is up or the connection ends. The
        // buffer is searched before the socket is polled, because one read may bring several
        // replies: after "a\nb\n" the first call returns "a" and the second returns "b" without
        // waiting.
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                auto reply = admin::parse_reply(line);
                if (!reply) return failure("the agent's answer cannot be read: " + reply.error());
                return std::move(*reply);
            }
            // Reached only when no newline is buffered, so this bounds what an unfinished line can
            // make the buffer hold. The limit may be passed by up to one chunk before it is
            // noticed.
            if (buffer_.size() > admin::kMaxLine) return failure("the agent's answer is too long");
            pollfd readable{fd_, POLLIN, 0};
            // Worked out anew on each round, so partial reads and interrupted calls don't extend
            // the deadline. Rounding up matters at the end: with 0.4 ms left poll gets 1 ms, where
            // rounding down would give 0 and report a timeout too early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            // A timeout of -1 makes poll wait without limit. Once the deadline has passed poll
            // isn't called at all, and the 0 is handled like a poll that timed out.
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
            // End of stream counts as a failure even when part of a line is buffered, since an
            // unfinished reply can't be parsed.
            if (n <= 0) return failure("the agent closed its administration socket (did it stop?)");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    Outcome<admin::Reply> ask(const admin::Request& request) {
        const std::string line = admin::request_line(request);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
        // SIGPIPE would end the process before the agent's reason could be read. A send that takes
        // only part of the line is treated as a failure too.
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            // An agent that refuses the connection says why and closes at
            // once; its reason may be waiting to be read.
            const std::string why = std::strerror(errno);
            // The error text was taken before this call because next() makes system calls of its
            // own, which may change errno.
            auto reason = next();
            if (const auto* error = refusal(reason)) return failure(error->message);
            return failure("cannot talk to the agent: " + why);
        }
        auto reply = next();
        // An Error reply becomes a failure here, so callers of ask see only the other kinds. Code
        // that calls next directly has to check for Error itself.
        if (const auto* error = refusal(reply)) return failure(error->message);
        return reply;
    }

    // The reply to `request`, which must be of kind R.
    template <class R>
    Outcome<R> ask_for(const admin::Request& request) {
        auto reply = ask(request);
        if (!reply) return fail(std::move(reply).error());
        // The value is moved out of the local reply, so what the caller gets doesn't depend on
        // this function's variables.
        if (auto* wanted = std::get_if<R>(&*reply)) return std::move(*wanted);
        return failure("unexpected answer from the agent");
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
    // lstat doesn't follow a symbolic link, so a link in place of the folder fails the S_ISDIR
    // test below, even if it leads to a proper folder.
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
    // The mask picks the group and other bits, and one set bit is enough to refuse: 0750 & 077 is
    // 050, while 0700 & 077 is 0. The message prints the mode with 07777, so that special bits
    // show up as well.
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
    // The kernel supplies these credentials, not the peer, so the uid doesn't rest on anything the
    // other process says about itself.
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
    // Taken once and given to each link, so time spent on one agent is no longer available for the
    // next, nor for the command that follows.
    const auto deadline = Clock::now() + kCommandLimit;
    const std::filesystem::path folder = admin::runtime_folder();
    if (auto trusted = check_runtime_folder(folder); !trusted) return fail(std::move(trusted).error());
    std::vector<std::filesystem::path> sockets;
    std::error_code error;
    // With the error_code form, a folder that can't be opened yields an empty loop instead of an
    // exception. A missing folder therefore ends in the "no kestrimon-agent of this user is
    // running" message further down.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".sock") sockets.push_back(entry.path());
    }
    // Directory order is unspecified; sorting keeps the order of the agents in messages the same
    // from run to run.
    std::sort(sockets.begin(), sockets.end());
    std::vector<AdminLink> links;
    std::vector<admin::reply::Info> infos;
    std::string refused;
    for (const auto& path : sockets) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // Kept for later rather than reported at once: it matters only if no other socket
            // yields a link. With several such sockets the last one is named.
            if (errno == EACCES) refused = path.string() + ": " + std::strerror(errno);
            // Left behind by an agent that is gone; nothing will answer there again.
            if (errno == ECONNREFUSED) ::unlink(path.c_str());
            ::close(fd);
            continue;
        }
        // The link owns the descriptor from here, so the early returns below close it. The branch
        // above has no link yet and closes it by hand.
        AdminLink link(fd, deadline);
        // Comes before the first request, so nothing is sent to a process of another user. A wrong
        // peer ends the whole command instead of being skipped like a dead socket.
        if (auto trusted = check_peer(fd, path); !trusted) return fail(std::move(trusted).error());
        auto info = link.ask_for<admin::reply::Info>({admin::Request::Kind::Info, ""});
        if (!info) return fail(std::move(info).error());
        // links and infos grow together, so an index found among the infos picks the matching
        // link.
        links.push_back(std::move(link));
        infos.push_back(std::move(*info));
    }
    if (links.empty()) {
        if (!refused.empty()) return failure("cannot use the agent's administration socket: " + refused);
        return failure("no kestrimon-agent of this user is running (nothing answers in " + folder.string() +
                       "); start one first");
    }
    std::size_t index = 0;
    // With --agent the selector has to match even when just one agent runs; a wrong name doesn't
    // fall back to that agent.
    if (options.agent) {
        const Choice choice = choose(
            infos, *options.agent, [](const admin::reply::Info& r) -> const std::string& { return r.server_id; },
            [](const admin::reply::Info& r) -> const std::string& { return r.name; }, true);
        if (choice.kind != Choice::Kind::Found) {
            return usage_error("no single running agent is called " + in_quotes(*options.agent));
        }
        index = choice.index;
    } else if (links.size() > 1) {
        std::string names;
        for (const admin::reply::Info& info : infos) {
            names += (names.empty() ? "" : ", ") + in_quotes(info.name) + " (" + info.server_id + ")";
        }
        return usage_error("several agents are running (" + names + "); choose one with --agent ID-or-name");
    }
    // Only the chosen link is moved out. The others still own their sockets and close them as the
    // vector is destroyed.
    return std::move(links[index]);
}

// Gives minutes in the computer's time zone, such as "2024-03-05 14:07". A time that can't be
// converted or formatted comes back as the bare number of seconds, so a row in the device table is
// never left blank.
std::string local_time(std::uint64_t seconds) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32] = {};
    if (localtime_r(&when, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts) == 0) {
        return std::to_string(seconds);
    }
    return text;
}

}  // namespace

Outcome<int> devices_command(const Options& options) {
    auto link = local_agent(options);
    if (!link) return fail(std::move(link).error());
    auto reply = link->ask_for<admin::reply::Devices>({admin::Request::Kind::Devices, ""});
    if (!reply) return fail(std::move(reply).error());
    // Handled before the check for an empty list, so a script asking for JSON gets the reply
    // itself even when nothing is paired, not the hint meant for people.
    if (options.json) {
        std::string line = admin::reply_line(std::move(*reply));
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

// Lists the devices first and picks one here, then sends the revocation over the same link, so
// both answers come from the same agent and share one deadline. Nothing is revoked unless exactly
// one device matches.
Outcome<int> revoke_command(const Options& options) {
    auto link = local_agent(options);
    if (!link) return fail(std::move(link).error());
    auto listed = link->ask_for<admin::reply::Devices>({admin::Request::Kind::Devices, ""});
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
    // Sends the id from the list rather than what the user typed, since that may have been a name.
    auto revoked = link->ask_for<admin::reply::Revoked>({admin::Request::Kind::Revoke, device.id});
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

namespace {

// Ctrl-C while an offer is open: the connection closes with the process,
// which withdraws the offer on the agent.
void withdraw_on_interrupt(int) {
    // A signal handler may call only async-signal-safe functions, hence write and _exit in place
    // of print and exit. The length leaves out the terminating null byte.
    constexpr char line[] = "\nkestrimon-ctl: pairing offer withdrawn\n";
    // Nothing is left to do if the line cannot be written; the fortified
    // write() insists that its result be looked at.
    if (::write(STDERR_FILENO, line, sizeof line - 1) < 0) ::_exit(kExitFailure);
    ::_exit(kExitFailure);
}

}  // namespace

// Opens an offer, shows it as a QR code and as a plain link, then stays connected until the agent
// reports how it ended. The link has to stay open all that time, because closing it withdraws the
// offer.
Outcome<int> pair_code_command(const Options& options) {
    auto link = local_agent(options);
    if (!link) return fail(std::move(link).error());
    // The handlers are in place before the offer is asked for, so an interrupt that comes while it
    // is being opened prints the notice too.
    struct sigaction action {};
    action.sa_handler = withdraw_on_interrupt;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    auto answer = link->ask({admin::Request::Kind::PairCode, ""});
    if (!answer) return fail(std::move(answer).error());
    const auto* offer = std::get_if<admin::reply::PairCode>(&*answer);
    if (offer == nullptr) return failure("the agent did not open a pairing offer");
    print(qr::to_terminal(offer->link) + "pair link " + printable(offer->link) + "\n");
    // Rounds up to whole minutes: 61 s gives 120 / 60 = 2, and 60 s gives 119 / 60 = 1.
    const std::uint64_t minutes = (offer->expires_in + 59) / 60;
    note("waiting for a phone to pair; the code expires in " + std::to_string(minutes) + " minute" +
         (minutes == 1 ? "" : "s") + "; Ctrl-C withdraws it");
    // Waits without a deadline, as the outcome depends on a person with a phone; the agent ends
    // the wait by reporting pairing, expiry, replacement or an error.
    auto outcome = link->next(true);
    if (!outcome) return fail(std::move(outcome).error());
    if (const auto* paired = std::get_if<admin::reply::Paired>(&*outcome)) {
        print("paired " + in_quotes(paired->name) + " (" + printable(paired->id) + ")\n");
        return 0;
    }
    if (std::holds_alternative<admin::reply::Expired>(*outcome)) {
        return failure("the pairing code expired; run kestrimon-ctl pair-code again");
    }
    if (std::holds_alternative<admin::reply::Replaced>(*outcome)) return failure("pairing offer replaced by a newer one");
    // This reply came straight from next, not through ask, so an Error hasn't been turned into a
    // failure yet.
    if (const auto* error = std::get_if<admin::reply::Error>(&*outcome)) return failure(error->message);
    return failure("unexpected answer from the agent");
}


}  // namespace kestrimon::ctl
