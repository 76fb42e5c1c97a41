/*
 * Checks how a limit's value in force is found and shown. Override texts are parsed against a
 * standards table, which decides the limits that may be named, and are gathered with the pools
 * seen on live clients in a `LimitBook`. `effective_limit` then picks one value from the book, an
 * override before an observed pool before the standard, and `limit_rows` lays the results out as
 * JSON. The last tests go through the install's file and the tenant's store, where a text must
 * parse before it replaces the stored one. Row numbers used here rest on the order of the built-in
 * standards.
 */
#include "daemon/costs/limits.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "seam/tenant_id.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::limits_test {
namespace {

// A small table holding both written forms: providers and limits as objects with named fields, or
// as arrays read by position. aws has only `concurrent_jobs`, which lets a test name a limit that
// exists for github but not for aws. If the JSON is refused, the failure is recorded and the
// caller gets an empty table.
Standards table() {
  auto read = standards_from_json(R"({"about":"x","version":"1","effective":"2026-10-12","providers":[
    {"id":"github","name":"GitHub","class":"forge","limits":[
      {"kind":"rest_per_hour","value":5000,"per":"hour","unit":"requests","observe":"core"},
      ["graphql_points_per_hour",5000,"hour","points"]]},
    ["aws","AWS","compute",[{"kind":"concurrent_jobs","value":0,"per":"at_once","unit":"jobs","verified":false}]]]})");
  EXPECT_TRUE(read) << read.error().to_string();
  return read.value_or(Standards{});
}

TEST(Limits, TheStandardTableReadsBothForms) {
  const Standards s = table();
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(s.providers.size(), 2u);
  EXPECT_EQ(s.providers[0].limits[0].observe, "core");
  // A limit that does not say otherwise counts as verified, and the four-element array form leaves
  // `observe` unset.
  EXPECT_TRUE(s.providers[0].limits[1].verified);
  EXPECT_EQ(s.providers[0].limits[1].observe, std::nullopt);
  EXPECT_EQ(s.providers[1].klass, "compute");
  EXPECT_FALSE(s.providers[1].limits[0].verified);
  // The flag may be left out but not be null: null is an error, not another way to ask for the
  // default.
  auto null_flag = standards_from_json(
      R"({"version":"1","effective":"e","providers":[["p","P","forge",[{"kind":"k","value":1,"per":"hour","unit":"jobs","verified":null}]]]})");
  ASSERT_FALSE(null_flag);
  EXPECT_TRUE(null_flag.error().to_string().contains("invalid type: null, expected a boolean")) << null_flag.error().to_string();
}

// One bad entry refuses the whole text. An entry must name a provider and a kind found together in
// the table, and its value must be a whole number of 0 or more.
TEST(Limits, OverridesAreReadWholeAndTiedToAStandardLimit) {
  const Standards s = table();
  using List = std::vector<Override>;
  // Blank text and a `limits:` key with nothing under it both mean no overrides.
  EXPECT_EQ(parse_limit_overrides(" \n\t", s).value(), List{});
  EXPECT_EQ(parse_limit_overrides("limits:\n", s).value(), List{});
  // Entries for the same limit are kept in the order written, 900 and then 800 for acme; which one
  // wins is settled when the value is looked up. A missing account is stored as the empty string.
  EXPECT_EQ(parse_limit_overrides("limits:\n- {provider: github, kind: rest_per_hour, value: 0}\n"
                                  "- {provider: github, account: acme, kind: rest_per_hour, value: 900}\n"
                                  "- {provider: github, account: acme, kind: rest_per_hour, value: 800}\n",
                                  s)
                .value(),
            (List{{"github", "", "rest_per_hour", 0}, {"github", "acme", "rest_per_hour", 900},
                  {"github", "acme", "rest_per_hour", 800}}));
  // `rest_per_hour` exists for github, yet is refused for aws: the pair has to match, not the kind
  // alone. Unknown and repeated fields are errors too, so a misspelt entry cannot pass unnoticed.
  const std::pair<const char*, const char*> refused[] = {
      {"limits:\n- {provider: aws, kind: rest_per_hour, value: 1}\n", "no limit `rest_per_hour` of provider `aws`"},
      {"limits:\n- {provider: nobody, kind: rest_per_hour, value: 1}\n", "no limit `rest_per_hour` of provider `nobody`"},
      {"limits:\n- {kind: rest_per_hour, value: 1}\n", "missing field `provider`"},
      {"limits:\n- {provider: github, value: 1}\n", "missing field `kind`"},
      {"limits:\n- {provider: github, kind: rest_per_hour}\n", "missing field `value`"},
      {"limits:\n- {provider: github, kind: rest_per_hour, value: -1}\n", "invalid"},
      {"limits:\n- {provider: github, kind: rest_per_hour, value: 1.5}\n", "invalid"},
      {"limits:\n- {provider: github, kind: rest_per_hour, value: 1, extra: 2}\n", "unknown field `extra`"},
      {"limits: []\nlimits: []\n", "duplicate field `limits`"},
  };
  // Looks for a part of the message only, since the parser adds words of its own around it.
  for (const auto& [text, said] : refused) {
    auto r = parse_limit_overrides(text, s);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().to_string().contains(said)) << text << " -> " << r.error().to_string();
  }
  // Faults in the form of the text carry the `limits file: ` prefix. An unknown limit does not, as
  // the exact message for a refused tenant text shows further down.
  auto bad = parse_limit_overrides("limits:\n- {kind: k, value: 1}\n", s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("limits file: ")) << bad.error().to_string();
}

