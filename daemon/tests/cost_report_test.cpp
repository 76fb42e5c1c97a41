/*
 * Checks the arithmetic and the JSON shape of the cost figures, from single usage rows up to whole
 * reports, repriced jobs, ledger pages and provider bills. The report tests build rows in memory
 * with `row` and `job`, pass them to a report function and compare the answer with amounts worked
 * out by hand. The paging and bill tests write records to a disk store in a temporary directory
 * and read them back through the code under test. Prices come from the built-in profiles or from
 * small tables set up in the test, so a changed built-in price also changes expected figures here.
 */
#include "daemon/costs/cost_report.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/costs/bill_reconcile.hpp"
#include "daemon/costs/what_if.hpp"
#include "daemon/tests/idle_backend.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::cost_report_test {
namespace {

using json = nlohmann::json;

// Sets only what pricing needs and leaves repo, day, outcome and the rest at their defaults. The
// basis is given apart from the cost, because a "reference" row carries cost 0 and is priced from
// its size and minutes.
core::UsageRow row(std::string kind, std::string size, uint64_t minutes, uint64_t cost, std::string basis) {
  core::UsageRow r;
  r.kind = std::move(kind);
  r.size = std::move(size);
  r.minutes = minutes;
  r.cost = cost;
  r.cost_basis = std::move(basis);
  return r;
}

TEST(CostFold, SavingsAndLostWorkRowsHaveTheirFixedShape) {
  const PriceProfiles builtin = builtin_profiles();
  std::vector<core::UsageRow> rows;
  // The returned reference points into `rows` and may dangle after the next call, as the vector
  // can grow. Finish changing one row before adding another.
  auto add = [&](std::string repo, std::string day, uint64_t minutes, uint64_t cost) -> core::UsageRow& {
    core::UsageRow& r = rows.emplace_back(row("run", "large", minutes, cost, "actual"));
    r.repo = std::move(repo);
    r.day = std::move(day);
    r.outcome = "green";
    return r;
  };
  add("b/web", "2027-01-02", 4, 400);
  add("B/api", "2027-01-01", 2, 200);
  core::UsageRow& lost = add("b/web", "2027-01-02", 3, 300);
  lost.waste = "superseded";
  lost.superseded = true;
  // Ten seconds short of 3 full minutes, so the report must use the recorded seconds: it expects
  // 170 where minutes times 60 would give 180.
  lost.seconds = 170;
  lost.superseded_by = core::RowSupersededBy{core::SupersessionCause::rejudge, std::nullopt};
  // The reports take pointers, so these are collected only once `rows` has stopped growing.
  std::vector<const core::UsageRow*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);

  const json saved = savings_report(ptrs, "2027-01-01", "2027-01-03", builtin);
  ASSERT_EQ(saved["by_day"].size(), 3u);  // every day of the window, oldest first
  EXPECT_EQ(saved["by_day"][0], (json{{"day", "2027-01-01"}, {"spent", 200}, {"saved", 0}, {"superseded", 0}}));
  EXPECT_EQ(saved["by_day"][2]["day"], "2027-01-03");
  // Both `b/web` rows fall on this day: 400 + 300. Superseded work still counts as spent.
  EXPECT_EQ(saved["by_day"][1]["spent"], 700);
  EXPECT_EQ(saved["by_day"][1]["superseded"], 1);
  ASSERT_EQ(saved["by_repo"].size(), 2u);  // byte order: a capital first
  EXPECT_EQ(saved["by_repo"][0]["repo"], "B/api");
  // The saved amount is copied from the answer itself, so this pins the other figures and the set
  // of keys but not that amount.
  EXPECT_EQ(saved["by_repo"][1], (json{{"repo", "b/web"}, {"spent", 700}, {"saved", saved["by_repo"][1]["saved"]},
                                       {"superseded", 1}, {"runs", 2}, {"hits", 0}, {"minutes", 7}}));

  const json work = superseded_work_report(ptrs, builtin);
  EXPECT_EQ(work["lost_by_cause"], (json{{"rejudge", {{"runs", 1}, {"minutes", 3}, {"seconds", 170}}}}));
}

