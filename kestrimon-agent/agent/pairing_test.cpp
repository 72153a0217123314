#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "agent/agent.hpp"
#include "agent/test_support.hpp"

namespace kestrimon::agent {
namespace {

using namespace testing;
using namespace std::string_literals;
using protocol::ErrorCode;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Clocks that move only when told to.
struct ManualClocks {
    std::shared_ptr<std::atomic<std::int64_t>> monotonic_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> wall_s = std::make_shared<std::atomic<std::int64_t>>(1765000000);

    Clocks clocks() const {
        return Clocks{
            .monotonic = [m = monotonic_ms] { return std::chrono::steady_clock::time_point(milliseconds(m->load())); },
            .wall = [w = wall_s] { return std::chrono::system_clock::time_point(seconds(w->load())); },
        };
    }
    void advance(milliseconds by) const { *monotonic_ms += by.count(); }
};

bool is_lower_hex(const std::string& text, std::size_t length) {
    return text.size() == length &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = f.create({"studio.local", "Studio", 47801, true}, time.clocks());
        ASSERT_TRUE(created) << created.error();
        agent = *created;
    }

    // Pairs with stderr captured; gives the result and what was printed.
    std::pair<Result<protocol::PairResponse, ErrorCode>, std::string> pair(std::string_view code,
                                                                          std::string_view name = "phone") {
        ::testing::internal::CaptureStderr();
        auto result = agent->pair(code, name);
        return {std::move(result), ::testing::internal::GetCapturedStderr()};
    }

    Fixture f;
    ManualClocks time;
    std::shared_ptr<Agent> agent;
};

TEST_F(Pairing, LinkCarriesEndpointServerIdCodeAndFingerprint) {
    const PairingCode offer = agent->begin_pairing();
    EXPECT_TRUE(is_lower_hex(offer.code, 32));
    EXPECT_EQ(offer.link, "kestrimon://pair?v=1&host=studio.local&port=47801&id=" + agent->server_id() +
                              "&code=" + offer.code + "&fp=" + agent->fingerprint());
    EXPECT_EQ(offer.expires, std::chrono::steady_clock::time_point(seconds(300)));

    // Plain HTTP: no fingerprint. Values go in as they are, unescaped.
    Fixture plain_fixture;
    auto plain = plain_fixture.create({"odd host&x=1", "Odd", 8080, false});
    ASSERT_TRUE(plain);
    const PairingCode plain_offer = (*plain)->begin_pairing();
    EXPECT_EQ(plain_offer.link, "kestrimon://pair?v=1&host=odd host&x=1&port=8080&id=" + (*plain)->server_id() +
                                    "&code=" + plain_offer.code);
}

TEST_F(Pairing, RightCodePairsOnceAndTheDeviceIsListedLast) {
    auto events = agent->subscribe();
    const auto first = agent->begin_pairing();
    auto [response, printed] = pair(first.code, "  Living room phone  ");
    ASSERT_TRUE(response);
    EXPECT_TRUE(is_lower_hex(response->token, 64));
    EXPECT_EQ(response->server_id, agent->server_id());

    const auto devices = agent->devices();
    ASSERT_EQ(devices.size(), 1u);
    const store::PairedDevice& device = devices.back();
    EXPECT_TRUE(is_lower_hex(device.id, 16));
    EXPECT_EQ(device.name, "Living room phone");
    EXPECT_EQ(device.token_hash, store::sha256_hex(response->token));
    EXPECT_EQ(device.paired_at, 1765000000u);
    EXPECT_EQ(printed, "paired device " + device.id + "\n");
    EXPECT_EQ(drain(events), (std::vector<std::string>{"devicesChanged", "paired " + device.id}));

    // Saved: the stored file knows the hash, never the token.
    const std::string stored = read_file(f.store_path());
    EXPECT_NE(stored.find(device.token_hash), std::string::npos);
    EXPECT_EQ(stored.find(response->token), std::string::npos);
    EXPECT_EQ(f.probe->saves, 2);

    // The code is used up.
    EXPECT_EQ(pair(first.code).first.error(), ErrorCode::BadCode);

    // A second phone goes after the first; a clock before 1970 gives 0.
    *time.wall_s = -5;
    const auto second = agent->begin_pairing();
    ASSERT_TRUE(pair(second.code, "\t").first);
    const auto both = agent->devices();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], device);
    EXPECT_EQ(both[1].name, "iPhone");
    EXPECT_EQ(both[1].paired_at, 0u);
}

