// Job-result judging and the culprit search over real git history, with a
// move judge of the test's own installed in place of the backends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/service/judging/culprit.hpp"
#include "daemon/service/judging/job_judging.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/moves/priority.hpp"
#include "store/disk_store.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::repo_pass_judging_test {

// A main line of merged topics: `good` first, then one merge per topic.
struct History {
  testing::GitRepo repo = testing::GitRepo::init();
  std::string good;
  std::vector<std::string> merges;

  // Topic numbers start at 1 while `merges` starts at 0, so `merges[3]` is topic4 with pull
  // request number 44. With `plain_commits` each entry is a direct commit on main, so the history
  // has the same length but holds no merge at all.
  explicit History(int topics, bool plain_commits = false) {
    good = repo.commit_files({{"README", std::string("hello\n")}}, "first");
    for (int i = 1; i <= topics; ++i) {
      if (plain_commits) {
        merges.push_back(repo.commit_files({{fmt::format("f{}", i), std::string("x\n")}}, fmt::format("plain {}", i)));
        continue;
      }
      // Each topic forks from the current tip of main, so the merge below could be a fast-forward;
      // `--no-ff` is what forces a merge commit with the pull request title on it.
      repo.git({"checkout", "-q", "-b", fmt::format("topic{}", i), "main"});
      repo.commit_files({{fmt::format("f{}", i), std::string("x\n")}}, fmt::format("topic {}", i));
      repo.git({"checkout", "-q", "main"});
      repo.git({"merge", "-q", "--no-ff", "-m", fmt::format("Merge pull request #{} from topic{}", 40 + i, i),
                fmt::format("topic{}", i)});
      // The tip is read back after the merge because the commit was made through a bare git
      // command, not through `commit_files`, whose return value the plain path uses.
      merges.push_back(repo.rev("main"));
    }
  }
};

class JudgingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since `mkdtemp` replaces the six X's in place and the resulting name is
    // then taken as the home.
    char tmpl[] = "/tmp/hx-judging-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    disk = std::make_shared<store::DiskStore>(home / "data");
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, disk, ForgeClientFactory{});
    // The same name as in `item_of` and in the record lookups below; stored work and verdicts are
    // looked up under it, so the three must change together.
    repo.repo = "acme/app";
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  seam::TenantStore ts() const { return service->tenant_store(); }

  // Installs a judge that answers `check` in `state_of(head)` and records
  // what it was asked.
  void judge_with(std::function<Judgement(const JudgedMove&)> answer) {
    // The judge keeps its own copy of `answer`, but the answers passed in capture test locals by
    // reference. A test that builds a new `History` per round therefore installs a new judge in
    // that round, before it runs anything.
    set_move_judge(*service, [this, answer](const JudgedMove& m, const JudgeResources&, const EarlyRedHook*,
                                            const LogSink&) -> Result<Judgement> {
      // Recorded before answering, so `asked` also counts a question whose answer fails an
      // expectation. Tests with several rounds clear it themselves.
      asked.push_back(m);
      return answer(m);
    });
  }

  std::filesystem::path home;
  std::shared_ptr<store::DiskStore> disk;
  std::shared_ptr<TenantService> service;
  Repo repo;
  std::vector<JudgedMove> asked;
};

// The branch is `feat`, the same as the `from` of the jobs that use these items.
core::WorkItem item_of(const std::string& check) {
  core::WorkItem item;
  item.repo = "acme/app";
  item.branch = "feat";
  item.check = check;
  return item;
}

// The check carries an empty key. Passing no commit gives a judgement that is not booked, which a
// test can use when it cares just about what the judge was asked.
Judgement one_check(const std::string& check, CheckState state, const std::optional<std::string>& commit) {
  Judgement j;
  j.commit = commit;
  j.checks = {{check, state, ""}};
  return j;
}

