// The mirror refresh of the repo step against the fake GitHub and real git:
// within 300 seconds of a full sync a pass fetches only the branches that
// matter, as the fetches git was asked for and the mirror's refs show; past
// them, or when the narrow fetch fails, it syncs fully. A polled repo whose
// last fetch moved nothing lists the forge's branches first and fetches
// only those of them that moved; a repo whose webhook is live fetches only
// what came for it; a round in which nothing moved asks git for nothing but
// the listing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "repo_pass_fixture.hpp"

namespace halvorix::daemon::mirror_refresh_test {

using repo_pass_test::RepoPassFixture;
using service_test::Remote;

// A `git` first on the PATH that notes the arguments of each run, then runs
// the real git.
class FetchLog {
 public:
  FetchLog() : dir_("hx-gitlog") {
    const std::string real = find_git();
    log_ = dir_.path() / "fetches";
    const std::filesystem::path script = dir_.path() / "git";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$*\" >> '" << log_.string() << "'\n"
                          << "exec '" << real << "' \"$@\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~FetchLog() { ::setenv("PATH", old_path_.c_str(), 1); }

  // The fetches since the last call, from the word "fetch" on (what comes
  // before it is the runner's own settings).
  std::vector<std::string> take() {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const std::string padded = " " + line;
      if (const size_t at = padded.find(" fetch "); at != std::string::npos) out.push_back(padded.substr(at + 1));
    }
    std::filesystem::remove(log_);
    return out;
  }
  // Every git run since the last call, from its subcommand on (the
  // runner's "-c k=v" and "-C dir" left out).
  std::vector<std::string> take_all() {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string w, rest;
      while (words >> w) {
        if (rest.empty() && (w == "-c" || w == "-C")) {
          words >> w;
          continue;
        }
        rest += rest.empty() ? w : " " + w;
      }
      out.push_back(rest);
    }
    std::filesystem::remove(log_);
    return out;
  }

 private:
  static std::string find_git() {
    const char* p = std::getenv("PATH");
    std::istringstream dirs(p ? p : "/usr/bin");
    for (std::string d; std::getline(dirs, d, ':');)
      if (::access((std::filesystem::path(d) / "git").c_str(), X_OK) == 0) return (std::filesystem::path(d) / "git").string();
    return "/usr/bin/git";
  }
  testing::TempDir dir_;
  std::filesystem::path log_;
  std::string old_path_;
};

// Each repo's full syncs fall on its own second of the 300 s period, from
// its name: after one on that second the next is a whole period on, after
// one off it the next comes on it; the repos of a home started together
// come due spread over the period rather than all in one pass.
TEST(FullSyncPhase, EachRepoComesDueAtItsOwnPointOfThePeriod) {
  EXPECT_EQ(full_sync_phase("acme/app"), 215u);
  EXPECT_EQ(full_sync_phase("acme/other"), 2u);
  const uint64_t p = 300 * 6'000'000;  // a time on the period's start
  struct Row {
    const char* repo;
    uint64_t last, next;
  };
  for (const Row& row : std::vector<Row>{{"acme/app", p + 215, p + 515},
                                         {"acme/app", p + 216, p + 515},
                                         {"acme/app", p + 214, p + 215},
                                         {"acme/app", p, p + 215},
                                         {"acme/app", 0, 215},
                                         {"acme/other", p + 215, p + 302},
                                         {"acme/other", p + 1, p + 2},
                                         {"acme/other", p + 2, p + 302}})
    EXPECT_EQ(next_full_sync_at(row.repo, row.last), row.next) << row.repo << " after " << row.last;

  // 100 repos whose full syncs were all made at one start: each comes due
  // within the period, and no 20 s (the loop's pause between passes) holds
  // more than 10 of them, where all 100 came due in the same pass before.
  const uint64_t start = p + 17;
  std::vector<uint64_t> due;
  for (int i = 0; i < 100; ++i) due.push_back(next_full_sync_at(fmt::format("bench/repo-{:03}", i), start));
  size_t most = 0;
  for (uint64_t from = start; from < start + 300; ++from)
    most = std::max<size_t>(most, std::ranges::count_if(due, [&](uint64_t t) { return t >= from && t < from + 20; }));
  EXPECT_EQ(most, 10u);
  for (uint64_t t : due) {
    EXPECT_GT(t, start);
    EXPECT_LE(t, start + 300);
  }
}

