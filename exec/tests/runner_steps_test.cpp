/*
 * Checks the runner's error records, the probe log and the list helpers used to pick backends,
 * slots and settings. Errors carry a typed record beside their text, so callers can tell the kinds
 * apart by payload_as however much context was wrapped around them. The list helpers are checked
 * by value, with inputs chosen so that each reason for dropping or keeping an item shows in the
 * result.
 */
#include "exec/runner_steps.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "exec/compute_backend.hpp"
#include "exec/runner_errors.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec {
namespace {

TEST(RunnerErrors, EachShowsItsTextAndIsKnownByItsRecordThroughContext) {
  Error refused = not_taking_work("b is draining");
  // Context is added around the error: root() still gives the first text, and the record is still
  // found by its type.
  refused.context("judging on b");
  ASSERT_NE(refused.payload_as<Unavailable>(), nullptr);
  EXPECT_EQ(refused.root(), "b is draining");
  EXPECT_EQ(debug_form(*refused.payload_as<Unavailable>()), "Unavailable(\"b is draining\")");
  // An error built from `Lost` and then wrapped is still `Lost`.
  Error lost = lost_answer("POST /jobs lost its answer (reset); it was not sent again");
  lost.context("submitting").context("running");
  ASSERT_NE(lost.payload_as<Lost>(), nullptr);
  EXPECT_EQ(lost.payload_as<Unavailable>(), nullptr);
  EXPECT_EQ(busy_now("not now").root(), "not now");
  // The debug form escapes quotes inside the text, so it stays one readable string.
  EXPECT_EQ(debug_form(Busy{"say \"x\""}), "Busy(\"say \\\"x\\\"\")");
  const Error key = no_key("ec2-main");
  EXPECT_EQ(key.root(),
            "no key set (halvorix backend edit ec2-main --key): an access key ID and secret access key of an IAM user "
            "with the policy in the backend's setup text");
  ASSERT_NE(key.payload_as<NoKey>(), nullptr);
  // The record holds the backend's name, while the long advice is in the error's text.
  EXPECT_EQ(debug_form(*key.payload_as<NoKey>()), "NoKey { backend: \"ec2-main\" }");
  // A backend's refusal is still told from a lost follow.
  EXPECT_TRUE(left_nothing(not_taking_work("nothing to take over")));
}

TEST(RunnerSteps, AProbeLogStartsWithItsKeyItsTimesAndItsFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "probe.log";
  // Taken before the call, so that the log's start time can be checked as not earlier than this.
  const auto before = std::chrono::steady_clock::now();
  ProbeLog p = start_probe_log("ssh-1|probe", path);
  EXPECT_EQ(p.key, "ssh-1|probe");
  EXPECT_GE(p.started, before);
  EXPECT_GT(p.at, 1'600'000'000u);
  ASSERT_TRUE(p.log) << p.log.error().to_string();
  std::fputs("one\n", p.log->get());
  // The second start below writes through its own stream. Without this flush "one" could still sit
  // in the first buffer when "two" reaches the file, and the order would be reversed.
  std::fflush(p.log->get());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission bits alone; the log must be readable and writable by its owner
  // and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second start appends.
  {
    ProbeLog again = start_probe_log("k", path);
    ASSERT_TRUE(again.log);
    std::fputs("two\n", again.log->get());
  }
  p.log->reset();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "one\ntwo\n");
  // Missing parent directories are not created. The failure is kept in `log`, with the path in its
  // text, and the caller must test it before writing.
  ProbeLog missing = start_probe_log("k", dir.path() / "no" / "such" / "log");
  ASSERT_FALSE(missing.log);
  EXPECT_NE(missing.log.error().to_string().find("no/such/log"), std::string::npos);
}

// The filter is given a map of this type, so an entry with an `off` member is all it needs.
struct OffEntry {
  bool off = false;
};

TEST(RunnerSteps, ListSteps) {
  // "a" is dropped because its entry is off; "c" has no entry and is kept.
  EXPECT_EQ(filter_listed_names(std::map<std::string, OffEntry>{{"a", {true}}, {"b", {false}}}, {"a", "b", "c"}),
            (std::vector<std::string>{"b", "c"}));

  // With no running entries the first candidate, when both limits allow;
  // a limit of 0 never picks.
  EXPECT_EQ(first_slot_under_limits({"w", "w~2"}, {}, 1, 2), "w");
  EXPECT_EQ(first_slot_under_limits({"w", "w~2"}, {}, 0, 2), std::nullopt);
  // "w" runs twice and has reached the limit of 2, "w~2" runs once and is picked. Three entries
  // run in all, and a last argument of 3 still leaves room.
  EXPECT_EQ(first_slot_under_limits({"w", "w~2"}, {"w", "w~2", "w"}, 2, 3), "w~2");
  // Each name has reached its limit of 1, and the larger second limit does not help.
  EXPECT_EQ(first_slot_under_limits({"w", "w~2"}, {"w", "w~2"}, 1, 9), std::nullopt);

  // A leading plus is accepted. Empty parts, negative numbers, bare signs and words are skipped
  // without spoiling the rest.
  EXPECT_EQ(comma_numbers({"1,+2,,-3,+,-,x", "40", ""}), (std::vector<uint64_t>{1, 2, 40}));
  EXPECT_EQ(json_quoted({"a", "b\"c"}), (std::vector<std::string>{"\"a\"", "\"b\"c\""}));
  // The variable keeps the name's case while the directory is in lower case, and the value carries
  // its own quotes.
  EXPECT_EQ(cache_dir_settings({"SCCACHE", "Npm"}, "/w/.cache"),
            (std::vector<std::pair<std::string, std::string>>{{"SCCACHE_CACHE_DIR", "\"/w/.cache/sccache\""},
                                                              {"Npm_CACHE_DIR", "\"/w/.cache/npm\""}}));
  // "//w/x" does not start with "/w/", so it loses just its leading slashes and keeps the "w". The
  // root itself becomes an empty path.
  EXPECT_EQ(relative_paths({"/w/a/b", "//w/x", "/other", "/w"}, "/w"),
            (std::vector<std::string>{"a/b", "w/x", "other", ""}));
  EXPECT_EQ(flagged_by_set({"a", "b"}, {"b"}), (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", true}}));
  EXPECT_EQ(paired_with(std::vector<int>{1, 2}, "t"), (std::vector<std::pair<int, std::string>>{{1, "t"}, {2, "t"}}));
  EXPECT_EQ(into_set(std::vector<std::string>{"b", "a", "b"}), (std::set<std::string>{"a", "b"}));
  const std::map<std::string, int> known{{"b", 1}, {"c", 1}};
  // "a" is unflagged but unknown and "b" is known but flagged, so "c" is the first to pass both
  // tests.
  EXPECT_EQ(first_known_unflagged({{"a", false}, {"b", true}, {"c", false}}, known), "c");
  EXPECT_EQ(first_known_unflagged({{"a", false}}, known), std::nullopt);

  const auto now = std::chrono::steady_clock::now();
  const std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> since{
      {{"m", "t1"}, now - std::chrono::seconds(120)}, {{"m", "t2"}, now - std::chrono::seconds(10)}};
  // "t1" is 120 seconds old against 60, "t2" is 10, and "t3" has no recorded time.
  EXPECT_EQ(stale_pairs({{"m", "t1"}, {"m", "t2"}, {"m", "t3"}}, {}, since, std::chrono::seconds(60), now),
            (std::vector<std::pair<std::string, std::string>>{{"m", "t1"}}));
}

}  // namespace
}  // namespace halvorix::exec