TEST(CulpritRules, CapsMarksAndProbeClasses) {
  // The pairs fit the base-two logarithm rounded up, plus one: 7 and 8 both round to 3 and give 4,
  // while 9 rounds to 4 and gives 5.
  for (auto [n, cap] : std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {2, 2}, {7, 4}, {8, 4}, {9, 5}})
    EXPECT_EQ(bisect_cap(n), cap) << n;
  // The mark brings its own leading space and is empty when there is none, so it can be put
  // straight after a commit hash, as in the culprit text `... (#44): ...`.
  EXPECT_EQ(change_mark("Fix the parser (#123)"), " (#123)");
  EXPECT_EQ(change_mark("Merge pull request #42 from x"), " (#42)");
  // Letters follow the first `#`, and the valid number later in the title does not rescue it: the
  // mark stays empty.
  EXPECT_EQ(change_mark("Fix #abc and #12"), "");
  EXPECT_EQ(change_mark("no number"), "");
  // A probe has three outcomes. Flaky, quarantined and as-on-target count as good, so they do not
  // blame the probed commit; config, blocked and judged-nothing give no evidence either way.
  const std::pair<CheckState, ProbeClass::Kind> classes[] = {
      {CheckState::green, ProbeClass::Kind::good},        {CheckState::flaky, ProbeClass::Kind::good},
      {CheckState::quarantined, ProbeClass::Kind::good},  {CheckState::as_on_target, ProbeClass::Kind::good},
      {CheckState::red, ProbeClass::Kind::red},           {CheckState::judged_nothing, ProbeClass::Kind::nothing},
      {CheckState::config, ProbeClass::Kind::nothing},    {CheckState::blocked, ProbeClass::Kind::nothing}};
  for (auto [state, kind] : classes)
    EXPECT_EQ(probe_outcome(one_check("unit", state, "c"), "unit").kind, kind) << check_state_word(state);
  EXPECT_EQ(probe_outcome(one_check("unit", CheckState::judged_nothing, "c"), "unit").text, "unit judged nothing");
  // A red on another check must not be read as a red of the searched one; a missing check gets a
  // text of its own, distinct from one that was present and judged nothing.
  EXPECT_EQ(probe_outcome(one_check("lint", CheckState::red, "c"), "unit").text, "unit was not judged");
}

// Six merges with the break at the fourth: the search must land on it within its run limit, file
// one fix record for it, and leave that record alone when the search is repeated.
TEST_F(JudgingTest, TheCulpritIsBisectedNamedAndFiledOnce) {
  History h(6);
  const std::string culprit = h.merges[3];
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < h.merges.size(); ++i) index[h.merges[i]] = i;
  // Red from index 3 onward, like a break that stays in. `index` holds just the merges, so a probe
  // of the known good commit would throw from `at` instead of quietly passing.
  judge_with([&](const JudgedMove& m) {
    return one_check("unit", index.at(*m.head) >= 3 ? CheckState::red : CheckState::green, m.head);
  });
  std::vector<std::string> log;
  auto found = find_culprit(*service, repo, "main", "main", "unit", h.repo.dir(), h.good, h.merges.back(), nullptr,
                            [&](std::string_view line) { log.emplace_back(line); });
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->commit, culprit);
  EXPECT_EQ((*found)->text, fmt::format("unit broke at {} (#44): Merge pull request #44 from topic4", culprit.substr(0, 10)));
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "bisecting unit over 6 commits (at most 4 runs)");
  EXPECT_EQ(log.back(), "culprit: " + (*found)->text);
  // Every probe is narrowed to the one check and keeps the last good commit as its target, so the
  // heads are all compared with the same base.
  for (const JudgedMove& m : asked) {
    EXPECT_EQ(m.judge_kind, 5);
    EXPECT_EQ(m.only, "unit");
    EXPECT_EQ(m.to_sha, h.good);
  }
  EXPECT_LE(asked.size(), 4u);

  // The record's branch name takes eight characters of the commit, whereas the log text above
  // takes ten.
  auto work = read_open_work(ts(), "acme/app", "regression/" + culprit.substr(0, 8));
  ASSERT_TRUE(work && *work);
  EXPECT_EQ((*work)->whose, core::Whose::us);
  EXPECT_EQ((*work)->kind, core::WorkKind::fix);
  ASSERT_EQ((*work)->items.size(), 1u);
  const core::WorkItem& item = (*work)->items[0];
  EXPECT_EQ(item.check, "regression: unit");
  EXPECT_EQ(item.repro, fmt::format("the check `unit` at {}", culprit));
  // The last good commit named is the merge just before the culprit, found by the search, and not
  // `h.good`, where the range began.
  EXPECT_EQ(item.excerpt, fmt::format("first bad commit {} (#44): Merge pull request #44 from topic4\nlast good {}",
                                      culprit, h.merges[2]));
  // `f4` is the file topic4 adds, so the diff is that of the culprit itself.
  EXPECT_NE(item.diff.find("f4"), std::string::npos);

  // A second search of the same culprit names it and leaves the record.
  const std::string before = *seam::store_read(ts(), open_work_key("acme/app", "regression/" + culprit.substr(0, 8)))
                                  .value();
  auto again = find_culprit(*service, repo, "main", "main", "unit", h.repo.dir(), h.good, h.merges.back(), nullptr,
                            [](std::string_view) {});
  ASSERT_TRUE(again && *again);
  // The raw stored bytes are compared, so a rewrite that altered any field would show up here.
  EXPECT_EQ(*seam::store_read(ts(), open_work_key("acme/app", "regression/" + culprit.substr(0, 8))).value(), before);
}

