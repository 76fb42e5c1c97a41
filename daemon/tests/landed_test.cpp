// The landed thread and its post-merge steps, with real git, a bare mirror
// where the service keeps it and step jobs run on this machine's local
// backend.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "config/branch_load.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/landed/kept_builds.hpp"
#include "daemon/service/landed/landed_state.hpp"
#include "daemon/service/landed/landed_steps.hpp"
#include "daemon/service/landed/landed_targets.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/service/landed/landed_thread.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/landed/step_jobs.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "exec/compute_backend.hpp"
#include "seam/held.hpp"
#include "store/secret_store.hpp"
#include "testing/git_repo.hpp"
#include "testing/stub_forge.hpp"
#include "testing/temp_home.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {
namespace {

using json = nlohmann::json;

// ---- the record ------------------------------------------------------------------

TEST(LandedRecord, WrittenCompactInItsFieldOrder) {
  Landing l;
  l.repo = "acme/app";
  l.to = "main";
  l.tip = "0123456789abcdef";
  l.attempts = 2;
  l.at = 100;
  l.seen = 90;
  l.secs = 3;
  l.steps = {StepRun{"run build", "ok", "green: built", std::nullopt, 2},
             StepRun{"release hx", "failed", "it failed", std::string("why: it failed"), 1}};
  // `said` is left out for the step that has none, while flags that are false are written all the
  // same.
  EXPECT_EQ(landing_json(l),
            R"({"repo":"acme/app","to":"main","tip":"0123456789abcdef","done":false,"waiting":false,)"
            R"("running":false,"attempts":2,"at":100,"seen":90,"secs":3,"steps":[)"
            R"({"step":"run build","state":"ok","detail":"green: built","secs":2},)"
            R"({"step":"release hx","state":"failed","detail":"it failed","said":"why: it failed","secs":1}]})");
  // Equality over the whole record shows that no field is lost on the way, the absent `said`
  // included.
  auto back = landing_from_json(landing_json(l));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, l);
  EXPECT_EQ(landing_key("acme/app", "release/1.x"), "landed/acme__app/release__1.x.json");
}

TEST(LandedRecord, ReadsItsRequiredFieldsAndDefaultsTheRest) {
  struct Case {
    std::string text;
    std::string error;  // the whole message before " at line"; "" reads
  };
  // Fields are taken by name in any order and unknown ones are skipped; a list is taken by
  // position. `waiting`, `running` and `seen` may be absent, but a given `null` is an error. The
  // length in a list's error is the place of the first required element that is missing: after
  // four elements the next two have defaults, so `attempts` at index 6 gives length 6, and after
  // eight `seen` is skipped and `secs` gives 9. 4294967295 is the largest count accepted.
  const Case cases[] = {
      {R"({"repo":"a/b","to":"main","tip":"t","done":true,"attempts":1,"at":5,"secs":0,"steps":[]})", ""},
      {R"({"steps":[],"secs":0,"at":5,"attempts":1,"done":true,"tip":"t","to":"main","repo":"a/b","new":{"x":[1]}})", ""},
      {R"({"repo":"a/b","to":"main","tip":"t","done":true,"attempts":1,"at":5,"secs":0})", "missing field `steps`"},
      {R"({"repo":"a/b","to":"main","tip":"t","attempts":1,"at":5,"secs":0,"steps":[]})", "missing field `done`"},
      {R"({"repo":"a/b","to":"main","done":true,"attempts":1,"at":5,"secs":0})", "missing field `tip`"},
      {R"({"repo":"a/b","to":"main","tip":"t","done":true,"at":5,"secs":0,"steps":[]})", "missing field `attempts`"},
      {R"({"repo":"a/b","to":"main","tip":"t","done":true,"attempts":1,"at":5,"steps":[]})", "missing field `secs`"},
      {R"({"repo":"a/b","to":"main","tip":"t","tip":"t","done":true})", "duplicate field `tip`"},
      {R"({"repo":"a/b","to":"main","tip":"t","done":true,"attempts":1,"at":5,"seen":null,"secs":0,"steps":[]})",
       "invalid type: null, expected u64"},
      {R"({"repo":"a/b","to":"main","tip":"t","done":true,"attempts":4294967296,"at":5,"secs":0,"steps":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"repo":"a/b","to":"main","tip":"t","done":"yes","attempts":1,"at":5,"secs":0,"steps":[]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"(["a/b","main","t",true,false,false,4294967295,5,0,0,[]])", ""},
      {"[]", "invalid length 0, expected struct Landing with 11 elements"},
      {R"(["a/b","main","t",true])", "invalid length 6, expected struct Landing with 11 elements"},
      {R"(["a/b","main","t",true,false,false,1,5])", "invalid length 9, expected struct Landing with 11 elements"},
      {R"(["a/b","main","t",true,false,false,1,5,0,0])", "invalid length 10, expected struct Landing with 11 elements"},
      {"5", "invalid type: integer `5`, expected struct Landing"},
      {"{\"repo\":\"a/b\"", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    auto read = landing_from_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << "\n" << read.error().to_string();
      // The accepted texts either leave these fields out or give them as false, 0 and an empty
      // list, so one set of checks fits them all.
      EXPECT_FALSE(read->waiting);
      EXPECT_FALSE(read->running);
      EXPECT_EQ(read->seen, 0u);
      EXPECT_TRUE(read->steps.empty());
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_TRUE(read.error().to_string().starts_with(c.error + " at line 1 column ")) << read.error().to_string();
    }
  }
}

// The flow from landed to live reads each record as a JSON value: its keys
// in byte order, unknown keys ignored, and the value reader's messages.
// A release's steps all start pending, each under the label of its kind.
TEST(LandedRecord, AReleaseStartsWithEveryStepPending) {
  // A push within the landed repo is labelled by its branch alone; one into another repo is
  // labelled as repo@branch.
  const std::vector<config::Step> steps = {config::Release{.name = "tool"}, config::Push{.to = "live"},
                                           config::Push{.to = "main", .repo = "acme/site"}};
  const std::vector<StepRun> rows = release_step_rows(steps);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].step, "release tool");
  EXPECT_EQ(rows[1].step, "push to live");
  EXPECT_EQ(rows[2].step, "push to acme/site@main");
  for (const StepRun& r : rows) EXPECT_EQ(r, (StepRun{r.step, "pending", "runs after the steps before it", std::nullopt, 0}));
}

