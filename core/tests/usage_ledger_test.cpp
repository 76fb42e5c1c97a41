/*
 * Exercises the usage ledger on a temporary directory: appending records to day files, reading
 * them back by day or range, and working out corrections and totals. An append picks the file from
 * the record's start time, writes one JSON line and then writes the record's facts to the same
 * tenant's store. Reads tolerate damaged lines, and range reads leave repeats and corrections in
 * place. Folding and totalling work on records already in memory and touch no store. Every test
 * that needs files makes its own TempDir, so no files are shared between tests.
 */
#include "core/usage_ledger.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/tests/dir_store.hpp"

namespace halvorix::core::usage_ledger_test {

using test_support::TempDir;
using test_support::tenant_store;
namespace fs = std::filesystem;

constexpr uint64_t kMidnight = 1704153600;  // 2024-01-02T00:00:00Z

// By default the record starts one minute into 2024-01-02 and so belongs to that day's file; a
// test passes started to move it to another day. The size is left at its default, which the totals
// test sees as "small".
Record rec(std::string id, uint64_t started = kMidnight + 60) {
  Record r;
  r.id = std::move(id);
  r.tenant = *seam::parse_tenant_id("acme");
  r.repo = "o/r";
  r.move = "m";
  r.check = "c";
  r.backend = "local";
  r.started = started;
  r.ended = started + 30;
  r.minutes = 1;
  r.engine = "e";
  return r;
}

std::vector<std::string> ids(const std::vector<Record>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.id);
  return out;
}

// Binary mode keeps line ends as they are on disk, so the tests can compare exact bytes.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes past the store and replaces the whole file, which lets a test plant torn or foreign
// content the append would not produce.
void put_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(UsageLedger, AppendFilesByStartDayAndReadsBack) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  // A tenant with no usage yet reads as an empty list, not an error. The bounds need not be real
  // dates.
  EXPECT_TRUE(read_usage_records(store, "0000-00-00", "9999-12-31").value().empty());

  // Its end, 29 seconds past midnight, falls on the next day, yet the record is filed under
  // 2024-01-01, because the start alone picks the day.
  Record late = rec("2", kMidnight - 1);  // 23:59:59, appended after midnight
  ASSERT_TRUE(append_usage_record(store, late));
  ASSERT_TRUE(append_usage_record(store, rec("3")));
  Record epoch = rec("1", 0);
  ASSERT_TRUE(append_usage_record(store, epoch));
  ASSERT_TRUE(append_usage_record(store, epoch));  // nothing checks ids on append

  EXPECT_EQ(file_text(dir.path() / "t/acme/usage/2024-01-01.ndjson"), write_usage_record(late) + "\n");
  EXPECT_EQ(list_usage_days(store).value(),
            (std::vector<std::string>{"1970-01-01", "2024-01-01", "2024-01-02"}));
  EXPECT_EQ(ids(read_usage_records(store, "2024-01-01", "2024-01-01").value()), std::vector<std::string>{"2"});
  EXPECT_EQ(read_usage_records(store, "2024-01-01", "2024-01-01").value()[0], late);
  // Both copies of the epoch record come back: reading does not drop repeats.
  EXPECT_EQ(ids(read_usage_records(store, "1970-01-01", "9999-12-31").value()),
            (std::vector<std::string>{"1", "1", "2", "3"}));
  EXPECT_EQ(ids(read_usage_records(store, "2024-01-01", "9999-12-31").value()),
            (std::vector<std::string>{"2", "3"}));
  // A range whose first day comes after its last is empty, not an error.
  EXPECT_TRUE(read_usage_records(store, "2024-01-02", "2024-01-01").value().empty());
}

