// The daemon's small routines: what the cloud link refuses, the channels a
// person sees, the order of a repo's moves, day numbers, the explaining line
// of a failed command and the text of linked issues.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/boot/tripwire.hpp"
#include "daemon/service_routines.hpp"
#include "daemon/sign_in_links.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::service_routines_test {
namespace {

using nlohmann::json;

TEST(ServiceRoutines, TheCloudLinkRefusesTheSecretAndAccountOpsAndRunsTheRest) {
  int ran = 0;
  const OpCaller call = [&](std::string_view op, const json&) -> Result<json> {
    ++ran;
    return json{{"ran", std::string(op)}};
  };
  auto refused = cloud_op_guard("account_password", json::object(), call);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "`account_password` is not done from the cloud");
  EXPECT_EQ(ran, 0);
  auto accounts = cloud_op_guard("accounts", json::object(), call);
  ASSERT_TRUE(accounts);
  EXPECT_EQ((*accounts)["ran"], "accounts");
  for (std::string_view op : {"secrets", "set_forge_token", "save_branch_file", "tenant_tokens", "hub_unbind"})
    EXPECT_TRUE(refused_from_cloud(op)) << op;
  EXPECT_FALSE(refused_from_cloud("secret"));
  EXPECT_EQ(no_tenant_view_error("tenants").to_string(), "`tenants` has no reviewed view for a tenant");
}

TEST(ServiceRoutines, DayNumbers) {
  struct Case {
    std::string text;
    std::optional<uint64_t> day;
  };
  const Case cases[] = {
      {"1970-01-01", 0},
      {"2024-02-29", 19782},
      {"2024-02-29T10:00:00Z", 19782},  // the rest is ignored
      {"2024/02/29", 19782},            // the separators are not read
      {"1969-12-31", std::nullopt},     // before 1970
      {"2024-02", std::nullopt},        // a year and a month only
      {"2024-0x-01", std::nullopt},
      {"+970-01-01", std::nullopt},     // year 970
      {"2024-+2-01", 19754},            // a sign and one digit
  };
  for (const Case& c : cases) EXPECT_EQ(day_number(c.text), c.day) << c.text;
  // Month and day are not range-checked: month -1 of 2024 is November 2023.
  EXPECT_EQ(day_number("2024--1-01"), day_number("2023-11-01"));
}

TEST(ServiceRoutines, AFailedCommandIsExplainedByItsLastLineThatIsNotTheDaemons) {
  EXPECT_EQ(explain_with_output("step 1\nerror: no space left\n  \nhalvorix: giving up\n", "the check failed"),
            "the check failed: error: no space left");
  EXPECT_EQ(explain_with_output("boom\r\n", "it failed: boom"), "it failed: boom");
  EXPECT_EQ(explain_with_output("\n \nhalvorix: only ours\n", "it failed"), "it failed");
  EXPECT_EQ(explain_with_output("", "it failed"), "it failed");
}

TEST(ServiceRoutines, LinkedIssuesAndMoveOrder) {
  EXPECT_EQ(issue_refs_text("o/r", {}), "none");
  EXPECT_EQ(issue_refs_text("o/r", {{"o/r", 4}, {"o/lib", 9}}), "#4, o/lib#9");

  const std::vector<std::string> ordered{"zeta@other", "alpha@beta"};
  const std::map<std::pair<std::string, std::string>, uint64_t> recorded{{{"o/r", "zeta"}, 7}};
  // A listed move sorts before an unlisted one of the same class, whatever
  // the keys; the class comes first.
  EXPECT_LT(move_order_key(1, ordered, recorded, "o/r", "zeta"), move_order_key(1, ordered, recorded, "o/r", "aaa"));
  EXPECT_LT(move_order_key(1, ordered, recorded, "o/r", "beta"), move_order_key(1, ordered, recorded, "o/r", "aaa"));
  EXPECT_LT(move_order_key(0, ordered, recorded, "o/r", "aaa"), move_order_key(1, ordered, recorded, "o/r", "zeta"));
  // At the same place, the recorded number decides, then the key.
  EXPECT_LT(move_order_key(1, {"a@zeta"}, recorded, "o/r", "zeta"), move_order_key(1, {"a@zeta"}, recorded, "o/r", "a"));
  EXPECT_LT(move_order_key(1, {"a@b"}, {}, "o/r", "a"), move_order_key(1, {"a@b"}, {}, "o/r", "b"));
}

TEST(ServiceRoutines, APersonSeesTheSharedChannelsAndTheirOwn) {
  testing::TempDir home;
  const seam::TenantStore store{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(home.path() / "data")};
  std::vector<notify::Channel> channels(3);
  channels[0].id = "c1";
  channels[1].id = "c2";
  channels[1].owner = "bob";
  channels[2].id = "c3";
  channels[2].owner = "ann";
  ASSERT_TRUE(notify::write_channels(store, channels));
  auto seen = channels_for(store, "ann");
  ASSERT_TRUE(seen);
  std::vector<std::string> ids;
  for (const auto& c : *seen) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c3"}));
}

}  // namespace
}  // namespace halvorix::daemon::service_routines_test

