// Tests against the real sound servers of scripts/services.sh start: the
// PulseAudio server named by KESTRIMON_PULSE_SERVER and the PipeWire server
// (pipewire-pulse) named by KESTRIMON_PIPEWIRE_SERVER. A PulseTest runs once
// on each: it points libpulse at the server, lets a test add null sinks, and
// puts back the default sink, volumes and mutes it found.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kestrimon/testkit/run.hpp"

namespace kestrimon_audio::testing {

using kestrimon::testkit::CommandResult;

// Runs a shell command line; its output holds standard output and error,
// without the last line breaks.
CommandResult run(const std::string& command);
// Runs pactl with these arguments; a failure fails the test.
std::string pactl(const std::string& arguments);

// The raw per-channel volumes of a sink, as pactl shows them.
std::vector<unsigned> sink_volumes(const std::string& sink);
bool sink_muted(const std::string& sink);
std::string default_sink();
// Sink names in the server's order.
std::vector<std::string> sink_names();

// One sound server the tests run against, and the variable that names it.
struct SoundServer {
    const char* name;
    const char* variable;
};
inline void PrintTo(const SoundServer& server, std::ostream* out) { *out << server.name; }
inline constexpr SoundServer kPulseAudio{"PulseAudio", "KESTRIMON_PULSE_SERVER"};
inline constexpr SoundServer kPipeWire{"PipeWire", "KESTRIMON_PIPEWIRE_SERVER"};

// Whether `done` holds within `timeout`, asked every millisecond: changes made
// with pactl reach a HAL's mirror through the server's change notification.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A PulseAudio server of a test's own, which it can stop (SIGSTOP), go on
// (SIGCONT), end and start again.
class PrivateServer {
public:
    PrivateServer();
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    std::string socket() const;
    std::string server() const;  // for PULSE_SERVER
    bool start();                // returns once it answers
    void pause();
    void resume();
    void stop();

private:
    std::string dir_;
    int pid_ = -1;
};

class PulseTest : public ::testing::TestWithParam<SoundServer> {
protected:
    bool on_pipewire() const { return GetParam().variable == kPipeWire.variable; }

    void SetUp() override;
    void TearDown() override;

    // Loads a null sink that TearDown unloads; returns its name. properties:
    // more sink properties, "key=value" separated by spaces.
    std::string add_null_sink(const std::string& name, const std::string& description,
                              const std::string& module_arguments = "", const std::string& properties = "");
    // Loads a module that TearDown unloads; returns its index.
    std::string load_module(const std::string& arguments);
    void unload_module(const std::string& module);

    std::string server_;

private:
    std::string saved_default_;
    std::vector<std::pair<std::string, std::vector<unsigned>>> saved_volumes_;
    std::vector<std::pair<std::string, bool>> saved_mutes_;
    std::vector<std::string> modules_;
};

}  // namespace kestrimon_audio::testing

// Runs the TEST_P cases of a PulseTest suite on both sound servers.
#define KESTRIMON_ON_BOTH_SOUND_SERVERS(suite)                                                             \
    INSTANTIATE_TEST_SUITE_P(, suite,                                                                      \
                             ::testing::Values(::kestrimon_audio::testing::kPulseAudio,                    \
                                               ::kestrimon_audio::testing::kPipeWire),                     \
                             [](const ::testing::TestParamInfo<::kestrimon_audio::testing::SoundServer>& info) { \
                                 return std::string(info.param.name);                                     \
                             })
