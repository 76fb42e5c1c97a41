/*
 * Checks the helpers that pull typed rows and array items out of loosely shaped JSON. In these
 * cases a member of the wrong kind turns into an empty value or is skipped; it does not raise an
 * error.
 */
#include "daemon/service/json_lists.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvorix::daemon::json_lists_test {
namespace {

using json = nlohmann::json;

TEST(JsonLists, HubDaemonRowsTakeOnlyTheRightKinds) {
  const json daemons = json::parse(R"([
    {"name": "eu", "alarms": 2, "online": true},
    {"name": 7, "alarms": -1, "online": "yes"},
    {"name": "us", "alarms": 2.0},
    "not an object"
  ])");
  // One row comes out per array element, even for the bare string, so positions still match the
  // input. The parser stores 2.0 as a float, so it gives no alarm count, and neither does -1.
  const std::vector<HubDaemonRow> want{
      {"eu", 2, true}, {"", std::nullopt, false}, {"us", std::nullopt, false}, {"", std::nullopt, false}};
  EXPECT_EQ(hub_daemon_rows(daemons), want);
  EXPECT_TRUE(hub_daemon_rows(json::object()).empty());
}

TEST(JsonLists, BacklogBriefsKeepExactlyThreeMembers) {
  const std::vector<json> entries{json{{"check", "unit"}, {"failed", {"t1"}}, {"repo", "acme/app"}}, json("text")};
  // The unlisted `repo` is dropped, and the absent `repro` appears as null.
  const std::vector<json> want{json{{"check", "unit"}, {"failed", {"t1"}}, {"repro", nullptr}},
                               json{{"check", nullptr}, {"failed", nullptr}, {"repro", nullptr}}};
  EXPECT_EQ(backlog_failure_briefs(entries), want);
}

TEST(JsonLists, ArraysAreJoinedInOrderAndOtherKindsGiveNothing) {
  const std::vector<json> objects{json::parse(R"({"changed": [1, 2], "running": ["a"]})"),
                                  json::parse(R"({"changed": {"x": 1}, "running": "b"})"),
                                  json::parse(R"({"changed": null})"), json::parse(R"({"changed": [3], "running": ["c", "d"]})")};
  std::vector<json> changed;
  for (const json* j : changed_items(objects)) changed.push_back(*j);
  EXPECT_EQ(changed, (std::vector<json>{1, 2, 3}));
  // The pointers lead into `objects`, which must outlive them.
  EXPECT_EQ(changed_items(objects)[0], &objects[0]["changed"][0]);  // the elements themselves
  EXPECT_EQ(running_items(objects), (std::vector<json>{"a", "c", "d"}));
  const std::map<std::string, json> by_name{{"b", json{{"missing", {"y"}}}}, {"a", json{{"missing", {"x", "z"}}}},
                                            {"c", json{{"missing", "no"}}}};
  // Items follow the map's key order: `a` gives x and z before `b` gives y, though `b` was listed
  // first.
  EXPECT_EQ(missing_items(by_name), (std::vector<json>{"x", "z", "y"}));
}

}  // namespace
}  // namespace halvorix::daemon::json_lists_test
