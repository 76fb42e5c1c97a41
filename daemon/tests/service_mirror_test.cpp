// A repo's bare mirror: made, repaired and pointed at the forge's default
// branch by each sync.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/file_read.hpp"
#include "core/clock.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/ref_watch.hpp"
#include "daemon/tests/cloned_forge.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "forge/client_factory.hpp"
#include "forge/github_client.hpp"
#include "forge/transport.hpp"
#include "testing/fake_github.hpp"
#include "service_fixture.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon::service_mirror_test {

using service_test::ServiceTest;

// The whole file as text. A missing file, a failed read and an empty file all give "", so a caller
// sees a bad read only through what it expects of the text.
std::string file_text(const std::filesystem::path& path) {
  auto bytes = base::read_file_if_exists(path);
  return bytes && *bytes ? std::string(**bytes) : std::string();
}

// One registered repo, acme/app, whose remote is a bare repository on disk, and a running service
// that mirrors it. Tests change the remote or the mirror's own config, call sync() and read the
// result back with in_mirror().
class MirrorTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The pointer goes into the fixture's `remotes` map, whose nodes stay in place when others are
    // added, so it holds for the whole test.
    remote = &add_remote_repo("acme/app");
    // Read back from the store, so the syncs use the record as it was saved. The two dereferences
    // unwrap the result and then the optional; add_repo has already checked that the repo is
    // found.
    repo = **find_repo(ts(), "acme/app");
    service = start();
  }
  Result<std::filesystem::path> sync() { return sync_repo_mirror(*service, repo, ForgeConnection{forge, {}}); }
  // Gives git's output without its trailing newlines. The exit status is not looked at: a command
  // that fails mostly shows as an empty string, and a failed config change only in a later check.
  std::string in_mirror(const std::vector<std::string>& args) {
    auto run = testing::run_git_in(mirror("acme/app"), args);
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  service_test::Remote* remote = nullptr;
  Repo repo;
};

TEST_F(MirrorTest, MakesTheMirrorAndRepairsItsOriginAndRefspec) {
  // A folder left without HEAD is initialised in place.
  std::filesystem::create_directories(mirror("acme/app"));
  auto path = sync();
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  EXPECT_EQ(*path, mirror("acme/app"));
  // Branches land under the same names as on the forge, not under refs/remotes, which is what the
  // refspec checked next asks for.
  EXPECT_EQ(in_mirror({"rev-parse", "refs/heads/main"}), remote->work.rev());
  EXPECT_EQ(in_mirror({"config", "--get-all", "remote.origin.fetch"}), "+refs/heads/*:refs/heads/*");

  // An old origin gets set-url; a refspec of another form is replaced whole.
  in_mirror({"remote", "set-url", "origin", "file:///nowhere.git"});
  // Together with the next line this leaves two fetch values, neither of them the wanted one. As
  // --get-all prints every value, the single line expected after the sync shows that both are
  // gone.
  in_mirror({"config", "--replace-all", "remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*"});
  in_mirror({"config", "--add", "remote.origin.fetch", "+refs/tags/*:refs/tags/*"});
  ASSERT_TRUE(sync().has_value());
  EXPECT_EQ(in_mirror({"remote", "get-url", "origin"}), remote->url());
  EXPECT_EQ(in_mirror({"config", "--get-all", "remote.origin.fetch"}), "+refs/heads/*:refs/heads/*");

  // The config file as git wrote it reads without git, and says the same.
  auto origin = plain_mirror_origin(file_text(mirror("acme/app") / "config"));
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->urls, std::vector<std::string>{remote->url()});
  EXPECT_EQ(origin->refspecs, std::vector<std::string>{"+refs/heads/*:refs/heads/*"});

  // A URL that only git reads rightly (quoted) is still found wrong and set.
  in_mirror({"config", "remote.origin.url", "file:///nowhere.git # old"});
  // git puts quotes round a value that holds a `#`, and the plain reader gives no answer for
  // quotes. Without this check the sync below might be tested on the plain path again.
  ASSERT_FALSE(plain_mirror_origin(file_text(mirror("acme/app") / "config")).has_value());
  ASSERT_TRUE(sync().has_value());
  EXPECT_EQ(in_mirror({"remote", "get-url", "origin"}), remote->url());
}

