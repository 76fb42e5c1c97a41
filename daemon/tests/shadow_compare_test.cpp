// A shadow repo's records and its comparisons with the other CI: the forms
// of the agreement, of the other CI's result and its time, of the would-be
// status and landing, of the replay queue and of the shadow log; the other
// CI's verdict read from a head's check results; the cause of a comparison;
// and the other CI's result learned once per head from the forge and kept.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine_stamp.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/judging/shadow_compare.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon {
namespace {

using plain_service_test::PlainServiceTest;
using json = nlohmann::json;

// Writes shadow records through their own functions into a real tenant store, then checks both the
// exact bytes stored and what reads back. read_key() and put() go round the record functions, so a
// test can see the raw form or plant a file that does not parse. The tests that need no store use
// plain TEST and work on values alone.
class ShadowRecords : public PlainServiceTest {
 protected:
  seam::TenantStore ts() const { return service->tenant_store(); }
  // A failed read, a missing key and an empty file all come back as the empty string, so an "is
  // empty" check on the result cannot tell them apart.
  std::string read_key(std::string_view key) const {
    auto bytes = seam::store_read(ts(), key);
    return bytes && *bytes ? **bytes : std::string();
  }
  // A failed write marks the test as failed but returns only from put(); the calling test goes on.
  void put(std::string_view key, std::string_view bytes) const { ASSERT_TRUE(seam::store_write(ts(), key, bytes)); }
};

// Only head, branch and time vary; every record is change 7 of acme/app. The blocked checks, cause
// and source stay unset, which the test of left-out fields relies on.
Agreement agreement(std::string head, std::string from, uint64_t at) {
  Agreement a;
  a.repo = "acme/app";
  a.number = 7;
  a.from = std::move(from);
  a.to = "main";
  a.head = std::move(head);
  a.ours = true;
  a.theirs = true;
  a.secs = 12;
  a.backend = "halvorix-1";
  a.engine = core::engine_stamp();
  a.at = at;
  return a;
}

TEST_F(ShadowRecords, AgreementsLeaveOutWhatIsEmptyListInOrderAndAreForgottenByBranch) {
  Agreement plain = agreement("aaa1", "feat", 50);
  ASSERT_TRUE(write_agreement(ts(), plain));
  // The slash in the repo's name becomes two underscores in the key: acme/app is stored under
  // acme__app, with one file per head.
  const json written = json::parse(read_key("shadow/agree/acme__app/aaa1.json"));
  for (const char* key : {"our_blocked", "cause", "source"}) EXPECT_FALSE(written.contains(key)) << written.dump();
  // Pretty JSON in the record's order.
  const std::string bytes = read_key("shadow/agree/acme__app/aaa1.json");
  // Order has to be checked on the raw text, because nlohmann's json sorts an object's keys when
  // it parses and would hide a change. The line break and two spaces before "repo" pin the
  // indentation.
  EXPECT_LT(bytes.find("\"repo\""), bytes.find("\"number\""));
  EXPECT_LT(bytes.find("\"engine\""), bytes.find("\"at\""));
  EXPECT_NE(bytes.find("\n  \"repo\""), std::string::npos) << bytes;

  // Written second but with the earliest time, 10, so the listing must put it ahead of aaa1, which
  // has 50.
  Agreement full = agreement("bbb2", "other", 10);
  full.our_blocked = {"deploy"};
  full.cause = "ours: a timeout";
  full.source = "replay";
  ASSERT_TRUE(write_agreement(ts(), full));
  // The same time as the first keeps the listing's order.
  ASSERT_TRUE(write_agreement(ts(), agreement("ccc3", "feat", 50)));
  auto back = read_agreement(ts(), "acme/app", "bbb2");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, full);
  // Sorted by time: bbb2 at 10, then aaa1 and ccc3, which tie at 50 and keep the order of their
  // keys.
  auto listed = list_agreements(ts(), "acme/app");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].head, "bbb2");
  EXPECT_EQ((*listed)[1].head, "aaa1");
  EXPECT_EQ((*listed)[2].head, "ccc3");

  // Asked for by its head, an unreadable record is an error that names its key. The listing and
  // the forgetting further down pass over the same file instead, so one bad record does not block
  // the rest.
  put("shadow/agree/acme__app/ddd4.json", "{not json");
  auto strict = read_agreement(ts(), "acme/app", "ddd4");
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().to_string().find("shadow/agree/acme__app/ddd4.json does not read"), std::string::npos);
  // Forgetting goes by the source branch and returns how many records went: none for "nobody", two
  // for "feat" (aaa1 and ccc3). bbb2 came from "other" and stays.
  auto forgot_none = forget_agreements(ts(), "acme/app", "nobody");
  ASSERT_TRUE(forgot_none);
  EXPECT_EQ(*forgot_none, 0u);
  auto forgot = forget_agreements(ts(), "acme/app", "feat");
  ASSERT_TRUE(forgot);
  EXPECT_EQ(*forgot, 2u);
  listed = list_agreements(ts(), "acme/app");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u) << "the unreadable file is skipped and left";
  EXPECT_EQ((*listed)[0].head, "bbb2");
  EXPECT_FALSE(read_key("shadow/agree/acme__app/ddd4.json").empty());
}

