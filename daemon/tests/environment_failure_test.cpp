// Environment failures of a check run: what is booked, kept and waited on
// instead of a red.

#include "daemon/service/judging/environment_failure.hpp"

#include <gtest/gtest.h>

#include "core/error_records.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/tests/daemon_fixture.hpp"
#include "exec/capabilities.hpp"
#include "exec/run_findings.hpp"

namespace halvorix::daemon {
namespace {

struct Booked {
  std::string word;
  core::Stop stop;
  core::RunOutcome outcome;
  std::optional<core::Waste> waste;
  RunSpent spent;
};

class EnvironmentFailure : public test_fixture::StoreTest {
 protected:
  CheckJobContext ctx(std::string backend = "b1") {
    CheckJobContext c;
    c.tenant = ts.tenant;
    c.repo = "o/r";
    c.check = "lint";
    c.backend = std::move(backend);
    c.key = "lint--0123456789abcdef";
    c.job = "acme/o__r.1";
    c.requires_ = {"jq"};
    c.started = 1700000000;
    return c;
  }
  EnvironmentSeams seams() {
    EnvironmentSeams s;
    s.book = [this](const CheckJobContext&, const RunSpent& spent, core::RunOutcome outcome,
                    std::optional<core::Waste> waste, bool, const core::Life& life) -> Status {
      booked.push_back({life.detail.value_or(""), life.stop, outcome, waste, spent});
      return ok();
    };
    s.record_facts = [this](const CheckJobContext&, const exec::RunResult&, std::string_view note) {
      facts.emplace_back(note);
    };
    s.breaker = [this](std::string_view, std::string_view, const BackendOutcome& outcome, uint64_t) {
      blamed.push_back(outcome.blame);
      return healed;
    };
    s.capabilities = [this](std::string_view b) -> Result<CapabilityReport> {
      return probed_capabilities(ts, b);
    };
    return s;
  }
  static exec::RunResult run(bool exited, int32_t code, std::string output) {
    exec::RunResult r;
    r.exited = exited;
    r.code = code;
    r.output = std::move(output);
    r.elapsed_secs = 12.5;
    return r;
  }
  // The wait's (why, shown); fails the test for any other answer.
  std::pair<std::string, std::string> wait_of(const Status& s) {
    EXPECT_FALSE(s);
    if (s) return {};
    const auto* w = s.error().payload_as<core::Waiting>();
    EXPECT_TRUE(w) << s.error().to_string();
    return w ? std::pair{w->why, w->shown} : std::pair<std::string, std::string>{};
  }
  Status judge(const CheckJobContext& c, const exec::RunResult& r, std::optional<std::string> provider = std::nullopt,
               std::optional<std::string> setup = std::nullopt) {
    return judge_environment_failure(ts, c, RunOutcomeView{r, std::move(provider), std::move(setup)}, seams());
  }