// Finding no culprit is a successful, empty result and not an error. Some ranges are given up
// before any probe; others stop when a probe gives no usable evidence, and then the log says why.
TEST_F(JudgingTest, SearchesThatNameNoCulprit) {
  struct Case {
    std::string name;
    int topics;
    bool plain;
    CheckState state;  // what every probe answers
    bool check_missing;
    // When set, this is looked for inside the last logged line, after its `bisect stopped: `
    // prefix. When empty, the judge must not have been asked either.
    std::optional<std::string> last_line;  // none: nothing logged
  };
  const Case cases[] = {
      {"one merge only", 1, false, CheckState::red, false, std::nullopt},
      {"plain commits", 5, true, CheckState::red, false, std::nullopt},
      {"judged nothing", 3, false, CheckState::judged_nothing, false, "unit judged nothing"},
      {"not judged", 3, false, CheckState::red, true, "unit was not judged"},
  };
  for (const Case& c : cases) {
    History h(c.topics, c.plain);
    asked.clear();
    // A missing check is played by answering for `lint`, so `unit` has no entry in the judgement
    // at all.
    judge_with([&](const JudgedMove& m) { return one_check(c.check_missing ? "lint" : "unit", c.state, m.head); });
    std::vector<std::string> log;
    auto found = find_culprit(*service, repo, "main", "main", "unit", h.repo.dir(), h.good, h.merges.back(), nullptr,
                              [&](std::string_view line) { log.emplace_back(line); });
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_FALSE(found->has_value()) << c.name;
    if (!c.last_line) {
      EXPECT_TRUE(log.empty()) << c.name;
      EXPECT_TRUE(asked.empty()) << c.name;
    } else {
      ASSERT_FALSE(log.empty()) << c.name;
      EXPECT_NE(log.back().find(*c.last_line), std::string::npos) << log.back();
      EXPECT_TRUE(log.back().starts_with("bisect stopped: ")) << log.back();
    }
  }
  // good equal to bad: no candidates.
  History h(2);
  auto none = find_culprit(*service, repo, "main", "main", "unit", h.repo.dir(), h.good, h.good, nullptr,
                           [](std::string_view) { ADD_FAILURE() << "nothing is logged"; });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// The end of the range is already known to be red, so one probe of the first merge settles it: red
// blames the first, green leaves the second.
TEST_F(JudgingTest, TwoMergedCandidatesTakeOneProbe) {
  for (CheckState at_first : {CheckState::red, CheckState::green}) {
    History h(2);
    asked.clear();
    judge_with([&](const JudgedMove& m) {
      return one_check("unit", *m.head == h.merges[0] ? at_first : CheckState::red, m.head);
    });
    auto found = find_culprit(*service, repo, "main", "main", "unit", h.repo.dir(), h.good, h.merges[1], nullptr,
                              [](std::string_view) {});
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ((*found)->commit, at_first == CheckState::red ? h.merges[0] : h.merges[1]);
  }
}

// A missing judge is reported as waiting, with its reason in the payload, so a caller can tell it
// from a failed judging; no verdict may be left behind.
TEST_F(JudgingTest, WithoutAJudgeTheJobWaitsAndNothingIsBooked) {
  JobResultInput in;
  in.repo = repo;
  in.from = "feat";
  in.to = "main";
  auto judged = judge_job_result(*service, in);
  ASSERT_FALSE(judged.has_value());
  EXPECT_TRUE(error_is_waiting(judged.error()));
  EXPECT_EQ(judged.error().payload_as<core::Waiting>()->why, kNoMoveJudge);
  auto listed = seam::store_list(ts(), "verdicts/");
  EXPECT_TRUE(!listed || listed->empty());
}

// Follows one full judgement into storage: check states are sorted into reds and blocked, keys are
// joined with their notes, and the flake gets a work record apart from the verdict.
TEST_F(JudgingTest, AJudgementIsBookedWithItsChecksKeysAndTree) {
  History h(1);
  judge_with([&](const JudgedMove& m) {
    Judgement j;
    j.to = "main";
    j.to_sha = h.good;
    j.head = h.merges[0];
    j.commit = h.merges[0];
    j.backend = "local";
    // The verdict is looked up by head and by this digest together, so the lookup below has to
    // repeat it exactly.
    j.config = "0123456789abcdef0123456789";
    // `lint` has an empty key and so gets no entry in the stored keys, which is why three checks
    // leave two keys. `docs` has a key but no note, so its third element is empty.
    j.checks = {{"unit", CheckState::red, "k-unit"}, {"lint", CheckState::blocked, ""}, {"docs", CheckState::green, "k-docs"}};
    j.keys = {{"unit", "run again"}};
    j.items = {item_of("unit")};
    // Filed as `flake/slow-test`: the prefix goes into the path, and the rest is lowercased with
    // its space turned into a hyphen.
    j.flakes = {item_of("flake: Slow Test")};
    // An ordinary job asks with kind 1, while culprit probes ask with kind 5.
    EXPECT_EQ(m.judge_kind, 1);
    return j;
  });
  JobResultInput in;
  in.repo = repo;
  in.from = "feat";
  in.to = "main";
  in.work_dir = h.repo.dir();
  ASSERT_TRUE(judge_job_result(*service, in).has_value());

  auto v = verdict_of_head(ts(), "acme/app", h.merges[0], "0123456789abcdef0123456789");
  ASSERT_TRUE(v && *v) << (v ? "" : v.error().to_string());
  const MoveVerdict& verdict = **v;
  EXPECT_EQ(verdict.reds, std::vector<std::string>{"unit"});
  EXPECT_EQ(verdict.blocked, std::vector<std::string>{"lint"});
  ASSERT_EQ(verdict.checks.size(), 3u);
  EXPECT_EQ(verdict.checks[1], (std::pair<std::string, std::string>{"lint", "blocked"}));
  ASSERT_EQ(verdict.keys.size(), 2u);
  EXPECT_EQ(verdict.keys[0], (std::tuple<std::string, std::string, std::string>{"unit", "k-unit", "run again"}));
  EXPECT_EQ(std::get<2>(verdict.keys[1]), "");
  EXPECT_EQ(verdict.on, "main@" + h.good.substr(0, 10));
  EXPECT_EQ(verdict.tree, h.repo.git({"rev-parse", h.merges[0] + "^{tree}"}));
  EXPECT_EQ(verdict.engine, core::engine_stamp());
  EXPECT_FALSE(verdict.culprit.has_value());
  EXPECT_GT(verdict.seen, 0u);

  auto flake = read_open_work(ts(), "acme/app", "flake/slow-test");
  ASSERT_TRUE(flake && *flake);
  EXPECT_EQ((*flake)->whose, core::Whose::grey);
  EXPECT_EQ((*flake)->to, "main");
}

// With an open, pushed fix on the move, the job first asks about the failing check alone. A red
// there is booked as it stands, without a full judging.
TEST_F(JudgingTest, APushedFixIsJudgedOnItsFailingCheckFirst) {
  History h(1);
  Work work;
  work.whose = core::Whose::yours;
  work.kind = core::WorkKind::fix;
  work.repo = "acme/app";
  work.from = "feat";
  work.to = "main";
  // Both items name the same check, yet the judge is asked about it once.
  work.items = {item_of("unit"), item_of("unit")};
  core::Attempt attempt;
  attempt.n = 1;
  attempt.prompt = "fix it";
  work.attempts = {attempt};
  work.pushed = true;
  ASSERT_TRUE(write_open_work(ts(), work).has_value());

  judge_with([&](const JudgedMove& m) {
    Judgement j;
    j.to = "main";
    j.to_sha = h.good;
    j.head = h.merges[0];
    j.commit = h.merges[0];
    j.config = "cfg";
    j.checks = {{"unit", CheckState::red, ""}, {"lint", CheckState::not_affected, ""}};
    EXPECT_EQ(m.only, "unit");
    EXPECT_FALSE(m.head.has_value());
    return j;
  });
  std::vector<std::string> progress;
  JobResultInput in;
  in.repo = repo;
  in.from = "feat";
  in.to = "main";
  in.work_dir = h.repo.dir();
  in.progress = [&](std::string_view line) { progress.emplace_back(line); };
  ASSERT_TRUE(judge_job_result(*service, in).has_value());
  EXPECT_EQ(asked.size(), 1u) << "one probe stood; the full judging did not run";
  EXPECT_EQ(progress, std::vector<std::string>{"fix pushed: unit first, away from the agent's machine"});
  auto v = verdict_of_head(ts(), "acme/app", h.merges[0], "cfg");
  ASSERT_TRUE(v && *v);
  // The probe's `not_affected` for `lint` is stored as blocked, so a check that the narrowed run
  // did not judge does not read as passed.
  EXPECT_EQ((*v)->checks[1], (std::pair<std::string, std::string>{"lint", "blocked"}));

  // A job pinned to a head judges the move in full.
  asked.clear();
  judge_with([&](const JudgedMove& m) {
    EXPECT_FALSE(m.only.has_value());
    return one_check("unit", CheckState::green, std::nullopt);
  });
  // The work record is not touched between the two calls; the pinned head is what turns the
  // narrowed question into a full one.
  in.head = h.merges[0];
  ASSERT_TRUE(judge_job_result(*service, in).has_value());
  EXPECT_EQ(asked.size(), 1u);
}


// The same job runs three times: unlisted, then with its branch put first, then from a promotion
// branch.
TEST_F(JudgingTest, PutFirstAndPromotionMovesAreJudgedAsPrioritized) {
  // (prioritized, the budget's promotion flags) as the judge was asked.
  std::vector<std::tuple<bool, bool, bool>> seen;
  // Installed directly because `judge_with` drops the resources, and the budget flags are what
  // this test reads.
  set_move_judge(*service, [&](const JudgedMove& m, const JudgeResources& r, const EarlyRedHook*,
                               const LogSink&) -> Result<Judgement> {
    seen.emplace_back(m.prioritized, r.budget.promotion, r.budget.promotion_run);
    return Judgement{};  // no commit: nothing is booked
  });
  JobResultInput in;
  in.repo = repo;
  in.from = "feat";
  in.to = "main";
  ASSERT_TRUE(judge_job_result(*service, in).has_value());
  rebuild_put_first(*service, "acme/app", {OrderedChange{7, {"urgent"}, "feat"}});
  ASSERT_TRUE(judge_job_result(*service, in).has_value());
  OrderHooks hooks;
  hooks.is_promotion = [](TenantService&, std::string_view, std::string_view move) { return move == "release"; };
  set_order_hooks(*service, hooks);
  // `release` is not in the put-first list, so its priority comes from the promotion hook alone.
  in.from = "release";
  ASSERT_TRUE(judge_job_result(*service, in).has_value());
  const std::vector<std::tuple<bool, bool, bool>> want{{false, false, false}, {true, false, false}, {true, true, true}};
  EXPECT_EQ(seen, want);
}

// One judge serves both stages: the full judging reports the reds, then the probes, told apart by
// their kind, search for the commit that broke `unit`.
TEST_F(JudgingTest, ARedJobSearchesTheCulpritOfItsFirstNonConfigItemAndBooksIt) {
  for (const bool ordinary : {true, false}) {
    History h(4);
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < h.merges.size(); ++i) index[h.merges[i]] = i;
    asked.clear();
    judge_with([&](const JudgedMove& m) {
      if (m.judge_kind == 5)  // a probe: `unit` broke at the third merge
        return one_check("unit", index.at(*m.head) >= 2 ? CheckState::red : CheckState::green, m.head);
      Judgement j;
      j.to = "main";
      j.to_sha = h.good;
      j.head = h.merges.back();
      j.commit = h.merges.back();
      j.config = "cfg";
      j.checks = {{"setup", CheckState::config, ""}, {"unit", CheckState::red, ""}};
      // `setup` comes first but its state is config, so the search has to pass over it and take
      // `unit`.
      j.items = {item_of("setup"), item_of("unit")};
      return j;
    });
    JobResultInput in;
    in.repo = repo;
    in.from = "feat";
    in.to = "main";
    in.work_dir = h.repo.dir();
    in.culprit_allowed = ordinary;  // a replay (kind 3) searches no culprit
    ASSERT_TRUE(judge_job_result(*service, in).has_value());

    auto v = verdict_of_head(ts(), "acme/app", h.merges.back(), "cfg");
    ASSERT_TRUE(v && *v);
    if (!ordinary) {
      // The single question is the full judging itself; the verdict is still booked, without a
      // culprit.
      EXPECT_EQ(asked.size(), 1u);
      EXPECT_FALSE((*v)->culprit.has_value());
      continue;
    }
    ASSERT_GT(asked.size(), 1u);
    // Entry 0 is the full judging, which is not narrowed to a check, so the probes start at 1.
    for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i].only, "unit");
    // The verdict keeps the culprit as its text. Index 2 is topic3, hence number 43.
    EXPECT_EQ((*v)->culprit, fmt::format("unit broke at {} (#43): Merge pull request #43 from topic3",
                                         h.merges[2].substr(0, 10)));
  }
}

}  // namespace halvorix::daemon::repo_pass_judging_test
