// Triggered runs on a service without its loop: the records and their keys,
// the look at a repo's mirror (pushes, tags, schedules, upstream refs), the
// pending queue and its starts, and the result a fire's run books through
// an installed move judge.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/trigger_records.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/judging/triggered_runs.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::triggered_runs_test {

// ---- records -------------------------------------------------------------------

TEST(TriggerRecords, KeysHashTheNamesSoCoincidingSafeNamesStayApart) {
  // A key's hash is the first 8 hex digits of the SHA-256 of the names, so it depends on the raw
  // names and not on their cleaned-up form in the path.
  EXPECT_EQ(short_hash({"acme/web"}), base::sha256_hex("acme/web").substr(0, 8));
  // Several names are hashed with a NUL byte between them, so {"a", "b"} and {"ab"} differ. The
  // explicit length 3 is needed here: without it the string would end at the NUL and hold just
  // "a".
  EXPECT_EQ(short_hash({"a", "b"}), base::sha256_hex(std::string("a\0b", 3)).substr(0, 8));
  EXPECT_EQ(seen_key("acme/web"), fmt::format("triggers/seen/acme_web-{}.json", short_hash({"acme/web"})));
  // Both names turn into `a_b_c` in a path, so the hash alone keeps their files apart. The older
  // keys have no hash and coincide, as the next line shows.
  EXPECT_NE(pending_key("a/b_c"), pending_key("a_b/c"));
  EXPECT_EQ(older_seen_key("a/b_c"), older_seen_key("a_b/c"));
  // The hash covers repo, target and entry together. In the readable part `main: push` becomes
  // `main__push`, the colon and the space each giving one underscore.
  EXPECT_EQ(event_run_key("acme/web", "main", "main: push"),
            fmt::format("triggers/runs/acme_web/main/main__push-{}.json",
                        short_hash({"acme/web", "main", "main: push"})));
  EXPECT_EQ(older_event_run_key("acme/web", "main", "main: push"), "triggers/runs/acme_web/main/main__push.json");
}

TEST(TriggerRecords, LabelsAndEntriesOfEachKind) {
  // A label names one fire, an entry names the result it is kept under. Tags and upstream refs are
  // dropped from the entry, so `release-1` and `release-2` share one record, while a schedule
  // keeps its time and has a record of its own. An unknown kind reads as manual, and an upstream
  // without a ref still gets its `@`.
  struct Case {
    Fire fire;
    std::string label, entry;
  } cases[] = {
      {{"main", "main", "main", "push", "", "c"}, "main: push", "main: push"},
      {{"main", "main", "main", "tag", "release-1", "c"}, "main: tag release-1", "main: tag"},
      {{"nightly", "main", "main", "schedule", "@daily", "c"}, "nightly: schedule @daily", "nightly: schedule @daily"},
      {{"main", "main", "main", "upstream", "acme/lib@v2", "c"}, "main: upstream acme/lib@v2", "main: upstream"},
      {{"main", "main", "main", "upstream", "acme/lib", "c"}, "main: upstream acme/lib@", "main: upstream"},
      {{"main", "main", "main", "whatever", "", "c"}, "main: manual", "main: manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fire_label(c.fire), c.label);
    EXPECT_EQ(fire_entry(c.fire), c.entry);
    // The entry can also be built from the event's display text, such as `tag release-1`. Both
    // ways must agree, or a record would be written under one key and looked up under another.
    EXPECT_EQ(event_run_entry(c.fire.file, config::event_display(fire_event(c.fire))), c.entry);
    EXPECT_TRUE(entry_matches(c.fire, c.label));
  }
  const Fire tag{"main", "main", "main", "tag", "v1", "c"};
  // The match goes by entry: a fire for v1 matches the label of v2 because both belong to `main:
  // tag`. The prefix must end at a word, so `main: tagged` does not match.
  EXPECT_TRUE(entry_matches(tag, "main: tag v2"));
  EXPECT_FALSE(entry_matches(tag, "main: tagged"));
  EXPECT_FALSE(entry_matches(tag, "main: push"));
}

TEST(TriggerRecords, WrittenFormsReadBackAndOlderSeenRecordsRead) {
  Seen s;
  s.repo = "acme/app";
  s.looked = 7;
  s.tips = {{"main", "c1"}};
  s.tags = {{"v1", "c0"}};
  s.tags_known = true;
  s.upstream = {{"acme/lib@refs/heads/main", "u1"}};
  // Given out of order and with a duplicate on purpose: writing sorts the list and drops repeats,
  // which is why the expected value is changed before the comparison below.
  s.froms = {"b", "a", "a"};
  s.landed = {{"main", {"c0", "c1"}}};
  const std::string text = write_seen(s);
  EXPECT_EQ(text,
            R"({"repo":"acme/app","looked":7,"tips":{"main":"c1"},"tags":{"v1":"c0"},"tags_known":true,)"
            R"("upstream":{"acme/lib@refs/heads/main":"u1"},"froms":["a","b"],"landed":{"main":["c0","c1"]}})");
  auto back = read_seen_text(text);
  ASSERT_TRUE(back);
  s.froms = {"a", "b"};
  EXPECT_EQ(*back, s);
  // An older version's record: no repo, no tags_known, no froms or landed.
  auto older = read_seen_text(R"({"looked":5,"tips":{"main":"c"},"tags":{}})");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->repo, "");
  // A missing `tags_known` stays without a value instead of reading as false, so an older record
  // can be told from one that says the tags are not known.
  EXPECT_FALSE(older->tags_known.has_value());
  // A field of the wrong type makes the whole record unreadable; it is not replaced by a default.
  EXPECT_FALSE(read_seen_text(R"({"looked":"soon"})"));
  EXPECT_FALSE(read_fires_text("{not json"));

  EventRun r;
  r.repo = "acme/app";
  r.file = "main";
  r.to = "main";
  r.event = "push";
  r.sha = "c1";
  r.state = "red";
  r.blocks = true;
  r.checks = {{"lint", "red"}, {"unit", "green"}};
  r.reds = {"lint"};
  r.at = 9;
  r.secs = 2;
  const std::string run = write_event_run(r);
  // The exact text pins the field order and shows that empty fields such as `why` and `backend`
  // are written too.
  EXPECT_EQ(run, R"({"repo":"acme/app","file":"main","to":"main","event":"push","sha":"c1","state":"red",)"
                 R"("blocks":true,"checks":[["lint","red"],["unit","green"]],"reds":["lint"],"why":"","backend":"",)"
                 R"("at":9,"secs":2})");
  EXPECT_EQ(read_event_run_text(run), r);
}

