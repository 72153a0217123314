#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <memory>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.hpp"
#include "kestrimon/testkit/files.hpp"
#include "store/test_support.hpp"

namespace kestrimon::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkit::mode_of;
using testkit::read_file;
using testing::sample_identity;
using testkit::TempDir;
using testkit::write_file;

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

// Names in the store's folder other than the store itself and its lock.
std::vector<std::string> strays(const fs::path& dir, const fs::path& target) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const fs::path name = entry.path().filename();
        if (name != target.filename() && name.string() != target.filename().string() + ".lock") {
            names.push_back(name.string());
        }
    }
    return names;
}

// When the final rename fails the save reports it, the previous document is
// untouched and the temporary file is gone; a save that succeeds leaves
// nothing beside the store either.
TEST(FileStore, NoTemporaryFileIsLeftBehind) {
    for (const char* name : {"agent.json", "agent", "my.agent.json", ".agent", "agent.tmp"}) {
        const TempDir dir;
        const fs::path target = dir / name;
        // A folder that is not empty cannot be renamed over.
        fs::create_directories(target / "keep");
        FileStore store(target);
        const Status saved = store.save(sample_identity());
        ASSERT_FALSE(saved) << name;
        EXPECT_EQ(saved.error(), "Is a directory") << name;
        EXPECT_TRUE(fs::is_directory(target / "keep")) << name;
        EXPECT_THAT(strays(dir.path(), target), ::testing::IsEmpty()) << name;
    }
    const TempDir dir;
    FileStore store(dir / "agent.json");
    ASSERT_TRUE(store.save(sample_identity()));
    ASSERT_TRUE(store.save(testing::sample_identity_without_devices()));
    EXPECT_THAT(strays(dir.path(), dir / "agent.json"), ::testing::IsEmpty());
}

// Whatever someone plants under a temporary name they can guess is left
// alone: the save never writes through a link, never opens a FIFO (which
// would hang it) and never fills a file that someone else holds open.
TEST(FileStore, PlantedTemporaryFilesAreNeverWrittenThrough) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& dir);
    };
    const Case cases[] = {
        {"hard link", [](const fs::path& dir) { fs::create_hard_link(dir / "elsewhere", dir / "agent.tmp"); }},
        {"symbolic link", [](const fs::path& dir) { fs::create_symlink(dir / "elsewhere", dir / "agent.tmp"); }},
        {"FIFO", [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "agent.tmp").c_str(), 0666), 0); }},
        {"0644 file", [](const fs::path& dir) {
             write_file(dir / "agent.tmp", "");
             fs::permissions(dir / "agent.tmp", fs::perms(0644));
         }},
    };
    for (const Case& c : cases) {
        const TempDir dir;
        write_file(dir / "elsewhere", "not ours");
        c.plant(dir.path());
        const fs::file_type planted = fs::symlink_status(dir / "agent.tmp").type();
        FileStore store(dir / "agent.json");
        ASSERT_TRUE(store.save(sample_identity())) << c.name;
        EXPECT_EQ(store.load().value(), sample_identity()) << c.name;
        EXPECT_EQ(mode_of(dir / "agent.json"), 0600u) << c.name;
        EXPECT_EQ(read_file(dir / "elsewhere"), "not ours") << c.name;
        EXPECT_EQ(fs::symlink_status(dir / "agent.tmp").type(), planted) << c.name;
        if (planted == fs::file_type::regular) {
            EXPECT_THAT(read_file(dir / "agent.tmp"), ::testing::Not(HasSubstr("keyDer"))) << c.name;
        }
    }
}

// A FIFO or a device in the store's own place is refused at once.
TEST(FileStore, LoadRefusesWhatIsNotARegularFile) {
    const TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "agent.json").c_str(), 0600), 0);
    for (const fs::path& path : {dir / "agent.json", fs::path("/dev/zero")}) {
        const auto loaded = FileStore(path).load();
        ASSERT_FALSE(loaded) << path;
        EXPECT_EQ(loaded.error(), "Invalid argument") << path;
    }
}

// One process at a time: a second claim names the holder's pid and leaves
// the lock file as it was; the claim ends with the store object.
TEST(FileStore, ClaimIsExclusiveAndNamesTheHolder) {
    const TempDir dir;
    const fs::path path = dir / "sub" / "agent.json";
    auto first = std::make_unique<FileStore>(path);
    ASSERT_TRUE(first->claim());
    const std::string lock = read_file(path.string() + ".lock");
    EXPECT_EQ(lock, std::to_string(::getpid()) + "\n");

    FileStore second(path);
    const Status refused = second.claim();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the identity store " + path.string() + " is in use by kestrimon-agent pid " +
                                   std::to_string(::getpid()) +
                                   "; stop that agent first or give this one its own --store");
    EXPECT_EQ(read_file(path.string() + ".lock"), lock);
    EXPECT_FALSE(fs::exists(path));

    first.reset();
    EXPECT_TRUE(second.claim());
}

