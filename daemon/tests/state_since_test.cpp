// The `since` of a moves answer: matched by repo, branch and state, a
// member that is missing or not a text counting as the empty text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/service/pass/state_since.hpp"

namespace halvorix::daemon::state_since_test {

using nlohmann::json;

TEST(StateSince, EntriesGetTheTimeTheirStateBegan) {
  const SinceTable table{{{"o/app", "a", "red"}, 100}, {{"o/app", "b", ""}, 5}, {{"o/app", "c", "green"}, 300}};
  json answer = json::array({
      {{"repo", "o/app"}, {"from", "a"}, {"state", "red"}, {"since", 1}},  // replaced
      {{"repo", "o/app"}, {"from", "a"}, {"state", "green"}},              // no entry for its new state
      {{"repo", "o/app"}, {"from", "b"}},                                  // no state: the empty one
      {{"repo", "o/app"}, {"from", "c"}, {"state", 3}},                    // not a text
      "not a move",
  });
  annotate_since(answer, table);
  EXPECT_EQ(answer[0]["since"], 100);
  EXPECT_FALSE(answer[1].contains("since"));
  EXPECT_EQ(answer[2]["since"], 5);
  EXPECT_FALSE(answer[3].contains("since"));
  EXPECT_EQ(answer[4], "not a move");

  for (json same : {json::array(), json::object({{"repo", "o/app"}}), json("x")}) {
    const json before = same;
    annotate_since(same, table);
    EXPECT_EQ(same, before);
  }
}

}  // namespace halvorix::daemon::state_since_test