TEST_F(ShadowRecords, TheOtherCisResultItsTimeTheWouldBeStatusAndTheLanding) {
  // The verdict is stored as a pair, green or not and then the red checks, and the time goes as
  // plain decimal text into a second file beside it, with `.at` added to the key.
  ASSERT_TRUE(write_theirs(ts(), "acme/app", "h1", true, {}, 1700000000));
  EXPECT_EQ(read_key("shadow/theirs/acme__app/h1.json"), "[true,[]]");
  EXPECT_EQ(read_key("shadow/theirs/acme__app/h1.json.at"), "1700000000");
  ASSERT_TRUE(write_theirs(ts(), "acme/app", "h2", false, {"unit", "lint"}, 5));
  EXPECT_EQ(read_key("shadow/theirs/acme__app/h2.json"), R"([false,["unit","lint"]])");
  auto theirs = read_theirs(ts(), "acme/app", "h2");
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ(**theirs, (TheirVerdict{false, {"unit", "lint"}}));
  auto at = read_theirs_at(ts(), "acme/app", "h1");
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, std::optional<uint64_t>(1700000000));
  struct Case {
    const char* text;
    std::optional<uint64_t> at;
  };
  // White space around the number and a leading plus are accepted. A minus sign, a letter among
  // the digits, an empty text or a plus with no digits gives no time rather than zero or a part of
  // the number.
  for (const Case& c : {Case{"42", 42}, Case{" +42\n", 42}, Case{"-42", std::nullopt}, Case{"4x2", std::nullopt},
                        Case{"", std::nullopt}, Case{"+", std::nullopt}})
    EXPECT_EQ(parse_theirs_at(c.text), c.at) << c.text;
  // This is valid JSON of the wrong shape, an object where the pair belongs. It must be an error,
  // not a missing verdict, which would look as if the other CI had no result yet.
  put("shadow/theirs/acme__app/h3.json", R"({"green":true})");
  auto bad = read_theirs(ts(), "acme/app", "h3");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("shadow/theirs/acme__app/h3.json does not read"), std::string::npos);

  ASSERT_TRUE(write_shadow_status(ts(), "acme/app", "h1", "green"));
  EXPECT_EQ(read_key("shadow/status/acme__app/h1.json"), "\"green\"");
  auto word = read_shadow_status(ts(), "acme/app", "h1");
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, std::optional<std::string>("green"));
  // A well-formed JSON string is not enough: a word the status does not know is refused instead of
  // being handed on.
  put("shadow/status/acme__app/h2.json", "\"amber\"");
  EXPECT_FALSE(read_shadow_status(ts(), "acme/app", "h2"));

  put("shadow/landed/acme__app/h1.json", "false");
  auto landed = shadow_landed(ts(), "acme/app", "h1");
  ASSERT_TRUE(landed);
  EXPECT_TRUE(*landed) << "only the file's being there counts";
  EXPECT_FALSE(*shadow_landed(ts(), "acme/app", "h2"));
}

