// What a repo step decides by the time it decides by the service's clock:
// a step with nothing new reads the machine's clock nowhere (a clock watch
// around it notes no turn at 0), and each threshold it met is the watch's
// turn, past which the next step decides otherwise.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <sys/stat.h>

#include <functional>

#include "core/clock.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/service/forge/forge_backoff.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/pass/repo_step.hpp"
#include "repo_pass_fixture.hpp"
#include "testing/set_clock.hpp"

namespace halvorix::daemon::step_clock_test {

using repo_pass_test::RepoPassFixture;

// Every turn a watched step noted, with where the clock was read.
struct NotedTurn {
  uint64_t at;
  std::string where;
};
std::mutex noted_mu;
std::vector<NotedTurn> noted;

void note_read(uint64_t at, const std::source_location& where) {
  std::lock_guard lock(noted_mu);
  noted.push_back({at, fmt::format("{}:{} {}", where.file_name(), where.line(), where.function_name())});
}

class StepClockTest : public RepoPassFixture {
 protected:
  void TearDown() override {
    release_checks();
    RepoPassFixture::TearDown();
  }

  // A local backend of `capacity` slots, working under the home.
  void local_slots(int capacity) {
    const std::filesystem::path work = home / "work";
    std::filesystem::create_directories(work);
    std::ofstream(home / "backends.yaml", std::ios::trunc) << fmt::format(
        "backends:\n  here: {{kind: local, unsafe_same_user: true, workdir: {}, capacity: {}}}\n", work.string(),
        capacity);
  }

  // Checks of branches named "...-red" end red at once; every other check
  // runs until the test ends.
  void hold_checks() {
    auto until = released.get_future().share();
    set_move_judge(*service, [until](const JudgedMove& m, const JudgeResources&, const EarlyRedHook*,
                                     const LogSink&) -> Result<Judgement> {
      if (!m.from.ends_with("-red")) {
        until.wait();
        return Judgement{};
      }
      Judgement j;
      j.to = m.to;
      j.to_sha = m.to_sha.value_or("");
      j.head = m.head.value_or("");
      j.commit = j.head;
      j.config = m.asked_config.value_or("cfg");
      j.checks = {{"lint", CheckState::red, ""}};
      return j;
    });
  }
  void release_checks() {
    if (!released_once) released.set_value();
    released_once = true;
  }

  // One step of acme/app under a clock watch: the views, and the watch's
  // turn; `noted` holds every read.
  struct Watched {
    std::vector<MoveView> views;
    std::optional<uint64_t> turns_at;
  };
  Watched watched_step() {
    {
      std::lock_guard lock(noted_mu);
      noted.clear();
    }
    Watched out;
    // Judged whole: the views a last step's memo kept are set aside.
    repo_tables(*service).step_memos.lock()->erase("acme/app");
    core::ClockWatch::probe().store(note_read);
    {
      core::ClockWatch watch;
      auto stepped = repo_step(*service, repo("acme/app"));
      out.turns_at = watch.turns_at();
      EXPECT_TRUE(stepped.has_value());
      if (stepped) out.views = std::move(*stepped);
    }
    core::ClockWatch::probe().store(nullptr);
    return out;
  }
  static std::map<std::string, std::string> states_of(const std::vector<MoveView>& views) {
    std::map<std::string, std::string> out;
    for (const MoveView& v : views) out[v.from] = v.state;
    return out;
  }

  // The soonest turn decided by an instant (`reached` and its kin): the
  // reads of now itself (texts that count down) turn at now + 1 and are
  // left out.
  std::optional<uint64_t> decided_turn(uint64_t now) {
    std::lock_guard lock(noted_mu);
    std::optional<uint64_t> soonest;
    for (const NotedTurn& n : noted)
      if (n.at != now + 1) soonest = std::min(soonest.value_or(n.at), n.at);
    return soonest;
  }
  std::string noted_text() {
    std::lock_guard lock(noted_mu);
    std::string out;
    for (const NotedTurn& n : noted) out += fmt::format("{} at {}\n", n.at, n.where);
    return out;
  }
  std::string why_of(const std::vector<MoveView>& views, std::string_view from) {
    for (const MoveView& v : views)
      if (v.from == from) return v.why;
    return "no view";
  }

