/*
 * Exercises the records of repos and projects: how they are parsed and written, how they are
 * named, and how a repo moves between projects. A repo refers to its project by id, and the two
 * lists live in separate files, so the order of the two writes matters. The fixture therefore runs
 * the operations on `ws`, whose store reads both files back after a write and counts broken
 * references, and TearDown fails the test if it counted one. The tests of plain words, keys and
 * names need no store and stand outside the fixture.
 */
#include "daemon/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/tests/daemon_fixture.hpp"

namespace halvorix::daemon::registry_test {

// A store that counts writes and, after each, checks that every repo names
// a project of the projects file, as a reader without the lock would see it.
class WatchedStore final : public seam::Store {
 public:
  explicit WatchedStore(std::shared_ptr<seam::Store> inner) : inner_(std::move(inner)) {}
  Result<std::optional<seam::Bytes>> read(std::string_view key) override { return inner_->read(key); }
  // The count goes up before the inner write, so a failed write is counted too. The check runs
  // after a write that succeeded, when the new state can be seen by a reader.
  Status write(std::string_view key, std::string_view bytes) override {
    ++writes;
    HX_TRY(inner_->write(key, bytes));
    check_consistent();
    return ok();
  }
  // Appends and removes pass straight through: they neither raise `writes` nor start a check.
  Status append(std::string_view key, std::string_view line) override { return inner_->append(key, line); }
  Result<std::vector<std::string>> list(std::string_view prefix) override { return inner_->list(prefix); }
  Status remove(std::string_view key) override { return inner_->remove(key); }
  Result<bool> exists(std::string_view key) override { return inner_->exists(key); }

  // Tests compare this before and after a call to prove that a refusal or a needless repair wrote
  // nothing.
  int writes = 0;
  int inconsistent = 0;
  // Null until the fixture sets it, and no check is made while it is null. It reads through this
  // same store, which works because reads never start a check.
  std::shared_ptr<seam::TenantStore> view;

 private:
  // Loads both files afresh, so what it judges is the stored state and not what the caller holds
  // in memory. For a new project this means the projects file must be written before the repo that
  // names it; for a project that goes, the repo must be changed first.
  void check_consistent() {
    if (!view) return;
    auto repos = load_repos(*view);
    auto projects = load_projects(*view);
    // A file that cannot be read or parsed at this moment counts as one inconsistency, since a
    // reader would be stuck too.
    if (!repos || !projects) {
      ++inconsistent;
      return;
    }
    std::set<std::string> ids;
    for (const auto& p : *projects) ids.insert(p.id);
    // Counts once for each repo with a dangling id. An empty project is allowed: it means the repo
    // names none yet.
    for (const auto& r : *repos)
      if (!r.project.empty() && !ids.contains(r.project)) ++inconsistent;
  }
  std::shared_ptr<seam::Store> inner_;
};

class Registry : public test_fixture::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    watched = std::make_shared<WatchedStore>(disk);
    // `ws` must point at the watched store before it is copied into the view below; a copy taken
    // earlier would hold no store to read from.
    ws = seam::TenantStore{ts.tenant, watched};
    watched->view = std::make_shared<seam::TenantStore>(ws);
  }
  void TearDown() override {
    // Covers the whole test body, so a test that checks only end results still fails when a state
    // between two writes was broken.
    EXPECT_EQ(watched->inconsistent, 0) << "a reader saw a repo naming a project the projects file lacks";
    StoreTest::TearDown();
  }

  // `project` is stored in the record as an id, unchecked. The name must be one `new_repo`
  // accepts, because its result is dereferenced without a look.
  Repo repo(std::string name, std::string project = {}) {
    Repo r = *new_repo(name);
    r.project = std::move(project);
    return r;
  }
  // With no project given, `save_repo` chooses: a repo not seen before gets a project of its own.
  // The assertion leaves this helper alone on failure, not the calling test.
  void add(std::string name, std::optional<std::string> project = std::nullopt) {
    auto st = save_repo(ws, repo(std::move(name)), project);
    ASSERT_TRUE(st) << st.error().to_string();
  }
  std::vector<Project> projects() { return *load_projects(ws); }
  // The pointer reaches into `ps`, so the caller keeps that vector alive while using it. Passing a
  // temporary is fine just for comparing the result with null in the same expression.
  const Project* project_named(const std::vector<Project>& ps, std::string_view name) {
    for (const auto& p : ps)
      if (p.name == name) return &p;
    return nullptr;
  }
  // Gives the project's id, not its name. The repo must be registered, as both the result and the
  // optional inside it are dereferenced.
  std::string project_of(std::string_view name) { return (*find_repo(ws, name))->project; }

  std::shared_ptr<WatchedStore> watched;
  // Has no store behind it until SetUp replaces it.
  seam::TenantStore ws{ts.tenant, nullptr};
};

