/*
 * Runs KeychainStore on real files in temporary folders. It covers the exclusive claim on an item,
 * saving, loading and replacing an identity, and the errors that must not look like an empty
 * store. Several checks go around the store and read the item through FileKeychain, to see what is
 * really on disk. One test leaves out the root and steers the default through the environment.
 */
#include <unistd.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/keychain.hpp"
#include "store/store.hpp"
#include "kestrimon/testkit/files.hpp"
#include "store/test_support.hpp"

namespace kestrimon::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::sample_identity;
using testkit::TempDir;

const char kService[] = "com.trellowen.kestrimon.agent";
const char kAccount[] = "identity";

// Reads the item without KeychainStore, so the exact stored text can be compared. A missing item
// fails the check and returns an empty string.
std::string item_data(const fs::path& root) {
    std::string data;
    EXPECT_EQ(keychain::FileKeychain(root).copy_matching({kService, kAccount}, data), keychain::errSecSuccess);
    return data;
}

// One agent per keychain item: the second claim names the holder's pid and
// writes nothing; another account is another item with a lock of its own.
TEST(KeychainStore, ClaimIsExclusivePerItem) {
    const TempDir dir;
    const fs::path root = dir / "keychain";
    // Held by pointer so that reset() can end the claim in the middle of the test.
    auto first = std::make_unique<KeychainStore>(kService, kAccount, root);
    ASSERT_TRUE(first->claim());
    const Status refused = KeychainStore(kService, kAccount, root).claim();
    ASSERT_FALSE(refused);
    // Both claims are made by this process, so the holder's pid in the message is the test's own.
    EXPECT_EQ(refused.error(), "the keychain identity in " + root.string() + " is in use by kestrimon-agent pid " +
                                   std::to_string(::getpid()) +
                                   "; stop that agent first or give this one its own --store");
    std::string data;
    // A claim, granted or refused, must not create the item itself.
    EXPECT_EQ(keychain::FileKeychain(root).copy_matching({kService, kAccount}, data), keychain::errSecItemNotFound);
    EXPECT_TRUE(KeychainStore(kService, "other", root).claim());
    first.reset();
    // Succeeds only because reset() has destroyed the holder and with it the claim.
    EXPECT_TRUE(KeychainStore(kService, kAccount, root).claim());
}

TEST(KeychainStore, EmptySaveLoadAndReplace) {
    const TempDir dir;
    const fs::path root = dir / "keychain";
    KeychainStore store(kService, kAccount, root);

    const auto empty = store.load();
    ASSERT_TRUE(empty) << empty.error();
    // A missing item is a successful load without a value, which is distinct from a failed load.
    EXPECT_EQ(*empty, std::nullopt);

    const Identity identity = sample_identity();
    ASSERT_TRUE(store.save(identity));
    EXPECT_EQ(item_data(root), identity_to_json(identity, DocumentForm::Compact));
    EXPECT_EQ(store.load().value(), identity);

    // The item exists now: the second save updates it instead of failing as
    // a duplicate.
    Identity changed = identity;
    changed.devices.push_back({"0011223344556677", "iPad", std::string(64, 'c'), 0});
    const Status again = store.save(changed);
    ASSERT_TRUE(again) << again.error();
    // Loads through a new store object, so the value has to come from the file and not from
    // anything the first store may have kept.
    EXPECT_EQ(KeychainStore(kService, kAccount, root).load().value(), changed);

    // Another account is another item.
    EXPECT_EQ(KeychainStore(kService, "other", root).load().value(), std::nullopt);
}

TEST(KeychainStore, FailuresAreErrorsNotAnEmptyStore) {
    const TempDir dir;
    {
        // A stored document that does not parse.
        const fs::path root = dir / "corrupt";
        // The document is valid JSON but has no "keyDer", and the error has to name that field.
        ASSERT_EQ(keychain::FileKeychain(root).add({kService, kAccount}, R"({"serverId":"00","certDer":"30"})"),
                  keychain::errSecSuccess);
        const auto loaded = KeychainStore(kService, kAccount, root).load();
        ASSERT_FALSE(loaded);
        EXPECT_THAT(loaded.error(), HasSubstr("keyDer"));
    }
    {
        // The keychain folder cannot exist: the system's text, for load and save.
        testkit::write_file(dir / "file", "x");
        // "file" is a regular file, so no folder can be made below it. The lookup fails with
        // ENOTDIR, not ENOENT, and so must not count as a missing item.
        KeychainStore store(kService, kAccount, dir / "file" / "keychain");
        const auto loaded = store.load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "Not a directory");
        const Status saved = store.save(sample_identity());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "Not a directory");
    }
}

TEST(KeychainStore, DefaultRootIsUnderXdgDataHome) {
    const TempDir dir;
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved_value = old ? old : "";
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    KeychainStore store(kService, kAccount);
    const Status saved = store.save(sample_identity());
    const auto loaded = store.load();
    // The variable is restored before the first ASSERT, which would leave the test at once and
    // pass the changed value on to later tests. Testing the pointer keeps an unset variable apart
    // from one set to empty text.
    if (old) {
        ::setenv("XDG_DATA_HOME", saved_value.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(loaded.value(), sample_identity());
    EXPECT_EQ(item_data(dir / "kestrimon" / "keychain"), identity_to_json(sample_identity(), DocumentForm::Compact));
}

}  // namespace
}  // namespace kestrimon::store
