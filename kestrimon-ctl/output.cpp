/*
 * Writes results to standard output and remarks to standard error, and lays out tables from cells
 * cleaned beforehand.
 */
#include "output.hpp"

#include <algorithm>
#include <cstdio>

#include "text.hpp"

namespace kestrimon::ctl {

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Piped output is usually buffered in full and would otherwise appear late.
    std::fflush(stdout);
}

void note(const std::string& line) {
    const std::string text = "kestrimon-ctl: " + printable(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string table(std::vector<std::vector<std::string>> rows) {
    std::vector<std::size_t> widths;
    for (auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Cleaned before measuring, since cleaning can change a cell's length.
            row[i] = printable(row[i]);
            widths[i] = std::max(widths[i], character_count(row[i]));
        }
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // A cell of 3 characters in a column 7 wide gets 7 - 3 + 2 = 6 spaces; a row's last
            // cell gets none.
            if (i + 1 < row.size()) line += std::string(widths[i] - character_count(row[i]) + 2, ' ');
        }
        text += line + "\n";
    }
    return text;
}

std::string in_quotes(const std::string& name) { return "\"" + printable(name) + "\""; }

}  // namespace kestrimon::ctl
