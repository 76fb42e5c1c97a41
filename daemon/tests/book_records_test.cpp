// The small record files of a tenant's book: approval waits and rebase
// targets kept per head, seen marks, agent hosts and move authors with their
// older keys, open work read and closed with its legacy record and logs, and
// the branch-key upgrade that moves the older records once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "core/facts_log.hpp"

#include "daemon/service/booking/agent_records.hpp"
#include "daemon/service/booking/branch_keys.hpp"
#include "daemon/service/booking/push_deliveries.hpp"
#include "daemon/service/booking/seen_marks.hpp"
#include "daemon/service/conflicts/conflict_work.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "daemon/service/moves/push_log.hpp"
#include "daemon/service/work/recheck_outcomes.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::daemon::book_records_test {

class BookRecords : public store::testing_fixture::TenantStoreTest {
 protected:
  void write(std::string_view key, std::string_view bytes) { ASSERT_TRUE(seam::store_write(ts, key, bytes)); }
  std::optional<std::string> read(std::string_view key) { return seam::store_read(ts, key).value(); }
};

TEST_F(BookRecords, AnApprovalWaitKeepsItsTimeUntilTheHeadChanges) {
  EXPECT_EQ(approval_wait_key("a/b", "7"), "approvals-asked/a__b/7.json");
  EXPECT_EQ(approval_asked_at(ts, "a/b", "feat/x", "aaa", 100), 100u);
  EXPECT_EQ(read("approvals-asked/a__b/feat_x.json"), R"(["aaa",100])");
  EXPECT_EQ(approval_asked_at(ts, "a/b", "feat/x", "aaa", 900), 100u);
  // A push: the wait starts again from now, and keeps that time after.
  EXPECT_EQ(approval_asked_at(ts, "a/b", "feat/x", "bbb", 950), 950u);
  EXPECT_EQ(approval_asked_at(ts, "a/b", "feat/x", "bbb", 990), 950u);
  EXPECT_EQ(read_approval_wait(ts, "a/b", "feat/x").value(), (std::pair<std::string, uint64_t>{"bbb", 950}));

  // A wait that does not read is an error to its reader, and a new wait to
  // the planner.
  for (const char* bad : {"[1,2]", R"(["aaa"])", R"(["aaa",-1])", "nul", "\xEF\xBB\xBF[\"aaa\",1]"}) {
    write("approvals-asked/a__b/feat_x.json", bad);
    auto r = read_approval_wait(ts, "a/b", "feat/x");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().to_string().starts_with("approvals-asked/a__b/feat_x.json does not read")) << bad;
    EXPECT_EQ(approval_asked_at(ts, "a/b", "feat/x", "aaa", 1000), 1000u) << bad;
  }
  EXPECT_FALSE(read_approval_wait(ts, "a/b", "other").value());
  // A wait cleared to null is no wait.
  write("approvals-asked/a__b/feat_x.json", " null\n");
  auto cleared = read_approval_wait(ts, "a/b", "feat/x");
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_FALSE(*cleared);
}

TEST_F(BookRecords, ARebaseTargetIsOfOneHead) {
  ASSERT_TRUE(conflicts::write_rebase_target(ts, "acme/web", "feat/x", "aaa", "base1"));
  EXPECT_EQ(read("work-onto/acme__web/feat_2fx.json"), R"(["aaa","base1"])");
  EXPECT_EQ(conflicts::read_rebase_target(ts, "acme/web", "feat/x", "aaa").value(), "base1");
  EXPECT_FALSE(conflicts::read_rebase_target(ts, "acme/web", "feat/x", "bbb").value());
  EXPECT_FALSE(conflicts::read_rebase_target(ts, "acme/web", "other", "aaa").value());
  // A record of the earlier form reads the same.
  write("work-onto/acme__web/feat_2fx.json", R"({"head":"aaa","tip":"base0"})");
  EXPECT_EQ(conflicts::read_rebase_target(ts, "acme/web", "feat/x", "aaa").value(), "base0");
  write("work-onto/acme__web/feat_2fx.json", R"(["aaa",3])");
  auto bad = conflicts::read_rebase_target(ts, "acme/web", "feat/x", "aaa");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("work-onto/acme__web/feat_2fx.json does not read"));
}

