// The minute model behind the model interface: a saved state that is not a
// Minute record is refused with the reader's text and leaves the state as
// it was.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brain/minute.hpp"

namespace halvorix::brain::minute_entry_test {
namespace {

using nlohmann::json;

TEST(MinuteEntry, AValueThatIsNoMinuteRecordLeavesTheStateAlone) {
  MinuteModel m;
  Minute s;
  s.tally["t"] = MinuteTally{10, 600, 20, 0, 0};
  ASSERT_TRUE(m.load_state(minute_state_to_json(s)).has_value());
  struct Case {
    json value;
    std::string error;
  };
  json wrong_type = minute_state_to_json(s);
  wrong_type["tally"] = "none";
  for (const Case& c : std::vector<Case>{
           {json::array(), "invalid length 0, expected struct Minute with 8 elements"},
           {json(3), "invalid type: integer `3`, expected struct Minute"},
           {json(nullptr), "invalid type: null, expected struct Minute"},
           {wrong_type, "invalid type: string \"none\", expected a map"},
       }) {
    auto r = m.load_state(c.value);
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_EQ(r.error().message(), c.error) << c.value;
    EXPECT_EQ(m.state(), s) << c.value;
  }
  auto saved = m.save_state();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, minute_state_to_json(s));
}

}  // namespace
}  // namespace halvorix::brain::minute_entry_test