TEST(TriggerRecords, AGreenVerdictLiftsABlockingRedOnlyWhenEveryRedCheckPassedInIt) {
  EventRun blocking;
  blocking.state = "red";
  blocking.blocks = true;
  blocking.reds = {"lint", "e2e"};
  auto verdict = [](bool green, std::vector<std::pair<std::string, std::string>> checks) {
    core::MoveVerdict v;
    v.green = green;
    v.checks = std::move(checks);
    return std::optional<core::MoveVerdict>(v);
  };
  EXPECT_TRUE(covers_blocking_run(verdict(true, {{"lint", "reused"}, {"e2e", "green"}}), blocking));
  // A check may be listed more than once: `lint` is red and then green here, and the one pass is
  // enough to cover it.
  EXPECT_TRUE(covers_blocking_run(verdict(true, {{"lint", "red"}, {"lint", "green"}, {"e2e", "reused"}}), blocking));
  EXPECT_FALSE(covers_blocking_run(verdict(false, {{"lint", "reused"}, {"e2e", "green"}}), blocking));
  // `not affected` means that e2e gave no pass in this verdict, so it cannot lift e2e's red, even
  // though the verdict as a whole is green.
  EXPECT_FALSE(covers_blocking_run(verdict(true, {{"lint", "green"}, {"e2e", "not affected"}}), blocking));
  EXPECT_FALSE(covers_blocking_run(verdict(true, {}), blocking));
  EXPECT_FALSE(covers_blocking_run(std::nullopt, blocking));
  // Counting as red and covering a red are not opposites: `not affected` does not count as red
  // below, yet it did not cover a red check above.
  for (std::string_view w : {"red", "blocked", "judged nothing", "blocked by target", "blocked behind target", "config",
                             "not run: doomed"})
    EXPECT_TRUE(outcome_counts_red(w)) << w;
  for (std::string_view w : {"green", "reused", "not affected", "standing", "flaky", "quarantined", "as on the target"})
    EXPECT_FALSE(outcome_counts_red(w)) << w;
}

// ---- the look and the queue --------------------------------------------------------