TEST(UsageLedger, RecordOfAnotherTenantIsRefused) {
  TempDir dir;
  auto store = tenant_store(dir.path(), "other");
  auto st = append_usage_record(store, rec("1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "a record of tenant acme in other's meter");
  // The tenant is checked before anything is written, so neither the usage nor the facts directory
  // is created.
  EXPECT_FALSE(fs::exists(dir.path() / "t/other/usage"));
  EXPECT_FALSE(fs::exists(dir.path() / "t/other/facts"));
}

TEST(UsageLedger, AppendAlsoWritesTheRecordsFacts) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  // Takes the real clock, because the append compares a fact's time with the present; a fixed date
  // would always count as old.
  uint64_t now = now_unix_secs();
  Record fresh = rec("fresh", now);
  fresh.ended = now;
  ASSERT_TRUE(append_usage_record(store, fresh));
  auto today = read_facts_day(store, format_day(now)).value();
  ASSERT_EQ(today.facts.size(), 2u);
  EXPECT_EQ(today.facts[0].id, "usage-start:fresh");
  EXPECT_EQ(today.facts[1].id, "usage:fresh");
  EXPECT_FALSE(today.facts[1].known_at);  // recorded within a minute of its time

  // An old record's facts are known only now.
  ASSERT_TRUE(append_usage_record(store, rec("old")));
  // The facts are filed under the day they happened, 2024-01-02, although they became known only
  // now.
  auto day = read_facts_day(store, "2024-01-02").value();
  ASSERT_EQ(day.facts.size(), 2u);
  // At least now, not equal to it, since the clock may tick between the two reads. A missing
  // known_at becomes 0 and fails the check.
  EXPECT_GE(day.facts[1].known_at.value_or(0), now);
}

TEST(UsageLedger, UnreadableLinesAreSkippedAndReportedOnce) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  std::string text = write_usage_record(rec("b")) + "\n\n{\"id\":\"broken\"\n" + write_usage_record(rec("a")) +
                     "\r\n" + write_usage_record(rec("c"));
  put_file(dir.path() / "t/acme/usage/2024-01-02.ndjson", text);

  auto day = read_usage_day(store, "2024-01-02").value();
  // A single day keeps the order of the file, b, a, c.
  EXPECT_EQ(ids(day.records), (std::vector<std::string>{"b", "a", "c"}));
  ASSERT_EQ(day.skipped.size(), 1u);
  EXPECT_TRUE(day.skipped[0].starts_with("t/acme/usage/2024-01-02.ndjson:3: ")) << day.skipped[0];
  EXPECT_EQ(read_usage_day_records(store, "2024-01-02").value().size(), 3u);

  // Both range reads cover the same broken line, so the captured text shows that the message is
  // printed for the first and not repeated for the second. The day reads above do not use up that
  // one report.
  testing::internal::CaptureStderr();
  auto first = read_usage_records(store, "2024-01-02", "2024-01-02");
  auto second = read_usage_records(store, "2024-01-01", "2024-01-03");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second);
  // The range read sorts what the day read left in file order: b, a, c becomes a, b, c.
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(err, "halvorix: usage: skipped an unreadable record at " + day.skipped[0] + "\n");

  // Names that are not day files are passed over.
  put_file(dir.path() / "t/acme/usage/notes.txt", "x");
  // The name must end right after .ndjson; a day file with a further suffix is not listed.
  put_file(dir.path() / "t/acme/usage/2024-01-03.ndjson.gz", "x");
  EXPECT_EQ(list_usage_days(store).value(), std::vector<std::string>{"2024-01-02"});
}