TEST(LandedRecord, ReadFromAJsonValue) {
  using nlohmann::json;
  // Leaves out the three optional fields and carries an unknown `note`, so it is the smallest
  // valid record plus a key to be ignored.
  const json whole = {{"repo", "a/b"}, {"to", "main"}, {"tip", "t"}, {"done", true},  {"attempts", 1},
                      {"at", 5},       {"secs", 0},    {"steps", json::array()},   {"note", "kept for people"}};
  auto read = landing_from_value(whole);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->waiting || read->running);
  EXPECT_EQ(read->seen, 0u);
  // Gives a copy of the valid record with one key changed. A discarded JSON value is the mark for
  // removing the key, because `null` is itself one of the values under test.
  auto with = [&](const char* key, json value) {
    json v = whole;
    if (value.is_discarded()) v.erase(key);
    else v[key] = std::move(value);
    return v;
  };
  const json step = {{"step", "s"}, {"state", "ok"}, {"detail", "d"}, {"secs", 1}};
  // Does the same one level down: one key of a single step is replaced, and the step becomes the
  // record's only one.
  auto steps_with = [&](const char* key, json value) {
    json one = step;
    one[key] = std::move(value);
    return with("steps", json::array({one}));
  };
  // A `null` for `said` reads as absent, unlike a `null` for `seen`, which is refused below.
  auto said = landing_from_value(steps_with("said", nullptr));
  ASSERT_TRUE(said) << said.error().to_string();
  EXPECT_EQ(said->steps.at(0).said, std::nullopt);
  struct Case {
    json value;
    std::string error;
  };
  // These messages carry no line or column, and a `null` is called a unit value here where the
  // text reader says null. A list may be too long as well as too short: with twelve elements the
  // eleven fields are filled and the one left over is the error.
  const Case cases[] = {
      {with("steps", json(json::value_t::discarded)), "missing field `steps`"},
      {with("seen", nullptr), "invalid type: unit value, expected u64"},
      {with("attempts", 4294967296u), "invalid value: integer `4294967296`, expected u32"},
      {with("secs", 1.5), "invalid type: floating point `1.5`, expected u64"},
      {steps_with("said", 5), "invalid type: integer `5`, expected a string"},
      // Of two bad values the one whose key sorts first is the error.
      {[&] {
         json v = with("to", 1);
         v["at"] = "x";
         return v;
       }(),
       "invalid type: string \"x\", expected u64"},
      {json::array({"a/b", "main", "t", true}), "invalid length 6, expected struct Landing with 11 elements"},
      {json::array({"a/b", "main", "t", true, false, false, 1, 5, 0, 0, json::array(), 1}),
       "invalid length 12, expected fewer elements in array"},
      {json("x"), "invalid type: string \"x\", expected struct Landing"},
  };
  for (const auto& c : cases) {
    auto r = landing_from_value(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error().to_string(), c.error) << c.value.dump();
  }
  auto positional = landing_from_value(json::array({"a/b", "main", "t", true, false, false, 1, 5, 0, 0, json::array()}));
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->at, 5u);
}

// ---- progress lines and the retry rule -------------------------------------------------

TEST(LandedProgress, DescribesTheStepThatMatters) {
  // Each step's detail is `d-` and its label, so an expected line shows whose detail was taken.
  // The record stands at 1000: asked at 1042 a running step has run for 42 s, and asked at 10,
  // before it began, it shows 0 s.
  auto with = [](std::vector<std::pair<std::string, std::string>> states, uint32_t attempts) {
    Landing l;
    l.tip = "abcdef0123456789";
    l.attempts = attempts;
    l.at = 1000;
    for (auto& [label, state] : states) l.steps.push_back(StepRun{label, state, "d-" + label, std::nullopt, 0});
    return l;
  };
  // The failed step is the one told about, with the attempt number and then the steps that did not
  // run because of it. The tip is cut to its first 12 characters.
  EXPECT_EQ(describe_step_progress(with({{"run a", "ok"}, {"release x", "failed"}, {"push to b", "not run"},
                                         {"notify c", "not run"}},
                                        3),
                                   2000),
            "at abcdef012345, `release x` failed (attempt 3): d-release x; not run: push to b, notify c");
  EXPECT_EQ(describe_step_progress(with({{"run a", "failed"}}, 1), 2000),
            "at abcdef012345, `run a` failed (attempt 1): d-run a");
  EXPECT_EQ(describe_step_progress(with({{"run a", "ok"}, {"run b", "running"}}, 1), 1042),
            "at abcdef012345, `run b` running for 42 s: d-run b");
  EXPECT_EQ(describe_step_progress(with({{"run a", "running"}}, 1), 10), "at abcdef012345, `run a` running for 0 s: d-run a");
  // A waiting step shows no attempt number, and the steps held up behind it are not listed.
  EXPECT_EQ(describe_step_progress(with({{"release x", "waiting"}, {"run b", "not run"}}, 1), 2000),
            "at abcdef012345, `release x` waits: d-release x");
  EXPECT_EQ(describe_step_progress(with({{"run a", "ok"}}, 1), 2000), "at abcdef012345: every step ran");
  // No steps at all reads the same as all steps ok.
  EXPECT_EQ(describe_step_progress(with({}, 1), 2000), "at abcdef012345: every step ran");
}

TEST(LandedRetry, DueAndAttemptNumbers) {
  auto record = [](bool done, bool waiting, uint32_t attempts, uint64_t at, uint64_t seen) {
    Landing l;
    l.tip = "t1";
    l.done = done;
    l.waiting = waiting;
    l.attempts = attempts;
    l.at = at;
    l.seen = seen;
    return std::optional<Landing>(l);
  };
  struct Case {
    std::optional<Landing> record;
    const char* tip;
    uint64_t now;
    bool due;
  };
  // A failed tip is due after as many minutes as it has attempts: with 3 attempts and `at` 1000
  // that is 1000 + 180 = 1180. A waiting one is due after a flat 60 s, at 1060, whatever its
  // attempts. Another tip is due at once. In the last case `now` is 5 and `at` 1000: the
  // difference must not wrap around as an unsigned number, or the tip would seem long overdue.
  const Case cases[] = {
      {std::nullopt, "t1", 10, true},
      {record(true, false, 1, 100, 90), "t1", 100000, false},  // done: never again
      {record(true, false, 1, 100, 90), "t2", 100, true},      // a new tip
      {record(false, false, 3, 1000, 900), "t1", 1179, false},  // failed, attempt 3: 180 s
      {record(false, false, 3, 1000, 900), "t1", 1180, true},
      {record(false, true, 3, 1000, 900), "t1", 1059, false},  // waiting: 60 s
      {record(false, true, 3, 1000, 900), "t1", 1060, true},
      {record(false, true, 3, 1000, 900), "t2", 1000, true},
      {record(false, false, 1, 1000, 900), "t1", 5, false},  // a clock behind `at`
  };
  for (const auto& c : cases)
    EXPECT_EQ(landing_due(c.record, c.tip, c.now), c.due) << (c.record ? landing_json(*c.record) : "none") << c.now;

  // A run start is the attempt number and the time the tip was first seen. No record or another
  // tip starts over at attempt 1 and now. A failed record counts up from 2 to 3, a waiting one
  // keeps its 2, and both keep the `seen` of 5. A stored `seen` of 0 counts as unknown and is
  // replaced by now.
  EXPECT_EQ(run_start_of(std::nullopt, "t1", 50), (RunStart{1, 50}));
  EXPECT_EQ(run_start_of(record(false, false, 2, 10, 5), "t2", 50), (RunStart{1, 50}));
  EXPECT_EQ(run_start_of(record(false, true, 2, 10, 5), "t1", 50), (RunStart{2, 5}));
  EXPECT_EQ(run_start_of(record(false, false, 2, 10, 5), "t1", 50), (RunStart{3, 5}));
  EXPECT_EQ(run_start_of(record(false, false, 2, 10, 0), "t1", 50), (RunStart{3, 50}));
}

// ---- the road with real git -------------------------------------------------------------

// A forge whose clone URLs are bare repos on this machine.
class LocalForge : public testing::StubForge {
 public:
  // Repo name to the path of its bare repo; a test that pushes fills it before its look.
  std::map<std::string, std::string> paths;
  // A repo that was not entered gives an empty URL.
  std::string clone_url(std::string_view repo) const override {
    auto it = paths.find(std::string(repo));
    return it == paths.end() ? std::string() : it->second;
  }
};

