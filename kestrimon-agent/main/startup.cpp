#include "main/startup.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include "admin/admin.hpp"
#include "main/second_launch.hpp"
#include "agent/agent.hpp"
#include "audio/audio.hpp"
#include "audio/core_audio.hpp"
#include "menubar/module.hpp"
#include "qr/qr.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "system/system.hpp"
#include "kestrimon/log.hpp"

namespace kestrimon::startup {
namespace {

// Runs the server on a runtime of its own until it fails, or until `stop`
// ends it in order (sessions told that the agent goes away); the error's text.
Result<void, std::string> serve(std::uint16_t port, std::shared_ptr<agent::Agent> agent, std::stop_token stop) {
    const boost::asio::ip::tcp::endpoint address(boost::asio::ip::address_v4::any(), port);
    auto served = server::run_serve(address, std::move(agent), 0, std::move(stop));
    if (served) return {};
    return fail(std::move(served).error().message);
}

const char* signal_name(int number) {
    switch (number) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

// SIGTERM (systemctl stop, logout), SIGINT (Ctrl-C) and SIGHUP (the
// terminal closed) ask the agent to stop in order; a second one ends it at
// once, by the signal's default action. The signals are heard on a thread of
// their own, named "signals", so that the second one is heard while the
// agent is busy stopping. A signal that was ignored when the agent started
// (nohup, a shell's background job) stays ignored, as whoever started the
// agent so asked.
class SignalWatch {
public:
    explicit SignalWatch(std::stop_source stop) : stop_(std::move(stop)) {
        for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction current {};
            if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
            signals_.add(number);
        }
        wait();
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "signals");
            io_.run();
        });
    }
    ~SignalWatch() {
        io_.stop();
        thread_.join();
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    void wait() {
        signals_.async_wait([this](const boost::system::error_code& error, int number) {
            if (error) return;
            if (heard_) {
                std::fflush(stderr);
                std::signal(number, SIG_DFL);
                std::raise(number);
                std::_Exit(128 + number);  // not reached: the default action of these three ends the process
            }
            heard_ = true;
            log::line(std::string("kestrimon-agent: stopping on ") + signal_name(number) +
                       "; a second signal stops it at once");
            stop_.request_stop();
            wait();
        });
    }

    boost::asio::io_context io_{1};
    boost::asio::signal_set signals_{io_};
    std::stop_source stop_;
    bool heard_ = false;  // on the signal thread
    std::thread thread_;
};

// Blocks until `stop` is requested.
void wait_for(const std::stop_token& stop) {
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock hold(lock);
    never.wait(hold, stop, [] { return false; });
}

// Withdraws the advertisement, so that phones stop finding a server that
// is not there.
void withdraw(RegistrationSlot& slot) {
    const std::lock_guard hold(slot.lock);
    slot.registration.reset();
}

// The port to listen on. Port 0 asks the system for a free one, once, here:
// the agent advertises, links and reports the port it serves on, and a phone
// cannot reach port 0. Another program taking that port in the moment before
// the server binds it is reported as any port in use would be.
Result<std::uint16_t, std::string> choose_port(std::uint16_t asked) {
    if (asked != 0) return asked;
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor probe(context);
    boost::system::error_code ec;
    if (probe.open(boost::asio::ip::tcp::v4(), ec); !ec) {
        probe.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0), ec);
    }
    const boost::asio::ip::tcp::endpoint bound = ec ? boost::asio::ip::tcp::endpoint() : probe.local_endpoint(ec);
    if (ec) return fail("cannot find a free port: " + server::os_error(ec).message);
    return bound.port();
}

std::shared_ptr<audio::AudioBackend> make_backend(const cli::Options& options) {
    if (options.mock_audio) return std::make_shared<audio::MockAudio>();
    return audio::CoreAudio::create_system();
}

std::unique_ptr<store::Store> make_store(const cli::Options& options) {
    if (options.store) return std::make_unique<store::FileStore>(*options.store);
    return std::make_unique<store::KeychainStore>(kKeychainService, kKeychainAccount);
}

// Advertises the server and keeps the registration in the slot; a refused
// registration is reported and the agent serves on without it.
void advertise(const agent::Agent& agent, const std::string& server_id, const std::string& fingerprint,
               RegistrationSlot& slot) {
    const bonjour::TxtEntries entries{
        {"id", server_id},
        {"proto", "1"},
        {"tls", agent.endpoint().tls ? "1" : "0"},
        {"fp", fingerprint.substr(0, 16)},
    };
    auto registration = bonjour::register_service(agent.endpoint().port, entries);
    if (!registration) {
        log::line(bonjour::register_failed_line(registration.error()));
        return;
    }
    const std::lock_guard hold(slot.lock);
    slot.registration.emplace(std::move(*registration));
}