// ---- records -------------------------------------------------------------------

TEST_F(Registry, MissingFilesAndMinimalRecords) {
  // A file that does not exist reads as an empty list, not as an error. For one repo there are two
  // layers: the read succeeds, and the optional inside is empty.
  EXPECT_TRUE(load_repos(ws)->empty());
  EXPECT_FALSE(find_repo(ws, "acme/web")->has_value());
  EXPECT_TRUE(load_projects(ws)->empty());

  // The smallest record that reads: `repo` and the forge's `kind`. The unknown field must be
  // skipped without an error, and the rest take their defaults.
  put("config/repos.json", R"([{"repo":"acme/web","forge":{"kind":"github"},"unknown":1}])");
  auto r = find_repo(ws, "acme/web");
  ASSERT_TRUE(r && *r) << r.error().to_string();
  const Repo& got = **r;
  EXPECT_EQ(got.config_branch, "ci-config");
  EXPECT_TRUE(got.agents);
  EXPECT_EQ(got.config, ConfigSource::branch);
  EXPECT_EQ(got.conflicts, (ConflictSettings{true, true}));
  EXPECT_FALSE(got.webhook.has_value());
  EXPECT_EQ(got.issues, Issues::off());
  EXPECT_EQ(got.identity, zazo::own_git_identity());
  EXPECT_EQ(got.forge, ForgeKind{GithubForge{}});
  // Ties the reader's defaults to those of `new_repo`: a default changed in one place alone breaks
  // this line.
  EXPECT_EQ(got, repo("acme/web"));

  // The written form: every field but the ones left out when empty.
  EXPECT_EQ(base::to_json(got),
            R"({"repo":"acme/web","forge":{"kind":"github","api":null},"config_branch":"ci-config",)"
            R"("budget":{"dollars":0.0,"minutes":0},"paused":false,"config":"branch","shadow":false,)"
            R"("theirs":[],"targets":[],"agents":true,"identity":{"name":"halvorix","email":"halvorix@localhost"},)"
            R"("forks":"refuse","conflicts":{"push":true,"off_branch":true},"webhook":null,"project":""})");
  // Sets the fields that the minimal form leaves out, to see that they are written once they hold
  // something. The round trip at the end also covers `retired` and the token name, which are not
  // searched for in the text.
  Repo full = got;
  full.issues = Issues::labelled("ready");
  full.backends_off = {"gpu"};
  full.retired = Retired{"ci-config", "abc", {"main"}, 7};
  full.forge_token = "ACME_FORGE";
  const std::string text = base::to_json(full);
  EXPECT_NE(text.find(R"("issues":{"label":"ready"})"), std::string::npos);
  EXPECT_NE(text.find(R"("backends_off":["gpu"])"), std::string::npos);
  EXPECT_EQ(*base::from_json<Repo>(text), full);
}