// A store reached through a link is saved into the file the link leads to,
// however the link is written; the link stays a link.
TEST(FileStore, SavingThroughALinkKeepsTheLink) {
    struct Case {
        const char* name;
        void (*make)(const fs::path& dir);  // links dir/agent.json to where the document goes
        const char* document;               // relative to dir
    };
    const Case cases[] = {
        {"relative", [](const fs::path& dir) { fs::create_symlink("real/agent.json", dir / "agent.json"); },
         "real/agent.json"},
        {"absolute", [](const fs::path& dir) { fs::create_symlink(dir / "real" / "agent.json", dir / "agent.json"); },
         "real/agent.json"},
        {"chain", [](const fs::path& dir) {
             fs::create_symlink("real/middle.json", dir / "agent.json");
             fs::create_symlink("../real/agent.json", dir / "real" / "middle.json");
         },
         "real/agent.json"},
        {"to nothing yet", [](const fs::path& dir) { fs::create_symlink("real/new.json", dir / "agent.json"); },
         "real/new.json"},
    };
    for (const Case& c : cases) {
        const TempDir dir;
        fs::create_directories(dir / "real");
        c.make(dir.path());
        if (fs::path(c.document).filename() != "new.json") write_file(dir / c.document, "old");
        FileStore store(dir / "agent.json");
        ASSERT_TRUE(store.claim()) << c.name;
        ASSERT_TRUE(store.save(sample_identity())) << c.name;
        EXPECT_TRUE(fs::is_symlink(dir / "agent.json")) << c.name;
        EXPECT_EQ(read_file(dir / c.document), identity_to_json(sample_identity(), DocumentForm::Indented)) << c.name;
        EXPECT_EQ(mode_of(dir / c.document), 0600u) << c.name;
        EXPECT_EQ(store.load().value(), sample_identity()) << c.name;
        // Nothing is left beside the document either.
        EXPECT_THAT(strays(dir / "real", dir / c.document),
                    ::testing::AnyOf(::testing::IsEmpty(), ::testing::ElementsAre("middle.json")))
            << c.name;
    }
    // A loop of links is no file to write: the save fails and changes nothing.
    const TempDir dir;
    fs::create_symlink("b", dir / "a");
    fs::create_symlink("a", dir / "b");
    EXPECT_FALSE(FileStore(dir / "a").save(sample_identity()));
    EXPECT_TRUE(fs::is_symlink(dir / "a"));
    EXPECT_TRUE(fs::is_symlink(dir / "b"));
}

// The shared helper, as kestrimon-ctl's list of agents uses it.
TEST(ReplaceFile, WritesThroughALinkAndNamesTheFailingStep) {
    const TempDir dir;
    fs::create_symlink("target.json", dir / "agents.json");
    ASSERT_TRUE(posix::replace_file(dir / "agents.json", "{}"));
    EXPECT_TRUE(fs::is_symlink(dir / "agents.json"));
    EXPECT_EQ(read_file(dir / "target.json"), "{}");
    EXPECT_EQ(posix::write_target(dir / "agents.json"), dir / "target.json");
    EXPECT_EQ(posix::write_target(dir / "plain"), dir / "plain");
    EXPECT_EQ(posix::temporary_prefix(dir / "agents.json"), dir / "agents.tmp");
    EXPECT_EQ(posix::temporary_prefix(dir / "agents.tmp"), dir / "agents.tmp.tmp");

    const auto missing = posix::replace_file(dir / "no" / "folder.json", "{}");
    ASSERT_FALSE(missing);
    EXPECT_STREQ(missing.error().step, "create");
    EXPECT_EQ(missing.error().error, ENOENT);
    fs::create_directories(dir / "full" / "x");
    const auto onto_folder = posix::replace_file(dir / "full", "{}");
    ASSERT_FALSE(onto_folder);
    EXPECT_STREQ(onto_folder.error().step, "rename");
}

// Saves that died half-way (an agent killed while saving) leave temporary
// files holding the private key; the next claim removes them, and nothing
// else.
TEST(FileStore, ClaimRemovesStaleTemporaryFilesOnly) {
    const TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_symlink("real/agent.json", dir / "agent.json");
    const auto age = [](const fs::path& path, int seconds) {
        const timespec times[2] = {{::time(nullptr) + seconds, 0}, {::time(nullptr) + seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    const fs::path real = dir / "real";
    for (const char* name : {"agent.tmp.a1B2c3", "agent.tmp.ZZZZZZ"}) {
        write_file(real / name, "{\"keyDer\":\"30\"}");
        age(real / name, -60);
    }
    // Kept: not our pattern, newer than the start, not a regular file, or
    // beside the link rather than the document.
    const std::vector<std::string> kept = {"agent.tmp.a1B2c", "agent.tmp.a1B2c3d", "agent.tmp.a1-2c3", "other.tmp.a1B2c3",
                                           "agent.tmp.future", "agent.tmp.linkxx", "agent.tmp.folder"};
    for (const std::string& name : kept) {
        if (name == "agent.tmp.linkxx") {
            fs::create_symlink("agent.json", real / name);
        } else if (name == "agent.tmp.folder") {
            fs::create_directory(real / name);
        } else {
            write_file(real / name, "x");
        }
        age(real / name, name == "agent.tmp.future" ? 3600 : -60);
    }
    write_file(dir / "agent.tmp.Besid1", "x");
    age(dir / "agent.tmp.Besid1", -60);
    if (::geteuid() == 0) {
        write_file(real / "agent.tmp.others", "x");
        ASSERT_EQ(::chown((real / "agent.tmp.others").c_str(), 65534, 65534), 0);
        age(real / "agent.tmp.others", -60);
    }

    FileStore store(dir / "agent.json");
    ASSERT_TRUE(store.claim());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(real)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = kept;
    if (::geteuid() == 0) expected.push_back("agent.tmp.others");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(dir / "agent.tmp.Besid1"));
    EXPECT_EQ(posix::remove_stale_temporaries(real / "agent.tmp", std::chrono::system_clock::now()), 0u);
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
