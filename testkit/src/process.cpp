/*
 * Starts a program with its output and error on two pipes and turns what arrives into lines. All
 * reading goes through fill(), which appends each chunk both to the buffer that line() cuts from
 * and to a record that is never cut. Limits become steady-clock deadlines, so several reads within
 * one call share one limit. status_ stays empty until wait() has collected the child, and the
 * destructor and killed_by() go by it.
 */
#include "kestrimon/testkit/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace kestrimon::testkit {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                           const std::vector<int>& ignored) {
    int out[2];
    int err[2];
    // Close-on-exec drops the original pipe ends in the new program; the copies made by dup2 lack
    // the flag and stay open.
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("pipe");
    }
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> args;
    // The pointers borrow the strings in argv, and execv needs the closing null.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Ignored signals and the signal mask survive exec, so both are reset here. The `ignored`
        // loop comes second so that a SIGHUP listed there ends up ignored, not at its default.
        for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::signal(number, SIG_DFL);
        for (const int number : ignored) ::signal(number, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (const auto& [name, value] : env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    fds_[Out] = out[0];
    fds_[Err] = err[0];
    // The destructor does not run when a constructor throws, so the read ends are closed by hand.
    if (pid_ < 0) {
        ::close(fds_[Out]);
        ::close(fds_[Err]);
        throw std::runtime_error("fork");
    }
}

ChildProcess::~ChildProcess() {
    // Once wait() has collected the child, its pid may belong to another process and must not be
    // signalled.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(fds_[Out]);
    ::close(fds_[Err]);
}

std::optional<std::string> ChildProcess::line(int stream, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string& buffer = buffers_[stream];
        // The buffer is searched before any read, so lines already received are returned even with
        // a zero limit. "a\nb" yields "a" and leaves "b", which stays in rest() if no newline
        // follows.
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
            std::string text = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return text;
        }
        if (!fill(stream, deadline)) return std::nullopt;
    }
}

std::optional<std::string> ChildProcess::line_with(int stream, std::string_view part,
                                                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto text = line(stream, std::max(left, std::chrono::milliseconds(0)));
        if (!text || text->find(part) != std::string::npos) return text;
    }
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(Out, deadline) || fill(Err, deadline)) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        // Returning here leaves status_ empty, so the destructor still kills the child.
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    status_ = status;
    // A child ended by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::killed_by() const { return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0; }

void ChildProcess::signal(int number) const { ::kill(pid_, number); }

bool ChildProcess::fill(int stream, std::chrono::steady_clock::time_point deadline) {
    if (closed_[stream]) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds_[stream], POLLIN, 0};
    // A negative timeout would make poll wait without limit, so a passed deadline is caught first.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fds_[stream], chunk, sizeof chunk);
    // Only end of stream or a read error closes the stream for good; after a timeout, a later call
    // can read on.
    if (n <= 0) {
        closed_[stream] = true;
        return false;
    }
    buffers_[stream].append(chunk, static_cast<std::size_t>(n));
    seen_[stream].append(chunk, static_cast<std::size_t>(n));
    return true;
}

}  // namespace kestrimon::testkit