TEST(PlainMirrorOrigin, OnlyThePlainShapeIsRead) {
  // `plain` false means the reader gives no answer at all; `urls` and `other` are compared only
  // when it gives one.
  struct Case {
    const char* config;
    bool plain;
    std::vector<std::string> urls;
    bool other = false;  // settings beyond the core ones and the origin's URL and refspecs
  };
  // Used only doubled, at the end of the test.
  const std::string origin = "[remote \"origin\"]\n\turl = https://f/a.git\n\tfetch = +refs/heads/*:refs/heads/*\n";
  // Section and key names match in any case, as in git ("Remote", "URL"), but a quoted name is
  // exact, so "Origin" is another remote and only counts as another setting. Includes are refused
  // because they can bring in settings this text does not show. Comments, quotes, `url=x` without
  // spaces and CRLF line ends are valid to git, yet refused rather than half read.
  for (const Case& c : {
           Case{"[core]\n\tbare = true\n", true, {}},
           Case{"[remote \"other\"]\n\turl = x\n[Remote \"origin\"]\n\tURL = y\n", true, {"y"}, true},
           Case{"[remote \"Origin\"]\n\turl = x\n", true, {}, true},
           Case{"[core]\n\tbare = true\n[http]\n\tsslVerify = false\n", true, {}, true},
           Case{"[remote \"origin\"]\n\turl = x\n\tproxy = y\n", true, {"x"}, true},
           Case{"[include]\n\tpath = more\n", false, {}},
           Case{"[includeIf \"gitdir:/x\"]\n\tpath = more\n", false, {}},
           Case{"[remote.origin]\n\turl = x\n", false, {}},
           Case{"# a comment\n", false, {}},
           Case{"[remote \"origin\"]\n\turl = \"x\"\n", false, {}},
           Case{"[remote \"origin\"]\n\turl = x ; note\n", false, {}},
           Case{"[remote \"origin\"]\n\turl=x\n", false, {}},
           Case{"[remote \"origin\"]\r\n\turl = x\r\n", false, {}},
       }) {
    auto got = plain_mirror_origin(c.config);
    ASSERT_EQ(got.has_value(), c.plain) << c.config;
    if (got) {
      EXPECT_EQ(got->urls, c.urls) << c.config;
      EXPECT_EQ(got->other_settings, c.other) << c.config;
    }
  }
  // git adds up the values of a section that appears twice. The reader keeps both URLs and both
  // refspecs, so a caller can see that the origin is not the single one it wants.
  auto both = plain_mirror_origin(origin + origin);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->urls.size(), 2u);
  EXPECT_EQ(both->refspecs.size(), 2u);
}

TEST_F(MirrorTest, FollowsTheForgesDefaultBranchWhenItsNameIsSafe) {
  // Makes `trunk` exist on the remote while the remote's HEAD stays on main, so the first sync has
  // a second branch it must not follow.
  remote->push_commit("trunk");
  ASSERT_TRUE(sync().has_value());
  EXPECT_EQ(in_mirror({"symbolic-ref", "HEAD"}), "refs/heads/main");

  // Only the remote's HEAD changes and no branch moves, so the sync has to notice the default
  // branch by itself.
  remote->bare.git({"symbolic-ref", "HEAD", "refs/heads/trunk"});
  ASSERT_TRUE(sync().has_value());
  EXPECT_EQ(in_mirror({"symbolic-ref", "HEAD"}), "refs/heads/trunk");

  // A default branch named like an option leaves HEAD as it was.
  remote->bare.git({"update-ref", "refs/heads/-x", remote->work.rev()});
  remote->bare.git({"symbolic-ref", "HEAD", "refs/heads/-x"});
  ASSERT_TRUE(sync().has_value());
  EXPECT_EQ(in_mirror({"symbolic-ref", "HEAD"}), "refs/heads/trunk");
}