TEST_F(BookRecords, SeenMarksAreWrittenOnceAndReadLeniently) {
  EXPECT_EQ(first_seen_key("acme/web", "abc/1"), "seen/acme__web/abc_1.txt");
  struct Case {
    const char* bytes;
    std::optional<uint64_t> at;
  };
  const Case cases[] = {{" +1700000000\n", 1700000000},
                        {"-5", std::nullopt},
                        {"12a", std::nullopt},
                        {"", std::nullopt},
                        {"+", std::nullopt},
                        {"18446744073709551616", std::nullopt},
                        {"18446744073709551615", UINT64_MAX}};
  for (const Case& c : cases) {
    write("seen/acme__web/h.txt", c.bytes);
    EXPECT_EQ(read_first_seen(ts, "acme/web", "h"), c.at) << c.bytes;
  }
  EXPECT_EQ(record_first_seen(ts, "acme/web", "new", 500), 500u);
  EXPECT_EQ(record_first_seen(ts, "acme/web", "new", 900), 500u);
  EXPECT_EQ(read("seen/acme__web/new.txt"), "500");
  // A mark that does not read is written again.
  write("seen/acme__web/bad.txt", "x");
  EXPECT_EQ(record_first_seen(ts, "acme/web", "bad", 700), 700u);
  EXPECT_EQ(read("seen/acme__web/bad.txt"), "700");
}

TEST_F(BookRecords, AgentHostsCountTheirCallsUnderEscapedNames) {
  ASSERT_TRUE(note_agent_host(ts, "bot/1", std::string_view("bot/1"), "work", 100));
  EXPECT_EQ(read("agent-hosts/bot_2f1.json"),
            R"({"who":"bot/1","first":100,"last":100,"calls":1,"last_op":"work","last_claim":0})");
  ASSERT_TRUE(note_agent_host(ts, "bot/1", std::nullopt, "claim", 150));
  ASSERT_TRUE(note_agent_host(ts, "bot/1", std::string_view("other"), "work", 160));
  auto seen = read_agent_host(ts, "bot/1").value();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->calls, 3u);
  EXPECT_EQ(seen->first, 100u);
  EXPECT_EQ(seen->last, 160u);
  EXPECT_EQ(seen->last_claim, 150u);
  EXPECT_EQ(seen->last_op, "work");
  EXPECT_FALSE(seen->via);  // kept from the first call

  // The older record counts only for its own name; listed after the newer
  // ones, it never hides one.
  write("agents/bot_2.json", R"({"who":"bot:2","first":1,"last":2,"calls":2,"last_op":"work"})");
  write("agents/bot_1.json", R"({"who":"bot/1","first":1,"last":1,"calls":9,"last_op":"work"})");
  EXPECT_EQ(read_agent_host(ts, "bot:2").value()->calls, 2u);
  EXPECT_FALSE(read_agent_host(ts, "bot;2").value());
  auto listed = list_agent_hosts(ts).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].who, "bot/1");
  EXPECT_EQ(listed[0].calls, 3u);
  EXPECT_EQ(listed[1].who, "bot:2");
}

TEST_F(BookRecords, MoveAuthorsAndTheirOlderKeys) {
  ASSERT_TRUE(write_move_author(ts, "acme/web", "feat/x", "bot", 5));
  EXPECT_EQ(read("move-authors/acme__web/feat_2fx.json"), R"({"at":5,"from":"feat/x","who":"bot"})");
  EXPECT_EQ(read_move_author(ts, "acme/web", "feat/x").value(), "bot");

  // The older folder is read for a branch whose file-safe form replaced
  // nothing, never for one that another branch could share.
  write("authors/acme__web/main2.json", R"({"at":1,"from":"main2","who":"ann"})");
  write("authors/acme__web/a_b.json", R"({"at":1,"from":"a/b","who":"ann"})");
  EXPECT_EQ(read_move_author(ts, "acme/web", "main2").value(), "ann");
  EXPECT_FALSE(read_move_author(ts, "acme/web", "a/b").value());
  // An author the newer folder took under its file-safe key counts for the
  // branch it names.
  write("move-authors/acme__web/c_d.json", R"({"at":1,"from":"c/d","who":"cy"})");
  EXPECT_EQ(read_move_author(ts, "acme/web", "c/d").value(), "cy");
  EXPECT_FALSE(read_move_author(ts, "acme/web", "c_d").value());

  write("move-authors/acme__web/broken.json", "{");
  auto bad = read_move_author(ts, "acme/web", "broken");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("move-authors/acme__web/broken.json does not read"));
}

