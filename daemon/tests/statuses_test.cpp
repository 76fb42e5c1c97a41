// Commit statuses: the rules that decide what a flush posts, and flushes
// against the fake GitHub over TLS on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/service/forge/forge_backoff.hpp"
#include "daemon/service/forge/status_jobs.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/pass/repo_step.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "forge/github_client.hpp"
#include "forge/transport.hpp"
#include "seam/held.hpp"
#include "seam/why.hpp"
#include "testing/fake_github.hpp"
#include "testing/set_clock.hpp"
#include "testing/stub_forge.hpp"

namespace halvorix::daemon::statuses_test {

using forge::StatusState;

constexpr const char* kRepo = "acme/widget";
const std::string kHead(40, 'a');
const std::string kOther(40, 'b');

// ---- the rules of a flush ---------------------------------------------------

struct WantCase {
  const char* name;
  StatusToSay status;
  std::optional<SaidEntry> said;
  uint8_t seen;
  bool capped;
  std::optional<PostedEntry> posted;
  bool want;
};

TEST(StatusRules, WhatAFlushPosts) {
  const uint64_t now = 100000;
  const std::string long_text(150, 'x');
  const std::string waiting9 = "waiting for compute: position 3 of 9";
  const std::vector<WantCase> cases{
      {"nothing said or posted", {"green", "checks passed", {}, StatusState::success}, {}, kForgeStateUnknown, false,
       {}, true},
      {"said the same state and text, other description and link",
       {"green", "checks passed now", "https://x/1", StatusState::success},
       SaidEntry{StatusState::success, "green"}, kForgeStateUnknown, false, {}, false},
      {"forge shows failure after success was said",
       {"green", "checks passed", {}, StatusState::success}, SaidEntry{StatusState::success, "green"},
       state_byte(StatusState::failure), false, PostedEntry{"checks passed", {}, now, StatusState::success}, true},
      {"forge shows what was said", {"green", "checks passed", {}, StatusState::success},
       SaidEntry{StatusState::success, "green"}, state_byte(StatusState::success), false, {}, false},
      {"a capped head", {"red", "check failed", {}, StatusState::failure}, {}, kForgeStateUnknown, true, {}, false},
      {"a capped head with drift", {"green", "x", {}, StatusState::success}, SaidEntry{StatusState::success, "green"},
       state_byte(StatusState::pending), true, {}, false},
      {"posted the same state, link and description", {"new text", "checks passed", {}, StatusState::success}, {},
       kForgeStateUnknown, false, PostedEntry{"checks passed", {}, now - 5000, StatusState::success}, false},
      {"posted with another link", {"new text", "checks passed", "https://x/2", StatusState::success}, {},
       kForgeStateUnknown, false, PostedEntry{"checks passed", "https://x/1", now, StatusState::success}, true},
      {"descriptions equal on their first 140 characters", {"t", long_text + "tail", {}, StatusState::pending}, {},
       kForgeStateUnknown, false, PostedEntry{long_text.substr(0, 140), {}, now, StatusState::pending}, false},
      {"a waiting line that changed a number 9 minutes later",
       {"t", "waiting for compute: position 2 of 9", {}, StatusState::pending}, {}, kForgeStateUnknown, false,
       PostedEntry{waiting9, {}, now - 540, StatusState::pending}, false},
      {"the same 10 minutes later", {"t", "waiting for compute: position 2 of 9", {}, StatusState::pending}, {},
       kForgeStateUnknown, false, PostedEntry{waiting9, {}, now - 600, StatusState::pending}, true},
      {"a capital W waits too", {"t", "Waiting for compute: position 2 of 9", {}, StatusState::pending}, {},
       kForgeStateUnknown, false, PostedEntry{"Waiting for compute: position 3 of 9", {}, now - 60,
                                              StatusState::pending},
       false},
      {"every allowed backend is a waiting line",
       {"t", "every allowed backend is busy (2 queued)", {}, StatusState::pending}, {}, kForgeStateUnknown, false,
       PostedEntry{"every allowed backend is busy (3 queued)", {}, now - 60, StatusState::pending}, false},
      {"a waiting line that changed a word", {"t", "waiting for a machine: position 2", {}, StatusState::pending}, {},
       kForgeStateUnknown, false, PostedEntry{"waiting for compute: position 3", {}, now - 60, StatusState::pending},
       true},
      {"not pending: no waiting rule", {"t", "waiting 2", {}, StatusState::failure}, {}, kForgeStateUnknown, false,
       PostedEntry{"waiting 3", {}, now - 60, StatusState::failure}, true},
      // The place the checks run on is not a number: a moved target is said.
      {"a waiting line whose target commit moved",
       {"t", "waiting for a machine; on main@1234567890", {}, StatusState::pending}, {}, kForgeStateUnknown, false,
       PostedEntry{"waiting for a machine; on main@0987654321", {}, now - 60, StatusState::pending}, true},
      // A red of the same failing checks stands: judged again on a moved
      // target, or re-checked meanwhile, it is not said again.
      {"the same red judged on a new base",
       {"red: unit; on main@0987654321", "red: unit; on main@0987654321", {}, StatusState::failure},
       SaidEntry{StatusState::failure, "red: unit; on main@1234567890"}, state_byte(StatusState::failure), false,
       PostedEntry{"red: unit; on main@1234567890", {}, now - 60, StatusState::failure}, false},
      {"the same red re-checked",
       {"re-checking (the target moved): red: unit; on main@1234567890",
        "re-checking (the target moved): red: unit; on main@1234567890", {}, StatusState::failure},
       SaidEntry{StatusState::failure, "red: unit; on main@1234567890"}, kForgeStateUnknown, false, {}, false},
      {"a red of other checks", {"red: unit; lint; on main@0987654321", "x", {}, StatusState::failure},
       SaidEntry{StatusState::failure, "red: unit; on main@1234567890"}, kForgeStateUnknown, false, {}, true},
      {"the same red while the forge shows green",
       {"red: unit; on main@0987654321", "red: unit; on main@0987654321", {}, StatusState::failure},
       SaidEntry{StatusState::failure, "red: unit; on main@1234567890"}, state_byte(StatusState::success), false, {},
       true},
      {"a waiting line on the same commit that changed a number",
       {"t", "waiting for compute: position 2 of 9; on main@1234567890", {}, StatusState::pending}, {},
       kForgeStateUnknown, false,
       PostedEntry{"waiting for compute: position 3 of 9; on main@1234567890", {}, now - 60, StatusState::pending},
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_wanted(c.status, c.said, c.seen, c.capped, c.posted, now), c.want) << c.name;
}

TEST(StatusRules, RefusalAndWaitingTexts) {
  EXPECT_TRUE(is_status_refused_422(Error("422 Unprocessable Entity").context("GitHub POST repos/a/b/statuses/x")));
  EXPECT_TRUE(is_status_refused_422(Error("posting: 422")));
  EXPECT_FALSE(is_status_refused_422(Error("500 oops").context("GitHub POST repos/a/b/statuses/x")));
  EXPECT_FALSE(is_status_refused_422(Error("status 4220 seen")));
  EXPECT_FALSE(is_status_refused_422(Error("posting: 4221")));
  EXPECT_FALSE(is_status_refused_422(Error("posting: 4221 nope")));
  EXPECT_TRUE(is_waiting_description("Waiting for a machine: position 2"));
  EXPECT_TRUE(is_waiting_description("Every allowed backend is busy"));
  EXPECT_FALSE(is_waiting_description("every allowed"));
  EXPECT_FALSE(is_waiting_description("red: unit"));
}

// ---- the service's memory -------------------------------------------------------

class StatusMemoryTest : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    StatusEnv env;
    env.now = [this] { return clock.load(); };
    set_status_env(*service, env);
  }
  std::atomic<uint64_t> clock{1'000'000};
};