class LandedRoad : public plain_service_test::PlainServiceTest {
 protected:
  // The order matters: the forge exists before the service whose factory hands it out, and the
  // directories before the backend that names one of them. The backend is called `here` in the
  // install's file, but the tenant's steps see it as `halvorix-1`.
  void SetUp() override {
    PlainServiceTest::SetUp();
    forge = std::make_shared<LocalForge>();
    make_service();
    out = home / "out";
    workdir = home / "work";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(workdir);
    install_backends(fmt::format("backends:\n  here:\n    kind: local\n    unsafe_same_user: true\n    workdir: {}\n    "
                          "capacity: 2\n",
                          workdir.string()));
    store::SecretKey key{};
    key.fill(3);
    secrets = std::make_shared<store::FileSecretStore>(home / "secrets", key);
    auto repo = new_repo("acme/app");
    ASSERT_TRUE(repo);
    repo->config = ConfigSource::target;
    repo->targets = {"main"};
    ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
    // Keeps the repo as saved, so a test can change a copy, store it or pass it on directly, and
    // later put the plain one back.
    registered = *repo;
  }
  // Lets go of this fixture's service before the base teardown, in the reverse order of the setup.
  void TearDown() override {
    service.reset();
    PlainServiceTest::TearDown();
  }

  // A fresh service object on the same home and store, as after a restart.
  void make_service() {
    // Whatever repo is asked for, the same forge is handed out, so paths entered later are seen by
    // a service already made, and they outlast a restart through `make_service`.
    ForgeClientFactory factory = [this](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
      return ForgeConnection{forge, {}};
    };
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home, store, factory);
    // Steps in these tests end within moments, so a short poll keeps a look from waiting much
    // longer than the step itself.
    service->step_poll = std::chrono::milliseconds(20);
  }

  // The branch file of main with these checks and `on.landed` steps.
  std::string branch_file(const std::string& checks, const std::string& landed,
                          const std::string& move = "gate") const {
    // Both texts go in as they are, so the caller must indent them: checks by two spaces, landed
    // steps as list items by four. `gate` is present in every file and gives `on.move` a check to
    // name. `OUT` is how a step's script finds the directory the tests read.
    return fmt::format("to: main\nenv:\n  OUT: {}\nchecks:\n  gate:\n    run: \"true\"\n{}on:\n  move: [{}]\n  landed:\n{}",
                       out.string(), checks, move, landed);
  }

  // Commits the files on main and brings them to the mirror; gives the tip.
  std::string land(const std::map<std::string, std::optional<std::string>>& files) {
    // The first call makes the mirror as a bare clone of the whole work repo; later calls push
    // only HEAD, as the mirror's main. A test that switches branches must therefore go back to
    // `main` before it lands again, or the other branch's commit would become main.
    const std::string tip = work.commit_files(files, "landed");
    const std::filesystem::path mirror = repo_mirror_path(*service, "acme/app");
    if (!std::filesystem::exists(mirror)) {
      std::filesystem::create_directories(mirror.parent_path());
      work.git({"clone", "-q", "--bare", work.dir().string(), mirror.string()});
    } else {
      work.git({"push", "-q", "-f", mirror.string(), "HEAD:refs/heads/main"});
    }
    return tip;
  }

  // One round of the landed thread's work. It returns after the runs it started are over, which is
  // why the tests can read the record and the output files straight after it.
  void look() { landed_look(service, secrets, true); }
  // A missing record fails the test but gives an empty one, so the caller does not read through an
  // empty optional.
  Landing record() const {
    auto l = read_landing(*service, "acme/app", "main");
    EXPECT_TRUE(l.has_value());
    return l.value_or(Landing{});
  }
  std::string out_file(const std::string& name) const {
    std::ifstream in(out / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts the lines that `kBuild` appends, one for each run. A file that was never made reads as
  // empty text and gives 0.
  size_t runs() const {
    const std::string text = out_file("runs");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Moves the stored record's `at` back by `secs`.
  void backdate(uint64_t secs) {
    // Makes a retry due without sleeping, since the retry rule compares `at` with the clock. `at`
    // is unsigned, so `secs` must not be larger than it.
    Landing l = record();
    l.at -= secs;
    ASSERT_TRUE(save_landing(*service, l));
  }
  config::BranchFile parsed(const std::string& text) const {
    auto f = config::parse_branch_file(text);
    EXPECT_TRUE(f) << f.error().to_string() << "\n" << text;
    return f.value_or(config::BranchFile{});
  }

  std::shared_ptr<LocalForge> forge;
  std::shared_ptr<store::FileSecretStore> secrets;
  testing::GitRepo work = testing::GitRepo::init();
  std::filesystem::path out;
  std::filesystem::path workdir;
  Repo registered;
};

// Ends with a padded line and an empty one: the detail `green: built` shows that the last line
// with text is taken and trimmed.
const char* kBuild = "  build:\n    run: |\n      echo run >> \"$OUT/runs\"\n      echo \"$HALVORIX_COMMIT $HALVORIX_TO\"\n      echo '  built  '\n      echo\n";
// Prints more lines than a failed step's detail holds, so that the cut can be seen.
const char* kRed = "  red:\n    run: |\n      for i in $(seq 1 20); do echo line $i; done\n      exit 1\n";

TEST_F(LandedRoad, AMovedTipRunsItsStepsOnceOnThisMachine) {
  const std::string first = land({{".ci/main.yaml", branch_file(kBuild, "    - build\n")}});
  look();
  Landing l = record();
  EXPECT_EQ(l.tip, first);
  EXPECT_TRUE(l.done);
  EXPECT_FALSE(l.running);
  EXPECT_EQ(l.attempts, 1u);
  ASSERT_EQ(l.steps.size(), 1u);
  EXPECT_EQ(l.steps[0].step, "run build");
  EXPECT_EQ(l.steps[0].state, "ok");
  EXPECT_EQ(l.steps[0].detail, "green: built");
  EXPECT_EQ(runs(), 1u);

  // Looked at again: the done tip is not run again, nor by a restarted daemon.
  look();
  make_service();
  look();
  EXPECT_EQ(runs(), 1u);

  // A new tip is taken up at the next look.
  const std::string second = land({{"README", std::string("more\n")}});
  // The commit touches only the README, so the steps are the same and the tip alone makes the run
  // due, with no minute to wait.
  look();
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(record().tip, second);
  EXPECT_TRUE(record().done);
}

TEST_F(LandedRoad, TheRunningRecordIsSavedWhileTheStepRuns) {
  // The step itself copies the stored record while it runs. What the test reads afterwards is
  // therefore what a reader of the store would have seen in the middle of the run, not the final
  // state.
  const std::filesystem::path stored = home / "data" / "t" / "acme" / "landed" / "acme__app" / "main.json";
  const std::string watch = fmt::format(
      "  watch:\n    run: |\n      cp {} \"$OUT/live.json\"\n      echo copied\n", stored.string());
  land({{".ci/main.yaml", branch_file(watch, "    - watch\n    - {notify: ops}\n")}});
  look();
  const json live = json::parse(out_file("live.json"));
  EXPECT_EQ(live["running"], true);
  EXPECT_EQ(live["done"], false);
  EXPECT_EQ(live["steps"][0]["state"], "running");
  EXPECT_TRUE(live["steps"][0]["detail"].get<std::string>().starts_with("running `watch`: on halvorix-1 since "))
      << live.dump();
  EXPECT_EQ(live["steps"][1]["state"], "pending");
  EXPECT_EQ(live["steps"][1]["detail"], "runs after the steps before it");

  // The final record: the notify step has no hooks file reader in this build.
  Landing l = record();
  EXPECT_FALSE(l.running);
  // One failed step is enough to leave the record not done, although the step before it is ok.
  EXPECT_FALSE(l.done);
  EXPECT_EQ(l.steps[0].state, "ok");
  EXPECT_EQ(l.steps[1].state, "failed");
  EXPECT_EQ(l.steps[1].detail, "the hooks file is not read in this build, so hook `ops` was not sent");
}

TEST_F(LandedRoad, AFailedStepStopsTheRunAndIsRetriedAfterAttemptsMinutes) {
  land({{".ci/main.yaml", branch_file(std::string(kBuild) + kRed, "    - red\n    - build\n")}});
  look();
  Landing l = record();
  EXPECT_FALSE(l.done);
  EXPECT_FALSE(l.waiting);
  EXPECT_EQ(l.attempts, 1u);
  ASSERT_EQ(l.steps.size(), 2u);
  EXPECT_EQ(l.steps[0].state, "failed");
  // Of the twenty lines the last twelve are kept, 9 to 20, joined by ` / `. The backend appears
  // under its label, not as `halvorix-1`.
  EXPECT_EQ(l.steps[0].detail,
            "red on Halvorix compute: line 9 / line 10 / line 11 / line 12 / line 13 / line 14 / line 15 / line 16 / "
            "line 17 / line 18 / line 19 / line 20");
  EXPECT_EQ(l.steps[1].state, "not run");
  EXPECT_EQ(l.steps[1].detail, "an earlier step failed");
  EXPECT_EQ(runs(), 0u);
  // Skips `at `, the 12 characters of the tip and `, `, which is 3 + 12 + 2 = 17.
  EXPECT_EQ(describe_step_progress(l).substr(17), "`run red` failed (attempt 1): " + l.steps[0].detail + "; not run: run build");

  // Not before a minute has passed since it ended.
  look();
  // An unchanged `at` shows that no run took place, as a run would have set it anew.
  EXPECT_EQ(record().at, l.at);
  backdate(61);
  look();
  EXPECT_EQ(record().attempts, 2u);
  // The time the tip was first seen stays over the retries, so it still tells how long the landing
  // has been under way.
  EXPECT_EQ(record().seen, l.seen);
  // The second attempt waits two minutes.
  backdate(61);
  look();
  EXPECT_EQ(record().attempts, 2u);
  // 61 + 60 = 121 s in all, just past the 2 × 60 = 120 s that follow a second attempt.
  backdate(60);
  look();
  EXPECT_EQ(record().attempts, 3u);
}

// A notify step in a build that sends no hooks fails once for the tip and is
// not tried again on later looks; once hooks can be sent, the retry rule
// takes the tip up again.
TEST_F(LandedRoad, ANotifyStepWithoutAHookSenderFailsOnceForItsTip) {
  land({{".ci/main.yaml", branch_file(kBuild, "    - {notify: ops}\n    - build\n")}});
  look();
  Landing l = record();
  ASSERT_EQ(l.steps.size(), 2u);
  EXPECT_EQ(l.steps[0].state, "failed");
  EXPECT_EQ(l.steps[0].detail, "the hooks file is not read in this build, so hook `ops` was not sent");
  EXPECT_EQ(l.attempts, 1u);
  // An hour is far more than the one minute due after a first attempt, so it is not the retry rule
  // that keeps the count at 1.
  backdate(3600);
  look();
  EXPECT_EQ(record().attempts, 1u);
  EXPECT_EQ(runs(), 0u);

  std::vector<std::string> sent;
  // Gives the service a sender, which here only notes the hook's name. The lock ends with the
  // statement and is free again when the look needs the parts.
  service->landed_parts.lock()->notify = [&](TenantService&, std::string_view hook, const HookEvent&) -> Status {
    sent.emplace_back(hook);
    return ok();
  };
  // The record still lies an hour back, so the tip is due as soon as the sender is there, and the
  // build after the notify step runs for the first time.
  look();
  EXPECT_EQ(record().attempts, 2u);
  EXPECT_TRUE(record().done);
  EXPECT_EQ(sent, std::vector<std::string>{"ops"});
  EXPECT_EQ(runs(), 1u);
}

TEST_F(LandedRoad, AWaitingStepIsTriedAgainAfterAMinuteWithoutCountingAnAttempt) {
  // Both are atomic because the look runs the steps of a target on a thread of its own.
  std::atomic<int> calls{0};
  std::atomic<bool> ready{false};
  // Takes the place of the real publishing, so the key and the artifact named in the release step
  // need not exist.
  service->landed_parts.lock()->publish_release = [&](LandedRun& run, const config::Release& r) -> Result<std::string> {
    ++calls;
    // The first text is the reason and ends up in the step's `said`, with `waiting: ` in front.
    // The second is the one for the tenant and becomes the detail.
    if (!ready) return core::fail_with(core::Waiting{"the forge is slow", "the releases wait for the forge", {}});
    return fmt::format("{} {} published", r.name, run.short_commit());
  };
  const std::string tip = land({{".ci/main.yaml",
                                 branch_file(kBuild, "    - release: {name: hx, targets: [x86_64-unknown-linux-gnu], "
                                                     "artifact: out/hx, key: HX_KEY, run: make}\n    - build\n")}});
  look();
  Landing l = record();
  EXPECT_TRUE(l.waiting);
  EXPECT_FALSE(l.done);
  EXPECT_EQ(l.attempts, 1u);
  EXPECT_EQ(l.steps[0].step, "release hx");
  EXPECT_EQ(l.steps[0].state, "waiting");
  EXPECT_EQ(l.steps[0].detail, "the releases wait for the forge");
  EXPECT_EQ(l.steps[0].said, "waiting: the forge is slow");
  EXPECT_EQ(l.steps[1].state, "not run");
  EXPECT_EQ(l.steps[1].detail, "an earlier step is waiting");

  look();
  // The second look came at once, before the 60 s of a waiting record were over, so the release
  // was not asked again.
  EXPECT_EQ(calls, 1);
  backdate(61);
  look();
  EXPECT_EQ(calls, 2);
  // Coming back to a waiting step is the same attempt going on. A release that waits for a long
  // time therefore does not stretch the minutes before a later retry.
  EXPECT_EQ(record().attempts, 1u);
  ready = true;
  backdate(61);
  look();
  l = record();
  EXPECT_TRUE(l.done);
  EXPECT_EQ(l.attempts, 1u);
  EXPECT_EQ(l.steps[0].detail, "hx " + tip.substr(0, 12) + " published");
  EXPECT_EQ(runs(), 1u);
}

TEST_F(LandedRoad, ARunCutOffByAStopIsTakenUpAgainUnderTheRetryRule) {
  const std::string tip = land({{".ci/main.yaml", branch_file(kBuild, "    - build\n")}});
  // The record a stopped daemon leaves behind: marked as running, with nobody running it. `seen`
  // is set 5 s before `at`, so the last check can tell a kept value from one set anew.
  Landing cut;
  cut.repo = "acme/app";
  cut.to = "main";
  cut.tip = tip;
  cut.running = true;
  cut.attempts = 1;
  cut.at = core::now_unix_secs();
  cut.seen = cut.at - 5;
  cut.steps = {StepRun{"run build", "running", "started", std::nullopt, 0}};
  ASSERT_TRUE(save_landing(*service, cut));
  make_service();
  look();
  // The `running` mark left over neither starts the steps at once nor blocks the tip for good. It
  // counts as an attempt that ended at `at`, so the next one follows a minute later as number 2.
  EXPECT_EQ(runs(), 0u);
  backdate(61);
  look();
  EXPECT_EQ(runs(), 1u);
  EXPECT_TRUE(record().done);
  EXPECT_EQ(record().attempts, 2u);
  EXPECT_EQ(record().seen, cut.seen);
}

TEST_F(LandedRoad, PausedAndShadowedReposAndFilesWithoutStepsGetNothing) {
  // `.ci/repo.yaml` does not hold a branch file, and it must not keep `main.yaml` beside it from
  // being found.
  land({{".ci/main.yaml", branch_file(kBuild, "    - build\n")}, {".ci/repo.yaml", std::string("not: a branch file\n")}});
  Repo paused = registered;
  paused.paused = true;
  ASSERT_TRUE(save_repo(ts(), paused, std::nullopt));
  look();
  EXPECT_FALSE(read_landing(*service, "acme/app", "main"));
  // Made from `registered` and not from `paused`, so that shadowing alone is what stops the look.
  Repo shadowed = registered;
  shadowed.shadow = true;
  ASSERT_TRUE(save_repo(ts(), shadowed, std::nullopt));
  look();
  EXPECT_FALSE(read_landing(*service, "acme/app", "main"));

  ASSERT_TRUE(save_repo(ts(), registered, std::nullopt));
  EXPECT_EQ(landed_targets(*service, registered).size(), 1u);
  // Without `on.landed` steps main is no landed target.
  land({{".ci/main.yaml", std::string("to: main\nchecks:\n") + kBuild}});
  EXPECT_TRUE(landed_targets(*service, registered).empty());
  look();
  EXPECT_FALSE(read_landing(*service, "acme/app", "main"));

  // A run given no steps ends done with no steps.
  Landing none = run_landed_steps(*service, secrets, registered, "main", parsed(std::string("to: main\nchecks:\n") + kBuild),
                                  "abc", 1, 7);
  // The tip `abc` names no commit, which does not matter as there is no step to run on it. The 7
  // handed in comes back as `seen`.
  EXPECT_TRUE(none.done);
  EXPECT_FALSE(none.waiting);
  EXPECT_TRUE(none.steps.empty());
  EXPECT_EQ(none.seen, 7u);
}

TEST_F(LandedRoad, TargetModeWithoutTargetsReadsEveryBranchOwnFile) {
  Repo all = registered;
  all.targets.clear();
  land({{".ci/main.yaml", branch_file(kBuild, "    - build\n")}});
  // `live` is branched from `main` and so carries `.ci/main.yaml` as well. There are still two
  // targets and not three, since a branch counts only through the file that names it.
  work.branch("live", "main");
  work.checkout("live");
  work.commit_files({{".ci/live.yaml", std::string("to: live\nchecks:\n") + kBuild + "on:\n  move: [build]\n  landed: [build]\n"}});
  work.git({"push", "-q", repo_mirror_path(*service, "acme/app").string(), "live"});
  work.checkout("main");
  const auto targets = landed_targets(*service, all);
  ASSERT_EQ(targets.size(), 2u);
  // The targets come in the order of their branch names.
  EXPECT_EQ(targets[0].to, "live");
  EXPECT_EQ(targets[1].to, "main");
}

// The second after-merge thread of a look cannot be started: the look waits
// for the first, records the failure as a caught panic and returns; the
// target left over is taken up by the next look.
TEST_F(LandedRoad, AThreadThatCannotStartEndsTheLookAfterTheOthersFinish) {
  Repo all = registered;
  all.targets.clear();
  ASSERT_TRUE(save_repo(ts(), all, std::nullopt));
  service->panics = std::make_shared<PanicLog>();
  land({{".ci/main.yaml", branch_file(kBuild, "    - build\n")}});
  work.branch("live", "main");
  work.checkout("live");
  work.commit_files({{".ci/live.yaml", std::string("to: live\nenv:\n  OUT: ") + out.string() + "\nchecks:\n" + kBuild +
                                           "on:\n  move: [build]\n  landed: [build]\n"}});
  work.git({"push", "-q", repo_mirror_path(*service, "acme/app").string(), "live"});
  work.checkout("main");
  int spawns = 0;
  set_after_merge_spawn_probe([&] {
    // The probe is called before each thread is started. `live` sorts before `main`, so the second
    // call belongs to `main`. The error is the one `std::thread` throws when the system has no
    // thread to give.
    if (++spawns == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  look();
  // The probe refers to the local `spawns`, so it must be taken out before the test ends, and
  // before the second look, which has to start its thread unhindered.
  set_after_merge_spawn_probe(nullptr);
  auto live = read_landing(*service, "acme/app", "live");
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->done);
  EXPECT_FALSE(read_landing(*service, "acme/app", "main").has_value());
  const auto panics = recent_panics(*service->panics, core::now_unix_secs());
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "failed to spawn thread");

  look();
  EXPECT_TRUE(record().done);
  // One run for each branch: `live` in the first look, `main` in the second. `live` was done and
  // is not repeated.
  EXPECT_EQ(runs(), 2u);
}

// A branch whose `.ci/default.yaml` also names it, without steps after a
// landing, still runs the steps of its own file, which sorts after it.
TEST_F(LandedRoad, AFileWithoutStepsForTheSameBranchDoesNotHideOneWithSteps) {
  // `default.yaml` is read before `main.yaml`, so a search that stopped at the first file naming
  // `main` would find no steps.
  land({{".ci/default.yaml", std::string("to: main\nchecks:\n  gate:\n    run: \"true\"\n")},
        {".ci/main.yaml", branch_file(kBuild, "    - build\n")}});
  const auto targets = landed_targets(*service, registered);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].to, "main");
  look();
  EXPECT_EQ(record().steps.size(), 1u);
  EXPECT_EQ(runs(), 1u);
}

TEST_F(LandedRoad, PushStepPushesTheCommitToTheNamedBranch) {
  testing::GitRepo other = testing::GitRepo::init({.bare = true});
  // Both names lead to one bare repo, so the two pushes are told apart by their branches alone.
  // The step without a `repo` goes to the repo that landed.
  forge->paths["acme/app"] = other.dir().string();
  forge->paths["acme/site"] = other.dir().string();
  const std::string tip =
      land({{".ci/main.yaml", branch_file(kBuild, "    - push: {to: live}\n    - push: {to: www, repo: acme/site}\n", "gate, build")}});
  look();
  Landing l = record();
  ASSERT_TRUE(l.done) << landing_json(l);
  EXPECT_EQ(l.steps[0].step, "push to live");
  EXPECT_EQ(l.steps[0].detail, "acme/app@live is " + tip);
  EXPECT_EQ(l.steps[1].step, "push to acme/site@www");
  EXPECT_EQ(other.rev("refs/heads/live"), tip);
  EXPECT_EQ(other.rev("refs/heads/www"), tip);
}

TEST_F(LandedRoad, DeploySecretsAreScopedAndRedacted) {
  land({{"README", std::string("x\n")}});
  // The second `echo` puts both secrets on one line, with the line breaks of a value turned into
  // spaces, and that line becomes the detail.
  const std::string checks =
      "  ship:\n    run: |\n      echo \"token $LONGS\"\n      echo \"short $SHORT and $LONGS\" | tr '\\n' ' '\n      echo\n";
  struct Case {
    std::string name;
    // The first list names the repos and the third the checks. An empty first list takes in every
    // repo, while the third must hold `on_landed` and nothing else.
    store::Scope scope;
    std::string value;
    std::string detail;  // the step's detail (ok) or its full text (failed)
    bool ok;
  };
  // Masking goes line by line and passes over short texts: `abcdef` with its six characters is
  // hidden, `hello` with five stays. In the last case the value has three lines, of which the two
  // long ones are masked and `ab` is left.
  const Case cases[] = {
      {"LONGS", {{}, {}, {"on_landed"}, false, false}, "abcdef", "green: short hello and [redacted]", true},
      {"LONGS", {{}, {}, {"on_landed", "build"}, false, false}, "abcdef",
       "secret `LONGS` must be scoped to the check `on_landed` alone, so no check can receive it", false},
      {"LONGS", {{"acme/other*"}, {}, {"on_landed"}, false, false}, "abcdef", "secret `LONGS` is not scoped to acme/app",
       false},
      {"LONGS", {{"acme/*"}, {}, {"on_landed"}, false, false}, "line-one\nab\nsecond-line",
       "green: short hello and [redacted] ab [redacted]", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(secrets->put_secret(service->tenant_id, "SHORT", "hello", {{}, {}, {"on_landed"}, false, false}));
    // Storing under the same name replaces the value and the scope of the case before, so each
    // round sees just its own.
    ASSERT_TRUE(secrets->put_secret(service->tenant_id, c.name, c.value, c.scope));
    const auto file = parsed(branch_file(checks, "    - deploy: {check: ship, secrets: [SHORT, LONGS]}\n", "gate, ship"));
    Landing l = run_landed_steps(*service, secrets, registered, "main", file, work.rev("main"), 1, 1);
    ASSERT_EQ(l.steps.size(), 1u);
    EXPECT_EQ(l.steps[0].step, "deploy ship");
    EXPECT_EQ(l.steps[0].state, c.ok ? "ok" : "failed");
    if (c.ok) EXPECT_EQ(l.steps[0].detail, c.detail);
    else EXPECT_EQ(l.steps[0].said.value_or(l.steps[0].detail), c.detail);
    // Looks through the whole record, not just the detail. The first six characters are enough,
    // since a value is masked by its lines and not as one piece.
    EXPECT_EQ(landing_json(l).find(c.value.substr(0, 6)), std::string::npos) << landing_json(l);
  }
  // A missing secret names how to set it.
  const auto file = parsed(branch_file(checks, "    - deploy: {check: ship, secrets: [NONE]}\n", "gate, ship"));
  Landing l = run_landed_steps(*service, secrets, registered, "main", file, work.rev("main"), 1, 1);
  EXPECT_EQ(l.steps[0].said.value_or(""),
            "no secret `NONE`: set it with halvorix secret --tenant acme --name NONE --checks on_landed");

  // A run made by hand gives access to `landed_secret` without running any step. Its third
  // argument says what the secret is for and goes into the hint when the secret is missing.
  LandedRun run(*service, secrets, registered, "main", file, work.rev("main"), 1);
  EXPECT_EQ(landed_secret(run, "NONE", "the release signing key").error().to_string(),
            "no secret `NONE`: set the release signing key (halvorix secret --tenant acme --name NONE --checks "
            "on_landed < key)");
  // Blanks and line breaks around the value are cut off, as a key read from a file often ends in a
  // line break.
  ASSERT_TRUE(secrets->put_secret(service->tenant_id, "KEY", "  seed \n", {{}, {}, {"on_landed"}, false, false}));
  EXPECT_EQ(landed_secret(run, "KEY", "x").value_or(""), "seed");
}

TEST_F(LandedRoad, StepJobsNeedAUsableBackend) {
  const std::string tip = land({{"README", std::string("x\n")}});
  const std::string gone = "  build:\n    run: echo hi\n    backend: gone\n";
  Landing l = run_landed_steps(*service, secrets, registered, "main", parsed(branch_file(gone, "    - build\n")), tip, 1, 1);
  EXPECT_EQ(l.steps[0].state, "failed");
  // The full reason is kept in `said`, while the detail only tells that the trouble is on the side
  // running the step and that it will be tried again.
  EXPECT_EQ(l.steps[0].said.value_or(""), "no enabled backend `gone`");
  EXPECT_EQ(l.steps[0].detail, "the step could not run on Halvorix's side (its operator reads why); it is tried again");

  install_backends("backends: {}\n");
  LandedRun run(*service, secrets, registered, "main", parsed(branch_file(kBuild, "    - build\n")), tip, 1);
  // No backend is asked for by name here, so the message says `any`.
  auto job = run_step_job(run, "running `build`", std::nullopt, {}, "true", {}, 60, std::nullopt);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().to_string(), "no enabled backend `any`");
}

// A step of its own that exits 97 with an infra line, on a machine whose
// workspace was prepared before it ran, is a red step, not a workspace
// that could not be prepared.
TEST_F(LandedRoad, AStepsOwnExit97OnAPreparedWorkspaceIsRed) {
  const std::string tip = land({{"README", std::string("x\n")}});
  LandedRun run(*service, secrets, registered, "main", parsed(branch_file(kBuild, "    - build\n")), tip, 1);
  auto job = run_step_job(run, "building", std::nullopt, {"halvorix-1"},
                          "echo 'halvorix: infra: the landed commit could not be fetched'; exit 97\n", {}, 60,
                          std::nullopt);
  ASSERT_FALSE(job);
  // The script imitates both the status and the words of a failed preparation. What decides is
  // that the workspace had been prepared before the script began.
  EXPECT_EQ(job.error().to_string(), "red on halvorix-1: halvorix: infra: the landed commit could not be fetched");
}

TEST_F(LandedRoad, AStepJobBringsItsArtifactBackAndSaysWhenItsWorkspaceFails) {
  const std::string tip = land({{"README", std::string("x\n")}});
  LandedRun run(*service, secrets, registered, "main", parsed(branch_file(kBuild, "    - build\n")), tip, 1);
  // The artifact's path is relative to the workspace. The README holds `x` and a line break, which
  // the shell drops in `$(cat README)`, so the file is `bin x`.
  auto job = run_step_job(run, "building", std::nullopt, {"halvorix-1"},
                          "mkdir -p out && printf 'bin %s' \"$(cat README)\" > out/hx && echo made\n", {}, 60,
                          std::string("out/hx"));
  ASSERT_TRUE(job) << job.error().to_string();
  EXPECT_EQ(job->artifact.value_or(""), "bin x");
  EXPECT_NE(job->output.find("made"), std::string::npos);

  // A source of its own on this host is handed the landed commit first,
  // made where nothing was yet.
  install_backends(fmt::format("backends:\n  here:\n    kind: local\n    unsafe_same_user: true\n    workdir: {}\n    "
                               "source: {}/sources/{{repo}}\n",
                               workdir.string(), home.string()));
  std::filesystem::remove_all(workdir / "acme");
  job = run_step_job(run, "building", std::nullopt, {}, "echo from-source\n", {}, 60, std::nullopt);
  ASSERT_TRUE(job) << job.error().to_string();
  // The source is a repo at `sources/acme/app`, where `{repo}` stands for both parts of the name.
  // The landed commit is put there under a ref of its own, from which the workspace can fetch it.
  EXPECT_EQ(testing::run_git_in(home / "sources" / "acme/app", {"rev-parse", "refs/halvorix/c/" + tip}).out, tip + "\n");

  // One the workspace cannot fetch from fails its preparation.
  install_backends(fmt::format("backends:\n  here:\n    kind: local\n    unsafe_same_user: true\n    workdir: {}\n    "
                               "source: http://127.0.0.1:9/{{repo}}\n",
                               workdir.string()));
  // A fresh slot: one that holds the commit already needs no fetch.
  std::filesystem::remove_all(workdir / "acme");
  job = run_step_job(run, "building", std::nullopt, {}, "echo never\n", {}, 60, std::nullopt);
  ASSERT_FALSE(job) << job->output;
  const auto* failed = job.error().payload_as<core::Failed>();
  ASSERT_TRUE(failed) << job.error().to_string();
  // The install's own compute: the tenant is shown its label.
  EXPECT_TRUE(failed->shown.starts_with(fmt::format(
      "preparing {} on Halvorix compute: exit 128; `git fetch of the commits to test exited 128`: ", tip)))
      << failed->shown;
  // `why` keeps the backend's own name for the operator, while `shown` has the label in its place.
  EXPECT_TRUE(failed->why.starts_with(fmt::format("preparing {} on halvorix-1: exit 128; ", tip))) << failed->why;
}

// A failed preparation as a tenant is shown it: on the install's own compute
// every mention of the backend becomes its label and the machine's own
// words are hidden; another backend's text stays as it is.
TEST(StepJobTexts, APreparationFailureHidesTheInstallsOwnCompute) {
  const testing::TempDir dir("hx-step-shown");
  const std::filesystem::path& home = dir.path();
  std::ofstream(home / "backends.yaml") << "backends:\n  big: {kind: ssh, host: builder1, workdir: /srv/ci}\n";
  // Marks `big` as the install's own backend, known to tenants as `halvorix-1`. `here`, used in
  // the second check, is in neither file.
  std::ofstream(home / "compute-ids.json") << R"({"ids": {"big": "halvorix-1"}, "was": {}})";
  // The backend's name becomes its full label, and the words that belong to the machine, here
  // `ssh` and `builder1`, become a bracketed general one. The rest of the sentence stays.
  EXPECT_EQ(preparation_shown(home, "preparing c1 on halvorix-1: ssh to builder1 failed; halvorix-1 is down",
                              "halvorix-1", "Halvorix compute (large)"),
            "preparing c1 on Halvorix compute (large): [Halvorix compute] to [Halvorix compute] failed; Halvorix "
            "compute (large) is down");
  EXPECT_EQ(preparation_shown(home, "preparing c1 on here: ssh to builder1 failed on here", "here", "here"),
            "preparing c1 on here: ssh to builder1 failed on here");
}

// A machine whose checks run under their own user starts no step while what
// they must not reach cannot be listed; the step waits, its text naming the
// backend.
TEST_F(LandedRoad, AStepWaitsNamingItsBackendWhileItsRoomCannotBeIsolated) {
  const std::string tip = land({{"README", std::string("x\n")}});
  // With `run_as` in place of `unsafe_same_user` the step has to run under another user, and this
  // is what brings in the question of what it must not reach.
  install_backends(fmt::format("backends:\n  here:\n    kind: local\n    run_as: ci-{{tenant}}\n    workdir: {}\n",
                        workdir.string()));
  // The list is left open, so the file cannot be parsed and what the checks must be kept from
  // stays unknown.
  std::ofstream(home / "tasks.yaml") << "tasks: [\n";
  LandedRun run(*service, secrets, registered, "main", parsed(branch_file(kBuild, "    - build\n")), tip, 1);
  auto job = run_step_job(run, "building", std::nullopt, {}, "echo never\n", {}, 60, std::nullopt);
  ASSERT_FALSE(job) << job->output;
  const auto* waiting = job.error().payload_as<core::Waiting>();
  ASSERT_TRUE(waiting) << job.error().to_string();
  EXPECT_TRUE(waiting->why.starts_with("isolation: halvorix-1: what its checks must not reach could not be listed ("))
      << waiting->why;
  // The tenant's text names neither the file nor the backend; both the backend's name and the
  // cause are in `why`.
  EXPECT_EQ(waiting->shown,
            "isolation: Halvorix compute cannot run it in isolation now; it waits (the operator is told)");
}

TEST_F(LandedRoad, AWorkdirNamingTheRepoIsTheStepsWorkspace) {
  // Every `{repo}` in the path is replaced, and a path without one is returned unchanged.
  EXPECT_EQ(repo_workdir("/srv/{repo}/w-{repo}", "acme/app"), "/srv/acme/app/w-acme/app");
  EXPECT_EQ(repo_workdir("/srv/work", "acme/app"), "/srv/work");
  const std::string tip = land({{"README", std::string("x\n")}});
  const std::filesystem::path repos = home / "repos";
  install_backends(fmt::format("backends:\n  here:\n    kind: local\n    unsafe_same_user: true\n    workdir: '{}/{{repo}}'\n",
                        repos.string()));
  LandedRun run(*service, secrets, registered, "main", parsed(branch_file(kBuild, "    - build\n")), tip, 1);
  auto job = run_step_job(run, "building", std::nullopt, {}, "pwd; cat README; echo o > target.o\n", {}, 60,
                          std::string("target.o"));
  ASSERT_TRUE(job) << job.error().to_string();
  // `pwd` gives the repo's directory itself and the README is in it, so the job runs right there
  // and not in a slot below it.
  EXPECT_NE(job->output.find((repos / "acme/app").string() + "\nx\n"), std::string::npos) << job->output;
  // The artifact comes back byte for byte, with the line break that `echo` wrote.
  EXPECT_EQ(job->artifact.value_or(""), "o\n");
  EXPECT_TRUE(std::filesystem::exists(repos / "acme/app/README"));
}

TEST_F(LandedRoad, AJobNoBackendTakesFailsAtItsDeadlineSayingWhyItWaited) {
  const std::string tip = land({{"README", std::string("x\n")}});
  install_backends(fmt::format("backends:\n  here:\n    kind: local\n    unsafe_same_user: true\n    workdir: {}\n    "
                        "capacity: 1\n",
                        workdir.string()));
  config::Backend entry;
  entry.kind = config::Kind::local;
  entry.unsafe_same_user = true;
  entry.workdir = workdir.string();
  entry.capacity = 1;
  // The install's backend as the tenant's work is placed on it.
  auto other = exec::open_backend("halvorix-1", config::backend_for_tenant(entry, "acme"));
  // Takes the only slot under another holder's name, so the job can do nothing but wait until its
  // limit of 1 s.
  auto busy = other->acquire_with("acme", "someone-else", exec::JobNeed{});
  ASSERT_TRUE(busy) << busy.error().to_string();
  LandedRun run(*service, secrets, registered, "main", parsed(branch_file(kBuild, "    - build\n")), tip, 1);
  {
    // The job writes its waiting text into the step that is running, so the live record needs one.
    // The block ends the lock before the job is started, because the job takes it too.
    auto live = run.live.lock();
    live->repo = "acme/app";
    live->to = "main";
    live->tip = tip;
    live->steps = {StepRun{"run build", "running", "started", std::nullopt, 0}};
  }
  auto job = run_step_job(run, "running `build`", std::nullopt, {}, "true\n", {}, 1, std::nullopt);
  // The slot is given back before the checks, so a failing one cannot leave it taken.
  other->release(*busy);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().to_string(), "no backend took it in 1 s");
  const std::string detail = run.live.lock()->steps[0].detail;
  EXPECT_TRUE(detail.starts_with("running `build`: waiting for a backend to take it")) << detail;
  // The stored record has the same text as the live one, so the wait can be read from outside
  // while it lasts.
  EXPECT_EQ(record().steps.at(0).detail, detail);
  // Its wait left admission's queue.
  EXPECT_TRUE(service->waiting_queue.lock()->empty());
}