  // A repo of a few changes stepped until nothing is new: a-red judged
  // red, b-runs holding the one slot, c-waits waiting for it.
  void settle(const std::shared_ptr<testing::SetClock>& clock) {
    add_repo("acme/app");
    local_slots(1);
    for (const char* b : {"a-red", "b-runs", "c-waits"}) {
      heads[b] = push_branch("acme/app", b);
      open_pull("acme/app", b);
    }
    start(clock);
    hold_checks();
    ASSERT_TRUE(service_test::eventually([&] {
      auto stepped = repo_step(*service, repo("acme/app"));
      return stepped && states_of(*stepped)["a-red"] == "red" && job_running_for(*service, "acme/app", "b-runs");
    }));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  }

  std::map<std::string, std::string> heads;
  std::promise<void> released;
  bool released_once = false;
};

// A step with nothing new over a few changes (one running, one red, one
// waiting for the one slot) reads no clock that cannot say when it turns.
TEST_F(StepClockTest, AnUnchangedStepReadsNoMachineClock) {
  auto clock = std::make_shared<testing::SetClock>(core::now_unix_secs());
  ASSERT_NO_FATAL_FAILURE(settle(clock));
  const Watched step = watched_step();
  EXPECT_EQ(states_of(step.views).size(), 3u);
  ASSERT_TRUE(step.turns_at.has_value()) << "the step decided nothing by the time";
  std::lock_guard lock(noted_mu);
  for (const NotedTurn& n : noted) {
    EXPECT_NE(n.at, 0u) << "the machine's clock read at " << n.where;
    if (n.at != 0) std::printf("turn %+lld s at %s\n", static_cast<long long>(n.at - clock->now_secs()), n.where.c_str());
  }
}

// A step with nothing new over a queued move whose line moves (ten starts
// over the last 100 s) tells its place without reading now: the views keep
// the line, the soonest turn noted is where its words change, never the next
// second, and the view shown later reads the line's estimate then (the line
// still moves 90 s on: 90 s without a start is within 2 * 190 / 10 + 60).
TEST_F(StepClockTest, AnUnchangedStepWithAQueuedMoveNotesNoTurnAtTheNextSecond) {
  auto clock = std::make_shared<testing::SetClock>(core::now_unix_secs());
  ASSERT_NO_FATAL_FAILURE(settle(clock));
  const uint64_t now = clock->now_secs();
  {
    auto starts = service->recent_starts.lock();
    starts->clear();
    starts->push_back(now - 100);
    for (int i = 0; i < 9; ++i) starts->push_back(now);
  }
  ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  const Watched step = watched_step();
  ASSERT_EQ(states_of(step.views)["c-waits"], "queued") << why_of(step.views, "c-waits");
  ASSERT_TRUE(step.turns_at.has_value());
  EXPECT_GT(*step.turns_at, now + 1) << noted_text();
  // The place the view keeps is worked out when shown: position 1 starts
  // ceil(1 / (10 / 100)) = 10 s from now, and 90 s later ceil(190 / 10) = 19 s
  // from then.
  const auto c = std::find_if(step.views.begin(), step.views.end(), [](const MoveView& v) { return v.from == "c-waits"; });
  ASSERT_NE(c, step.views.end());
  EXPECT_EQ(shown_view(*c, now).eta, (Eta{1, 1, now + 10, std::nullopt}));
  EXPECT_EQ(shown_view(*c, now + 90).eta, (Eta{1, 1, now + 90 + 19, std::nullopt}));
}

// Each threshold a step meets is the soonest turn its watch notes (the
// reads of now for texts aside), and at that instant the next step decides
// otherwise: a pause marker grows older than 600 s and holds nothing back,
// a hold on the repo's jobs ends and its waiting move is admitted, a forge
// write's back-off ends and the held status is said, the mirror's full sync
// comes due, a head state the forge gave grows older than 300 s and is read
// again.
TEST_F(StepClockTest, EachThresholdIsTheWatchsTurnAndTheStepDecidesOtherwiseAtIt) {
  // The repo's full syncs fall on its own phase of the 300 s: the clock
  // starts 150 s after one, so that the next comes after the rows before its
  // own and well before the head states' 300 s, whatever the machine's time.
  const uint64_t start_at = next_full_sync_at("acme/app", core::now_unix_secs()) + 150;
  auto clock = std::make_shared<testing::SetClock>(start_at);
  ASSERT_NO_FATAL_FAILURE(settle(clock));
  const std::string paused = "paused for a few seconds";
  // When the forge last gave each head's state, by head.
  const auto head_states = [&] {
    std::map<std::string, uint64_t> at;
    auto states = status_tables(*service).forge_states.read();
    for (const auto& [branch, head] : heads)
      if (auto it = states->find(HeadKey{"acme/app", head}); it != states->end()) at[head] = it->second.at;
    return at;
  };
  const auto last_full_fetch = [&] {
    auto last = service->last_full_fetch.read();
    auto it = last->find("acme/app");
    return it == last->end() ? uint64_t{0} : it->second;
  };
  struct Row {
    std::string what;
    // Puts the threshold down; gives the instant it turns at.
    std::function<uint64_t()> put;
    // Whether a step's views decided as before the threshold.
    std::function<bool(const std::vector<MoveView>&)> before;
  };
  // In the order they come: each row's threshold is the soonest left.
  std::string oldest;
  uint64_t fetched = 0;
  const std::vector<Row> rows{
      {"a pause marker touched 590 s ago, 600 s on",
       [&] {
         std::ofstream(home / "pause") << "";
         const time_t touched = static_cast<time_t>(clock->now_secs() - 590);
         const timespec at[2] = {{touched, 0}, {touched, 0}};
         EXPECT_EQ(::utimensat(AT_FDCWD, (home / "pause").c_str(), at, 0), 0);
         return static_cast<uint64_t>(touched) + kPauseMarkerFreshSecs;
       },
       [&](const std::vector<MoveView>& views) { return why_of(views, "c-waits").contains(paused); }},
      {"the repo's jobs held back for 20 s",
       [&] {
         std::filesystem::remove(home / "pause");
         const uint64_t until = clock->now_secs() + 20;
         (*service->hold_jobs_until.lock())["acme/app"] = until;
         return until;
       },
       [&](const std::vector<MoveView>& views) { return states_of(views)["c-waits"] != "queued"; }},
      {"a failed forge write backing off for 15 s, with a new head's status to say",
       [&] {
         const uint64_t wait = note_forge_write_failed(*service, "acme/app", "c-waits", "refused, backing off 15").second;
         heads["c-waits"] = push_branch("acme/app", "c-waits");
         return clock->now_secs() + wait;
       },
       // Its new head's status waits, queued, for the back-off's end.
       [&](const std::vector<MoveView>&) { return gh.statuses("acme/app", heads["c-waits"]).empty(); }},
      {"the mirror's full sync comes due",
       [&] {
         fetched = last_full_fetch();
         return next_full_sync_at("acme/app", fetched);
       },
       [&](const std::vector<MoveView>&) { return last_full_fetch() == fetched; }},
      {"a head state the forge gave, 300 s on",
       [&] {
         uint64_t at = UINT64_MAX;
         for (const auto& [head, when] : head_states())
           if (when < at) std::tie(oldest, at) = std::pair{head, when};
         return at + kForgeStateFreshSecs;
       },
       [&](const std::vector<MoveView>&) { return head_states()[oldest] < clock->now_secs(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const uint64_t turn = row.put();
    const Watched step = watched_step();
    EXPECT_TRUE(row.before(step.views)) << noted_text();
    EXPECT_EQ(decided_turn(clock->now_secs()), turn) << noted_text();
    // A second short of it nothing turns; at it the step decides otherwise.
    clock->set(turn - 1);
    auto short_of = repo_step(*service, repo("acme/app"));
    ASSERT_TRUE(short_of.has_value());
    EXPECT_TRUE(row.before(*short_of));
    clock->set(turn);
    auto at = repo_step(*service, repo("acme/app"));
    ASSERT_TRUE(at.has_value());
    EXPECT_FALSE(row.before(*at)) << ::testing::PrintToString(states_of(*at));
    // The step after settles what the turn began.
    ASSERT_TRUE(repo_step(*service, repo("acme/app")).has_value());
  }
}

}  // namespace halvorix::daemon::step_clock_test