class TriggerLookTest : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    repo.repo = "acme/app";
    repo.config = ConfigSource::target;
    repo.targets = {"main"};
    work.emplace(testing::GitRepo::init());
    // The mirror sits where the service looks for it, and the tests push into it directly. A look
    // therefore sees exactly what a test pushed, with no forge or fetch in between.
    mirror = repo_mirror_path(*service, repo.repo);
    std::filesystem::create_directories(mirror);
    testing::run_git_in(mirror, {"init", "-q", "--bare"});
  }
  // main with the branch files given, pushed to the mirror; its new tip.
  std::string commit_main(const std::map<std::string, std::optional<std::string>>& files) {
    // A file given without contents is removed by the commit; the broken branch file is taken away
    // like this further down.
    const std::string id = work->commit_files(files, "change");
    work->git({"push", "-q", "-f", mirror.string(), "+HEAD:refs/heads/main"});
    return id;
  }
  std::string push_main(const std::string& what) { return commit_main({{"README", what + "\n"}}); }
  // `on` is pasted into the `on:` map, so it must be indented by two spaces and end with a
  // newline, or `checks:` would run into it. Empty text leaves the move checks alone.
  std::string file_with(const std::string& on) {
    return fmt::format(
        "to: main\non:\n  move: [unit, other]\n{}checks:\n  unit: {{run: 'true'}}\n  other: {{run: 'true'}}\n", on);
  }
  Seen seen() {
    // A failed read is reported as a test failure but still returns an empty record, so the
    // calling test goes on instead of reading through an error.
    auto at = read_seen(ts(), repo.repo);
    EXPECT_TRUE(at) << at.error().to_string();
    return at ? at->seen : Seen{};
  }
  // Sets the last look back by `secs`.
  void looked_ago(uint64_t secs) {
    // The record is read, changed and written back so that the tips and tags stay known; writing a
    // fresh one would turn the next look into a first look.
    Seen s = seen();
    s.looked = core::now_unix_secs() - secs;
    write_key(seen_key(repo.repo), write_seen(s));
  }
  std::vector<Fire> queued() { return queued_fires(*service, repo.repo); }
  // For looks that must succeed. Tests that expect a problem call `look_at_events` themselves and
  // check its error.
  void look() {
    Status looked = look_at_events(*service, repo);
    EXPECT_TRUE(looked) << looked.error().to_string();
  }

  Repo repo;
  std::optional<testing::GitRepo> work;
  std::filesystem::path mirror;
};

