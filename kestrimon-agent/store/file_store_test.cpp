#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/test_support.hpp"

namespace kestrimon::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::mode_of;
using testing::read_file;
using testing::sample_identity;
using testing::TempDir;
using testing::write_file;

TEST(FileStore, MissingFileIsNothingStored) {
    const TempDir dir;
    for (const fs::path& path : {dir / "agent.json", dir / "no" / "such" / "folder" / "agent.json"}) {
        FileStore store(path);
        const auto loaded = store.load();
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, std::nullopt) << path;
    }
}

TEST(FileStore, SaveCreatesFoldersAndPrivateFileAndLoadsBack) {
    const TempDir dir;
    const fs::path path = dir / "a" / "b" / "agent.json";
    FileStore store(path);
    const Identity identity = sample_identity();
    ASSERT_TRUE(store.save(identity));

    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "agent.tmp"));
    EXPECT_EQ(read_file(path), identity_to_json(identity, DocumentForm::Indented));
    const auto loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, identity);

    // The next save replaces the whole document.
    Identity changed = identity;
    changed.devices.erase(changed.devices.begin());
    ASSERT_TRUE(store.save(changed));
    EXPECT_EQ(store.load().value(), changed);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(FileStore, GeneratedIdentityKeepsItsFingerprint) {
    const TempDir dir;
    auto generated = Identity::generate({"host.local", "localhost"});
    ASSERT_TRUE(generated) << generated.error();
    FileStore store(dir / "agent.json");
    ASSERT_TRUE(store.save(*generated));
    const auto loaded = FileStore(dir / "agent.json").load();
    ASSERT_TRUE(loaded && loaded->has_value());
    EXPECT_EQ(**loaded, *generated);
    EXPECT_EQ((*loaded)->fingerprint(), generated->fingerprint());
}

// The temporary file's name, seen by putting a folder in its way: the save
// fails with the system's text and the previous document is untouched.
TEST(FileStore, TemporaryFileNameAndUntouchedTargetOnFailure) {
    struct Case {
        const char* target;
        const char* temporary;
    };
    const Case cases[] = {
        {"agent.json", "agent.tmp"},
        {"agent", "agent.tmp"},
        {"my.agent.json", "my.agent.tmp"},
        {".agent", ".agent.tmp"},
        // Never the target itself: that would truncate the document being replaced.
        {"agent.tmp", "agent.tmp.tmp"},
    };
    for (const Case& c : cases) {
        const TempDir dir;
        const fs::path target = dir / c.target;
        FileStore store(target);
        ASSERT_TRUE(store.save(sample_identity())) << c.target;
        const std::string before = read_file(target);
        fs::create_directory(dir / c.temporary);

        const Status saved = store.save(testing::sample_identity_without_devices());
        ASSERT_FALSE(saved) << c.target;
        EXPECT_EQ(saved.error(), "Is a directory") << c.target;
        EXPECT_EQ(read_file(target), before) << c.target;
    }
}

TEST(FileStore, StaleTemporaryFileIsReusedAsPrivate) {
    const TempDir dir;
    write_file(dir / "agent.tmp", "left over from an interrupted save, and longer than the new document " +
                                      std::string(20000, 'x'));
    fs::permissions(dir / "agent.tmp", fs::perms(0666));
    FileStore store(dir / "agent.json");
    ASSERT_TRUE(store.save(sample_identity()));
    EXPECT_EQ(mode_of(dir / "agent.json"), 0600u);
    EXPECT_EQ(store.load().value(), sample_identity());
}

TEST(FileStore, SymbolicLinkAtTemporaryPathIsNotFollowed) {
    const TempDir dir;
    write_file(dir / "elsewhere", "not ours");
    fs::create_symlink(dir / "elsewhere", dir / "agent.tmp");
    FileStore store(dir / "agent.json");
    const Status saved = store.save(sample_identity());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Too many levels of symbolic links");
    EXPECT_EQ(read_file(dir / "elsewhere"), "not ours");
    EXPECT_FALSE(fs::exists(dir / "agent.json"));
}

TEST(FileStore, FolderCreationFailureIsReported) {
    const TempDir dir;
    write_file(dir / "plain-file", "x");
    FileStore store(dir / "plain-file" / "sub" / "agent.json");
    const Status saved = store.save(sample_identity());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Not a directory");
}

// Everything but a missing file stops the agent: it must never look like an
// empty store, or a new identity would be generated over the stored one.
TEST(FileStore, LoadErrors) {
    struct Case {
        const char* name;
        std::string content;  // written as the file unless empty and `directory`
        bool directory;
        std::string error_part;
    };
    const Case cases[] = {
        {"empty file", "", false, "line 1"},
        {"white space only", " \n", false, "line 2"},
        {"without keyDer", "{\n  \"serverId\": \"00\",\n  \"certDer\": \"30\",\n  \"devices\": []\n}", false, "keyDer"},
        {"without serverId", R"({"certDer":"30","keyDer":"00"})", false, "serverId"},
        {"malformed cert hex", R"({"serverId":"00","certDer":"30zz","keyDer":"00"})", false, "stored cert is hex"},
        {"odd key hex", R"({"serverId":"00","certDer":"30","keyDer":"308"})", false, "stored key is hex"},
        {"folder at the path", "", true, "Is a directory"},
    };
    for (const Case& c : cases) {
        const TempDir dir;
        const fs::path path = dir / "agent.json";
        if (c.directory) {
            fs::create_directory(path);
        } else {
            write_file(path, c.content);
        }
        const auto loaded = FileStore(path).load();
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_THAT(loaded.error(), HasSubstr(c.error_part)) << c.name;
    }
}

TEST(FileStore, UnreadableFileGivesSystemText) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads any file";
    }
    const TempDir dir;
    write_file(dir / "agent.json", identity_to_json(sample_identity(), DocumentForm::Indented));
    fs::permissions(dir / "agent.json", fs::perms::none);
    const auto loaded = FileStore(dir / "agent.json").load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Permission denied");
}

TEST(FileStore, ReadingRulesApplyToFiles) {
    const TempDir dir;
    const fs::path path = dir / "agent.json";
    write_file(path, R"({"serverId":"0123456789abcdef","certDer":"3082","keyDer":"3081","comment":{"any":[1,2]}})");
    const auto loaded = FileStore(path).load();
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->server_id, "0123456789abcdef");
    EXPECT_TRUE((*loaded)->devices.empty());
}

}  // namespace
}  // namespace kestrimon::store
