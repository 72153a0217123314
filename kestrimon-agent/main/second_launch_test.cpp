// A second tray start asking the running agent to show its window: the pid
// read from the store's refusal, and the exchange on a real Unix socket with
// a stand-in for the agent's administration socket.
#include "main/second_launch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "admin/wire.hpp"
#include "kestrimon/testkit/files.hpp"

namespace kestrimon::startup {
namespace {

TEST(HolderPid, ComesFromTheStoresRefusal) {
    struct Case {
        std::string refusal;
        std::optional<pid_t> pid;
    };
    const Case cases[] = {
        {"the identity store /home/me/k.json is in use by kestrimon-agent pid 4242; stop that agent first or give "
         "this one its own --store",
         4242},
        {"the keychain identity in /home/me/.local/share is in use by kestrimon-agent pid 7; stop that agent first", 7},
        {"the identity store /k.json is in use by another kestrimon-agent; stop that agent first", std::nullopt},
        {"the identity store /k.json is in use by kestrimon-agent pid ; stop", std::nullopt},
        {"cannot lock the identity store /k.json (/k.json.lock): Permission denied", std::nullopt},
        {"kestrimon-agent pid 0", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(holder_pid(c.refusal), c.pid) << c.refusal;
    }
}

// Listens where the agent's socket would be and answers one request line
// with `reply`; keeps the request it got.
class StandInAgent {
public:
    StandInAgent(const std::filesystem::path& path, std::string reply) {
        std::filesystem::create_directories(path.parent_path());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        thread_ = std::thread([this, reply = std::move(reply)] {
            const int peer = ::accept(fd_, nullptr, nullptr);
            if (peer < 0) return;
            char c = 0;
            while (::read(peer, &c, 1) == 1 && c != '\n') request_ += c;
            // A caller that hung up unasked (not the agent it looked for)
            // gets nothing.
            if (c == '\n') {
                EXPECT_EQ(::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
            }
            ::close(peer);
        });
    }
    ~StandInAgent() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    int fd_ = -1;
    std::thread thread_;
    std::string request_;
};

class ShowRunningAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* saved = std::getenv("XDG_RUNTIME_DIR");
        saved_ = saved ? std::optional<std::string>(saved) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    std::filesystem::path socket(const std::string& id) { return admin::runtime_folder() / admin::socket_name(id); }

    testkit::TempDir runtime_;
    std::optional<std::string> saved_;
};

TEST_F(ShowRunningAgentTest, AsksTheAgentThatHoldsThePidAndTakesShownAsDone) {
    StandInAgent agent(socket("abc"), admin::reply_line(admin::reply::Shown{}));
    // This process listens there, so its pid is the agent's.
    EXPECT_EQ(show_running_agent(::getpid()), std::nullopt);
    EXPECT_EQ(agent.request() + "\n", admin::request_line({.kind = admin::Request::Kind::ShowWindow, .device_id = {}}));
}

TEST_F(ShowRunningAgentTest, AnAgentWithoutAWindowOrNoAgentAtAllIsAnError) {
    {
        StandInAgent headless(socket("abc"), admin::reply_line(admin::error_reply("this agent has no window to show")));
        EXPECT_EQ(show_running_agent(::getpid()), "this agent has no window to show");
    }
    std::filesystem::remove(socket("abc"));
    {
        // A socket of another process is not asked.
        StandInAgent other(socket("def"), admin::reply_line(admin::reply::Shown{}));
        const std::optional<std::string> refused = show_running_agent(::getpid() + 100000);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find("no administration socket of pid"), std::string::npos) << *refused;
    }
}

}  // namespace
}  // namespace kestrimon::startup