TEST(CostFold, CountsByKindAndPricesOwnedMachinesAtTheReference) {
  const PriceProfiles builtin = builtin_profiles();
  struct Case {
    core::UsageRow row;
    CostTotals want;
  };
  // The wanted totals are, in order, runs, hits, agent attempts, minutes, actual cost and
  // reference cost. Only the exact kinds "hit" and "agent" have their own counter; "Hit", "agents"
  // and an empty kind count as runs. The actual cost is added even with basis "none", as the
  // agent's 70 shows. A medium run of 3 minutes at the reference gives 3 * 2000 = 6000, while
  // "gpu" has no price there and adds 0.
  const Case cases[] = {
      {row("hit", "small", 0, 0, "none"), {0, 1, 0, 0, 0, 0}},
      {row("agent", "small", 4, 70, "none"), {0, 0, 1, 4, 70, 0}},
      {row("bisect", "small", 1, 0, "none"), {1, 0, 0, 1, 0, 0}},
      {row("Hit", "small", 0, 0, "none"), {1, 0, 0, 0, 0, 0}},
      {row("agents", "small", 0, 0, "none"), {1, 0, 0, 0, 0, 0}},
      {row("", "small", 0, 0, "none"), {1, 0, 0, 0, 0, 0}},
      {row("run", "medium", 3, 0, "reference"), {1, 0, 0, 3, 0, 6000}},
      {row("run", "gpu", 3, 0, "reference"), {1, 0, 0, 3, 0, 0}},
      {row("run", "large", 3, 90, "actual"), {1, 0, 0, 3, 90, 0}},
      {row("run", "large", 3, 0, "none"), {1, 0, 0, 3, 0, 0}},
  };
  for (const auto& c : cases) {
    CostTotals t;
    fold_cost_row(t, c.row, builtin);
    EXPECT_EQ(t, c.want) << c.row.kind << " " << c.row.size << " " << c.row.cost_basis;
  }
  CostTotals only;
  fold_cost_row(only, row("run", "medium", 3, 0, "reference"), builtin);
  // The cost shown is actual plus reference, here 0 + 6000.
  EXPECT_EQ(kind_totals_json(only)["cost"], 6000);

  // The first profile of the reference id is the one, priced or not; none
  // of that id prices nothing.
  PriceProfiles twice{"v", "e", {}, "ref", {}};
  // Two profiles share the id on purpose. The large run finds no price in the first and adds 0,
  // the small one adds 2 * 5 = 10. Had the second profile been consulted as well, the total would
  // be 24.
  twice.profiles.push_back(PriceProfile{"ref", "", "per_minute", {{"small", 5}}, {}, {}, {}});
  twice.profiles.push_back(PriceProfile{"ref", "", "per_minute", {{"large", 7}}, {}, {}, {}});
  CostTotals t;
  fold_cost_row(t, row("run", "large", 2, 0, "reference"), twice);
  fold_cost_row(t, row("run", "small", 2, 0, "reference"), twice);
  EXPECT_EQ(t.cost_reference, 10u);
  twice.reference = "nobody";
  CostTotals none;
  fold_cost_row(none, row("run", "small", 2, 0, "reference"), twice);
  EXPECT_EQ(none.cost_reference, 0u);

  // The totals are unsigned 64-bit and wrap around: the largest value plus 2 is 1.
  CostTotals wrap;
  wrap.cost_actual = UINT64_MAX;
  fold_cost_row(wrap, row("run", "small", 0, 2, "actual"), builtin);
  EXPECT_EQ(wrap.cost_actual, 1u);
}

TEST(CostFold, GroupRowsComeInKeyOrderWithTheirKeys) {
  // The key is backend, owner and size. "tenant" goes in first but "platform" comes out first, so
  // the order is that of the keys and not of insertion.
  TotalsByBackend backends;
  backends[{"ci", "tenant", "large"}].runs = 1;
  backends[{"ci", "platform", "large"}].runs = 2;
  const json rows = backend_rows(std::move(backends));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["owner"], "platform");
  EXPECT_EQ(rows[0]["runs"], 2);
  EXPECT_EQ(rows[1]["owner"], "tenant");
  EXPECT_EQ(rows[1]["backend"], "ci");
  EXPECT_EQ(rows[1]["size"], "large");

  // The cheaper reason comes first here, because these rows keep key order. Ranking by cost
  // happens only in the full report, tested further down.
  TotalsByKey reasons;
  reasons["zeta"].cost_actual = 900;
  reasons["alpha"].cost_actual = 1;
  const json picker = reason_rows(std::move(reasons));
  EXPECT_EQ(picker[0]["reason"], "alpha");
  EXPECT_EQ(picker[1]["reason"], "zeta");
  EXPECT_EQ(picker[1]["cost"], 900);
  TotalsByPair checks;
  checks[{"o/r", "lint"}].minutes = 3;
  EXPECT_EQ(check_rows(std::move(checks))[0], (json{{"repo", "o/r"}, {"check", "lint"}, {"runs", 0}, {"hits", 0},
                                                    {"agent_attempts", 0}, {"minutes", 3}, {"cost_actual", 0},
                                                    {"cost_reference", 0}, {"cost", 0}}));
  // An empty table must give an empty array; a default-made json would be null and compare
  // unequal.
  EXPECT_EQ(class_rows({}), json::array());
  EXPECT_EQ(move_rows({}), json::array());
}

TEST(CostFold, UsageWindowKeepsByIdAndEndTime) {
  // An `ended` of 0 stands for a record that has not ended.
  auto rec = [](std::string id, uint64_t started, uint64_t ended) {
    core::Record r;
    r.id = std::move(id), r.started = started, r.ended = ended;
    return r;
  };
  const std::vector<core::Record> all{rec("a", 100, 0), rec("b", 120, 99), rec("c", 50, 150), rec("ca", 10, 200)};
  auto ids = [](const std::vector<core::Record>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.id);
    return out;
  };
  // The time bound is inclusive and looks at the end, or at the start when there is no end. "a" is
  // kept by its start of 100, while "b" is dropped for ending at 99 although it started at 120.
  EXPECT_EQ(ids(usage_window(all, std::nullopt, 100)), (std::vector<std::string>{"a", "c", "ca"}));
  // The id is an exclusive upper bound in byte order: "c" itself goes, and so does "ca", which
  // sorts after it.
  EXPECT_EQ(ids(usage_window(all, std::string("c"), std::nullopt)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(usage_window(all, std::string("ca"), 100)), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ids(usage_window(all, std::nullopt, std::nullopt)).size(), 4u);
}

