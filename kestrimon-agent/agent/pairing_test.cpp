/*
 * Drives pairing end to end through an Agent: an offer is begun, a code is presented, and the
 * outcome is checked in the registry, on the event broadcast, on stderr and in the store file. The
 * Pairing tests share a fixture whose clocks stand still until a test moves them, so expiry and
 * pairing times are exact numbers; the retry test stands outside it and waits in real time for a
 * background thread. The store probe counts saves and can be told to refuse them. Events are
 * checked by subscribing, acting and then draining, so where a test subscribes decides which
 * events it sees. Name cleaning is tested apart, as a table of raw and expected names.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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
    // Held through a shared pointer so that the functions handed to the agent and the test look at
    // one counter; atomic because the agent's members may be called from several threads.
    std::shared_ptr<std::atomic<std::int64_t>> monotonic_ms = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> wall_s = std::make_shared<std::atomic<std::int64_t>>(1765000000);

    // The functions capture the counters, not this struct, so they stay valid for as long as an
    // agent keeps them, and a later advance shows at the agent's next reading.
    Clocks clocks() const {
        return Clocks{
            .monotonic = [m = monotonic_ms] { return std::chrono::steady_clock::time_point(milliseconds(m->load())); },
            .wall = [w = wall_s] { return std::chrono::system_clock::time_point(seconds(w->load())); },
        };
    }
    // A negative step is allowed: the expiry test turns the clock back to tell a deleted offer
    // from one that is merely out of date.
    void advance(milliseconds by) const { *monotonic_ms += by.count(); }
};

// The length is in characters, two for each random byte: an offer's code comes from 16 bytes and
// has 32, a token from 32 bytes and has 64.
bool is_lower_hex(const std::string& text, std::size_t length) {
    return text.size() == length &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The agent is declared last and so is released first, while the store fixture and the clocks it
// was built with still exist.
class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        // The true at the end turns TLS on, which is what puts a fingerprint in the link. A failed
        // assertion here makes gtest skip the test body, so the tests may use the agent without
        // checking it.
        auto created = f.create({"studio.local", "Studio", 47801, true}, time.clocks());
        ASSERT_TRUE(created) << created.error();
        agent = *created;
    }

    // Pairs with stderr captured; gives the result and what was printed.
    std::pair<Result<protocol::PairResponse, ErrorCode>, std::string> pair(std::string_view code,
                                                                          std::string_view name = "phone",
                                                                          std::string_view peer = {}) {
        ::testing::internal::CaptureStderr();
        // GoogleTest allows one stderr capture at a time in the process, so a test that captures
        // over a longer stretch, or pairs from several threads, calls the agent directly instead
        // of this helper.
        auto result = agent->pairing().pair(code, name, peer);
        return {std::move(result), ::testing::internal::GetCapturedStderr()};
    }

    Fixture f;
    ManualClocks time;
    std::shared_ptr<Agent> agent;
};

TEST_F(Pairing, LinkCarriesEndpointServerIdCodeAndFingerprint) {
    const PairingCode offer = agent->pairing().begin();
    EXPECT_TRUE(is_lower_hex(offer.code, 32));
    EXPECT_EQ(offer.link, "kestrimon://pair?v=1&host=studio.local&port=47801&id=" + agent->registry().server_id() +
                              "&code=" + offer.code + "&fp=" + agent->registry().fingerprint());
    // The manual clock starts at 0 and begin adds kPairingLifetime, so the expiry is exactly 300
    // s.
    EXPECT_EQ(offer.expires, std::chrono::steady_clock::time_point(seconds(300)));

    // Plain HTTP: no fingerprint. Values go in as they are, unescaped.
    Fixture plain_fixture;
    // The host holds a space and an ampersand on purpose: escaping either of them would change the
    // expected link below.
    auto plain = plain_fixture.create({"odd host&x=1", "Odd", 8080, false});
    ASSERT_TRUE(plain);
    const PairingCode plain_offer = (*plain)->pairing().begin();
    EXPECT_EQ(plain_offer.link, "kestrimon://pair?v=1&host=odd host&x=1&port=8080&id=" + (*plain)->registry().server_id() +
                                    "&code=" + plain_offer.code);
}

TEST_F(Pairing, RightCodePairsOnceAndTheDeviceIsListedLast) {
    // Subscribed before the pairing, so the drain further down gets everything it announces and
    // the exact order can be checked.
    auto events = agent->subscribe();
    const auto first = agent->pairing().begin();
    auto [response, printed] = pair(first.code, "  Living room phone  ");
    ASSERT_TRUE(response);
    EXPECT_TRUE(is_lower_hex(response->token, 64));
    EXPECT_EQ(response->server_id, agent->registry().server_id());

    const auto devices = agent->registry().devices();
    ASSERT_EQ(devices.size(), 1u);
    const store::PairedDevice& device = devices.back();
    // The id is made from 8 random bytes, hence 16 characters.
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
    // One save when the new identity was generated at start, one for the device.
    EXPECT_EQ(f.probe->saves, 2);

    // The code is used up.
    EXPECT_EQ(pair(first.code).first.error(), ErrorCode::BadCode);

    // A second phone goes after the first; a clock before 1970 gives 0.
    *time.wall_s = -5;
    const auto second = agent->pairing().begin();
    // A tab is white space, so trimming leaves nothing and the fallback name is used.
    ASSERT_TRUE(pair(second.code, "\t").first);
    const auto both = agent->registry().devices();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], device);
    EXPECT_EQ(both[1].name, "iPhone");
    // The wall clock stands at -5 s; converted straight to an unsigned number that would be a huge
    // time, so negative values become 0.
    EXPECT_EQ(both[1].paired_at, 0u);
}

TEST_F(Pairing, NoOfferOrCancelledOfferRefuses) {
    // With nothing pending, even an empty code is refused: acceptance needs an offer to compare
    // with.
    EXPECT_EQ(pair("").first.error(), ErrorCode::BadCode);
    const auto offer = agent->pairing().begin();
    agent->pairing().cancel();
    EXPECT_EQ(pair(offer.code).first.error(), ErrorCode::BadCode);
    EXPECT_TRUE(agent->registry().devices().empty());
}

TEST_F(Pairing, NineWrongCodesAreForgivenTheTenthRefusesThatAddressOnly) {
    const auto offer = agent->pairing().begin();
    std::string upper = offer.code;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Near misses of both kinds: the upper-case form and the zeros have the right length and reach
    // the byte comparison, the other three already fail on length. Nine rounds over five entries
    // present the first four twice and the zeros once.
    const std::vector<std::string> wrong = {upper, offer.code + " ", offer.code.substr(1), "", std::string(32, '0')};
    for (int i = 0; i < 9; ++i) {
        auto [result, printed] = pair(wrong[i % wrong.size()]);
        EXPECT_EQ(result.error(), ErrorCode::BadCode);
        EXPECT_EQ(printed, "");
    }
    // The count for the empty address stands at 9, one below kMaxWrongCodes, so the right code is
    // still compared and pairs.
    EXPECT_TRUE(pair(offer.code).first);

    // Ten wrong codes from one address: that address is refused, even with
    // the right code, and nothing more is printed for it; the offer stays
    // open for every other address.
    auto events = agent->subscribe();
    const auto next = agent->pairing().begin();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(pair("wrong", "phone", "127.0.0.2").second, "");
    // Eighteen wrong codes have now reached this offer, but only nine from each address. One count
    // for the whole offer would have refused at the first of these.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(pair("wrong", "phone", "::1").second, "");
    // This call takes the count from 9 to 10. Equality with the limit is what triggers the log
    // line and the event, so they come once for each refused address and offer.
    auto [tenth, printed] = pair("wrong", "phone", "127.0.0.2");
    EXPECT_EQ(tenth.error(), ErrorCode::BadCode);
    EXPECT_EQ(printed,
              "pairing: too many wrong codes from 127.0.0.2; that address is refused until this offer ends, which "
              "stays open for others\n");
    EXPECT_EQ(drain(events), std::vector<std::string>{"codesRefused 127.0.0.2"});
    // The refusal is checked before the code is compared, so a right code from this address
    // neither pairs nor uses up the offer, which ::1 can still take below.
    auto [refused, quiet] = pair(next.code, "phone", "127.0.0.2");
    EXPECT_EQ(refused.error(), ErrorCode::BadCode);
    EXPECT_EQ(pair("wrong", "phone", "127.0.0.2").second, "");
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(drain(events), std::vector<std::string>{});
    // Nine wrong codes from ::1 are forgiven; the right one pairs.
    auto [paired, line] = pair(next.code, "phone", "::1");
    ASSERT_TRUE(paired);
    // The device paired after the nine forgiven codes, and this one.
    EXPECT_EQ(agent->registry().devices().size(), 2u);

    // The next offer starts every address afresh; without an address the
    // callers share one count.
    const auto third = agent->pairing().begin();
    // This address was refused under the previous offer. The counts live inside the offer, so it
    // starts at 0 here, and nine wrong codes leave room for the right one.
    for (int i = 0; i < 9; ++i) (void)pair("wrong", "phone", "127.0.0.2");
    EXPECT_TRUE(pair(third.code, "phone", "127.0.0.2").first);
    const auto fourth = agent->pairing().begin();
    // No peer is passed, so these are counted under the empty string, which is a key like any
    // other and is refused at ten.
    for (int i = 0; i < 9; ++i) (void)pair("wrong");
    EXPECT_EQ(pair("wrong").second,
              "pairing: too many wrong codes from an unknown address; that address is refused until this offer "
              "ends, which stays open for others\n");
    EXPECT_EQ(pair(fourth.code).first.error(), ErrorCode::BadCode);
    // The refusal of callers without an address does not touch one that has an address, and the
    // offer is still open.
    EXPECT_TRUE(pair(fourth.code, "phone", "127.0.0.1").first);
}

// A peer with many addresses (one IPv6 prefix holds billions) cannot grow the
// count without bound, nor keep the phone from pairing.
TEST_F(Pairing, TheCountOfPeersIsBounded) {
    const auto offer = agent->pairing().begin();
    ::testing::internal::CaptureStderr();
    // The number is written in decimal. The agent uses the peer only as a key and in messages, so
    // the text just has to be distinct.
    const auto address = [](std::size_t n) { return "fd00::" + std::to_string(n); };
    for (std::size_t n = 0; n < kMaxCountedPeers; ++n) {
        // Each address must reach the limit: entries below it are dropped when the table is full,
        // and then there would be room for the newcomer.
        for (std::uint32_t i = 0; i < kMaxWrongCodes; ++i) (void)agent->pairing().pair("wrong", "x", address(n));
    }
    // Every slot holds a refused address: a new one is not counted (and so
    // never refused), and the refused ones stay refused.
    for (std::uint32_t i = 0; i < 2 * kMaxWrongCodes; ++i) (void)agent->pairing().pair("wrong", "x", "fd00::beef");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed.find("fd00::beef"), std::string::npos);
    // Address 4095 is the 4096th and last to fit, so its refusal shows that the table is usable
    // right up to kMaxCountedPeers.
    EXPECT_NE(printed.find("from fd00::4095;"), std::string::npos);
    EXPECT_EQ(agent->pairing().pair(offer.code, "x", address(7)).error(), ErrorCode::BadCode);
    // Twenty wrong codes from this address were answered but not counted, since counting gives 0
    // when the table holds nothing but refused peers. Its right code is therefore still compared.
    EXPECT_TRUE(pair(offer.code, "phone", "fd00::beef").first);
}

TEST_F(Pairing, ANewOfferReplacesTheOldOneAndOldCodesCountAgainstIt) {
    int replaced = 0;
    const auto old_offer = agent->pairing().begin([&] { ++replaced; });
    EXPECT_EQ(replaced, 0);
    // Adds 10 where the first callback adds 1, so the total tells which of them ran: 1 means only
    // the first, once, and 11 would mean both.
    const auto new_offer = agent->pairing().begin([&] { replaced += 10; });
    // Begin runs the old offer's callback itself before it returns, so the count can be read
    // without waiting.
    EXPECT_EQ(replaced, 1);
    EXPECT_NE(old_offer.code, new_offer.code);
    EXPECT_EQ(pair(old_offer.code).first.error(), ErrorCode::BadCode);
    // The old code was the first wrong one against the new offer; these eight make nine, and the
    // next call is the tenth.
    for (int i = 0; i < 8; ++i) (void)pair("wrong");
    EXPECT_NE(pair("wrong").second.find("too many wrong codes"), std::string::npos);
    EXPECT_EQ(pair(new_offer.code).first.error(), ErrorCode::BadCode);
    // Withdrawn, used or run out, an offer is not "replaced".
    agent->pairing().cancel();
    (void)agent->pairing().begin();
    // Cancelling dropped the second offer together with its callback, so the begin after it had
    // nothing to tell.
    EXPECT_EQ(replaced, 1);
}

TEST_F(Pairing, WithdrawingAnOfferLeavesANewerOne) {
    const auto first = agent->pairing().begin();
    const auto second = agent->pairing().begin();
    // Offers are matched by their code. The first is no longer pending, so this call changes
    // nothing; without the comparison a late cancel from an old pairing window would take away the
    // newer offer.
    agent->pairing().cancel(first);
    EXPECT_TRUE(pair(second.code).first);
    const auto third = agent->pairing().begin();
    agent->pairing().cancel(third);
    EXPECT_EQ(pair(third.code).first.error(), ErrorCode::BadCode);
}

TEST_F(Pairing, OfferExpiresAfterThreeHundredSeconds) {
    const auto offer = agent->pairing().begin();
    // The clock is now at 299,999 ms and the offer ends at 300,000, the last millisecond in which
    // it can be used.
    time.advance(seconds(300) - milliseconds(1));
    EXPECT_TRUE(pair(offer.code).first);

    const auto late = agent->pairing().begin();
    // Made at 299,999 ms, this offer ends at 599,999, and the clock now stands exactly there. The
    // end itself already counts as expired.
    time.advance(seconds(300));
    EXPECT_EQ(pair(late.code).first.error(), ErrorCode::BadCode);
    // The expired offer is gone, not just out of date.
    time.advance(-seconds(600));
    // The clock reads -1 ms, long before the offer's end, yet the code is refused: the late
    // attempt above removed the offer when it found it expired.
    EXPECT_EQ(pair(late.code).first.error(), ErrorCode::BadCode);
    EXPECT_EQ(agent->registry().devices().size(), 1u);
}

TEST_F(Pairing, TwoPhonesPresentingOneCodeAtOncePairOneDevice) {
    // Repeated because a race shows only under some timings; each round needs a fresh offer and a
    // fresh latch, which can be used only once.
    for (int round = 0; round < 50; ++round) {
        const auto offer = agent->pairing().begin();
        std::atomic<int> paired{0};
        std::latch start(2);
        ::testing::internal::CaptureStderr();
        std::vector<std::thread> phones;
        for (int p = 0; p < 2; ++p) {
            phones.emplace_back([&] {
                // Holds each thread until both are running, so that the two calls overlap as
                // closely as possible.
                start.arrive_and_wait();
                // The code is compared and the offer cleared under one hold of the lock, so the
                // second caller finds nothing pending and gets BadCode.
                if (agent->pairing().pair(offer.code, "phone")) ++paired;
            });
        }
        // Both threads use the offer, the latch and the counter of this round by reference, so
        // they must end before the round does.
        for (auto& phone : phones) phone.join();
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(paired, 1) << "round " << round;
    }
    // One device for each of the 50 rounds; a double pairing that the counter missed would show
    // here.
    EXPECT_EQ(agent->registry().devices().size(), 50u);
}

TEST_F(Pairing, TokensAuthenticateOnlyExactly) {
    const auto offer = agent->pairing().begin();
    auto [response, printed] = pair(offer.code);
    ASSERT_TRUE(response);
    const std::string token = response->token;
    const std::string id = agent->registry().devices().front().id;
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    EXPECT_EQ(agent->registry().authenticate(token), id);
    // Besides altered forms of the token, the stored hash itself is tried: it must not be accepted
    // in place of the token it was made from.
    for (const std::string& other : {token + " ", " " + token, upper, token.substr(1), std::string(),
                                     agent->registry().devices().front().token_hash}) {
        EXPECT_EQ(agent->registry().authenticate(other), std::nullopt) << other;
    }
    EXPECT_EQ(printed.find(token), std::string::npos);
}

TEST_F(Pairing, RevokeRemovesSavesAndAnnouncesOnce) {
    const auto offer = agent->pairing().begin();
    auto [response, printed] = pair(offer.code);
    ASSERT_TRUE(response);
    const std::string id = agent->registry().devices().front().id;
    const std::string hash = agent->registry().devices().front().token_hash;
    auto events = agent->subscribe();
    // Taken after the pairing, so the checks below count only what the revocation saves.
    const int saves = f.probe->saves;
    // What connections and sessions that checked the token earlier ask.
    EXPECT_TRUE(agent->registry().still_paired(id));
    EXPECT_TRUE(agent->registry().still_paired(id, hash));
    // Id and hash must match in full; a part of either, or an empty id, is not a match.
    EXPECT_FALSE(agent->registry().still_paired(id, hash.substr(1)));
    EXPECT_FALSE(agent->registry().still_paired(id.substr(1)));
    EXPECT_FALSE(agent->registry().still_paired(""));

    EXPECT_TRUE(agent->registry().revoke(id));
    EXPECT_FALSE(agent->registry().still_paired(id));
    EXPECT_FALSE(agent->registry().still_paired(id, hash));
    EXPECT_EQ(drain(events), (std::vector<std::string>{"devicesChanged", "revoked " + id}));
    EXPECT_EQ(f.probe->saves, saves + 1);
    EXPECT_EQ(agent->registry().authenticate(response->token), std::nullopt);
    EXPECT_TRUE(agent->registry().devices().empty());
    // Read through a second FileStore, so this checks the file and not the agent's memory. The
    // outer result tells whether loading worked, the inner optional whether an identity was
    // stored.
    auto reloaded = store::FileStore(f.store_path()).load();
    ASSERT_TRUE(reloaded && reloaded->has_value());
    EXPECT_TRUE((*reloaded)->devices.empty());

    // The device is already gone, so nothing changes: a second revocation neither saves nor
    // announces anything.
    EXPECT_FALSE(agent->registry().revoke(id));
    EXPECT_FALSE(agent->registry().revoke(""));
    EXPECT_EQ(drain(events), std::vector<std::string>{});
    EXPECT_EQ(f.probe->saves, saves + 1);
}

TEST_F(Pairing, PairedDevicesSurviveARestart) {
    const auto offer = agent->pairing().begin();
    auto [response, printed] = pair(offer.code, "Anna's iPhone");
    ASSERT_TRUE(response);
    const auto devices = agent->registry().devices();
    agent.reset();
    auto restarted = f.create();
    ASSERT_TRUE(restarted);
    // The restarted agent loads the stored identity instead of generating one, so ids, names,
    // hashes and pairing times all come back equal.
    EXPECT_EQ((*restarted)->registry().devices(), devices);
    EXPECT_EQ((*restarted)->registry().authenticate(response->token), devices.front().id);
}

TEST_F(Pairing, FailedSavesAreReportedAndTheChangeStaysInMemory) {
    // No background retry while the test changes what the store does.
    agent.reset();
    // The interval is 24 hours, the 86400 s in the message expected below, so within the test only
    // direct calls reach the store.
    auto created = f.create({"studio.local", "Studio", 47801, true}, time.clocks(), std::chrono::hours(24));
    ASSERT_TRUE(created);
    agent = *created;
    auto events = agent->subscribe();
    f.probe->save_error = "disk full";
    const auto offer = agent->pairing().begin();
    auto [response, printed] = pair(offer.code);
    ASSERT_TRUE(response);
    const std::string id = agent->registry().devices().front().id;
    EXPECT_EQ(printed,
              "store: cannot save: disk full (trying again every 86400 s; until then the change lasts only while the "
              "agent runs)\npaired device " + id + "\n");
    EXPECT_EQ(agent->registry().authenticate(response->token), id);
    // The pairing is announced although the save failed; the failure follows as an event of its
    // own, after the two that tell of the change.
    EXPECT_EQ(drain(events), (std::vector<std::string>{"devicesChanged", "paired " + id, "unsaved disk full"}));

    // Said once for a run of failures.
    ::testing::internal::CaptureStderr();
    // The log stays silent for this second failure in a row, but the caller still gets the reason
    // and the event is sent again.
    const Revocation revoked = agent->registry().revoke(id);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(revoked);
    EXPECT_EQ(revoked.save_error, "disk full");
    EXPECT_EQ(drain(events), (std::vector<std::string>{"devicesChanged", "revoked " + id, "unsaved disk full"}));
    EXPECT_EQ(agent->registry().authenticate(response->token), std::nullopt);
    EXPECT_FALSE(agent->registry().save_pending());
    EXPECT_EQ(agent->registry().save_pending().error(), "disk full");

    // Once the store takes it, the newest state is saved and said so once.
    f.probe->save_error.reset();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(agent->registry().save_pending());
    // The first call saves and ends the run of failures; the second finds nothing waiting and
    // succeeds without printing, which is why the line is expected once.
    EXPECT_TRUE(agent->registry().save_pending());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "store: saved now; the changes that could not be saved before are kept\n");
    auto reloaded = store::FileStore(f.store_path()).load();
    ASSERT_TRUE(reloaded && reloaded->has_value());
    // The pairing and the revocation were both refused by the store. What is saved now is the
    // newest identity, in which the device has come and gone, not the two changes in turn.
    EXPECT_TRUE((*reloaded)->devices.empty());
    EXPECT_EQ(drain(events), std::vector<std::string>{});
}

// Nobody has to ask: the retry saves the newest state in the background.
// The store fails for a real reason: a folder stands where the file goes.
TEST(PairingSaves, AFailedSaveIsRetriedUntilItSucceeds) {
    Fixture f;
    // Default clocks and a retry every 20 ms, because this test watches the background thread at
    // work in real time.
    auto created = f.create({"studio.local", "Studio", 47801, true}, {}, milliseconds(20));
    ASSERT_TRUE(created) << created.error();
    std::shared_ptr<Agent> agent = *created;
    ::testing::internal::CaptureStderr();
    // The file exists because creating the agent saved its new identity; it has to go before a
    // folder can take its name.
    ASSERT_TRUE(std::filesystem::remove(f.store_path()));
    // Creating the inner folder makes the store path itself a directory, and one that is not
    // empty.
    std::filesystem::create_directories(f.store_path() / "in the way");
    const auto offer = agent->pairing().begin();
    auto kept = agent->pairing().pair(offer.code, "Kept phone");
    ASSERT_TRUE(kept);
    const auto offer2 = agent->pairing().begin();
    auto second = agent->pairing().pair(offer2.code, "Revoked phone");
    ASSERT_TRUE(second);
    // New devices are listed last, so back() is the second phone. The text is the operating
    // system's own, passed through from the store.
    EXPECT_EQ(agent->registry().revoke(agent->registry().devices().back().id).save_error, "Is a directory");
    // Retried while the store refuses.
    const int saves = f.probe->saves;
    while (f.probe->saves < saves + 3) std::this_thread::sleep_for(milliseconds(5));

    // Clears the way; from here on the test makes no call that saves, so only the retry thread can
    // write the file.
    std::filesystem::remove_all(f.store_path());
    std::vector<store::PairedDevice> stored;
    // Waits up to 2000 times 5 ms, about 10 s, and stops as soon as one device is stored. Until
    // the next retry there is no file, so a load that gives nothing just means another turn.
    for (int i = 0; i < 2000 && stored.size() != 1; ++i) {
        std::this_thread::sleep_for(milliseconds(5));
        auto loaded = store::FileStore(f.store_path()).load();
        if (loaded && loaded->has_value()) stored = (*loaded)->devices;
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.front().name, "Kept phone");
    const int settled = f.probe->saves;
    // Five retry intervals of 20 ms: a thread that had not stopped retrying would have raised the
    // count by now.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(f.probe->saves, settled) << "no retries once saved";
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Position 0 means that the failure was the first thing printed, before any line about a
    // paired device.
    EXPECT_EQ(printed.find("store: cannot save: Is a directory (trying again every 20 ms;"), 0u) << printed;
    const std::string saved_line = "store: saved now; the changes that could not be saved before are kept\n";
    EXPECT_NE(printed.find(saved_line), std::string::npos) << printed;
    // The first and the last place where the line is found are the same, so it was printed exactly
    // once.
    EXPECT_EQ(printed.find(saved_line), printed.rfind(saved_line)) << printed;

    // A restart finds the revocation, not the revoked phone.
    agent.reset();
    auto restarted = f.create();
    ASSERT_TRUE(restarted);
    EXPECT_EQ((*restarted)->registry().authenticate(second->token), std::nullopt);
    EXPECT_EQ((*restarted)->registry().authenticate(kept->token), (*restarted)->registry().devices().front().id);
    EXPECT_EQ((*restarted)->registry().devices().size(), 1u);
}

TEST(DeviceName, IsTrimmedStrippedOfControlsAndShortened) {
    // Longer than the 64 characters kept, so the end is cut off.
    const std::string letters100(100, 'x');
    // Each pair is a raw name and what must be left of it. The case with \0 needs the s suffix,
    // since a plain literal would end at that byte. In the malformed cases decoding moves on by
    // one byte after each failure, so the four bytes of the value above U+10FFFF give four
    // replacement characters, not one.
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
        // Inside the name white space stays.
        {"Jo\u00a0Lee", "Jo\u00a0Lee"},
        // Nothing that could make a name pose as another: bidirectional
        // marks, embeddings, overrides and isolates; zero-width characters;
        // line and paragraph separators inside the name.
        {"\u200bJo", "Jo"},
        {"Jo\u200eLee\u200f", "JoLee"},
        {"\u202eenohp s'annA", "enohp s'annA"},
        {"a\u202ab\u202bc\u202cd\u202de", "abcde"},
        {"\u2066Anna\u2069\u2067x\u2068", "Annax"},
        {"J\u200co\u200d \u2060L\ufeffee", "Jo Lee"},
        {"Jo\u2028Lee\u2029x", "JoLeex"},
        {"\u200b\u200c\u200d\u2060\ufeff\u202e", "iPhone"},
        // Trimming comes first: an invisible character shields the space after it.
        {"\u200b Jo", " Jo"},
        // Their neighbours stay.
        {"\u200a\u2010Jo\u2030\u2065\u206a\u202f", "\u2010Jo\u2030\u2065\u206a"},
        // Trimming comes first: a control character shields the space after it.
        {"\x01 Jo", " Jo"},
        // 64 scalar values, not bytes; counted after controls are dropped.
        {std::string(10, '\x01') + [] {
             std::string s;
             // Each character takes two bytes, so the 64 kept are 128 bytes long. If the ten
             // control characters in front counted towards the limit, only 54 would be left.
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
        // PrintToString shows control bytes as escapes, so a failing case can be recognised in the
        // output.
        EXPECT_EQ(clean_device_name(raw), cleaned) << ::testing::PrintToString(raw);
    }
}

}  // namespace
}  // namespace kestrimon::agent