  std::vector<Booked> booked;
  std::vector<std::string> facts;
  std::vector<RunBlame> blamed;  // what the breaker was told of each run
  bool healed = false;
};

TEST_F(EnvironmentFailure, SuccessIsNeverAnEnvironmentFailure) {
  EXPECT_TRUE(judge(ctx(), run(true, 0, "halvorix: stalled: no output and no CPU for 600 s\n")));
  EXPECT_TRUE(booked.empty());
  EXPECT_FALSE(has("environment/stalled/o__r.txt"));
}

TEST_F(EnvironmentFailure, AFirstHangWaitsAndASecondIsTheChecksRed) {
  const auto r = run(false, 0, "building\nhalvorix: stalled: no output and no CPU for 600 s\n");
  auto [why, shown] = wait_of(judge(ctx("halvorix-big"), r));
  EXPECT_EQ(why,
            "environment: lint on halvorix-big was stalled: no output and no CPU for 600 s; no check result, nothing "
            "stored, booked as infra waste; it runs again once (a second hang on the same tree is the check's red)");
  EXPECT_EQ(shown,
            "environment: lint on Halvorix compute judged nothing (it stalled); no check result, nothing stored; it "
            "runs again once (a second hang on the same tree is the check's red)");
  EXPECT_EQ(get("environment/hung/lint--0123456789abcdef"), "stalled: no output and no CPU for 600 s");
  EXPECT_EQ(get("environment/stalled/o__r.txt"), "halvorix-big");
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_EQ(booked[0].word, "stalled");
  EXPECT_EQ(booked[0].stop, core::Stop::killed_hung);
  EXPECT_EQ(booked[0].outcome, core::RunOutcome::error);
  EXPECT_EQ(booked[0].waste, core::Waste::infra);
  EXPECT_EQ(facts, std::vector<std::string>{"stalled: no output and no CPU for 600 s"});

  // The same tree hangs again: the check's own red.
  EXPECT_TRUE(judge(ctx("halvorix-big"), r));
  EXPECT_EQ(booked.size(), 1u);
  // Killed at its deadline: the check's own red too.
  EXPECT_TRUE(judge(ctx(), run(false, 0, "halvorix: killed at the deadline (600s)\n")));
}

// The run is booked with what it held and used, not its seconds alone.
TEST_F(EnvironmentFailure, TheBookingCarriesTheRunsShareAndSample) {
  exec::RunResult r = run(false, 0, "halvorix: starved: no CPU for 300 s\n");
  r.resources = exec::ResourceReport{"cgroup", 2, 0.5, std::nullopt};
  exec::JobReading reading;
  reading.cpu_secs = 7.25;
  reading.cpu_avg = 1.5;
  reading.rss_peak = 4096;
  r.usage = reading;
  wait_of(judge(ctx(), r));
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_EQ(booked[0].spent.seconds, 12.5);
  EXPECT_EQ(booked[0].spent.cpu, (core::Cpu{2, 0.5, "cgroup", 7.25}));
  ASSERT_TRUE(booked[0].spent.used);
  EXPECT_EQ(booked[0].spent.used->cpu_avg, 1.5);
  EXPECT_EQ(booked[0].spent.used->rss_peak, 4096u);

  // A run the runner did not bound or measure books neither.
  booked.clear();
  wait_of(judge(ctx(), run(false, 0, "halvorix: starved: no CPU for 300 s\n")));
  ASSERT_EQ(booked.size(), 1u);
  EXPECT_FALSE(booked[0].spent.cpu);
  EXPECT_FALSE(booked[0].spent.used);
}

// A run killed at its time limit is the check's red, said with the sentence
// that explains the limit when the judging learned one.
TEST_F(EnvironmentFailure, AKillAtTheLimitQuotesTheLearnedLimit) {
  CheckJobContext c = ctx();
  auto plain = kickback_judgement(ts, c, "killed at the deadline (600s)");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "it ran past its deadline of 600 s, and was killed there");
  c.limit_text = "its learned limit of 241 s (the 99th percentile of its last 50 runs, 120 s, × 2, at least 60 s)";
  c.limit_secs = 241;
  auto learned = kickback_judgement(ts, c, "killed at the deadline (241s)");
  ASSERT_TRUE(learned);
  EXPECT_EQ(*learned,
            "it ran past its learned limit of 241 s (the 99th percentile of its last 50 runs, 120 s, × 2, at least "
            "60 s), and was killed there");
  auto no_number = kickback_judgement(ts, c, "killed at the deadline (soon)");
  ASSERT_TRUE(no_number);
  EXPECT_FALSE(*no_number);
  // A kill at another number than the learned limit's is not told by it.
  auto other = kickback_judgement(ts, c, "killed at the deadline (600s)");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "it ran past its deadline of 600 s, and was killed there");
}