TEST(CostSeries, LabelsAndZeroTables) {
  // Days are counted from 1970-01-01 and both ends are included, so 19723 to 19725 gives three
  // labels. A reversed range gives none.
  EXPECT_EQ(day_labels(19723, 19725), (std::vector<std::string>{"2024-01-01", "2024-01-02", "2024-01-03"}));
  EXPECT_EQ(day_labels(19723, 19723), (std::vector<std::string>{"2024-01-01"}));
  EXPECT_TRUE(day_labels(19725, 19723).empty());
  EXPECT_EQ(hour_labels("2024-01-01", 0, 2),
            (std::vector<std::string>{"2024-01-01T00", "2024-01-01T01", "2024-01-01T02"}));
  EXPECT_EQ(hour_labels("2024-01-01", 9, 9), (std::vector<std::string>{"2024-01-01T09"}));
  EXPECT_TRUE(hour_labels("2024-01-01", 3, 2).empty());
  EXPECT_TRUE(seed_zero_table<CostTotals>({}).empty());
  // Labels may come unsorted and repeated; the table holds each once, in order, with all figures
  // at zero.
  const auto table = seed_zero_table<CostTotals>({"2024-01-02", "2024-01-01", "2024-01-02"});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.begin()->first, "2024-01-01");
  EXPECT_EQ(table.begin()->second, CostTotals{});
  // Nine hours and five seconds into the day falls in the bucket of hour 09, or in that of the
  // whole day when hours are not asked for.
  EXPECT_EQ(series_bucket_key(19723ull * 86400 + 9 * 3600 + 5, true), "2024-01-01T09");
  EXPECT_EQ(series_bucket_key(19723ull * 86400 + 9 * 3600 + 5, false), "2024-01-01");
}

TEST(CostSeries, FoldsRowsByDayOrByHour) {
  const PriceProfiles profiles = builtin_profiles();
  const uint64_t day0 = 19723ull * 86400;  // 2024-01-01
  // Only an "actual" row gets a cost of 50, so priced and reference rows can be told apart in the
  // sums. The cache mark is set from `r.kind`, because `kind` has been moved from by then.
  auto at = [&](uint64_t started, std::string kind, uint64_t minutes, std::string basis) {
    core::UsageRow r = row(std::move(kind), "medium", minutes, basis == "actual" ? 50 : 0, basis);
    r.started = started;
    r.day = core::format_day(started);
    if (r.kind == "run") r.cache = "miss";
    if (r.kind == "hit") r.cache = "hit";
    return r;
  };
  std::vector<core::UsageRow> rows{at(day0 + 9 * 3600 + 60, "run", 12, "reference"),
                                   at(day0 + 9 * 3600 + 120, "hit", 0, "none"),
                                   at(day0 + 2 * 86400 + 5, "run", 1, "actual")};
  rows[0].waste = "infra";
  // A row whose day lies outside the window is passed over even where its
  // start has a bucket.
  core::UsageRow outside = at(day0 + 3600, "run", 7, "actual");
  // It started in the hour 01 of the window's day, so going by its start alone would put 7 minutes
  // into point 1, which is expected to stay at 0.
  outside.day = "2023-12-31";
  rows.push_back(outside);

  // A single day is shown by the hour. The points start at midnight although the window opens at
  // 09:00:01, and stop at the current hour, 09:30, although it runs to 20:00. That makes hours 00
  // to 09, ten points.
  const json hourly = cost_series(rows, {day0 + 9 * 3600 + 1, day0 + 20 * 3600}, "2024-01-01", "2024-01-01",
                                  day0 + 9 * 3600 + 1800, profiles);
  EXPECT_EQ(hourly["step"], "hour");
  ASSERT_EQ(hourly["points"].size(), 10u);
  const json& nine = hourly["points"][9];
  EXPECT_EQ(nine["at"], "2024-01-01T09");
  // The run is priced at the reference, 12 minutes at 2000 each; the hit in the same hour adds
  // nothing.
  EXPECT_EQ(nine["cost"], 12 * 2000);
  EXPECT_EQ(nine["minutes"], 12);
  EXPECT_EQ(nine["waste"], (json{{"infra", 12}}));
  EXPECT_EQ(nine["hits"], 1);
  EXPECT_EQ(nine["misses"], 1);
  EXPECT_EQ(nine["merged"], 1);
  EXPECT_EQ(hourly["points"][1]["minutes"], 0);
  // Once the day is over, all 24 hours are listed.
  EXPECT_EQ(cost_series(rows, {}, "2024-01-01", "2024-01-01", day0 + 5 * 86400, profiles)["points"].size(), 24u);

  // A longer range switches to one point per day. The first day stays at 24000, which again shows
  // the row from outside the window left out, as it would add 50.
  const json daily = cost_series(rows, {}, "2024-01-01", "2024-01-07", day0 + 6 * 86400, profiles);
  EXPECT_EQ(daily["step"], "day");
  ASSERT_EQ(daily["points"].size(), 7u);
  EXPECT_EQ(daily["points"][0]["cost"], 24000);
  // A day without rows keeps every field, so a reader of the series needs no special case for
  // gaps.
  EXPECT_EQ(daily["points"][1], (json{{"at", "2024-01-02"}, {"cost", 0}, {"minutes", 0}, {"waste", json::object()},
                                      {"hits", 0}, {"misses", 0}, {"merged", 0}}));
  EXPECT_EQ(daily["points"][2]["cost"], 50);
  // A day that cannot be parsed gives an empty series by day and no error.
  const json bad = cost_series(rows, {}, "someday", "2024-01-07", day0, profiles);
  EXPECT_EQ(bad, (json{{"step", "day"}, {"points", json::array()}}));
}

