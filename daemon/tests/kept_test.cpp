// Kept tallies: the six tables written under state/kept/ when they changed.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "daemon/service/upkeep/kept.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::kept_test {

// Checks how the service's kept tables are saved, left alone when unchanged, and read again at a
// start. The KeptTest cases fill the locked maps of the service or of its repo tables, call
// `save_kept_tallies`, and compare the stored text and the store's write counter. The restart
// cases start a second service on the same home and store and expect equal tables and no new
// write. The KeptFormsTest cases need no service and run each form's reader and writer directly on
// literal texts.
class KeptTest : public plain_service_test::PlainServiceTest {};

TEST_F(KeptTest, WritesEveryTableOnceThenOnlyWhatChanged) {
  service->held.lock()->emplace(RepoBranch{"acme/app", "fix"}, "abc");
  service->stops.lock()->emplace(RepoBranch{"acme/app", "lint"}, StallCount{std::nullopt, 2, "hung at 3 min"});
  save_kept_tallies(*service);
  // Only two tables were filled, but the first save writes the empty ones as well, such as `moots`
  // as `[]`.
  EXPECT_EQ(store->writes.load(), 6);
  EXPECT_EQ(read_key("state/kept/held.json"), R"([[["acme/app","fix"],"abc"]])");
  // These tables are lists of [key, value] pairs with [repo, branch] as the key. A StallCount is a
  // positional list of three, and its missing first field is kept as `null` so that the others
  // keep their places.
  EXPECT_EQ(read_key("state/kept/stops.json"), R"([[["acme/app","lint"],[null,2,"hung at 3 min"]]])");
  EXPECT_EQ(read_key("state/kept/moots.json"), "[]");

  save_kept_tallies(*service);
  EXPECT_EQ(store->writes.load(), 6);

  // When the repo step first saw a change is kept from its own table.
  repo_tables(*service).first_listed.lock()->emplace(RepoBranch{"acme/app", "fix"}, 1700000000);
  save_kept_tallies(*service);
  EXPECT_EQ(store->writes.load(), 7);
  // Arrivals have a flatter form than the held commits: repo, branch and time stand in one list,
  // without a nested key.
  EXPECT_EQ(read_key("state/kept/arrived.json"), R"([["acme/app","fix",1700000000]])");
}

TEST_F(KeptTest, ARestartKeepsWhenChangesArrivedAndTheirApprovals) {
  {
    RepoTables& tables = repo_tables(*service);
    tables.first_listed.lock()->emplace(RepoBranch{"acme/app", "fix"}, 1700000000);
    // `docs` is added after `fix` yet written before it, since the table is a map ordered by repo
    // and branch. The order of insertion therefore cannot change the stored bytes.
    tables.first_listed.lock()->emplace(RepoBranch{"acme/app", "docs"}, 1700000100);
    tables.approval_cache.lock()->emplace(std::pair<std::string, uint64_t>{"acme/app", 12}, "abc");
  }
  save_kept_tallies(*service);
  EXPECT_EQ(read_key("state/kept/arrived.json"),
            R"([["acme/app","docs",1700000100],["acme/app","fix",1700000000]])");
  EXPECT_EQ(read_key("state/kept/approvals.json"), R"([["acme/app",12,"abc"]])");

  // The new service shares only the home and the store with the first, so what it knows of these
  // changes has to come from the stored files.
  auto again = start_tenant_service(*seam::parse_tenant_id("acme"), home, store, ForgeClientFactory{});
  ASSERT_TRUE(again);
  RepoTables& tables = repo_tables(*again);
  EXPECT_EQ(*tables.first_listed.lock(),
            (std::map<RepoBranch, uint64_t>{{{"acme/app", "docs"}, 1700000100}, {{"acme/app", "fix"}, 1700000000}}));
  EXPECT_EQ(tables.approval_cache.lock()->at({"acme/app", 12}), "abc");
  // Nothing changed: the first save after the restart writes neither file.
  const int before = store->writes.load();
  save_kept_tallies(*again);
  EXPECT_EQ(store->writes.load(), before);
}

