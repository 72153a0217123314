/*
 * Tests FileKeychain directly on temporary folders: the statuses over an item's life, file modes
 * and leftovers, file names built from hostile input, and file errors turned into statuses and
 * text. The last tests cover the choice of the default root, with ScopedEnv setting the
 * environment variables and putting them back.
 */
#include "store/keychain.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrimon/testkit/files.hpp"

namespace kestrimon::store::keychain {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testkit::mode_of;

// The order of directory_iterator is unspecified, so callers compare only the count or a folder
// with a single entry.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

const ItemQuery kItem{"com.trellowen.kestrimon.agent", "identity"};

TEST(FileKeychain, ItemLifecycleFollowsKeychainStatuses) {
    const testkit::TempDir dir;
    const FileKeychain keychain(dir / "data" / "keychain");
    // A marker value that shows whether a failed lookup writes to the output string.
    std::string data = "untouched";

    EXPECT_EQ(keychain.copy_matching(kItem, data), errSecItemNotFound);
    EXPECT_EQ(data, "untouched");
    // An update must not create the item; the add that follows would otherwise be refused as a
    // duplicate.
    EXPECT_EQ(keychain.update(kItem, "x"), errSecItemNotFound);

    EXPECT_EQ(keychain.add(kItem, "first"), errSecSuccess);
    EXPECT_EQ(keychain.copy_matching(kItem, data), errSecSuccess);
    EXPECT_EQ(data, "first");

    // A second add is refused and leaves the item as it was.
    EXPECT_EQ(keychain.add(kItem, "second"), errSecDuplicateItem);
    EXPECT_EQ(keychain.copy_matching(kItem, data), errSecSuccess);
    EXPECT_EQ(data, "first");

    // The explicit length keeps the zero byte: 5 letters, the zero and 9 more characters make 15.
    // Without it the string would end after "bytes".
    EXPECT_EQ(keychain.update(kItem, std::string("bytes\0with zero", 15)), errSecSuccess);
    EXPECT_EQ(keychain.copy_matching(kItem, data), errSecSuccess);
    EXPECT_EQ(data, std::string("bytes\0with zero", 15));

    // Another account of the same service is another item.
    EXPECT_EQ(keychain.copy_matching({kItem.service, "other"}, data), errSecItemNotFound);
}

TEST(FileKeychain, FoldersAndItemsArePrivateAndNoTemporaryFileRemains) {
    const testkit::TempDir dir;
    const fs::path root = dir / "share" / "kestrimon" / "keychain";
    const FileKeychain keychain(root);
    ASSERT_EQ(keychain.add(kItem, "secret"), errSecSuccess);
    // add and update put the file in place in different ways, so both run before modes and
    // leftovers are checked.
    ASSERT_EQ(keychain.update(kItem, "secret 2"), errSecSuccess);

    // None of the three folders existed, so each one was created by add and must be private, not
    // only the last.
    EXPECT_EQ(mode_of(dir / "share"), 0700u);
    EXPECT_EQ(mode_of(dir / "share" / "kestrimon"), 0700u);
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(keychain.item_path(kItem)), 0600u);
    // Exactly one name is expected, so a temporary file left by either call would fail here.
    EXPECT_THAT(names_in(root), ElementsAre(keychain.item_path(kItem).filename().string()));
}

// Service and account come from outside; whatever they hold, the item stays a
// single file directly in the root, and distinct pairs never share a file.
TEST(FileKeychain, ItemNamesCannotLeaveTheRoot) {
    const testkit::TempDir dir;
    const FileKeychain keychain(dir / "keychain");
    // Besides path tricks, the list holds pairs that are equal once joined, such as ("ab", "c")
    // and ("a", "bc"). They must still give separate files.
    const ItemQuery queries[] = {
        {"../../escape", "identity"}, {"svc", "../../../etc/passwd"}, {"a/b", "c"}, {"a", "b/c"},
        {"ab", "c"},                  {"a", "bc"},                    {"", ""},     {".", ".."},
    };
    std::vector<std::string> files;
    for (const ItemQuery& query : queries) {
        const fs::path path = keychain.item_path(query);
        EXPECT_EQ(path.parent_path(), keychain.root()) << query.service << " / " << query.account;
        // add refuses an existing name, so two pairs sharing a file would already fail here as a
        // duplicate.
        ASSERT_EQ(keychain.add(query, query.service + "|" + query.account), errSecSuccess)
            << query.service << " / " << query.account;
        files.push_back(path.filename().string());
    }
    EXPECT_EQ(names_in(keychain.root()).size(), std::size(queries));
    // The root must be the only entry in the temporary folder; an item that climbed one level up
    // would appear beside it.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keychain"});
    // Reads back only after all items are written, so an item overwritten by a later one would
    // show the wrong text.
    for (const ItemQuery& query : queries) {
        std::string data;
        ASSERT_EQ(keychain.copy_matching(query, data), errSecSuccess);
        EXPECT_EQ(data, query.service + "|" + query.account);
    }
}