TEST_F(StatusMemoryTest, RememberedStatesAreTrustedForUnder300sWithoutAWebhook) {
  note_forge_state(*service, kRepo, kHead, state_byte(StatusState::failure));
  clock += 299;
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, false), state_byte(StatusState::failure));
  clock += 1;
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, false), kForgeStateUnknown);
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, true), state_byte(StatusState::failure));
  EXPECT_EQ(known_forge_state(*service, kRepo, kOther, true), kForgeStateUnknown);

  // The same state learned again is fresh again and changes nothing the
  // service counts; a new state is a write.
  const uint64_t before = state_writes_mark(*service).guarded;
  note_forge_state(*service, kRepo, kHead, state_byte(StatusState::failure));
  EXPECT_EQ(state_writes_mark(*service).guarded, before);
  clock += 299;
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, false), state_byte(StatusState::failure));
  note_forge_state(*service, kRepo, kHead, state_byte(StatusState::success));
  EXPECT_GT(state_writes_mark(*service).guarded, before);
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, false), state_byte(StatusState::success));
}

TEST_F(StatusMemoryTest, DeliveriesKeepTheMemoryCurrent) {
  // A new head with nothing remembered is known to show nothing.
  note_new_head(*service, kRepo, kHead);
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, true), kForgeStateNone);
  // A new-head delivery leaves a remembered state as it is.
  note_forge_state(*service, kRepo, kHead, state_byte(StatusState::success));
  note_new_head(*service, kRepo, kHead);
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, true), state_byte(StatusState::success));
  // A "ci" status delivery makes the next look read the forge.
  forget_forge_state(*service, kRepo, kHead);
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, true), kForgeStateUnknown);
}

