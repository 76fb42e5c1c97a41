// The facts derived from a small archive of forge pages and git pages, with
// a sink that records what it is handed: which record of a change counts,
// how a change ends, the CI name and window, landings and trains, touches,
// the unavailable outcomes, the batches, and that deriving again adds nothing.

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harvest/derive.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::harvest::derive_test {

using nlohmann::json;

// Each test records hand-made pages into an archive, derives facts from them and looks the facts
// up by id. An id joins the kind of fact, the repo and a number or sha, so a test can name the
// exact fact it expects. Derived::derive swaps in a recording sink that copies batches and facts
// into the fixture, where they stay after the sink is gone. Only the last test also derives
// through the home's own sink, to see what a second run adds. Pages must be recorded before
// deriving, since the facts come from replaying the archive.
constexpr std::string_view kRepo = "acme/web";

// The deriving code owns the sink through a unique_ptr, so the results are written through
// pointers into the fixture, which must outlive it. Facts are keyed by id: a repeated id replaces
// the earlier fact, while the batch sizes still count both.
struct Sink final : FactSink {
  std::vector<size_t>* batches;
  std::map<std::string, core::Fact>* facts;
  size_t* finished;
  Result<std::pair<uint64_t, uint64_t>> import(const std::vector<core::Fact>& list) override {
    batches->push_back(list.size());
    for (const core::Fact& f : list) (*facts)[f.id] = f;
    return std::pair<uint64_t, uint64_t>{list.size(), 0};
  }
  Result<std::pair<uint64_t, uint64_t>> finish() override {
    ++*finished;
    return std::pair<uint64_t, uint64_t>{0, 0};
  }
};

struct Derived {
  testing::TempDir dir{"hx-derive"};
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path())};
  HarvestHome home = *make_history_dict(ts, dir.path() / "work");
  std::shared_ptr<HarvestArchive> archive =
      *open_harvest_archive(home.archive_store_for_repo(kRepo), home.dict_store, 1);
  std::vector<size_t> batches;
  std::map<std::string, core::Fact> facts;
  size_t finished = 0;

  // The body is stored as text, just as a harvested page would be. A failed ASSERT returns from
  // this helper only, so the test itself runs on.
  void page(std::string stream, std::string forge, std::string pool, const json& body) {
    Entry e;
    e.stream = std::move(stream);
    e.forge = std::move(forge);
    e.pool = std::move(pool);
    ASSERT_TRUE(archive->record_page(e, body.dump()));
  }
  DeriveCounts derive() {
    // The sink maker is set on a copy, so home keeps its own and can still be used to derive into
    // the tenant's log.
    HarvestHome recording = home;
    recording.fact_sink_maker = [this]() -> std::unique_ptr<FactSink> {
      auto s = std::make_unique<Sink>();
      s->batches = &batches;
      s->facts = &facts;
      s->finished = &finished;
      return s;
    };
    auto counts = derive_history_facts(recording, kRepo, *archive);
    EXPECT_TRUE(counts) << counts.error().to_string();
    // A failed derivation is reported above and then yields zero counts, so the test goes on to
    // its own checks.
    return counts.value_or(DeriveCounts{});
  }
  // The match is a plain substring, so callers put colons around a part to avoid hitting longer
  // numbers. The ids come out sorted, as the map is, and can be compared with a literal list.
  std::vector<std::string> ids_with(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& [id, f] : facts)
      if (id.find(part) != std::string::npos) out.push_back(id);
    return out;
  }
};

std::string at(uint64_t day) { return fmt::format("2026-01-{:02}T00:00:00Z", day); }
// This must name the same instant as at(day): day 1 is 1767225600, and day 3 adds 2 * 86400 to
// give 1767398400. Days run from 1 to 31, since at() always writes January.
uint64_t secs(uint64_t day) { return 1767225600 + (day - 1) * 86400; }