TEST(WhatIf, JobsRepricedOnEachProfile) {
  // The table by size weighs the seconds of a job when utilization is worked out: 2 for small, 8
  // for large. The fourth value names the reference profile.
  PriceProfiles p{"v1", "2026-01-01", {{"small", 2}, {"large", 8}}, "ref", {}};
  p.profiles.push_back(PriceProfile{"ref", "Reference", "per_minute", {{"small", 10}}, {}, {}, std::string("owned")});
  p.profiles.push_back(PriceProfile{"hourly", "Hourly", "per_started_hour", {{"small", 1000}, {"large", 4000}}, {}, {}, {}});
  // A monthly profile has no prices by size but a flat amount and a capacity, here 16. "Tiny" has
  // a capacity of 0 to reach the case where nothing can be divided by it.
  p.profiles.push_back(PriceProfile{"box", "Box", "monthly", {}, 300000000, 16, {}});
  p.profiles.push_back(PriceProfile{"tiny", "Tiny", "monthly", {}, 30, 0, {}});
  auto job = [](std::string kind, std::string day, std::string size, std::optional<uint64_t> secs, uint64_t minutes) {
    core::UsageRow r = row(std::move(kind), std::move(size), minutes, 7, "actual");
    r.day = std::move(day);
    r.seconds = secs;
    return r;
  };
  // Three of these five count: the run, the bisect and the shadow. The hit did no work and the
  // last row lies before the window.
  const std::vector<core::UsageRow> rows{job("run", "2024-01-01", "small", 61, 2),
                                         job("bisect", "2024-01-03", "small", 3600, 60),
                                         job("shadow", "2024-01-03", "large", std::nullopt, 3),
                                         job("hit", "2024-01-02", "small", 600, 10),
                                         job("run", "2023-12-31", "small", 60, 1)};
  const json r = what_if_report(rows, "2024-01-01", "2024-01-07", 7, std::nullopt, p);
  EXPECT_EQ(r["jobs"], 3);
  // The row without recorded seconds falls back to its minutes: 3 * 60 = 180.
  EXPECT_EQ(r["seconds"], 61 + 3600 + 180);
  EXPECT_EQ(r["minutes"], 65);
  // Three counted jobs at 7 each; the hit's 7 and the early row's 7 are left out.
  EXPECT_EQ(r["actual"], 21);
  EXPECT_EQ(r["prices"], (json{{"version", "v1"}, {"effective", "2026-01-01"}}));
  ASSERT_EQ(r["profiles"].size(), 4u);
  const json& ref = r["profiles"][0];
  EXPECT_EQ(ref["total"], (2 + 60) * 10);  // 61 s is two started minutes
  // This profile has no price for large, so that job is counted as unpriced and left out of the
  // total.
  EXPECT_EQ(ref["unpriced"], 1);
  EXPECT_EQ(ref["utilization_permille"], nullptr);
  EXPECT_EQ(ref["note"], "owned");
  ASSERT_EQ(ref["by_day"].size(), 7u);
  EXPECT_EQ(ref["by_day"][0], (json{{"day", "2024-01-01"}, {"cost", 20}}));
  EXPECT_EQ(ref["by_day"][1]["cost"], 0);
  const json& hourly = r["profiles"][1];
  EXPECT_EQ(hourly["total"], 1000 + 1000 + 4000);  // 61 s, exactly an hour, 3 minutes: an hour each
  EXPECT_EQ(hourly["by_size"], (json{{"small", 2000}, {"large", 4000}}));
  const json& box = r["profiles"][2];
  // Seven days of a thirty-day month: 300000000 * 7 / 30. The share is spread evenly, so a day
  // without jobs costs 10000000 as well, and none of it is assigned to a size.
  EXPECT_EQ(box["total"], 70000000);
  EXPECT_EQ(box["by_day"][3]["cost"], 10000000);
  EXPECT_EQ(box["by_size"], json::object());
  // Whole-number division: 8762 weighted seconds times 1000, over a capacity of 9676800, comes to
  // 0 permille.
  EXPECT_EQ(box["utilization_permille"], (2 * 61 + 2 * 3600 + 8 * 180) * 1000 / (16 * 7 * 86400));
  // A capacity of 0 reports 0 and must not lead to a division by zero.
  EXPECT_EQ(r["profiles"][3]["utilization_permille"], 0);

  const json one = what_if_report(rows, "2024-01-01", "2024-01-07", 7, std::string("hourly"), p);
  ASSERT_EQ(one["profiles"].size(), 1u);
  // An unknown profile id empties the list of profiles, but the figures of the jobs themselves
  // stay.
  const json none = what_if_report(rows, "2024-01-01", "2024-01-07", 7, std::string("nobody"), p);
  EXPECT_EQ(none["profiles"], json::array());
  EXPECT_EQ(none["jobs"], 3);
}

