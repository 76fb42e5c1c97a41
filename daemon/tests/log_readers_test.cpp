/*
 * Checks the daemon's readers of stored logs and the small selection and duration functions that
 * work on what has been read. The first test writes damaged text to a store in a temporary
 * directory and reads it back; the others pass text, JSON values or containers straight to the
 * functions. Two themes recur: a record that can't be read whole is dropped without failing its
 * neighbours, and a missing time is kept apart from a wait of zero. Inputs are mostly built around
 * a boundary, so a changed count usually points to one particular entry.
 */
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "core/engine_stamp.hpp"
#include "core/move_verdict.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/facts/backfill_sources.hpp"
#include "daemon/goal/duration_samples.hpp"
#include "daemon/goal/goal_series.hpp"
#include "daemon/hooks/outbox.hpp"
#include "daemon/service/log_readers.hpp"
#include "daemon/service/moves/push_log.hpp"
#include "daemon/service/selections.hpp"
#include "daemon/web/request_helpers.hpp"
#include "store/disk_store.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// The directory is declared before the store because members are built in order and destroyed in
// reverse, so the path exists when the store is made and outlives it.
struct LogReadersTest : ::testing::Test {
  testing::TempDir dir;
  seam::TenantStore store{seam::parse_tenant_id("acme").value(), std::make_shared<store::DiskStore>(dir.path())};
};

// A damaged line among good ones costs only itself, through the readers the
// daemon uses for the push log and the dead hook deliveries.
TEST_F(LogReadersTest, StoredLogsDropAnUnreadableLineAndKeepTheRest) {
  const auto pushed = [](std::string commit) {
    Push p;
    p.at = 5;
    p.repo = "acme/web";
    p.from = "b";
    p.new_ = std::move(commit);
    p.result = "pushed";
    return p;
  };
  const std::string c1 = push_line(pushed("c1")), c2 = push_line(pushed("c2")), c4 = push_line(pushed("c4"));
  // In order: a good line ending in CRLF, a blank line, half a record, valid JSON that is not an
  // object, a whole record with text after it, then c4 twice, the last without a newline. Only c1
  // and the two c4 lines survive, which gives the count of 3.
  const std::string pushes = c1 + "\r\n\n" + c2.substr(0, c2.size() / 2) + "\n[1]\n" + push_line(pushed("c3")) +
                             " trailing\n" + c4 + "\n" + c4;
  ASSERT_TRUE(seam::store_write(store, push_log_key("acme/web"), pushes));
  const auto log = read_pushes(store, "acme/web").value();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].new_, "c1");
  // Repeated lines are not merged, and a last line without a newline still counts.
  EXPECT_EQ(log[1], log[2]);
  EXPECT_NE(last_pushed_event(log, "b", "c4"), nullptr);
  // A repo whose log was never written reads as an empty list, not as an error.
  EXPECT_TRUE(read_pushes(store, "acme/other").value().empty());

  hooks::Delivery d;
  d.id = "1-chat";
  d.hook = "chat";
  d.notice.event = "move.red";
  d.notice.tenant = "acme";
  d.attempts = 6;
  d.dead_at = 50;
  std::string first = base::to_json(d);
  d.id = "2-chat";
  const std::string second = base::to_json(d);
  ASSERT_TRUE(seam::store_write(store, hooks::kDeadKey,
                                first + "\r\n\n" + first.substr(0, first.size() / 2) + "\n" + second + " x\n" +
                                    second + "\n"));
  const auto dead = hooks::read_dead_deliveries(store).value();
  ASSERT_EQ(dead.size(), 2u);
  EXPECT_EQ(dead[0].id, "1-chat");
  EXPECT_EQ(dead[1].id, "2-chat");
  EXPECT_EQ(dead[1].attempts, 6u);
}