// Members in `more` replace the defaults whole, without merging nested objects, so {"baseRefName",
// "dev"} takes the place of "main".
json change(uint64_t number, uint64_t updated_day, json more = json::object()) {
  json n = {{"number", number},         {"createdAt", at(1)},         {"updatedAt", at(updated_day)},
            {"author", {{"login", "alice"}}}, {"baseRefName", "main"}, {"headRefName", fmt::format("b{}", number)},
            {"headRefOid", fmt::format("head{}", number)}};
  n.update(more);
  return n;
}

// The nodes come as a vector so that a single change still makes an array; a braced list could be
// taken for an object.
json changes_page(const std::vector<json>& nodes) { return {{"data", {{"search", {{"nodes", nodes}}}}}}; }

json closed_event(uint64_t day, const char* actor) {
  return {{"__typename", "ClosedEvent"}, {"createdAt", at(day)}, {"actor", {{"login", actor}}}};
}

TEST(HarvestDerive, AnEmptyArchiveHandsOneEmptyBatchAndFinishes) {
  Derived d;
  const DeriveCounts c = d.derive();
  EXPECT_EQ(c, DeriveCounts{});
  // The keys are in alphabetical order because the JSON library keeps objects sorted, and an unset
  // window is written as null, not left out.
  EXPECT_EQ(serialize_derive_counts(c).dump(),
            R"({"added":0,"ci":"none","ci_window_from":null,"commits":0,"hunks":0,"landings":0,"prs":0,"reviews":0,"runs":0,"skipped":0})");
  // The sink gets one import call even when there is nothing to hand over, and finish is called
  // once after it.
  EXPECT_EQ(d.batches, std::vector<size_t>{0});
  EXPECT_EQ(d.finished, 1u);
}

TEST(HarvestDerive, TheLatestRecordOfAChangeCountsAndEachEndIsOneFact) {
  Derived d;
  d.page("changes", "github", "graphql",
         changes_page({change(1, 5),
                       change(2, 5, {{"mergedAt", at(6)}, {"closedAt", at(6)}, {"mergedBy", {{"login", "bob"}}},
                                     {"mergeCommit", {{"oid", "m2"}}},
                                     {"timelineItems", {{"nodes", {closed_event(6, "bob")}}}}}),
                       change(3, 5, {{"closedAt", at(7)}, {"timelineItems", {{"nodes", {closed_event(7, "carol")}}}}}),
                       change(4, 5, {{"closedAt", at(8)}})}));
  // Change 1 is recorded with update days 5, 7 and 6. The greatest update time wins, not the last
  // page, so the base is "dev".
  d.page("changes", "github", "graphql", changes_page({change(1, 7, {{"baseRefName", "dev"}})}));
  d.page("changes", "github", "graphql", changes_page({change(1, 6, {{"baseRefName", "old"}})}));  // earlier: dropped
  const DeriveCounts c = d.derive();
  // Six records describe four change numbers, and each number counts once.
  EXPECT_EQ(c.prs, 4u);
  EXPECT_EQ(d.facts.at("pr:acme/web:1:opened").data["to"], "dev");
  // The pseudonym depends on the login and the home's salt, so the expected value has to be
  // computed with the same salt.
  EXPECT_EQ(d.facts.at("pr:acme/web:1:opened").actor, actor_for_login(d.home.salt, "alice"));
  EXPECT_TRUE(d.facts.at("pr:acme/web:1:opened").actor.starts_with("a-")) << "a person is a pseudonym";
  // Merged: landed, never closed, even with a closed event.
  EXPECT_EQ(d.facts.at("landed:acme/web:head2:main").data["commit"], "m2");
  EXPECT_TRUE(d.ids_with(":2:closed").empty());
  // Closed by an event: one fact, the event's actor.
  ASSERT_EQ(d.ids_with(":3:closed"), std::vector<std::string>{fmt::format("pr:acme/web:3:closed:{}", secs(7))});
  EXPECT_EQ(d.facts.at(fmt::format("pr:acme/web:3:closed:{}", secs(7))).actor, actor_for_login(d.home.salt, "carol"));
  // Closed without one: at its closed time, nobody's.
  ASSERT_EQ(d.ids_with(":4:closed"), std::vector<std::string>{fmt::format("pr:acme/web:4:closed:{}", secs(8))});
  EXPECT_EQ(d.facts.at(fmt::format("pr:acme/web:4:closed:{}", secs(8))).actor, "");
  // A login ending in [bot] passes through unchanged, while a person's becomes a pseudonym.
  EXPECT_EQ(actor_for_login(d.home.salt, "renovate[bot]"), "renovate[bot]");
}

