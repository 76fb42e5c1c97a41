// Small readers and answer filters, checked against tables of fixture
// records: the item-type filters of `watch` and `my_work`, the stacked
// records as a reader takes them, and the measurements a view lists.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/api/item_filters.hpp"
#include "daemon/service/jobs/measurements.hpp"
#include "daemon/service/moves/stacked.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon::reader_lists_test {

using json = nlohmann::json;
using plain_service_test::PlainServiceTest;

// One row of the `my_work` table: the answer before filtering, which item types the caller wants,
// and the whole answer expected after it.
struct FilterCase {
  const char* what;
  bool changes;
  bool issues;
  json answer;
  json want;
};

// Only the exact kinds count: "work_item" goes without changes, "issue_item" and "issue_items" go
// without issues. Of ids 1 to 6, changes only drops 2 and 4, and neither drops 1, 2 and 4. An
// event of another kind, of no kind or with a kind that is no string stays in each case.
TEST(SelectionLists, WatchEventsByItemType) {
  const json events = json::array({{{"kind", "work_item"}, {"id", 1}},
                                   {{"kind", "issue_item"}, {"id", 2}},
                                   {{"kind", "landed"}, {"id", 3}},
                                   {{"kind", "issue_items"}, {"id", 4}},
                                   {{"id", 5}},
                                   {{"kind", 7}, {"id", 6}}});
  const auto ids = [](std::initializer_list<int> keep) {
    // Started as an array because a default JSON value is null, which would not equal an empty
    // list.
    json out = json::array();
    for (int id : keep) out.push_back(id);
    return out;
  };
  const std::vector<std::tuple<const char*, bool, bool, json>> cases = {
      {"both", true, true, ids({1, 2, 3, 4, 5, 6})},
      {"issues only", false, true, ids({2, 3, 4, 5, 6})},
      {"changes only", true, false, ids({1, 3, 5, 6})},
      {"neither", false, false, ids({3, 5, 6})},
  };
  for (const auto& [what, changes, issues, want] : cases) {
    const json got = filter_watch_answer(json{{"events", events}, {"next", 9}}, changes, issues);
    // The ids are collected in the order of the answer, so a filter that reordered the events
    // would fail too.
    json kept = json::array();
    for (const json& e : got["events"]) kept.push_back(e["id"]);
    EXPECT_EQ(kept, want) << what;
    EXPECT_EQ(got["next"], 9) << what;
  }
  // An `events` member that is not a list comes back as it was, even with both types turned off.
  const json odd = {{"events", "not a list"}};
  EXPECT_EQ(filter_watch_answer(odd, false, false), odd);
}

TEST(SelectionLists, MyWorkByItemType) {
  // A question goes with the issues when its `issue` holds a value. "n" has the member but it is
  // null, so it counts with the changes, like "c", which has none.
  const json questions = json::array({{{"id", "c"}}, {{"id", "i"}, {"issue", 4}}, {{"id", "n"}, {"issue", nullptr}}});
  const json full = {{"items", {1}}, {"moves", {2}}, {"issues", {3}}, {"questions", questions}};
  // Members of an unwanted type are emptied, not removed, and are added as empty lists where the
  // answer had none: issues only gives `unowned` although `full` lacks it. With both types wanted
  // nothing is touched or added. `questions` is the exception, since it is only filtered and never
  // added.
  const std::vector<FilterCase> cases = {
      {"both: unchanged, nothing added", true, true, {{"items", {1}}}, {{"items", {1}}}},
      {"both on a full answer", true, true, full, full},
      {"issues only", false, true, full,
       {{"items", json::array()}, {"moves", json::array()}, {"unowned", json::array()}, {"issues", {3}},
        {"questions", json::array({questions[1]})}}},
      {"changes only", true, false, full,
       {{"items", {1}}, {"moves", {2}}, {"issues", json::array()},
        {"questions", json::array({questions[0], questions[2]})}}},
      {"no questions member stays without one", false, true, {{"issues", {3}}},
       {{"items", json::array()}, {"moves", json::array()}, {"unowned", json::array()}, {"issues", {3}}}},
      {"questions not a list are left", true, false, {{"questions", "x"}},
       {{"questions", "x"}, {"issues", json::array()}}},
  };
  // The whole answers are compared, so a member too many fails as surely as one missing.
  for (const FilterCase& c : cases) EXPECT_EQ(filter_my_work_answer(c.answer, c.changes, c.issues), c.want) << c.what;
}

