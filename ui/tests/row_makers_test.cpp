// The small makers and filters the list pages share.

#include <gtest/gtest.h>

#include "ui/widgets/row_makers.hpp"
#include "ui/widgets/text.hpp"
#include "ui/tests/page_fixture.hpp"

namespace halvorix::ui {
namespace {

using page_fixture::json;

// Calls the shared row makers and filters directly on small JSON objects, with no page or canned
// answer in between. Several are tried on a complete object and then on one with a field missing
// or of another type, which pins what they give back when there is nothing to show.
TEST(RowMakers, TextsFiltersAndNames) {
  EXPECT_EQ(wait_position_text(json{{"wait", {{"position", 2}, {"of", 5}}}}), "2 of 5");
  EXPECT_EQ(wait_position_text(json{{"wait", {{"position", 2}}}}), std::nullopt);
  EXPECT_EQ(shadow_disagreement_line(json{{"number", 41}, {"ours", true}, {"theirs", false}}), "#41 ours green · theirs red");
  EXPECT_EQ(shadow_disagreement_line(json{{"number", 41}, {"ours", true}, {"theirs", false}, {"cause", "flaky"}}),
            "#41 ours green · theirs red · flaky");
  // With neither verdict present the two sides count as agreeing; ours without theirs does not.
  EXPECT_TRUE(shadow_agrees(json{{"number", 1}}));
  EXPECT_FALSE(shadow_agrees(json{{"ours", true}}));
  EXPECT_TRUE(same_move_not_queued(json{{"repo", "a/b"}, {"move", "x"}}, "a/b", "x"));
  EXPECT_FALSE(same_move_not_queued(json{{"repo", "a/b"}, {"move", "x"}, {"state", "queued"}}, "a/b", "x"));
  EXPECT_TRUE(waiting_move_into_target(json{{"repo", "a/b"}, {"to", "main"}, {"wait", 3}}, "a/b", "main"));
  EXPECT_FALSE(waiting_move_into_target(json{{"repo", "a/b"}, {"to", "main"}}, "a/b", "main"));
  // The pair comes back swapped, id first and the old key second; an id that is no string gives
  // nothing.
  EXPECT_EQ(id_keyed_entry("k", json{{"id", "i"}}), (std::pair<std::string, std::string>{"i", "k"}));
  EXPECT_EQ(id_keyed_entry("k", json{{"id", 1}}), std::nullopt);
  const std::vector<std::string> ours{"halvorix-here"};
  EXPECT_EQ(shared_backend_name(json{{"backend", "halvorix-here"}}, ours)["backend"], "Halvorix compute");
  EXPECT_EQ(shared_backend_name(json{{"backend", 3}}, ours), (json{{"backend", 3}}));
  // The leading "placement: " and "not started: " are cut, together or singly, before the first
  // letter is raised. That letter may take more than one byte, and ß grows into two letters.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"placement: not started: no backend has room", "No backend has room"},
           {"not started: waiting", "Waiting"},
           {"placement: x", "X"},
           {"éclair", "Éclair"},
           {"ß", "SS"}})
    EXPECT_EQ(reason_sentence(in), out) << in;
}

}  // namespace
}  // namespace halvorix::ui
