// The per-element helpers of the move and tests pages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/move/move_row_helpers.hpp"
#include "ui/widgets/list_ops.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/small_lists.hpp"

namespace halvorix::ui {
namespace {

using nlohmann::json;

// The row has four cells: the escaped check name, the state chip, the cause and the log link. The
// link gains its "#" part when the first maker returns a cause, so a red check links to
// "/log/a<b#e-a<b" and a running one to plain "/log/t".
TEST(MoveRowHelpers, CheckRowLinksTheLogAtItsFirstErrorOnlyWithACause) {
  const CheckRowMakers makers{[](const json& row) -> std::optional<std::string> {
                                if (row.value("result", "") == "red") return std::string("<chip>");
                                return std::nullopt;
                              },
                              [](std::string_view check) { return "/log/" + std::string(check); },
                              [](std::string_view check) { return "e-" + std::string(check); }};
  // The makers return the name as given, so "a<b" stays raw inside the expected href while the
  // code cell holds "a&lt;b". Escaping an address is left to whoever supplies the makers.
  auto row = check_result_row(json{{"check", "a<b"}, {"result", "red"}, {"log", true}}, makers);
  EXPECT_EQ(row, (std::vector<std::string>{"<code>a&lt;b</code>", state_chip("red"), "<chip>",
                                           "<a href=\"/log/a<b#e-a<b\">log</a>"}));
  // An empty result falls back to the state for the chip.
  row = check_result_row(json{{"check", "t"}, {"result", ""}, {"state", "running"}, {"log", true}}, makers);
  EXPECT_EQ(row[1], state_chip("running"));
  EXPECT_EQ(row[3], "<a href=\"/log/t\">log</a>");
  EXPECT_EQ(check_result_row(json{{"check", "t"}, {"result", "reused"}, {"log", false}}, makers)[3],
            "<span class=dim>reused: no run of its own</span>");
  // Values of the wrong type count as absent instead of throwing: the number 3 gives an empty
  // name, and the string "true" is not the flag true, so the cell says there is no log.
  EXPECT_EQ(check_result_row(json{{"check", 3}, {"result", "green"}, {"log", "true"}}, makers),
            (std::vector<std::string>{"<code></code>", state_chip("green"), "", "<span class=dim>no log</span>"}));
  EXPECT_EQ(work_item_check_cell(json{{"check", "x&y"}}), "<code>x&amp;y</code>");
  EXPECT_EQ(work_item_check_cell(json::object()), "<code></code>");
}

TEST(MoveRowHelpers, PickersAndTheQueueOrder) {
  EXPECT_TRUE(is_cost_entry_of_move(json{{"repo", "o/r"}, {"move", "b"}}, "o/r", "b"));
  EXPECT_FALSE(is_cost_entry_of_move(json{{"repo", "o/r"}}, "o/r", "b"));
  // A move belongs to the branch it comes from; the same name under "to" does not match.
  EXPECT_TRUE(is_move_of_branch(json{{"repo", "o/r"}, {"from", "b"}}, "o/r", "b"));
  EXPECT_FALSE(is_move_of_branch(json{{"repo", "o/r"}, {"to", "b"}}, "o/r", "b"));

  // A row that is blocked by its target or standing matches on the check name alone, with or
  // without a target asked for. A red row must also list the wanted target, so asking for none
  // does not match it.
  const json blocked{{"check", "lint"}, {"result", "blocked by target"}};
  EXPECT_TRUE(failing_row_matches(blocked, "lint", std::nullopt));
  EXPECT_TRUE(failing_row_matches(blocked, "lint", "main"));
  EXPECT_FALSE(failing_row_matches(blocked, "test", "main"));
  EXPECT_TRUE(failing_row_matches(json{{"check", "lint"}, {"result", "standing"}}, "lint", std::nullopt));
  const json own{{"check", "lint"}, {"result", "red"}, {"target", {"dev", "main"}}};
  EXPECT_TRUE(failing_row_matches(own, "lint", "main"));
  EXPECT_FALSE(failing_row_matches(own, "lint", "rel"));
  EXPECT_FALSE(failing_row_matches(own, "lint", std::nullopt));

  EXPECT_TRUE(flake_in_text(json{{"flakes", 2}, {"test", "t_io"}}, "failed: t_io (timeout)"));
  EXPECT_FALSE(flake_in_text(json{{"flakes", 0}, {"test", "t_io"}}, "t_io"));
  // An empty test name has to be refused explicitly, since an empty string is found in every text.
  EXPECT_FALSE(flake_in_text(json{{"flakes", 2}, {"test", ""}}, "t_io"));
  EXPECT_FALSE(flake_in_text(json{{"flakes", 2}, {"test", "T_IO"}}, "t_io"));

  // Here b has no position and e has a string for one, so both count as unplaced and come first in
  // their given order. Then c (1) comes before a and d, which tie at 2 and keep their order:
  // "becad".
  const json a{{"id", "a"}, {"wait", {{"position", 2}}}}, b{{"id", "b"}}, c{{"id", "c"}, {"wait", {{"position", 1}}}},
      d{{"id", "d"}, {"wait", {{"position", 2}}}}, e{{"id", "e"}, {"wait", {{"position", "1"}}}};
  std::vector<const json*> views{&a, &b, &c, &d, &e};
  order_by_wait_position(views);
  std::string order;
  for (const json* v : views) order += v->at("id").get<std::string>();
  EXPECT_EQ(order, "becad");
}

TEST(MoveRowHelpers, JobsOfTheChangeAndTheHistoryOrder) {
  const json view{{"repo", "o/r"}, {"from", "b"}};
  // Of move b's queued jobs the waits are 40, none and 90, so 90 wins. The 500 belongs to a
  // running job and the 900 to move c, and neither may count.
  const json jobs = json::array({{{"repo", "o/r"}, {"move", "b"}, {"state", "queued"}, {"elapsed", 40}},
                                 {{"repo", "o/r"}, {"move", "b"}, {"state", "queued"}},
                                 {{"repo", "o/r"}, {"move", "b"}, {"state", "queued"}, {"elapsed", 90}},
                                 {{"repo", "o/r"}, {"move", "b"}, {"state", "running"}, {"elapsed", 500}},
                                 {{"repo", "o/r"}, {"move", "c"}, {"state", "queued"}, {"elapsed", 900}}});
  EXPECT_EQ(longest_queued_wait(view, jobs), 90u);
  // With nothing queued, or null in place of the list, there is no value at all rather than a wait
  // of 0.
  EXPECT_EQ(longest_queued_wait(view, json::array({jobs[3]})), std::nullopt);
  EXPECT_EQ(longest_queued_wait(view, nullptr), std::nullopt);
  EXPECT_TRUE(job_running_for_move(view, {{"repo", "o/r"}, {"move", "b"}}));  // no state: running
  EXPECT_FALSE(job_running_for_move(view, jobs[0]));

  EXPECT_EQ(running_check_line({{"check", "lint"}, {"elapsed", 5}}), "<code>lint</code> 5s");
  EXPECT_EQ(running_check_line({{"check", "lint"}, {"elapsed", 5}, {"expected", 3600}}), "<code>lint</code> 5s of ~1h 0m");
  // An expected time of 0 is treated as no estimate, so the "of ~" part is left out.
  EXPECT_EQ(running_check_line({{"check", "<x>"}, {"expected", 0}}), "<code>&lt;x&gt;</code> 0s");
  EXPECT_EQ(running_check_line(json::object()), "<code>preparing</code> 0s");

  // The last value is the time. A time of 0 goes to the end rather than the front, and equal times
  // keep their given order, so "30" stays ahead of "30b".
  std::vector<HistoryEvent> events{{"30", "", 30}, {"none1", "", 0}, {"10", "", 10}, {"none2", "", 0}, {"30b", "", 30}};
  history_time_order(events);
  std::string order;
  for (const auto& e : events) order += e.text + " ";
  EXPECT_EQ(order, "10 30 30b none1 none2 ");

  // The text is cut around "changes checks: ", and the lead keeps its trailing space.
  EXPECT_EQ(split_changes_checks("it changes checks: build, test"),
            (std::pair<std::string, std::string>{"it ", "build, test"}));
  EXPECT_FALSE(split_changes_checks("it changes nothing"));
  EXPECT_EQ(sum_json_field(json::array({{{"n", 1}}, {{"n", 2}}}), "n").value_or(0), 3u);
  // One entry with the field missing or negative voids the whole sum, so a partial total is never
  // passed off as complete.
  EXPECT_FALSE(sum_json_field(json::array({{{"n", 1}}, json::object()}), "n"));
  EXPECT_FALSE(sum_json_field(json::array({{{"n", -1}}}), "n"));
  // Row b is left out for its result, and the last row because its check is not a string.
  EXPECT_EQ(standing_check_name(json::array({{{"check", "a"}, {"result", "standing"}}, {{"check", "b"}, {"result", "red"}},
                                             {{"check", 3}, {"result", "standing"}}})),
            std::vector<std::string>{"a"});
  EXPECT_EQ(code_cells(std::vector<std::string>{"a<b", "c"}), (std::vector<std::string>{"<code>a&lt;b</code>", "<code>c</code>"}));
}

}  // namespace
}  // namespace halvorix::ui