Work work_of(std::string from, std::string head = "h1") {
  Work w;
  w.repo = "acme/web";
  w.from = std::move(from);
  w.to = "main";
  w.head = std::move(head);
  w.at = 10;
  return w;
}

TEST_F(BookRecords, OpenWorkFallsBackToItsLegacyRecordAndClosesWithItsLogs) {
  EXPECT_EQ(open_work_key("acme/web", "feat/x_y"), "open-work/acme__web/feat_2fx_5fy.json");
  EXPECT_EQ(red_log_dir("acme/web", "feat/x_y"), "red-logs/acme__web/feat_2fx_5fy");
  // A legacy record is found for its own branch only.
  write("work/acme__web/a_b.json", base::to_json_pretty(work_of("a/b")));
  EXPECT_EQ(read_open_work(ts, "acme/web", "a/b").value()->from, "a/b");
  EXPECT_FALSE(read_open_work(ts, "acme/web", "a_b").value());
  // A closed record gives the legacy one.
  write("open-work/acme__web/a_2fb.json", "null");
  EXPECT_EQ(read_open_work(ts, "acme/web", "a/b").value()->from, "a/b");

  // Closing takes the record, the legacy record and the logs; the kept logs
  // of a/b are its own while its legacy record says so.
  ASSERT_TRUE(write_open_work(ts, work_of("a/b")));
  write("red-logs/acme__web/a_2fb/unit.log", "red");
  write("kept/acme__web/a_b/unit.log", "old red");
  EXPECT_TRUE(kept_dir_is_own(ts, "acme/web", "a/b"));
  ASSERT_TRUE(close_open_work(ts, "acme/web", "a/b"));
  for (const char* gone : {"open-work/acme__web/a_2fb.json", "work/acme__web/a_b.json", "red-logs/acme__web/a_2fb/unit.log",
                           "kept/acme__web/a_b/unit.log"})
    EXPECT_FALSE(read(gone)) << gone;

  // Without a legacy record the kept logs under a shared word stay; under a
  // word only its branch has, they go.
  write("kept/acme__web/c_d/unit.log", "someone's");
  write("kept/acme__web/feat-1/unit.log", "own");
  ASSERT_TRUE(write_open_work(ts, work_of("c/d")));
  ASSERT_TRUE(write_open_work(ts, work_of("feat-1")));
  ASSERT_TRUE(close_open_work(ts, "acme/web", "c/d"));
  ASSERT_TRUE(close_open_work(ts, "acme/web", "feat-1"));
  EXPECT_TRUE(read("kept/acme__web/c_d/unit.log"));
  EXPECT_FALSE(read("kept/acme__web/feat-1/unit.log"));
}