namespace halvorix::daemon::service_routines_test {
namespace {

TEST(ServiceLoops, ScalarTextsOldestItemAndFirstParsedLine) {
  auto texts = scalar_texts(json{{"on", true}, {"n", 7}, {"to", " a@x "}, {"gone", nullptr}});
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::map<std::string, std::string>{{"n", "7"}, {"on", "true"}, {"to", "a@x"}}));
  auto list = scalar_texts(json{{"a", 1}, {"ports", json::array({1})}});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(), "field `ports` is a word or a number");

  const std::vector<json> items{json{{"n", 1}, {"oldest", {{"age_secs", 30}}}}, json{{"n", 2}, {"oldest", {{"age_secs", 90}}}},
                                json{{"n", 3}, {"oldest", {{"age_secs", 90}}}}, json{{"n", 4}, {"oldest", {{"age_secs", -5}}}},
                                json{{"n", 5}}};
  std::vector<const json*> listed;
  for (const json& item : items) listed.push_back(&item);
  ASSERT_NE(oldest_item(listed), nullptr);
  EXPECT_EQ((*oldest_item(listed))["n"], 3);
  const json no_age{{"oldest", nullptr}};
  EXPECT_EQ(oldest_item(std::vector<const json*>{&no_age}), nullptr);

  std::vector<std::string> handed;
  auto parse = [&](std::string_view line) -> std::optional<std::string> {
    handed.emplace_back(line);
    if (line.starts_with("ok ")) return std::string(line.substr(3));
    return std::nullopt;
  };
  EXPECT_EQ(first_parsed_line("-ok first\nnoise\nok second\nok third", parse), "second");
  EXPECT_EQ(handed, (std::vector<std::string>{"noise", "ok second"}));
  EXPECT_EQ(first_parsed_line("-ok only", parse), std::nullopt);
}

// The stacked searches over (repo, branch) -> check -> time: the first
// collection the filter leaves something in, and the collection with the
// latest time, a later entry winning a tie.
TEST(ServiceLoops, StackedFirstAndLatest) {
  using Inner = std::map<std::string, uint64_t>;
  const StackedMap<Inner> map{
      {{"o/a", "feat"}, {{"lint", 5}, {"unit", 40}}},
      {{"o/a", "feat-one"}, {{"lint", 50}}},
      {{"o/a", "feat-two"}, {{"e2e", 50}, {"lint", 7}}},
      {{"o/a", "main"}, {{"lint", 99}}},
      {{"o/b", "feat"}, {{"lint", 100}}},
  };
  const auto all = [](uint64_t) { return true; };
  const auto late = [](uint64_t t) { return t >= 10; };
  const auto time = [](uint64_t t) { return t; };
  auto first = stacked_first(map, "o/a", "feat", all);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, "feat");
  EXPECT_EQ(first->entries, (Inner{{"lint", 5}, {"unit", 40}}));
  // The filter's collection of an entry may be empty: the next one is taken.
  first = stacked_first(map, "o/a", "feat-", [](uint64_t t) { return t < 10; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, "feat-two");
  EXPECT_EQ(first->entries, (Inner{{"lint", 7}}));
  // A prefix longer than an entry's second key does not match it.
  EXPECT_FALSE(stacked_first(map, "o/a", "feat-one-more", all));
  EXPECT_FALSE(stacked_first(map, "o/c", "", all));

  // feat-one and feat-two both reach 50: the later entry wins.
  EXPECT_EQ(stacked_latest(map, "o/a", "feat", all, time), (Inner{{"e2e", 50}, {"lint", 7}}));
  EXPECT_EQ(stacked_latest(map, "o/a", "feat", late, time), (Inner{{"e2e", 50}}));
  // What the filter keeps is collected whole; the times are those kept.
  EXPECT_EQ(stacked_latest(map, "o/a", "feat", [](uint64_t t) { return t < 45; }, time),
            (Inner{{"lint", 5}, {"unit", 40}}));
  EXPECT_EQ(stacked_latest(map, "o/a", "", all, time), (Inner{{"lint", 99}}));
  EXPECT_FALSE(stacked_latest(map, "o/a", "dev", all, time));
  EXPECT_FALSE(stacked_latest(map, "o/a", "feat", [](uint64_t) { return false; }, time));
}

}  // namespace
}  // namespace halvorix::daemon::service_routines_test

namespace halvorix::daemon::service_routines_test {
namespace {

TEST(StateFileWriters, TheTripwireFileIsPrettyAndTheEmailTokensCompact) {
  EXPECT_EQ(email_tokens_json({}), "[]");
  EXPECT_EQ(email_tokens_json({Link{"h1", "reset", "ann", 9}}), R"([{"hash":"h1","kind":"reset","name":"ann","expires":9}])");
  // The incidents are kept as a list in key order (files keyed by backend
  // still read).
  EXPECT_EQ(tripwire::tripwire_json({}), "{\n  \"incidents\": [],\n  \"changes\": []\n}");
  tripwire::Persisted p;
  p.changes.push_back(tripwire::Change{"acme/box", 50, {"cpus 2 to 4"}, {}});
  const std::string text = tripwire::tripwire_json(p);
  EXPECT_NE(text.find("\n  \"changes\": [\n    {\n      \"backend\": \"acme/box\",\n"), std::string::npos) << text;
}

TEST(SmallRoutines, ChecksNamedAfterAReasonCommitsAndAddresses) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "red"},
      {{"lint"}, "red (check lint)"},
      {{"a", "b"}, "red (checks a and b)"},
      {{"a", "b", "c"}, "red (checks a, b and c)"},
      {{"a", "b", "c", "d"}, "red (checks a, b, c and 1 more)"},
      {{"a", "b", "c", "d", "e"}, "red (checks a, b, c and 2 more)"},
  };
  for (const auto& [checks, text] : cases) EXPECT_EQ(with_checks("red", checks), text);
  EXPECT_EQ(lowercase_commit("ABCDEF0123456789ABCDEF0123456789ABCDEF01"), "abcdef0123456789abcdef0123456789abcdef01");
  EXPECT_EQ(trim_trailing_slashes("a/b//"), "a/b");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes("https://relay.example"), "https://relay.example");
}

}  // namespace
}  // namespace halvorix::daemon::service_routines_test