// The registry parsed once is taken again while its stamp stands as it was,
// settled, when it was read; a registry written since is read again, also
// when it was written to the same size within one tick of the file clock.
TEST_F(Registry, AParsedRegistryStandsOnlyWhileItsSettledStampDoes) {
  const auto listed = [&] { return load_repos(ts)->at(0).repo; };
  const auto written = [&](std::string_view name, bool aged) {
    // The doubled braces are fmt's escape for literal ones. The names used below are all six
    // characters long, so the file size stays equal and cannot give a rewrite away.
    put(kReposKey, fmt::format(R"([{{"repo":"{}","forge":{{"kind":"github"}}}}])", name));
    // Dates the file an hour back, well clear of the clock's tick, so its stamp counts as settled.
    // Without this the file keeps the time of the write just made.
    if (aged)
      std::filesystem::last_write_time(file(kReposKey),
                                       std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  };
  written("acme/a", true);
  // The first call parses the file and the second may take the parsed copy; both must give the
  // same answer.
  EXPECT_EQ(listed(), "acme/a");
  EXPECT_EQ(listed(), "acme/a");
  written("acme/b", true);  // in place, the same size, its time moved
  EXPECT_EQ(listed(), "acme/b");
  written("acme/c", false);
  EXPECT_EQ(listed(), "acme/c");
  written("acme/d", false);  // its stamp may be c's: c's had not settled
  EXPECT_EQ(listed(), "acme/d");
  // A file that is gone must not be answered from the copy parsed before.
  std::filesystem::remove(file(kReposKey));
  EXPECT_TRUE(load_repos(ts)->empty());
}

TEST_F(Registry, RecordsThatDoNotRead) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  } cases[] = {
      {R"({"forge":{"kind":"github"}})", "missing field `repo`"},
      {R"({"repo":"a/b"})", "missing field `forge`"},
      {R"({"repo":"a/b","forge":{}})", "missing field `kind`"},
      {R"({"repo":"a/b","forge":{"kind":"gitea"}})", "missing field `root`"},
      {R"({"repo":"a/b","forge":{"kind":"github"},"forks":"allow"})", "unknown variant `allow`"},
      {R"({"repo":"a/b","forge":{"kind":"github"},"issues":"label"})", "invalid type: unit variant"},
      {R"({"repo":"a/b","forge":{"kind":"github"},"issues":"some"})", "unknown variant `some`"},
      {R"({"repo":"a/b","forge":{"kind":"github"},"issues":"all"})", ""},
      {R"({"repo":"a/b","forge":{"kind":"github"},"issues":"off"})", ""},
      {R"({"repo":"a/b","forge":{"kind":"github"},"issues":{"label":"ready"}})", ""},
      {R"({"repo":"a/b","forge":{"kind":"github"},"conflicts":{"push":false}})", ""},
  };
  for (const auto& c : cases) {
    auto r = base::from_json<Repo>(c.json);
    // An empty error text marks a row that must parse.
    if (!*c.error) {
      EXPECT_TRUE(r) << c.json << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.json;
    // Compares just the start, so the rows need not spell out the line and column that follow.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.json << ": " << r.error().message();
  }
  // Index 10 is the last row, the one with `"push":false`; a row put in above it shifts the index.
  // `off_branch` is not given there and stays at its default, true.
  EXPECT_EQ(base::from_json<Repo>(cases[10].json)->conflicts, (ConflictSettings{false, true}));
  // Column 53 is the `5` itself, counted from 1: the text up to and including `"conflicts":` is 52
  // characters long.
  EXPECT_EQ(base::from_json<Repo>(R"({"repo":"a/b","forge":{"kind":"github"},"conflicts":5})").error().to_string(),
            "invalid type: integer `5`, expected struct Policy at line 1 column 53");

  // When the file is not valid JSON, the outermost message is the key of the file, so the user
  // learns which one to look at.
  put("config/repos.json", "[{]");
  auto r = load_repos(ws);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config/repos.json");
}

