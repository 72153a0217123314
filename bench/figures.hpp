// Small measuring helpers shared by the benchmark clients.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// User plus system CPU time of a process in milliseconds, from
// /proc/<pid>/stat; -1 when the process is gone.
inline double cpu_ms(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return -1;
    // Fields after the command name, which may itself hold spaces: state is
    // field 3, utime field 14, stime field 15.
    std::istringstream rest(stat.substr(name_end + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int n = 3; rest >> field; ++n) {
        if (n == 14) utime = std::atol(field.c_str());
        if (n == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The value at fraction p (0 to 1) of the sorted values; 0 when there are none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

}  // namespace bench