void report(const agent::Agent& agent, const std::string& server_id, const std::string& fingerprint) {
    const agent::Endpoint& endpoint = agent.endpoint();
    log::line(std::string("serving ") + (endpoint.tls ? "https" : "http") + "://" + endpoint.host + ":" +
               std::to_string(endpoint.port) + " as \"" + endpoint.name + "\"");
    log::line("server id " + server_id + ", cert sha256 " + fingerprint + ", " +
               std::to_string(agent.registry().devices().size()) + " paired device(s)");
}

// The tray module lies beside the program in a build folder, and in the
// private library folder of an installed program (KESTRIMON_TRAY_FOLDER,
// relative to the program's folder, so that the installed tree can move).
Result<std::filesystem::path, std::string> find_tray_module(const std::filesystem::path& folder) {
    const std::filesystem::path installed = (folder / KESTRIMON_TRAY_FOLDER).lexically_normal();
    for (const std::filesystem::path& candidate : {folder, installed}) {
        std::error_code error;
        if (std::filesystem::exists(candidate / menubar::kTrayModuleFile, error)) {
            return candidate / menubar::kTrayModuleFile;
        }
    }
    return fail(std::string(menubar::kTrayModuleFile) + " is in neither " + installed.string() + " nor " +
                folder.string());
}

// Opens the tray module and checks that it was built for this program; the
// error is the loader's text or the mismatch.
Result<const menubar::TrayEntry*, std::string> load_tray() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("cannot find the program's directory: " + error.message());
    auto found = find_tray_module(program.parent_path());
    if (!found) return fail(std::move(found).error());
    const std::string path = found->string();

    std::unique_ptr<void, int (*)(void*)> module(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), ::dlclose);
    if (!module) {
        const char* text = ::dlerror();
        return fail(text != nullptr ? std::string(text) : path + ": cannot be loaded");
    }
    ::dlerror();
    void* const symbol = ::dlsym(module.get(), menubar::kTrayEntryName);
    if (symbol == nullptr) {
        const char* text = ::dlerror();
        return fail(text != nullptr ? std::string(text) : path + ": no " + menubar::kTrayEntryName);
    }
    const menubar::TrayEntry* const entry = reinterpret_cast<menubar::TrayEntryFunction>(symbol)();
    if (entry->abi != menubar::kTrayAbi) {
        return fail(path + ": built for tray interface " + std::to_string(entry->abi) + ", this program uses " +
                    std::to_string(menubar::kTrayAbi));
    }
    if (entry->size != sizeof(menubar::TrayEntry)) {
        return fail(path + ": its entry table has " + std::to_string(entry->size) + " bytes, this program expects " +
                    std::to_string(sizeof(menubar::TrayEntry)));
    }
    // From here on the module stays loaded until the process ends: the menu
    // bar runs from it, and the server thread may report into it at any time.
    static_cast<void>(module.release());
    return entry;
}

// A change that could not be saved so far gets one more try before the
// agent goes; if that fails too, the line says what is lost.
void finish_saving(agent::Agent& agent) {
    if (const Status saved = agent.registry().save_pending(); !saved) {
        log::line("store: cannot save: " + saved.error() + "; the change is lost when the agent stops");
    }
}

// The tray: the server runs on a thread named "server"; the main thread
// belongs to the menu bar until the user quits or a signal stops the agent.
// Either way the server ends, the last save is made, the advertisement is
// withdrawn and the admin socket removed, on the server thread; a stop that
// came first (a signal) then ends the menu bar, whose end waits for all
// that before the process exits with status 0.
int run_menu_bar(const menubar::TrayEntry& tray, std::shared_ptr<agent::Agent> agent,
                 std::shared_ptr<RegistrationSlot> slot, std::unique_ptr<admin::Service> admin_socket,
                 std::stop_source stop, const cli::Options& options) {
    const std::uint16_t port = agent->endpoint().port;
    auto stopped = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = stopped->get_future().share();
    std::thread server([agent, slot, port, stop = stop.get_token(), stopped, admin_socket = std::move(admin_socket),
                        report_server_error = tray.report_server_error, quit = tray.quit]() mutable {
        pthread_setname_np(pthread_self(), "server");
        const Status served = serve(port, agent, stop);
        if (!served) {
            log::line("server on port " + std::to_string(port) + ": " + served.error());
            withdraw(*slot);
            report_server_error("Not listening on port " + std::to_string(port) + ": " + served.error());
            wait_for(stop);
        }
        finish_saving(*agent);
        withdraw(*slot);
        admin_socket.reset();
        stopped->set_value();
        quit();
    });
    server.detach();

    // Past the grace the server gives its connections, a stop that still has
    // not ended (a save on a hung disk) does not keep the process.
    const auto stop_in_order = [stop, done]() mutable {
        stop.request_stop();
        if (done.wait_for(server::kStopGrace + std::chrono::seconds(5)) != std::future_status::ready) {
            log::line("kestrimon-agent: the agent did not stop in time; leaving anyway");
        }
    };
    const Status shown = tray.run(std::move(agent), menubar::TrayStart{options.pair, cli::login_arguments(options)}, stop_in_order);
    if (!shown) {
        log::line(shown.error());
        return 1;
    }
    std::exit(0);
}

