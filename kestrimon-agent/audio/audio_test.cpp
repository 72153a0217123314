/*
 * Tests the error texts and the in-memory backend: its starting state, refused setters, selection
 * by uid, notifications and use from several threads. Each mock test builds its own MockAudio, so
 * no state passes between them. Results are mostly checked by reading a snapshot back after a
 * setter, or by what a watching callback recorded.
 */
#include "audio/audio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kestrimon::audio {
namespace {

// The last two fields are can_set_volume and can_mute. They are true here because the speakers
// start with a volume and a mute state, and false for the monitor, which starts with neither.
const Output kSpeakers{"BuiltInSpeakerDevice", "MacBook Pro Speakers", "builtin", true, true};
const Output kMonitor{"DisplayPort-1", "Monitor", "displayport", false, false};

TEST(AudioError, MessagesNameWhatIsMissing) {
    EXPECT_EQ(AudioError::no_control("volume").message(), "output has no volume control");
    EXPECT_EQ(AudioError::no_control("mute").message(), "output has no mute control");
    // The space shows that the uid goes into the text as given, without quotes.
    EXPECT_EQ(AudioError::unknown_output("x y").message(), "no output with uid x y");
    EXPECT_EQ(AudioError::other("device is gone").message(), "device is gone");
    EXPECT_EQ(AudioError::unknown_output("x").kind(), AudioError::Kind::UnknownOutput);
}

TEST(MockAudio, StartsWithSpeakersCurrentAndTwoOutputsInOrder) {
    MockAudio mock;
    const auto snap = mock.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(*snap, (AudioSnapshot{kSpeakers, 0.5f, false}));
    const auto list = mock.outputs();
    ASSERT_TRUE(list);
    // Comparing whole vectors checks the order as well as the records.
    EXPECT_EQ(*list, (std::vector<Output>{kSpeakers, kMonitor}));
}

TEST(MockAudio, OutputWithoutControlsRefusesSetters) {
    MockAudio mock;
    ASSERT_TRUE(mock.select_output("DisplayPort-1"));
    const auto snap = mock.snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(*snap, (AudioSnapshot{kMonitor, std::nullopt, std::nullopt}));

    const auto volume = mock.set_volume(0.3f);
    ASSERT_FALSE(volume);
    EXPECT_EQ(volume.error(), AudioError::no_control("volume"));
    const auto mute = mock.set_muted(true);
    ASSERT_FALSE(mute);
    EXPECT_EQ(mute.error(), AudioError::no_control("mute"));
    // A refused setter must not leave a value behind, as that would give the monitor a volume
    // control.
    EXPECT_EQ(mock.snapshot()->volume, std::nullopt);
}

TEST(MockAudio, UidMatchIsCaseSensitiveAndFailureKeepsCurrent) {
    MockAudio mock;
    const auto selected = mock.select_output("displayport-1");
    ASSERT_FALSE(selected);
    // The message repeats the uid as requested, in lower case, not the stored spelling.
    EXPECT_EQ(selected.error().message(), "no output with uid displayport-1");
    EXPECT_EQ(mock.snapshot()->output, kSpeakers);
}

TEST(MockAudio, EachOutputKeepsItsOwnVolumeAndMute) {
    MockAudio mock;
    ASSERT_TRUE(mock.set_volume(0.25f));
    ASSERT_TRUE(mock.set_muted(true));
    ASSERT_TRUE(mock.select_output("DisplayPort-1"));
    // Going to the monitor and back moves just the current index, so the speakers still hold 0.25
    // and muted.
    ASSERT_TRUE(mock.select_output("BuiltInSpeakerDevice"));
    EXPECT_EQ(*mock.snapshot(), (AudioSnapshot{kSpeakers, 0.25f, true}));
    // The mock stores what it is given; limiting is the caller's job.
    ASSERT_TRUE(mock.set_volume(1.5f));
    EXPECT_EQ(mock.snapshot()->volume, 1.5f);
}

TEST(MockAudio, NotifiesOnlyTheLatestCallbackAndOnlyOnSuccess) {
    MockAudio mock;
    std::vector<bool> a;
    std::vector<bool> b;
    mock.watch([&](Changed c) { a.push_back(c.outputs_changed); });

    ASSERT_TRUE(mock.set_volume(0.5f));  // same value still notifies
    ASSERT_TRUE(mock.set_muted(false));
    ASSERT_TRUE(mock.select_output("BuiltInSpeakerDevice"));
    ASSERT_FALSE(mock.select_output("nope"));
    // Volume and mute report false, selection reports true even for the output already current,
    // and the unknown uid adds no entry.
    EXPECT_EQ(a, (std::vector<bool>{false, false, true}));

    mock.watch([&](Changed c) { b.push_back(c.outputs_changed); });
    ASSERT_TRUE(mock.select_output("DisplayPort-1"));
    // The monitor is current now and has no controls, so both setters fail and b keeps its single
    // entry from the selection.
    ASSERT_FALSE(mock.set_volume(0.1f));
    ASSERT_FALSE(mock.set_muted(true));
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(b, (std::vector<bool>{true}));
}

// The receiver reads the state back from inside the callback; that must not
// deadlock, and must already see the change.
TEST(MockAudio, CallbackMayReadTheStateItWasToldAbout) {
    MockAudio mock;
    std::vector<AudioSnapshot> seen;
    // The mock runs the callback on the thread that called the setter, before the setter returns,
    // so seen needs no lock and is complete when it is checked.
    mock.watch([&](Changed) {
        seen.push_back(*mock.snapshot());
        (void)mock.outputs();
    });
    ASSERT_TRUE(mock.set_volume(0.75f));
    ASSERT_TRUE(mock.select_output("DisplayPort-1"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].volume, 0.75f);
    EXPECT_EQ(seen[1].output, kMonitor);
}

TEST(MockAudio, ConcurrentChangersEachNotifyOnce) {
    MockAudio mock;
    std::atomic<int> calls{0};
    mock.watch([&](Changed) {
        (void)mock.snapshot();
        calls.fetch_add(1);
    });
    constexpr int kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Threads 0 and 2 set volumes from 0 up to 0.998 while threads 1 and 3 flip mute,
                // so both setters compete for the same locks. The speakers stay current and have
                // both controls, so no call is refused.
                if (t % 2 == 0) {
                    (void)mock.set_volume(static_cast<float>(i) / kPerThread);
                } else {
                    (void)mock.set_muted(i % 2 == 0);
                }
            }
        });
    }
    // Each notification ends before its setter returns, so after the joins the count is final: 4
    // threads times 500 calls is 2000.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(calls.load(), 4 * kPerThread);
}

}  // namespace
}  // namespace kestrimon::audio