TEST(LogReaders, LineEdgesAndStoredRecords) {
  for (std::string_view empty : {"", "\n", "\n\n"}) {
    EXPECT_TRUE(parse_delivery_lines(empty).empty());
  }

  EXPECT_TRUE(parse_usage_lines(Strings{"", "{", "[]"}).empty());

  core::MoveVerdict v;
  v.repo = "acme/web";
  v.head = "h1";
  v.at = 7;
  // The first entry has an empty key and is still read, so the key plays no part in accepting a
  // record. The third holds a whole verdict, but the text after it makes the entry unreadable.
  std::vector<std::pair<std::string, std::string>> entries{
      {"", core::write_move_verdict(v)}, {"bad", "{\"repo\":"}, {"x", core::write_move_verdict(v) + " junk"}};
  const auto verdicts = parse_stored_verdicts(std::move(entries));
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].head, "h1");
  // The call has to take the vector over; had it copied, the three entries would still be here.
  EXPECT_TRUE(entries.empty());
}

TEST(LogReaders, RolledBackSwapsAreLeftOutOfLandingsAndFacts) {
  // A discarded JSON value serves as the marker for leaving out `rolled_back` altogether, which is
  // a different case from setting it to null.
  const auto swap = [](json rolled) {
    json v{{"from", "1.0.0"}, {"to", "1.1.0"}, {"live_at", 200u}, {"landed_at", 150u}, {"commit", "c"}};
    if (!rolled.is_discarded()) v["rolled_back"] = rolled;
    return v;
  };
  // Only the boolean true marks a swap as rolled back. False, null, an absent key and the string
  // "true" all leave it in, which makes four; the last value is dropped because it is not an
  // object.
  const std::vector<json> values{swap(false), swap(nullptr), swap(json(json::value_t::discarded)), swap("true"),
                                 swap(true), json("not a record")};
  const auto landings = swap_landings(values);
  ASSERT_EQ(landings.size(), 4u);
  EXPECT_EQ(landings[0].live_at, 200u);
  EXPECT_EQ(landings[0].landed_at, 150u);
  EXPECT_EQ(facts::swap_entries_to_facts(values).size(), 4u);
}

TEST(LogReaders, GoalLinesReadOnlyWholeRecords) {
  // A null `change` is accepted, while the second line is valid JSON but lacks required fields and
  // is dropped like the nonsense after it.
  const std::string landed =
      "{\"repo\":\"r\",\"to\":\"main\",\"change\":null,\"head\":\"h\",\"commit\":\"c\",\"at\":10,\"green\":4}\n"
      "{\"repo\":\"r\"}\n"
      "nonsense\n";
  const auto l = read_landings(landed);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].green, 4u);
  const auto q = read_queue_samples("{\"at\":5,\"depth\":{\"r\":2}}\n{\"at\":5}\n");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].depth.at("r"), 2u);
}

