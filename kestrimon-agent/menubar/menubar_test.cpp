/*
 * Checks the menu's text helpers, the drawn and embedded icons, and a running menu bar driven by a
 * scripted toolkit in place of a desktop. The pure functions are tested with tables of inputs and
 * expected texts. In the menu bar tests a change to the agent becomes an event, the "ui-events"
 * thread posts it to the toolkit as a task, and the test's own thread runs that task. A test
 * therefore waits for the post, runs what is pending, and then compares the menu, window, alerts
 * and notifications the toolkit recorded. Clicks take the same route: they queue work that has no
 * effect until the pending tasks run.
 */
#include "menubar/mark.hpp"
#include "menubar/menubar.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "menubar/scripted_toolkit.hpp"
#include "menubar/test_agent.hpp"

namespace kestrimon::menubar {
namespace {

using namespace std::chrono_literals;
using Kind = ScriptedEntry::Kind;
using testing::make_test_agent;
using testing::TestAgent;

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string rather
// than an error, so a caller comparing two files must also check that one of them is not empty, or
// two missing files would count as equal.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Builds a state message as the agent would send it. std::nullopt for `volume` or `muted` means
// the value is not known, which the texts treat differently from 0 or false. The uid is the same
// for every message because the text helpers are judged by the output's name.
protocol::Message state(std::optional<float> volume, std::optional<bool> muted, std::string output = "Speakers") {
    protocol::message::State message;
    message.volume = volume;
    message.muted = muted;
    message.output.uid = "u";
    message.output.name = std::move(output);
    return message;
}

// Builds an error message with the Audio code. `text` is the bare message: the "Audio error: "
// prefix expected in the tests has to come from status_text.
protocol::Message audio_error(std::string text) {
    protocol::message::Error error;
    error.code = protocol::ErrorCode::Audio;
    error.message = std::move(text);
    return error;
}

TEST(StatusText, ShowsOutputAndLevelOrTheAudioError) {
    struct Case {
        protocol::Message message;
        std::string text;
        std::string_view title;
    };
    // The first rows fix the precedence: muted wins over a known level (0.8 with true reads
    // "muted"), an unknown muted value still shows the level, and without a volume the text says
    // so unless the output is muted. The rounding rows give 12.5 to 12, 37.5 to 38, 62.5 to 62 and
    // 87.5 to 88, so rounding halves upwards would fail on the first and third. The last two rows
    // are messages with no text of their own, yet they carry the "!" title.
    const Case cases[] = {
        {state(0.5f, false), "Speakers \u2013 50%", ""},
        {state(0.8f, true), "Speakers \u2013 muted", ""},
        {state(std::nullopt, true), "Speakers \u2013 muted", ""},
        {state(0.3f, std::nullopt), "Speakers \u2013 30%", ""},
        {state(std::nullopt, false), "Speakers \u2013 no volume control", ""},
        {state(std::nullopt, std::nullopt, "HDMI"), "HDMI \u2013 no volume control", ""},
        // volume × 100 in single precision, an exact half to the even neighbour
        {state(0.125f, false), "Speakers \u2013 12%", ""},
        {state(0.375f, false), "Speakers \u2013 38%", ""},
        {state(0.625f, false), "Speakers \u2013 62%", ""},
        {state(0.875f, false), "Speakers \u2013 88%", ""},
        {state(0.45f, false), "Speakers \u2013 45%", ""},
        {state(0.0f, false), "Speakers \u2013 0%", ""},
        {state(1.0f, false), "Speakers \u2013 100%", ""},
        {state(0.994f, false), "Speakers \u2013 99%", ""},
        {audio_error("the sound server went away"), "Audio error: the sound server went away", "!"},
        {protocol::message::Hello{}, "", "!"},
        {protocol::message::Outputs{}, "", "!"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(status_text(c.message), c.text);
        EXPECT_EQ(status_title(c.message), c.title) << c.text;
    }
    EXPECT_TRUE(shows_muted(state(0.8f, true)));
    // An unknown muted value counts as not muted, so the muted image needs a definite true.
    EXPECT_FALSE(shows_muted(state(0.8f, std::nullopt)));
    EXPECT_FALSE(shows_muted(audio_error("x")));
}

TEST(DateText, IsTheLocalDateOrAQuestionMark) {
    const char* saved = std::getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid once setenv
    // changes the variable. The optional keeps "not set" apart from "set to nothing", which
    // decides between setenv and unsetenv at the end.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(date_text(0), "1970-01-01");
    // 1741305600 is 20154 × 86400, exactly midnight in UTC, so a zone even one second to the west
    // already shows the previous day. That makes the pair of checks with UTC0 and EST5 sensitive
    // to a date computed in UTC by mistake.
    EXPECT_EQ(date_text(1741305600), "2025-03-07");  // 2025-03-07T00:00:00Z
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    EXPECT_EQ(date_text(1741305600), "2025-03-06");  // still the evening before, five hours west
    // The largest unsigned value does not fit a signed 64-bit time. Converted without a range
    // check it would become -1 and show a believable date at the end of 1969.
    EXPECT_EQ(date_text(18446744073709551615ull), "?");
    // This one does fit a signed 64-bit time, so it gets past a range check on the seconds. The
    // conversion itself has to fail: the year would be about 3.2 billion, while an int ends near
    // 2.1 billion, and that failure must be turned into "?".
    EXPECT_EQ(date_text(100000000000000000ull), "?");  // a year beyond what struct tm holds
    // Puts the zone back as it was. The tzset call after it is needed because the C library keeps
    // the zone it last parsed.
    if (before) {
        ::setenv("TZ", before->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

#include "menubar/status_icons.inc"

// Reads the chunk types of a PNG file.
std::vector<std::string> chunk_types(const unsigned char* png, std::size_t size) {
    std::vector<std::string> types;
    // Starts behind the 8-byte PNG signature. The condition guarantees that the four length bytes
    // and four type bytes read in the body lie inside the buffer, so a truncated file ends the
    // loop instead of reading past the end.
    for (std::size_t at = 8; at + 8 <= size;) {
        // The length is big-endian. The first byte is widened before the shift because a value of
        // 128 or more shifted by 24 would not fit an int; the other three bytes cannot reach that
        // far.
        const std::size_t length = (std::size_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        types.emplace_back(reinterpret_cast<const char*>(png + at + 4), 4);
        // A chunk takes 4 bytes of length, 4 of type, its data and 4 of checksum, hence 12 +
        // length. The header chunk at 8 has 13 bytes of data, so the next one starts at 8 + 12 +
        // 13 = 33.
        at += 12 + length;
    }
    return types;
}

TEST(ElideMiddle, KeepsBothEndsAroundAnEllipsisAndWholeCharacters) {
    struct Case {
        std::string name;
        std::size_t limit;
        std::string shown;
    };
    const std::string long_name = "Jo's iPhone 15 Pro Max from the kitchen drawer by the window sill";  // 65
    // The limit counts characters and includes the ellipsis. For the 65-character name and a limit
    // of 40, 39 characters remain: 20 from the start and 19 from the end, so the odd one goes to
    // the front. A limit of 5 leaves two on either side. The row with exactly 40 letters shows
    // that the limit itself still fits and nothing is replaced.
    const Case cases[] = {
        {"Jo_Phone_1", 40, "Jo_Phone_1"},
        {std::string(40, 'a'), 40, std::string(40, 'a')},
        {long_name, 40, "Jo's iPhone 15 Pro M\u2026 by the window sill"},
        {"abcdefghij", 5, "ab\u2026ij"},
        // Two-byte and four-byte characters count as one and are never cut.
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9\u2026\u00e9\u00e9"},
        {"\U0001F4F1\U0001F4F1\U0001F4F1\U0001F4F1", 3, "\U0001F4F1\u2026\U0001F4F1"},
        {"", 40, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(elide_middle(c.name, c.limit), c.shown) << c.name;
    }
}

TEST(Icon, BothImagesAreBlackTemplatesWithAntialiasedShapes) {
    const Image normal = icon(false);
    const Image muted = icon(true);
    for (const Image* image : {&normal, &muted}) {
        ASSERT_EQ(image->width, 44u);
        ASSERT_EQ(image->height, 44u);
        EXPECT_EQ(image->pixel_ratio, 2u);  // 22 points high
        // Four bytes per pixel with no padding between rows, 7744 in all. The loop below and
        // column_alpha index the data on that assumption, so a wrong size has to stop the test
        // here.
        ASSERT_EQ(image->rgba.size(), 44u * 44 * 4);
        std::set<int> alphas;
        for (std::size_t i = 0; i < image->rgba.size(); i += 4) {
            // The OR of the three colour bytes is zero just when all three are, so one comparison
            // proves the pixel black. The shape is carried by the alpha byte alone.
            ASSERT_EQ(image->rgba[i] | image->rgba[i + 1] | image->rgba[i + 2], 0) << "pixel " << i / 4;
            alphas.insert(image->rgba[i + 3]);
        }
        EXPECT_TRUE(alphas.contains(0));
        EXPECT_TRUE(alphas.contains(255));
        // Shapes drawn with hard edges would have just the two alpha values 0 and 255. More than
        // 20 different ones means that the edges really pass through intermediate levels.
        EXPECT_GT(alphas.size(), 20u) << "edges are anti-aliased";
    }
    EXPECT_NE(normal.rgba, muted.rgba);
    // Both share the chevron on the left; they differ on the right.
    auto column_alpha = [](const Image& image, unsigned x) {
        int sum = 0;
        // Adds up the alpha of one column from top to bottom. Rows are stored one after another,
        // so pixel (x, y) starts at (y × width + x) × 4 and its alpha is the fourth byte.
        for (unsigned y = 0; y < image.height; ++y) sum += image.rgba[(y * image.width + x) * 4 + 3];
        return sum;
    };
    // Compares columns 0 to 19 of 44 by their sums, which is enough to notice a shape that moved
    // or changed thickness on the left between the two images.
    for (unsigned x = 0; x < 20; ++x) EXPECT_EQ(column_alpha(normal, x), column_alpha(muted, x)) << x;
}

TEST(Icon, EmbeddedFilesCarrySrgbAndExifAndMatchTheirGenerator) {
    const std::string generated = std::string(KESTRIMON_BINARY_DIR) + "/menubar-icons.inc";
    const std::string hicolor = std::string(KESTRIMON_BINARY_DIR) + "/menubar-hicolor";
    // Runs the generator as a separate program that writes the include file and the icon tree into
    // the build directory. A status other than 0 ends the test, since the comparisons below would
    // then read missing files or ones left from an earlier run.
    ASSERT_EQ(std::system((std::string(MAKE_ICONS) + " " + generated + " " + hicolor).c_str()), 0);
    const auto read = [](const std::string& path) { return read_file(path); };
    const std::string committed =
        read(std::string(KESTRIMON_SOURCE_DIR) + "/kestrimon-agent/menubar/status_icons.inc");
    // A missing file reads as an empty string. Without this check, a missing committed file and an
    // empty generated one would compare equal.
    EXPECT_FALSE(committed.empty());
    EXPECT_EQ(read(generated), committed) << "run menubar_make_icons to refresh status_icons.inc";

    // The application icon in the source tree is the generator's too: the
    // SVG and one PNG per size.
    const std::string committed_icons = std::string(KESTRIMON_SOURCE_DIR) + "/data/icons/hicolor";
    // Paths relative to the icon tree, used for both the generated and the committed copy, so an
    // icon added to the generator is compared once it is listed here.
    std::vector<std::string> files{"scalable/apps/com.trellowen.kestrimon.agent.svg"};
    // The empty suffix stands for the ordinary symbolic icon; the other two are its muted and
    // error variants.
    for (const char* state : {"", "-muted", "-error"}) {
        files.push_back(std::string("symbolic/apps/com.trellowen.kestrimon.agent") + state + "-symbolic.svg");
    }
    for (const unsigned size : kAppIconSizes) {
        files.push_back(std::to_string(size) + "x" + std::to_string(size) + "/apps/com.trellowen.kestrimon.agent.png");
    }
    for (const std::string& file : files) {
        const std::string made = read(hicolor + "/" + file);
        EXPECT_FALSE(made.empty()) << file;
        EXPECT_EQ(made, read(committed_icons + "/" + file)) << "run menubar_make_icons <inc> data/icons/hicolor: " << file;
    }
    const Image app = draw_app_icon(48);
    EXPECT_EQ(app.rgba[3], 0) << "transparent corners";
    // Row 24, column 2 of a 48-pixel image: halfway down and close to the left edge, where the
    // square must not have begun. The check that follows looks at row 4, column 24, which must
    // already be fully opaque, so the top margin is at most 4 pixels there.
    EXPECT_EQ(app.rgba[(24 * 48 + 2) * 4 + 3], 0) << "a margin around the square";
    EXPECT_EQ(app.rgba[(4 * 48 + 24) * 4 + 3], 255);

    // The size is taken with sizeof next to each array because the pair holds the image as a plain
    // pointer, from which the length can no longer be recovered.
    for (const auto& [png, size] : {std::pair{kNormalIconPng, sizeof kNormalIconPng},
                                    std::pair{kMutedIconPng, sizeof kMutedIconPng}}) {
        // Demands exactly these five chunks in this order, so an additional chunk or image data
        // split over two IDAT chunks fails as well.
        EXPECT_THAT(chunk_types(png, size), ::testing::ElementsAre("IHDR", "sRGB", "eXIf", "IDAT", "IEND"));
        // Bytes 24 and 25 have fixed places: 8 bytes of signature, 4 of length, 4 of type, 4 of
        // width and 4 of height come before them.
        EXPECT_EQ(png[24], 8);  // bit depth
        EXPECT_EQ(png[25], 6);  // RGBA
    }
}

// ---- The running menu bar with the scripted toolkit ------------------------

class MenuBarTest : public ::testing::Test {
protected:
    // Builds a test agent and starts a menu bar on it. Options have to be complete before the
    // call, since the agent is created from them here. A test may call it again, which replaces
    // both the agent and the menu bar. It returns nothing because the ASSERT macros can be used
    // just in void functions.
    void start(testing::TestAgentOptions options = {}, bool pair = false) {
        // Gives the agent the toolkit's scripted clock, so advancing the toolkit moves the agent's
        // monotonic time by the same amount and nothing has to wait in real time.
        options.monotonic = [this] { return toolkit.now(); };
        test = make_test_agent(std::move(options));
        ASSERT_TRUE(test->agent);
        // The login item writes below the temporary directory, which keeps the tests away from the
        // autostart folder of whoever runs them.
        auto started = MenuBar::start(toolkit, test->agent, login::LoginItem(config.path(), "/usr/bin/kestrimon-agent"),
                                      pair);
        ASSERT_TRUE(started) << started.error();
        menubar = *started;
    }

    // Waits for `count` tasks from the "ui-events" thread, then runs them.
    void deliver(std::size_t count) {
        // Waiting comes before running because the events cross from another thread: running at
        // once could find an empty queue. The ten seconds are just an upper bound for a failing
        // test, as the wait ends when the tasks are there.
        ASSERT_TRUE(toolkit.wait_for_posts(count, 10s)) << "expected " << count << " forwarded events";
        toolkit.run_pending();
    }

    // Runs forwarded events until `done` holds.
    template <class Done>
    void settle_until(Done done) {
        // Runs first, tests `done` next and waits last, so a condition that already holds does not
        // wait for a post that will not come. Use this instead of deliver when the number of
        // events is not fixed or depends on timing; `done` is evaluated on the test's thread
        // between batches of tasks.
        for (toolkit.run_pending(); !done(); toolkit.run_pending()) {
            ASSERT_TRUE(toolkit.wait_for_posts(1, 10s)) << "the awaited event never came";
        }
    }

    // Pairs a device through the agent, as the pair route would.
    void pair_device(const std::string& name) {
        // Takes a fresh code and redeems it straight away, so no pair window is involved. The
        // agent answers with exactly two events, and waiting for both leaves the queue settled for
        // the checks that follow.
        const agent::PairingCode code = test->agent->pairing().begin();
        ASSERT_TRUE(test->agent->pairing().pair(code.code, name));
        deliver(2);  // devices-changed, paired
    }

    // Looks the item up in the menu that is installed now. Call it again after running tasks
    // instead of keeping the reference, because a rebuild puts a different menu in place.
    const ScriptedEntry& entry(const ItemId& id) {
        const ScriptedEntry* found = toolkit.menu()->find(id);
        EXPECT_NE(found, nullptr) << id;
        // Handed out when the item is missing, so the test records a failure and goes on with an
        // empty entry instead of dereferencing null. ASSERT cannot be used here because the
        // function returns a value.
        static const ScriptedEntry none;
        return found ? *found : none;
    }

    // Declared first so that it is destroyed last. Members go in reverse order: the menu bar lets
    // go first, then the agent, the directory and the toolkit, which has to outlive the menu bar.
    ScriptedToolkit toolkit;
    testkit::TempDir config;
    std::unique_ptr<TestAgent> test;
    std::shared_ptr<MenuBar> menubar;
};

// A menu as (kind, text, enabled) rows, submenus indented.
std::vector<std::string> rows(const ScriptedMenu& menu, const std::string& indent = "") {
    std::vector<std::string> out;
    for (const ScriptedEntry& e : menu.entries()) {
        std::string row = indent;
        switch (e.kind) {
            // The `continue` belongs to the loop, not the switch: a separator has no text, state
            // or shortcut to append.
            case Kind::Separator: out.push_back(indent + "---"); continue;
            case Kind::Item: row += "item "; break;
            case Kind::Check: row += std::string("check[") + (e.checked ? "x" : " ") + "] "; break;
            case Kind::Submenu: row += "submenu "; break;
        }
        // Text first, then the disabled mark, then the shortcut, so a quit row reads "item Quit
        // Kestrimon ^Q". The expected lists in the tests depend on this order.
        row += e.text + (e.enabled ? "" : " (disabled)");
        if (e.shortcut) row += std::string(" ^") + *e.shortcut;
        out.push_back(row);
        if (e.submenu) {
            // A submenu's rows follow its own row directly, indented by two more spaces, so the
            // flat list still shows which device a "Revoke…" belongs to.
            for (std::string& sub : rows(*e.submenu, indent + "  ")) out.push_back(std::move(sub));
        }
    }
    return out;
}

TEST_F(MenuBarTest, WithoutDevicesTheMenuSaysSo) {
    start();
    ASSERT_TRUE(toolkit.status.exists);
    EXPECT_EQ(toolkit.status.tooltip, "Kestrimon");
    EXPECT_EQ(toolkit.status.title, "");
    EXPECT_EQ(toolkit.status.image, icon(false));
    EXPECT_THAT(rows(*toolkit.menu()), ::testing::ElementsAre(  //
                                           "item MacBook Pro Speakers \u2013 50% (disabled)",
                                           "item Listening on studio.local:47801 (disabled)",  //
                                           "---",                                              //
                                           "item Pair iPhone\u2026",                           //
                                           "item No paired iPhones (disabled)",                //
                                           "---",                                              //
                                           "check[ ] Launch at Login",                          //
                                           "---",                                              //
                                           "item Quit Kestrimon ^Q"));
    // Every item has its own identifier.
    const Items& items = menubar->items();
    // Putting the five identifiers into a set removes duplicates, so a size of 5 means that no two
    // are equal. Clicks are told apart by identifier alone, and a shared one would trigger the
    // wrong action.
    const std::set<ItemId> ids{items.status, items.server, items.pair, items.login, items.quit};
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_TRUE(items.revoke.empty());
}

TEST_F(MenuBarTest, PlainHttpIsNamedInTheServerLine) {
    testing::TestAgentOptions plain;
    // Without TLS the address is the same but gains a suffix, so a person can see that the
    // connection is not encrypted.
    plain.tls = false;
    start(plain);
    EXPECT_EQ(entry(menubar->items().server).text, "Listening on studio.local:47801 (plain HTTP)");
}

TEST_F(MenuBarTest, PairedDevicesGetASubmenuEachInAgentOrder) {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    testing::TestAgentOptions two;
    // The first name contains an ampersand, which must reach the menu unchanged at this level. The
    // second device's pairing time is out of range and must give "Paired ?" while its submenu
    // stays complete, so the device can still be revoked.
    two.devices = {{.id = "aaaa000000000001", .name = "Kitchen & Hall", .token_hash = std::string(64, 'a'),
                        .paired_at = 1741305600},
                       {.id = "aaaa000000000002", .name = "Work phone", .token_hash = std::string(64, 'b'),
                        .paired_at = 18446744073709551615ull}};
    start(two);
    EXPECT_THAT(rows(*toolkit.menu()), ::testing::ElementsAre(  //
                                           "item MacBook Pro Speakers \u2013 50% (disabled)",
                                           "item Listening on studio.local:47801 (disabled)",  //
                                           "---",                                              //
                                           "item Pair iPhone\u2026",                           //
                                           "item Paired iPhones (disabled)",                   //
                                           "submenu Kitchen & Hall",                           //
                                           "  item Paired 2025-03-07 (disabled)",              //
                                           "  ---",                                            //
                                           "  item Revoke\u2026",                              //
                                           "submenu Work phone",                               //
                                           "  item Paired ? (disabled)",                       //
                                           "  ---",                                            //
                                           "  item Revoke\u2026",                              //
                                           "---",                                              //
                                           "check[ ] Launch at Login",                         //
                                           "---",                                              //
                                           "item Quit Kestrimon ^Q"));
    // The handles follow the order of the agent's devices and carry the device id, which is what
    // ties a click to one device even if two share a name.
    const auto& revoke = menubar->items().revoke;
    ASSERT_EQ(revoke.size(), 2u);
    EXPECT_EQ(revoke[0].device_id, "aaaa000000000001");
    EXPECT_EQ(revoke[0].device_name, "Kitchen & Hall");
    EXPECT_EQ(revoke[1].device_id, "aaaa000000000002");
    EXPECT_NE(revoke[0].item, revoke[1].item);
}

TEST_F(MenuBarTest, StateEventsUpdateTheLineAndSwapTheImageOnlyWhenMutedChanges) {
    start();
    // Empties the queue before the first change, so the deliver calls below wait for the events
    // under test and not for something left from the start.
    toolkit.run_pending();
    ASSERT_FALSE(menubar->muted_icon());

    test->agent->audio().apply(protocol::command::SetMuted{true});
    deliver(1);
    EXPECT_EQ(entry(menubar->items().status).text, "MacBook Pro Speakers \u2013 muted");
    EXPECT_EQ(toolkit.status.image, icon(true));
    EXPECT_EQ(toolkit.status.image_changes, 1);

    // The level changes while the output is muted. The event still arrives, but the line keeps
    // saying "muted" and the image is not set again, which the unchanged count of 1 shows.
    test->agent->audio().apply(protocol::command::SetVolume{0.125f});
    deliver(1);
    EXPECT_EQ(entry(menubar->items().status).text, "MacBook Pro Speakers \u2013 muted");
    EXPECT_EQ(toolkit.status.image_changes, 1) << "still muted: the image stays";

    test->agent->audio().apply(protocol::command::SetMuted{false});
    deliver(1);
    // The level set while muted appears now: 0.125 is 12.5 percent and rounds to the even 12.
    EXPECT_EQ(entry(menubar->items().status).text, "MacBook Pro Speakers \u2013 12%");
    EXPECT_EQ(toolkit.status.image, icon(false));
    EXPECT_EQ(toolkit.status.image_changes, 2);

    // Switching to an output without controls: outputs then state.
    test->agent->audio().apply(protocol::command::SelectOutput{"DisplayPort-1"});
    deliver(2);
    EXPECT_EQ(entry(menubar->items().status).text, "Monitor \u2013 no volume control");
    EXPECT_EQ(toolkit.status.menu_changes, 0) << "state changes never rebuild the menu";
}

TEST_F(MenuBarTest, AnAudioErrorShowsItsTextAndTheTitleMark) {
    start();
    // The error is sent through the agent's event channel without touching the audio itself, so
    // the real state is still there to be sent again further down. An error is not a muted state,
    // hence the image stays the normal one.
    test->agent->emit(agent::event::State{audio_error("the sound server went away")});
    deliver(1);
    EXPECT_EQ(entry(menubar->items().status).text, "Audio error: the sound server went away");
    EXPECT_EQ(toolkit.status.title, "!");
    EXPECT_EQ(toolkit.status.image_changes, 0) << "the normal image stays";

    test->agent->emit(agent::event::State{test->agent->audio().state_message()});
    deliver(1);
    EXPECT_EQ(toolkit.status.title, "");
    EXPECT_EQ(entry(menubar->items().status).text, "MacBook Pro Speakers \u2013 50%");
}

TEST_F(MenuBarTest, RevokeAsksFirstAndTheMenuFollowsTheAgent) {
    start();
    pair_device("Kitchen");
    pair_device("Work phone");
    ASSERT_EQ(menubar->items().revoke.size(), 2u);
    // Copied as a string because the handles are replaced when the menu is rebuilt after the
    // revocation.
    const std::string kitchen = menubar->items().revoke[0].device_id;

    // Cancelled: nothing changes.
    toolkit.alert_answers = {false};
    // The answer is scripted before the click, as the alert is asked and answered while the
    // pending tasks run. The device count afterwards proves that a refusal leaves the registry
    // alone.
    toolkit.activate(menubar->items().revoke[0].item);
    toolkit.run_pending();
    ASSERT_EQ(toolkit.alerts.size(), 1u);
    EXPECT_EQ(toolkit.alerts[0].message, "Revoke \u201cKitchen\u201d?");
    EXPECT_EQ(toolkit.alerts[0].informative,
              "The iPhone is disconnected now and has to be paired again to control this computer.");
    EXPECT_EQ(toolkit.alerts[0].confirm, "Revoke");
    EXPECT_EQ(test->agent->registry().devices().size(), 2u);

    // Confirmed: the agent forgets the device; the menu drops it when the
    // devices-changed event arrives.
    toolkit.alert_answers = {true};
    toolkit.activate(menubar->items().revoke[0].item);
    toolkit.run_pending();
    ASSERT_EQ(test->agent->registry().devices().size(), 1u);
    EXPECT_EQ(test->agent->registry().devices()[0].name, "Work phone");
    // The registry has already changed at this point, but the menu learns of it through an event
    // from another thread, so it has to be awaited.
    settle_until([&] { return menubar->items().revoke.size() == 1; });
    EXPECT_EQ(toolkit.menu()->find_text("Kitchen"), nullptr);
    EXPECT_NE(toolkit.menu()->find_text("Work phone"), nullptr);
    ASSERT_EQ(menubar->items().revoke.size(), 1u);
    EXPECT_NE(menubar->items().revoke[0].device_id, kitchen);
}

TEST_F(MenuBarTest, AServerErrorReplacesTheServerLineAlsoAfterARebuild) {
    start();
    // Reports from a second thread to exercise the cross-thread path. Joining before the tasks run
    // guarantees that the update is already queued; the lambda holds its own reference to the menu
    // bar.
    std::thread([bar = menubar] { bar->report_server_error("Not listening on port 47801: Address in use"); }).join();
    toolkit.run_pending();
    EXPECT_EQ(entry(menubar->items().server).text, "Not listening on port 47801: Address in use");

    pair_device("Kitchen");
    // Pairing sends two events but the menu is replaced once. The new menu must take over the
    // stored error and the current state, which the next two checks confirm.
    EXPECT_EQ(toolkit.status.menu_changes, 1);
    EXPECT_EQ(entry(menubar->items().server).text, "Not listening on port 47801: Address in use");
    EXPECT_EQ(entry(menubar->items().status).text, "MacBook Pro Speakers \u2013 50%");

    menubar->report_server_error("Not listening on port 47801: Permission denied");
    toolkit.run_pending();
    EXPECT_EQ(entry(menubar->items().server).text, "Not listening on port 47801: Permission denied");
}

TEST_F(MenuBarTest, AFallenBehindForwarderReReadsTheState) {
    start();
    toolkit.run_pending();
    // The "ui-events" thread takes the first event and then cannot post it
    // while 300 more arrive: it falls more than 256 behind.
    toolkit.hold_posts();
    test->agent->emit(agent::event::State{audio_error("event 0")});
    // Makes sure the thread has taken event 0 and is stuck posting it. Without this wait, event 0
    // could still be in the channel and the counts below would shift.
    ASSERT_TRUE(toolkit.wait_for_held_post(10s));
    for (int i = 1; i <= 300; ++i) {
        test->agent->emit(agent::event::State{audio_error("event " + std::to_string(i))});
    }
    toolkit.release_posts();
    // Two tasks come before the held events: event 0 and the notice of the lag. Of events 1 to 300
    // the newest 256 survive, 45 to 300, since 300 - 256 = 44 were dropped.
    ASSERT_TRUE(toolkit.wait_for_posts(2 + 256, 10s));

    toolkit.run_pending(1);
    EXPECT_EQ(entry(menubar->items().status).text, "Audio error: event 0");
    toolkit.run_pending(1);  // the lag: the state as the agent reads it now
    // The errors were merely emitted and the audio was untouched, so reading the state afresh
    // gives the speakers at 50%. This also proves that the lag is answered by reading the agent
    // and not by reusing the last message.
    EXPECT_EQ(entry(menubar->items().status).text, "MacBook Pro Speakers – 50%");
    toolkit.run_pending(1);  // then the oldest event still held
    EXPECT_EQ(entry(menubar->items().status).text, "Audio error: event 45");
    // Event 45 has been run already, which leaves 46 to 300, that is 255 tasks. The last one
    // decides what the line shows.
    EXPECT_EQ(toolkit.run_pending(), 255u);
    EXPECT_EQ(entry(menubar->items().status).text, "Audio error: event 300");
}

TEST_F(MenuBarTest, AServerErrorReportedBeforeTheMenuBarStartsIsKept) {
    // The server thread may fail before the menu bar exists.
    std::thread([] { report_server_error("Not listening on port 47801: Address in use"); }).join();
    start();
    // Until this call the free function has no menu bar to reach and holds on to the text. Making
    // this one current hands the text over as a posted task, so the line changes when the pending
    // tasks run.
    MenuBar::make_current(menubar);
    toolkit.run_pending();
    EXPECT_EQ(entry(menubar->items().server).text, "Not listening on port 47801: Address in use");
    std::thread([] { report_server_error("Not listening on port 47801: second"); }).join();
    toolkit.run_pending();
    EXPECT_EQ(entry(menubar->items().server).text, "Not listening on port 47801: second");
}

TEST_F(MenuBarTest, LaunchAtLoginTogglesTheAutostartEntry) {
    start();
    // A second object for the same entry, used to read the file's state independently of the menu
    // bar's own copy.
    const login::LoginItem item(config.path(), "/usr/bin/kestrimon-agent");
    const ItemId toggle = menubar->items().login;
    EXPECT_TRUE(entry(toggle).enabled);

    toolkit.activate(toggle);
    toolkit.run_pending();
    EXPECT_TRUE(item.is_enabled());
    EXPECT_TRUE(entry(toggle).checked);
    EXPECT_TRUE(toolkit.alerts.empty()) << "no approval is ever needed here";

    toolkit.activate(toggle);
    toolkit.run_pending();
    EXPECT_FALSE(item.is_enabled());
    EXPECT_FALSE(entry(toggle).checked);

    // A refused change is shown, and the mark shows the real state.
    std::filesystem::remove_all(config.path() / "autostart");
    // The temporary stream is closed at the end of the statement, leaving an ordinary file where a
    // directory is needed. Creating the entry below it must fail, which makes the refusal
    // repeatable without relying on permissions.
    std::ofstream(config.path() / "autostart") << "a file where the folder belongs";
    toolkit.activate(toggle);
    toolkit.run_pending();
    EXPECT_FALSE(entry(toggle).checked);
    ASSERT_EQ(toolkit.alerts.size(), 1u);
    EXPECT_EQ(toolkit.alerts[0].message, "Cannot change Launch at Login");
    EXPECT_THAT(toolkit.alerts[0].informative, ::testing::HasSubstr("Not a directory"));
    // No confirm label: this alert just informs and asks nothing.
    EXPECT_EQ(toolkit.alerts[0].confirm, std::nullopt);
}

TEST(MenuBarWithoutApplicationId, LaunchAtLoginIsDisabledAndUnchecked) {
    ScriptedToolkit toolkit;
    testkit::TempDir config;
    // An entry is there, but without an identifier it is not ours to show.
    ASSERT_TRUE(login::LoginItem(config.path(), "/usr/bin/kestrimon-agent").enable());
    auto test = make_test_agent();
    ASSERT_TRUE(test->agent);
    // The existing entry was enabled under the default identifier, while this login item has none.
    // An unchecked mark therefore comes from the missing identifier and not from a missing entry.
    auto menubar =
        MenuBar::start(toolkit, test->agent, login::LoginItem(config.path(), "/usr/bin/kestrimon-agent", std::nullopt),
                       false);
    ASSERT_TRUE(menubar);
    const ScriptedEntry* item = toolkit.menu()->find((*menubar)->items().login);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->enabled);
    EXPECT_FALSE(item->checked);
}

TEST(MenuBarStart, StartingLeavesTheLoginEntryAsThePersonEnabledIt) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> before;  // nothing: Launch at Login is off
    };
    // The arguments this agent was started with. One path contains a space, so the comparison by
    // is_current also depends on arguments being quoted and read back correctly.
    const std::vector<std::string> now{"--store", "/home/me/k store.json", "--port", "47900", "--mock-audio"};
    const Case cases[] = {
        {"off stays off", std::nullopt},
        {"on without arguments", std::vector<std::string>{}},
        {"on with another store", std::vector<std::string>{"--store", "/elsewhere.json", "--port", "47900"}},
        {"on and current", now},
    };
    for (const Case& c : cases) {
        ScriptedToolkit toolkit;
        testkit::TempDir config;
        const login::LoginItem running(config.path(), "/usr/bin/kestrimon-agent", std::string(login::kApplicationId),
                                       now);
        std::string before;
        // Tests whether the optional holds a list, not whether the list has elements: an empty
        // list means the entry is on and starts the agent without arguments.
        if (c.before) {
            ASSERT_TRUE(login::LoginItem(config.path(), "/usr/bin/kestrimon-agent",
                                         std::string(login::kApplicationId), *c.before)
                            .enable());
            // Kept byte for byte, so the later comparison notices a rewrite even if it would leave
            // the entry enabled.
            before = read_file(running.entry_path());
        }
        auto test = make_test_agent();
        ASSERT_TRUE(test->agent);
        auto menubar = MenuBar::start(toolkit, test->agent, running, false);
        ASSERT_TRUE(menubar) << c.name;
        EXPECT_EQ(running.is_enabled(), c.before.has_value()) << c.name;
        if (c.before) {
            EXPECT_EQ(read_file(running.entry_path()), before) << c.name << ": another agent's start rewrote it";
        }
        EXPECT_EQ(toolkit.menu()->find((*menubar)->items().login)->checked, c.before.has_value()) << c.name;
        // Turning it off and on again is what writes this agent's options.
        if (c.before) {
            // Two clicks: the first removes the entry, the second writes it anew with the running
            // agent's arguments. That is why is_current must hold afterwards, also in the rows
            // that began with other arguments.
            toolkit.activate((*menubar)->items().login);
            toolkit.run_pending();
            toolkit.activate((*menubar)->items().login);
            toolkit.run_pending();
            EXPECT_TRUE(running.is_current()) << c.name;
        }
    }
}

TEST_F(MenuBarTest, QuitEndsTheEventLoopAndUnknownItemsDoNothing) {
    start();
    toolkit.activate("no-such-item");
    toolkit.run_pending();
    EXPECT_FALSE(toolkit.quit_requested);
    EXPECT_TRUE(toolkit.alerts.empty());
    toolkit.activate(menubar->items().quit);
    EXPECT_FALSE(toolkit.quit_requested) << "activation only posts the work";
    toolkit.run_pending();
    EXPECT_TRUE(toolkit.quit_requested);
}

// ---- The main window and notifications ------------------------------------

TEST_F(MenuBarTest, WithoutATrayTheMainWindowOpensAfterTheGraceWithWhatTheMenuShows) {
    toolkit.tray = false;
    start();
    pair_device("Jo_Phone_1");
    // Goes to 2999 of the 3000 milliseconds, where the window must still be absent. The single
    // millisecond that follows reaches the limit exactly, so a comparison that demands more than
    // the grace would fail.
    toolkit.advance(kTrayGrace - 1ms);
    EXPECT_FALSE(toolkit.main_view) << "a tray may still come";
    toolkit.advance(1ms);
    ASSERT_TRUE(toolkit.main_view);
    EXPECT_TRUE(toolkit.main_view->visible);
    EXPECT_TRUE(menubar->window_open());
    const MainViewContent& shown = toolkit.main_view->content;
    EXPECT_EQ(shown.status, "MacBook Pro Speakers \u2013 50%");
    EXPECT_EQ(shown.server, "Listening on studio.local:47801");
    EXPECT_EQ(shown.volume, 0.5f);
    EXPECT_EQ(shown.muted, false);
    ASSERT_FALSE(shown.outputs.empty());
    // The window identifies the current output by uid, not by name. std::get throws if the agent's
    // message is not a state, which would end the test.
    EXPECT_EQ(shown.current_output, std::get<protocol::message::State>(test->agent->audio().state_message()).output.uid);
    ASSERT_EQ(shown.devices.size(), 1u);
    EXPECT_EQ(shown.devices[0].name, "Jo_Phone_1");
    EXPECT_THAT(shown.devices[0].paired, ::testing::MatchesRegex("Paired [0-9]{4}-[0-9]{2}-[0-9]{2}"));
    EXPECT_TRUE(shown.login_available);
    EXPECT_FALSE(shown.login_enabled);
}

TEST_F(MenuBarTest, WithATrayTheWindowOpensOnlyWhenAskedFor) {
    start();
    // Six seconds, twice the grace, so the window's absence is due to the tray and not to a timer
    // that has yet to run.
    toolkit.advance(kTrayGrace * 2);
    EXPECT_FALSE(toolkit.main_view);
    // A second launch of the program asks through the agent.
    test->agent->emit(agent::event::ShowWindow{});
    deliver(1);
    ASSERT_TRUE(toolkit.main_view);
    EXPECT_TRUE(toolkit.main_view->visible);
    EXPECT_EQ(toolkit.activations, 1);
    // Closed with a tray there: the icon is the way back, nothing to say.
    toolkit.main_view->click_close();
    toolkit.run_pending();
    EXPECT_TRUE(toolkit.notifications.empty());
    EXPECT_TRUE(toolkit.alerts.empty());
    test->agent->emit(agent::event::ShowWindow{});
    deliver(1);
    EXPECT_TRUE(toolkit.main_view->visible);
    EXPECT_EQ(toolkit.main_view->shown, 2);
}

TEST_F(MenuBarTest, TheWindowsControlsWorkThroughTheAgentAndItFollowsTheAgent) {
    start();
    menubar->show_window();
    ASSERT_TRUE(toolkit.main_view);
    // These are the callbacks the window's controls would call. Volume, mute and output go to a
    // separate thread that applies them, and the result returns as an event; hence the
    // settle_until after each one. The window is not updated directly from the control.
    MainViewEvents& events = toolkit.main_view->events;
    events.set_volume(0.25f);
    settle_until([&] { return toolkit.main_view->content.volume == 0.25f; });
    EXPECT_EQ(toolkit.main_view->content.status, "MacBook Pro Speakers \u2013 25%");
    EXPECT_EQ(entry(menubar->items().status).text, "MacBook Pro Speakers \u2013 25%") << "the menu follows too";
    events.set_muted(true);
    settle_until([&] { return toolkit.main_view->content.muted == true; });
    EXPECT_TRUE(menubar->muted_icon());
    // A copy, because the window's content is replaced when an event refreshes it.
    const std::vector<MainViewOutput> outputs = toolkit.main_view->content.outputs;
    ASSERT_GE(outputs.size(), 2u);
    // Picks an output that is not the current one: the second, or the first if the second is
    // already in use. Selecting the current output would meet the condition below without any
    // change.
    const std::string other = outputs[1].uid != toolkit.main_view->content.current_output ? outputs[1].uid : outputs[0].uid;
    events.select_output(other);
    settle_until([&] { return toolkit.main_view->content.current_output == other; });

    // Pair, Launch at Login, Revoke and Quit are the menu's own actions.
    events.pair();
    // These actions are posted to the main thread, so running the pending tasks is enough and no
    // event has to be awaited.
    toolkit.run_pending();
    EXPECT_TRUE(menubar->pair_window());
    events.toggle_login();
    toolkit.run_pending();
    EXPECT_TRUE(toolkit.main_view->content.login_enabled);
    EXPECT_TRUE(entry(menubar->items().login).checked);
    pair_device("Kitchen");
    ASSERT_EQ(toolkit.main_view->content.devices.size(), 1u);
    toolkit.alert_answers = {true};
    events.revoke(toolkit.main_view->content.devices[0].id, "Kitchen");
    toolkit.run_pending();
    ASSERT_EQ(toolkit.alerts.size(), 1u);
    EXPECT_EQ(toolkit.alerts[0].message, "Revoke \u201cKitchen\u201d?");
    settle_until([&] { return toolkit.main_view->content.devices.empty(); });
    events.quit();
    toolkit.run_pending();
    EXPECT_TRUE(toolkit.quit_requested);
}

TEST_F(MenuBarTest, WithoutATrayTheFirstCloseSaysHowToOpenItAgain) {
    // Each round starts a new menu bar, and with it the memory of having told the user is fresh.
    // The recorded notifications and alerts are cleared because the toolkit is shared by both
    // rounds.
    for (const bool service : {true, false}) {
        toolkit.tray = false;
        toolkit.notifications_answer = service;
        toolkit.notifications.clear();
        toolkit.alerts.clear();
        start();
        menubar->show_window();
        toolkit.main_view->click_close();
        toolkit.run_pending();
        EXPECT_FALSE(menubar->window_open());
        const std::string summary = "Kestrimon keeps running";
        if (service) {
            ASSERT_EQ(toolkit.notifications.size(), 1u);
            EXPECT_EQ(toolkit.notifications[0].summary, summary);
            EXPECT_THAT(toolkit.notifications[0].body, ::testing::HasSubstr("application menu"));
            EXPECT_TRUE(toolkit.alerts.empty());
        } else {
            // No notification service: an alert says it instead.
            ASSERT_EQ(toolkit.alerts.size(), 1u);
            EXPECT_EQ(toolkit.alerts[0].message, summary);
        }
        // Only the first time.
        menubar->show_window();
        toolkit.main_view->click_close();
        toolkit.run_pending();
        // Counts in whichever channel this round uses. Still 1 after the second close means that
        // nothing further was said.
        EXPECT_EQ(service ? toolkit.notifications.size() : toolkit.alerts.size(), 1u);
    }
}

TEST_F(MenuBarTest, PairingsRevocationsFromElsewhereAndFailuresAreNotified) {
    start();
    // Paired from the command line (no pair window here): told.
    pair_device("Jo_Phone_1");
    ASSERT_EQ(toolkit.notifications.size(), 1u);
    EXPECT_EQ(toolkit.notifications[0].summary, "Paired with Jo_Phone_1");
    // Paired from the pair window: the window closes, and says why.
    toolkit.activate(menubar->items().pair);
    toolkit.run_pending();
    // Copied while the window is open, since pairing with this code closes it and leaves nothing
    // to read the link from.
    const std::string link = menubar->pair_window()->code().link;
    ASSERT_TRUE(test->agent->pairing().pair(testing::link_code(link), "Window phone"));
    settle_until([&] { return !menubar->pair_window(); });
    ASSERT_EQ(toolkit.notifications.size(), 2u);
    EXPECT_EQ(toolkit.notifications[1].summary, "Paired with Window phone");

    // Revoked elsewhere: told, by name. Revoked here: not.
    std::string jo;
    for (const store::PairedDevice& device : test->agent->registry().devices()) {
        if (device.name == "Jo_Phone_1") jo = device.id;
    }
    // Revokes through the registry directly, past the menu bar, as another program's request
    // would. The name must still be known when the event arrives although the device is already
    // gone.
    ASSERT_TRUE(test->agent->registry().revoke(jo));
    settle_until([&] { return toolkit.notifications.size() == 3; });
    EXPECT_EQ(toolkit.notifications[2].summary, "\u201cJo_Phone_1\u201d was revoked");
    // The notification and the rebuilt menu may arrive in separate tasks, so the menu is awaited
    // on its own before its one remaining handle is used.
    settle_until([&] { return menubar->items().revoke.size() == 1; });
    toolkit.alert_answers = {true};
    toolkit.activate(menubar->items().revoke[0].item);
    toolkit.run_pending();
    settle_until([&] { return menubar->items().revoke.empty(); });
    // The count stays at 3 because the menu bar remembers the ids it revoked itself: the person
    // has just confirmed that step.
    EXPECT_EQ(toolkit.notifications.size(), 3u);

    // Refused pairing peers and changes that could not be saved.
    test->agent->emit(agent::event::CodesRefused{.peer = "192.0.2.7"});
    test->agent->emit(agent::event::Unsaved{.error = "cannot write /home/me/store.json: No space left on device"});
    settle_until([&] { return toolkit.notifications.size() == 5; });
    EXPECT_EQ(toolkit.notifications[3].summary, "Pairing refused");
    EXPECT_THAT(toolkit.notifications[3].body, ::testing::HasSubstr("192.0.2.7"));
    EXPECT_EQ(toolkit.notifications[4].summary, "A change to the paired iPhones was not saved");
    EXPECT_THAT(toolkit.notifications[4].body, ::testing::HasSubstr("No space left on device"));
}

TEST(MenuBarStart, RefusesAnyThreadButTheMain) {
    ScriptedToolkit toolkit;
    testkit::TempDir config;
    auto test = make_test_agent();
    ASSERT_TRUE(test->agent);
    std::thread([&] {
        auto menubar = MenuBar::start(toolkit, test->agent, login::LoginItem(config.path(), "/x"), false);
        // Refused with an error in the result. The captured references stay valid because the
        // thread is joined within the same statement.
        ASSERT_FALSE(menubar);
        EXPECT_EQ(menubar.error(), "the menu bar runs on the main thread");
    }).join();
    // The thread check has to come before anything is created, so a refused start leaves no status
    // item behind.
    EXPECT_FALSE(toolkit.status.exists);
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
    // A multiset, since several threads may bear the same name and the tests count them. It reads
    // Linux's per-thread directory; a thread that ends between the listing and the reading adds an
    // empty name, which does not disturb the counts.
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

// The thread ends with the menu bar, at once: dropping the menu bar cancels
// its wait for the next event, whether it has just started or has forwarded
// events and waits again.
TEST(MenuBarStart, EventsAreForwardedByAThreadNamedUiEventsThatEndsWithTheMenuBar) {
    const struct {
        const char* when;
        int events;  // forwarded before the drop
    } cases[] = {{"right after the start", 0}, {"after forwarding events", 3}};
    for (const auto& c : cases) {
        ScriptedToolkit toolkit;
        testkit::TempDir config;
        auto test = make_test_agent();
        ASSERT_TRUE(test->agent);
        // A baseline, so the checks measure the change this menu bar makes and not the total in
        // the process.
        const std::size_t before = thread_names().count("ui-events");
        auto menubar = MenuBar::start(toolkit, test->agent, login::LoginItem(config.path(), "/x"), false);
        ASSERT_TRUE(menubar);
        // Read directly after the start with no wait in between, so start must not return before
        // the thread exists and has taken its name.
        EXPECT_EQ(thread_names().count("ui-events"), before + 1) << c.when;
        toolkit.run_pending();
        for (int i = 0; i < c.events; ++i) test->agent->emit(agent::event::DevicesChanged{});
        if (c.events > 0) {
            // Once all the events are posted, the thread has done its forwarding and heads back to
            // waiting, which is the state the second case wants to interrupt.
            ASSERT_TRUE(toolkit.wait_for_posts(static_cast<std::size_t>(c.events), 10s)) << c.when;
        }
        const auto dropping = std::chrono::steady_clock::now();
        // Assigning an error to the result releases the menu bar it held. Its destructor stops and
        // joins the thread, so the time measured covers the whole shutdown; no event is sent that
        // could wake the thread.
        menubar = fail("dropped");
        EXPECT_LT(std::chrono::steady_clock::now() - dropping, 1s) << c.when;
        EXPECT_EQ(thread_names().count("ui-events"), before) << c.when;
    }
}

TEST(MenuBarStart, TasksLeftBehindDoNothingOnceTheMenuBarIsGone) {
    ScriptedToolkit toolkit;
    testkit::TempDir config;
    auto test = make_test_agent();
    ASSERT_TRUE(test->agent);
    auto menubar = MenuBar::start(toolkit, test->agent, login::LoginItem(config.path(), "/x"), true);
    ASSERT_TRUE(menubar);
    (*menubar)->report_server_error("gone");
    // Two tasks are queued by now: opening the pair window, requested by `true` at the start, and
    // the server line. Both outlive the menu bar they were meant for.
    menubar = fail("dropped");  // the menu bar and its "ui-events" thread end here
    EXPECT_FALSE(toolkit.status.exists);
    // Both tasks still run, so they are counted, but they hold the menu bar weakly, find it gone
    // and return. That no pair view was created shows the first had no effect.
    EXPECT_EQ(toolkit.run_pending(), 2u);
    EXPECT_TRUE(toolkit.pair_views.empty());
    // Events sent now reach nobody.
    test->agent->audio().apply(protocol::command::SetMuted{true});
    // Zero tasks this time, unlike the two above: with the forwarding thread joined, the event is
    // not even posted.
    EXPECT_EQ(toolkit.run_pending(), 0u);
}

}  // namespace
}  // namespace kestrimon::menubar