TEST_F(MirrorTest, AFailedFetchNamesTheRepo) {
  // A path under the fresh home where nothing was ever made, so the fetch itself is what fails.
  forge->set_url("acme/app", "file://" + (home / "missing.git").string());
  auto path = sync();
  ASSERT_FALSE(path.has_value());
  // Only the start is compared, since what follows are git's own words.
  EXPECT_TRUE(path.error().to_string().starts_with("fetching acme/app: git fetch -q --prune origin failed: "))
      << path.error().to_string();
}

TEST_F(MirrorTest, AJudgementNotesWhatItsChangeTouched) {
  ASSERT_TRUE(sync().has_value());
  const std::string base = remote->work.rev();
  // The base was read before this push, so base and head differ by exactly one commit. The sync
  // after it brings the head into the mirror, where the two are compared.
  const std::string head = remote->push_commit("feat");
  ASSERT_TRUE(sync().has_value());
  const std::string facts_key = fmt::format("facts/{}.ndjson", core::format_day(core::now_unix_secs()));

  // Without a base (or a head) nothing is noted.
  note_touch_fact(*service, repo, "main", head, "");
  // The day's file may be missing or hold facts of other kinds; only a touch fact would be wrong
  // here.
  EXPECT_EQ(read_key(facts_key).find("\"touch\""), std::string::npos);

  note_touch_fact(*service, repo, "main", head, base);
  nlohmann::json fact;
  std::istringstream lines(read_key(facts_key));
  // Other facts can share the file, so each line is parsed and the last touch fact is kept. If
  // there is none, `fact` stays null and the ASSERT below stops the test.
  for (std::string line; std::getline(lines, line);)
    if (auto v = nlohmann::json::parse(line); v["kind"] == "touch") fact = v;
  ASSERT_TRUE(fact.is_object()) << read_key(facts_key);
  EXPECT_EQ(fact["id"], fmt::format("touch:acme/app:{}:{}", head, base));
  EXPECT_EQ(fact["kind"], "touch");
  EXPECT_EQ(fact["repo"], "acme/app");
  EXPECT_EQ(fact["change"], head);
  EXPECT_EQ(fact["actor"], "engine");
  EXPECT_EQ(fact["data"]["base"], base);
  EXPECT_EQ(fact["data"]["to"], "main");
  // push_commit names its files by a counter that starts at 0, so the first push adds "file-1",
  // whose one line gives status "A" and an `add` of 1.
  EXPECT_EQ(fact["data"]["paths"], nlohmann::json::array({"file-1"}));
  EXPECT_EQ(fact["data"]["touched"][0]["status"], "A");
  EXPECT_EQ(fact["data"]["touched"][0]["add"], 1);
}

