// How the JSON writer and the reader's error texts lay out numbers: the
// shortest digits that read back as the same value, in serde_json's forms.
#pragma once

#include <string>

namespace kestrimon::json {

// A double as Rust's Display writes it (all digits, never an exponent),
// with ".0" added to whole numbers: serde's "floating point `1.0`".
std::string display_double(double value);

}  // namespace kestrimon::json
