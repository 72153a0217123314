// How kestrimon-ctl fails: one line for the user and the exit status that
// goes with it (1 a failure, 2 a usage error).
#pragma once

#include <string>
#include <utility>

#include "kestrimon/result.hpp"

namespace kestrimon::ctl {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Problem {
    std::string line;
    int status = kExitFailure;
};

template <class T>
using Outcome = Result<T, Problem>;

inline Failure<Problem> failure(std::string line) { return fail(Problem{std::move(line), kExitFailure}); }
inline Failure<Problem> usage_error(std::string line) { return fail(Problem{std::move(line), kExitUsage}); }

}  // namespace kestrimon::ctl
