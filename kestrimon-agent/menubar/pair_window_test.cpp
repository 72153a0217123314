/*
 * Drives the pair window through the menu bar and a test agent, with a scripted toolkit in place
 * of the desktop. Clicks queue work that run_pending() carries out; advance() moves the clock that
 * both the agent and the window's expiry check go by. The tests follow an offer through opening,
 * expiry, renewal, copying, closing and use by a device, checking what the view shows and whether
 * the agent still accepts the link.
 */
#include "menubar/pair_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "menubar/menubar.hpp"
#include "menubar/scripted_toolkit.hpp"
#include "menubar/test_agent.hpp"

namespace kestrimon::menubar {
namespace {

using namespace std::chrono_literals;
using testing::link_code;

// Written out rather than taken from instruction_text(), so that a change of the lifetime or the
// wording shows up as a failure.
constexpr std::string_view kInstruction =
    "Scan the code with the Camera app on your iPhone. It works once and expires in 5 minutes.";

class PairWindowTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use `menubar`
    // without checking it.
    void SetUp() override {
        testing::TestAgentOptions options;
        options.monotonic = [this] { return toolkit.now(); };
        test = testing::make_test_agent(std::move(options));
        ASSERT_TRUE(test->agent);
        auto started =
            MenuBar::start(toolkit, test->agent, login::LoginItem(config.path(), "/usr/bin/kestrimon-agent"), false);
        ASSERT_TRUE(started) << started.error();
        menubar = *started;
    }

    // Chooses "Pair iPhone…" and answers the window it shows.
    ScriptedPairView& open() {
        toolkit.activate(menubar->items().pair);
        toolkit.run_pending();
        EXPECT_FALSE(toolkit.pair_views.empty());
        return *toolkit.pair_views.back();
    }

    // Uses the link as a phone would: a success spends the offer and adds a device, so try a live
    // link only once the offer is no longer needed.
    bool pairs(const std::string& link) {
        return test->agent->pairing().pair(link_code(link), "Phone").has_value();
    }

    void expect_valid(const ScriptedPairView& view, const std::string& link) {
        EXPECT_EQ(view.message, kInstruction);
        EXPECT_EQ(view.link, link);
        EXPECT_EQ(view.image, qr_image(link));
        EXPECT_TRUE(view.copy_enabled);
    }

    // Needs an open window, whose code still holds the expired link: the expected tile takes its
    // size from there.
    void expect_expired(const ScriptedPairView& view) {
        EXPECT_EQ(view.message, "This code has expired. Click New Code to get another one.");
        EXPECT_EQ(view.link, "");
        // A tile of the code's size in place of the code, not the code faded.
        const Image code = qr_image(menubar->pair_window()->code().link);
        EXPECT_EQ(view.image, expired_image(code.width, code.pixel_ratio));
        EXPECT_NE(view.image, code);
        EXPECT_FALSE(view.copy_enabled);
    }