TEST_F(LandedRoad, PinsOfTheStepWorkspaceAreClearedOnlyByARunAloneForItsRepo) {
  const std::string first = land({{"README", std::string("1\n")}});
  const auto file = parsed(branch_file(kBuild, "    - build\n"));
  const std::filesystem::path workspace = home / "jobs" / "acme" / step_workspace_name("acme/app", "main");
  // Lists the commits pinned in the workspace. A failing git gives `?`, so a workspace that is not
  // there cannot pass for one without pins.
  auto pins = [&] {
    return zazo::run_git(workspace, {"for-each-ref", "--format=%(refname)", "refs/halvorix/c/"}).value_or("?");
  };
  {
    LandedRun run(*service, secrets, registered, "main", file, first, 1);
    ASSERT_TRUE(run_step_job(run, "one", std::nullopt, {}, "true\n", {}, 60, std::nullopt));
  }
  EXPECT_EQ(pins(), "refs/halvorix/c/" + first);
  // Another target of the repo is running: the first pin stays.
  const std::string second = land({{"README", std::string("2\n")}});
  // Claiming the key is enough to make a second target of the repo count as running; no steps have
  // to run for it.
  const std::string other_key = running_landing_key(*service, "acme/app", "live");
  ASSERT_TRUE(claim_running_landing(other_key));
  {
    LandedRun run(*service, secrets, registered, "main", file, second, 1);
    ASSERT_TRUE(run_step_job(run, "two", std::nullopt, {}, "true\n", {}, 60, std::nullopt));
  }
  release_running_landing(other_key);
  EXPECT_NE(pins().find(first), std::string::npos);
  EXPECT_NE(pins().find(second), std::string::npos);
  {
    // With the claim released this run is alone, so it may clear what earlier ones left. Its own
    // commit, the second, has to remain.
    LandedRun run(*service, secrets, registered, "main", file, second, 1);
    ASSERT_TRUE(run_step_job(run, "three", std::nullopt, {}, "true\n", {}, 60, std::nullopt));
  }
  EXPECT_EQ(pins(), "refs/halvorix/c/" + second);
}

