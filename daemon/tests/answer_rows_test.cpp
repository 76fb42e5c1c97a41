// The rows and filters that shape API answers before they are written:
// which repos' members a narrowed token keeps, the operations index, the
// reviewed view of the jobs answer, the one walk that adds refs and ISO
// twins, and the schema of an operation's parameters. Each against a small
// fixture of its own.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/api/answer_views.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_reach.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon::answer_rows_test {

using nlohmann::json;

// An object keyed by repo names keeps the members of the repos the token
// sees; a key is matched in lower case, and "/" and "__" stand for each
// other on either side. Kept members are narrowed in turn.
TEST(AnswerRows, MembersKeyedByHiddenRepos) {
  struct Case {
    const char* what;
    std::set<std::string, std::less<>> hidden;
    json given;
    json want;
  };
  const std::vector<Case> cases{
      {"a hidden name in other case", {"acme/secret"}, {{"ACME/Secret", 1}, {"acme/app", 2}}, {{"acme/app", 2}}},
      {"a hidden key form hides the name", {"acme__secret"}, {{"acme/secret", 1}, {"acme/app", 2}}, {{"acme/app", 2}}},
      {"a hidden name hides its key form", {"acme/secret"}, {{"acme__secret", 1}, {"acme__app", 2}}, {{"acme__app", 2}}},
      {"a name that only begins like a hidden one", {"acme/secret"}, {{"acme/secret2", 1}}, {{"acme/secret2", 1}}},
      {"a kept member narrowed in turn",
       {"acme/secret"},
       {{"acme/app", {{{"repo", "acme/secret"}}, {{"repo", "acme/app"}}}}},
       {{"acme/app", {{{"repo", "acme/app"}}}}}},
  };
  for (const Case& c : cases) {
    json answer = c.given;
    limit_to_visible_repos(answer, c.hidden);
    EXPECT_EQ(answer, c.want) << c.what;
  }
}

// One row per wired op, in the table's order, the hub's only when asked
// for; the face, method and path follow the op's row.
TEST(AnswerRows, OperationsIndex) {
  static constexpr OpParam take[] = {{"n", "integer", true, "how many"}};
  const OpSpec table[] = {
      {"look", "Reads.", {}, TokenScope::read},
      {"me_update", "Read-scoped, yet it writes.", {}, TokenScope::read},
      {"take", "Operates.", take, TokenScope::operate},
      {"fix", "An agent's.", {}, TokenScope::agent},
      {"host_thing", "The host's.", {}, TokenScope::admin},
      {"manage_it", "Manages.", {}, TokenScope::manage},
      {"org", "The hub's.", {}, TokenScope::read, true},
      {"later", "Not in this build.", {}, TokenScope::read, false, false, Wired::no},
  };
  const auto names = [](const json& rows) {
    std::vector<std::string> out;
    for (const json& row : rows) out.push_back(row["name"].get<std::string>());
    return out;
  };
  EXPECT_EQ(names(op_index_rows(table, true)),
            (std::vector<std::string>{"look", "me_update", "take", "fix", "host_thing", "manage_it", "org"}));
  EXPECT_EQ(names(op_index_rows(table, false)),
            (std::vector<std::string>{"look", "me_update", "take", "fix", "host_thing", "manage_it"}));
  struct Case {
    const char* scope;
    const char* face;
    const char* method;
  };
  const Case want[] = {
      {"read", "tenant", "GET"},
      // Read-scoped, yet it writes: offered as a POST, as the router takes it.
      {"read", "tenant", "POST"},
      {"operate", "tenant", "POST"},
      {"agent", "tenant", "POST"},
      {"admin", "host", "POST"},
      {"manage", "tenant", "POST"},
      {"read", "tenant", "GET"},
  };
  const json rows = op_index_rows(table, true);
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    EXPECT_EQ(row["scope"], want[i].scope) << table[i].name;
    EXPECT_EQ(row["face"], want[i].face) << table[i].name;
    EXPECT_EQ(row["method"], want[i].method) << table[i].name;
    EXPECT_EQ(row["path"], "/api/" + std::string(table[i].name));
    EXPECT_EQ(row["about"], std::string(table[i].help));
    EXPECT_EQ(row["args"], op_params_schema(table[i])) << table[i].name;
  }
  const json index = ops_index(false, "1.2.3");
  EXPECT_EQ(index["engine"], "1.2.3");
  EXPECT_EQ(index["ops"], op_index_rows(op_table(), false));
}