TEST_F(TriggerLookTest, AFirstLookFiresNothingAPushFiresOnceAndTheQueuesOwnLandingNever) {
  const std::string c1 = commit_main({{".ci/default.yaml", file_with("  push: [unit]\n")}});
  work->git({"tag", "v1"});
  work->git({"push", "-q", mirror.string(), "refs/tags/v1"});
  look();
  EXPECT_TRUE(queued().empty());
  EXPECT_GT(seen().looked, 0u);
  EXPECT_EQ(seen().tips.at("main"), c1);
  EXPECT_EQ(seen().repo, "acme/app");

  const std::string c2 = push_main("two");
  look();
  EXPECT_EQ(queued(), (std::vector<Fire>{{"default", "main", "main", "push", "", c2}}));
  look();
  EXPECT_EQ(queued().size(), 1u) << "an unmoved tip fires nothing more";

  // A tip the queue landed fires no push; a later push replaces the queued one.
  const std::string c3 = push_main("three");
  // The note has to be there before the look: it is what tells the queue's own landing c3 from
  // somebody's push. The second call checks that a repeated note adds no duplicate.
  ASSERT_TRUE(note_landed_commit(ts(), repo.repo, "main", c3));
  ASSERT_TRUE(note_landed_commit(ts(), repo.repo, "main", c3));
  EXPECT_EQ(seen().landed.at("main"), std::vector<std::string>{c3}) << "noted once";
  look();
  // The landed tip adds no fire and leaves the queued one alone, so that one still names c2 and
  // not the newer c3.
  EXPECT_EQ(queued(), (std::vector<Fire>{{"default", "main", "main", "push", "", c2}}));
  const std::string c4 = push_main("four");
  look();
  EXPECT_EQ(queued(), (std::vector<Fire>{{"default", "main", "main", "push", "", c4}}));
  // The queue is kept in its file too.
  auto kept = read_fires_text(read_key(pending_key(repo.repo)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, queued());
}

TEST_F(TriggerLookTest, TagHooksTakeABaselineFirstThenANewTagFiresWithItsCommit) {
  commit_main({{".ci/default.yaml", file_with("  push: [unit]\n")}});
  work->git({"tag", "old"});
  work->git({"push", "-q", mirror.string(), "refs/tags/old"});
  look();
  // Tag hooks added: the next look takes the baseline and fires no tag.
  commit_main({{".ci/default.yaml", file_with("  tag: [{checks: [unit], tags: ['v*']}]\n")}});
  look();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(seen().tags_known, std::optional<bool>(true));
  // An annotated tag fires with the commit it names; a tag the globs leave
  // out fires nothing.
  const std::string tagged = push_main("release");
  // An annotated tag is an object with an id of its own, so the fire must carry the commit behind
  // it. w3 sits on the same commit, which leaves its name as the sole reason it does not fire.
  work->git({"tag", "-a", "-m", "release", "v2"});
  work->git({"tag", "w3"});
  work->git({"push", "-q", mirror.string(), "refs/tags/v2", "refs/tags/w3"});
  look();
  // main moved in this step as well, but the branch file no longer has a push hook, so the tag is
  // the single fire.
  EXPECT_EQ(queued(), (std::vector<Fire>{{"default", "main", "main", "tag", "v2", tagged}}));
}

TEST_F(TriggerLookTest, ASchedulePassedTwiceWhileDownFiresOnceAndABrokenFileIsAProblem) {
  const std::string tip =
      commit_main({{".ci/default.yaml", file_with("  schedule: [{checks: [unit], cron: '0 3 * * *'}]\n")}});
  look();
  EXPECT_TRUE(queued().empty()) << "the first look fires no schedule";
  // Down for 50 hours: 03:00 passed twice (or three times); one fire.
  looked_ago(50 * 3600);
  look();
  EXPECT_EQ(queued(), (std::vector<Fire>{{"default", "main", "main", "schedule", "0 3 * * *", tip}}));

  // A branch file that does not parse though it has events: the look fails
  // with its problem, after it wrote its record.
  commit_main({{".ci/broken.yaml", "to: main\non:\n  move: [unit]\n  push: [unit]\nchecks: 7\n"}});
  const uint64_t before = seen().looked;
  looked_ago(0);
  auto looked = look_at_events(*service, repo);
  ASSERT_FALSE(looked);
  // The problem begins with the branch and path of the file. The parser's own words come after the
  // colon and are left out of the comparison.
  EXPECT_TRUE(looked.error().to_string().starts_with("main:.ci/broken.yaml does not parse, so its events never fire: "))
      << looked.error().to_string();
  EXPECT_GE(seen().looked, before);
  // The step keeps the failure for the alarms until a look succeeds.
  events_step(*service, repo);
  // Keeps just the alarms about events, since the report covers the whole service and may hold
  // others.
  const auto mine = [&] {
    std::vector<Alarm> out;
    for (const Alarm& a : alarms_report(*service))
      if (a.name == "event.error") out.push_back(a);
    return out;
  };
  auto errors = mine();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].subject, service->tenant + " acme/app: its events");
  EXPECT_TRUE(errors[0].detail.starts_with("the events could not be looked at: main:.ci/broken.yaml does not parse"))
      << errors[0].detail;
  // With the broken file gone the next step's look succeeds, and that success is what clears the
  // kept failure and its alarm.
  commit_main({{".ci/broken.yaml", std::nullopt}});
  events_step(*service, repo);
  EXPECT_TRUE(mine().empty());
}

TEST_F(TriggerLookTest, ATargetGoneFromTheMirrorIsPassedOverAndKeepsItsTip) {
  // The branch files live on main and send moves to release.
  repo.config = ConfigSource::branch;
  // The place the branch files are read from and the target they send to differ here. Tips are
  // kept for the target, so release gets one, and main, which merely holds the files, gets none.
  repo.config_branch = "main";
  commit_main(
      {{".ci/default.yaml", "to: release\non:\n  move: [unit]\n  push: [unit]\nchecks:\n  unit: {run: 'true'}\n"}});
  work->git({"push", "-q", mirror.string(), "+HEAD:refs/heads/release"});
  const std::string tip = work->rev("HEAD");
  look();
  EXPECT_EQ(seen().tips.at("release"), tip);
  // Deletes the ref in the mirror itself. The look after it must still succeed: a missing target
  // is neither a problem nor a push, and its last known tip stays in the record.
  testing::run_git_in(mirror, {"update-ref", "-d", "refs/heads/release"});
  look();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(seen().tips.at("release"), tip);
  EXPECT_EQ(seen().tips.count("main"), 0u);
}