TEST(DurationSamples, WindowsAndKnownTimes) {
  const core::TimeWindow w{100, 200};
  std::vector<LiveSwap> swaps(4);
  swaps[0] = {"a", 90, 100};    // at `from`: inside
  swaps[1] = {"b", 0, 150};     // landed time not known
  swaps[2] = {"c", 180, 170};   // landed after live: 0
  swaps[3] = {"d", 150, 200};   // at `to`: outside
  swaps.push_back({"e", std::nullopt, 150});
  // Swap a gives 100 - 90 = 10, and c gives 0 where an unsigned subtraction would wrap round. Swap
  // e has no landed time at all and is skipped just as b is.
  EXPECT_EQ(samples_in_window(swaps, w), (std::vector<uint64_t>{10, 0}));

  const auto landing = [](std::string head, uint64_t at, uint64_t green, uint64_t fix_lane) {
    LandedGoal g;
    g.repo = "r";
    g.head = std::move(head);
    g.at = at;
    g.green = green;
    g.fix_lane = fix_lane;
    return g;
  };
  const std::vector<LandedGoal> landed{landing("h1", 150, 100, 0), landing("h2", 160, 100, 140),
                                       landing("h3", 170, 0, 0), landing("h4", 200, 100, 0),
                                       landing("h5", 120, 130, 0)};
  // The flag picks landings that went through the fix lane. Without it h1 gives 150 - 100 = 50 and
  // h5, green after it landed, gives 0; h3 has no green time and h4 lies on the excluded end of
  // the window. With it only h2 counts, 160 - 100 = 60. The last argument names repo and head
  // pairs to leave out.
  EXPECT_EQ(green_to_landed_durations(landed, w, false, {}), (std::vector<uint64_t>{50, 0}));
  EXPECT_EQ(green_to_landed_durations(landed, w, true, {}), std::vector<uint64_t>{60});
  EXPECT_EQ(green_to_landed_durations(landed, w, false, {{"r", "h1"}}), std::vector<uint64_t>{0});
  // Measured from entering the fix lane, not from green: h2 gives 160 - 140 = 20.
  EXPECT_EQ(fix_lane_waits(landed, w, {}), std::vector<uint64_t>{20});

  const auto verdict = [](uint64_t seen, uint64_t at) {
    core::MoveVerdict v;
    v.seen = seen;
    v.at = at;
    v.engine = core::engine_stamp();
    v.green = true;
    return v;
  };
  const std::vector<core::MoveVerdict> vs{verdict(100, 130), verdict(0, 130), verdict(140, 130), verdict(5, 5)};
  // A `seen` of 0 means the time is not known here, so the second verdict must not show up as a
  // wait of 130.
  EXPECT_EQ(verdict_wait_times(vs), (std::vector<uint64_t>{30, 0}));
  const std::map<std::string, core::MoveVerdict> by_key{{"b", verdict(100, 150)}, {"a", verdict(0, 199)},
                                                        {"c", verdict(0, 200)}};
  // Here a `seen` of 0 is used as it stands, so a gives 199 - 0 = 199. Results follow the map's
  // key order, a before b, and c falls out because 200 is the window's end.
  EXPECT_EQ(verdict_latencies(by_key, w), (std::vector<uint64_t>{199, 50}));
  const std::map<std::tuple<std::string, std::string, uint64_t>, uint64_t> keyed{
      {{"r", "x", 90}, 100}, {{"r", "y", 300}, 150}, {{"s", "x", 0}, 250}};
  // The start time is the third part of the key and the end time is the value: 100 - 90 = 10, then
  // 0 for a start later than its end. The third ends at 250, outside the window.
  EXPECT_EQ(keyed_time_latencies(keyed, w), (std::vector<uint64_t>{10, 0}));

  const std::set<std::string, std::less<>> names{"a", "b", "c"};
  // Every "Finished" time in a log is added up, 2.50 + 1 = 3.5. A log without such lines and a
  // name without a log both yield no entry, rather than one of zero seconds.
  const auto secs = test_seconds_by_name(names, [](std::string_view n) -> std::optional<std::string> {
    if (n == "a") return "   Finished `test` profile in 2.50s\nFinished x in 1s\n";
    if (n == "b") return "no such lines\n";
    return std::nullopt;
  });
  ASSERT_EQ(secs.size(), 1u);
  EXPECT_EQ(secs[0].first, "a");
  EXPECT_DOUBLE_EQ(secs[0].second, 3.5);
}