// The issues word: bare or as an object, `label` only as an object with its
// text.
TEST(RegistryWords, IssuesWordsAndTheirErrors) {
  // A row sets either `reads` or `error`; an empty `reads` means the text must be refused with
  // exactly that error.
  struct Case {
    std::string text;
    std::optional<Issues> reads;
    std::string error;
  };
  // The columns show where reading stops. In `{"off":null,"all":null}` it is column 12, the comma
  // after the first value, as the object may hold one word. In `{"some":null}` it is column 7, the
  // closing quote of the unknown key.
  const Case cases[] = {
      {R"("off")", Issues::off(), ""},
      {R"({"off": null})", Issues::off(), ""},
      {R"({ "all" : null })", Issues::all(), ""},
      {R"({"label":"ci"})", Issues::labelled("ci"), ""},
      {R"("label")", std::nullopt, "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {"5", std::nullopt, "expected value at line 1 column 1"},
      {"[]", std::nullopt, "expected value at line 1 column 1"},
      {"{}", std::nullopt, "expected value at line 1 column 2"},
      {R"({"off":null,"all":null})", std::nullopt, "expected value at line 1 column 12"},
      {R"({"off":1})", std::nullopt, "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"label":5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"some":null})", std::nullopt,
       "unknown variant `some`, expected one of `off`, `all`, `label` at line 1 column 7"},
      {"{5:null}", std::nullopt, "key must be a string at line 1 column 2"},
      {R"({"off")", std::nullopt, "EOF while parsing an object at line 1 column 6"},
      {R"({"label":"ci")", std::nullopt, "EOF while parsing an object at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = base::from_json<Issues>(c.text);
    if (c.reads) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.reads) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

TEST(RegistryKeys, RepoFileKeyAndConfigBranch) {
  // The rows show two forms. Normally the slash becomes two underscores and a single underscore
  // inside a part stays: `a_b/c` gives `a_b__c`. `acme/_x` would then give `acme___x`, the same as
  // `acme_/x`, so such names are escaped: an underscore becomes `_-` and the slash three
  // underscores, giving `acme____-x`.
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"acme/web", "acme__web"},
      {"a_b/c", "a_b__c"},
      {"acme/_x", "acme____-x"},
      {"a__b/c", "a_-_-b___c"},
      {"acme/x_", "acme___x_-"},
      {"plain", "plain"},
  };
  // Collects the keys to show that no two of these names share one.
  std::set<std::string> seen;
  for (const auto& c : cases) {
    EXPECT_EQ(repo_file_key(c.name), c.key) << c.name;
    seen.insert(repo_file_key(c.name));
  }
  EXPECT_EQ(seen.size(), std::size(cases));

  Repo r = *new_repo("acme/web");
  // With the default source the config is read from the repo's config branch, whatever target is
  // passed. With `target` it is read from the target branch itself.
  EXPECT_EQ(config_source_branch(r, "main"), "ci-config");
  r.config = ConfigSource::target;
  EXPECT_EQ(config_source_branch(r, "main"), "main");
}

// ---- names -----------------------------------------------------------------------

TEST_F(Registry, ProjectsOfOneAreNamedFromTheirRepos) {
  // The order of these calls decides the names: the first `web` takes the bare name, and the later
  // ones fall back to owner and name joined by a dash.
  add("acme/web");
  add("other/web");
  add("acme/settings");
  add("Acme/Web_App.js");
  add("third/web");
  auto ps = projects();
  ASSERT_EQ(ps.size(), 5u);
  // `acme/settings` gets the longer name although no other project is called `settings`. The title
  // keeps the repo's own spelling, as in `Web_App.js`, while the name is lower-cased with its
  // separators turned into dashes.
  const struct {
    const char* repo;
    const char* project;
    const char* title;
  } want[] = {
      {"acme/web", "web", "web"},
      {"other/web", "other-web", "web"},
      {"acme/settings", "acme-settings", "settings"},
      {"Acme/Web_App.js", "web-app-js", "Web_App.js"},
      {"third/web", "third-web", "web"},
  };
  for (const auto& w : want) {
    const Project* p = project_named(ps, w.project);
    ASSERT_NE(p, nullptr) << w.project;
    EXPECT_EQ(p->title, w.title);
    EXPECT_TRUE(p->auto_);
    EXPECT_EQ(p->made_for, std::optional<std::string>(w.repo));
    EXPECT_EQ(project_of(w.repo), p->id);
    EXPECT_TRUE(p->id.starts_with("pr_"));
    // Three characters of prefix and twelve of random hex.
    EXPECT_EQ(p->id.size(), 15u);
  }
  // Both candidates taken: a numbered one.
  std::vector<Project> taken(2);
  // Both names `other/web` could take are in use, so numbering starts, and it starts at 2.
  taken[0].id = "a";
  taken[0].name = "web";
  taken[1].id = "b";
  taken[1].name = "other-web";
  EXPECT_EQ(unique_project_name("other/web", taken), "other-web-2");
  // Nothing is left of `_._` once separators are trimmed, so a fixed word stands in.
  EXPECT_EQ(unique_project_name("x/_._", {}), "project");
  // The bare name is free, so the owner plays no part; the 70 letters are cut to 64, the longest
  // name allowed.
  EXPECT_EQ(unique_project_name(std::string(70, 'a') + "/" + std::string(70, 'b'), {}), std::string(64, 'b'));
}

TEST_F(Registry, ReposNamingAMissingProject) {
  // Here the repos name ids while there is no projects file. The repair keeps those ids and builds
  // projects around them, so the repo records stay valid.
  put("config/repos.json", R"([
    {"repo":"acme/a","forge":{"kind":"github"},"project":"pr_shared"},
    {"repo":"acme/b","forge":{"kind":"github"},"project":"pr_shared"},
    {"repo":"acme/c","forge":{"kind":"github"},"project":"pr_single"}])");
  ASSERT_TRUE(repair_registry(ws));
  auto ps = projects();
  ASSERT_EQ(ps.size(), 2u);
  for (const auto& p : ps) {
    if (p.id == "pr_shared") {
      // Two repos name this id, so it cannot be a project of one and has no `made_for`. Its name
      // comes from the first of them, `acme/a`.
      EXPECT_FALSE(p.auto_);
      EXPECT_FALSE(p.made_for);
      EXPECT_EQ(p.name, "a");
    } else {
      EXPECT_EQ(p.id, "pr_single");
      EXPECT_TRUE(p.auto_);
      EXPECT_EQ(p.made_for, std::optional<std::string>("acme/c"));
    }
  }
  // A second repair finds nothing to do and writes nothing.
  const int before = watched->writes;
  ASSERT_TRUE(repair_registry(ws));
  EXPECT_EQ(watched->writes, before);
}