// What makes a run's end the check's red as its run is finished: a kill at
// its deadline, or a second hang on a tree it hung on before; a first hang,
// a starved run and a run that exited are not.
TEST_F(EnvironmentFailure, ADeadlineOrASecondHangIsTheChecksRed) {
  CheckJobContext c = ctx();
  c.limit_text = "its learned limit of 241 s";
  c.limit_secs = 241;
  const std::string hang = "halvorix: stalled: no output and no CPU for 30 s\n";
  struct Case {
    bool exited;
    std::string output;
    std::optional<std::string> reason;
    std::string word;
  };
  const std::vector<Case> first{
      {false, "x\nhalvorix: killed at the deadline (241s)\n", "it ran past its learned limit of 241 s, and was killed there",
       "deadline"},
      {false, "halvorix: killed at the deadline (600s)\n", "it ran past its deadline of 600 s, and was killed there",
       "deadline"},
      {false, hang, std::nullopt, ""},
      {false, "halvorix: starved: no CPU for 300 s\n", std::nullopt, ""},
      {true, "halvorix: killed at the deadline (241s)\n", std::nullopt, ""},
  };
  for (const Case& k : first) {
    auto got = deadline_or_second_hang(ts, c, k.exited, k.output);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got ? std::optional<std::string>((*got)->reason) : std::nullopt, k.reason) << k.output;
    if (*got) {
      EXPECT_EQ((*got)->word, k.word);
    }
  }
  ASSERT_TRUE(seam::store_write(ts, hung_record_key(c.key), "stalled: no output and no CPU for 40 s"));
  auto second = deadline_or_second_hang(ts, c, false, hang);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->reason,
            "it hung again (stalled: no output and no CPU for 30 s); it had hung once before on this tree (stalled: no "
            "output and no CPU for 40 s), and a second hang is the check's red");
  EXPECT_EQ((*second)->word, "stalled");
}

TEST_F(EnvironmentFailure, NotesAndTheirWords) {
  struct Case {
    exec::RunResult run;
    std::string word;
    std::string why;
    RunBlame blame;
  };
  // A stall, a starve, the host's stolen time, build files or the work dir
  // gone from under the run: none says anything of the machine, so none is
  // held against the backend's breaker. A signal from outside the run is
  // the machine's doing, and is.
  const std::vector<Case> cases{
      {run(false, 0, "halvorix: starved: no CPU for 300 s\n"), "inconclusive",
       "environment: lint on b1 was starved: no CPU for 300 s; no check result, nothing stored, booked as infra waste; "
       "it runs again",
       RunBlame::ignored},
      {run(true, 1, "FAIL\nhalvorix: inconclusive: the hypervisor took it\n"), "inconclusive",
       "environment: lint on b1 was inconclusive: the hypervisor took it; no check result, nothing stored, booked as "
       "infra waste; it runs again once (a second inconclusive run on the same tree is the check's result)",
       RunBlame::ignored},
      {run(true, 101, "error: failed to read /w/target/debug/x.d\n  No such file or directory (os error 2)\n"),
       "vanished",
       "environment: lint on b1 was failed by its own build files vanishing under it (`error: failed to read "
       "/w/target/debug/x.d`); no check result, nothing stored, booked as infra waste; it runs again",
       RunBlame::ignored},
      {run(true, 97, fmt::format("test a::b ... ok\n{}\n", exec::kWorkdirGoneLine)), "vanished",
       "environment: lint on b1 was left without its work dir (moved or removed while it ran); no check result, "
       "nothing stored, booked as infra waste; it runs again",
       RunBlame::ignored},
      {run(true, 143, "halvorix: signalled: 15\n"), "inconclusive",
       "environment: lint on b1 was ended by a TERM from outside it (no stop of Halvorix's sent it); no check result, "
       "nothing stored, booked as infra waste; it runs again",
       RunBlame::infra},
  };
  for (const Case& c : cases) {
    booked.clear();
    blamed.clear();
    auto [why, shown] = wait_of(judge(ctx(), c.run));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(shown, why);  // not the install's own compute
    ASSERT_EQ(booked.size(), 1u);
    EXPECT_EQ(booked[0].word, c.word);
    EXPECT_EQ(blamed, std::vector<RunBlame>{c.blame}) << c.why;
  }
  // The starve marked the backend for this repo.
  EXPECT_EQ(get("environment/stalled/o__r.txt"), "b1");
  EXPECT_EQ(get("environment/inconclusive/lint--0123456789abcdef"), "inconclusive: the hypervisor took it");

  // A second inconclusive run on the same tree is the check's result: no
  // wait, nothing booked as waste, no fault told to the breaker. On another
  // tree it is the first again.
  booked.clear();
  blamed.clear();
  const exec::RunResult again = cases[1].run;
  EXPECT_TRUE(judge(ctx(), again));
  EXPECT_TRUE(booked.empty());
  EXPECT_EQ(blamed, std::vector<RunBlame>{RunBlame::not_infra});
  CheckJobContext other = ctx();
  other.key = "lint--fedcba9876543210";
  (void)wait_of(judge(other, again));
  EXPECT_EQ(blamed.back(), RunBlame::ignored);
}

