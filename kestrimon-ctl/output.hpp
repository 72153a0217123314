// How kestrimon-ctl writes for a person: results on standard output, one
// line for each failure or remark on standard error, tables, and names from
// the network quoted. Everything that came from outside is cleaned for the
// terminal (text.hpp) on the way.
#pragma once

#include <string>
#include <vector>

namespace kestrimon::ctl {

// Writes `text` to standard output as it is, at once.
void print(const std::string& text);

// "kestrimon-ctl: {line}" on standard error. Failure lines carry names and
// messages from the network: they are cleaned whole, which also keeps each
// on one line.
void note(const std::string& line);

// Columns padded to their widest cell, two spaces apart; every cell is
// cleaned for the terminal.
std::string table(std::vector<std::vector<std::string>> rows);

// A name from the network, quoted and cleaned for the terminal.
std::string in_quotes(const std::string& name);

}  // namespace kestrimon::ctl