using json = nlohmann::json;

// Pins the order and the number of limits of each provider. Adding or moving one shifts the row
// numbers and totals that other tests of the `limits` view count on.
TEST(Limits, TheBuiltInStandardsReadInDocumentOrder) {
  const Standards s = builtin_standards();
  EXPECT_EQ(s.version, "2026-10-12.1");
  EXPECT_EQ(s.effective, "2026-10-12");
  std::vector<std::pair<std::string, size_t>> shape;
  for (const Provider& p : s.providers) shape.emplace_back(p.id, p.limits.size());
  EXPECT_EQ(shape, (std::vector<std::pair<std::string, size_t>>{
                       {"github", 8}, {"gitea", 1}, {"brindlow", 5}, {"hetzner", 2}, {"aws", 3}, {"agent-zazo", 2}}));
  const Standard& rest = s.providers[0].limits[0];
  EXPECT_EQ(rest, (Standard{"rest_per_hour", 5000, "hour", "requests", "core", true,
                            "REST primary limit per token (GitHub Enterprise Cloud apps and Enterprise Server differ: "
                            "override)."}));
  EXPECT_EQ(s.providers[0].limits[1].observe, "graphql");
  EXPECT_FALSE(s.providers[3].limits[1].verified);  // hetzner servers_per_project
  EXPECT_TRUE(s.providers[3].limits[0].verified);
  EXPECT_EQ(s.providers[5].klass, "agent");
  // The text shown to the operator is the same document.
  EXPECT_TRUE(json::parse(builtin_standards_text()).contains("about"));
}

// A book of the tenant "acme" with overrides from both files.
LimitBook book_with(const std::string& tenant_yaml, const std::string& install_yaml) {
  // Both texts are parsed against the book's own standards, so they may name only built-in limits.
  // The empty string gives a side without overrides.
  LimitBook book = new_limit_book("acme");
  book.tenant_overrides = parse_limit_overrides(tenant_yaml, book.standards).value();
  book.install_overrides = parse_limit_overrides(install_yaml, book.standards).value();
  return book;
}