// What a judgement's booking asks git after its runs (the judged tree, the
// files the head touched) is read ahead, while the runs go on: the booking
// then answers from what was read, though git could no longer be asked.
TEST_F(MirrorTest, TheBookingsGitAnswersCanBeReadAhead) {
  ASSERT_TRUE(sync().has_value());
  const std::string base = remote->work.rev();
  const std::string head = remote->push_commit("feat");
  ASSERT_TRUE(sync().has_value());
  const std::string tree = in_mirror({"rev-parse", head + "^{tree}"});
  const std::string facts_key = fmt::format("facts/{}.ndjson", core::format_day(core::now_unix_secs()));

  // The head is given twice because here the judged commit and the change's head are the same one.
  read_ahead_for_booking(*service, repo, head, head, base);
  // With the mirror renamed, git has no repository at that path, so the two answers below can only
  // come from what was read ahead.
  const std::filesystem::path away = mirror("acme/app").string() + ".away";
  std::filesystem::rename(mirror("acme/app"), away);
  auto kept = zazo::commit_tree_id(mirror("acme/app"), head);
  note_touch_fact(*service, repo, "main", head, base);
  // Put back before any check: a failing ASSERT leaves the test at once, and the mirror would stay
  // away.
  std::filesystem::rename(away, mirror("acme/app"));

  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  EXPECT_EQ(*kept, tree);
  nlohmann::json fact;
  std::istringstream lines(read_key(facts_key));
  for (std::string line; std::getline(lines, line);)
    if (auto v = nlohmann::json::parse(line); v["kind"] == "touch") fact = v;
  ASSERT_TRUE(fact.is_object()) << read_key(facts_key);
  EXPECT_EQ(fact["data"]["paths"], nlohmann::json::array({"file-1"}));
}

TEST(SafeRefNames, Table) {
  struct Case {
    const char* name;
    bool safe;
  };
  // A leading dash would read as an option and ".." as a range of revisions; git itself refuses a
  // part that starts with a dot. A slash or a single dot inside a name is fine, as in
  // "release/1.2".
  for (const Case& c : {Case{"main", true}, Case{"release/1.2", true}, Case{"", false}, Case{"-x", false},
                        Case{".hidden", false}, Case{"/abs", false}, Case{"a..b", false}})
    EXPECT_EQ(is_safe_ref_name(c.name), c.safe) << c.name;
}

