// A program started by a test, its standard output and error each read line
// by line with a time limit, killed if it still runs when the test ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrimon::testkit {

class ChildProcess {
public:
    enum Stream { Out = 0, Err = 1 };  // the streams, as an int: 0 and 1
    // Variables set, or unset where the value is empty.
    using Environment = std::map<std::string, std::optional<std::string>>;

    // argv[0] is the program's path. The stopping signals start at their
    // default action and none is blocked, as from a terminal or a service
    // manager, except those in `ignored` (as under nohup).
    explicit ChildProcess(const std::vector<std::string>& argv, const Environment& env = {},
                          const std::vector<int>& ignored = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of the stream, or nothing at its end or after `limit`.
    std::optional<std::string> line(int stream, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The next line that contains `part`; the lines before it are passed over.
    std::optional<std::string> line_with(int stream, std::string_view part,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Waits for the end, reading whatever is left; the exit status, 128 +
    // the signal that ended it, or -1 when it still runs after `limit`.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The signal that ended the process, once wait() has seen it end; 0 if it exited.
    int killed_by() const;
    void signal(int number) const;

    // Everything read from the stream so far.
    const std::string& seen(int stream) const { return seen_[stream]; }
    // What was read from the stream and not yet handed out as a line.
    const std::string& rest(int stream) const { return buffers_[stream]; }
    pid_t pid() const { return pid_; }

private:
    // Reads what is there; false at the end of the stream or the deadline.
    bool fill(int stream, std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    bool closed_[2] = {false, false};
    std::string buffers_[2];
    std::string seen_[2];
    std::optional<int> status_;
};

}  // namespace kestrimon::testkit