// The order of search is the tenant's overrides, then the install's, and within each the entry for
// the account before the accountless one. A tenant's accountless entry covers only the tenant's
// own account, while the install's covers every account. For `rest_per_hour` acme therefore gets
// 200, the later of its own two, and bob gets the install's 900.
TEST(Limits, TenantOverridesBeatTheInstallsAndTheAccountsOwnBeatsTheAccountless) {
  const LimitBook book = book_with(
      "limits:\n"
      "- {provider: github, kind: rest_per_hour, value: 100}\n"
      "- {provider: github, kind: rest_per_hour, value: 200}\n"  // later wins
      "- {provider: github, account: bob, kind: search_per_minute, value: 7}\n"
      "- {provider: gitea, kind: rest_per_hour, value: 0}\n",
      "limits:\n"
      "- {provider: github, kind: search_per_minute, value: 50}\n"
      "- {provider: github, account: carol, kind: search_per_minute, value: 60}\n"
      "- {provider: github, kind: rest_per_hour, value: 900}\n"
      "- {provider: hetzner, kind: servers_per_project, value: 40}\n");
  struct Case {
    const char* account;
    const char* provider;
    const char* kind;
    uint64_t value;
    LimitSource source;
  } cases[] = {
      {"acme", "github", "rest_per_hour", 200, LimitSource::override},   // the tenant's, the later
      {"bob", "github", "rest_per_hour", 900, LimitSource::override},    // tenant's account-less is acme's alone
      {"bob", "github", "search_per_minute", 7, LimitSource::override},  // the tenant's, for bob
      {"carol", "github", "search_per_minute", 60, LimitSource::override},  // the install's for carol
      {"dave", "github", "search_per_minute", 50, LimitSource::override},   // the install's for every account
      {"acme", "gitea", "rest_per_hour", 0, LimitSource::override},         // 0 is no limit, from an override
      {"acme", "github", "secondary_concurrent", 100, LimitSource::standard},
      {"acme", "hetzner", "servers_per_project", 40, LimitSource::override},
  };
  for (const Case& c : cases) {
    auto got = effective_limit(book, c.provider, c.account, c.kind);
    ASSERT_TRUE(got) << c.kind;
    EXPECT_EQ(got->value, c.value) << c.account << " " << c.kind;
    EXPECT_EQ(got->source, c.source) << c.account << " " << c.kind;
    // The account in the answer is the one asked for, even where an accountless entry supplied the
    // value.
    EXPECT_EQ(got->account, c.account);
  }
  // The standard's words stay whatever the source.
  auto servers = effective_limit(book, "hetzner", "acme", "servers_per_project");
  // The value is the install's 40, yet the period and the unverified mark are still the
  // standard's: an override replaces the number only.
  EXPECT_EQ(servers->per, "project");
  EXPECT_FALSE(servers->verified);
  // An unknown kind or provider gives no limit at all, which differs from a limit of 0.
  EXPECT_FALSE(effective_limit(book, "github", "acme", "nope"));
  EXPECT_FALSE(effective_limit(book, "nobody", "acme", "rest_per_hour"));
  // With no overrides: the standard, every word of it.
  EXPECT_EQ(effective_limit(new_limit_book("acme"), "github", "acme", "rest_per_hour"),
            (EffectiveLimit{"github", "acme", "rest_per_hour", 5000, "hour", "requests", LimitSource::standard, true,
                            builtin_standards().providers[0].limits[0].note}));
}

// A reported pool size is tied to a limit through the `observe` key of its standard: `core` feeds
// `rest_per_hour` and `graphql` feeds `graphql_points_per_hour`.
TEST(Limits, ObservedPoolsCountOnlyAsWholeNumbersAboveZeroAndYieldToOverrides) {
  LimitBook book = book_with("limits:\n- {provider: github, kind: graphql_points_per_hour, value: 10}\n", "");
  note_observed_limits(book, "github", "acme", json{{"limit", {{"core", 15000}, {"graphql", 12500}}}});
  EXPECT_EQ(effective_limit(book, "github", "acme", "rest_per_hour")->value, 15000u);
  EXPECT_EQ(effective_limit(book, "github", "acme", "rest_per_hour")->source, LimitSource::observed);
  // The observed 12500 is recorded as well, but the tenant's override of 10 wins.
  EXPECT_EQ(effective_limit(book, "github", "acme", "graphql_points_per_hour")->source, LimitSource::override);
  // Another account's limit was not observed.
  EXPECT_EQ(effective_limit(book, "github", "bob", "rest_per_hour")->source, LimitSource::standard);
  // A new book for each value, so an empty `observed` speaks for that value alone. Zero, a
  // negative, a fraction, text and null are dropped without an error.
  for (const json& bad : {json(0), json(-5), json(2.5), json("9"), json(nullptr)}) {
    LimitBook fresh = new_limit_book("acme");
    note_observed_limits(fresh, "github", "acme", json{{"limit", {{"core", bad}}}});
    EXPECT_TRUE(fresh.observed.empty()) << bad.dump();
  }
  note_observed_limits(book, "nobody", "acme", json{{"limit", {{"core", 1}}}});
  note_observed_limits(book, "github", "acme", json(nullptr));
  // Still the two pools from the first report: neither an unknown provider nor a null answer adds
  // or removes anything.
  EXPECT_EQ(book.observed.size(), 2u);
}