TEST(Selections, JobsRunsVerdictsAndTripwires) {
  struct Queued {
    std::string repo, key;
    int schedule;
  };
  const std::deque<Queued> queue{{"r", "k1", 1}, {"r", "me", 2}, {"r", "k3", 3}, {"r", "k4", 4}};
  const auto repo_of = [](const Queued& q) { return q.repo; };
  const auto key_of = [](const Queued& q) { return q.key; };
  const auto schedule_of = [](const Queued& q) { return q.schedule; };
  EXPECT_TRUE(jobs_ahead(queue, 0, "r", "me", repo_of, key_of, schedule_of).empty());
  // The count covers the first three queue entries, and the job itself is taken out of them,
  // leaving 1 and 3.
  EXPECT_EQ(jobs_ahead(queue, 3, "r", "me", repo_of, key_of, schedule_of), (std::vector<int>{1, 3}));
  // A count past the queue's end stops at its end. Entry 2 stays in because a job is recognised by
  // repo and key together, and this repo differs.
  EXPECT_EQ(jobs_ahead(queue, 9, "other", "me", repo_of, key_of, schedule_of), (std::vector<int>{1, 2, 3, 4}));

  struct Request {
    bool under_way;
    int n;
  };
  const std::map<std::string, Request> requests{{"b", {false, 2}}, {"a", {false, 1}}, {"c", {true, 3}},
                                                {"d", {false, -1}}};
  // An entry is skipped when it is under way or when its second function returns nothing, as d's
  // does. The rest come in key order, so a precedes b although b was listed first.
  const auto starts = requests_to_start(
      requests, [](const Request& r) { return r.under_way; },
      [](const Request& r) { return r.n < 0 ? std::nullopt : std::optional<int>(r.n); });
  EXPECT_EQ(starts, (std::vector<int>{1, 2}));

  struct View {
    std::string repo, state;
    int id;
  };
  const auto views = [] {
    std::map<std::string, View> m;
    for (int i = 1; i <= 5; ++i) m[fmt::format("r{}", i)] = {i % 2 ? "x" : "y", i == 5 ? "red" : "green", i};
    return m;
  };
  const auto ids = [](const std::vector<View>& vs) {
    std::vector<int> out;
    for (const View& v : vs) out.push_back(v.id);
    return out;
  };
  EXPECT_EQ(ids(filter_run_views(views(), std::nullopt, std::nullopt, 50)), (std::vector<int>{5, 4, 3, 2, 1}));
  // The limit keeps entries from the front of the reversed order, so r5 and r4 remain, not r1 and
  // r2.
  EXPECT_EQ(ids(filter_run_views(views(), std::nullopt, std::nullopt, 2)), (std::vector<int>{5, 4}));
  EXPECT_EQ(ids(filter_run_views(views(), std::string("x"), std::string("green"), 50)), (std::vector<int>{3, 1}));

  std::map<std::pair<std::string, std::string>, core::MoveVerdict> first;
  first[{"r", "a"}].at = 99;
  first[{"r", "b"}].at = 100;
  first[{"r", "c"}].at = 500;
  // The bound is inclusive: 100 stays and 99 goes.
  const auto since = verdicts_since(std::move(first), 100);
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].at, 100u);

  std::map<std::string, tripwire::Incident> wires;
  const auto naming = [](std::string repo) {
    tripwire::Affected a;
    a.repo = std::move(repo);
    return a;
  };
  wires["k1"].affected = {naming("a"), naming("b")};
  wires["k2"].affected = {naming("c")};
  wires["k1"].backend = "one";
  // An incident matches if any of its affected repos has the name; b is only the second one listed
  // under k1.
  EXPECT_EQ(tripwire::tripwires_naming(wires, "b").size(), 1u);
  EXPECT_EQ(tripwire::tripwires_naming(wires, "a")[0].backend, "one");
  EXPECT_TRUE(tripwire::tripwires_naming(wires, "z").empty());

  const std::deque<std::pair<std::string, int>> ring{{"k", 1}, {"j", 2}, {"k", 3}};
  // Matching entries keep the ring's order, and both values for k are returned, not just the
  // latest.
  const auto recent = recent_entries_for_key(ring, "k", [](const auto& e) { return e.first; });
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[1].second, 3);
}

TEST(WebPieces, QueryAndFormWithoutOneParameter) {
  // The empty piece between the two ampersands disappears along with `project`.
  const auto q = query_without_project("a=1&&project=x&b=2");
  EXPECT_EQ(Strings(q.begin(), q.end()), (Strings{"a=1", "b=2"}));
  EXPECT_TRUE(query_without_project("project=x").empty());
  EXPECT_TRUE(query_without_project("").empty());
  // `%5F` is an encoded underscore, so names have to be decoded before they are compared. A bare
  // `_csrf` with no value is removed too, leaving only x=1.
  const auto f = form_without_csrf("_csrf=t&x=1&%5Fcsrf=u&&_csrf");
  EXPECT_EQ(Strings(f.begin(), f.end()), Strings{"x=1"});
}

}  // namespace
}  // namespace halvorix::daemon