TEST(UsageListing, PagesNewestFirstAndForwardAfterAnId) {
  halvorix::testing::TempDir dir;
  seam::TenantStore ts{seam::parse_tenant_id("acme").value(), std::make_shared<store::DiskStore>(dir.path())};
  const PriceProfiles p = builtin_profiles();
  EXPECT_EQ(usage_listing(ts, json::object(), 5, p).value(),
            (json{{"records", json::array()}, {"next", nullptr}, {"more", false}}));
  // With nothing after the given id, that id comes back as `next`, so a caller who polls can carry
  // on from the same place.
  EXPECT_EQ(usage_listing(ts, json{{"since", "x-1"}}, 5, p).value()["next"], "x-1");
  const uint64_t day0 = 20000ull * 86400;
  std::vector<std::string> ids;
  auto book = [&](uint64_t at, uint64_t ended) {
    core::Record r;
    // The time in nanoseconds is padded with zeros to 24 digits, so byte order of the ids is order
    // of time, which the paging relies on. The number at the end keeps them distinct.
    r.id = fmt::format("{:024}-{}", at * 1000000000ull, ids.size());
    r.tenant = ts.tenant;
    r.started = at;
    r.ended = ended;
    ids.push_back(r.id);
    ASSERT_TRUE(core::append_usage_record(ts, r));
  };
  book(day0 + 10, 0);               // ids[0]
  book(day0 + 86400 + 5, day0 + 86400 + 50);  // ids[1]
  // Days without records lie before this one, and the listing has to pass over them.
  book(day0 + 5 * 86400, 0);        // ids[2]
  auto page_ids = [](const json& answer) {
    std::vector<std::string> out;
    for (const auto& r : answer["records"]) out.push_back(r["id"].get<std::string>());
    return out;
  };
  const json first = usage_listing(ts, json::object(), 2, p).value();
  EXPECT_EQ(page_ids(first), (std::vector<std::string>{ids[2], ids[1]}));
  EXPECT_EQ(first["more"], true);
  // Going back in time, `next` is the last id of the page and is passed on as `before`, which
  // excludes it. The last page has no `next`.
  EXPECT_EQ(first["next"], ids[1]);
  const json rest = usage_listing(ts, json{{"before", first["next"]}}, 2, p).value();
  EXPECT_EQ(page_ids(rest), (std::vector<std::string>{ids[0]}));
  EXPECT_EQ(rest["more"], false);
  EXPECT_EQ(rest["next"], nullptr);
  // Three records at a limit of three fill the page exactly, and that must not be reported as more
  // to come.
  const json exact = usage_listing(ts, json{{"before", ""}}, 3, p).value();
  EXPECT_EQ(exact["more"], false);
  EXPECT_EQ(exact["next"], nullptr);
  // `since` as seconds, a number or digits, keeps by end time (start when unended).
  const std::string since = std::to_string(day0 + 10);
  // The bound is inclusive: `ids[0]` never ended and started at exactly this second.
  EXPECT_EQ(page_ids(usage_listing(ts, json{{"since", since}}, 9, p).value()), (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  // A fraction is accepted. `ids[1]` ended 1.5 seconds before the bound and drops out, leaving the
  // newest record.
  EXPECT_EQ(page_ids(usage_listing(ts, json{{"since", double(day0 + 86400 + 50) + 1.5}}, 9, p).value()), (std::vector<std::string>{ids[2]}));
  auto negative = usage_listing(ts, json{{"since", -1}}, 9, p);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().to_string(), "`since` is unix seconds or a record id");
  // With a record id, `since` turns the direction around: the records after it come oldest first,
  // and `next` is given back as the new `since` to move forward.
  const json after = usage_listing(ts, json{{"since", ids[0]}}, 1, p).value();
  EXPECT_EQ(page_ids(after), (std::vector<std::string>{ids[1]}));
  EXPECT_EQ(after["more"], true);
  EXPECT_EQ(after["next"], ids[1]);
  EXPECT_EQ(page_ids(usage_listing(ts, json{{"since", after["next"]}}, 1, p).value()), (std::vector<std::string>{ids[2]}));
}

// One line carries the whole amount, so the breakdown in the fact always adds up to the bill.
exec::Bill bill_of(uint64_t amount) {
  exec::Bill b;
  b.cost_micros = amount;
  b.lines = {{"BoxUsage", amount}};
  b.source = "Cost Explorer";
  return b;
}

TEST(BillReconcile, TheFactSaysBookedAgainstBilled) {
  // The id is made of backend and day, so it is the same for each attempt at one day's bill. The
  // gap is billed minus booked, 250000, and the ratio billed over booked, 1.25.
  const auto over = bill_reconciled_fact("ec2-eu", "2026-12-14", 77, 1000000, bill_of(1250000));
  EXPECT_EQ(over.kind, "bill_reconciled");
  EXPECT_EQ(over.id, "bill:ec2-eu:2026-12-14");
  EXPECT_EQ(over.at, 77u);
  EXPECT_EQ(over.actor, "engine");
  EXPECT_EQ(over.source, "provider-bill");
  EXPECT_EQ(over.confidence, "recorded");
  EXPECT_EQ(over.data, (json{{"backend", "ec2-eu"}, {"day", "2026-12-14"}, {"booked", 1000000}, {"reconciled", true},
                             {"bill", 1250000}, {"gap", 250000}, {"ratio", 1.25}, {"by", {{"BoxUsage", 1250000}}},
                             {"how", "Cost Explorer"}, {"estimated", false}, {"note", nullptr}}));
  // The gap is signed: a bill of 0 against 500 booked gives -500. Only this case, something booked
  // and nothing billed, adds the note about tags.
  const auto empty = bill_reconciled_fact("b", "d", 0, 500, bill_of(0));
  EXPECT_EQ(empty.data["gap"], -500);
  EXPECT_EQ(empty.data["ratio"], 0.0);
  EXPECT_EQ(empty.data["note"],
            "the bill read nothing for what was booked: its tags may not be active for cost allocation in the account");
  // With nothing booked there is no ratio, as it would divide by zero, and nothing to remark on.
  const auto zero = bill_reconciled_fact("b", "d", 0, 0, bill_of(0));
  EXPECT_EQ(zero.data["ratio"], nullptr);
  EXPECT_EQ(zero.data["note"], nullptr);
  // A bill that could not be read still makes a fact. It keeps what was booked and the reason, and
  // has no bill, gap or ratio that could be taken for a real 0.
  const auto failed = bill_reconciled_fact("b", "d", 0, 9, Result<exec::Bill>(fail("no key is set to read the bill with")));
  EXPECT_EQ(failed.data, (json{{"backend", "b"}, {"day", "d"}, {"booked", 9}, {"reconciled", false},
                               {"why", "not reconciled: no key is set to read the bill with"}}));
}

// Answers every request with the same bill of 3000 and notes the time range asked for, so the test
// can check both the range and the number of calls.
class BilledBackend : public testing_backends::IdleBackend {
 public:
  exec::BackendProfile profile() const override {
    exec::BackendProfile p;
    // Has to match the backend name on the booked records, as costs are matched by it.
    p.name = "ec2-eu";
    return p;
  }
  Result<exec::Bill> bill(uint64_t start, uint64_t end) override {
    asked.emplace_back(start, end);
    return bill_of(3000);
  }
  std::vector<std::pair<uint64_t, uint64_t>> asked;
};

TEST(BillReconcile, OnceADayAgainstWhatTheTenantsBooked) {
  halvorix::testing::TempDir dir;
  auto store = std::make_shared<store::DiskStore>(dir.path());
  ASSERT_TRUE(store->write("t/acme/tenant.json", "{}"));
  ASSERT_TRUE(store->write("t/acme/config/repos.json", "{}"));
  ASSERT_TRUE(store->write("t/beta/other.json", "{}"));
  // "beta" has neither of the files written for "acme" and is not taken for an account. "install"
  // is listed although nothing was written for it.
  EXPECT_EQ(bill_accounts(*store), (std::vector<std::string>{"acme", "install"}));

  const uint64_t day0 = 20436ull * 86400;  // 2025-12-14
  auto book = [&](const char* tenant, const char* id, const char* backend, uint64_t cost) {
    core::Record r;
    r.id = id;
    r.tenant = seam::parse_tenant_id(tenant).value();
    r.backend = backend;
    r.started = day0 + 100;
    r.ended = day0 + 200;
    r.cost_actual = cost;
    ASSERT_TRUE(core::append_usage_record(seam::TenantStore{r.tenant, store}, r));
  };
  book("acme", "r1", "ec2-eu", 1000);
  book("acme", "r2", "other", 5);
  book("install", "r3", "ec2-eu", 500);
  // 1000 + 500, without the 5 booked on the other backend. "beta" booked nothing there and is left
  // out of the tenants.
  const TenantCosts costs = tenant_costs_on_backend(store, {"acme", "beta", "install"}, "ec2-eu", "2025-12-14");
  EXPECT_EQ(costs.tenants, (std::vector<std::string>{"acme", "install"}));
  EXPECT_EQ(costs.total, 1500u);

  BilledBackend backend;
  // Five seconds past midnight is enough for the day before to be due; the range asked for is that
  // full day, with its end exclusive.
  const uint64_t now = day0 + 86400 + 5;  // 00:00:05 the next day
  EXPECT_TRUE(bill_needs_reconciling(store, "ec2-eu", now));
  auto first = reconcile_backend_bill(store, {"acme", "install"}, backend, now);
  ASSERT_TRUE(first) << first.error().to_string();
  // The value inside the result tells whether a bill was reconciled in this call. An error would
  // be a failed result, which is why both are checked.
  EXPECT_TRUE(*first);
  EXPECT_EQ(backend.asked, (std::vector<std::pair<uint64_t, uint64_t>>{{day0, day0 + 86400}}));
  EXPECT_FALSE(bill_needs_reconciling(store, "ec2-eu", now));
  auto second = reconcile_backend_bill(store, {"acme", "install"}, backend, now + 3600);
  ASSERT_TRUE(second);
  // An hour later the day is already settled: the call succeeds with false and the backend is not
  // asked again.
  EXPECT_FALSE(*second);
  EXPECT_EQ(backend.asked.size(), 1u);

  // The facts are filed under the day of the reconciling, not under the day that was billed.
  const std::string today = core::format_day(now);
  auto install_facts = core::read_facts_day(seam::TenantStore{seam::install_tenant(), store}, today);
  ASSERT_TRUE(install_facts);
  ASSERT_EQ(install_facts->facts.size(), 1u);
  // The install tenant's fact holds the sum over all tenants: 1500 booked against 3000 billed, a
  // gap of 1500. One fact after two calls also shows that the second wrote none.
  EXPECT_EQ(install_facts->facts[0].data["booked"], 1500);
  EXPECT_EQ(install_facts->facts[0].data["gap"], 1500);
  auto acme_facts = core::read_facts_day(seam::TenantStore{seam::parse_tenant_id("acme").value(), store}, today);
  ASSERT_TRUE(acme_facts);
  // A tenant that booked on the backend gets a fact of its own beside the one for the install.
  EXPECT_EQ(acme_facts->facts.size(), 1u);
}

}  // namespace
}  // namespace halvorix::daemon::cost_report_test