TEST_F(KeptTest, AFailedWriteIsReportedAndTriedAgainByTheNextSave) {
  // Writes all six tables first, so that the single write counted at the end can only come from
  // `pins`.
  save_kept_tallies(*service);
  const int before = store->writes.load();
  service->pins.lock()->emplace(RepoBranch{"acme/app", "staging"}, "def");
  store->refuse_writes = true;
  ::testing::internal::CaptureStderr();
  save_kept_tallies(*service);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The one line names the tenant, the table and the reason. The five unchanged tables are not
  // tried, so they add no lines of their own while the store refuses writes.
  EXPECT_EQ(err, "halvorix: acme: pins not kept: the disk is full\n");
  store->refuse_writes = false;
  save_kept_tallies(*service);
  // The refused save must not mark the table as written, or this save would skip it. The count
  // since `before` is 1: the refused attempt is not counted, and no other table is written again.
  EXPECT_EQ(store->writes.load(), before + 1);
  EXPECT_EQ(read_key("state/kept/pins.json"), R"([[["acme/app","staging"],"def"]])");
}

// Each stored form read into its typed table and written back gives the
// same bytes, in the form the daemon has always written.
TEST(KeptFormsTest, TodaysFilesReadIntoTheirTablesAndWriteBackTheSameBytes) {
  struct Case {
    std::string name;
    std::string text;
    std::function<Result<std::string>(std::string_view)> round_trip;
  };
  // Joins a reader and a writer into one function from text to text, so that forms with different
  // table types fit into one list. A read error is passed on as the result's error, and the writer
  // is then not called.
  auto through = [](auto read, auto write) {
    return [read, write](std::string_view text) -> Result<std::string> {
      HX_ASSIGN(auto table, read(text));
      return write(table);
    };
  };
  // The texts hold edge values: the largest u64 as an arrival time, the largest u32 as a stall
  // count, an empty text, and a branch with a quote and a backslash. A control character comes
  // back as its escape, while `é` stays unescaped.
  const std::vector<Case> cases = {
      {"empty", "[]", through(read_kept_commits, write_kept_commits)},
      {"held", R"([[["acme/app","fix"],"abc"],[["acme/x","feature"],"0"]])",
       through(read_kept_commits, write_kept_commits)},
      {"pins with escapes", R"([[["acme/app","st\"ag\\ing"],"déf\n\u0001"]])",
       through(read_kept_commits, write_kept_commits)},
      {"arrived", R"([["acme/app","docs",1700000100],["acme/app","fix",18446744073709551615]])",
       through(read_kept_arrivals, write_kept_arrivals)},
      {"approvals", R"([["acme/app",12,"abc"],["acme/lib",3,""]])", through(read_kept_approvals, write_kept_approvals)},
      {"stops", R"([[["acme/app","lint"],[null,2,"hung at 3 min"]],[["acme/app","unit"],["t1",4294967295,""]]])",
       through(read_kept_stops, write_kept_stops)},
      {"moots",
       R"([[["acme/app","fix"],{"repo":"acme/app","number":7,"from":"fix","head":"abc","by":9,"by_from":"big",)"
       R"("how":"contains","at":1700000000,"killed":["lint"],"dropped":true,"latency_ms":12,"saved_minutes":30}]])",
       through(read_kept_moots, write_kept_moots)},
  };
  for (const Case& c : cases) {
    auto again = c.round_trip(c.text);
    ASSERT_TRUE(again) << c.name << ": " << again.error().to_string();
    EXPECT_EQ(*again, c.text) << c.name;
    // The same bytes as the earlier writer, which wrote the file's JSON value
    // (a moot's keys came out sorted then; the record's own order now).
    if (c.name != "moots") {
      EXPECT_EQ(*again, base::json_compact(nlohmann::json::parse(c.text))) << c.name;
    }
  }
}

