// The lines a host op's answer prints, and the hint after a tenant's token.

#include "cli/host_op.hpp"

#include "cli/answer_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvorix::cli::test {

// Fixes the plain text made from JSON answers. host_op_lines first goes by the operation's name,
// then by a "said" array, and otherwise writes a line per member; answer_lines does the last for
// any JSON value. Members come out sorted by key because nlohmann's default object is ordered,
// whatever the order in the literals here.
TEST(HostOpLines, ByOperationAndAnswer) {
  using V = std::vector<std::string>;
  // The 2 is skipped, since only strings in "said" are lines, and x is not printed beside them.
  const nlohmann::json said = {{"said", {"one", 2, "three"}}, {"x", 1}};
  EXPECT_EQ(host_op_lines("anything", said), (V{"one", "three"}));
  EXPECT_EQ(host_op_lines("anything", {{"said", nlohmann::json::array()}}), V{});
  // Here "said" is a string, not an array, so it is an ordinary member; the nested empty array
  // reads "none".
  EXPECT_EQ(host_op_lines("anything", {{"said", "text"}, {"b", {{"d", 1}, {"c", nlohmann::json::array()}}}}),
            (V{"b.c: none", "b.d: 1", "said: text"}));
  EXPECT_EQ(host_op_lines("tenant_add", nlohmann::json::object()), V{"tenant "});
  EXPECT_EQ(host_op_lines("token_mint", {{"token", "hvx_1"}, {"tenant", "acme"}, {"id", "x"}}), V{"hvx_1"});
  // An operation with its own line ignores "said".
  EXPECT_EQ(host_op_lines("set_forge_token", {{"said", {"x"}}}), V{"forge token set"});
  EXPECT_EQ(host_op_lines("update_stage", {{"staged", "1.2"}}), V{"staged 1.2"});
  EXPECT_EQ(host_op_lines("cloud_disconnect", {{"tenant", "acme"}}), V{"tenant acme unlinked"});
  EXPECT_EQ(host_op_lines("cloud_connect", {{"tenant", "acme"}, {"link", "https://r"}, {"hash", "ab"}}),
            (V{"tenant acme links to https://r at the daemon's next start",
               "link token: in the daemon's secret store (never shown)",
               "register its hash with the relay: halvorix cloud link acme ab"}));
}

TEST(HostOpLines, TokenUseHint) {
  EXPECT_EQ(token_use_hint("https://ci.example"),
            "to use it: halvorix init https://ci.example   (this token on stdin; an agent then adds `claude mcp add "
            "--scope user halvorix -- halvorix mcp`)");
  EXPECT_EQ(token_use_hint(std::nullopt),
            "to use it: halvorix init https://<the address the daemon serves, its --bind>   (this token on stdin)");
}

// An answer no command has lines of its own for is still text: a member a
// line, never the JSON (that is `--json`'s).
TEST(AnswerLines, AMemberALine) {
  using V = std::vector<std::string>;
  const nlohmann::json answer = {{"id", "r1"},
                                 {"cancelled", true},
                                 {"gone", nullptr},
                                 {"changed", {"a", "b"}},
                                 {"rows", {{{"n", 1}, {"x", nullptr}}, {{"n", 2}}}},
                                 {"deep", {{"at", 3}, {"list", {1, {{"k", "v"}}}}}}};
  // Null members vanish, plain arrays join with ", ", and an array holding an object gets a
  // heading with indented lines.
  EXPECT_EQ(answer_lines(answer), (V{"cancelled: true", "changed: a, b", "deep.at: 3", "deep.list:", "  1",
                                     "  k: v", "id: r1", "rows:", "  n: 1", "  n: 2"}));
  EXPECT_EQ(answer_lines("done"), V{"done"});
  EXPECT_EQ(answer_lines(nlohmann::json::array({"a", nlohmann::json{{"b", 1}}})), (V{"a", "b: 1"}));
  // No members means no lines, not a "none".
  EXPECT_EQ(answer_lines(nlohmann::json::object()), V{});
}

}  // namespace halvorix::cli::test