namespace halvorix::daemon::cost_report_test {
namespace {

// A run of `minutes` on `repo`'s move `move`, check `check`, on the day.
core::UsageRow job(std::string repo, std::string move, std::string check, uint64_t minutes, uint64_t cost,
                   std::string day = "2027-01-02") {
  // A cost of 0 takes the basis "none" and not "reference", so such a job stays at 0 and no
  // reference price enters the sums.
  core::UsageRow r = row("run", "large", minutes, cost, cost ? "actual" : "none");
  r.repo = std::move(repo);
  r.move = std::move(move);
  r.check = std::move(check);
  r.day = std::move(day);
  r.backend = "pool";
  r.backend_owner = "platform";
  r.outcome = "green";
  r.cache = "miss";
  return r;
}

TEST(CostReport, AnEmptyWindowListsItsDaysAndNothingElse) {
  const json r = cost_report({job("o/r", "m", "lint", 3, 30, "2026-12-31")}, "2027-01-01", "2027-01-03",
                             builtin_profiles());
  ASSERT_EQ(r["by_day"].size(), 3u);
  EXPECT_EQ(r["by_day"][0]["day"], "2027-01-01");
  EXPECT_EQ(r["by_day"][2]["cost"], 0);
  EXPECT_EQ(r["totals"]["records"], 0);  // the row of the day before is not counted anywhere
  for (const char* list : {"by_backend", "by_check", "by_change", "picker", "waste"})
    EXPECT_EQ(r[list], json::array()) << list;
  EXPECT_EQ(r["spend"]["rows"], json::array());
  // Without changes the averages are null, since 0 would read as changes that cost nothing. The
  // hit rate below is a plain 0 instead.
  EXPECT_EQ(r["per_change"], (json{{"changes", 0}, {"mean", nullptr}, {"median", nullptr}, {"p90", nullptr}}));
  EXPECT_EQ(r["cache"]["hit_rate_permille"], 0);
  EXPECT_EQ(r["saved"]["skipped"], nullptr);
  EXPECT_EQ(r["superseded_work"]["lost_by_cause"], json::object());
  EXPECT_EQ(cost_report({}, "2027-01-02", "2027-01-02", builtin_profiles())["by_day"].size(), 1u);
}

TEST(CostReport, ListsAreMostCostlyFirstThenByMinutesThenByKey) {
  std::vector<core::UsageRow> rows;
  // Ten moves costing 1 to 10, 55 together. The padded names keep "m10" after "m09" in byte order.
  for (uint64_t c = 1; c <= 10; ++c) rows.push_back(job("o/r", fmt::format("m{:02}", c), "unit", 1, c));
  rows.push_back(job("o/r", "m01", "lint", 2, 0));  // costs nothing, runs longer
  rows.push_back(job("o/r", "m01", "fmt", 2, 0));
  core::UsageRow agent = job("o/r", "m02", "fix", 5, 0);
  agent.kind = "agent";
  // The attempt neither hit nor missed the cache; without the reset the count of misses below
  // would be 13.
  agent.cache.reset();
  rows.push_back(agent);
  rows.back().picker = "cheapest";
  rows[0].picker = "cheapest";
  const json r = cost_report(rows, "2027-01-02", "2027-01-02", builtin_profiles());
  // unit (55) first; fmt and lint (0 each, 2 minutes) by name; the agent's
  // attempt is not a check.
  ASSERT_EQ(r["by_check"].size(), 3u) << r["by_check"].dump();
  EXPECT_EQ(r["by_check"][0]["check"], "unit");
  EXPECT_EQ(r["by_check"][1]["check"], "fmt");
  EXPECT_EQ(r["by_check"][2]["check"], "lint");
  EXPECT_EQ(r["by_change"][0]["move"], "m10");
  EXPECT_EQ(r["by_change"][9]["move"], "m01");  // 1 + 0 + 0
  EXPECT_EQ(r["by_change"][8]["move"], "m02");  // 2, with the agent's 5 minutes
  // The mean of 5.5 is cut to 5. The p90 is the ninth of the ten sorted costs.
  EXPECT_EQ(r["per_change"], (json{{"changes", 10}, {"mean", 5}, {"median", 5}, {"p90", 9}}));
  // Runs without a picker reason are "unrecorded"; the agent's is not a run.
  ASSERT_EQ(r["picker"].size(), 2u);
  // The unrecorded runs cost 2 + 3 + ... + 10 = 54 and so rank before the one "cheapest" run,
  // which cost 1.
  EXPECT_EQ(r["picker"][0]["reason"], "unrecorded");
  EXPECT_EQ(r["picker"][1], (json{{"reason", "cheapest"}, {"runs", 1}, {"hits", 0}, {"agent_attempts", 0},
                                  {"minutes", 1}, {"cost_actual", 1}, {"cost_reference", 0}, {"cost", 1}}));
  // Here the agent's attempt does count: 13 records, and 10 + 4 + 5 = 19 minutes. None has
  // recorded seconds, so these are the minutes times 60.
  EXPECT_EQ(r["totals"]["records"], rows.size());
  EXPECT_EQ(r["totals"]["minutes"], 19);
  EXPECT_EQ(r["totals"]["seconds"], 19 * 60);
  EXPECT_EQ(r["cache"]["misses"], 12);
  const json one = cost_report({job("o/r", "m", "unit", 1, 5)}, "2027-01-02", "2027-01-02", builtin_profiles());
  EXPECT_EQ(one["per_change"], (json{{"changes", 1}, {"mean", 5}, {"median", 5}, {"p90", 5}}));
}

TEST(CostReport, SupersededWorkAndSavingsCountEachRowWhereItBelongs) {
  const PriceProfiles p = builtin_profiles();  // large: 4,000 a minute at the reference
  std::vector<core::UsageRow> rows;
  // The reference holds only until the next `add`, which may move the rows. That is why each row
  // is completed before the next one is made.
  auto add = [&](core::UsageRow r) -> core::UsageRow& { return rows.emplace_back(std::move(r)); };
  // The check's median: 10 minutes, from clean runs.
  for (uint64_t m : {8, 10, 12}) add(job("o/r", "a", "unit", m, 0)).key = "k-later";
  // Superseded after 4 minutes, with a later clean run of its key: lost,
  // re-run once however many runs came later, and 6 minutes saved.
  core::UsageRow& lost = add(job("o/r", "b", "unit", 4, 400));
  lost.waste = "superseded", lost.superseded = true, lost.key = "k-later", lost.started = 0;
  // Superseded before it ran: never ran. No cause recorded: "unknown".
  core::UsageRow& never = add(job("o/r", "c", "unit", 0, 0));
  never.waste = "superseded", never.superseded = true, never.saved_minutes = 7;
  // A superseded hit counts in neither.
  core::UsageRow& hit = add(job("o/r", "d", "unit", 0, 0));
  hit.kind = "hit", hit.waste = "superseded", hit.superseded = true, hit.cache = "hit", hit.saved_minutes = 3;
  // Superseded on a check without a median: unknown.
  core::UsageRow& odd = add(job("o/r", "e", "docs", 2, 200));
  odd.waste = "superseded", odd.superseded = true;
  odd.superseded_by = core::RowSupersededBy{core::SupersessionCause::push, std::nullopt};
  // A ceiling equal to the price saves nothing; one above it does.
  add(job("o/r", "f", "lint", 2, 200)).price_ceiling = 100;
  add(job("o/r", "f", "lint", 2, 200)).price_ceiling = 150;
  // An agent's attempt is spend of its repo but neither a run nor a hit.
  core::UsageRow& agent = add(job("o/r", "g", "fix", 1, 50));
  agent.kind = "agent", agent.cache.reset();

  std::vector<const core::UsageRow*> ptrs;
  for (const auto& r : rows) ptrs.push_back(&r);
  const json work = superseded_work_report(ptrs, p);
  // The two superseded rows that ran are `lost` and `odd`: 4 + 2 minutes and 400 + 200 in cost.
  EXPECT_EQ(work["lost"], (json{{"runs", 2}, {"minutes", 6}, {"seconds", 360}, {"cost", 600}}));
  // Three clean runs share the key of `lost`, yet it counts as re-run once. `odd` has no such run.
  EXPECT_EQ(work["lost_rerun"], (json{{"runs", 1}, {"minutes", 4}, {"seconds", 240}}));
  EXPECT_EQ(work["never_ran"], (json{{"checks", 1}, {"saved_minutes", 7}}));
  EXPECT_EQ(work["lost_by_cause"], (json{{"push", {{"runs", 1}, {"minutes", 2}, {"seconds", 120}}},
                                         {"unknown", {{"runs", 1}, {"minutes", 4}, {"seconds", 240}}}}));

  const json saved = savings_report(ptrs, "2027-01-02", "2027-01-02", p);
  // b saves 6 minutes at its own price (100 a minute); c 10 minutes at
  // nothing (platform, unbilled); e has no median.
  EXPECT_EQ(saved["superseded"], (json{{"runs", 3}, {"unknown", 1}, {"minutes", 16}, {"cost", 600}}));
  EXPECT_EQ(saved["picker"], (json{{"runs", 1}, {"cost", 100}}));
  EXPECT_EQ(saved["reused"]["hits"], 1);
  // The hit's 3 saved minutes are valued at the reference price for large.
  EXPECT_EQ(saved["reused"]["cost"], 3 * 4000);
  EXPECT_EQ(saved["total"], 600 + 100 + 12000);
  ASSERT_EQ(saved["by_repo"].size(), 1u);
  // Ten rows less two. The check superseded before it ran is still counted as a run here, unlike
  // in the report on lost work.
  EXPECT_EQ(saved["by_repo"][0]["runs"], rows.size() - 2);  // not the hit, not the agent
  EXPECT_EQ(saved["by_repo"][0]["hits"], 1);
}

TEST(CostReport, UsageRowsFromRecords) {
  const PriceProfiles p = builtin_profiles();
  core::Record r;
  r.id = "r1";
  r.kind = core::RunKind::hit;
  r.cost_actual = 90;
  r.started = 1'700'006'399;  // 23:59:59 UTC
  EXPECT_EQ(usage_row_from_record(r, p).cost_basis, "none");  // a hit is never priced
  EXPECT_EQ(usage_row_from_record(r, p).day, "2023-11-14");
  // One second later is midnight UTC, and the row belongs to the next day. The day follows the
  // start of the record.
  r.started += 1;
  EXPECT_EQ(usage_row_from_record(r, p).day, "2023-11-15");
  r.kind = core::RunKind::run;
  r.cost_actual = 0;
  r.size = core::SizeClass::medium;
  core::UsageRow row = usage_row_from_record(r, p);
  EXPECT_EQ(row.cost_basis, "reference");  // the tenant's own machine
  EXPECT_EQ(row.cache, "miss");
  // Unknown seconds stay unset and are not turned into 0, which would claim that no time was used.
  EXPECT_EQ(row.vcpu_seconds, std::nullopt);  // no seconds
  EXPECT_EQ(row.speculative, std::nullopt);
  EXPECT_EQ(usage_row_value(row)["speculative"], nullptr);
  r.seconds = 10;
  // A medium machine counts 4 to the second, so 10 seconds make 40.
  EXPECT_EQ(usage_row_from_record(r, p).vcpu_seconds, 40u);
  r.backend_owner = core::BackendOwner::platform;
  // The same unpriced run on a platform machine gets no reference price; only a tenant's own
  // machine is valued that way.
  EXPECT_EQ(usage_row_from_record(r, p).cost_basis, "none");
  r.outcome = core::RunOutcome::green;
  r.waste = core::Waste::superseded;
  // The flag is derived from the waste class and holds even though the run came out green.
  EXPECT_TRUE(usage_row_from_record(r, p).superseded);

  const uint64_t now = 1'700'000'000;
  EXPECT_EQ(cost_window(0, now), (std::pair<std::string, std::string>{"2023-11-14", "2023-11-14"}));
  // The window includes today, so 7 days reach back six, from the 14th to the 8th. A count of 0
  // gives today alone and not an empty window.
  EXPECT_EQ(cost_window(7, now), (std::pair<std::string, std::string>{"2023-11-08", "2023-11-14"}));
}

}  // namespace
}  // namespace halvorix::daemon::cost_report_test