TEST(KeptFormsTest, ATextOfAnotherFormIsAnErrorNotAnEmptyTable) {
  // Each text breaks its form in one way: broken JSON, an object for the list, an object for an
  // entry, a negative time, a missing time, a number given as a string, 4294967296 as a count one
  // above the largest u32, and a moot without most of its fields.
  const std::vector<std::pair<std::string, std::function<bool(std::string_view)>>> cases = {
      {"{not a list", [](std::string_view t) { return !read_kept_commits(t); }},
      {R"({"repo":"acme/app"})", [](std::string_view t) { return !read_kept_commits(t); }},
      {R"([{"repo":"acme/app","from":"fix"}])", [](std::string_view t) { return !read_kept_commits(t); }},
      {R"([["acme/app","fix",-1]])", [](std::string_view t) { return !read_kept_arrivals(t); }},
      {R"([["acme/app","fix"]])", [](std::string_view t) { return !read_kept_arrivals(t); }},
      {R"([["acme/app","12","abc"]])", [](std::string_view t) { return !read_kept_approvals(t); }},
      {R"([[["acme/app","lint"],[null,4294967296,"x"]]])", [](std::string_view t) { return !read_kept_stops(t); }},
      {R"([[["acme/app","fix"],{"repo":"acme/app"}]])", [](std::string_view t) { return !read_kept_moots(t); }},
  };
  for (const auto& [text, fails] : cases) EXPECT_TRUE(fails(text)) << text;
  // Two entries of one key: the first is taken.
  auto held = read_kept_commits(R"([[["acme/app","fix"],"abc"],[["acme/app","fix"],"def"]])");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (KeptCommits{{{"acme/app", "fix"}, "abc"}}));
}

TEST_F(KeptTest, FilesKeptByAnEarlierDaemonComeBackAndAreNotWrittenAgain) {
  const std::map<std::string, std::string> files = {
      {"held", R"([[["acme/app","fix"],"abc"]])"},
      {"arrived", R"([["acme/app","fix",1700000000]])"},
      {"approvals", R"([["acme/app",12,"abc"]])"},
      {"stops", R"([[["acme/app","lint"],[null,2,"hung at 3 min"]]])"},
      {"pins", R"([[["acme/app","staging"],"def"]])"},
      {"moots", "[]"},
  };
  // The files have to be in the store before the second service starts, because it fills its
  // tables from them at that point.
  for (const auto& [name, text] : files) write_key(kept_key(name), text);
  auto again = start_tenant_service(*seam::parse_tenant_id("acme"), home, store, ForgeClientFactory{});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->held.lock(), (KeptCommits{{{"acme/app", "fix"}, "abc"}}));
  EXPECT_EQ(*repo_tables(*again).first_listed.lock(), (KeptArrivals{{{"acme/app", "fix"}, 1700000000}}));
  EXPECT_EQ(*repo_tables(*again).approval_cache.lock(), (KeptApprovals{{{"acme/app", 12}, "abc"}}));
  EXPECT_EQ(*again->stops.lock(), (KeptStops{{{"acme/app", "lint"}, StallCount{std::nullopt, 2, "hung at 3 min"}}}));
  EXPECT_EQ(*again->pins.lock(), (KeptCommits{{{"acme/app", "staging"}, "def"}}));
  const int before = store->writes.load();
  // Tables just read count as already saved, the empty `moots` included, so this save finds
  // nothing to write.
  save_kept_tallies(*again);
  EXPECT_EQ(store->writes.load(), before);
  // `before` is taken after the start, so the counter would miss a write made during it. Comparing
  // the texts still shows any file whose bytes changed then.
  for (const auto& [name, text] : files) EXPECT_EQ(read_key(kept_key(name)), text) << name;
}

}  // namespace halvorix::daemon::kept_test