TEST_F(EnvironmentFailure, MissingCommandsProvidersAndResources) {
  // A command the check does not require, or a run whose tests were read: its own red.
  EXPECT_TRUE(judge(ctx(), run(true, 127, "bash: yq: command not found\n")));
  EXPECT_TRUE(judge(ctx(), run(true, 127, "test a::b ... ok\ntest a::c ... FAILED\nbash: jq: command not found\n")));
  EXPECT_TRUE(booked.empty());

  auto [why, shown] = wait_of(judge(ctx("halvorix-x"), run(true, 127, "bash: jq: command not found\n")));
  EXPECT_EQ(why,
            "environment: lint failed because `jq` is not found on backend halvorix-x; not a check result, nothing "
            "stored; it runs again once the backend has it");
  EXPECT_EQ(shown,
            "environment: lint failed because `jq` is not found on Halvorix compute; not a check result, nothing "
            "stored; it runs again once it has it");
  EXPECT_EQ(booked.back().word, "missing_command");
  auto remembered = read_environment_notes(ts, "lint--0123456789abcdef");
  ASSERT_TRUE(remembered);
  EXPECT_EQ(*remembered, std::vector<std::string>{"jq"});

  // The provider's reason picks the word, the missing command the texts.
  auto [why2, shown2] = wait_of(judge(ctx(), run(true, 127, "bash: jq: command not found\n"), "spot reclaimed"));
  EXPECT_EQ(booked.back().word, "provider");
  EXPECT_TRUE(why2.starts_with("environment: lint failed because `jq` is not found on backend b1")) << why2;
  EXPECT_EQ(*read_environment_notes(ts, "lint--0123456789abcdef"), std::vector<std::string>{"jq"});

  exec::RunResult full = run(true, 1, "write: No space left on device\n");
  full.disk_full = true;
  auto [why3, shown3] = wait_of(judge(ctx(), full));
  EXPECT_EQ(why3, "infra: lint ran out of disk on b1; it runs again once there is room");
  EXPECT_EQ(booked.back().word, "resources");
  auto [why4, shown4] = wait_of(judge(ctx("halvorix-x"), run(true, 1, "boom\n"), std::nullopt, "apt failed"));
  EXPECT_EQ(why4, "infra: lint ran apt failed on halvorix-x; it runs again once there is room");
  EXPECT_EQ(shown4, "infra: lint met a failure of Halvorix compute's own; it runs again once there is room");
  EXPECT_EQ(booked.back().word, "setup");
  auto [why5, shown5] = wait_of(judge(ctx(), run(true, 137, "x\nKilled\n")));
  EXPECT_EQ(why5, "infra: lint ran and was killed by a KILL from outside the script on b1; it runs again once there is room");
  EXPECT_EQ(booked.back().word, "killed");
  // A plain red.
  booked.clear();
  EXPECT_TRUE(judge(ctx(), run(true, 1, "assertion failed\n")));
  EXPECT_TRUE(booked.empty());
}