TEST_F(TriggerLookTest, AnUnregisteredUpstreamFiresNothingAndARegisteredOneFiresOnItsSecondLook) {
  commit_main({{".ci/default.yaml", file_with("  upstream: [{checks: [unit], from: 'acme/lib@v*'}]\n")}});
  look();
  look();
  EXPECT_TRUE(queued().empty());
  // Had the pattern been noted while acme/lib was unknown, the look after its registration would
  // count as a second one and could fire for refs that were there from the start.
  EXPECT_EQ(seen().froms, std::vector<std::string>{}) << "an unregistered upstream is not looked at";

  // acme/lib registered, with its mirror.
  auto lib = new_repo("acme/lib");
  ASSERT_TRUE(lib);
  ASSERT_TRUE(save_repo(ts(), *lib, std::nullopt));
  testing::GitRepo lib_work = testing::GitRepo::init();
  lib_work.commit_files({{"lib", "1\n"}}, "lib");
  // v1 is a branch here and not a tag, so the pattern `v*` has to match branches of the upstream
  // too.
  lib_work.git({"branch", "v1"});
  const std::filesystem::path lib_mirror = repo_mirror_path(*service, "acme/lib");
  std::filesystem::create_directories(lib_mirror);
  testing::run_git_in(lib_mirror, {"init", "-q", "--bare"});
  lib_work.git({"push", "-q", lib_mirror.string(), "+refs/heads/v1:refs/heads/v1"});
  look();
  EXPECT_TRUE(queued().empty()) << "the first look at an upstream takes its baseline";
  // `froms` lists the patterns that have had their baseline look; from now on a changed ref under
  // one of them fires.
  EXPECT_EQ(seen().froms, std::vector<std::string>{"acme/lib@v*"});
  // An upstream fire runs on this repo's own target, so the expected commit is the tip of
  // acme/app's main and not the new commit in acme/lib.
  const std::string tip = work->rev("main");
  lib_work.commit_files({{"lib", "2\n"}}, "lib 2");
  lib_work.git({"push", "-q", "-f", lib_mirror.string(), "+HEAD:refs/heads/v1"});
  look();
  // The fire names the ref that moved, `acme/lib@v1`, and not the pattern `acme/lib@v*` that
  // matched it.
  EXPECT_EQ(queued(), (std::vector<Fire>{{"default", "main", "main", "upstream", "acme/lib@v1", tip}}));
}

TEST_F(TriggerLookTest, APendingFileThatDoesNotParseIsAnEmptyQueueAndIsOverwritten) {
  // The text breaks off inside an object, so it is not valid JSON. An unreadable queue must not
  // stop later fires from being kept, so the next write replaces the file.
  write_key(pending_key(repo.repo), "[{\"file\": 3}");
  EXPECT_TRUE(queued().empty());
  const Fire f{"default", "main", "main", "push", "", "c1"};
  ASSERT_TRUE(queue_fires(*service, repo.repo, {f}));
  EXPECT_EQ(read_fires_text(read_key(pending_key(repo.repo))), std::vector<Fire>{f});
}