TEST_F(LandedRoad, AForgeBudgetHoldMakesTheStepWait) {
  // A context is added on top, as happens on the way up through callers; the hold must still be
  // recognised beneath it.
  Error held = seam::held_error(seam::Held{std::nullopt, "release", "cooling down"});
  held.context("listing releases");
  Error waits = wait_if_budget(held);
  const auto* w = waits.payload_as<core::Waiting>();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->shown, "waiting for the forge budget; it starts again on its own then");
  // The reason keeps the whole text with its context, while the tenant sees a fixed sentence. An
  // error that is no hold is handed back unchanged.
  EXPECT_EQ(w->why, held.to_string());
  EXPECT_EQ(wait_if_budget(Error("plain")).to_string(), "plain");
}

// ---- reading files back from a machine ------------------------------------------------

TEST_F(LandedRoad, FilesComeBackInPiecesThroughTheShell) {
  config::Backend entry;
  entry.kind = config::Kind::local;
  entry.unsafe_same_user = true;
  entry.workdir = workdir.string();
  auto backend = exec::open_backend("here", entry);
  exec::RunRequest place;
  place.name = "release";
  place.tenant = "acme";
  place.dir = workdir.string();
  // The layout of kept builds: the commit, then the version, under `.releases` in the workdir.
  // `kept_build_dir` has to give the same path.
  const std::filesystem::path kept = workdir / ".releases" / "c0ffee" / "1.2.3";
  std::filesystem::create_directories(kept);
  struct Case {
    std::string name;
    size_t size;
  };
  // The sizes cover a file of exactly 2 MiB, one with a single byte more, an empty one and a small
  // one. The first name holds a blank, a quote and `$HOME`, which the shell must neither split nor
  // expand.
  const Case cases[] = {{"tool-x86_64 it's $HOME", 2097152}, {"tool-b", 2097153}, {"empty", 0}, {"small", 5}};
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    // The pattern repeats every 251 bytes, a length that does not divide a power of two, so pieces
    // of such a size that were swapped or repeated would change the text. It also includes zero
    // bytes and line breaks.
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>((i * 7 + c.size) % 251);
    std::ofstream(kept / c.name, std::ios::binary) << bytes;
    auto back = read_back_artifact(*backend, place, (kept / c.name).string());
    ASSERT_TRUE(back) << c.name << ": " << back.error().to_string();
    // Compared as a plain truth value, so a mismatch prints the size and not two megabytes of
    // bytes.
    EXPECT_TRUE(*back == bytes) << c.name << " came back with " << back->size() << " bytes";
  }
  EXPECT_EQ(kept_build_dir(workdir.string(), "c0ffee", "1.2.3"), kept.string());

  auto missing = read_back_artifact(*backend, place, (kept / "nope").string());
  ASSERT_FALSE(missing);
  const auto* failed = missing.error().payload_as<core::Failed>();
  ASSERT_TRUE(failed);
  // The tenant is told only that the file could not be read back; the shell's own words are kept
  // in `why`.
  EXPECT_EQ(failed->shown, fmt::format("the artifact `{}` could not be read back", (kept / "nope").string()));
  EXPECT_NE(failed->why.find("no artifact at " + (kept / "nope").string()), std::string::npos) << failed->why;
}

TEST_F(LandedRoad, AKeptBuildIsFoundOnTheStepsBackend) {
  const std::string tip = land({{"README", std::string("x\n")}});
  LandedRun run(*service, secrets, registered, "main", parsed(branch_file(kBuild, "    - build\n")), tip, 1);
  config::Release release;
  release.name = "tool";
  // Nothing is kept yet, and that is a plain empty answer for which the caller needs no error
  // handling.
  EXPECT_FALSE(find_tested_build(run, release, "tool-aarch64-apple-darwin", "1.4.0"));
  const std::filesystem::path kept = kept_build_dir(workdir.string(), tip, "1.4.0");
  std::filesystem::create_directories(kept);
  std::ofstream(kept / "tool-aarch64-apple-darwin") << "built bytes";
  EXPECT_EQ(find_tested_build(run, release, "tool-aarch64-apple-darwin", "1.4.0").value_or(""), "built bytes");
  // The file is still on the step's machine, but a release that names another backend must not
  // take a build from this one.
  release.backend = "elsewhere";
  EXPECT_FALSE(find_tested_build(run, release, "tool-aarch64-apple-darwin", "1.4.0"));
}

}  // namespace
}  // namespace halvorix::daemon