class MirrorRefreshTest : public RepoPassFixture {
 protected:
  std::string mirror_rev(const std::string& ref, const std::string& name = "acme/app") {
    auto run = testing::run_git_in(home / "mirrors" / "acme" / (repo_file_key(name) + ".git"),
                                   {"rev-parse", "--verify", "-q", ref});
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return run.ok() ? out : std::string();
  }
  void full_sync_was(uint64_t secs_ago, const std::string& name = "acme/app") {
    (*service->last_full_fetch.lock())[name] = core::now_unix_secs() - secs_ago;
  }
  // A repo whose next full sync falls 100 to 200 s from now: a test can
  // put its last full sync on either side of its point of the period with
  // time to spare.
  static std::string repo_due_mid_period() {
    const uint64_t now = core::now_unix_secs();
    for (int i = 0;; ++i) {
      std::string name = fmt::format("acme/app{}", i);
      if (const uint64_t in = next_full_sync_at(name, now) - now; in >= 100 && in <= 200) return name;
    }
  }
  FetchLog log;
};

TEST_F(MirrorRefreshTest, APassAfterAPushFetchesOnlyWhatMatters) {
  const std::string app = repo_due_mid_period();
  add_repo(app);
  push_branch(app, "fix");
  const std::string other_before = push_branch(app, "other");
  open_pull(app, "fix");
  start();

  // The first pass: no full sync yet, so a full one.
  ASSERT_EQ(repo_pass(*service, repo(app)), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q --prune origin"});
  EXPECT_EQ(mirror_rev("refs/heads/other", app), other_before);

  // A push to the change and one to a branch no step reads: only the
  // change's branch comes, the target not having moved.
  const std::string fix_after = push_branch(app, "fix");
  const std::string other_after = push_branch(app, "other");
  ASSERT_EQ(repo_pass(*service, repo(app)), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/fix:refs/heads/fix"});
  EXPECT_EQ(mirror_rev("refs/heads/fix", app), fix_after);
  EXPECT_EQ(mirror_rev("refs/heads/other", app), other_before);

  // That fetch moved a ref: the next step fetches what it reads at once,
  // here the target alone (the mirror has the change's head), which brings
  // nothing; the step after it lists first again and fetches nothing.
  ASSERT_EQ(repo_pass(*service, repo(app)), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/main:refs/heads/main"});
  ASSERT_EQ(repo_pass(*service, repo(app)), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  // The target moved: it alone comes.
  const std::string main_after = push_branch(app, "main");
  ASSERT_EQ(repo_pass(*service, repo(app)), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/main:refs/heads/main"});
  EXPECT_EQ(mirror_rev("refs/heads/main", app), main_after);

  // A full sync on the repo's point of the period is recent until that
  // point comes round again, 300 s on; a clock that went back counts as no
  // time at all; one a few seconds before that point is not recent, though
  // only 100 to 200 s ago, and neither is one 301 s ago.
  const uint64_t point = next_full_sync_at(app, core::now_unix_secs()) - 300;
  (*service->last_full_fetch.lock())[app] = point;
  const std::string fix_later = push_branch(app, "fix");
  ASSERT_EQ(repo_pass(*service, repo(app)), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/fix:refs/heads/fix "
                                                 "+refs/heads/main:refs/heads/main"});
  EXPECT_EQ(mirror_rev("refs/heads/fix", app), fix_later);
  (*service->last_full_fetch.lock())[app] = core::now_unix_secs() + 3600;
  ASSERT_EQ(repo_pass(*service, repo(app)), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/main:refs/heads/main"});
  ASSERT_EQ(repo_pass(*service, repo(app)), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  (*service->last_full_fetch.lock())[app] = point - 5;
  ASSERT_EQ(repo_pass(*service, repo(app)), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q --prune origin"});
  EXPECT_EQ(mirror_rev("refs/heads/other", app), other_after);
  full_sync_was(301, app);
  ASSERT_EQ(repo_pass(*service, repo(app)), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  const uint64_t synced = service->last_full_fetch.lock()->at(app);
  EXPECT_LE(core::now_unix_secs() - synced, 60u);
}

// The mirror's fetches, full and narrow, leave no FETCH_HEAD (nothing reads
// it) and start git's housekeeping only when the mirror's loose objects or
// packs say it may have work.
TEST_F(MirrorRefreshTest, TheMirrorsFetchesWriteNoFetchHeadAndKeepHouseOnlyWhenDue) {
  add_repo("acme/app");
  push_branch("acme/app", "fix");
  open_pull("acme/app", "fix");
  start();
  const std::filesystem::path mirror = home / "mirrors" / "acme" / (repo_file_key("acme/app") + ".git");
  const auto housekeeping = [](const std::vector<std::string>& runs) {
    return std::count(runs.begin(), runs.end(), "maintenance run --auto --quiet");
  };
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(housekeeping(log.take_all()), 0);
  const std::string fix = push_branch("acme/app", "fix");
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(mirror_rev("refs/heads/fix"), fix);
  EXPECT_EQ(housekeeping(log.take_all()), 0);
  EXPECT_FALSE(std::filesystem::exists(mirror / "FETCH_HEAD"));

  // As many loose objects as git's own measure nears: the narrow fetch is
  // followed by git's housekeeping, once. (Names git takes for no object.)
  std::filesystem::create_directories(mirror / "objects" / "17");
  for (int i = 0; i < 21; ++i) std::ofstream(mirror / "objects" / "17" / fmt::format("x{:02}", i)) << "x";
  push_branch("acme/app", "fix");
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  const std::vector<std::string> runs = log.take_all();
  EXPECT_EQ(housekeeping(runs), 1);
  const auto fetched =
      std::find_if(runs.begin(), runs.end(), [](const std::string& r) { return r.starts_with("fetch "); });
  const auto kept = std::find(runs.begin(), runs.end(), "maintenance run --auto --quiet");
  EXPECT_LT(fetched - runs.begin(), kept - runs.begin());
  EXPECT_FALSE(std::filesystem::exists(mirror / "FETCH_HEAD"));
}

TEST_F(MirrorRefreshTest, AFailedNarrowFetchIsFollowedByAFullSync) {
  Remote& r = add_repo("acme/app");
  push_branch("acme/app", "fix");
  open_pull("acme/app", "fix");
  start();
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  log.take();

  // The change's branch is gone from the remote while the forge still lists
  // its change with a new head.
  const std::string moved = push_branch("acme/app", "fix");
  r.bare.git({"update-ref", "-d", "refs/heads/fix"});
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/fix:refs/heads/fix "
                                                  "+refs/heads/main:refs/heads/main",
                                                  "fetch --no-write-fetch-head -q --prune origin"}));
  EXPECT_EQ(mirror_rev("refs/heads/fix"), "");  // pruned by the full sync
  (void)moved;
}

TEST_F(MirrorRefreshTest, AMissingConfigBranchDoesNotForceAFullSyncOnEveryStep) {
  // The repo reads its branch files from a config branch not pushed yet.
  add_repo("acme/app");
  read_config_from("acme/app", "ci-config");
  push_branch("acme/app", "fix");
  open_pull("acme/app", "fix");
  start();
  // Its passes stop at the missing branch ("not on the forge"); the mirror
  // is refreshed before that.
  (void)repo_pass(*service, repo("acme/app"));
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q --prune origin"});

  // The steps after it still ask for the missing branch: the forge's
  // listing has it no more than the mirror, and nothing else moved, so they
  // fetch nothing instead of syncing in full each time.
  for (int i = 0; i < 2; ++i) {
    (void)repo_pass(*service, repo("acme/app"));
    EXPECT_EQ(log.take(), std::vector<std::string>{});
  }
  // A change's branch the mirror lacks is fetched.
  const std::string feat = push_branch("acme/app", "feat");
  open_pull("acme/app", "feat");
  (void)repo_pass(*service, repo("acme/app"));
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/feat:refs/heads/feat"});
  EXPECT_EQ(mirror_rev("refs/heads/feat"), feat);

  // Once pushed, the next step brings it (fetching at once what it reads,
  // the last fetch having moved a ref).
  const std::string config = push_branch("acme/app", "ci-config");
  (void)repo_pass(*service, repo("acme/app"));
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/ci-config:refs/heads/ci-config "
                                                 "+refs/heads/main:refs/heads/main"});
  EXPECT_EQ(mirror_rev("refs/heads/ci-config"), config);
}

TEST_F(MirrorRefreshTest, TheFetchSetNamesTheBranchesAStepReads) {
  add_repo("acme/app");
  start();
  Repo r = repo("acme/app");
  ASSERT_EQ(repo_pass(*service, r), std::nullopt);
  r.targets = {"main", "release"};
  r.config = ConfigSource::branch;
  r.config_branch = "ci-config";
  auto c = [](const char* from, const char* head, const char* to) {
    forge::ForgeChange f;
    f.head = from;
    f.head_sha = head;
    f.base = to;
    return OpenChange{f, kHeadUnknown};
  };
  ASSERT_TRUE(set_wanted(ts(), "acme/app", "wanted-one", true).has_value());
  ASSERT_TRUE(seam::store_write(ts(), "followed/acme__app.json",
                                R"([{"from":"gone-one","to":"main","number":4,"head":"h","at":1},{"to":"x"}])")
                  .has_value());
  const std::map<std::string, std::string> heads = {{"same", "h1"}, {"moved", "h0"}};
  const auto set = narrow_fetch_set(
      *service, r, home / "mirrors" / "acme" / (repo_file_key("acme/app") + ".git"),
      {c("same", "h1", "main"), c("moved", "h2", "stage"), c("new", "h3", "main"), c("bad:name", "h4", "main")},
      heads);
  EXPECT_EQ(set, (std::set<std::string>{"ci-config", "main", "moved", "new", "release", "stage", "wanted-one",
                                         "gone-one"}));
}

// A repo whose webhook is live: its passes fetch nothing while nothing came
// for it since its last fetch; a delivery (which marks it due) is fetched
// on the next pass; the full sync every 300 s stays, and fetches only when
// the forge's branches are not the mirror's.
TEST_F(MirrorRefreshTest, AHookedRepoFetchesOnlyWhatCameForIt) {
  add_repo("acme/app");
  const std::string fix_before = push_branch("acme/app", "fix");
  open_pull("acme/app", "fix");
  start();
  events::EventsHooks hooks = *events::events_hooks(*service);
  hooks.webhook_live = [](TenantService&, std::string_view repo) { return repo == "acme/app"; };
  hooks.webhook_live_repos = nullptr;
  events::set_events_hooks(*service, hooks);

  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q --prune origin"});
  // Passes with nothing delivered: no fetch, whatever the forge has now.
  const std::string fix_after = push_branch("acme/app", "fix");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
    EXPECT_EQ(log.take(), std::vector<std::string>{});
  }
  EXPECT_EQ(mirror_rev("refs/heads/fix"), fix_before);
  // The push's delivery marks the repo due: the next pass fetches, the one
  // after does not.
  events::mark_repo_due(*service, "acme/app", "push");
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/fix:refs/heads/fix "
                                                 "+refs/heads/main:refs/heads/main"});
  EXPECT_EQ(mirror_rev("refs/heads/fix"), fix_after);
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{});

  // A mark whose step ends before the fetch is still owed to the next one.
  events::mark_repo_due(*service, "acme/app", "poke");
  const std::string fix_later = push_branch("acme/app", "fix");
  gh.answer_next("GET", "repos/acme/app/pulls", 404, R"({"message":"Not Found"})");
  EXPECT_NE(repo_pass(*service, repo("acme/app")), std::nullopt);
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/fix:refs/heads/fix "
                                                 "+refs/heads/main:refs/heads/main"});
  EXPECT_EQ(mirror_rev("refs/heads/fix"), fix_later);

  // The full sync finds what no delivery said (a lost one), and when the
  // forge's branches are the mirror's it fetches nothing.
  const std::string other = push_branch("acme/app", "other");
  full_sync_was(301);
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q --prune origin"});
  EXPECT_EQ(mirror_rev("refs/heads/other"), other);
  full_sync_was(301);
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  EXPECT_LE(core::now_unix_secs() - service->last_full_fetch.lock()->at("acme/app"), 60u);
}

