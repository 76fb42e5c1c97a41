// The work lists of a pass's follow-up streams, made from the pages its
// archive holds: the landed commits and change heads whose CI outcomes are
// wanted, in groups of 50, and the archived change requests.

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "forge/history_pages.hpp"
#include "harvest/pass.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::harvest::work_lists_test {

using nlohmann::json;

// Members build in declaration order and each leans on the one before: the store sits in dir, the
// history home on that store, and the constructor opens the archive from home. Destruction runs
// backwards, so ctx lets go of the archive before dir goes away.
struct Archived {
  testing::TempDir dir{"hx-work-lists"};
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path())};
  HarvestHome home = *make_history_dict(ts, dir.path() / "work");
  PassCtx ctx;
  Archived() { ctx.archive = *open_harvest_archive(home.archive_store_for_repo("acme/web"), home.dict_store, 1); }
  void page(std::string stream, std::string forge, std::string pool, const json& body) {
    Entry e;
    e.stream = std::move(stream);
    e.forge = std::move(forge);
    e.pool = std::move(pool);
    // A fatal gtest assertion leaves just this helper, not the test that called it, so after a
    // failed write the test runs on and later checks may fail as well.
    ASSERT_TRUE(ctx.archive->record_page(e, body.dump()));
  }
  void commits(const std::vector<std::pair<std::string, uint64_t>>& shas) {
    json list = json::array();
    for (const auto& [sha, at] : shas) {
      Commit c;
      c.sha = sha;
      c.committed = at;
      // The commit is written by commits_to_json and read back, so the page carries the same
      // member names as a real one; [0] takes the one commit out of the array it returns.
      list.push_back(json::parse(commits_to_json({c}))[0]);
    }
    page("git:commits", "", "git", list);
  }
};

// Cuts at commas and keeps empty parts: "c119,c118" gives two names, while a stray trailing comma
// would add an empty third and upset the size checks.
std::vector<std::string> split(const std::string& group) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    const size_t comma = group.find(',', at);
    out.push_back(group.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

TEST(HarvestWorkLists, LandedCommitsOfTheWindowInGroupsOfFiftyOldestFirst) {
  Archived a;
  std::vector<std::pair<std::string, uint64_t>> shas;
  json landed = json::array();
  for (int i = 0; i < 120; ++i) {
    // Names run against time: i = 0 gives c119 at 1000 and i = 119 gives c000 at 1119, so a list
    // ordered by name would fail the checks below.
    shas.emplace_back(fmt::format("c{:03}", 119 - i), 1000 + i);  // newer commits sort first by name
    landed.push_back(shas.back().first);
  }
  a.commits(shas);
  // Two commits share the time 5000 and are stored with tie-b first, so the expected tie-a, tie-b
  // order has to come from their names.
  a.commits({{"tie-b", 5000}, {"tie-a", 5000}, {"old", 999}});
  landed.push_back("tie-b");
  landed.push_back("unknown");  // no commit record: not named
  landed.push_back(7);          // not a text
  landed.push_back("old");      // before the window
  a.page("git:landings", "", "git", {{"branch", "main"}, {"from", 0}, {"shas", landed}});
  a.page("git:landings", "", "git", {{"branch", "main"}, {"from", 1}, {"shas", {"tie-a", "c000"}}});  // c000 again
  a.page("git:landings", "", "git", {{"branch", "x"}, {"shas", "tie-a"}});                          // not an array
  a.page("git:landings", "", "git", {{"branch", "y"}});

  const std::vector<std::string> groups = landed_check_targets(a.ctx, 1000).value();
  // 120 numbered commits plus tie-a and tie-b make 122 targets, hence 50, 50 and 22; c000, landed
  // on two pages, counts once.
  ASSERT_EQ(groups.size(), 3u);
  std::vector<std::string> all;
  for (const std::string& g : groups) {
    const auto part = split(g);
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_EQ(split(groups[0]).size(), 50u);
  EXPECT_EQ(split(groups[1]).size(), 50u);
  EXPECT_EQ(split(groups[2]).size(), 22u);
  EXPECT_EQ(all.front(), "c119") << "oldest first";
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()), (std::vector<std::string>{"c000", "tie-a", "tie-b"}));
  // The newest commit is at 5000, so a window from 6000 leaves nothing, and that gives no groups
  // rather than one empty group.
  EXPECT_TRUE(landed_check_targets(a.ctx, 6000).value().empty());
}

TEST(HarvestWorkLists, ChangeHeadsUpdatedInTheWindowAndTheLastArchivedVersionOfEachChange) {
  Archived a;
  const auto pull = [](uint64_t number, const char* created, const char* updated, const char* head) {
    return json{{"number", number}, {"created_at", created}, {"updated_at", updated}, {"head", {{"sha", head}}}};
  };
  // "at" is 2026-01-10T00:00:00Z.
  const uint64_t at = 1767225600 + 9 * 86400;
  a.page("changes", "gitea", "rest",
         {{"pulls",
           {pull(7, "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z", "h7-old"),
            pull(3, "2026-01-01T00:00:00Z", "2026-01-10T00:00:00Z", "shared"),  // updated exactly at: a target
            pull(4, "2026-01-10T00:00:00Z", "2026-01-11T00:00:00Z", "h4"),      // created exactly at: not
            pull(5, "2026-01-01T00:00:00Z", "2026-01-12T00:00:00Z", ""),        // no head
            pull(6, "2026-01-01T00:00:00Z", "2026-01-12T00:00:00Z", "shared")}}});
  // Change 7 comes again with a later update and a new head: it must keep its first place in the
  // list but take its content from this page.
  a.page("changes", "gitea", "rest", {{"pulls", {pull(7, "2026-01-01T00:00:00Z", "2026-01-15T00:00:00Z", "h7")}}});

  const std::vector<forge::HistoryChange> pulls = archived_pulls(a.ctx).value();
  std::vector<uint64_t> numbers;
  for (const auto& p : pulls) numbers.push_back(p.number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{7, 3, 4, 5, 6})) << "in the order first seen";
  EXPECT_EQ(pulls[0].head_oid, "h7") << "the version archived last";
  // 7 and 3 qualify, 4 and 5 drop out, and 6 repeats the head of 3, so two names remain in one
  // group.
  EXPECT_EQ(pull_head_check_targets(a.ctx, at).value(), std::vector<std::string>{"h7,shared"});
  EXPECT_TRUE(jobs_cursors(a.ctx).value().empty());

  Archived none;
  EXPECT_TRUE(archived_pulls(none.ctx).value().empty());
  EXPECT_TRUE(group_check_targets({}).empty());
}

}  // namespace halvorix::harvest::work_lists_test