TEST_F(TriggerLookTest, FiresOfOneEntryWaitForTheFirstAndAPauseHoldsEveryFire) {
  const Fire one{"main", "main", "main", "tag", "release-1", "c1"};
  const Fire two{"main", "main", "main", "tag", "release-2", "c2"};
  const Fire push{"main", "main", "main", "push", "", "c3"};
  ASSERT_TRUE(queue_fires(*service, repo.repo, {one, two, push}));
  // Returns the reason a fire waits, or an empty string if no note is kept for its label. The text
  // is copied while the lock is held, so it can be compared after the lock is gone.
  auto note = [&](const Fire& f) {
    auto notes = service->fire_waits.lock();
    auto it = notes->find({repo.repo, fire_label(f)});
    return it == notes->end() ? std::string() : it->second.why;
  };
  // No machine takes a job here: the first of the entry waits on admission
  // (a note of the jobs module), the second behind it.
  start_queued_fires(*service, repo);
  // An empty note for `one` and `push` shows that neither is held by the entry rule: `push` has
  // the entry `main: push` and does not stand behind the two tags. `two` shares `main: tag` with
  // `one` and has to wait for it.
  EXPECT_EQ(note(one), "");
  EXPECT_EQ(note(two), "`main: tag release-1` of the same entry goes first (they keep one result): this one runs when "
                       "it ends");
  EXPECT_EQ(note(push), "");
  EXPECT_EQ(queued().size(), 3u);

  // A job of the same label in the table: the fire waits for its end.
  {
    // The job is put into the table by hand. Its `move` holds the fire's label, and together with
    // the repo, target and kind this makes it look like a running job of `push`.
    JobEntry job;
    job.repo = repo.repo;
    job.move = fire_label(push);
    job.spec.target = "main";
    job.spec.kind = kJobKindTriggered;
    (*service->jobs.lock())[77] = std::move(job);
  }
  start_queued_fires(*service, repo);
  EXPECT_EQ(note(push), "`main: push` is running: this one runs when it ends");
  // The lock is a temporary that ends with this statement, so the service can take it again in the
  // next call. The made-up job must go, or `push` would still have it to wait for.
  service->jobs.lock()->clear();

  // The file `pause` in the home directory holds back every fire. Its reason replaces the earlier
  // notes, even that of `two`, which would have to wait anyway.
  std::ofstream(home / "pause") << "\n";
  start_queued_fires(*service, repo);
  for (const Fire& f : {one, two, push})
    EXPECT_EQ(note(f), "paused for a few seconds: an update is swapping the daemon") << fire_label(f);
  std::filesystem::remove(home / "pause");

  // Put back: ahead of the first fire of its entry, so it keeps its place;
  // a label queued already leaves the queue as it is; with none of its
  // entry queued it goes to the end.
  const Fire three{"main", "main", "main", "tag", "release-3", "c4"};
  // `two` is still queued, so putting it back changes nothing: no duplicate and no change of
  // place.
  requeue_fire(*service, repo.repo, two);
  EXPECT_EQ(queued(), (std::vector<Fire>{one, two, push}));
  // The first queued fire of the entry `main: tag` is `one`, so `three` goes right before it and
  // would run first of its entry.
  requeue_fire(*service, repo.repo, three);
  EXPECT_EQ(queued(), (std::vector<Fire>{three, one, two, push}));
  const Fire nightly{"nightly", "main", "main", "schedule", "@daily", "c5"};
  requeue_fire(*service, repo.repo, nightly);
  EXPECT_EQ(queued().back(), nightly);
}

// A daemon killed while a fire's job ran leaves the fire among the started
// marks: with no job for it in the table, it is put back, unless its result
// was booked (after its start, of its commit and event) before the kill.
TEST_F(TriggerLookTest, AStartedFireWhoseJobIsGoneRunsAgainUnlessItsResultWasBooked) {
  const Fire booked{"default", "main", "main", "push", "", "c1"};
  const Fire lost{"default", "main", "main", "tag", "v1", "c2"};
  // Both fires are marked as started at 100, and the job table is empty, as it is after a restart.
  // The records written below decide which of them is put back.
  write_key(started_key(repo.repo), write_started({{booked, 100}, {lost, 100}}));
  EventRun done;
  done.repo = repo.repo;
  done.file = "default";
  done.to = "main";
  done.event = "push";
  done.sha = "c1";
  done.state = "green";
  // 130 is later than the start at 100, and commit and event match the fire, so this counts as the
  // result of that very run and the fire is dropped.
  done.at = 130;
  write_key(event_run_key(repo.repo, "main", "default: push"), write_event_run(done));
  EventRun running = done;
  running.event = "tag v1";
  running.sha = "c2";
  // A record that still says running is no result, though its time 101 is also after the start, so
  // the tag fire goes back into the queue.
  running.state = "running";
  running.at = 101;
  write_key(event_run_key(repo.repo, "main", "default: tag"), write_event_run(running));
  start_queued_fires(*service, repo);
  EXPECT_EQ(queued(), std::vector<Fire>{lost});
  // Both marks are gone, the booked fire's as well as the lost one's, and the file is removed
  // instead of being left with an empty list. Otherwise the next start would look at them again.
  EXPECT_TRUE(started_fires(*service, repo.repo).empty());
  EXPECT_FALSE(has_key(started_key(repo.repo)));
}