// A round in which nothing moved asks git for the forge's listing alone
// (here git lists: the daemon's own listing over HTTP starts none), which
// shows nothing moved; the refs, the branch files, the lineage of the heads
// and the governing tips are kept from the round before. A push asks again
// about what it moved.
TEST_F(MirrorRefreshTest, AnUnchangedRoundAsksGitNothingNew) {
  add_repo("acme/app");
  for (const char* b : {"one", "two", "three"}) {
    push_branch("acme/app", b);
    open_pull("acme/app", b);
  }
  start();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  log.take_all();
  const std::vector<std::string> listing_alone{"ls-remote --symref origin HEAD refs/heads/*"};
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(log.take_all(), listing_alone);

  push_branch("acme/app", "two");
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  const auto asked = log.take_all();
  const auto count = [&](std::string_view word) {
    return std::count_if(asked.begin(), asked.end(), [&](const std::string& l) { return l.starts_with(word); });
  };
  EXPECT_EQ(count("fetch "), 1);
  EXPECT_EQ(count("for-each-ref "), 1);
  EXPECT_EQ(count("rev-list --parents --topo-order"), 1);
  EXPECT_EQ(count("fetch --no-write-fetch-head -q origin +refs/heads/two:refs/heads/two"), 1);
  // The next round fetches what it reads at once, the last fetch having
  // moved a ref; it brings nothing, and the round after it is unchanged.
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/main:refs/heads/main"});
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(log.take_all(), listing_alone);

  // The mirror's refs changed since the step read them (another fetch went
  // into it): the listing is not taken against them, the set is fetched.
  const std::filesystem::path mirror = home / "mirrors" / "acme" / (repo_file_key("acme/app") + ".git");
  ASSERT_TRUE(testing::run_git_in(mirror, {"update-ref", "refs/heads/elsewhere", mirror_rev("refs/heads/main")}).ok());
  log.take_all();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
    EXPECT_EQ(log.take(), std::vector<std::string>{"fetch --no-write-fetch-head -q origin +refs/heads/main:refs/heads/main"});
  }
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  EXPECT_EQ(log.take_all(), listing_alone);
}