TEST_F(EnvironmentFailure, UnsafePathAndMissingCapability) {
  auto [why, shown] = wait_of(judge(ctx("halvorix-x"), run(true, 97, "halvorix: unsafe PATH: /opt/bin: another user may write it\n")));
  EXPECT_EQ(why,
            "isolation: lint did not start on halvorix-x: a dir on its PATH is not safe from other users: /opt/bin: "
            "another user may write it; no check result, nothing stored");
  EXPECT_EQ(shown, "isolation: lint did not start: a dir on its PATH was not safe; no check result, nothing stored");
  EXPECT_EQ(booked.back().word, "unsafe_path");
  EXPECT_TRUE(facts.empty());

  // A backend never probed: what it lacks is unknown, and the red is the
  // check's own.
  CheckJobContext c = ctx();
  c.check_capabilities = true;
  c.capabilities = {"gpu", "docker", "kvm"};
  EXPECT_TRUE(judge(c, run(true, 1, "boom\n")));
  EXPECT_EQ(booked.size(), 1u);
  // A report made before the run started says nothing of it.
  put(exec::capabilities_key("b1"), R"({"at": 1699999999, "has": {"docker": true, "gpu": false}})");
  EXPECT_TRUE(judge(c, run(true, 1, "boom\n")));
  EXPECT_EQ(booked.size(), 1u);
  // Its report, made as the run started, found docker, and gpu missing; kvm
  // it never mentions, so that is not held against it.
  put(exec::capabilities_key("b1"), R"({"at": 1700000000, "has": {"docker": true, "gpu": false}})");
  auto [why2, shown2] = wait_of(judge(c, run(true, 1, "boom\n")));
  EXPECT_EQ(why2,
            "environment: lint needs gpu, which this job observed b1 lacks; no check result, nothing stored, "
            "booked as infra waste; it is placed again on a backend that has it");
  EXPECT_EQ(booked.back().word, "missing_capability");
  EXPECT_TRUE(facts.empty());
}

TEST_F(EnvironmentFailure, AHealedBackendLeavesEveryStalledRecord) {
  ASSERT_TRUE(note_stalled_backend(ts, "b2", "o/r"));
  ASSERT_TRUE(note_stalled_backend(ts, "b1", "o/r"));
  ASSERT_TRUE(note_stalled_backend(ts, "b1", "o/r"));
  ASSERT_TRUE(note_stalled_backend(ts, "b1", "o/other"));
  EXPECT_EQ(get("environment/stalled/o__r.txt"), "b1\nb2");
  healed = true;
  EXPECT_TRUE(judge(ctx(), run(true, 0, "ok\n")));
  EXPECT_EQ(get("environment/stalled/o__r.txt"), "b2");
  EXPECT_FALSE(has("environment/stalled/o__other.txt"));
}

TEST_F(EnvironmentFailure, KeysAndTheBackendOfAWaitText) {
  EXPECT_EQ(environment_record_key("k"), "environment/8254c329a92850f6d539dd376f4816ee.txt");
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"environment: lint on b1 was stalled: no output; no check result", "b1"},
      {"environment: lint on b1 was inconclusive: x", "b1"},
      {"environment: lint on b1 was failed by its own build files vanishing under it (`x`)", std::nullopt},
      {"environment: lint on main on b1 was starved: y", "main on b1"},
      {"infra: lint ran x on b1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(backend_of_environment_text(text), want) << text;
}

TEST_F(EnvironmentFailure, TheStandInBookingAppendsAUsageRecord) {
  CheckJobContext c = ctx();
  c.min_billed_secs = 60;
  c.price_per_minute = 7;
  c.commit = "abc";
  const BookRun book = meter_book_run(ts);
  ASSERT_TRUE(book(c, RunSpent{61.2, {}, {}, {}}, core::RunOutcome::error, core::Waste::infra, false,
                   lost_life(c, core::Stop::infra, "lost")));
  auto records = core::read_usage_records(ts, "0000-00-00", "9999-12-31");
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_EQ(records->size(), 1u);
  const core::Record& r = records->front();
  EXPECT_EQ(r.minutes, 2u);
  EXPECT_EQ(r.cost_actual, 14u);
  EXPECT_EQ(r.seconds, 62u);
  EXPECT_EQ(r.check, "lint");
  EXPECT_EQ(r.commit, "abc");
  ASSERT_TRUE(r.life);
  EXPECT_EQ(r.life->detail, "lost");
  EXPECT_EQ(r.life->undecided, "unplaced");
}

}  // namespace
}  // namespace halvorix::daemon
