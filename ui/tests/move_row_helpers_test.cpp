// The per-element helpers of the move and tests pages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/move/move_row_helpers.hpp"
#include "ui/widgets/small.hpp"

namespace halvorix::ui {
namespace {

using nlohmann::json;

TEST(MoveRowHelpers, CheckRowLinksTheLogAtItsFirstErrorOnlyWithACause) {
  const CheckRowMakers makers{[](const json& row) -> std::optional<std::string> {
                                if (row.value("result", "") == "red") return std::string("<chip>");
                                return std::nullopt;
                              },
                              [](std::string_view check) { return "/log/" + std::string(check); },
                              [](std::string_view check) { return "e-" + std::string(check); }};
  auto row = check_result_row(json{{"check", "a<b"}, {"result", "red"}, {"log", true}}, makers);
  EXPECT_EQ(row, (std::vector<std::string>{"<code>a&lt;b</code>", state_chip("red"), "<chip>",
                                           "<a href=\"/log/a<b#e-a<b\">log</a>"}));
  row = check_result_row(json{{"check", "t"}, {"result", ""}, {"state", "running"}, {"log", true}}, makers);
  EXPECT_EQ(row[1], state_chip("running"));
  EXPECT_EQ(row[3], "<a href=\"/log/t\">log</a>");
  EXPECT_EQ(check_result_row(json{{"check", "t"}, {"result", "reused"}, {"log", false}}, makers)[3],
            "<span class=dim>reused: no run of its own</span>");
  EXPECT_EQ(check_result_row(json{{"check", 3}, {"result", "green"}, {"log", "true"}}, makers),
            (std::vector<std::string>{"<code></code>", state_chip("green"), "", "<span class=dim>no log</span>"}));
  EXPECT_EQ(work_item_check_cell(json{{"check", "x&y"}}), "<code>x&amp;y</code>");
  EXPECT_EQ(work_item_check_cell(json::object()), "<code></code>");
}

TEST(MoveRowHelpers, PickersAndTheQueueOrder) {
  EXPECT_TRUE(is_cost_entry_of_move(json{{"repo", "o/r"}, {"move", "b"}}, "o/r", "b"));
  EXPECT_FALSE(is_cost_entry_of_move(json{{"repo", "o/r"}}, "o/r", "b"));
  EXPECT_TRUE(is_move_of_branch(json{{"repo", "o/r"}, {"from", "b"}}, "o/r", "b"));
  EXPECT_FALSE(is_move_of_branch(json{{"repo", "o/r"}, {"to", "b"}}, "o/r", "b"));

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
  EXPECT_FALSE(flake_in_text(json{{"flakes", 2}, {"test", ""}}, "t_io"));
  EXPECT_FALSE(flake_in_text(json{{"flakes", 2}, {"test", "T_IO"}}, "t_io"));

  const json a{{"id", "a"}, {"wait", {{"position", 2}}}}, b{{"id", "b"}}, c{{"id", "c"}, {"wait", {{"position", 1}}}},
      d{{"id", "d"}, {"wait", {{"position", 2}}}}, e{{"id", "e"}, {"wait", {{"position", "1"}}}};
  std::vector<const json*> views{&a, &b, &c, &d, &e};
  queue_position_order(views);
  std::string order;
  for (const json* v : views) order += v->at("id").get<std::string>();
  EXPECT_EQ(order, "becad");
}

}  // namespace
}  // namespace halvorix::ui