// A forge whose combined statuses are read and counted: "held" is held back
// by the budget, "boom" fails, a head ending in "r" is red, any other green.
class StatusReadingForge : public testing::StubForge {
 public:
  Result<std::optional<forge::StatusState>> combined_status(std::string_view, std::string_view sha) override {
    {
      std::lock_guard lock(mu);
      reads.emplace_back(sha);
    }
    if (sha == "held") return fail(seam::held_error(seam::Held{std::nullopt, "statuses", "the budget is low"}));
    if (sha == "boom") return fail("GitHub GET status: 502");
    return std::optional<forge::StatusState>(sha.ends_with("r") ? StatusState::failure : StatusState::success);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    std::vector<std::string> out = std::move(reads);
    reads.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
  std::mutex mu;
  std::vector<std::string> reads;
};

OpenChange listed_at(uint64_t number, std::string head, uint8_t state, bool fork = false) {
  OpenChange c;
  c.change.number = number;
  c.change.head = "b" + std::to_string(number);
  c.change.head_sha = std::move(head);
  c.change.cross_repo = fork;
  c.head_state = state;
  return c;
}

// Each unknown head is read once, also when several changes share it; a
// state the listing brought is remembered, and one remembered is not read
// again; a read the budget holds back leaves its head unknown, and any other
// failed read ends the step.
TEST_F(StatusMemoryTest, UnknownHeadsAreReadOnceAndAHeldReadStaysUnknown) {
  Repo repo;
  repo.repo = kRepo;
  StatusReadingForge forge;
  const uint8_t green = state_byte(StatusState::success), red = state_byte(StatusState::failure);
  std::vector<OpenChange> own{listed_at(1, "aa", kHeadUnknown), listed_at(2, "aa", kHeadUnknown),
                              listed_at(3, "kk", green), listed_at(4, "held", kHeadUnknown)};
  std::vector<OpenChange> forks{listed_at(5, "ffr", kHeadUnknown, true)};
  const auto states = [](const std::vector<OpenChange>& list) {
    std::vector<int> out;
    for (const OpenChange& c : list) out.push_back(c.head_state);
    return out;
  };
  auto first_own = own, first_forks = forks;
  ASSERT_TRUE(read_head_states(*service, repo, forge, first_own, first_forks));
  EXPECT_EQ(forge.taken(), (std::vector<std::string>{"aa", "ffr", "held"}));
  EXPECT_EQ(states(first_own), (std::vector<int>{green, green, green, kHeadUnknown}));
  EXPECT_EQ(states(first_forks), std::vector<int>{red});
  EXPECT_EQ(known_forge_state(*service, kRepo, "kk", false), green);

  // Within 300 s only the held head is read again.
  clock += 299;
  auto again_own = own, again_forks = forks;
  ASSERT_TRUE(read_head_states(*service, repo, forge, again_own, again_forks));
  EXPECT_EQ(forge.taken(), std::vector<std::string>{"held"});
  EXPECT_EQ(states(again_own), states(first_own));

  std::vector<OpenChange> broken{listed_at(6, "boom", kHeadUnknown), listed_at(7, "abc", kHeadUnknown)};
  std::vector<OpenChange> none;
  auto failed = read_head_states(*service, repo, forge, broken, none);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("502"), std::string::npos);
  // A head before the failed one in byte order stays remembered.
  EXPECT_EQ(known_forge_state(*service, kRepo, "abc", false), green);
}