TEST_F(Pairing, NoOfferOrCancelledOfferRefuses) {
    EXPECT_EQ(pair("").first.error(), ErrorCode::BadCode);
    const auto offer = agent->begin_pairing();
    agent->cancel_pairing();
    EXPECT_EQ(pair(offer.code).first.error(), ErrorCode::BadCode);
    EXPECT_TRUE(agent->devices().empty());
}

TEST_F(Pairing, NineWrongCodesAreForgivenTheTenthDiscardsTheOffer) {
    const auto offer = agent->begin_pairing();
    std::string upper = offer.code;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> wrong = {upper, offer.code + " ", offer.code.substr(1), "", std::string(32, '0')};
    for (int i = 0; i < 9; ++i) {
        auto [result, printed] = pair(wrong[i % wrong.size()]);
        EXPECT_EQ(result.error(), ErrorCode::BadCode);
        EXPECT_EQ(printed, "");
    }
    EXPECT_TRUE(pair(offer.code).first);

    const auto next = agent->begin_pairing();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(pair("wrong").second, "");
    auto [tenth, printed] = pair("wrong");
    EXPECT_EQ(tenth.error(), ErrorCode::BadCode);
    EXPECT_EQ(printed, "pairing: too many wrong codes, code discarded\n");
    EXPECT_EQ(pair(next.code).first.error(), ErrorCode::BadCode);
    EXPECT_EQ(agent->devices().size(), 1u);
}

TEST_F(Pairing, ANewOfferReplacesTheOldOneAndOldCodesCountAgainstIt) {
    const auto old_offer = agent->begin_pairing();
    const auto new_offer = agent->begin_pairing();
    EXPECT_NE(old_offer.code, new_offer.code);
    EXPECT_EQ(pair(old_offer.code).first.error(), ErrorCode::BadCode);
    for (int i = 0; i < 8; ++i) (void)pair("wrong");
    EXPECT_EQ(pair("wrong").second, "pairing: too many wrong codes, code discarded\n");
    EXPECT_EQ(pair(new_offer.code).first.error(), ErrorCode::BadCode);
}

TEST_F(Pairing, OfferExpiresAfterThreeHundredSeconds) {
    const auto offer = agent->begin_pairing();
    time.advance(seconds(300) - milliseconds(1));
    EXPECT_TRUE(pair(offer.code).first);

    const auto late = agent->begin_pairing();
    time.advance(seconds(300));
    EXPECT_EQ(pair(late.code).first.error(), ErrorCode::BadCode);
    // The expired offer is gone, not just out of date.
    time.advance(-seconds(600));
    EXPECT_EQ(pair(late.code).first.error(), ErrorCode::BadCode);
    EXPECT_EQ(agent->devices().size(), 1u);
}

TEST_F(Pairing, TwoPhonesPresentingOneCodeAtOncePairOneDevice) {
    for (int round = 0; round < 50; ++round) {
        const auto offer = agent->begin_pairing();
        std::atomic<int> paired{0};
        std::latch start(2);
        ::testing::internal::CaptureStderr();
        std::vector<std::thread> phones;
        for (int p = 0; p < 2; ++p) {
            phones.emplace_back([&] {
                start.arrive_and_wait();
                if (agent->pair(offer.code, "phone")) ++paired;
            });
        }
        for (auto& phone : phones) phone.join();
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(paired, 1) << "round " << round;
    }
    EXPECT_EQ(agent->devices().size(), 50u);
}

TEST_F(Pairing, TokensAuthenticateOnlyExactly) {
    const auto offer = agent->begin_pairing();
    auto [response, printed] = pair(offer.code);
    ASSERT_TRUE(response);
    const std::string token = response->token;
    const std::string id = agent->devices().front().id;
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_EQ(agent->authenticate(token), id);
    for (const std::string& other : {token + " ", " " + token, upper, token.substr(1), std::string(),
                                     agent->devices().front().token_hash}) {
        EXPECT_EQ(agent->authenticate(other), std::nullopt) << other;
    }
    EXPECT_EQ(printed.find(token), std::string::npos);
}

