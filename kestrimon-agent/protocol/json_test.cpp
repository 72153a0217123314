/*
 * Checks that parse accepts the smallest JSON object, an empty one.
 */
#include "protocol/json.hpp"

#include <gtest/gtest.h>

namespace kestrimon::json {
namespace {
TEST(Json, Smoke) { EXPECT_TRUE(parse("{}").has_value()); }
}  // namespace
}  // namespace kestrimon::json