// ---- a fire's run ---------------------------------------------------------------------

class TriggeredRunTest : public TriggerLookTest {
 protected:
  void SetUp() override {
    TriggerLookTest::SetUp();
    write_key("config/backends.yaml", "backends:\n  a: {kind: brindlow, key_secret: RUNNER_KEY}\n");
    // The judge is replaced so that no check really runs. It notes the move, calls `during` while
    // the run is still open, and then gives `answer` if one is set, or else a green result at the
    // commit it was asked about.
    set_move_judge(*service, [this](const JudgedMove& m, const JudgeResources&, const EarlyRedHook*,
                                    const LogSink& sink) -> Result<Judgement> {
      asked.push_back(m);
      if (during) during();
      if (answer) return *answer;
      Judgement j;
      j.commit = m.head;
      j.green = true;
      j.backend = "a";
      j.checks = {JudgeCheck{"unit", CheckState::green, {}}};
      sink("~ all good");
      j.notes = {"~ all good"};
      return j;
    });
    tip = commit_main({{".ci/main.yaml",
                        "to: main\non:\n  move: [unit]\n  push: [{checks: [unit], blocks: true}]\nchecks:\n"
                        "  unit: {run: 'true'}\n"}});
  }
  // Runs the fire directly, past the queue and its admission, so these tests see just the judging
  // and the booking. The log lines of the run are collected in `log`.
  Status run(const Fire& f) {
    const JobHandle handle(service, 1);
    return finish_triggered_run(*service, repo, f, mirror, handle, [this](std::string_view l) { log.emplace_back(l); });
  }
  // The record is found by target and entry and not by commit, so two fires of `main: push` at
  // different commits read the same record.
  std::optional<EventRun> record(const Fire& f) {
    return read_event_run_text(read_key(event_run_key(repo.repo, f.to, fire_entry(f))));
  }
  Judgement red() {
    Judgement j;
    j.green = false;
    j.backend = "a";
    // `other` is there to check that an unaffected check is not listed among the reds.
    j.checks = {JudgeCheck{"unit", CheckState::red, {}}, JudgeCheck{"other", CheckState::not_affected, {}}};
    j.notes = {"✗ unit"};
    return j;
  }

  std::vector<JudgedMove> asked;
  // Three cases: not set means the default green result, a judgement is returned as it is, and an
  // error stands for a judge that failed or has to wait.
  std::optional<Result<Judgement>> answer;
  std::function<void()> during;
  std::vector<std::string> log;
  std::string tip;
};

TEST_F(TriggeredRunTest, APushRunIsJudgedAtItsCommitAndItsResultKept) {
  const Fire f{"main", "main", "main", "push", "", tip};
  ASSERT_TRUE(run(f));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].head, tip);
  // Head and target are the same commit: the push is already on the target, so there is nothing to
  // merge.
  EXPECT_EQ(asked[0].to_sha, tip);
  EXPECT_EQ(asked[0].event, config::Event::push());
  EXPECT_EQ(asked[0].branch_file_branch, std::optional<std::string>("main"));
  EXPECT_EQ(log.front(), fmt::format("on push at {}", tip.substr(0, 12)));
  auto r = record(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, "green");
  EXPECT_TRUE(r->blocks) << "its branch file says a red push blocks";
  EXPECT_EQ(r->checks, (std::vector<std::pair<std::string, std::string>>{{"unit", "green"}}));
  EXPECT_TRUE(r->reds.empty());
  EXPECT_EQ(r->why, "~ all good");
  EXPECT_EQ(r->backend, "a");
  EXPECT_EQ(r->sha, tip);
  EXPECT_EQ(r->event, "push");
}

TEST_F(TriggeredRunTest, ABlockingRedStaysHeldWhileItRunsAgainAndAGreenLiftsIt) {
  const Fire f{"main", "main", "main", "push", "", tip};
  answer = red();
  ASSERT_TRUE(run(f));
  ASSERT_EQ(record(f)->state, "red");
  EXPECT_EQ(record(f)->reds, std::vector<std::string>{"unit"});
  const std::string next = push_main("fix");
  const Fire again{"main", "main", "main", "push", "", next};
  std::optional<EventRun> while_running;
  // Reads the record from inside the judge, the one moment at which a run has begun and has no
  // result yet.
  during = [&] { while_running = record(again); };
  answer.reset();
  ASSERT_TRUE(run(again));
  ASSERT_TRUE(while_running);
  // The state stays red and does not become running. Otherwise the hold would be lifted for as
  // long as the new run takes, before anything had passed.
  EXPECT_EQ(while_running->state, "red");
  EXPECT_TRUE(while_running->blocks);
  EXPECT_EQ(while_running->reds, std::vector<std::string>{"unit"});
  EXPECT_EQ(while_running->why, fmt::format("running again at {}", next.substr(0, 12)));
  EXPECT_EQ(record(again)->state, "green");
  EXPECT_TRUE(record(again)->reds.empty());
}