    // Declared first so that it is destroyed last: the agent's clock reads it, and the menu bar
    // was started on it.
    ScriptedToolkit toolkit;
    testkit::TempDir config;
    std::unique_ptr<testing::TestAgent> test;
    std::shared_ptr<MenuBar> menubar;
};

TEST_F(PairWindowTest, OpensWithTheQrCodeAndTheLinkOfAFreshOffer) {
    const ScriptedPairView& view = open();
    ASSERT_TRUE(menubar->pair_window());
    const agent::PairingCode& code = menubar->pair_window()->code();
    EXPECT_THAT(code.link, ::testing::StartsWith("kestrimon://pair?v=1&host=studio.local&port=47801&id=" +
                                                 test->agent->registry().server_id() + "&code=" + code.code));
    EXPECT_THAT(code.link, ::testing::EndsWith("&fp=" + test->agent->registry().fingerprint()));
    expect_valid(view, code.link);
    EXPECT_TRUE(view.visible);
    EXPECT_EQ(toolkit.activations, 1) << "the application comes to the front";
    // The QR image is the one of the link, at two pixels a point.
    EXPECT_EQ(view.image, qr_image(code.link));
    EXPECT_EQ(view.image.pixel_ratio, 2u);
    EXPECT_GE(view.image.width, 480u);
    EXPECT_EQ(view.image.width, view.image.height);
    // The code's expiry check, beside the start's look for a tray.
    EXPECT_EQ(toolkit.delayed_count(), 2u);
}

TEST_F(PairWindowTest, TheCodeExpiresOnScreenATenthOfASecondAfterItsOfferDoes) {
    const ScriptedPairView& view = open();
    const std::string link = view.link;
    // The 300 seconds are over, but the check is due at 300.1: at 300.099 the code still shows,
    // one millisecond later the tile does.
    toolkit.advance(300s + 99ms);
    expect_valid(view, link);
    toolkit.advance(1ms);
    expect_expired(view);
    EXPECT_FALSE(pairs(link));
}

TEST_F(PairWindowTest, NewCodeAfterExpiryRestoresTheWindowAndStartsANewFiveMinutes) {
    ScriptedPairView& view = open();
    const std::string first = view.link;
    toolkit.advance(301s);
    expect_expired(view);

    // The same view is filled again, so `view` stays good. The new lifetime counts from this click
    // at 301 seconds, which puts the second expiry on screen at 601.1.
    view.click_new_code();
    toolkit.run_pending();
    const std::string second = menubar->pair_window()->code().link;
    EXPECT_NE(second, first);
    expect_valid(view, second);
    EXPECT_EQ(view.image, qr_image(second));
    toolkit.advance(300s + 99ms);
    expect_valid(view, second);
    toolkit.advance(1ms);
    expect_expired(view);
}

TEST_F(PairWindowTest, AnOlderCodesCheckChangesNothingWhileTheNewCodeIsValid) {
    ScriptedPairView& view = open();
    const std::string first = view.link;
    toolkit.advance(200s);
    view.click_new_code();
    toolkit.run_pending();
    const std::string second = view.link;
    EXPECT_FALSE(pairs(first)) << "a new code replaces the old offer";

    // The clock reaches 301 seconds: past the first check at 300.1, well before the second code's
    // at 500.1.
    toolkit.advance(101s);  // the first code's check has run
    expect_valid(view, second);
    EXPECT_TRUE(pairs(second));
}

TEST_F(PairWindowTest, CopyLinkPutsExactlyTheLinkOnTheClipboard) {
    ScriptedPairView& view = open();
    toolkit.clipboard = "something older";
    view.click_copy_link();
    EXPECT_EQ(toolkit.clipboard, "something older") << "the button only posts the work";
    toolkit.run_pending();
    EXPECT_EQ(toolkit.clipboard, menubar->pair_window()->code().link);
}

TEST_F(PairWindowTest, ClosingTheWindowWithdrawsTheOffer) {
    ScriptedPairView& view = open();
    const std::string link = view.link;
    view.click_close();
    toolkit.run_pending();
    EXPECT_FALSE(menubar->pair_window());
    EXPECT_TRUE(view.destroyed);
    EXPECT_FALSE(pairs(link));
    // Tasks still queued for the old window do nothing.
    view.click_copy_link();
    view.click_new_code();
    // Set after the clicks and before their tasks run, so that a late copy would overwrite it.
    toolkit.clipboard = "kept";
    toolkit.run_pending();
    EXPECT_EQ(toolkit.clipboard, "kept");
    // Takes the clock past the closed window's expiry check, which must cope with finding no
    // window.
    toolkit.advance(301s);

    // The next window brings a new code.
    const ScriptedPairView& next = open();
    EXPECT_EQ(toolkit.pair_views.size(), 2u);
    EXPECT_NE(next.link, link);
    EXPECT_TRUE(pairs(next.link));
}

TEST_F(PairWindowTest, APairingDeviceClosesTheWindow) {
    const ScriptedPairView& view = open();
    ASSERT_TRUE(pairs(view.link));
    // The pairing reaches the menu bar as posted tasks. Running the queue before both have arrived
    // could leave the window open or the revoke list empty.
    ASSERT_TRUE(toolkit.wait_for_posts(2, 10s));  // devices-changed, paired
    toolkit.run_pending();
    EXPECT_TRUE(view.destroyed);
    EXPECT_FALSE(menubar->pair_window());
    ASSERT_EQ(menubar->items().revoke.size(), 1u);
    EXPECT_EQ(menubar->items().revoke[0].device_name, "Phone");
}

TEST_F(PairWindowTest, PairIphoneOnAnOpenWindowBringsItForwardWithItsCode) {
    const ScriptedPairView& view = open();
    const std::string link = view.link;
    toolkit.advance(60s);
    open();
    EXPECT_EQ(toolkit.pair_views.size(), 1u);
    EXPECT_EQ(view.brought_forward, 1);
    EXPECT_EQ(view.link, link);
    // By 60 seconds the start's look for a tray has run, which leaves one of the two delayed
    // tasks; a second check would make it two.
    EXPECT_EQ(toolkit.delayed_count(), 1u) << "no second expiry check";
    EXPECT_TRUE(pairs(link));
}

// Stands outside the fixture, which starts the menu bar with the pair flag off. No view exists
// until run() carries out the request.
TEST(PairWindowAtStart, ThePairFlagOpensTheWindowOnceTheLoopRuns) {
    ScriptedToolkit toolkit;
    testkit::TempDir config;
    auto test = testing::make_test_agent();
    ASSERT_TRUE(test->agent);
    auto menubar = MenuBar::start(toolkit, test->agent, login::LoginItem(config.path(), "/x"), true);
    ASSERT_TRUE(menubar);
    EXPECT_TRUE(toolkit.pair_views.empty());
    toolkit.run();
    ASSERT_EQ(toolkit.pair_views.size(), 1u);
    EXPECT_EQ(toolkit.pair_views[0]->message, kInstruction);
}

}  // namespace
}  // namespace kestrimon::menubar
