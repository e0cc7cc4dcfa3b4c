/*
 * Checks that each reader returns a value only for the matching type: a number is not text, a text
 * flag is not true, and malformed or missing numbers read 0.
 */
#include "session/event_fields.h"

#include <gtest/gtest.h>

namespace kestrava {
namespace {

using nlohmann::json;

TEST(PayloadFields, WrongTypesReadAsDefaults) {
  json p = {{"t", "x"}, {"n", 5.9}, {"s", "12.5"}, {"b", true}, {"bs", "true"}, {"bad", "1e"}};
  EXPECT_EQ(fieldText(p, "t"), "x");
  EXPECT_EQ(fieldText(p, "n"), "");
  EXPECT_EQ(fieldNumber(p, "n"), 5.9);
  EXPECT_EQ(fieldNumber(p, "s"), 12.5);
  EXPECT_EQ(fieldNumber(p, "bad"), 0);
  EXPECT_EQ(fieldNumber(p, "missing"), 0);
  EXPECT_TRUE(fieldFlag(p, "b"));
  EXPECT_FALSE(fieldFlag(p, "bs"));
}

}  // namespace
}  // namespace kestrava