// An account gets rows of its own when a tenant override names it. It then lists all the
// provider's limits, not just the overridden one.
TEST(Limits, RowsListEachAccountAndThePoolLeftOfTheOwnAccountOnly) {
  LimitBook book = book_with("limits:\n"
                             "- {provider: brindlow, account: a, kind: reserve, value: 1}\n"
                             "- {provider: brindlow, account: b, kind: reserve, value: 2}\n"
                             "- {provider: brindlow, account: a, kind: reserve, value: 3}\n"
                             "- {provider: github, account: other, kind: search_per_minute, value: 5}\n",
                             "limits:\n- {provider: github, account: install-only, kind: rest_per_hour, value: 5}\n");
  // graphql has a part left but no size, so its row combines the reported 0.5 with the standard
  // value.
  const json answer = {{"limit", {{"core", 15000}}}, {"left", {{"core", 0.25}, {"graphql", 0.5}}}};
  note_observed_limits(book, "github", "acme", answer);
  // The same answer goes in twice: through the book it sets the values, through `usage` it gives
  // the part left.
  const std::map<std::string, json> usage{{"github", answer}};

  const json all = limit_rows(book, usage, std::nullopt);
  // github 8 for acme and "other"; gitea 1; brindlow 5 for acme, a, b;
  // hetzner 2; aws 3; agent-zazo 2. The install's accounts add none.
  EXPECT_EQ(all.size(), 16u + 1 + 15 + 2 + 3 + 2);
  // Used is the value less the part left: 15000 × (1 − 0.25) = 11250.
  const json& own = all[0];
  EXPECT_EQ(own, json::parse(R"j({"provider":"github","name":"GitHub (forge)","account":"acme","kind":"rest_per_hour",
      "value":15000,"per":"hour","unit":"requests","source":"observed","verified":true,"left":0.25,"used":11250,
      "note":"REST primary limit per token (GitHub Enterprise Cloud apps and Enterprise Server differ: override)."})j"));
  EXPECT_EQ(all[1]["left"], 0.5);     // graphql: observed pool left, the standard's value
  // Worked from the standard: 5000 × (1 − 0.5) = 2500.
  EXPECT_EQ(all[1]["used"], 2500);
  EXPECT_TRUE(all[2]["left"].is_null());  // search: no observe key
  EXPECT_EQ(all[8]["account"], "other");
  // The report is about acme's token, so it says nothing about how much of its pool another
  // account has left.
  EXPECT_TRUE(all[8]["left"].is_null());
  EXPECT_TRUE(all[8]["used"].is_null());

  const json brindlow = limit_rows(book, usage, std::string("brindlow"));
  // Three accounts with five limits each. Account `a` has two override entries but is listed once.
  ASSERT_EQ(brindlow.size(), 15u);
  EXPECT_EQ(brindlow[0]["account"], "acme");
  EXPECT_EQ(brindlow[5]["account"], "a");
  EXPECT_EQ(brindlow[7]["value"], 3);  // a's reserve: the later override
  EXPECT_EQ(brindlow[10]["account"], "b");
  EXPECT_EQ(limit_rows(book, usage, std::string("nope")), json::array());

  // A limit of 0 has no part used, even with its pool known.
  const json gitea = limit_rows(book, {{"gitea", {{"left", {{"core", 0.5}}}}}}, std::string("gitea"));
  ASSERT_EQ(gitea.size(), 1u);
  // No override for gitea in this book, so the 0 is the standard's.
  EXPECT_EQ(gitea[0]["value"], 0);
  EXPECT_TRUE(gitea[0]["used"].is_null());
}