// The jobs view keeps the members it lists, whatever their order in the
// listing, drops what it withholds and what it does not list, and labels
// the backend for the viewer; the answer is taken, not copied.
TEST(AnswerRows, JobsAnswerThroughItsView) {
  const ViewNode* jobs = op_subject_class("jobs");
  ASSERT_NE(jobs, nullptr);
  const json row = {{"adopted", false}, {"as_of", 5},         {"backend", "halvorix-small-1"},
                    {"backend_id", "b"}, {"backend_name", "n"}, {"change", 7},
                    {"check", "lint"},   {"detail", {{"x", 1}}}, {"elapsed", 3},
                    {"expected", nullptr}, {"from", "f"},       {"head", "h"},
                    {"job", 1},          {"key", "k"},           {"move", "f"},
                    {"position", nullptr}, {"repo", "o/a"},      {"secret_note", "s"},
                    {"serves", "move"},  {"started", 4},         {"state", "running"},
                    {"tenant", "acme"},  {"to", "main"},         {"why", "w"}};
  json want = row;
  // `as_of` is the arm's own: the view does not list it.
  for (const char* gone : {"as_of", "backend_id", "detail", "secret_note"}) want.erase(gone);
  want["backend"] = "<halvorix-small-1>";
  const BackendLabel label = [](std::string_view b) { return "<" + std::string(b) + ">"; };
  const json copied = reduce_by_view(*jobs, json::array({row, row}), label);
  EXPECT_EQ(copied, json::array({want, want}));
  json taken = json::array({row});
  EXPECT_EQ(reduce_by_view(*jobs, std::move(taken), label), json::array({want}));
  // A row that is no object is no row.
  EXPECT_EQ(reduce_by_view(*jobs, json::array({"text"}), label), json::array({nullptr}));
}

// Refs and ISO twins come in one walk exactly as the two steps one after the
// other would add them: refs down to three objects below the answer, twins
// at any depth, neither over a member already there.
TEST(AnswerRows, ShapingInOneWalk) {
  const json given = json::parse(R"([
    {"repo":"o/r","change":741,"at":1700000000,"items":[{"repo":"o/r","change":2,"started":1700000001}]},
    {"repo":"o/r","change":1,"ref":"mine","until":1700000000,"until_iso":"kept"},
    {"a":{"b":{"c":{"repo":"o/r","change":3,"d":{"repo":"o/r","change":4,"e":{"seen":1700000002}}}}}},
    {"repo":"o/r","change":null,"created_at":4102444800,"x_at":1000000000,"_at":-5}
  ])");
  json in_turn = given;
  add_change_refs(in_turn);
  add_iso_times(in_turn);
  json once = given;
  shape_answer(once);
  EXPECT_EQ(once, in_turn);
  EXPECT_EQ(once[0]["ref"], "o/r#741");
  EXPECT_EQ(once[0]["items"][0]["started_iso"], "2023-11-14T22:13:21Z");
  EXPECT_EQ(once[1]["until_iso"], "kept");
  EXPECT_EQ(once[2]["a"]["b"]["c"]["ref"], "o/r#3");
  EXPECT_FALSE(once[2]["a"]["b"]["c"]["d"].contains("ref"));
  EXPECT_EQ(once[2]["a"]["b"]["c"]["d"]["e"]["seen_iso"], "2023-11-14T22:13:22Z");
  EXPECT_FALSE(once[3].contains("created_at_iso"));
  EXPECT_EQ(once[3]["x_at_iso"], "2001-09-09T01:46:40Z");
  EXPECT_FALSE(once[3].contains("_at_iso"));
  EXPECT_EQ(format_utc_timestamp(-62167219200 - 86400), "-0001-12-31T00:00:00Z");
}

// A parameter's type word gives one schema type, or one alternative per
// "|" piece in the word's order, taken as it stands.
TEST(AnswerRows, ParameterSchemas) {
  static constexpr OpParam params[] = {
      {"n", "integer", true, "a count"},
      {"either", "number|string", false, "a number or a text"},
      {"odd", "string||array", true, "two bars"},
      {"from", "string", true, "the branch"},
  };
  const OpSpec op{"fixture", "A fixture.", params, TokenScope::read};
  const json schema = op_params_schema(op);
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["properties"]["n"], (json{{"type", "integer"}, {"description", "a count"}}));
  EXPECT_EQ(schema["properties"]["either"]["anyOf"], (json{{{"type", "number"}}, {{"type", "string"}}}));
  EXPECT_EQ(schema["properties"]["odd"]["anyOf"], (json{{{"type", "string"}}, {{"type", ""}}, {{"type", "array"}}}));
  EXPECT_EQ(schema["properties"]["change"]["anyOf"], (json{{{"type", "integer"}}, {{"type", "string"}}}));
  EXPECT_EQ(schema["required"], (json{"n", "odd"}));
  const OpSpec bare{"bare", "No parameters.", {}, TokenScope::read};
  EXPECT_EQ(op_params_schema(bare), (json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}}));
}

}  // namespace halvorix::daemon::answer_rows_test
