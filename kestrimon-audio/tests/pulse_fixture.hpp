// Tests against the real PulseAudio server named by KESTRIMON_PULSE_SERVER
// (scripts/services.sh start). A PulseTest points libpulse at it, lets a test
// add null sinks, and puts back the default sink, volumes and mutes it found.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrimon_audio::testing {

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error, without the last line break
};

// Runs a shell command line.
CommandResult run(const std::string& command);
// Runs pactl with these arguments; a failure fails the test.
std::string pactl(const std::string& arguments);

// The raw per-channel volumes of a sink, as pactl shows them.
std::vector<unsigned> sink_volumes(const std::string& sink);
bool sink_muted(const std::string& sink);
std::string default_sink();
// Sink names in the server's order.
std::vector<std::string> sink_names();

class PulseTest : public ::testing::Test {
protected:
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