// The files in a home and a tenant store.
class LimitFiles : public ::testing::Test {
 protected:
  // The members below are built before this runs, so the store object exists before its directory
  // does; the directory must be there before a test writes to it.
  void SetUp() override { std::filesystem::create_directories(dir.path() / "store"); }
  // Replaces the whole file. Binary mode keeps the bytes as given, and the temporary stream closes
  // at the end of the statement, before a load can follow.
  void put_install(std::string_view text) { std::ofstream(dir.path() / "limits.yaml", std::ios::binary) << text; }
  Result<LimitBook> load() { return load_limit_book(dir.path(), ts, "acme"); }

  // The order of these three matters: the store needs the directory's path and `ts` needs the
  // store. They are destroyed in reverse, the directory last.
  halvorix::testing::TempDir dir{"hx-limit-files"};
  std::shared_ptr<seam::Store> store = std::make_shared<store::DiskStore>(dir.path() / "store");
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), store};
};

TEST_F(LimitFiles, BothFilesAreReadAndABadOneFailsWithItsName) {
  // Neither file exists yet. Absent files are no error and give empty lists.
  auto none = load();
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->install_overrides.empty());
  EXPECT_TRUE(none->tenant_overrides.empty());

  put_install("limits:\n- {provider: github, kind: rest_per_hour, value: 1}\n");
  // The byte \xff cannot occur in UTF-8. Written straight to the store to show that loading copes
  // with such a byte.
  ASSERT_TRUE(seam::store_write(ts, kTenantLimitsKey, "limits:\n- {provider: aws, account: \"\xff\", kind: describe_per_second, value: 3}\n"));
  auto both = load();
  ASSERT_TRUE(both) << both.error().to_string();
  EXPECT_EQ(both->install_overrides.size(), 1u);
  ASSERT_EQ(both->tenant_overrides.size(), 1u);
  EXPECT_EQ(both->tenant_overrides[0].account, "\xef\xbf\xbd");  // not UTF-8: replaced

  // The install's file is still good here, so the message must name the tenant's key.
  ASSERT_TRUE(seam::store_write(ts, kTenantLimitsKey, "limits:\n- {provider: github, kind: nope, value: 1}\n"));
  EXPECT_EQ(load().error().to_string(), "config/limits.yaml: no limit `nope` of provider `github`");
  // Now both files are bad, and the error names the install's: it is the one reported first. The
  // message has two prefixes, the file's name and the parser's own.
  put_install("limits: [\n");
  EXPECT_TRUE(load().error().to_string().starts_with("limits.yaml: limits file: ")) << load().error().to_string();
}

// Both setters parse before they write, so a refused text never reaches the file. On success the
// tenant's setter returns the parsed overrides.
TEST_F(LimitFiles, ARefusedTextLeavesTheStoredFileAndTheEmptyTextClearsIt) {
  const std::string kept = "limits:\n- {provider: gitea, kind: rest_per_hour, value: 600}\n";
  ASSERT_EQ(set_tenant_limits(ts, kept).value().size(), 1u);
  auto refused = set_tenant_limits(ts, "limits: [{provider: github, kind: nope, value: 1}]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "no limit `nope` of provider `github`");
  EXPECT_EQ(read_tenant_limits_text(ts).value(), kept);
  EXPECT_EQ(set_tenant_limits(ts, "").value(), std::vector<Override>{});
  // Clearing stores an empty text and does not remove the key, so the read finds a value and not
  // `nullopt`.
  EXPECT_EQ(seam::store_read(ts, kTenantLimitsKey).value(), std::optional<std::string>(""));

  ASSERT_TRUE(set_install_limits(dir.path(), kept));
  // A provider that is not in the standards is refused, and the read below must still give the
  // earlier text.
  EXPECT_FALSE(set_install_limits(dir.path(), "limits: [{provider: nobody, kind: k, value: 1}]"));
  EXPECT_EQ(read_install_limits_text(dir.path()), kept);
}

}  // namespace
}  // namespace halvorix::daemon::limits_test