// A time that is not given is left out of the record altogether, not written as null.
json run(uint64_t id, std::optional<uint64_t> started, std::optional<uint64_t> ended, const char* sha) {
  json r = {{"id", id}, {"name", "test"}, {"head_sha", sha}, {"conclusion", "success"}};
  if (started) r["run_started_at"] = at(*started);
  if (ended) r["completed_at"] = at(*ended);
  return r;
}

TEST(HarvestDerive, TheCiNameItsWindowAndOneFactAnOutcome) {
  {
    Derived d;
    d.page("runs", "github", "rest",
           {{"workflow_runs", {run(1, 10, 12, "x"), run(1, 10, 12, "x"), run(2, 12, 11, "y"), run(3, {}, {}, "z")}}});
    const DeriveCounts c = d.derive();
    EXPECT_EQ(c.ci, "actions");
    EXPECT_EQ(c.runs, 2u) << "the same provider and id once; no times, no fact";
    // The window opens at the earliest run start: runs 1 and 2 start on days 10 and 12, so it is
    // day 10.
    EXPECT_EQ(c.ci_window_from, secs(10));
    // Day 12 less day 10 gives 172,800 seconds.
    EXPECT_EQ(d.facts.at("ext-check:acme/web:actions:1").data["seconds"], 2 * 86400);
    EXPECT_EQ(d.facts.at("ext-check:acme/web:actions:2").data["seconds"], 0) << "an end before the start";
  }
  {
    Derived d;
    const auto status = [](const char* id, const char* context) {
      return json{{"id", id}, {"context", context}, {"status", "success"}, {"created_at", at(3)}, {"updated_at", at(4)}};
    };
    d.page("checks", "gitea", "rest",
           {{"statuses", {{"s1", {status("1", "ci/build"), status("2", "ci: test"), status("3", "lint")}}}}});
    const DeriveCounts c = d.derive();
    // "ci/build" and "ci: test" share the part before the slash or colon, and that part names the
    // provider; "lint" stands alone.
    EXPECT_EQ(c.ci, "external:ci");
    EXPECT_EQ(c.ci_window_from, std::nullopt) << "commit statuses set no window";
  }
}

// The record goes through commits_to_json, so the page has the same form that the commit reader
// expects; [0] takes the one element of the list.
json commit(const std::string& sha, uint64_t day, std::vector<std::string> parents, const std::string& subject) {
  Commit c;
  c.sha = sha;
  c.parents = std::move(parents);
  c.committed = secs(day);
  c.author = "a-000000000000";
  c.subject = subject;
  return json::parse(commits_to_json({c}))[0];
}