// A repo on the fake GitHub, its mirror fetching over HTTPS with the
// forge's token and authority as the factory gives them to git.
class MirrorOverHttpTest : public plain_service_test::PlainServiceTest {
 protected:
  // The commit and the `develop` branch come before the clone, so that the bare repository served
  // by the fake has both branches.
  void SetUp() override {
    PlainServiceTest::SetUp();
    work.commit_files({{"README", std::string("one\n")}}, "first");
    work.branch("develop");
    bare.emplace(work.clone(true));
    // The default branch differs from the repo's target, main. A mirror whose HEAD is on develop
    // must therefore have learnt it from the forge, not from the repo's record.
    bare->git({"symbolic-ref", "HEAD", "refs/heads/develop"});
    gh.add_repo("acme/app");
    gh.serve_git("acme/app", bare->dir().string());
    client = std::make_shared<cloned_forge::ClonedForge>(forge::github_with_roots(
        gh.api_root(), gh.web_root(), gh.token(), forge::direct_transport(gh.ca_pem()), nullptr));
    client->set_url("acme/app", gh.web_root() + "/acme/app.git");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any git process reads it.
    std::ofstream(home / "forge-ca.pem") << gh.ca_pem();
    env = forge::git_token_env(gh.token());
    // git takes the authority as a file, while the forge client above was given the same
    // certificate as text.
    env.emplace_back("GIT_SSL_CAINFO", (home / "forge-ca.pem").string());
    repo.repo = "acme/app";
    repo.targets = {"main"};
  }
  std::filesystem::path mirror() const { return repo_mirror_path(*service, "acme/app"); }
  // `known` is the mirror's refs as read earlier. The tests pass null for the first sync, when
  // there is no mirror to read them from.
  Result<std::filesystem::path> sync(const MirrorRefs* known) {
    return sync_repo_mirror(*service, repo, ForgeConnection{client, env}, known);
  }
  std::string in_mirror(const std::vector<std::string>& args) const {
    std::string out = testing::run_git_in(mirror(), args).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The git requests since the last clear: those of the daemon's own
  // listing, and those of git.
  std::pair<size_t, size_t> own_and_git_requests() const {
    size_t own = 0, git = 0;
    for (const auto& r : gh.requests()) {
      auto agent = r.headers.find("user-agent");
      if (agent == r.headers.end()) continue;
      // This comparison must come first: the daemon's own agent also starts with "git/" and would
      // otherwise be counted as git's.
      if (agent->second == "git/halvorix") ++own;
      else if (agent->second.starts_with("git/")) ++git;
    }
    return {own, git};
  }

  testing::GitRepo work = testing::GitRepo::init();
  // Optional because it can only be cloned once SetUp has committed to `work`.
  std::optional<testing::GitRepo> bare;
  testing::FakeGitHub gh;
  std::shared_ptr<cloned_forge::ClonedForge> client;
  forge::GitEnv env;
  Repo repo;
};

// The sync lists the forge's refs itself: an unchanged forge costs two
// requests and no git at all; a moved branch is fetched.
TEST_F(MirrorOverHttpTest, TheSyncListsTheForgeWithoutGitAndFetchesWhatMoved) {
  ASSERT_TRUE(sync(nullptr)) << "first sync";
  EXPECT_EQ(in_mirror({"rev-parse", "refs/heads/main"}), work.rev("main"));
  EXPECT_EQ(in_mirror({"symbolic-ref", "HEAD"}), "refs/heads/develop");

  // Read after the first sync, so these refs agree with the forge until something is pushed.
  auto known = current_mirror_refs(mirror(), nullptr);
  ASSERT_TRUE(known);
  gh.clear_requests();
  ASSERT_TRUE(sync(known.get()));
  EXPECT_EQ(own_and_git_requests(), (std::pair<size_t, size_t>{2, 0}));

  const std::string moved = work.commit_files({{"README", std::string("two\n")}}, "second");
  // Pushed by path straight into the bare repository, so the push itself makes no request to the
  // fake.
  work.git({"push", "-q", bare->dir().string(), "HEAD:refs/heads/main"});
  gh.clear_requests();
  // `known` still matches the mirror but no longer the forge, and that difference is what calls
  // for the fetch.
  ASSERT_TRUE(sync(known.get()));
  EXPECT_EQ(in_mirror({"rev-parse", "refs/heads/main"}), moved);
  // Listing costs the same two requests as for an unchanged forge. How many git's fetch adds is
  // left open.
  EXPECT_EQ(own_and_git_requests().first, 2u);
  EXPECT_GT(own_and_git_requests().second, 0u) << "git's fetch";
}

// Where the daemon's listing fails, or the mirror has a setting git would
// heed in it, git lists the forge as before and its answer is followed.
TEST_F(MirrorOverHttpTest, GitListsWhereTheDaemonsListingCannot) {
  ASSERT_TRUE(sync(nullptr));
  struct Case {
    const char* name;
    std::function<void()> set;
    size_t own;  // the daemon's own requests
  };
  // A failed first request ends the daemon's listing, hence 1; the http setting is seen before
  // anything is asked, hence 0. The order matters: that setting stays in the mirror's config, so
  // no case that needs the daemon's own listing can come after it.
  const Case cases[] = {
      {"a failed listing", [&] { gh.answer_next("GET", "/acme/app.git/info/refs", 500, "boom"); }, 1},
      {"an http setting in the mirror", [&] { in_mirror({"config", "http.lowSpeedTime", "600"}); }, 0},
  };
  // The mirror's HEAD is on develop at first, so the rounds set main and then develop. Each round
  // has to move HEAD, which shows that git's answer was followed and not merely left in place.
  std::string head = "main";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bare->git({"symbolic-ref", "HEAD", "refs/heads/" + head});
    auto known = current_mirror_refs(mirror(), nullptr);
    ASSERT_TRUE(known);
    c.set();
    gh.clear_requests();
    ASSERT_TRUE(sync(known.get()));
    const auto [own, git] = own_and_git_requests();
    EXPECT_EQ(own, c.own);
    EXPECT_EQ(git, 2u) << "git's ls-remote, and no fetch";
    EXPECT_EQ(in_mirror({"symbolic-ref", "HEAD"}), "refs/heads/" + head);
    head = "develop";
  }
}