TEST(FileKeychain, FileFailuresBecomeStatusesWithTheSystemText) {
    const testkit::TempDir dir;
    testkit::write_file(dir / "file", "not a folder");
    // The folder loop accepts "file" because it exists, then fails with ENOTDIR when it tries to
    // create "keychain" below it.
    const FileKeychain under_file(dir / "file" / "keychain");
    OSStatus status = under_file.add(kItem, "x");
    EXPECT_EQ(status, ENOTDIR);
    EXPECT_EQ(describe(status), "Not a directory");

    const FileKeychain keychain(dir / "keychain");
    // Puts a folder where the item's file belongs, creating the root on the way.
    fs::create_directories(keychain.item_path(kItem));
    std::string data;
    status = keychain.copy_matching(kItem, data);
    EXPECT_EQ(status, EISDIR);
    EXPECT_EQ(describe(status), "Is a directory");

    // A symbolic link in an item's place is not followed.
    const FileKeychain linked(dir / "linked");
    // This add is here to create the root folder, which the symbolic link below needs.
    ASSERT_EQ(linked.add({"s", "a"}, "x"), errSecSuccess);
    fs::create_symlink(dir / "file", linked.item_path(kItem));
    // The link leads to a readable regular file, so following it would succeed; ELOOP shows that
    // the open refused the link itself.
    EXPECT_EQ(linked.copy_matching(kItem, data), ELOOP);
}

TEST(KeychainStatus, Texts) {
    // Covers the three sources of text: fixed words for known keychain codes, the system's words
    // for positive errno values, and the numbered fallback for other negative codes.
    const std::pair<OSStatus, const char*> cases[] = {
        {errSecItemNotFound, "The specified item could not be found in the keychain."},
        {errSecDuplicateItem, "The specified item already exists in the keychain."},
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {-12345, "error code -12345"},
        {-25308, "error code -25308"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(describe(status), text) << status;
    }
    // The numbered text is added by describe; error_message itself reports that it has no words.
    EXPECT_EQ(error_message(-12345), std::nullopt);
}

// Restores one environment variable when dropped.
class ScopedEnv {
public:
    // A null value unsets the variable. Only the pointer to the name is kept, so the name must
    // outlive the object; the tests pass string literals.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Stored as a copy, since the setenv call below may invalidate the old pointer.
            old_ = old;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // An empty optional means that the variable was not set before, so it is removed again
        // instead of being set to empty text.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(FileKeychain, DefaultRootFollowsXdgRules) {
    {
        const ScopedEnv data("XDG_DATA_HOME", "/srv/data");
        // HOME is valid too, so the result shows that an absolute $XDG_DATA_HOME takes precedence.
        const ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(FileKeychain::default_root().value(), fs::path("/srv/data/kestrimon/keychain"));
    }
    {
        // A relative $XDG_DATA_HOME is ignored.
        const ScopedEnv data("XDG_DATA_HOME", "relative/data");
        const ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(FileKeychain::default_root().value(), fs::path("/home/someone/.local/share/kestrimon/keychain"));
    }
    {
        const ScopedEnv data("XDG_DATA_HOME", nullptr);
        // With both variables gone the path comes from the user database and depends on who runs
        // the test, so only its form is checked.
        const ScopedEnv home("HOME", nullptr);
        // Falls back to the account's home folder.
        const auto root = FileKeychain::default_root();
        ASSERT_TRUE(root) << root.error();
        EXPECT_TRUE(root->is_absolute());
        EXPECT_EQ(root->filename(), "keychain");
    }
}

}  // namespace
}  // namespace kestrimon::store::keychain