TEST_F(TriggeredRunTest, ARunThatMustWaitLeavesTheRecordAsItWasAndPutsTheFireBackFirst) {
  const Fire f{"main", "main", "main", "push", "", tip};
  ASSERT_TRUE(run(f));
  const std::string before = read_key(event_run_key(repo.repo, "main", "main: push"));
  const Fire later{"main", "main", "main", "push", "", push_main("later")};
  const Fire tag{"main", "main", "main", "tag", "v9", tip};
  ASSERT_TRUE(queue_fires(*service, repo.repo, {tag}));
  answer = Result<Judgement>(core::fail_with(core::Waiting{"busy", "busy", {}}));
  auto waited = run(later);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(error_is_waiting(waited.error()));
  // Comparing the stored text and not single fields shows that nothing of the waiting run is left
  // in it, not even its commit or a running state.
  EXPECT_EQ(read_key(event_run_key(repo.repo, "main", "main: push")), before);
  // The queued tag belongs to another entry, so the push is put at the end. A fire that is put
  // back goes ahead of its own entry's fires and does not overtake others.
  EXPECT_EQ(queued(), (std::vector<Fire>{tag, later}));
  // A first run that must wait leaves no record at all.
  const Fire nightly{"main", "main", "main", "schedule", "@daily", tip};
  ASSERT_FALSE(run(nightly));
  EXPECT_FALSE(has_key(event_run_key(repo.repo, "main", "main: schedule @daily")));
}

TEST_F(TriggeredRunTest, AFirstRunThatFailsIsAnErrorALaterFailureKeepsTheResult) {
  const Fire f{"main", "main", "main", "push", "", tip};
  answer = Result<Judgement>(core::fail_with(core::Config{"the runner fell over"}));
  ASSERT_FALSE(run(f));
  auto first = record(f);
  ASSERT_TRUE(first);
  // With no earlier result to keep, the failure itself becomes the record, so the entry does not
  // stay without one.
  EXPECT_EQ(first->state, "error");
  EXPECT_EQ(first->why, "error: the runner fell over");
  answer = red();
  ASSERT_TRUE(run(f));
  const EventRun judged = *record(f);
  answer = Result<Judgement>(core::fail_with(core::Config{"the runner fell over"}));
  ASSERT_FALSE(run(f));
  EventRun kept = *record(f);
  // Now there is a judged result, and a failed run says nothing about the checks, so the failure
  // goes into `why` alone.
  EXPECT_EQ(kept.why, fmt::format("could not run again at {}: error: the runner fell over", tip.substr(0, 12)));
  // Setting `why` back lets one comparison cover all the other fields: state, reds, commit and
  // times must be those of the judged run.
  kept.why = judged.why;
  EXPECT_EQ(kept, judged);
}

TEST_F(TriggeredRunTest, TwoRecordsOfOtherEntriesUnderBothKeysRefuseTheRun) {
  const Fire f{"main", "main", "main", "push", "", tip};
  EventRun other;
  other.repo = "acme/other";
  other.file = "x";
  other.to = "main";
  other.event = "push";
  // The records under both the hashed and the older key name another repo and file, so neither
  // belongs to this fire, and booking its result would overwrite somebody else's.
  write_key(event_run_key(repo.repo, "main", "main: push"), write_event_run(other));
  write_key(older_event_run_key(repo.repo, "main", "main: push"), write_event_run(other));
  auto refused = run(f);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("{} and {} hold other events' results: this one is not run",
                        older_event_run_key(repo.repo, "main", "main: push"),
                        event_run_key(repo.repo, "main", "main: push")));
  // The refusal comes before the judge is asked, so no work is done for a result that could not be
  // kept.
  EXPECT_TRUE(asked.empty());
}

}  // namespace halvorix::daemon::triggered_runs_test
