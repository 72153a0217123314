/*
 * Answers administration requests, one per line, on a Unix socket served by one thread and
 * io_context of its own. Service::start readies the folder, clears a dead socket, binds, restricts
 * and listens, then starts accept_loop, which spawns a session for each connection. A session
 * checks the peer's uid, then parses each line and sends what answer() returns, until the client
 * leaves or asks for a pairing offer; offer_pairing then holds the connection to its end. The
 * coroutines share the one admin thread and so need no lock among themselves; news from other
 * threads reaches them through an event subscription and a thread-safe channel.
 */
#include "admin/admin.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/agent.hpp"
#include "kestrimon/log.hpp"

namespace kestrimon::admin {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
// Operations awaited with this return their error code as a value instead of throwing, so a client
// that hangs up is handled by an ordinary branch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Pause after a failed accept (descriptors exhausted, for one) before the next.
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// Takes the number rather than reading errno, so a caller can save it before a clean-up call
// overwrites it.
std::string errno_text(int error) { return std::strerror(error); }

// The folder exists, is a real directory of this user, and only they can enter it.
Status prepare_folder(const std::filesystem::path& folder) {
    // mkdir both tests and creates in one step: success means this call made the folder, and only
    // an existing one needs the checks below.
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return fail("cannot create " + folder.string() + ": " + errno_text(errno));
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test.
    if (::lstat(folder.c_str(), &info) != 0) return fail("cannot read " + folder.string() + ": " + errno_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail(folder.string() + " is not a folder");
    // Checked before the chmod, which root could carry out on another user's folder as well.
    if (info.st_uid != ::geteuid()) {
        return fail(folder.string() + " belongs to uid " + std::to_string(info.st_uid) + ", not to this user");
    }
    // 077 picks the group and other bits: 0755 leaves 055 and is narrowed, 0700 leaves 0 and needs
    // no chmod.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return fail("cannot restrict " + folder.string() + " to its owner: " + errno_text(errno));
    }
    return {};
}

// True when something accepts connections on the socket at `path`.
bool answers(const std::filesystem::path& path) {
    // A socket file whose owner has died still exists, but connecting to it is refused; that is
    // what tells it from a live one.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct and the copy of at most size - 1 bytes keep the path terminated; start()
    // has already refused a path that would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The line lives in the coroutine's frame until the write has finished. A write error is dropped
// here: a session that goes on meets the broken connection at its next read.
asio::awaitable<void> send(stream_protocol::socket& socket, const Reply& reply) {
    const std::string line = reply_line(reply);
    co_await asio::async_write(socket, asio::buffer(line), kTuple);
}

// A pairing offer held open for one client: the offer's link goes out at
// once; then the first of a paired phone, the offer's expiry, a newer offer
// taking its place and the client going away ends it. However it ends, this
// offer (and only this one) is withdrawn.
asio::awaitable<void> offer_pairing(agent::Agent& agent, stream_protocol::socket& socket) {
    const auto executor = co_await asio::this_coro::executor;
    // Subscribed before the offer exists, so the pairing cannot slip by.
    agent::EventSubscription events = agent.subscribe();
    // The agent tells of a newer offer on the thread that made it, maybe
    // just as this one ends: the channel is thread-safe, shared with that
    // callback, and its one slot keeps the news until it is read.
    const auto replaced = std::make_shared<Signal>(executor, 1);
    // The callback holds the channel weakly, so a call that comes after this coroutine has ended
    // finds nothing to lock and does nothing.
    const agent::PairingCode code = agent.pairing().begin([weak = std::weak_ptr<Signal>(replaced)] {
        if (const auto held = weak.lock()) held->try_send(boost::system::error_code{});
    });
    // A destructor covers each co_return and also the destruction of a suspended coroutine when
    // the service stops. It is declared after `code`, which it refers to, and so runs before
    // `code` goes.
    struct Withdraw {
        agent::Agent& agent;
        const agent::PairingCode& code;
        ~Withdraw() { agent.pairing().cancel(code); }
    } withdraw{agent, code};

    // Rounded up, so 299.2 s left is told as 300. An offer already past its end gives 0, as a
    // negative count would turn into a huge unsigned number.
    const auto left = std::chrono::ceil<std::chrono::seconds>(code.expires - std::chrono::steady_clock::now());
    const std::uint64_t expires_in = left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
    // Named: GCC 12 frees a braced temporary with a string in it twice when
    // it stands inside a co_await expression.
    const reply::PairCode offer{code.link, expires_in};
    co_await send(socket, offer);

    // Of each event only the id of a paired phone matters here.
    const auto paired_id = [](const agent::Event& event) -> std::optional<std::string> {
        if (const auto* paired = std::get_if<agent::event::Paired>(&event)) return paired->device_id;
        return std::nullopt;
    };
    // Set to the offer's absolute end, so the time spent sending the link does not lengthen the
    // wait.
    asio::steady_timer expiry(executor, code.expires);
    char byte = 0;
    for (;;) {
        // The first of the four to finish cancels the others, and its place in the expression is
        // the index: 0 the client, 1 an event, 2 a newer offer, 3 the expiry. Errors count as
        // finishing too, since kTuple makes them plain results.
        auto woken = co_await (socket.async_read_some(asio::buffer(&byte, 1), kTuple) ||
                               events.async_receive_with(paired_id, kTuple) || replaced->async_receive(kTuple) ||
                               expiry.async_wait(kTuple));
        switch (woken.index()) {
            case 0:
                // Anything from the client, its end of the connection
                // included, means it no longer waits for this offer.
                co_return;
            case 1: {
                const auto& [error, item] = std::get<1>(woken);
                if (error || std::holds_alternative<agent::Closed>(item)) co_return;
                const auto* id = std::get_if<0>(&item);
                if (id == nullptr || !*id) continue;  // a lag, or another event
                // The event gave only the id, so the name comes from the registry; it stays empty
                // if the device has been revoked in between.
                reply::Paired done{**id, {}};
                for (const store::PairedDevice& device : agent.registry().devices()) {
                    if (device.id == done.id) done.name = device.name;
                }
                co_await send(socket, done);
                co_return;
            }
            case 2:
                co_await send(socket, reply::Replaced{});
                co_return;
            default:
                co_await send(socket, reply::Expired{});
                co_return;
        }
    }
}

// Runs detached, so it takes both arguments by value: its frame keeps the agent alive for answer()
// and offer_pairing(), which only borrow it.
asio::awaitable<void> session(std::shared_ptr<agent::Agent> agent, stream_protocol::socket socket) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel recorded these credentials when the peer connected; the client does not send them
    // and cannot choose them.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
        log::line("admin: refused a connection from uid " + std::to_string(peer.uid));
        co_await send(socket, error_reply("only the user who runs the agent may administer it"));
        co_return;
    }
    // Outlives one round of the loop because a read may take in more than one line; what follows
    // the newline is the start of the next request.
    std::string buffer;
    for (;;) {
        // The buffer may not grow past kMaxLine; once it is full without a newline the read ends
        // with not_found. No end of that request is known, so the connection cannot go on.
        const auto [error, length] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxLine),
                                                                     '\n', kTuple);
        if (error == asio::error::not_found) {
            co_await send(socket, error_reply("request longer than " + std::to_string(kMaxLine) + " bytes"));
            co_return;
        }
        // The end of the connection comes here too, so a last line without its newline is not
        // answered.
        if (error) co_return;
        // The length includes the newline: for "ab\n" it is 3, and the first 2 characters are
        // kept.
        const std::string line = buffer.substr(0, length - 1);
        buffer.erase(0, length);
        auto request = parse_request(line);
        if (!request) {
            co_await send(socket, error_reply("bad request: " + request.error()));
            continue;
        }
        // Caught before answer(), which refuses this kind. The connection ends with the offer,
        // whose wait reads and discards a byte from the client.
        if (request->kind == Request::Kind::PairCode) {
            co_await offer_pairing(*agent, socket);
            co_return;
        }
        // The next line is read only after this write, so replies come in the order of the
        // requests.
        co_await send(socket, answer(*agent, *request));
    }
}