// The table of states is bounded by emptying: a write that finds more than
// 10,000 entries empties it first.
TEST_F(StatusMemoryTest, TheStateTableIsEmptiedPastTenThousandEntries) {
  const auto fill = [&](size_t n) {
    auto states = status_tables(*service).forge_states.lock();
    states->clear();
    for (size_t i = 0; i < n; ++i) (*states)[{kRepo, "h" + std::to_string(i)}] = RememberedState{1, 1};
  };
  fill(10000);
  note_forge_state(*service, kRepo, kHead, state_byte(StatusState::success));
  EXPECT_EQ(status_tables(*service).forge_states.lock()->size(), 10001u);
  fill(10001);
  note_forge_state(*service, kRepo, kHead, state_byte(StatusState::success));
  EXPECT_EQ(status_tables(*service).forge_states.lock()->size(), 1u);
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, true), state_byte(StatusState::success));
}

TEST_F(StatusMemoryTest, ADirectPostDropsTheQueuedStatusAndCountsAsSaid) {
  queue_status(*service, kRepo, kHead, StatusState::pending, "waiting", "waiting for compute", std::nullopt);
  note_direct_status(*service, kRepo, kHead, StatusState::failure, "red");
  EXPECT_TRUE(status_tables(*service).to_say.lock()->empty());
  auto said = status_tables(*service).said.lock();
  ASSERT_TRUE(said->contains({kRepo, kHead}));
  EXPECT_EQ(said->at({kRepo, kHead}).text, "red");
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, true), state_byte(StatusState::failure));
}

// ---- flushes against the fake GitHub -------------------------------------------

class StatusFlushTest : public StatusMemoryTest {
 protected:
  void SetUp() override {
    StatusMemoryTest::SetUp();
    gh.add_repo(kRepo);
    client = forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(), forge::direct_transport(gh.ca_pem()),
                                      nullptr);
    StatusEnv env;
    env.now = [this] { return clock.load(); };
    env.webhook_live = [](std::string_view) { return false; };
    env.machine_pressed = [] { return false; };
    env.pauses = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    env.failed_heal = [this](std::string_view kind, std::string_view subject, std::string_view detail) {
      std::lock_guard lock(mu);
      heals.push_back(std::string(kind) + " " + std::string(subject) + ": " + std::string(detail));
    };
    set_status_env(*service, env);
  }

  size_t posts() const { return gh.count("POST", std::string("repos/") + kRepo + "/statuses/"); }
  // The repo's one listed change: number `number` from "fix" into main at kHead.
  void list_fix_change(uint64_t number, std::string url) {
    OpenChange change;
    change.change.number = number;
    change.change.head = "fix";
    change.change.base = "main";
    change.change.head_sha = kHead;
    change.change.url = std::move(url);
    (*repo_tables(*service).listed_changes.lock())[kRepo] = {change};
  }
  // The next post fails with a 500, and so do both of its retries.
  void fail_next_post() {
    const std::string path = std::string("repos/") + kRepo + "/statuses/";
    for (int i = 0; i < 3; ++i) gh.answer_next("POST", path, 500, R"({"message":"Server Error"})");
  }
  Status flush(const std::set<std::string>& hold = {}) { return say_statuses(*service, kRepo, *client, hold); }

  testing::FakeGitHub gh;
  std::shared_ptr<forge::GithubClient> client;
  std::mutex mu;
  std::vector<std::string> heals;
};

