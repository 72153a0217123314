// Device-layer timings against a real PulseAudio server: what one snapshot,
// one output listing and one volume write cost, and how long a change takes
// to reach a watcher's channel. Talks to the server named by PULSE_SERVER
// (or KESTRIMON_PULSE_SERVER), changes the default sink's volume and puts it
// back.
//   kestrimon_audio_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrimon_audio/device.hpp"
#include "kestrimon_audio/pulse_hal.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace ka = kestrimon_audio;

void print(const char* what, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
    std::printf("%-36s median %8.1f us   p90 %8.1f us   max %8.1f us   (%zu rounds)\n", what, at(0.5), at(0.9),
                micros.back(), micros.size());
}

// Times `step` once per round; false from the step stops the bench.
bool measure(const char* what, int rounds, const std::function<bool()>& step) {
    std::vector<double> micros;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!step()) return false;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    print(what, std::move(micros));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    if (std::getenv("PULSE_SERVER") == nullptr && std::getenv("KESTRIMON_PULSE_SERVER") != nullptr) {
        setenv("PULSE_SERVER", std::getenv("KESTRIMON_PULSE_SERVER"), 1);
    }
    const auto hal = std::make_shared<ka::PulseHal>();
    const auto device = ka::default_output(hal);
    if (!device) {
        std::fprintf(stderr, "bench: no default output: %s\n", device.error().text().c_str());
        return 1;
    }
    const auto original = device->volume();
    std::printf("default output %s (%s), %d rounds\n", device->uid().c_str(), device->name().c_str(), rounds);

    bool ok = measure("snapshot (load default, volume, mute)", rounds, [&] {
        const auto current = ka::default_output(hal);
        return current && current->volume() && current->muted();
    });
    ok = ok && measure("output_devices", rounds, [&] { return static_cast<bool>(ka::output_devices(hal)); });
    int flip = 0;
    ok = ok && measure("set_volume", rounds, [&] {
        return static_cast<bool>(device->set_volume((++flip % 2) != 0 ? 0.3f : 0.6f));
    });

    auto watched = ka::Watcher::create(hal);
    if (!watched) {
        std::fprintf(stderr, "bench: cannot watch: %s\n", watched.error().text().c_str());
        return 1;
    }
    auto& changes = watched->second;
    ok = ok && measure("volume write until the watcher hears", rounds, [&] {
        if (!device->set_volume((++flip % 2) != 0 ? 0.3f : 0.6f)) return false;
        for (;;) {
            const auto next = changes.receive_for(std::chrono::seconds(5));
            if (next.status != ka::ChangeReceiver::Status::Received) return false;
            if (next.change == ka::Change::Volume) return true;
        }
    });
    if (original && *original) (void)device->set_volume(**original);
    if (!ok) {
        std::fprintf(stderr, "bench: a call failed\n");
        return 1;
    }
    return 0;
}