TEST_F(ShadowRecords, TheReplayQueueAndTheShadowLog) {
  // Changes 12 and 9 share the time 30 and are written in the wrong order, so the queue has to
  // settle the tie by number.
  ASSERT_TRUE(write_replay(ts(), "acme/app", Replay{12, "f", "main", "h", "b", {false, {"unit"}}, 30}));
  ASSERT_TRUE(write_replay(ts(), "acme/app", Replay{9, "g", "main", "h2", "b2", {true, {}}, 30}));
  ASSERT_TRUE(write_replay(ts(), "acme/app", Replay{3, "e", "main", "h3", "b3", {true, {}}, 40}));
  ASSERT_TRUE(write_replay(ts(), "old/gone", Replay{1, "x", "main", "h4", "b4", {true, {}}, 1}));
  // Unlike an agreement, a replay is stored on one line. The other CI's verdict sits inside it in
  // the same pair form as in its own file.
  EXPECT_EQ(read_key("shadow/replay/acme__app/12.json"),
            R"({"number":12,"from":"f","to":"main","head":"h","base":"b","theirs":[false,["unit"]],"at":30})");
  // Two kinds of bad file: the one holding `null` is cleared away by the listing, while the one
  // that does not parse is left out of the result without failing the call.
  put("shadow/replay/acme__app/13.json", "null");
  put("shadow/replay/acme__app/14.json", "{broken");
  auto queue = list_repo_replays(ts(), "acme/app");
  ASSERT_TRUE(queue);
  std::vector<uint64_t> numbers;
  for (const Replay& r : *queue) numbers.push_back(r.number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{9, 12, 3})) << "by time, then number";
  EXPECT_TRUE(read_key("shadow/replay/acme__app/13.json").empty()) << "a \"null\" file is removed as it is met";
  auto all = list_replays(ts());
  ASSERT_TRUE(all);
  std::vector<std::string> dirs;
  for (const auto& [dir, r] : *all) dirs.push_back(fmt::format("{}#{}", dir, r.number));
  // Across all repos the order is that of the keys as text, so 12 comes before 3 and 9, unlike the
  // time order within one repo. Entries carry the directory name, not the repo's name.
  EXPECT_EQ(dirs, (std::vector<std::string>{"acme__app#12", "acme__app#3", "acme__app#9", "old__gone#1"}));
  ASSERT_TRUE(remove_replay(ts(), "acme/app", 12));
  // Takes the directory name just as list_replays() gave it, where remove_replay() takes the
  // repo's name with its slash.
  ASSERT_TRUE(remove_listed_replay(ts(), "old__gone", 1));
  EXPECT_TRUE(read_key("shadow/replay/acme__app/12.json").empty());
  EXPECT_TRUE(read_key("shadow/replay/old__gone/1.json").empty());

  ASSERT_TRUE(append_shadow_record(ts(), "acme/app", json{{"would", "open"}, {"at", 1}}));
  // A line that is not JSON between two good records must cost only itself: the log still gives
  // both, in the order they were appended.
  ASSERT_TRUE(seam::store_append(ts(), "shadow/acme__app.ndjson", "not json\r"));
  ASSERT_TRUE(append_shadow_record(ts(), "acme/app", json{{"would", "land"}}));
  auto log = read_shadow_log(ts(), "acme/app");
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, (std::vector<json>{json{{"at", 1}, {"would", "open"}}, json{{"would", "land"}}}));
  // A repo with no log yet reads as an empty list, not as an error.
  auto none = read_shadow_log(ts(), "acme/none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ShadowCompare, TheOtherCisVerdictFromAHeadsCheckResults) {
  using S = forge::CheckState;
  const std::vector<forge::CheckResult> done{{"build", S::passed}, {"unit", S::failed}, {"docs", S::passed}};
  struct Case {
    const char* name;
    std::vector<forge::CheckResult> results;
    std::vector<std::string> theirs;
    std::optional<TheirVerdict> verdict;
  };
  // With no names given every check counts; with names, only those do. A counted check that is
  // missing or still running leaves the verdict open, so {"build", "deploy"} gives none although
  // build passed. No results at all is also no verdict, never a green one. The reds list only
  // counted checks that failed.
  const Case cases[] = {
      {"every check, one failed", done, {}, TheirVerdict{false, {"unit"}}},
      {"the named checks passed", done, {"build", "docs"}, TheirVerdict{true, {}}},
      {"a named check failed", done, {"unit"}, TheirVerdict{false, {"unit"}}},
      {"a named check is missing", done, {"build", "deploy"}, std::nullopt},
      {"a named check still runs", {{"build", S::pending}, {"docs", S::passed}}, {"build"}, std::nullopt},
      {"an unnamed check running does not count", {{"build", S::passed}, {"docs", S::pending}}, {"build"},
       TheirVerdict{true, {}}},
      {"no check at all", {}, {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(shadow_verdict(c.results, c.theirs), c.verdict) << c.name;
}

TEST(ShadowCompare, AComparisonsCauseComesFromItsRowsWords) {
  // Shared by all the cases, which replace only the rows and the green flag. The other values must
  // come through unchanged into each agreement.
  core::MoveVerdict v;
  v.green = true;
  v.reds = {};
  v.blocked = {"deploy"};
  v.secs = 33;
  v.backend = "halvorix-1";
  v.engine = core::engine_stamp();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    bool green;
    bool theirs_green;
    std::optional<std::string> cause;
  };
  // The cause follows a fixed rank, not the order of the rows: "judged nothing" beats "config"
  // though its row comes second, and "config" beats the flaky rerun. A flaky row explains a
  // comparison only when ours is green and theirs is not. Words must match whole, so "not flaky"
  // gives no cause.
  const Case cases[] = {
      {"flaky and config: config first", {{"a", "flaky"}, {"b", "config"}}, true, false,
       "config: a check ran into a tool it never asked for"},
      {"judged nothing first of all", {{"a", "config"}, {"b", "judged nothing"}}, false, false,
       "judged-nothing: a check named no failing test or row"},
      {"green after a flaky rerun where theirs failed", {{"a", "flaky"}}, true, false, "flake-rerun"},
      {"quarantined, both green", {{"a", "quarantined"}}, true, true, std::nullopt},
      {"not green with a quarantined row", {{"a", "quarantined"}, {"b", "red"}}, false, false, std::nullopt},
      {"a word that only holds one", {{"a", "not flaky"}}, true, false, std::nullopt},
      {"no rows", {}, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    v.checks = c.rows;
    v.green = c.green;
    const Agreement a = make_agreement("acme/app", 4, "feat", "main", "h", v, {c.theirs_green, {"x"}}, "replay", 99);
    EXPECT_EQ(a.cause, c.cause) << c.name;
    EXPECT_EQ(a.ours, c.green);
    EXPECT_EQ(a.theirs, c.theirs_green);
    EXPECT_EQ(a.their_reds, std::vector<std::string>{"x"});
    EXPECT_EQ(a.our_blocked, v.blocked);
    EXPECT_EQ(a.secs, 33u);
    EXPECT_EQ(a.at, 99u);
    EXPECT_EQ(a.source, "replay");
  }
}

TEST_F(ShadowRecords, TheOtherCisResultIsLearnedOncePerHeadAndAskedAtMostOncePerInterval) {
  Repo repo;
  repo.repo = "acme/app";
  repo.shadow = true;
  repo.theirs = {"other-ci"};
  // The counter and the two variables below are captured by reference, so changing them between
  // calls changes what the forge answers next. The count shows whether a call reached the forge or
  // was answered without it.
  int asks = 0;
  std::vector<forge::CheckResult> answer{{"other-ci", forge::CheckState::pending}};
  bool down = false;
  const CheckResultsOp forge_op = [&](std::string_view r, std::string_view h) -> Result<std::vector<forge::CheckResult>> {
    ++asks;
    EXPECT_EQ(r, "acme/app");
    EXPECT_EQ(h, "h1");
    if (down) return fail("GitHub GET check-runs: 502");
    return answer;
  };
  // An hour between asks puts the second call well inside the interval, so it returns "nothing
  // yet" without reaching the forge.
  service->theirs_ask_secs = 3600;
  // The other CI still runs: nothing yet, and nothing asked again soon.
  auto first = other_ci_result(*service, repo, forge_op, ts(), "h1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto again = other_ci_result(*service, repo, forge_op, ts(), "h1");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(asks, 1);

  // Past the interval the forge is down: its error is the repo's.
  service->theirs_ask_secs = 0;
  down = true;
  // A forge failure does not fail the call. It is kept in forge_api_errors under the repo's name,
  // and the next good answer takes it out again.
  ASSERT_TRUE(other_ci_result(*service, repo, forge_op, ts(), "h1"));
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(service->forge_api_errors.lock()->count("acme/app"), 1u);

  // It finished: learned, stored, and the repo's forge error gone.
  down = false;
  // "ci" is not among the repo's `theirs`, so its pass has no part in the verdict; only other-ci
  // does.
  answer = {{"other-ci", forge::CheckState::failed}, {"ci", forge::CheckState::passed}};
  auto learned = other_ci_result(*service, repo, forge_op, ts(), "h1");
  ASSERT_TRUE(learned);
  EXPECT_EQ(*learned, std::optional<TheirVerdict>(TheirVerdict{false, {"other-ci"}}));
  EXPECT_EQ(service->forge_api_errors.lock()->count("acme/app"), 0u);
  EXPECT_EQ(read_key("shadow/theirs/acme__app/h1.json"), R"([false,["other-ci"]])");
  EXPECT_FALSE(read_key("shadow/theirs/acme__app/h1.json.at").empty());

  // From now on the store answers, also with the forge down.
  down = true;
  auto stored = other_ci_result(*service, repo, forge_op, ts(), "h1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, learned.value());
  // The three asks were the pending answer, the 502 and the finished result. The interval is still
  // zero here, so only the stored verdict can have kept the forge from being asked a fourth time.
  EXPECT_EQ(asks, 3);

  // A stored verdict that does not read is reported, not replaced by asking again. The fake forge
  // expects head h1, so an ask for h9 would also fail the test.
  put("shadow/theirs/acme__app/h9.json", R"(["yes"])");
  auto broken = other_ci_result(*service, repo, forge_op, ts(), "h9");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().to_string().find("shadow/theirs/acme__app/h9.json does not read"), std::string::npos);
}

}  // namespace
}  // namespace halvorix::daemon