TEST_F(StatusFlushTest, PostsOnceAndAnIdenticalRepeatSendsNothing) {
  queue_status(*service, kRepo, kHead, StatusState::pending, "judging", "judging: 2 checks", std::nullopt);
  queue_status(*service, kRepo, kHead, StatusState::success, "green", "checks passed", "https://ci/1");
  ASSERT_TRUE(flush().has_value());
  auto seen = gh.statuses(kRepo, kHead);
  ASSERT_EQ(seen.size(), 1u);  // only the later of the two queued
  EXPECT_EQ(seen[0].context, "ci");
  EXPECT_EQ(seen[0].state, "success");
  EXPECT_EQ(seen[0].description, "checks passed");
  EXPECT_EQ(seen[0].target_url, std::optional<std::string>("https://ci/1"));
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, false), state_byte(StatusState::success));

  queue_status(*service, kRepo, kHead, StatusState::success, "green", "checks passed", "https://ci/1");
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(posts(), 1u);

  queue_status(*service, kRepo, kHead, StatusState::failure, "red: lint", "lint failed", "https://ci/1");
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(gh.statuses(kRepo, kHead).back().state, "failure");
  EXPECT_TRUE(status_tables(*service).to_say.lock()->empty());
}

TEST_F(StatusFlushTest, AStateChangedOnTheForgeIsPostedAgain) {
  testing::FakePull pull;
  pull.title = "Fix";
  pull.head = "fix";
  pull.head_sha = kHead;
  gh.add_pull(kRepo, pull);
  queue_status(*service, kRepo, kHead, StatusState::success, "green", "checks passed", std::nullopt);
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(posts(), 1u);

  // Someone sets "ci" to failure by hand; the repo step reads it back.
  gh.add_status(kRepo, kHead, {"ci", "failure", "broken by hand", std::nullopt});
  auto open = client->open_changes_with_statuses(kRepo);
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_EQ(open->size(), 1u);
  ASSERT_EQ(open->front().own_status, StatusState::failure);
  note_forge_state(*service, kRepo, kHead, state_byte(*open->front().own_status));

  // The same verdict, queued again, reaches the forge.
  queue_status(*service, kRepo, kHead, StatusState::success, "green", "checks passed", std::nullopt);
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(gh.statuses(kRepo, kHead).back().state, "success");
  EXPECT_EQ(known_forge_state(*service, kRepo, kHead, false), state_byte(StatusState::success));

  // Once the forge agrees again, a repeat sends nothing.
  queue_status(*service, kRepo, kHead, StatusState::success, "green", "checks passed", std::nullopt);
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(posts(), 2u);
}

TEST_F(StatusFlushTest, HeldBackHeadsStayQueuedForTheNextFlush) {
  queue_status(*service, kRepo, kHead, StatusState::pending, "judging", "judging", std::nullopt);
  queue_status(*service, kRepo, kOther, StatusState::pending, "judging", "judging", std::nullopt);
  queue_status(*service, "acme/other", kHead, StatusState::pending, "judging", "judging", std::nullopt);
  ASSERT_TRUE(flush({kHead}).has_value());
  EXPECT_TRUE(gh.statuses(kRepo, kHead).empty());
  EXPECT_EQ(gh.statuses(kRepo, kOther).size(), 1u);
  EXPECT_EQ(status_tables(*service).to_say.lock()->size(), 2u);  // the held head and the other repo's
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(gh.statuses(kRepo, kHead).size(), 1u);
  EXPECT_EQ(status_tables(*service).to_say.lock()->size(), 1u);
}