TEST_F(Registry, ARepoWithoutAProjectReturnsToItsProjectOfOne) {
  // The repo lost its project id, but the project still says whom it was made for. The repair
  // links them again by `made_for`; making a new project instead would leave this one empty and
  // its name taken.
  put("config/projects.json",
      R"([{"id":"pr_000000000001","name":"web","auto":true,"made_for":"acme/web"}])");
  put("config/repos.json", R"([{"repo":"acme/web","forge":{"kind":"github"}}])");
  ASSERT_TRUE(repair_registry(ws));
  EXPECT_EQ(project_of("acme/web"), "pr_000000000001");
  EXPECT_EQ(projects().size(), 1u);
}

// ---- budgets and moves between projects -------------------------------------------

TEST_F(Registry, LeavingAProjectOfOne) {
  add("acme/web");
  add("acme/api");
  // Without a budget the project of one goes once its repo leaves.
  ASSERT_TRUE(save_repo(ws, **find_repo(ws, "acme/web"), project_of("acme/api")));
  EXPECT_EQ(project_of("acme/web"), project_of("acme/api"));
  auto ps = projects();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_FALSE(ps[0].auto_) << "a project two repos share is no project of one";

  // Either half makes a budget count: five dollars with no minutes, or sixty minutes with no
  // dollars.
  for (DayBudget budget : {DayBudget{5, 0}, DayBudget{0, 60}}) {
    // Added afresh in each round, since the round before ends by taking the repo out.
    add("acme/cli");
    auto reg = projects();
    // Give the cli's project of one a budget, by hand.
    for (auto& p : reg)
      if (p.made_for == std::optional<std::string>("acme/cli")) p.budget = budget;
    put("config/projects.json", encode_projects(reg));
    // Both files are kept as text, so the refused move must leave them the same byte for byte, not
    // merely equal once parsed.
    const std::string repos_before = get("config/repos.json");
    const std::string projects_before = get("config/projects.json");
    auto st = save_repo(ws, **find_repo(ws, "acme/cli"), project_of("acme/api"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cli carries a budget and would be left with no repo: move the budget first");
    EXPECT_EQ(get("config/repos.json"), repos_before);
    EXPECT_EQ(get("config/projects.json"), projects_before);
    // Removing the repo is refused just as moving it is, since either way the budget would be left
    // with no repo. The refusal is an error here, unlike the plain false that an unknown repo
    // gives.
    auto removed = remove_repo(ws, "acme/cli");
    ASSERT_FALSE(removed);
    // The repo leaving for another tenant takes its project, budget and all.
    ASSERT_TRUE(take_repo_out(ws, "acme/cli"));
    EXPECT_FALSE(find_repo(ws, "acme/cli")->has_value());
    // The temporary list lives until the end of this expression, which is long enough for the null
    // check.
    EXPECT_EQ(project_named(projects(), "cli"), nullptr);
  }
}

TEST_F(Registry, SaveRepoRules) {
  struct Case {
    std::string name;
    double dollars;
    const char* error;
  } cases[] = {
      {"acme/web", -1, "a budget is a dollar amount of 0 or more"},
      {"acme/web", std::nan(""), "a budget is a dollar amount of 0 or more"},
      {"acme/web", std::numeric_limits<double>::infinity(), "a budget is a dollar amount of 0 or more"},
      {"acmeweb", 0, "`acmeweb` is not owner/name"},
      {"acme/..", 0, "`acme/..` is not owner/name"},
      {"acme/a/b", 0, "`acme/a/b` is not owner/name"},
      {"/web", 0, "`/web` is not owner/name"},
      {"acme/w b", 0, "`acme/w b` is not owner/name"},
  };
  // Each row breaks one rule: the budget rows carry a good name and the name rows a budget of 0.
  // NaN needs its own row, because it compares false with everything and slips through a plain
  // `dollars < 0`.
  for (const auto& c : cases) {
    // Filled in by hand, because the `repo` helper relies on `new_repo` accepting the name.
    Repo r;
    r.repo = c.name;
    r.budget.dollars = c.dollars;
    auto st = save_repo(ws, r, std::nullopt);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // The refusals come before the first write, so even the projects file was not touched.
  EXPECT_EQ(watched->writes, 0);
  Repo ok_repo = repo("acme/web");
  ok_repo.budget = {0, 0};
  EXPECT_TRUE(save_repo(ws, ok_repo, std::nullopt));

  // A named project that does not exist is made, under the name rule.
  EXPECT_EQ(save_repo(ws, repo("acme/web"), std::string("Web")).error().message(),
            "`Web` is not a project name (a-z, 0-9 and -, up to 64)");
  // The repo already sits in its project of one. Naming `team` makes that project and moves the
  // repo there in one call.
  ASSERT_TRUE(save_repo(ws, repo("acme/web"), std::string("team")));
  // Kept in a variable because `team` points into it.
  const auto after = projects();
  const Project* team = project_named(after, "team");
  ASSERT_NE(team, nullptr);
  EXPECT_FALSE(team->auto_);
  EXPECT_EQ(team->title, "team");
  // Saved again without a project, the repo keeps the one it had.
  ASSERT_TRUE(save_repo(ws, repo("acme/web"), std::nullopt));
  EXPECT_EQ(project_of("acme/web"), team->id);
  // Saving a repo again replaces its record and adds no second one.
  EXPECT_EQ(load_repos(ws)->size(), 1u);
}

TEST_F(Registry, SetProjectRules) {
  add("acme/web");
  add("acme/api");
  using O = std::optional<std::string>;
  // Without `project` the call makes a new project and needs both a name and repos. With it, the
  // call changes the project found, by name in these rows, and an empty `repos` is no error.
  struct Case {
    O project, name, title;
    std::vector<std::string> repos;
    std::string error;
  } cases[] = {
      {{}, {}, {}, {"acme/web"}, "give `name` to make a project"},
      {{}, O("team"), {}, {}, "a project needs at least one repo: give `repos`"},
      {{}, O("Web"), {}, {"acme/web"}, "`Web` is not a project name (a-z, 0-9 and -, up to 64)"},
      {{}, O("-x"), {}, {"acme/web"}, "`-x` is not a project name (a-z, 0-9 and -, up to 64)"},
      {{}, O(std::string(65, 'a')), {}, {"acme/web"},
       fmt::format("`{}` is not a project name (a-z, 0-9 and -, up to 64)", std::string(65, 'a'))},
      {{}, O("login"), {}, {"acme/web"},
       "`login` is a name Halvorix keeps for its own pages: call the project something else"},
      {{}, O("web"), {}, {"acme/api"}, "a project is already called `web`"},
      {{}, O("team"), O("   "), {"acme/web"}, "a title is not empty"},
      {{}, O("team"), {}, {"acme/nope"}, "acme/nope is not registered"},
      {O("nope"), O("team"), {}, {}, "no project `nope` here"},
      {O("web"), O("acme-api"), {}, {}, "a project is already called `acme-api`"},
  };
  const std::string before = get("config/projects.json");
  for (const auto& c : cases) {
    auto r = set_project(ws, c.project, c.name, c.title, c.repos);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Compared once after the rows, so a change made by one refused call would still show here.
  EXPECT_EQ(get("config/projects.json"), before);

  // Spaces around a title are trimmed, which is also why a title of spaces alone was refused above
  // as empty.
  auto team = set_project(ws, std::nullopt, O("team"), O("  The Team "), {"acme/web", "acme/api"});
  ASSERT_TRUE(team) << team.error().to_string();
  EXPECT_EQ(team->title, "The Team");
  EXPECT_FALSE(team->auto_);
  EXPECT_EQ(project_of("acme/web"), team->id);
  EXPECT_EQ(projects().size(), 1u) << "both projects of one went with their repos";

  // A rename keeps the id, so the repos' references stay valid and their records need no change.
  // The empty list moves no repo in and takes none out.
  auto renamed = set_project(ws, O("team"), O("crew"), std::nullopt, {});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->id, team->id);
  EXPECT_EQ(renamed->name, "crew");

  // A new project whose repos all leave again is not kept.
  add("acme/cli");
  auto moved = set_project(ws, std::nullopt, O("solo"), std::nullopt, {"acme/cli"});
  ASSERT_TRUE(moved);
  // Moves the one repo of `solo` into `crew`. `solo` was made by name and carries no budget, and
  // it goes once it is empty.
  auto emptied = set_project(ws, O("crew"), std::nullopt, std::nullopt, {"acme/cli"});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(project_named(projects(), "solo"), nullptr);
}

TEST_F(Registry, RemoveAndAdopt) {
  add("acme/web");
  add("acme/api");
  // False inside a successful result means there was no such repo; it is not a failure. True means
  // it was removed.
  EXPECT_FALSE(*remove_repo(ws, "acme/nope"));
  EXPECT_TRUE(*remove_repo(ws, "acme/web"));
  EXPECT_EQ(load_repos(ws)->size(), 1u);
  EXPECT_EQ(projects().size(), 1u);

  // The project as it stood where the repo came from. Its name and title are not taken over below,
  // as the call passes its own.
  Project source;
  source.id = "pr_aaaaaaaaaaaa";
  source.name = "old";
  source.title = "Old";
  source.budget = {3, 0};
  // The last argument says whether the budget comes along: false here, so the 3 dollars are
  // dropped. The id is free in this store and is kept.
  auto landed = adopt_moved_repo(ws, repo("beta/tool"), source, "tools", std::string(" Tools "), false);
  ASSERT_TRUE(landed) << landed.error().to_string();
  EXPECT_EQ(landed->id, "pr_aaaaaaaaaaaa");
  EXPECT_EQ(landed->name, "tools");
  EXPECT_EQ(landed->title, "Tools");
  EXPECT_FALSE(landed->budget.carries());
  EXPECT_EQ(project_of("beta/tool"), "pr_aaaaaaaaaaaa");

  // A project of that name is joined; a clashing id is replaced.
  auto joined = adopt_moved_repo(ws, repo("beta/two"), source, "tools", std::nullopt, true);
  EXPECT_EQ(joined->id, landed->id);
  // `more` does not exist yet, so it is made from `source`, but `tools` already holds that id and
  // a new one is drawn. This time the flag is true and the budget is carried over.
  auto fresh = adopt_moved_repo(ws, repo("beta/three"), source, "more", std::nullopt, true);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, source.id);
  EXPECT_EQ(fresh->budget, source.budget);
  EXPECT_EQ(adopt_moved_repo(ws, repo("beta/four"), source, "login", std::nullopt, true).error().message(),
            "`login` is a name Halvorix keeps for its own pages: call the project something else");

  // Reach is counted by project id: `beta/three` sits in `more` and `acme/api` in its own project,
  // so neither is listed.
  auto reach = repos_in_reach(ws, {landed->id});
  EXPECT_EQ(*reach, (std::vector<std::string>{"beta/tool", "beta/two"}));
}

// The naming rules the registry and the tenant ops share.
TEST(RegistryNames, ReferencesProjectNamesSlugsIdsAndTokenNames) {
  for (const char* good : {"acme/web", "a.b/c_d-e"}) EXPECT_TRUE(check_owner_name(good)) << good;
  for (const char* bad : {"acme", "acme/", "/web", "acme/web/x", "acme/.."}) {
    auto refused = check_owner_name(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), fmt::format("`{}` is not owner/name", bad));
  }

  EXPECT_TRUE(check_project_name("web-2"));
  // 64 characters is the last length accepted; the list below has 65 refused.
  EXPECT_TRUE(check_project_name(std::string(64, 'a')));
  for (const std::string& bad : {std::string("Web"), std::string("-web"), std::string("web_2"), std::string(65, 'a'),
                                 std::string("web \xc3\xa9"), std::string()}) {
    auto refused = check_project_name(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), fmt::format("`{}` is not a project name (a-z, 0-9 and -, up to 64)", bad));
  }
  // Well formed but reserved, so it gets a message of its own and not the one about allowed
  // characters.
  auto kept = check_project_name("api");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "`api` is a name Halvorix keeps for its own pages: call the project something else");

  // Slugs are lower-cased, `_` and `.` become dashes, and dashes at the ends are trimmed; when
  // nothing is left the result is `project`.
  EXPECT_EQ(project_slug("My_App.beta"), "my-app-beta");
  EXPECT_EQ(project_slug("__"), "project");
  EXPECT_EQ(project_slug(""), "project");
  EXPECT_EQ(project_slug("-.Web-"), "web");
  // Lower-casing touches ASCII letters alone: the two bytes of the capital accented letter come
  // through unchanged.
  EXPECT_EQ(project_slug("\xc3\x89lan"), "\xc3\x89lan");

  auto a = new_project_id();
  auto b = new_project_id();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& id : {*a, *b}) {
    EXPECT_EQ(id.size(), 15u);
    EXPECT_TRUE(id.starts_with("pr_"));
    // Starts at offset 3 to skip the prefix, whose letters are not hex digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
  }

  const std::string name = forge_token_secret_name("acme/web");
  // The case of the repo's name does not matter, so both spellings find the same secret.
  EXPECT_EQ(forge_token_secret_name("Acme/Web"), name);
  EXPECT_NE(forge_token_secret_name("acme/app"), name);
  // 21 characters of prefix and 16 hex digits.
  EXPECT_EQ(name.size(), 37u);
  // The first 8 bytes of the lower-cased name's digest, in hex.
  std::string hex = base::sha256_hex("acme/web").substr(0, 16);
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values,
  // which a plain char can hold.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(name, "HALVORIX_FORGE_TOKEN_" + hex);

  EXPECT_EQ(default_config_branch(), "ci-config");
  // Holds the default in the struct and the one the function returns together, so that neither is
  // changed alone.
  EXPECT_EQ(Repo{}.config_branch, default_config_branch());
}

}  // namespace halvorix::daemon::registry_test