TEST(HarvestDerive, LandingsTrainsTouchesAndOutcomesTheForgeNoLongerKeeps) {
  Derived d;
  d.page("git:commits", "", "git",
         {commit("land", 3, {"pa", "pb"}, "Merge #12"), commit("solo", 4, {"land"}, "fix (#13)"),
          commit("head5", 2, {"solo"}, "wip"), commit("new", 20, {"solo"}, "late")});
  // Positions count up from 10 along the list: land is 10, missing 11, solo 12 and new 13.
  d.page("git:landings", "", "git", {{"branch", "main"}, {"from", 10}, {"shas", {"land", "missing", "solo", "new"}}});
  // Files that are not a list must not lose the record: it still counts as one and gives a touch
  // with nothing touched.
  d.page("git:hunks", "", "git", json::array({{{"head", "head5"}, {"number", 5}, {"files", "not a list"}}}));
  d.page("changes", "github", "graphql", changes_page({change(5, 2)}));
  // This run opens the CI window at day 10. The commits land, solo and head5 are from days 3, 4
  // and 2, before it, and "new" has this run as its outcome.
  d.page("runs", "github", "rest", {{"workflow_runs", {run(9, 10, 11, "new")}}});
  const DeriveCounts c = d.derive();
  EXPECT_EQ(c.commits, 4u);
  EXPECT_EQ(c.landings, 3u) << "a sha without a commit record is not counted";
  EXPECT_EQ(c.hunks, 1u);
  // A merge lands its second parent; the order counts the missing sha too.
  const core::Fact& merged = d.facts.at("landed:acme/web:pb:main");
  // Its index in the list is 0, so the order is 10 + 0. The fact is filed under pb, the merge's
  // second parent, and not under the merge's own sha.
  EXPECT_EQ(merged.data["order"], 10);
  EXPECT_EQ(merged.data["via"], "bors");
  // With a single parent the commit lands as itself, at 10 + 2; the sha without a record still
  // holds place 11.
  EXPECT_EQ(d.facts.at("landed:acme/web:solo:main").data["order"], 12);
  // The number is read from the merge's subject, "Merge #12".
  EXPECT_EQ(d.facts.at("train:acme/web:land").data["numbers"], json::array({12}));
  EXPECT_FALSE(d.facts.contains("train:acme/web:solo")) << "a squash without a bot is no train";
  EXPECT_EQ(d.facts.at("touch:acme/web:head5").data["touched"], json::array());
  EXPECT_EQ(d.facts.at("touch:acme/web:head5").at, secs(2));
  // Older than the window, without an outcome: one unavailable outcome each,
  // a change head and a landing tip alike; "new" has one, so none.
  EXPECT_EQ(d.ids_with(":unavailable:"),
            (std::vector<std::string>{"ext-check:acme/web:unavailable:head5", "ext-check:acme/web:unavailable:pb",
                                      "ext-check:acme/web:unavailable:solo"}));
}

TEST(HarvestDerive, FactsGoInBatchesOfTwentyThousandAndDerivingAgainAddsNothing) {
  Derived d;
  json list = json::array();
  // Each commit has its own sha and gives one fact, so one commit over the batch size must spill
  // into a second batch of 1.
  for (int i = 0; i < 20'001; ++i) list.push_back(commit(fmt::format("c{}", i), 2, {}, "x"));
  d.page("git:commits", "", "git", list);
  d.derive();
  EXPECT_EQ(d.batches, (std::vector<size_t>{20'000, 1}));

  // Into the tenant's facts log: the second run only skips.
  Derived log;
  log.page("git:commits", "", "git", json::array({commit("a", 2, {}, "x"), commit("b", 3, {"a"}, "y")}));
  log.page("changes", "github", "graphql", changes_page({change(1, 5)}));
  // log.home keeps its own sink, so these two runs write to the tenant's stored facts and not to
  // the fixture's map.
  auto first = derive_history_facts(log.home, kRepo, *log.archive);
  auto second = derive_history_facts(log.home, kRepo, *log.archive);
  ASSERT_TRUE(first && second);
  EXPECT_GT(first->added, 0u);
  EXPECT_EQ(second->added, 0u);
  // Both runs hand over the same facts, and by the second all of them are stored, so it skips
  // whatever the first added or skipped.
  EXPECT_EQ(second->skipped, first->added + first->skipped);
}

}  // namespace halvorix::harvest::derive_test