TEST_F(BookRecords, TheBranchKeyUpgradeMovesOldRecordsOnce) {
  // Work of a branch with a slash, stored under its word, with its logs.
  write("work/acme__web/feat_x.json", base::to_json_pretty(work_of("feat/x")));
  write("kept/acme__web/feat_x/unit.log", "red");
  write("kept/acme__web/plain/lint.log", "left over");
  write("kept/acme__web/sha_red/lint.log", "whose?");
  // Authors: a plain word, a word two known branches share, a word none has.
  write("authors/acme__web/main2.json", R"({"at":1,"from":"main2","who":"ann"})");
  write("authors/acme__web/a_b.json", R"({"at":1,"from":"a_b","who":"bo"})");
  write("authors/acme__web/q_r.json", R"({"at":1,"from":"q_r","who":"cy"})");
  write("wanted/acme__web.json", R"(["a/b","a.b","a_b"])");
  // Agents: one to move, one whose new record exists already, a tombstone
  // and one that does not read.
  write("agents/bot_1.json", R"({"who":"bot/1","first":1,"last":1,"calls":1,"last_op":"work"})");
  write("agents/bot2.json", R"({"who":"bot2","first":1,"last":1,"calls":1,"last_op":"old"})");
  write("agent-hosts/bot2.json", R"({"who":"bot2","first":1,"last":9,"calls":7,"last_op":"new"})");
  write("agents/gone.json", " null ");
  write("agents/broken.json", "{");

  auto up = upgrade_branch_keys(ts, 1234);
  ASSERT_TRUE(up) << up.error().to_string();
  EXPECT_EQ(read("open-work/acme__web/feat_2fx.json"), base::to_json_pretty(work_of("feat/x")));
  EXPECT_EQ(read("red-logs/acme__web/feat_2fx/unit.log"), "red");
  EXPECT_EQ(read("red-logs/acme__web/plain/lint.log"), "left over");
  EXPECT_EQ(read("kept/acme__web/sha_red/lint.log"), "whose?");
  EXPECT_EQ(read("move-authors/acme__web/main2.json"), R"({"at":1,"from":"main2","who":"ann"})");
  EXPECT_FALSE(read("authors/acme__web/a_b.json"));
  EXPECT_TRUE(read("authors/acme__web/q_r.json"));
  EXPECT_EQ(read("agent-hosts/bot_2f1.json"), R"({"who":"bot/1","first":1,"last":1,"calls":1,"last_op":"work"})");
  EXPECT_EQ(nlohmann::json::parse(*read("agent-hosts/bot2.json"))["last_op"], "new");
  for (const char* gone : {"work/acme__web/feat_x.json", "kept/acme__web/feat_x/unit.log", "agents/bot_1.json",
                           "agents/bot2.json", "agents/gone.json"})
    EXPECT_FALSE(read(gone)) << gone;
  EXPECT_TRUE(read("agents/broken.json"));
  EXPECT_EQ(up->moved, 6u);  // the work item, two red logs, an author, two agents
  EXPECT_EQ(up->notes,
            (std::vector<std::string>{
                "authors/acme__web/a_b.json: 2 branches share this word, so whose it was cannot be told; dropped",
                "authors/acme__web/q_r.json: no branch the book knows has this word; left where it is",
                "agents/broken.json: does not read (not JSON); left where it is"}));
  EXPECT_EQ(read(kBranchKeysMarker), "1234");

  // Done once: the marker stops a second run before it looks at anything.
  write("agents/late.json", R"({"who":"late","first":1,"last":1,"calls":1,"last_op":"work"})");
  auto again = upgrade_branch_keys(ts, 2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->moved, 0u);
  EXPECT_TRUE(again->notes.empty());
  EXPECT_TRUE(read("agents/late.json"));
}

TEST_F(BookRecords, AnUpgradeWithNothingToMoveOnlyMarksItsTenant) {
  auto up = upgrade_branch_keys(ts, 77);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->moved, 0u);
  EXPECT_TRUE(up->notes.empty());
  EXPECT_EQ(read(kBranchKeysMarker), "77");
  EXPECT_EQ(split_record_key("authors/r/a.json", "authors"), (std::pair<std::string, std::string>{"r", "a"}));
  EXPECT_FALSE(split_record_key("authors/r/.json", "authors"));
  EXPECT_FALSE(split_record_key("authors/r/a/b.json", "authors"));
  EXPECT_FALSE(split_record_key("authors/a.json", "authors"));
}

TEST_F(BookRecords, AHeadIsRejudgedOnceOnRequest) {
  core::Recheck asked{"acme/web", "feat/x", std::string(40, 'a'), "ann", "flaky runner", {"unit"}, 10, "green", 11};
  auto first = append_recheck(ts, asked);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_FALSE(first->outcome);  // asked, not settled
  EXPECT_NE(read("rechecks/acme__web/feat_x.json")->find("\"outcome\": null"), std::string::npos);
  asked.reason = "again";
  auto twice = append_recheck(ts, asked);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(),
            "a rejudge of feat/x at aaaaaaaaaa was asked once already (flaky runner): push a new head, or ask the "
            "repo's owner");
  // After a push the new head is asked for, kept after the older one.
  asked.head = std::string(40, 'b');
  ASSERT_TRUE(append_recheck(ts, asked));
  auto list = read_rechecks(ts, "acme/web", "feat/x").value();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].head, std::string(40, 'a'));
  EXPECT_EQ((*list)[1].reason, "again");
}