TEST(UsageLedger, CutLastLineDoesNotSwallowTheNextRecord) {
  TempDir dir;
  auto store = tenant_store(dir.path());
  const fs::path file = dir.path() / "t/acme/usage/2024-01-02.ndjson";
  std::string whole = write_usage_record(rec("a"));
  // Forty characters and no newline, as when a write stops part way.
  std::string cut = write_usage_record(rec("b")).substr(0, 40);
  put_file(file, whole + "\n" + cut);

  ASSERT_TRUE(append_usage_record(store, rec("c")));
  ASSERT_TRUE(append_usage_record(store, rec("d")));
  // The append finds no newline at the end of the file and writes one before c. The torn text is
  // thus closed off as a line of its own, and only it is lost. The append of d finds a complete
  // line and adds no extra newline.
  EXPECT_EQ(file_text(file), whole + "\n" + cut + "\n" + write_usage_record(rec("c")) + "\n" +
                                 write_usage_record(rec("d")) + "\n");
  auto day = read_usage_day(store, "2024-01-02").value();
  EXPECT_EQ(ids(day.records), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(day.skipped.size(), 1u);

  // Cut again later: the next append looks again.
  put_file(file, whole + "\n" + cut);
  // put_file has replaced the file, so c and d are gone. The end of the file must be looked at on
  // each append; remembering that it was whole after d would glue e to the torn text.
  ASSERT_TRUE(append_usage_record(store, rec("e")));
  EXPECT_EQ(ids(read_usage_day(store, "2024-01-02").value().records), (std::vector<std::string>{"a", "e"}));
}

// A store whose appends fail.
class RefusingStore : public test_support::DirStore {
 public:
  using DirStore::DirStore;
  // Only append is replaced; everything else behaves as in DirStore.
  Status append(std::string_view, std::string_view) override { return fail("disk full"); }
};

TEST(UsageLedger, FailedAppendIsReturnedAndWritesNoFacts) {
  TempDir dir;
  seam::TenantStore store{*seam::parse_tenant_id("acme"), std::make_shared<RefusingStore>(dir.path())};
  auto st = append_usage_record(store, rec("1"));
  ASSERT_FALSE(st);
  // The store's error comes back as it was, with nothing added to its text.
  EXPECT_EQ(st.error().to_string(), "disk full");
  EXPECT_FALSE(fs::exists(dir.path() / "t/acme/facts"));
}

TEST(UsageLedger, FoldAppliesCorrectionsAndDropsRepeats) {
  auto hit = [](std::string id, std::string key) {
    Record r = rec(std::move(id));
    r.kind = RunKind::hit;
    r.key = std::move(key);
    return r;
  };
  // A superseded run. The tests vary the backend, empty or named, and the head inside the agent
  // value, the two things that decide whether it counts as a repeat.
  auto moot = [](std::string id, std::string backend, nlohmann::json agent) {
    Record r = rec(std::move(id));
    r.outcome = RunOutcome::superseded;
    r.backend = std::move(backend);
    r.agent = std::move(agent);
    return r;
  };
  auto correction = [](std::string id, std::string of, std::optional<Waste> w) {
    Record r = rec(std::move(id));
    r.corrects = std::move(of);
    r.waste = w;
    return r;
  };
  Record own = rec("own");
  own.waste = Waste::flake;
  Record keeps = rec("keeps");
  keeps.waste = Waste::duplicate;

  // h2 goes because h1 has the same key. m2 goes because m1 has the same head and neither has a
  // backend. m3 names a backend and stays; m4 and m5 both stay because a head that is a number is
  // not compared. The four corrections are applied and do not appear in the result.
  std::vector<Record> in = {
      hit("h1", "k"), hit("h2", "k"), hit("h3", "other"),
      moot("m1", "", {{"head", "abc"}}), moot("m2", "", {{"head", "abc"}}),
      moot("m3", "local", {{"head", "abc"}}), moot("m4", "", {{"head", 7}}), moot("m5", "", {{"head", 7}}),
      own, keeps,
      correction("x1", "own", Waste::infra), correction("x2", "own", Waste::wrong_red),
      correction("x3", "nobody", Waste::idle), correction("x4", "keeps", std::nullopt),
  };
  auto out = fold_usage_records(in);
  EXPECT_EQ(ids(out), (std::vector<std::string>{"h1", "h3", "m1", "m3", "m4", "m5", "own", "keeps"}));
  // Two corrections name this record, infra and then wrong_red; the later one stands and replaces
  // the record's own flake.
  EXPECT_EQ(out[6].waste, Waste::wrong_red);
  // A correction without a waste does not clear the one the record already has.
  EXPECT_EQ(out[7].waste, Waste::duplicate);

  Fact f1 = new_fact("usage_correction", 1);
  f1.data = {{"corrects", "a"}, {"waste", "infra"}};
  Fact f2 = f1;
  // Same target as f1 but later in the list, so its "flake" replaces "infra". The other three
  // facts are ignored: one has an empty target, one is of another kind, one has a waste that is
  // not text.
  f2.data["waste"] = "flake";
  Fact empty = f1;
  empty.data["corrects"] = "";
  Fact other = f1;
  other.kind = "check_end";
  other.data["corrects"] = "b";
  Fact numeric = f1;
  numeric.data = {{"corrects", "c"}, {"waste", 3}};
  EXPECT_EQ(usage_corrections_from_facts({f1, f2, empty, other, numeric}),
            (std::map<std::string, std::string>{{"a", "flake"}}));
}

TEST(UsageLedger, TotalsByRepoOwnerAndSize) {
  auto with = [](RunKind kind, BackendOwner owner, uint64_t minutes, std::optional<Waste> w) {
    Record r = rec("x");
    r.kind = kind;
    r.backend_owner = owner;
    r.minutes = minutes;
    r.saved_minutes = 1;
    r.cost_actual = 10;
    r.waste = w;
    return r;
  };
  // Rows are grouped by repo, owner and size. For the tenant the minutes add up to 3 + 0 + 2 + 5 =
  // 10, with 4 saved minutes and a cost of 4 * 10 = 40.
  auto totals = usage_totals({with(RunKind::run, BackendOwner::tenant, 3, std::nullopt),
                              with(RunKind::hit, BackendOwner::tenant, 0, std::nullopt),
                              with(RunKind::bisect, BackendOwner::tenant, 2, Waste::speculative),
                              with(RunKind::skipped, BackendOwner::tenant, 5, std::nullopt),
                              with(RunKind::agent, BackendOwner::platform, UINT64_MAX, std::nullopt),
                              with(RunKind::shadow, BackendOwner::platform, 1, std::nullopt)});
  ASSERT_EQ(totals.size(), 2u);
  // The keys are ordered, and "platform" sorts before "tenant", so it is the first entry.
  EXPECT_EQ(totals.begin()->first, (UsageTotalsKey{"o/r", "platform", "small"}));
  // UINT64_MAX + 1 stays at UINT64_MAX: the sum stops at the top instead of wrapping round to 0.
  EXPECT_EQ(totals.begin()->second, (UsageTotals{UINT64_MAX, 2, 20, 0, 0, 1, 1}));
  EXPECT_EQ((totals[{"o/r", "tenant", "small"}]), (UsageTotals{10, 4, 40, 2, 1, 0, 2}));
}

}  // namespace halvorix::core::usage_ledger_test