TEST_F(Pairing, RevokeRemovesSavesAndAnnouncesOnce) {
    const auto offer = agent->begin_pairing();
    auto [response, printed] = pair(offer.code);
    ASSERT_TRUE(response);
    const std::string id = agent->devices().front().id;
    const std::string hash = agent->devices().front().token_hash;
    auto events = agent->subscribe();
    const int saves = f.probe->saves;
    // What connections and sessions that checked the token earlier ask.
    EXPECT_TRUE(agent->still_paired(id));
    EXPECT_TRUE(agent->still_paired(id, hash));
    EXPECT_FALSE(agent->still_paired(id, hash.substr(1)));
    EXPECT_FALSE(agent->still_paired(id.substr(1)));
    EXPECT_FALSE(agent->still_paired(""));

    EXPECT_TRUE(agent->revoke(id));
    EXPECT_FALSE(agent->still_paired(id));
    EXPECT_FALSE(agent->still_paired(id, hash));
    EXPECT_EQ(drain(events), (std::vector<std::string>{"devicesChanged", "revoked " + id}));
    EXPECT_EQ(f.probe->saves, saves + 1);
    EXPECT_EQ(agent->authenticate(response->token), std::nullopt);
    EXPECT_TRUE(agent->devices().empty());
    auto reloaded = store::FileStore(f.store_path()).load();
    ASSERT_TRUE(reloaded && reloaded->has_value());
    EXPECT_TRUE((*reloaded)->devices.empty());

    EXPECT_FALSE(agent->revoke(id));
    EXPECT_FALSE(agent->revoke(""));
    EXPECT_EQ(drain(events), std::vector<std::string>{});
    EXPECT_EQ(f.probe->saves, saves + 1);
}

TEST_F(Pairing, PairedDevicesSurviveARestart) {
    const auto offer = agent->begin_pairing();
    auto [response, printed] = pair(offer.code, "Anna's iPhone");
    ASSERT_TRUE(response);
    const auto devices = agent->devices();
    agent.reset();
    auto restarted = f.create();
    ASSERT_TRUE(restarted);
    EXPECT_EQ((*restarted)->devices(), devices);
    EXPECT_EQ((*restarted)->authenticate(response->token), devices.front().id);
}

TEST_F(Pairing, FailedSavesAreReportedAndTheChangeStaysInMemory) {
    f.probe->save_error = "disk full";
    const auto offer = agent->begin_pairing();
    auto [response, printed] = pair(offer.code);
    ASSERT_TRUE(response);
    const std::string id = agent->devices().front().id;
    EXPECT_EQ(printed, "store: cannot save: disk full\npaired device " + id + "\n");
    EXPECT_EQ(agent->authenticate(response->token), id);

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(agent->revoke(id));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "store: cannot save: disk full\n");
    EXPECT_EQ(agent->authenticate(response->token), std::nullopt);
}

TEST(DeviceName, IsTrimmedStrippedOfControlsAndShortened) {
    const std::string letters100(100, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Living room phone  ", "Living room phone"},
        {"Anna's iPhone", "Anna's iPhone"},
        {"     ", "iPhone"},
        {"", "iPhone"},
        {"\x01\x02\x7f", "iPhone"},
        {"\xc2\x80\xc2\x9f", "iPhone"},  // C1 controls
        {"Living\troom", "Livingroom"},
        {"a\nb\rc\0d"s, "abcd"},
        {letters100, std::string(64, 'x')},
        // Every White_Space character is trimmed from both ends.
        {"\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000Jo\u3000\u00a0\u0085",
         "Jo"},
        // Inside the name white space stays; zero-width space is not White_Space.
        {"Jo\u00a0Lee", "Jo\u00a0Lee"},
        {"\u200bJo", "\u200bJo"},
        // Trimming comes first: a control character shields the space after it.
        {"\x01 Jo", " Jo"},
        // 64 scalar values, not bytes; counted after controls are dropped.
        {std::string(10, '\x01') + [] {
             std::string s;
             for (int i = 0; i < 70; ++i) s += "\u00e9";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 64; ++i) s += "\u00e9";
             return s;
         }()},
        {"\U0001F600 phone", "\U0001F600 phone"},
        // Bytes that are not UTF-8 become U+FFFD.
        {"Jo\xff", "Jo\ufffd"},
        {"\xc0\xafx", "\ufffd\ufffdx"},          // overlong
        {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // surrogate
        {"\xe2\x82", "\ufffd\ufffd"},            // cut short
        {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
    };
    for (const auto& [raw, cleaned] : cases) {
        EXPECT_EQ(clean_device_name(raw), cleaned) << ::testing::PrintToString(raw);
    }
}

}  // namespace
}  // namespace kestrimon::agent