TEST_F(StatusFlushTest, AForgeErrorIsRetriedTwiceThenReportedAndTheStatusStaysQueuedForAWhile) {
  const std::string path = std::string("repos/") + kRepo + "/statuses/";
  for (int i = 0; i < 3; ++i) gh.answer_next("POST", path, 500, R"({"message":"Server Error"})");
  queue_status(*service, kRepo, kHead, StatusState::success, "green", "checks passed", std::nullopt);
  queue_status(*service, kRepo, kOther, StatusState::success, "green", "checks passed", std::nullopt);
  auto flushed = flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_NE(flushed.error().to_string().find("500"), std::string::npos) << flushed.error().to_string();
  EXPECT_EQ(posts(), 4u);  // three tries for the first head, one for the second
  EXPECT_TRUE(gh.statuses(kRepo, kHead).empty());
  EXPECT_EQ(gh.statuses(kRepo, kOther).size(), 1u);
  EXPECT_TRUE(heals.empty());
  // The status not said stays queued, and the next flush says it once the
  // forge answers.
  ASSERT_EQ(status_tables(*service).to_say.lock()->size(), 1u);
  EXPECT_TRUE(has_queued_statuses(*service, kRepo));
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(gh.statuses(kRepo, kHead).size(), 1u);
  EXPECT_FALSE(has_queued_statuses(*service, kRepo));

  // A head whose posts keep failing is dropped after 15 flushes in a row; one
  // queued anew starts the count again.
  gh.answer_every("POST", path, 502, R"({"message":"Bad Gateway"})");
  queue_status(*service, kRepo, kOther, StatusState::failure, "red", "red: lint", std::nullopt);
  for (uint32_t i = 1; i < kStatusFailedFlushes; ++i) {
    ASSERT_FALSE(flush().has_value());
    if (i == 7) queue_status(*service, kRepo, kOther, StatusState::failure, "red", "red: lint", std::nullopt);
  }
  EXPECT_TRUE(has_queued_statuses(*service, kRepo));
  for (int i = 0; i < 8; ++i) (void)flush();
  EXPECT_FALSE(has_queued_statuses(*service, kRepo));
  EXPECT_EQ(gh.statuses(kRepo, kOther).size(), 1u);
}

TEST_F(StatusFlushTest, A422CapsTheHeadForGood) {
  const std::string path = std::string("repos/") + kRepo + "/statuses/" + kHead;
  gh.answer_next("POST", path, 422, R"({"message":"Validation Failed"})");
  queue_status(*service, kRepo, kHead, StatusState::pending, "judging", "judging", std::nullopt);
  auto flushed = flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(posts(), 1u);  // not retried
  ASSERT_EQ(heals.size(), 1u);
  EXPECT_TRUE(heals[0].starts_with("status.capped " + kHead +
                                   ": the forge refused a status (422); none is posted on this head again: "))
      << heals[0];
  EXPECT_NE(heals[0].find(": 422 "), std::string::npos);

  queue_status(*service, kRepo, kHead, StatusState::failure, "red", "lint failed", std::nullopt);
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(posts(), 1u);
  EXPECT_TRUE(gh.statuses(kRepo, kHead).empty());
}

TEST_F(StatusFlushTest, TheStepsFlushRecordsAFailedFlushOnce) {
  const std::string path = std::string("repos/") + kRepo + "/statuses/";
  gh.answer_next("POST", path, 422, R"({"message":"Validation Failed"})");
  gh.answer_next("POST", path, 422, R"({"message":"Validation Failed"})");
  queue_status(*service, kRepo, kHead, StatusState::pending, "judging", "judging", std::nullopt);
  queue_status(*service, kRepo, kOther, StatusState::pending, "judging", "judging", std::nullopt);
  EXPECT_FALSE(flush_statuses(*service, kRepo, *client, {}).has_value());
  std::vector<std::string> post_heals;
  for (const auto& h : heals)
    if (h.starts_with("status.post ")) post_heals.push_back(h);
  ASSERT_EQ(post_heals.size(), 1u);
  EXPECT_TRUE(post_heals[0].starts_with(std::string("status.post ") + kRepo + ": GitHub POST")) << post_heals[0];
  EXPECT_EQ(heals.size(), 3u);  // two heads capped, one failed flush
  EXPECT_GE(status_flush_every(*service), 1u);
}