// The server on the calling thread; once it has stopped, the advertisement
// is withdrawn and the admin socket removed, in that order, and the agent
// goes with its last holder.
int run_headless(std::shared_ptr<agent::Agent> agent, std::shared_ptr<RegistrationSlot> slot,
                 std::unique_ptr<admin::Service> admin_socket, bool pair, std::stop_token stop) {
    const std::uint16_t port = agent->endpoint().port;
    if (pair) {
        const agent::PairingCode code = agent->pairing().begin();
        const std::string block = qr::to_terminal(code.link);
        std::fwrite(block.data(), 1, block.size(), stderr);
        log::line("pair link " + code.link);
    }
    const Status served = serve(port, agent, std::move(stop));
    finish_saving(*agent);
    withdraw(*slot);
    admin_socket.reset();
    agent.reset();
    slot.reset();
    if (!served) {
        log::line("server on port " + std::to_string(port) + ": " + served.error());
        return 1;
    }
    return 0;
}

}  // namespace

int run(const cli::Options& options) {
    // From here on a signal stops the agent in order.
    std::stop_source stop;
    const SignalWatch signals(stop);

    // The tray module and the display are checked before the identity is
    // loaded or anything advertised, so that a tray start that cannot work
    // touches nothing. A headless agent never opens the module.
    const menubar::TrayEntry* tray = nullptr;
    if (!options.headless) {
        auto loaded = load_tray();
        if (!loaded) {
            log::line("kestrimon-agent: cannot load the tray: " + loaded.error() +
                       "; use --headless to run without it");
            return 1;
        }
        tray = *loaded;
        if (!tray->display_available()) {
            log::line("kestrimon-agent: no display available for the tray icon; use --headless to run without one");
            return 1;
        }
    }

    // The backend outlives the agent: a change callback still running when
    // the agent goes away must not take the backend down with it.
    const std::shared_ptr<audio::AudioBackend> backend = make_backend(options);
    auto store = make_store(options);
    if (const Status claimed = store->claim(); !claimed) {
        // Launched again from the application menu: the running agent shows
        // its window, and that is all this start had to do.
        const std::optional<pid_t> holder = options.headless ? std::nullopt : holder_pid(claimed.error());
        const std::optional<std::string> refused = holder ? show_running_agent(*holder) : std::nullopt;
        if (holder && !refused) {
            log::line("kestrimon-agent: already running as pid " + std::to_string(*holder) + "; showing its window");
            return 0;
        }
        log::line("kestrimon-agent: " + claimed.error() + (refused ? " (its window: " + *refused + ")" : ""));
        return 1;
    }
    const auto port = choose_port(options.port);
    if (!port) {
        log::line("kestrimon-agent: " + port.error());
        return 1;
    }
    agent::Endpoint endpoint{system::local_host(), system::computer_name(), *port, !options.plain};

    auto created = agent::Agent::create(backend, std::move(store), std::move(endpoint));
    if (!created) {
        log::line("cannot load or create the identity: " + created.error());
        return 1;
    }
    std::shared_ptr<agent::Agent> agent = std::move(*created);

    const std::string fingerprint = agent->registry().fingerprint();
    const std::string server_id = agent->registry().server_id();
    auto slot = std::make_shared<RegistrationSlot>();
    advertise(*agent, server_id, fingerprint, *slot);
    report(*agent, server_id, fingerprint);
    // kestrimon-ctl's devices, revoke and pair-code reach the agent here.
    std::unique_ptr<admin::Service> admin_socket = admin::open(agent);

    if (tray != nullptr) {
        return run_menu_bar(*tray, std::move(agent), std::move(slot), std::move(admin_socket), stop, options);
    }
    return run_headless(std::move(agent), std::move(slot), std::move(admin_socket), options.pair, stop.get_token());
}

}  // namespace kestrimon::startup
