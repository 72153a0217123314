/*
 * Drives real sound servers from tests by running pactl in a shell, and leaves a shared server as
 * it was found. The free functions parse pactl's text and reach whichever server PULSE_SERVER
 * names in the test process. PulseTest sets that variable in SetUp, saves the default sink,
 * volumes and mutes, and restores them in TearDown after unloading the modules it recorded.
 * PrivateServer runs a pulseaudio process of its own in a temporary directory and leaves setting
 * PULSE_SERVER to the test.
 */
#include "pulse_fixture.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/wait.h>

#include <thread>


namespace kestrimon_audio::testing {

CommandResult run(const std::string& command) {
    CommandResult result = kestrimon::testkit::run(command + " 2>&1");
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result;
}

std::string pactl(const std::string& arguments) {
    const CommandResult result = run("pactl " + arguments);
    // Not fatal: the test goes on and the caller gets the error text as if it were the answer.
    EXPECT_EQ(result.status, 0) << "pactl " << arguments << ": " << result.out;
    return result.out;
}

std::vector<unsigned> sink_volumes(const std::string& sink) {
    const std::string text = pactl("get-sink-volume " + sink);
    // "Volume: front-left: 26214 /  40% / -23.88 dB,   front-right: ..."
    const std::string first_line = text.substr(0, text.find('\n'));
    // Wants digits between a colon and a slash: "front-left: 26214 /" yields 26214, while
    // "Volume:" has no digits after it and "40%" has no colon before it.
    static const std::regex channel(R"(:\s*(\d+)\s*/)");
    std::vector<unsigned> volumes;
    for (std::sregex_iterator it(first_line.begin(), first_line.end(), channel), end; it != end; ++it) {
        volumes.push_back(static_cast<unsigned>(std::stoul((*it)[1].str())));
    }
    return volumes;
}

bool sink_muted(const std::string& sink) { return pactl("get-sink-mute " + sink) == "Mute: yes"; }

std::string default_sink() { return pactl("get-default-sink"); }

std::vector<std::string> sink_names() {
    std::istringstream lines(pactl("list short sinks"));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index;
        std::string name;
        fields >> index >> name;
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Asks before looking at the clock, so even a zero timeout gets one check.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The process id keeps test processes running side by side apart. Instances within one process
// share the directory, so only one may exist at a time.
PrivateServer::PrivateServer()
    : dir_((std::filesystem::temp_directory_path() / ("kestrimon-pulse-" + std::to_string(getpid()))).string()) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/pulse.pa") << "load-module module-native-protocol-unix socket=" << socket()
                                      << " auth-anonymous=1\n"
                                         "load-module module-null-sink sink_name=private "
                                         "sink_properties=device.description=Private\n";
}

// The server goes first, since its socket and log are in the directory. The error_code overload
// keeps a failed removal from throwing out of a destructor.
PrivateServer::~PrivateServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string PrivateServer::socket() const { return dir_ + "/native"; }
std::string PrivateServer::server() const { return "unix:" + socket(); }

bool PrivateServer::start() {
    std::vector<std::string> args = {"pulseaudio", "-n", "-F", dir_ + "/pulse.pa", "--exit-idle-time=-1",
                                     "--daemonize=no", "--use-pid-file=no", "--log-target=file:" + dir_ + "/pulse.log"};
    std::vector<char*> argv;
    // argv points into args, so args must not change or go away before the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) return false;
    // Kept before the wait below, so that stop() still ends a server that never answered. Staying
    // in the foreground (--daemonize=no) makes this the server's own pid.
    pid_ = pid;
    // Ready once pactl gets an answer.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (run("PULSE_SERVER=" + server() + " pactl info").status == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void PrivateServer::pause() { kill(pid_, SIGSTOP); }
void PrivateServer::resume() { kill(pid_, SIGCONT); }

void PrivateServer::stop() {
    if (pid_ <= 0) return;
    // A stopped process acts on SIGTERM only once it continues; without this, waitpid would block
    // after pause().
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Makes a second stop() do nothing and lets start() be called again.
    pid_ = -1;
}

void PulseTest::SetUp() {
    const SoundServer sound = GetParam();
    const char* server = std::getenv(sound.variable);
    if (server == nullptr || *server == '\0') {
        GTEST_FAIL() << sound.variable << " is not set: run scripts/services.sh start and source "
                        "/tmp/kestrimon-services/env";
    }
    // Set only once the variable is known to be usable: an empty server_ tells TearDown that there
    // is nothing to restore.
    server_ = server;
    setenv("PULSE_SERVER", server, 1);
    const CommandResult info = run("pactl info");
    if (info.status != 0) GTEST_FAIL() << "no " << sound.name << " server at " << server_ << ": " << info.out;
    saved_default_ = default_sink();
    for (const std::string& sink : sink_names()) {
        saved_volumes_.emplace_back(sink, sink_volumes(sink));
        saved_mutes_.emplace_back(sink, sink_muted(sink));
    }
}

void PulseTest::TearDown() {
    if (server_.empty()) return;
    setenv("PULSE_SERVER", server_.c_str(), 1);
    // Newest first, so that a module built on an earlier sink goes before that sink. run, unlike
    // pactl, lets a failed cleanup pass without failing the test.
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) run("pactl unload-module " + *it);
    if (!saved_default_.empty()) run("pactl set-default-sink " + saved_default_);
    for (const auto& [sink, volumes] : saved_volumes_) {
        std::string arguments;
        // One value per channel keeps the balance: 26214 and 13107 become " 26214 13107".
        for (const unsigned volume : volumes) arguments += " " + std::to_string(volume);
        run("pactl set-sink-volume " + sink + arguments);
    }
    for (const auto& [sink, muted] : saved_mutes_) run("pactl set-sink-mute " + sink + (muted ? " 1" : " 0"));
}

std::string PulseTest::add_null_sink(const std::string& name, const std::string& description,
                                     const std::string& module_arguments, const std::string& properties) {
    // Single quotes are for the shell, double quotes for the module's argument parser. Inside them
    // spaces separate properties, so a description must have none, as in "device.description=USB
    // device.bus=usb".
    const std::string module = pactl("load-module module-null-sink sink_name=" + name +
                                     " 'sink_properties=\"device.description=" + description + " " + properties + "\"' " +
                                     module_arguments);
    if (!module.empty()) modules_.push_back(module);
    return name;
}

std::string PulseTest::load_module(const std::string& arguments) {
    const std::string module = pactl("load-module " + arguments);
    if (!module.empty()) modules_.push_back(module);
    return module;
}

void PulseTest::unload_module(const std::string& module) {
    pactl("unload-module " + module);
    // Forgotten here so that TearDown does not unload the index again.
    std::erase(modules_, module);
}

}  // namespace kestrimon_audio::testing