asio::awaitable<void> accept_loop(stream_protocol::acceptor& acceptor, std::shared_ptr<agent::Agent> agent) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(kTuple);
        // The acceptor was cancelled or closed, so there is nothing left to accept.
        if (error == asio::error::operation_aborted) co_return;
        if (error) {
            asio::steady_timer pause(executor, kAcceptRetryDelay);
            co_await pause.async_wait(kTuple);
            continue;
        }
        // Each client gets a coroutine of its own, so an offer held open for minutes does not keep
        // others from connecting.
        asio::co_spawn(executor, session(agent, std::move(socket)), asio::detached);
    }
}

}  // namespace

// The accept loop and the thread hold addresses into this object, so it stays in one place on the
// heap while its owner moves. The acceptor follows `io`, which it is built on, and is destroyed
// before it.
struct Service::Impl {
    std::filesystem::path path;
    asio::io_context io{1};
    stream_protocol::acceptor acceptor{io};
    std::thread thread;
};

Result<std::unique_ptr<Service>, std::string> Service::start(std::shared_ptr<agent::Agent> agent,
                                                             const std::filesystem::path& folder) {
    if (const Status ready = prepare_folder(folder); !ready) return fail(ready.error());
    auto impl = std::make_unique<Impl>();
    impl->path = folder / socket_name(agent->registry().server_id());
    // The terminating zero needs a byte as well, so a path of exactly sizeof sun_path is already
    // too long.
    if (impl->path.native().size() >= sizeof(sockaddr_un::sun_path)) return fail(impl->path.string() + ": path too long");

    struct stat info {};
    // Whatever stands at the path is examined before it is removed: a file of another type stays,
    // and so does a socket that answers, since unlinking it would cut a running agent off from its
    // clients.
    if (::lstat(impl->path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) return fail(impl->path.string() + " exists and is not a socket");
        if (answers(impl->path)) return fail("another agent with this identity already listens on " + impl->path.string());
        ::unlink(impl->path.c_str());
    }

    boost::system::error_code error;
    impl->acceptor.open(stream_protocol(), error);
    if (!error) impl->acceptor.bind(stream_protocol::endpoint(impl->path.string()), error);
    if (error) return fail("cannot listen on " + impl->path.string() + ": " + error.message());
    // The folder keeps everyone else out already; the socket's own mode says
    // the same to anyone who looks, and holds if the folder is ever opened up.
    if (::chmod(impl->path.c_str(), 0600) != 0) {
        // unlink may change errno before the message is built.
        const int saved = errno;
        ::unlink(impl->path.c_str());
        return fail("cannot restrict " + impl->path.string() + ": " + errno_text(saved));
    }
    // Connections are refused until this call, so none gets in before the mode has been set.
    impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        ::unlink(impl->path.c_str());
        return fail("cannot listen on " + impl->path.string() + ": " + error.message());
    }

    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(impl->io, accept_loop(impl->acceptor, std::move(agent)), asio::detached);
    impl->thread = std::thread([io = &impl->io] {
        pthread_setname_np(pthread_self(), "admin");
        io->run();
    });
    return std::unique_ptr<Service>(new Service(std::move(impl)));
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() {
    // stop() makes run() return without waiting for open sessions. The join comes before the Impl
    // goes, so no coroutine is running when the sockets and suspended frames are destroyed.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    ::unlink(impl_->path.c_str());
}