// The pushes thread's poll of a repo without a webhook: one listing of the
// forge's heads (the same requests however many branches it has), and a
// moved target fetched and the repo marked due at once.
TEST_F(MirrorOverHttpTest, ARefWatchPollListsTheForgeOnceAndWakesTheRepoWhoseHeadMoved) {
  ASSERT_TRUE(sync(nullptr));
  // A copy of the service's hooks with two of them replaced, so the others go on working as they
  // were.
  events::EventsHooks hooks = *events::events_hooks(*service);
  hooks.forge_client = [&](TenantService&, const Repo&, bool) -> Result<ForgeConnection> {
    return ForgeConnection{client, env};
  };
  hooks.mirror_path = [&](TenantService&, const Repo&) { return mirror(); };
  events::set_events_hooks(*service, std::move(hooks));
  // The test's own clock, in seconds. Polls happen at 1000, 1100 and 1200 without any waiting.
  double now = 1000;
  // Clears the requests first, so the counts read after a poll belong to that poll alone.
  const auto poll = [&] {
    gh.clear_requests();
    auto r = events::watch_pushes(*service, repo, std::nullopt, false, now);
    now += 100;
    return r;
  };

  auto first = poll();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, (events::WatchResult{{}, true})) << "a first listing only learns";
  // The cost of one listing is measured, not assumed. Later polls are held to the same number,
  // though the forge goes from two branches to six.
  const size_t one_listing = own_and_git_requests().first;
  EXPECT_GT(one_listing, 0u);
  EXPECT_EQ(own_and_git_requests().second, 0u);

  // All four names point at a commit the mirror already has; only the list of heads changes.
  for (const char* b : {"b1", "b2", "b3", "b4"}) work.git({"push", "-q", bare->dir().string(), fmt::format("HEAD:refs/heads/{}", b)});
  (void)events::take_due_reasons(*service, "acme/app");
  auto more = poll();
  ASSERT_TRUE(more);
  EXPECT_EQ(more->changed, (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
  EXPECT_EQ(own_and_git_requests(), (std::pair<size_t, size_t>{one_listing, 0})) << "no fetch of branches no one follows";
  // The reasons were emptied just before this poll, so none now means that new branches outside
  // the repo's targets wake nothing.
  EXPECT_TRUE(events::take_due_reasons(*service, "acme/app").empty());

  const std::string moved = work.commit_files({{"README", std::string("two\n")}}, "second");
  work.git({"push", "-q", bare->dir().string(), "HEAD:refs/heads/main"});
  auto pushed = poll();
  ASSERT_TRUE(pushed);
  // main is the repo's target, so unlike b1 to b4 its move is both fetched and a reason to wake
  // the repo.
  EXPECT_EQ(pushed->changed, std::vector<std::string>{"main"});
  EXPECT_EQ(own_and_git_requests().first, one_listing);
  EXPECT_GT(own_and_git_requests().second, 0u) << "git's fetch of main";
  EXPECT_EQ(in_mirror({"rev-parse", "refs/heads/main"}), moved);
  std::vector<std::string> reasons;
  for (const auto& r : events::take_due_reasons(*service, "acme/app")) reasons.push_back(r.reason);
  EXPECT_EQ(reasons, std::vector<std::string>{"push"});
  // A repo just pushed to is polled again at the shortest interval.
  const auto watch = events::watch_record_for(*service, "acme/app", events::PollSettings{});
  // poll() has already moved the clock on, so `now - 100` is the time of the last poll: 1300 - 100
  // = 1200. The 0.001 allows for rounding in the floating-point sum.
  EXPECT_LE(watch->state.lock()->next_poll, now - 100 + events::PollSettings{}.min + 0.001);
}

}  // namespace halvorix::daemon::service_mirror_test