// A listing asked again sends the ETag of the answer before it: while
// nothing changed the forge answers 304 Not Modified (no body, no cost
// against the rate limit) and the pass reads the kept answer; a new pull
// request changes the answer, which then comes whole.
TEST_F(MirrorRefreshTest, AListingAskedAgainIsAskedConditionally) {
  add_repo("acme/app");
  push_branch("acme/app", "fix");
  const uint64_t fix = open_pull("acme/app", "fix");
  start();
  const auto listings = [&] {
    std::vector<testing::FakeRequest> out;
    for (const testing::FakeRequest& r : gh.requests())
      if (r.method == "GET" && r.target.starts_with("repos/acme/app/pulls?")) out.push_back(r);
    gh.clear_requests();
    return out;
  };
  const auto listed = [&] {
    std::set<uint64_t> numbers;
    for (const OpenChange& c : listed_changes_of(*service, "acme/app")) numbers.insert(c.number());
    return numbers;
  };
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  auto first = listings();
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(first.front().headers.contains("if-none-match"));
  EXPECT_EQ(first.back().status, 200);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
    const auto again = listings();
    ASSERT_FALSE(again.empty());
    for (const testing::FakeRequest& r : again) {
      EXPECT_TRUE(r.headers.contains("if-none-match")) << r.target;
      EXPECT_EQ(r.status, 304) << r.target;
    }
    EXPECT_EQ(listed(), std::set<uint64_t>{fix});
  }
  push_branch("acme/app", "feat");
  const uint64_t feat = open_pull("acme/app", "feat");
  ASSERT_EQ(repo_pass(*service, repo("acme/app")), std::nullopt);
  const auto changed = listings();
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.front().status, 200);
  EXPECT_EQ(listed(), (std::set<uint64_t>{fix, feat}));
}

}  // namespace halvorix::daemon::mirror_refresh_test