// A status of ours the forge already shows on a head this daemon never said
// (one posted before a restart, or by a daemon killed before it heard
// back) is read from the forge first, and the same status is not sent
// again; one that differs is.
TEST_F(StatusFlushTest, AStatusTheForgeShowsFromBeforeAStartIsNotSentAgain) {
  gh.add_status(kRepo, kHead, {"ci", "success", "checks passed", std::nullopt});
  note_forge_state(*service, kRepo, kHead, state_byte(StatusState::success));
  queue_status(*service, kRepo, kHead, StatusState::success, "green", "checks passed", std::nullopt);
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(gh.count("GET", std::string("repos/") + kRepo + "/commits/" + kHead + "/status"), 1u);
  // Said, as far as the next flush goes: no read and no post again.
  queue_status(*service, kRepo, kHead, StatusState::success, "green", "checks passed", std::nullopt);
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(gh.count("GET", std::string("repos/") + kRepo + "/commits/" + kHead + "/status"), 1u);
  // A head the forge shows nothing on is posted without a read.
  queue_status(*service, kRepo, kOther, StatusState::pending, "judging", "judging", std::nullopt);
  note_forge_state(*service, kRepo, kOther, kForgeStateNone);
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(gh.count("GET", std::string("repos/") + kRepo + "/commits/" + kOther + "/status"), 0u);
}

// A post of a listed change's head that fails backs the move's writes off:
// the next flush leaves the status queued while the back-off runs, and a
// post that goes through ends it.
TEST_F(StatusFlushTest, AFailedPostBacksTheMovesWritesOff) {
  auto at = std::make_shared<testing::SetClock>(2'000'000);
  service->clock = at;
  list_fix_change(1, "");
  fail_next_post();
  queue_status(*service, kRepo, kHead, StatusState::success, "green", "checks passed", std::nullopt);
  ASSERT_FALSE(flush().has_value());
  EXPECT_EQ(posts(), 3u);
  const auto entry = backoff_entry(*service, kRepo, "fix");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->until, 2'000'005u);
  const std::string backing_off = count_down_text(backoff_count_down(*entry), at->now_secs());
  EXPECT_TRUE(backing_off.starts_with("retrying a forge write in 5 s (attempt 1): ")) << backing_off;
  EXPECT_FALSE(backoff_entry(*service, kRepo, "other"));
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(posts(), 3u);
  EXPECT_TRUE(has_queued_statuses(*service, kRepo));
  // It lasts up to its end, not past it.
  at->set(entry->until - 1);
  EXPECT_TRUE(backoff_entry(*service, kRepo, "fix"));
  at->set(entry->until);
  EXPECT_FALSE(backoff_entry(*service, kRepo, "fix"));
  at->set(2'000'001);
  clear_forge_backoff(*service, kRepo, "fix");
  ASSERT_TRUE(flush().has_value());
  EXPECT_EQ(gh.statuses(kRepo, kHead).size(), 1u);
  EXPECT_FALSE(backoff_entry(*service, kRepo, "fix"));
}

// Without a web face a red of a listed change says where its logs are read
// and links to the change; a post that failed and is tried again later says
// it once, not once for every flush it waited through.
TEST_F(StatusFlushTest, ARedTriedAgainCarriesItsLogsHintOnce) {
  const std::string url = "https://forge/acme/widget/pull/7";
  list_fix_change(7, url);
  fail_next_post();
  queue_status(*service, kRepo, kHead, StatusState::failure, "red: lint", "red: lint", std::nullopt);
  ASSERT_FALSE(flush().has_value());
  ASSERT_TRUE(flush().has_value());  // the move's writes back off: queued again
  EXPECT_TRUE(gh.statuses(kRepo, kHead).empty());
  clear_forge_backoff(*service, kRepo, "fix");
  ASSERT_TRUE(flush().has_value());
  const auto said = gh.statuses(kRepo, kHead);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].description, "red: lint \u00b7 logs: halvorix call log --change 7");
  EXPECT_EQ(said[0].target_url, url);
}