const std::filesystem::path& Service::path() const { return impl_->path; }

std::unique_ptr<Service> open(std::shared_ptr<agent::Agent> agent) {
    auto started = Service::start(std::move(agent), runtime_folder());
    if (started) return std::move(*started);
    log::line("admin: " + started.error() + "; kestrimon-ctl devices, revoke and pair-code will not reach this agent");
    return nullptr;
}

Reply answer(agent::Agent& agent, const Request& request) {
    switch (request.kind) {
        case Request::Kind::Info: {
            const agent::Endpoint& endpoint = agent.endpoint();
            return reply::Info{.server_id = agent.registry().server_id(),
                               .name = endpoint.name,
                               .host = endpoint.host,
                               .port = endpoint.port,
                               .tls = endpoint.tls,
                               .fingerprint = agent.registry().fingerprint()};
        }
        case Request::Kind::Devices: {
            reply::Devices list;
            for (store::PairedDevice& device : agent.registry().devices()) {
                list.devices.push_back({std::move(device.id), std::move(device.name), device.paired_at});
            }
            return list;
        }
        case Request::Kind::Revoke: {
            // The revocation can succeed while saving it fails; the error text then travels in the
            // reply, and an empty one means it was saved.
            agent::Revocation revocation = agent.registry().revoke(request.device_id);
            if (!revocation) return error_reply("no paired device has the id " + request.device_id);
            return reply::Revoked{request.device_id, std::move(revocation.save_error)};
        }
        // An offer takes several replies over time, which a single return value cannot carry.
        case Request::Kind::PairCode:
            return error_reply("a pairing offer needs a connection of its own");
        case Request::Kind::ShowWindow:
            // The one way out of the switch for a known kind; the error after it is worded for
            // this case.
            if (!agent.window_available()) break;
            agent.emit(agent::event::ShowWindow{});
            return reply::Shown{};
    }
    return error_reply("this agent runs without a window (--headless)");
}

}  // namespace kestrimon::admin