class StoredReaders : public PlainServiceTest {
 protected:
  seam::TenantStore ts() const { return service->tenant_store(); }
  // Writes the bytes as given, which lets a test store broken records that a record writer would
  // not produce. A failed ASSERT here ends only this helper, not the test that called it.
  void put(std::string_view key, std::string_view bytes) const { ASSERT_TRUE(seam::store_write(ts(), key, bytes)); }
};

TEST_F(StoredReaders, StackedRecordsReadOrNone) {
  using Map = std::map<uint64_t, std::string>;
  // No bytes stands for no stored record. One name that is no number voids the whole record: "7"
  // is a good entry beside "x", yet the reader returns an empty map.
  const std::vector<std::tuple<const char*, std::optional<std::string>, Map>> cases = {
      {"missing", std::nullopt, {}},
      {"not json", "{\"7\": \"feat", {}},
      {"not an object", "[1]", {}},
      {"a name that is no number", "{\"7\": \"a\", \"x\": \"b\"}", {}},
      {"kept", "{\"7\": \"feat\", \"12\": \"base\"}", {{7, "feat"}, {12, "base"}}},
  };
  for (const auto& [what, bytes, want] : cases) {
    // The rows share one key, so each overwrites what the row before stored.
    if (bytes) put(stacked_key("acme/app"), *bytes);
    else (void)seam::store_remove(ts(), stacked_key("acme/app"));
    EXPECT_EQ(read_stacked(ts(), "acme/app"), want) << what;
  }
}

TEST_F(StoredReaders, MeasurementsNewestFirstAndEndedJobsAsErrors) {
  // Stores one measurement under the key the service's own function builds. `onto` is left unset,
  // which is why the lint record is read back further down with std::nullopt in its place.
  const auto measured = [&](std::string check, std::string state, uint64_t at, std::string repo = "acme/app") {
    Measured m;
    m.repo = std::move(repo);
    m.from = "feat";
    m.check = std::move(check);
    m.state = std::move(state);
    m.at = at;
    m.key = measure_key(m.from, m.onto, m.check);
    ASSERT_TRUE(store::write_record_compact(ts(), measure_store_key(m.repo, m.from, m.onto, m.check), m));
  };
  // Written out of time order (100, 300, 200), so the newest-first order expected below must come
  // from sorting by `at`.
  measured("build", "green", 100);
  measured("lint", "measuring", 300);
  measured("test", "measuring", 200);
  // This lies among the records of the branch asked for; it must be passed over without costing
  // the others their place in the list.
  put("measure/acme__app/feat/broken.json", "{not json");
  // Made safe alike, but another repo's: not listed.
  measured("docs", "green", 400, "acme__app");

  // Tells the reader which jobs still run, by measurement key. Only test's is running, so lint,
  // also stored as "measuring", must be shown as an error with the note for an ended job.
  const auto running = [](std::string_view key) { return key == "measure:feat:test"; };
  const std::vector<Measured> got = list_measurements(ts(), "acme/app", "feat", running);
  std::vector<std::tuple<std::string, std::string, std::string>> seen;
  for (const Measured& m : got) seen.emplace_back(m.check, m.state, m.why);
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"lint", "error", std::string(kMeasureEndedNote)},
      {"test", "measuring", ""},
      {"build", "green", ""},
  };
  EXPECT_EQ(seen, want);
  // The stored record is left as it was.
  auto stored = store::read_record_tolerant<Measured>(ts(), measure_store_key("acme/app", "feat", std::nullopt, "lint"));
  // Both the read and the record in it are asserted before the state is taken from it.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, "measuring");
}

}  // namespace halvorix::daemon::reader_lists_test