// The back-off of a failed forge write: 5 s doubling to 300 s, or the wait a
// rate limit names; a failure while it runs changes nothing.
// One status job: while it posts, the thread's work is the status of the
// repo, its detail kept; the earlier record is back after it, and the last
// failure is handed back.
TEST(StatusJobs, APostNamesItsWorkAndPutsTheEarlierRecordBack) {
  struct Forge : testing::StubForge {
    std::vector<seam::Why> seen;
    Status set_status(std::string_view, std::string_view, StatusState, std::string_view,
                      const std::optional<std::string>&) override {
      seen.push_back(seam::current_why());
      return fail("HTTP 502 at attempt {}", seen.size());
    }
  } forge;
  auto outer = seam::push_why("pass", "acme/other", "a detail");
  const seam::Why before = seam::current_why();
  const std::vector<std::chrono::milliseconds> pauses{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  auto posted = post_status_job(forge, kRepo, StatusRecord{kHead, StatusState::failure, "red", std::nullopt}, pauses);
  ASSERT_FALSE(posted.has_value());
  EXPECT_NE(posted.error().to_string().find("attempt 3"), std::string::npos);
  ASSERT_EQ(forge.seen.size(), 3u);
  EXPECT_EQ(forge.seen[0].activity, "status");
  EXPECT_EQ(forge.seen[0].subject, kRepo);
  EXPECT_EQ(forge.seen[0].detail, "a detail");
  EXPECT_EQ(seam::current_why(), before);
}

TEST(ForgeBackoff, WaitsDoubleToFiveMinutesOrTakeTheForgesWord) {
  ForgeBackoff table;
  std::vector<uint64_t> waits;
  uint64_t now = 1000, last = 0;
  for (int i = 0; i < 8; ++i) {
    const auto [attempt, wait] = note_failed_write_at(table, "acme/app", "fix", "boom", now);
    EXPECT_EQ(attempt, static_cast<uint32_t>(i + 1));
    waits.push_back(wait);
    last = now;
    now += wait;
  }
  now = last;
  EXPECT_EQ(waits, (std::vector<uint64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
  // While it runs: the same attempt, the wait left.
  const auto [attempt, left] = note_failed_write_at(table, "acme/app", "fix", "again", now + 100);
  EXPECT_EQ(attempt, 8u);
  EXPECT_EQ(left, 200u);
  // A move's sentence counts the seconds left down when shown.
  const CountDown retry = backoff_count_down(table.at({"acme/app", "fix"}));
  EXPECT_EQ(retry.neutral, "retrying a forge write soon (attempt 8): boom");
  EXPECT_EQ(count_down_text(retry, now + 100), "retrying a forge write in 200 s (attempt 8): boom");
  for (const auto& [error, wait] : std::vector<std::pair<std::string, uint64_t>>{
           {"rate limited by GitHub: backing off 42 s more", 42},
           {"backing off +7", 7},
           {"backing off  9 s", 9},
           {"backing off -3 s", 5},
           {"backing off 4x s", 5},
           {"backing off + s", 5},
           {"backing off 99999999999999999999 s", 5}})
    EXPECT_EQ(forge_backoff_wait(error, 0), wait) << error;
  EXPECT_EQ(forge_backoff_wait("rate limited: backing off 42 s more", 6), 42u);
}

TEST_F(StatusFlushTest, ManyHeadsArePostedInOneFlush) {
  std::vector<std::string> heads;
  for (char c = 'c'; c < 'c' + 6; ++c) heads.emplace_back(40, c);
  for (const auto& h : heads)
    queue_status(*service, kRepo, h, StatusState::pending, "judging", "judging " + h.substr(0, 1), std::nullopt);
  ASSERT_TRUE(flush().has_value());
  for (const auto& h : heads) EXPECT_EQ(gh.statuses(kRepo, h).size(), 1u) << h;
}

}  // namespace halvorix::daemon::statuses_test