TEST_F(BookRecords, PushRecordsReadBackWholeAndSkipCutLines) {
  EXPECT_EQ(push_log_key("acme/web"), "pushes/acme__web.ndjson");
  Push taken{5, "acme/web", "feat/x", 7, "o1", "n1", "main", "t1", "halvorix", "settled", {{"a.txt", "union"}}, "pushed"};
  Push refused = taken;
  refused.at = 6;
  refused.result = "refused: protected branch hook declined";
  ASSERT_TRUE(append_push(ts, taken));
  ASSERT_TRUE(seam::store_append(ts, "pushes/acme__web.ndjson", R"({"at":9,"repo":"acme/web","fr)"));
  ASSERT_TRUE(append_push(ts, refused));
  EXPECT_EQ(read("pushes/acme__web.ndjson")->substr(0, read("pushes/acme__web.ndjson")->find('\n')),
            R"({"at":5,"repo":"acme/web","from":"feat/x","number":7,"old":"o1","new":"n1","to":"main","onto":"t1",)"
            R"("by":"halvorix","reason":"settled","files":[["a.txt","union"]],"result":"pushed"})");
  auto pushes = read_pushes(ts, "acme/web").value();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0], taken);
  EXPECT_EQ(pushes[1], refused);
  EXPECT_EQ(last_pushed_event(pushes, "feat/x", "n1"), &pushes[0]);
  // A line an earlier build wrote without the change's number reads as 0.
  ASSERT_TRUE(seam::store_append(ts, "pushes/acme__web.ndjson",
                                 R"({"at":7,"repo":"acme/web","from":"b","number":null,"old":"o","new":"n","to":"main",)"
                                 R"("onto":"t","by":"x","reason":"r","files":[],"result":"pushed"})"));
  EXPECT_EQ(read_pushes(ts, "acme/web").value().back().number, 0u);
  EXPECT_TRUE(read_pushes(ts, "other/repo").value().empty());
}

TEST_F(BookRecords, PushDeliveriesLeaveARecordOrTellHowLateTheForgeWas) {
  const auto facts = [&](std::string_view kind) {
    std::vector<core::Fact> out;
    const std::vector<std::string> days = core::list_fact_days(ts).value();
    for (const std::string& day : days) {
      core::FactsDay read = core::read_facts_day(ts, day).value();
      for (core::Fact& f : read.facts)
        if (f.kind == kind) out.push_back(std::move(f));
    }
    return out;
  };
  // First: a hooked record, without the fact's own members, and a push fact.
  EXPECT_EQ(note_push_delivery(ts, "acme/web", "feat/x", "abc123", 1'700'000'000,
                               nlohmann::json{{"paths", nullptr}, {"base", "main"}}),
            0);
  EXPECT_EQ(read("hooked/acme__web/feat_x.abc123.json"),
            R"({"at":1700000000,"branch":"feat/x","data":{"base":"main","branch":"feat/x"}})");
  ASSERT_EQ(facts("push").size(), 1u);
  EXPECT_EQ(facts("push")[0].id, "seen:acme/web:feat/x:abc123");
  EXPECT_EQ(facts("push")[0].data["via"], "webhook");
  // After the daemon's own sighting: the forge's lateness, and no record.
  write("pushed/acme__web/feat_x.def456.txt", "1700000001");
  EXPECT_EQ(note_push_delivery(ts, "acme/web", "feat/x", "def456", 1'700'000'009, nlohmann::json::array({1})), 1);
  EXPECT_FALSE(read("hooked/acme__web/feat_x.def456.json"));
  ASSERT_EQ(facts("push_forge").size(), 1u);
  EXPECT_EQ(facts("push_forge")[0].id, "push-forge:acme/web:feat/x:def456");
  EXPECT_EQ(facts("push_forge")[0].data, (nlohmann::json{{"branch", "feat/x"}, {"of", "seen:acme/web:feat/x:def456"}}));

  // A record that is not an object is left where it is.
  for (const char* odd : {"null", "[1]"}) {
    write("hooked/acme__web/b.c.json", odd);
    EXPECT_FALSE(take_hooked(ts, "acme/web", "b", "c")) << odd;
    EXPECT_EQ(read("hooked/acme__web/b.c.json"), odd);
  }
  EXPECT_TRUE(take_hooked(ts, "acme/web", "feat/x", "abc123"));
  EXPECT_FALSE(read("hooked/acme__web/feat_x.abc123.json"));

  append_touch_fact(ts, "acme/web", "abc123", 5, nlohmann::json{{"base", ""}, {"paths", nlohmann::json::array()}});
  EXPECT_TRUE(facts("touch").empty());
  append_touch_fact(ts, "acme/web", "abc123", 5, nlohmann::json{{"base", "main"}, {"paths", {"a.rs"}}, {"extra", 1}});
  ASSERT_EQ(facts("touch").size(), 1u);
  EXPECT_EQ(facts("touch")[0].id, "touch:acme/web:abc123:main");
  EXPECT_EQ(facts("touch")[0].data, (nlohmann::json{{"base", "main"}, {"paths", {"a.rs"}}}));
}

}  // namespace halvorix::daemon::book_records_test
