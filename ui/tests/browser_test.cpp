// The web pages in a real browser: the built daemon against the fake GitHub
// and real git, seven pull requests into main (one of them red, one still
// testing on its own, four riding the train with their checks running, one
// under a hostile branch name), and headless Chromium driven over its DevTools protocol by the
// node script of tests/browser/, which signs in through the form, reads the
// rendered pages and watches a check turn green on the open page; and the
// live script alone against a small page and stream of the node script.

#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <ranges>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "core/clock.hpp"
#include "base/json_write.hpp"
#include "daemon/accounts.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/joined_host_fixture.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/tokens.hpp"
#include "daemon/tests/halvorix_bin.hpp"
#include "hub/hub.hpp"
#include "store/disk_store.hpp"
#include "store/series.hpp"
#include "testing/plain_http_server.hpp"
#include "testing/fake_gitea.hpp"
#include "testing/fake_smtp.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_tls.hpp"
#include "ui/cost/cost_page.hpp"
#include "ui/flow/flow_pages.hpp"
#include "ui/jobs/jobs_page.hpp"
#include "ui/tests/page_fixture.hpp"
#include "ui/web_pages.hpp"

namespace halvorix::ui::browser_test {

using daemon::daemon_proc::DaemonProc;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kHostileTitle = "<script>alert(1)</script>";
// A branch name cannot hold a space, so the attribute breaks with "/". The
// daemon never fetches a branch of such a name (its change shows as gone),
// but the pages show the name.
// A check's name and a late change's title are outside text too.
constexpr std::string_view kHostileCheck = "<img src=x onerror=alert(3)>";
constexpr std::string_view kLateTitle = "late <img src=x onerror=alert(4)>";
constexpr std::string_view kHostileBranch = "\"><img/src=x/onerror=alert(1)>";
// A branch name of 84 characters with no place to break but its dashes.
constexpr std::string_view kLongBranch =
    "feature/queue-widths-long-branch-names-wrap-or-cut-with-the-whole-text-in-a-title-84";

// The program named on the PATH, empty when none is.
std::string on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  for (auto dir : std::string_view(path ? path : "") | std::views::split(':')) {
    const fs::path candidate = fs::path(std::string_view(dir.begin(), dir.end())) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The node script and its pinned packages in the build's folder: the
// sources copied there, `npm ci` run once for a lock file it has not seen
// (under a file lock, so tests started at once install once).
std::string ready_browser_folder() {
  const fs::path dir = HALVORIX_UI_BROWSER_DIR;
  const fs::path src = HALVORIX_UI_BROWSER_SRC;
  fs::create_directories(dir);
  const int lock = ::open((dir / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return "cannot lock the browser folder";
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  for (const char* f : {"pages.mjs", "live.mjs", "launch.mjs", "move.mjs", "operator.mjs", "crawl.mjs", "console.mjs",
                        "charts.mjs", "paused.mjs", "jobs.mjs", "money.mjs", "hub.mjs", "signup.mjs", "setup.mjs", "hubfleet.mjs", "tests.mjs",
                        "panel.mjs", "changes.mjs", "settings.mjs", "confirm.mjs"})
    fs::copy_file(src / f, dir / f, fs::copy_options::overwrite_existing);
  const auto same = [](const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(x), {}) == std::string(std::istreambuf_iterator<char>(y), {});
  };
  const bool installed = fs::exists(dir / "node_modules" / "puppeteer-core" / "package.json") &&
                         fs::exists(dir / "package-lock.json") && same(src / "package-lock.json", dir / "package-lock.json");
  if (installed) return {};
  fs::copy_file(src / "package.json", dir / "package.json", fs::copy_options::overwrite_existing);
  fs::copy_file(src / "package-lock.json", dir / "package-lock.json", fs::copy_options::overwrite_existing);
  bound::Command npm("npm", {"ci", "--ignore-scripts", "--no-audit", "--no-fund"});
  npm.cwd = dir.string();
  auto ran = bound::run_bounded_no_input(npm, 600s);
  if (!ran) return "npm ci: " + ran.error().to_string();
  if (!ran->success()) return "npm ci failed: " + ran->err;
  return {};
}

// Chromium and node found on the PATH and the browser folder made ready; a
// fatal failure of the test naming what is missing.
void ready_browser(std::string& chromium, std::string& node) {
  chromium = on_path("chromium");
  node = on_path("node");
  ASSERT_FALSE(chromium.empty()) << "chromium is not on the PATH (scripts/deps.sh installs it)";
  ASSERT_FALSE(node.empty()) << "node is not on the PATH (scripts/deps.sh installs it)";
  const std::string why = ready_browser_folder();
  ASSERT_TRUE(why.empty()) << why;
}

// Runs one of the node scripts with the settings (its HX_BROWSER), calling
// `meanwhile` while it runs; its report, the script's last line.
json run_script(const std::string& node, const std::string& script, const json& settings,
                const std::function<void()>& meanwhile) {
  bound::Command cmd(node, {script});
  cmd.cwd = fs::path(HALVORIX_UI_BROWSER_DIR).string();
  cmd.env["HX_BROWSER"] = settings.dump();
  auto run = std::async(std::launch::async, [cmd] { return bound::run_bounded_no_input(cmd, 600s); });
  while (run.wait_for(200ms) != std::future_status::ready) meanwhile();
  auto finished = run.get();
  if (!finished) return json{{"failures", {finished.error().to_string()}}};
  std::string out = finished->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const size_t line = out.rfind('\n');
  json report = json::parse(line == std::string::npos ? out : out.substr(line + 1), nullptr, false);
  if (!report.is_object()) report = json{{"failures", {"no report: " + finished->out + finished->err}}};
  report["stderr"] = finished->err;
  return report;
}

// Has `script` read the pages a test drew (name -> HTML) in headless Chromium,
// served with the site's assets from a folder of their own: its report. A
// missing browser or node, or a browser folder not ready, is its failure.
json read_drawn_pages(const std::string& script, const std::map<std::string, std::string>& drawn) {
  const std::string chromium = on_path("chromium"), node = on_path("node");
  if (chromium.empty() || node.empty())
    return json{{"failures", {"chromium or node is not on the PATH (scripts/deps.sh installs them)"}}};
  if (const std::string why = ready_browser_folder(); !why.empty()) return json{{"failures", {why}}};
  const fs::path pages = halvorix::testing::make_temp_dir("hx-drawn-pages");
  for (const auto& [name, html] : drawn) std::ofstream(pages / (name + ".html")) << html;
  const fs::path profile = halvorix::testing::make_temp_dir("hx-drawn-profile");
  json report = run_script(
      node, script,
      {{"chromium", chromium},
       {"profile", profile.string()},
       {"pages", pages.string()},
       {"assets", (fs::path(HALVORIX_UI_BROWSER_SRC).parent_path().parent_path() / "assets/files/site").string()},
       {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()}},
      [] {});
  fs::remove_all(pages);
  fs::remove_all(profile);
  return report;
}

class BrowserTest : public daemon::check_jobs_road_test::CheckJobsRoadTest {
 protected:
  void SetUp() override {
    CheckJobsRoadTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(ready_browser(chromium, node));
    const uint64_t now = core::now_unix_secs();
    ASSERT_TRUE(daemon::add_account(ts(), "ann", kPassword, {daemon::TokenScope::manage}, now));
    auto minted = daemon::mint_at_shell(daemon::TokenPlace::of(ts()), "robot", {daemon::TokenScope::manage}, 0, now);
    ASSERT_TRUE(minted);
    token = minted->token;
    gate = dir / "gate";
    fs::create_directories(gate);
  }

  static uint16_t port_of(DaemonProc& d) {
    const std::string err = d.err();
    const size_t at = err.find("UI https://127.0.0.1:");
    if (at == std::string::npos) return 0;
    return static_cast<uint16_t>(std::stoi(err.substr(at + 21)));
  }

  json api(const std::string& method, const std::string& op, const json& body = json::object()) {
    daemon::web_fixture::Client c(port);
    const std::string text = method == "POST" ? body.dump() : std::string();
    c.send(fmt::format("{} /api/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Length: "
                       "{}\r\nConnection: close\r\n\r\n{}",
                       method, op, token, text.size(), text));
    auto a = c.answer();
    if (!a) return json();
    return json::parse(a->body, nullptr, false);
  }

  // The state of the change from `from` as the API tells it now; empty when
  // it lists none.
  std::string state_of(const std::string& from) {
    const json moves = api("GET", "moves");
    for (const auto& m : moves.is_array() ? moves : json::array())
      if (m.is_object() && m.value("from", "") == from) return m.value("state", "");
    return std::string();
  }

  // The lint check: a red change fails; `slow` waits for its own gate; a
  // head that is no pull request's (a unit of the train) waits for the gate
  // "train". So the pages are read while those checks run.
  std::string lint_check() const {
    return fmt::format(
        "  lint: {{run: 'if [ -f change-bad ]; then echo \"error: bad change\"; exit 3; fi; "
        "if [ \"$HALVORIX_FROM\" = slow ]; then while [ ! -f {0}/slow ]; do sleep 0.1; done; fi; "
        "if ! grep -qx \"$HALVORIX_HEAD\" {0}/heads; then while [ ! -f {0}/train ]; do sleep 0.1; done; fi'}}\n",
        gate.string());
  }

  // Seven pull requests into main, branched from it before main moved on.
  // Four pass on their own and ride the train: the first of them to go
  // lands at once (alone at the head of the queue it is the tree its own
  // test passed), the other three wait in the train with their checks
  // running. One is red, one (`slow`) is still testing on its own, one
  // carries hostile texts in its author (and the tenant's title), and one
  // in its branch name.
  void train_of_five(const std::string& more_checks = {}) {
    backends(6);
    add_repo("acme/app", {{"default", "to: main\nchecks:\n" + lint_check() + more_checks}});
    // The quick runs of lint on the changes' own heads would teach the
    // daemon a limit of a minute for lint, and a batch's lint waits for the
    // gate for as long as the pages take to read, longer than that on a
    // busy machine: lint's history is that of a check of ten minutes. The
    // expectation is the median of the last 20 runs: a full window of them
    // keeps it at ten minutes while the quick runs on the changes' own heads
    // (eight at most here) are fewer than half of it.
    for (size_t i = 0; i < store::kSeriesRecent; ++i)
      ASSERT_TRUE(store::record_duration(ts(), daemon::hashed_run_key("acme/app", "main", "lint"), 600));
    const std::string base = work->rev("main");
    const auto branch_off = [&](const std::string& branch, const std::string& file) {
      work->checkout("main");
      work->branch(branch, base);
      work->checkout(branch);
      const std::string id = work->commit_files({{file, branch + "\n"}}, "change " + file);
      work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/" + branch});
      work->checkout("main");
      return id;
    };
    struct Pull {
      std::string branch, file, title;
    };
    const Pull pulls[] = {{"c1", "change-c1", "first"},
                          {"c2", "change-c2", "second"},
                          {"c4", "change-c4", "fourth"},
                          {"c3", "change-c3", std::string(kHostileTitle)},
                          {"bad", "change-bad", "the red one"},
                          {"slow", "change-slow", "slow"},
                          {std::string(kHostileBranch), "change-xss", "a hostile branch"},
                          {std::string(kLongBranch), "change-long", "a change whose branch name is long"}};
    std::map<std::string, std::string> heads;
    for (const auto& p : pulls) heads[p.branch] = branch_off(p.branch, p.file);
    std::ofstream listed(gate / "heads");
    for (const auto& [branch, head] : heads) listed << head << "\n";
    work->checkout("main");
    const std::string moved = work->commit_files({{"later", "main moves on\n"}}, "main moves on");
    work->git({"push", "-q", bare->dir().string(), "HEAD:refs/heads/main"});
    gh.set_branch("acme/app", "main", moved);
    for (const auto& p : pulls) {
      gh.set_branch("acme/app", p.branch, heads[p.branch]);
      testing::FakePull pull;
      pull.title = p.title;
      pull.head = p.branch;
      // The hostile PR's author is outside text too.
      if (p.branch == "c3") pull.author = std::string(kHostileTitle);
      pull.head_sha = heads[p.branch];
      numbers[p.branch] = gh.add_pull("acme/app", pull);
    }
  }

  // The moment to read the pages: the red one red, `slow` testing on its
  // own, the first of the five landed and every other one in the train, in
  // batches whose checks run. (A change alone at the head of the train
  // whose own test ran on the new tip may land too: the browser script
  // reads the train as the API tells it when it reads a page.)
  bool queue_ready() {
    const json moves = api("GET", "moves");
    const json jobs = api("GET", "jobs");
    if (!moves.is_array() || !jobs.is_array()) return false;
    // A member's text; the empty text when it is missing or null.
    const auto text = [](const json& o, const char* key) {
      return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
    };
    const auto running = [&](const std::string& head) {
      for (const auto& j : jobs)
        if (text(j, "state") == "running" && text(j, "head") == head && text(j, "check") == "lint") return true;
      return false;
    };
    size_t placed = 0;
    size_t flying = 0;
    size_t landed = 0;
    size_t unsettled = 0;
    bool red = false, slow = false;
    for (const auto& m : moves) {
      const std::string state = text(m, "state"), from = text(m, "from");
      const json wait = m.contains("wait") && m["wait"].is_object() ? m["wait"] : json::object();
      if (from == "bad") red = state == "red";
      if (from == "slow") slow = state == "judging";
      if (from != "c1" && from != "c2" && from != "c3" && from != "c4" && from != kLongBranch) continue;
      if (state == "landed") {
        ++landed;
      } else if (text(wait, "on") == "train" && wait.contains("position") && wait["position"].is_number_unsigned()) {
        ++placed;
        if (running(text(wait, "unit"))) ++flying;
      } else {
        // Still testing on its own, or passed and not in the train yet.
        ++unsettled;
      }
    }
    return red && slow && landed >= 1 && placed >= 2 && flying >= 1 && unsettled == 0;
  }

  // The daemon started and serving its tenant, on `port`.
  void serve(std::unique_ptr<DaemonProc>& daemon) {
    daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    port = port_of(*daemon);
    ASSERT_NE(port, 0);
  }

  // A pull request titled `title` from a new branch off main whose one
  // commit writes `files`.
  void pull_titled(const std::string& branch, const std::map<std::string, std::optional<std::string>>& files,
                   const std::string& title) {
    work->checkout("main");
    work->branch(branch, "main");
    work->checkout(branch);
    const std::string id = work->commit_files(files, "change " + branch);
    work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/" + branch});
    work->checkout("main");
    gh.set_branch("acme/app", branch, id);
    testing::FakePull pull;
    pull.title = title;
    pull.head = branch;
    pull.head_sha = id;
    gh.add_pull("acme/app", pull);
  }

  json run_pages(DaemonProc& daemon, const json& settings) {
    // The daemon's standard error is read meanwhile, so it never blocks.
    return run_script(node, "pages.mjs", settings, [&] { daemon.drain(); });
  }

  std::string chromium, node, token;
  fs::path gate;
  uint16_t port = 0;
  std::map<std::string, uint64_t> numbers;
};

TEST_F(BrowserTest, ATrainOfFiveSignedInReadLiveAndEscaped) {
  train_of_five();
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));
  // The tenant's title is outside text too: the account menu shows it.
  api("POST", "tenant_title", {{"title", kHostileTitle}});
  ASSERT_TRUE(eventually(*daemon, [&] { return queue_ready(); }, 180s))
      << api("GET", "moves").dump() << "\n" << api("GET", "jobs").dump() << "\n" << daemon->err();

  const fs::path shots = fs::path(HALVORIX_UI_BROWSER_DIR) / "shots";
  const json settings = {
      {"base", fmt::format("https://127.0.0.1:{}", port)},
      {"user", "ann"},
      {"password", kPassword},
      {"chromium", chromium},
      {"profile", (dir / "chromium-profile").string()},
      {"gate", gate.string()},
      {"shots", shots.string()},
      {"red", numbers["bad"]},
      {"red_branch", "bad"},
      {"slow", numbers["slow"]},
      {"slow_branch", "slow"},
      {"hostile_title", kHostileTitle},
      {"hostile_branch", kHostileBranch},
      {"long_branch", kLongBranch},
  };
  const json report = run_pages(*daemon, settings);
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << daemon->err();
  std::cout << "browser notes: " << report.value("notes", json::object()).dump() << "\n";
  // Let the train go, so the daemon stops with nothing waiting on a gate.
  std::ofstream(gate / "train") << "go\n";
  daemon->kill_now();
}

// The move panel of a change in each state the train of five leaves: one
// waiting on its own check, the first of the train and one behind it, a
// landed one and the red one, each read in the browser with its rows and
// History tab, in both themes; the rate form posted by a person (asked for a
// note) and by a reader (not recorded), and a rating posted from another
// origin refused.
TEST_F(BrowserTest, TheMovePanelSaysWhereEachChangeStandsAndTheRateFormPosts) {
  // A second check under a hostile name fails the red change too.
  train_of_five(fmt::format("  '{}': {{run: 'if [ -f change-bad ]; then exit 1; fi'}}\n", kHostileCheck));
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));
  ASSERT_TRUE(eventually(*daemon, [&] { return queue_ready(); }, 180s))
      << api("GET", "moves").dump() << "\n" << api("GET", "jobs").dump() << "\n" << daemon->err();
  // The train's places and the landed one, as the API tells them now.
  std::vector<std::pair<uint64_t, std::string>> placed;
  std::string landed;
  for (const auto& m : api("GET", "moves")) {
    if (!m.is_object() || !m.contains("from") || !m["from"].is_string()) continue;
    const std::string from = m["from"];
    const json wait = m.contains("wait") && m["wait"].is_object() ? m["wait"] : json::object();
    if (m.value("state", "") == "landed" && landed.empty()) landed = from;
    if (wait.value("on", "") == "train" && wait.contains("position") && wait["position"].is_number_unsigned())
      placed.emplace_back(wait["position"].get<uint64_t>(), from);
  }
  std::sort(placed.begin(), placed.end());
  ASSERT_GE(placed.size(), 2u);
  ASSERT_FALSE(landed.empty());
  auto reader = daemon::mint_at_shell(daemon::TokenPlace::of(ts()), "reader", {daemon::TokenScope::read}, 0,
                                      core::now_unix_secs());
  ASSERT_TRUE(reader);

  const json settings = {
      {"base", fmt::format("https://127.0.0.1:{}", port)},
      {"user", "ann"},
      {"password", kPassword},
      {"chromium", chromium},
      {"profile", (dir / "chromium-profile").string()},
      {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()},
      {"judging", "slow"},
      {"front", placed[0].second},
      {"behind", placed[1].second},
      {"landed", landed},
      {"red", "bad"},
      {"hostile_branch", kHostileBranch},
      {"hostile_title", kHostileTitle},
      {"hostile_title_branch", "c3"},
      {"hostile_check", kHostileCheck},
      {"reader_token", reader->token},
  };
  const json report = run_script(node, "panel.mjs", settings, [&] { daemon->drain(); });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << daemon->err();
  std::cout << "panel notes: " << report.value("notes", json::object()).dump() << "\n";
  // The person's three ratings were recorded (a thumbs-down, the same again
  // with its note, a thumbs-up), the reader's none.
  size_t ratings = 0, noted = 0, by_reader = 0;
  const json facts = api("GET", "facts");
  for (const auto& f : facts.is_object() && facts.contains("facts") ? facts["facts"] : json::array()) {
    if (!f.is_object() || f.value("kind", "") != "rating") continue;
    if (f.value("actor", "") == "reader") ++by_reader;
    if (f.value("actor", "") != "ann") continue;
    ++ratings;
    if (f.dump().find("placed on a <b>slow</b> machine") != std::string::npos) ++noted;
  }
  EXPECT_EQ(ratings, 3u) << facts.dump();
  EXPECT_EQ(noted, 1u) << facts.dump();
  EXPECT_EQ(by_reader, 0u) << facts.dump();

  // A rating posted with the session from another origin is refused.
  const std::string cookie = report.value("notes", json::object()).value("cookie", "");
  ASSERT_FALSE(cookie.empty());
  daemon::web_fixture::Client c(port);
  const std::string form = "kind=placement&id=acme%2Fapp%3Alint&thumb=up&back=%2Fmoves";
  c.send(fmt::format("POST /rate HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: https://elsewhere.example\r\nCookie: {}\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\nConnection: "
                     "close\r\n\r\n{}",
                     port, cookie, form.size(), form));
  auto refused = c.answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  std::ofstream(gate / "train") << "go\n";
  std::ofstream(gate / "slow") << "go\n";
  daemon->kill_now();
}

// One red change and one that changes `.ci/`, each read on its move page in
// the browser: the red one reached from the merge queue, its checks tab and
// log view; the other approved on its panel by a person, and then landed. An
// agent's token is refused the same approval, a form posted from another
// origin is refused, each posted status links to the change's move page, and
// a question an agent asked is answered on the work page.
TEST_F(BrowserTest, AMovePageShowsTheRedLogAndAPersonsApprovalLandsACiChange) {
  backends(4);
  add_repo("acme/app",
           {{"default", "to: main\nchecks:\n  lint: {run: 'if [ -f change-bad ]; then printf \"\\033[31m<b>boom</b>\\033[0m\\n\"; "
                        "echo \"error: bad change\"; exit 3; fi'}\n"}});
  const std::string bad = open_pull_with("acme/app", "bad", {{"change-bad", std::string("bad\n")}});
  const std::string ci =
      open_pull_with("acme/app", "ci-tweak",
                     {{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: 'true'}\n# tweaked\n")}});
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));
  const auto move_of = [&](const std::string& from) {
    const json moves = api("GET", "moves");
    for (const auto& m : moves.is_array() ? moves : json::array())
      if (m.is_object() && m.value("from", "") == from) return m;
    return json::object();
  };
  ASSERT_TRUE(eventually(
      *daemon,
      [&] {
        const json b = move_of("bad"), c = move_of("ci-tweak");
        return b.value("state", "") == "red" && c.is_object() && c.contains("wait") && c["wait"].is_object() &&
               c["wait"].value("on", "") == "approval";
      },
      120s))
      << api("GET", "moves").dump() << "\n" << daemon->err();

  // The red status links to the change's move page on this install.
  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto posted = gh.statuses("acme/app", bad);
    return !posted.empty() && posted.back().state == "failure" && posted.back().target_url;
  }));
  const auto red_status = gh.statuses("acme/app", bad).back();
  EXPECT_TRUE(red_status.target_url->starts_with("https://")) << *red_status.target_url;
  EXPECT_TRUE(red_status.target_url->ends_with("/move?repo=acme%2Fapp&from=bad&head=" + bad)) << *red_status.target_url;

  // An agent's token cannot approve; it asks a question instead.
  const uint64_t now = core::now_unix_secs();
  // An agent that may operate still never approves.
  auto agent = daemon::mint_at_shell(daemon::TokenPlace::of(ts()), "fixer",
                                     {daemon::TokenScope::agent, daemon::TokenScope::operate}, 0, now);
  ASSERT_TRUE(agent);
  const std::string person = token;
  token = agent->token;
  const json refused = api("POST", "approve", {{"repo", "acme/app"}, {"from", "ci-tweak"}});
  EXPECT_NE(refused.dump().find("never an agent's token"), std::string::npos) << refused.dump();
  const json asked = api("POST", "ask",
                         {{"repo", "acme/app"},
                          {"from", "bad"},
                          {"question", "# Fixing <lint>\nShould I do one of these:\n- keep the file,\n- drop it, or\n- rename it."}});
  token = person;

  const fs::path shots = fs::path(HALVORIX_UI_BROWSER_DIR) / "shots";
  const json settings = {
      {"base", fmt::format("https://127.0.0.1:{}", port)},
      {"user", "ann"},
      {"password", kPassword},
      {"chromium", chromium},
      {"profile", (dir / "chromium-profile").string()},
      {"shots", shots.string()},
      {"red_branch", "bad"},
      {"ci_branch", "ci-tweak"},
      {"asked", asked.is_object() && asked.contains("id")},
      {"agent_token", agent->token},
  };
  const json report = run_script(node, "move.mjs", settings, [&] { daemon->drain(); });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << daemon->err();
  std::cout << "browser notes: " << report.value("notes", json::object()).dump() << "\n";

  // The approved change lands.
  EXPECT_TRUE(eventually(*daemon, [&] { return move_of("ci-tweak").value("state", "") == "landed"; },
                         120s))
      << move_of("ci-tweak").dump() << "\n" << daemon->err();
  // The question was answered on the page.
  if (asked.is_object() && asked.contains("id")) {
    const json listed = api("GET", "questions");
    std::string ruling = "none";
    for (const auto& q : listed.is_array() ? listed : json::array())
      if (q.is_object() && q.value("asked_by", "") == "fixer") ruling = q.value("ruling", json()).dump();
    EXPECT_EQ(ruling, "\"keep the file\"") << listed.dump();
  }
  // A form posted with the session from another origin is refused.
  const std::string cookie = report.value("notes", json::object()).value("cookie", "");
  ASSERT_FALSE(cookie.empty());
  daemon::web_fixture::Client c(port);
  const std::string form = "do=approve&repo=acme%2Fapp&from=ci-tweak&head=" + ci;
  c.send(fmt::format("POST /move HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: https://elsewhere.example\r\nCookie: {}\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\nConnection: "
                     "close\r\n\r\n{}",
                     port, cookie, form.size(), form));
  auto refused_post = c.answer();
  ASSERT_TRUE(refused_post);
  EXPECT_EQ(refused_post->status, 403) << refused_post->body;
  daemon->kill_now();
}

// The operator signs in to the console with the host's token and reads
// every page of its rail and the install's machines page, where a second
// machine that joined with the printed command shows online with its size.
TEST_F(BrowserTest, TheOperatorReadsTheConsoleWithAJoinedHost) {
  if (auto why = daemon::joined_host::joined_host_unavailable()) GTEST_SKIP() << *why;
  daemon::joined_host::JoinedHostKit kit(dir, home(), store);
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  auto minted = daemon::mint_at_shell(daemon::TokenPlace::host(store), "ops", {daemon::TokenScope::admin}, 0,
                                      core::now_unix_secs());
  ASSERT_TRUE(minted);
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));
  auto host = kit.join_and_run(daemon::joined_host::JoinedHostKit::ui_url(*daemon));
  ASSERT_TRUE(host);
  ASSERT_TRUE(daemon->wait_for(") connected from 127.0.0.1", 60s)) << daemon->err() << host->err();
  // The key the tenant's own Brindlow runner is keyed by.
  const json secret = api("POST", "set_secret", {{"name", "BK"}, {"value", "brindlow-key-not-real"}});
  ASSERT_FALSE(secret.contains("error")) << secret.dump();

  const json settings = {
      {"base", fmt::format("https://127.0.0.1:{}", port)},
      {"host_token", minted->token},
      {"chromium", chromium},
      {"profile", (dir / "chromium-profile").string()},
      {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()},
      {"tenants", {"acme"}},
      {"host_name", "build-box"},
      {"tenant_token", token},
      {"hostile", "<img src=x onerror=alert(1)>"},
  };
  const json report = run_script(node, "operator.mjs", settings, [&] {
    daemon->drain();
    host->drain();
  });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << daemon->err();
  std::cout << "operator notes: " << report.value("notes", json::object()).dump() << "\n";

  // Every form of the console and of the install's machines page is refused
  // without the operator's session, without its form token, and from
  // another origin with both.
  const std::string cookie = report.value("notes", json::object()).value("cookie", "");
  ASSERT_FALSE(cookie.empty());
  std::string csrf;
  {
    daemon::web_fixture::Client c(port);
    c.send(fmt::format("GET /operator/backends HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nConnection: close\r\n\r\n",
                       port, cookie));
    auto page = c.answer();
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body.substr(0, 400);
    const std::string mark = "name=csrf value=\"";
    const size_t at = page->body.find(mark);
    ASSERT_NE(at, std::string::npos);
    csrf = page->body.substr(at + mark.size(), page->body.find('"', at + mark.size()) - at - mark.size());
  }
  const auto post = [&](std::string_view path, std::string_view form, std::string_view headers) {
    daemon::web_fixture::Client c(port);
    c.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                       path, port, headers, form.size(), form));
    auto a = c.answer();
    return a ? a->status : 0;
  };
  const std::string with_cookie = "Cookie: " + cookie + "\r\n";
  const std::string elsewhere = "Origin: https://elsewhere.example\r\n" + with_cookie;
  struct Form {
    std::string_view path, fields;
  };
  const Form forms[] = {
      {"/operator/backends", "do=add&kind=local&name=sneaky"},
      {"/operator/setup", "do=decline&item=x"},
      {"/install/machines", "do=mint"},
      {"/operator/backends", "do=remove&name=sneaky"},
  };
  for (const auto& f : forms) {
    const std::string signed_form = std::string(f.fields) + "&csrf=" + csrf;
    EXPECT_NE(post(f.path, signed_form, ""), 200) << f.path << " without a session";
    EXPECT_EQ(post(f.path, f.fields, with_cookie), 403) << f.path << " without the form token";
    EXPECT_EQ(post(f.path, signed_form, elsewhere), 403) << f.path << " from another origin";
  }
  const std::string tenant_token = token;
  token = minted->token;
  const json listed = api("POST", "backend_list");
  token = tenant_token;
  ASSERT_TRUE(listed.contains("backends")) << listed.dump();
  for (const auto& b : listed["backends"]) EXPECT_NE(b.value("name", ""), "sneaky") << listed.dump();
  host->kill_now();
  daemon->kill_now();
}

// The operator signs in with the host's token and works the install's brain
// page: pins the baseline on a decision type in the tenant, sets the
// evaluation slice with a hostile reason, lifts the pin and returns the
// slice to its default, each post carrying the session's form token and
// answered with its line; every text shown as text, in both themes.
TEST_F(BrowserTest, TheOperatorPinsAndSlicesTheBrainSignedInWithTheHostToken) {
  backends(1);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  auto host = daemon::mint_at_shell(daemon::TokenPlace::host(store), "ops", {daemon::TokenScope::admin}, 0,
                                    core::now_unix_secs());
  ASSERT_TRUE(host);
  // The script beside the shared ones the fixture copied.
  fs::copy_file(fs::path(HALVORIX_UI_BROWSER_SRC) / "brain.mjs", fs::path(HALVORIX_UI_BROWSER_DIR) / "brain.mjs",
                fs::copy_options::overwrite_existing);
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));
  const json report = run_script(node, "brain.mjs",
                                 {{"base", fmt::format("https://127.0.0.1:{}", port)},
                                  {"host_token", host->token},
                                  {"chromium", chromium},
                                  {"profile", (dir / "chromium-brain").string()},
                                  {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()},
                                  {"tenant", "acme"},
                                  {"hostile", kHostileCheck}},
                                 [&] { daemon->drain(); });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << daemon->err();
  std::cout << "brain notes: " << report.value("notes", json::object()).dump() << "\n";
  daemon->kill_now();
}

// A tenant with a landing, a red change, a flaky test, a check and a change
// whose names are hostile, crawled from its front page in both themes: every
// link leads to a page that is there and drawn by this build, each readable
// and compressed, every outside text shown as text; a change pushed while the
// merge queue page is open shows up on it without a reload. Then every page
// of the operator's console with an open incident: the incident cleared with
// its button, a tenant's pages viewed as the tenant linking only inside the
// view, the console's live pages live, and a tenant's page reached with the
// operator's sign-in alone refused with a page.
TEST_F(BrowserTest, EveryPageReadsInBothThemesAndTheConsoleStaysInside) {
  backends(3);
  add_repo("acme/app",
           {{"default",
             fmt::format("to: main\nchecks:\n  lint: {{run: ': nextest; if [ -f change-late ]; then while [ ! -f {0}/late ]; "
                         "do sleep 0.1; done; fi; if [ -f change-bad ]; then echo \"FAIL [   0.010s] "
                         "app tests::<b>bad</b>\"; exit 100; fi; if ls change-flaky* >/dev/null 2>&1 && [ -z "
                         "\"$HALVORIX_ONLY\" ]; then echo \"FAIL [   0.010s] app tests::wobbly\"; exit 100; fi; echo \"PASS [   0.010s] "
                         "app tests::wobbly\"'}}\n  \"{1}\": {{run: 'true'}}\n",
                         gate.string(), kHostileCheck)}});
  open_pull_with("acme/app", "bad", {{"change-bad", std::string("bad\n")}});
  pull_titled("good", {{"change-good", std::string("good\n")}}, std::string(kHostileTitle));
  open_pull_with("acme/app", "flaky-1", {{"change-flaky-1", std::string("1\n")}});
  // An incident the tripwire opened on a backend no tenant uses.
  daemon::tripwire::Persisted tripped;
  daemon::tripwire::Incident incident;
  incident.backend = "spare-box";
  incident.display = "spare-box";
  incident.since = core::now_unix_secs() - 600;
  incident.sigs = {"error: disk full"};
  incident.affected.push_back({"acme", "acme/app", "bad", "0000000", std::nullopt, std::nullopt, 1, {}, incident.since});
  tripped.incidents[incident.backend] = incident;
  std::ofstream(daemon::tripwire::tripwire_path(home())) << base::to_json(tripped);
  auto host = daemon::mint_at_shell(daemon::TokenPlace::host(store), "ops", {daemon::TokenScope::admin}, 0,
                                    core::now_unix_secs());
  ASSERT_TRUE(host);
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));
  ASSERT_TRUE(eventually(
      *daemon,
      [&] {
        const json flakes = api("GET", "flakes");
        return state_of("bad") == "red" && state_of("good") == "landed" && flakes.is_array() && !flakes.empty();
      },
      180s))
      << api("GET", "moves").dump() << "\n" << api("GET", "flakes").dump() << "\n" << daemon->err();

  const std::string shots = (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string();
  const std::string base = fmt::format("https://127.0.0.1:{}", port);
  bool pushed = false;
  const json tenant = run_script(node, "crawl.mjs",
                                 {{"base", base},
                                  {"user", "ann"},
                                  {"password", kPassword},
                                  {"chromium", chromium},
                                  {"profile", (dir / "chromium-tenant").string()},
                                  {"shots", shots},
                                  {"extra", {"/move?repo=acme%2Fapp&from=bad", "/me", "/projects"}},
                                  {"signal", (gate / "push").string()},
                                  {"late_title", kLateTitle}},
                                 [&] {
                                   daemon->drain();
                                   // The script asks for a push once its merge queue page is live.
                                   if (!pushed && fs::exists(gate / "push")) {
                                     pushed = true;
                                     pull_titled("late", {{"change-late", std::string("late\n")}},
                                                 std::string(kLateTitle));
                                   }
                                 });
  std::ofstream(gate / "late") << "go\n";
  EXPECT_TRUE(tenant.contains("failures") && tenant["failures"].empty()) << tenant.dump(2) << "\n" << daemon->err();
  std::cout << "crawl notes: " << tenant.value("notes", json::object()).dump() << "\n";
  const json console = run_script(node, "console.mjs",
                                  {{"base", base},
                                   {"host_token", host->token},
                                   {"chromium", chromium},
                                   {"profile", (dir / "chromium-console").string()},
                                   {"shots", shots},
                                   {"tenants", {"acme"}},
                                   {"incident", "spare-box"}},
                                  [&] { daemon->drain(); });
  EXPECT_TRUE(console.contains("failures") && console["failures"].empty()) << console.dump(2) << "\n" << daemon->err();
  std::cout << "console notes: " << console.value("notes", json::object()).dump() << "\n";
  daemon->kill_now();
}

// An infra incident pauses the only backend a change may use: the pages
// that say why it waits (the front page's compute line, the change's page,
// the changes page) name the incident, since when and how it clears, as the
// forge's status of the change does, never a start time.
TEST_F(BrowserTest, AChangeThatAnIncidentHoldsSaysSoOnEveryPage) {
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  // Open, with no canary due for an hour.
  const uint64_t now = core::now_unix_secs();
  write_incident(now - 60, now + 3600);
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));
  const std::string good = open_pull("acme/app", "good");
  const auto paused = [&] {
    const auto posted = gh.statuses("acme/app", good);
    return !posted.empty() && posted.back().description.find("judging there is paused") != std::string::npos;
  };
  ASSERT_TRUE(eventually(*daemon, paused, 90s))
      << api("GET", "moves").dump() << "\n" << api("GET", "jobs").dump() << "\n" << daemon->err();

  const json report = run_script(node, "paused.mjs",
                                 {{"base", fmt::format("https://127.0.0.1:{}", port)},
                                  {"user", "ann"},
                                  {"password", kPassword},
                                  {"chromium", chromium},
                                  {"profile", (dir / "chromium-profile").string()},
                                  {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()},
                                  {"branch", "good"},
                                  // The tenant knows the install's compute by this name.
                                  {"backend", "halvorix-1"}},
                                 [&] { daemon->drain(); });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << daemon->err();
  std::cout << "paused notes: " << report.value("notes", json::object()).dump() << "\n";
  daemon->kill_now();
}

// The pages of money and of the program's own jobs, read against a running
// install whose changes landed and whose checks and a one-off job ran on its
// backends: the cost page with its trends (inline SVG, drawn in both themes)
// and its tabs, the waste, spend, analysis and facts, workflows, unshipped
// and jobs pages and a run's log, each from what its answers hold, with the
// job's command and the tenant's title, outside texts, shown as text.
TEST_F(BrowserTest, TheMoneyAndJobsPagesReadFromAnInstallThatLandedAndRan) {
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'echo linted'}\n  unit: {run: 'true'}\n"}});
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));
  api("POST", "tenant_title", {{"title", kHostileTitle}});
  const std::string head = open_pull("acme/app", "good");
  open_pull("acme/app", "second");
  const auto landed = [&](const std::string& branch) {
    const json moves = api("GET", "moves");
    for (const auto& m : moves.is_array() ? moves : json::array())
      if (m.value("from", "") == branch && m.value("state", "") == "landed") return true;
    return false;
  };
  ASSERT_TRUE(eventually(*daemon, [&] { return landed("good") && landed("second"); }, 180s))
      << api("GET", "moves").dump() << "\n" << daemon->err();

  const std::string job = "nightly-report";
  const std::string argv = "<img src=x onerror=alert(1)>";
  const json saved = api("POST", "tasks_save", {{"name", job}, {"argv", {"echo", argv}}, {"schedule", "manual"}});
  ASSERT_TRUE(saved.is_object() && !saved.contains("error")) << saved.dump();
  const json run = api("POST", "runs_add", {{"task", job}});
  ASSERT_TRUE(run.is_object() && run.contains("id") && run["id"].is_string()) << run.dump();
  const auto done = [&] {
    const json runs = api("POST", "runs_list", {{"task", job}});
    for (const auto& r : runs.is_array() ? runs : json::array())
      if (r.value("state", "") == "done") return true;
    return false;
  };
  ASSERT_TRUE(eventually(*daemon, done, 120s)) << api("POST", "runs_list", json::object()).dump() << "\n" << daemon->err();
  const auto costed = [&] {
    const json costs = api("POST", "costs", {{"days", 7}});
    return costs.is_object() && costs.value("/totals/records"_json_pointer, 0) > 0;
  };
  ASSERT_TRUE(eventually(*daemon, costed, 60s)) << api("POST", "costs", {{"days", 7}}).dump() << "\n" << daemon->err();

  const json report = run_script(node, "money.mjs",
                                 {{"base", fmt::format("https://127.0.0.1:{}", port)},
                                  {"user", "ann"},
                                  {"password", kPassword},
                                  {"chromium", chromium},
                                  {"profile", (dir / "chromium-money").string()},
                                  {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()},
                                  {"repo", "acme/app"},
                                  {"head", head},
                                  {"job", job},
                                  {"run", run["id"]},
                                  {"hostile_argv", argv}},
                                 [&] { daemon->drain(); });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << daemon->err();
  std::cout << "money notes: " << report.value("notes", json::object()).dump() << "\n";
  daemon->kill_now();
}

// The charts of the cost and flow pages, drawn over canned answers (a week of
// days with spend, merges, reuse and two kinds of waste; two days of hourly
// flow), read in the browser with the stylesheets in both themes.
TEST(Charts, TheCostAndFlowPagesDrawTheirChartsInBothThemes) {
  page_fixture::Canned canned;
  json points = json::array();
  for (int i = 0; i < 7; ++i)
    points.push_back({{"at", fmt::format("2026-12-0{}", i + 1)},
                      {"cost", 400'000 + 150'000 * (i % 3)},
                      {"minutes", 200 + 20 * i},
                      {"merged", 1 + i % 2},
                      {"hits", 2 + i},
                      {"misses", 3},
                      {"waste", {{"flake", 4 + i}, {"infra", 2 * (i % 4)}}}});
  canned.answers["costs"] = {
      {"from", "2026-12-01"},
      {"to", "2026-12-07"},
      {"prices", {{"effective", "2026-10-12"}}},
      {"totals", {{"cost", 4'000'000}, {"minutes", 1800}, {"waste_minutes", 80}, {"records", 40}}},
      {"per_change", {{"changes", 10}, {"mean", 400'000}, {"median", 350'000}, {"p90", 700'000}}},
      {"cache", {{"hits", 35}, {"misses", 21}, {"hit_rate_permille", 625}, {"saved_minutes", 30}}},
      {"waste", {{{"class", "flake"}, {"minutes", 49}, {"runs", 7}}, {{"class", "infra"}, {"minutes", 24}, {"runs", 3}}}},
      {"series", {{"step", "day"}, {"points", points}}}};
  constexpr uint64_t now = 1'700'000'000;
  json hourly = json::array();
  // Two days of hours: the day before is drawn faint.
  for (uint64_t h = 0; h < 48; ++h)
    hourly.push_back({{"at", now - (48 - h) * 3600},
                      {"push_to_verdict", {{"p50", 30 + (h * 7) % 40}, {"n", 2}}},
                      {"green_to_landed", {{"p50", 60 + (h * 11) % 90}, {"n", 1}}},
                      {"queue", {{"mean", 1.0 + static_cast<double>(h % 5)}, {"known_secs", 3600}}}});
  const json window = {{"push_to_verdict", {{"p50", 45}, {"n", 48}}},
                       {"green_to_landed", {{"p50", 100}, {"n", 24}}},
                       {"queue", {{"mean", 3}, {"known_secs", 86400}}}};
  const auto named = [&](const char* name) {
    json w = window;
    w["name"] = name;
    return w;
  };
  canned.answers["flow"] = {{"windows", {named("24h"), named("720h")}},
                            {"hourly", hourly},
                            {"queue_now", 2}};
  PageCtx ctx = canned.ctx({"operate"});
  ctx.now = now;
  const json report =
      read_drawn_pages("charts.mjs", {{"cost", cost_page(ctx, json::object())}, {"flow", flow_page(ctx, json::object())}});
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2);
}

// The operator's jobs page with runs running, waiting and finished, read in
// both themes: each in its ledger with its state and its action.
TEST(OperatorJobs, ThePageShowsRunningWaitingAndFinishedRunsInBothThemes) {
  page_fixture::Canned canned;
  constexpr uint64_t now = 1'700'000'000;
  canned.answers["tasks_list_host"] = {
      {"running",
       {{{"id", "r3"}, {"task", "nightly"}, {"state", "running"}, {"started", now - 100}, {"backend", "build-box"}},
        {{"id", "r4"}, {"task", "run"}, {"argv", {"make", "docs"}}, {"state", "waiting"}, {"asked", now - 40},
         {"why", "no free slot on build-box"}}}},
      {"tasks",
       {{{"task", "nightly"}, {"spec", {{"run", {"make", "report"}}}}, {"schedule", "cron"}, {"cron", "0 3 * * *"},
         {"paused", nullptr}, {"last", nullptr}},
        {{"task", "prune"}, {"spec", {{"run", {"halvorix", "prune"}}}}, {"schedule", "manual"}, {"paused", nullptr},
         {"next", json::object()}}}}};
  canned.answers["runs_list_host"] = json::array(
      {{{"id", "r2"}, {"task", "nightly"}, {"state", "done"}, {"outcome", "ok"}, {"code", 0}, {"started", now - 90'000},
        {"ended", now - 89'900}, {"cost", 1'500'000}, {"minutes", 2}, {"backend", "build-box"}},
       {{"id", "r1"}, {"task", "prune"}, {"state", "done"}, {"outcome", "failed"}, {"code", 2}, {"started", now - 180'000},
        {"ended", now - 179'940}, {"cost", 500'000}, {"minutes", 1}, {"backend", "build-box"}}});
  PageCtx ctx = canned.ctx({"admin"});
  ctx.now = now;
  const json report = read_drawn_pages("jobs.mjs", {{"jobs", jobs_page(ctx, json{{"csrf", "token"}}, false)}});
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2);
}

// The hub's sign-in, reset and signed-in pages as the hub draws them, read
// in both themes: each form posts under /app with its fields, the rail
// links the org's tabs and daemons.
TEST(HubPages, TheSignInResetAndFleetPagesReadInBothThemes) {
  const auto pages = web_pages();
  daemon::HubPageRequest request;
  request.run = [](std::string_view op, const json&) -> Result<json> { return fail("`{}`: no answers here", op); };
  request.user_name = "ada";
  request.version = "1.0";
  request.org = "acme";
  request.orgs = {{"acme", "owner"}};
  request.daemons = {{"ci", 0, true}, {"cd two", 2, false}};
  request.now = 1'700'000'000;
  const json report = read_drawn_pages(
      "hub.mjs", {{"signin", pages->hub_sign_in_page("1.0", "/app/", "", true, {"github", "google"}).value()},
                  {"reset", pages->hub_reset_page("1.0", true).value()},
                  {"confirm", pages->hub_new_password_page("1.0", "tok", "A password is at least 12 characters.").value()},
                  {"fleet", pages->hub_page(request, "/").value()}});
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2);
}

// A person signs in to a hub process with a name and password and reads its
// Fleet, Orgs and Members pages in a real browser, with a real daemon linked
// to the org and a second daemon's report and a member whose texts are
// hostile: the fleet lists both, no answer's text becomes markup, an invite
// shows its token once, and a form posted from another site is refused.
TEST(HubPages, APersonSignsInAndReadsTheFleetOrgsAndMembersOfALinkedDaemon) {
  std::string chromium, node;
  ASSERT_NO_FATAL_FAILURE(ready_browser(chromium, node));
  const fs::path dir = halvorix::testing::make_temp_dir("hx-hub-fleet");
  fs::create_directories(dir / "hub");
  fs::create_directories(dir / "daemon");
  DaemonProc hub(dir / "hub", {{"HALVORIX_ROLES", "web,hub"}});
  ASSERT_TRUE(hub.wait_for("serving 0 tenant(s) on 127.0.0.1:")) << hub.err();
  const std::string& err = hub.err();
  const uint16_t port = static_cast<uint16_t>(std::stoul(err.substr(err.find("tenant(s) on 127.0.0.1:") + 23)));

  auto state = hub::open_hub(std::make_shared<store::DiskStore>(dir / "hub" / "store"));
  const uint64_t now = core::now_unix_secs();
  ASSERT_TRUE(daemon::add_account(state->store(), "ada", kPassword,
                                  daemon::TokenScopes{daemon::TokenScope::read, daemon::TokenScope::operate}, now));
  ASSERT_TRUE(hub::run_hub_op(*state, "ada", "org_create", {{"org", "acme-org"}}, now));

  // The daemon's link code, claimed for the org by its owner.
  const auto cli = [&](const std::vector<std::string>& args) {
    bound::Command c(halvorix::testing::halvorix_bin(), args);
    c.env = {{"HALVORIX_HOME", (dir / "daemon").string()}, {"HALVORIX_URL", std::nullopt},
             {"HALVORIX_TOKEN", std::nullopt}};
    auto done = bound::run_bounded_no_input(c, 60s);
    EXPECT_TRUE(done && done->success()) << (done ? done->err + done->out : done.error().to_string());
    return done ? done->out : std::string();
  };
  cli({"tenant", "acme"});
  const json linked =
      json::parse(cli({"call", "cloud_connect", "--tenant", "acme", "--url", fmt::format("http://127.0.0.1:{}", port)}),
                  nullptr, false);
  ASSERT_TRUE(linked.contains("hash")) << linked.dump();
  auto claimed =
      hub::run_hub_op(*state, "ada", "link_claim", {{"org", "acme-org"}, {"hash", linked["hash"]}, {"name", "ci"}}, now);
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  DaemonProc daemon(dir / "daemon", {});
  ASSERT_TRUE(daemon.wait_for("cloud link acme: linked to 127.0.0.1", 30s)) << daemon.err();

  // Texts the pages are handed from answers, each meant to become markup.
  const std::string hostile = "<u>disk</u> <img src=x onerror=alert(1)>";
  const std::string hostile_engine = "<u>engine</u>";
  const std::string hostile_member = "<img src=y onerror=alert(2)>";
  const json report_state = {{"engine", hostile_engine},
                             {"repos", json::array({"o/r"})},
                             {"moves", json::array({{{"from", "<u>b</u>"}, {"to", "main"}, {"repo", "o/r"},
                                                     {"state", "red"}, {"why", hostile}}})},
                             {"alarms", json::array({{{"name", "disk.warn"}, {"subject", "/"}, {"detail", hostile}}})}};
  ASSERT_TRUE(hub::write_fleet_report(*state, "acme-org", "cd", report_state.dump(), now));
  auto org = hub::load_org(*state, "acme-org");
  ASSERT_TRUE(org && *org);
  (*org)->members[hostile_member] = hub::Role::viewer;
  ASSERT_TRUE(hub::save_org(*state, **org));

  const json settings = {
      {"base", fmt::format("https://127.0.0.1:{}", port)},
      {"user", "ada"},
      {"password", std::string(kPassword)},
      {"org", "acme-org"},
      {"hostile", hostile},
      {"hostile_engine", hostile_engine},
      {"hostile_member", hostile_member},
      {"chromium", chromium},
      {"profile", (dir / "chromium-profile").string()},
      {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()},
  };
  const json report = run_script(node, "hubfleet.mjs", settings, [&] {
    hub.drain();
    daemon.drain();
  });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty())
      << report.dump(2) << "\n" << hub.err() << daemon.err();
  std::cout << "hub pages notes: " << report.value("notes", json::object()).dump() << "\n";
  // The cross-site post made nothing; the person's own form did.
  EXPECT_FALSE(*hub::load_org(*state, "evil-org"));
  EXPECT_TRUE(*hub::load_org(*state, "beta-org"));
  daemon.kill_now();
  hub.kill_now();
  fs::remove_all(dir);
}

// A person on the hub's own pages of a daemon serving the hub role, in a
// real browser: signs up, proves the address through the mailed link, signs
// in from a second browser, resets the password through the next mail; the
// sessions made before the reset end and only the new password signs in.
// The mails go to the install's mail webhook, a mailbox of the test's.
TEST(HubSignUp, APersonSignsUpProvesTheAddressAndResetsThePasswordThroughTheMails) {
  std::string chromium, node;
  ASSERT_NO_FATAL_FAILURE(ready_browser(chromium, node));
  std::mutex lock;
  std::vector<std::string> mails;
  halvorix::testing::PlainHttpServer mailbox([&](const halvorix::testing::InstallRequest& r) {
    std::lock_guard<std::mutex> held(lock);
    if (r.method == "POST" && r.target == "/mail") {
      mails.push_back(r.body);
      return halvorix::testing::InstallAnswer{200, "{}"};
    }
    json all = json::array();
    for (const std::string& m : mails) all.push_back(json::parse(m, nullptr, false));
    return halvorix::testing::InstallAnswer{200, all.dump(), {{"Content-Type", "application/json"}}};
  });
  const fs::path dir = halvorix::testing::make_temp_dir("hx-hub-signup");
  fs::create_directories(dir / "hub");
  DaemonProc hub(dir / "hub", {{"HALVORIX_ROLES", "web,hub"},
                               {"HALVORIX_SIGNUP", "open"},
                               {"HALVORIX_MAIL_WEBHOOK", mailbox.url() + "/mail"},
                               {"HALVORIX_PUBLIC_URL", "https://hub.example"}});
  ASSERT_TRUE(hub.wait_for("serving 0 tenant(s) on 127.0.0.1:")) << hub.err();
  const std::string& err = hub.err();
  const uint16_t port = static_cast<uint16_t>(std::stoul(err.substr(err.find("tenant(s) on 127.0.0.1:") + 23)));
  const json settings = {
      {"base", fmt::format("https://127.0.0.1:{}", port)},
      {"mailbox", mailbox.url()},
      {"public_url", "https://hub.example"},
      {"user", "ada"},
      {"email", "ada@example.org"},
      {"password", std::string(kPassword)},
      {"new_password", "a brand new phrase"},
      {"chromium", chromium},
      {"profile", (dir / "chromium-profile").string()},
      {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()},
  };
  const json report = run_script(node, "signup.mjs", settings, [&] { hub.drain(); });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << hub.err();
  {
    std::lock_guard<std::mutex> held(lock);
    EXPECT_EQ(mails.size(), 2u);
  }
  hub.kill_now();
  fs::remove_all(dir);
}

// The live script alone, against the node script's own page and stream.
TEST(LiveScript, PatchesInPlaceCoalescesNewsAndReloadsOnA401) {
  std::string chromium, node;
  ASSERT_NO_FATAL_FAILURE(ready_browser(chromium, node));
  const fs::path profile = halvorix::testing::make_temp_dir("hx-live-profile");
  const json settings = {
      {"chromium", chromium},
      {"profile", profile.string()},
      {"live_js", (fs::path(HALVORIX_UI_BROWSER_SRC).parent_path().parent_path() / "assets/files/site/live.js").string()},
  };
  const json report = run_script(node, "live.mjs", settings, [] {});
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2);
  std::cout << "live script notes: " << report.value("notes", json::object()).dump() << "\n";
  fs::remove_all(profile);
}


// A new install set up in the browser at its /setup: claimed with the code
// the daemon printed, each step kept across a reload and (midway) a restart
// of the daemon, to a first repo whose pull request gets a status.
TEST(SetupWizardBrowser, ANewInstallIsSetUpAtSetupAcrossAReloadAndARestart) {
  std::string chromium, node;
  ASSERT_NO_FATAL_FAILURE(ready_browser(chromium, node));
  const fs::path dir = halvorix::testing::make_temp_dir("hx-wizard-browser");
  const fs::path home = dir / "home", ca = dir / "ca.pem";
  halvorix::testing::write_test_ca(ca);
  halvorix::testing::FakeGitea gt;
  fs::create_directories(home);
  std::ofstream(home / "seams.yaml") << "forge_roots:\n  - " << gt.api_root() << "\n";
  halvorix::testing::GitRepo work = halvorix::testing::GitRepo::init();
  work.commit_files({{"README", "app\n"}, {".ci/default.yaml", "to: main\nchecks:\n  lint: {run: 'true'}\n"}}, "first");
  halvorix::testing::GitRepo bare = work.clone(true);
  gt.add_repo("acme/app");
  gt.set_branch("acme/app", "main", work.rev("main"));
  gt.serve_git("acme/app", bare.dir().string());

  const auto started = [&](std::unique_ptr<daemon::daemon_proc::DaemonProc>& d) -> uint16_t {
    d = daemon::daemon_proc::start_trusting(home, ca);
    if (!d->wait_for("; UI https://127.0.0.1:", 60s)) return 0;
    const size_t at = d->err().find("; UI https://127.0.0.1:");
    return static_cast<uint16_t>(std::stoi(d->err().substr(at + 23)));
  };
  std::unique_ptr<daemon::daemon_proc::DaemonProc> d;
  uint16_t port = started(d);
  ASSERT_NE(port, 0) << d->err();
  ASSERT_TRUE(d->wait_for("its setup code is ")) << d->err();
  const size_t at = d->err().find("its setup code is ") + 18;
  const std::string code = d->err().substr(at, d->err().find(' ', at) - at);
  json settings = {{"chromium", chromium},      {"profile", (dir / "profile").string()},
                   {"phase", "claim"},          {"code", code},
                   {"forge_token", gt.token()}, {"forge_root", gt.api_root()},
                   {"base", fmt::format("https://127.0.0.1:{}", port)}, {"port", port},
                   {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()}};
  json first = run_script(node, "setup.mjs", settings, [&] { d->drain(); });
  ASSERT_TRUE(first.contains("failures") && first["failures"].empty()) << first.dump(2) << "\n" << d->err();

  d->kill_now();
  port = started(d);
  ASSERT_NE(port, 0) << d->err();
  settings["phase"] = "finish";
  settings["base"] = fmt::format("https://127.0.0.1:{}", port);
  json second = run_script(node, "setup.mjs", settings, [&] { d->drain(); });
  ASSERT_TRUE(second.contains("failures") && second["failures"].empty()) << second.dump(2) << "\n" << d->err();

  const std::string head = daemon::train_road::open_pull(gt, work, bare, "acme/app", "fix");
  EXPECT_TRUE(daemon::daemon_proc::eventually(*d, [&] { return !gt.statuses("acme/app", head).empty(); }, 120s, 250ms))
      << d->err();
  d->kill_now();
  fs::remove_all(dir);
}

// A change red on its own test (a hostile name) and a test that fails in its
// suite and passes alone on two changes (so it is quarantined): the tests
// page shows both from the daemon's answers, its links resolve, a
// Maintainer lifts the quarantine there, and a post from another origin is
// refused.
TEST_F(BrowserTest, TheTestsPageShowsOwnFailuresAndLiftsAQuarantine) {
  backends(2);
  add_repo("acme/app",
           {{"default", "to: main\nchecks:\n  unit: {run: ': nextest; if [ -f change-bad ]; then echo \"FAIL [   0.010s] app "
                        "tests::<b>bad</b>\"; exit 100; fi; if ls change-flaky* >/dev/null 2>&1 && [ -z "
                        "\"$HALVORIX_ONLY\" ]; then echo \"FAIL [   0.010s] app tests::wobbly\"; exit 100; fi; echo "
                        "\"PASS [   0.010s] app tests::wobbly\"'}\n"}});
  hold_landings("acme/app");
  open_pull_with("acme/app", "bad", {{"change-bad", std::string("bad\n")}});
  open_pull_with("acme/app", "flaky-1", {{"change-flaky-1", std::string("1\n")}});
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));
  const auto quarantined = [&] {
    const json rows = api("GET", "flakes");
    for (const auto& r : rows.is_array() ? rows : json::array())
      if (r.is_object() && r.value("quarantined", false)) return true;
    return false;
  };
  const auto own_failure = [&] {
    const json verdicts = api("GET", "verdicts");
    for (const auto& v : verdicts.is_array() ? verdicts : json::array())
      for (const auto& f : v.is_object() && v.contains("failing") && v["failing"].is_array() ? v["failing"] : json::array())
        for (const auto& name : f.is_object() && f.contains("own") && f["own"].is_array() ? f["own"] : json::array())
          if (name.is_string()) return name.get<std::string>();
    return std::string();
  };
  ASSERT_TRUE(eventually(*daemon, [&] { return !api("GET", "flakes").empty(); }, 120s)) << daemon->err();
  open_pull_with("acme/app", "flaky-2", {{"change-flaky-2", std::string("2\n")}});
  ASSERT_TRUE(eventually(*daemon, [&] { return quarantined() && !own_failure().empty(); }, 120s))
      << api("GET", "flakes").dump() << "\n" << api("GET", "verdicts").dump() << "\n" << daemon->err();
  const std::string hostile = own_failure();
  EXPECT_NE(hostile.find("<b>"), std::string::npos) << hostile;

  const json settings = {
      {"base", fmt::format("https://127.0.0.1:{}", port)},
      {"user", "ann"},
      {"password", kPassword},
      {"chromium", chromium},
      {"profile", (dir / "chromium-profile").string()},
      {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()},
      {"hostile", hostile},
      {"flaky", "app tests::wobbly"},
  };
  const json report = run_script(node, "tests.mjs", settings, [&] { daemon->drain(); });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << daemon->err();
  EXPECT_FALSE(quarantined()) << api("GET", "flakes").dump();

  // A lift posted with the session from another origin is refused.
  const std::string cookie = report.value("notes", json::object()).value("cookie", "");
  ASSERT_FALSE(cookie.empty());
  daemon::web_fixture::Client c(port);
  const std::string form = "tab=flaky&do=lift&test=app+tests%3A%3Awobbly";
  c.send(fmt::format("POST /tests HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: https://elsewhere.example\r\nCookie: {}\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\nConnection: "
                     "close\r\n\r\n{}",
                     port, cookie, form.size(), form));
  auto refused = c.answer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  daemon->kill_now();
}

// One change landed, one red on a check with a hostile name under a hostile
// title, one still testing (its check waits for a gate, so the live pages
// stay still while they are read): the changes page lists what
// the `moves` answer holds with those texts as text, its group link and
// search narrow it; the backends and brain pages render from the daemon's
// answers; every link of the three resolves.
TEST_F(BrowserTest, TheChangesBackendsAndBrainPagesReadFromARunningInstall) {
  backends(2);
  const std::string hostile_check = "<b>lint";
  add_repo("acme/app", {{"default", fmt::format("to: main\nchecks:\n  \"{}\": {{run: 'if [ -f change-bad ]; then exit 3; "
                                                "fi; if [ -f change-find ]; then while [ ! -f {}/go ]; do sleep 0.1; "
                                                "done; fi'}}\n",
                                                hostile_check, gate.string())}});
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));
  open_pull_with("acme/app", "landing", {{"change-landing", std::string("1\n")}});
  ASSERT_TRUE(eventually(*daemon, [&] { return state_of("landing") == "landed"; }, 120s))
      << api("GET", "moves").dump() << "\n" << daemon->err();
  // The red one under a hostile title.
  work->checkout("main");
  work->branch("bad", "main");
  work->checkout("bad");
  testing::FakePull hostile;
  hostile.head_sha = work->commit_files({{"change-bad", std::string("bad\n")}}, "bad");
  work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/bad"});
  work->checkout("main");
  gh.set_branch("acme/app", "bad", hostile.head_sha);
  hostile.title = std::string(kHostileTitle);
  hostile.head = "bad";
  const uint64_t red = gh.add_pull("acme/app", hostile);
  open_pull_with("acme/app", "find-me", {{"change-find", std::string("2\n")}});
  ASSERT_TRUE(eventually(*daemon, [&] { return state_of("bad") == "red" && state_of("find-me") == "judging"; }, 120s))
      << api("GET", "moves").dump() << "\n" << daemon->err();
  const json moves = api("GET", "moves");
  size_t open = 0;
  for (const auto& m : moves) open += m.value("state", "") != "superseded";
  const json settings = {
      {"base", fmt::format("https://127.0.0.1:{}", port)},
      {"user", "ann"},
      {"password", kPassword},
      {"chromium", chromium},
      {"profile", (dir / "chromium-profile").string()},
      {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()},
      {"hostile_title", kHostileTitle},
      {"hostile_check", hostile_check},
      {"red", red},
      {"find", "find-me"},
      {"open", open},
      // The install's compute, the only backend of the tenant.
      {"install_backend", "halvorix-1"},
  };
  const json report = run_script(node, "changes.mjs", settings, [&] { daemon->drain(); });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << daemon->err();
  std::cout << "changes notes: " << report.value("notes", json::object()).dump() << "\n";
  std::ofstream(gate / "go") << "go\n";
  daemon->kill_now();
}

// The line a live page shows after a post outlives the live patch that
// follows it: a member turns the tenant's own backend off for a repo and
// puts a change that is testing first, and the operator pins the baseline
// on the install's brain page; each page's first patch, held by the browser
// script until it has changed what the page shows, brings the change and
// leaves the line.
TEST_F(BrowserTest, APostsLineOutlivesTheLivePatchThatFollows) {
  backends(1);
  // A change from `testing` keeps testing until the gate opens: its page is live.
  add_repo("acme/app", {{"default", fmt::format("to: main\nchecks:\n  lint: {{run: 'if [ \"$HALVORIX_FROM\" = testing ]; "
                                                "then while [ ! -f {}/go ]; do sleep 0.1; done; fi'}}\n",
                                                gate.string())}});
  auto host = daemon::mint_at_shell(daemon::TokenPlace::host(store), "ops", {daemon::TokenScope::admin}, 0,
                                    core::now_unix_secs());
  ASSERT_TRUE(host);
  open_pull_with("acme/app", "testing", {{"change-testing", std::string("1\n")}});
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));
  ASSERT_TRUE(eventually(*daemon, [&] { return state_of("testing") == "judging"; }, 120s))
      << api("GET", "moves").dump() << "\n" << daemon->err();
  const json secret = api("POST", "set_secret", {{"name", "RUNNER_KEY"}, {"value", "k"}});
  ASSERT_FALSE(secret.contains("error")) << secret.dump();
  const json own =
      api("POST", "set_own_backends", {{"text", "backends:\n  gpu-1: { kind: brindlow, key_secret: RUNNER_KEY, size: large }\n"}});
  ASSERT_FALSE(own.contains("error")) << own.dump();
  const json settings = {
      {"base", fmt::format("https://127.0.0.1:{}", port)},
      {"user", "ann"},
      {"password", kPassword},
      {"host_token", host->token},
      {"tenant", "acme"},
      {"repo", "acme/app"},
      {"backend", "gpu-1"},
      {"testing", "testing"},
      {"gate", gate.string()},
      {"chromium", chromium},
      {"profile", (dir / "chromium-confirm").string()},
  };
  const json report = run_script(node, "confirm.mjs", settings, [&] { daemon->drain(); });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << daemon->err();
  std::cout << "confirm notes: " << report.value("notes", json::object()).dump() << "\n";
  std::ofstream(gate / "go") << "go\n";
  daemon->kill_now();
}

// Every form of the settings pages, posted by a maintainer in the browser,
// changes what its page says through the op layer: a hook added to the
// hooks file, an email channel with a hostile name added, tested (the fake
// mail server takes the notice over STARTTLS) and removed, a token minted
// for a hostile name, a repo's daily cap set. A reader is refused those
// pages and their posts, and a post with the maintainer's cookie from
// another origin is refused and changes nothing. Every settings page is
// shot in both themes.
TEST_F(BrowserTest, EverySettingsFormChangesItsPageAndOnlyAMaintainerSameOriginPostDoes) {
  backends(2);
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  lint: {run: 'true'}\n"}});
  // The fake mail server listens on loopback: the operator lets channels
  // and hooks reach the install's own network.
  std::ofstream(home() / "seams.yaml", std::ios::app) << "private_webhooks: true\n";
  testing::FakeSmtp smtp({.offer_starttls = true, .certs = testing::test_certificates(), .replies = {}});
  ASSERT_TRUE(daemon::add_account(ts(), "rita", kPassword, {daemon::TokenScope::read}, core::now_unix_secs()));
  std::unique_ptr<DaemonProc> daemon;
  ASSERT_NO_FATAL_FAILURE(serve(daemon));

  // A secret for the secrets page: its name is shown, its value never.
  const json secret = api("POST", "set_secret", {{"name", "DEPLOY_KEY"}, {"value", "s3cret-value-never-shown"}});
  ASSERT_FALSE(secret.contains("error")) << secret.dump();
  const std::string channel = "<img src=x onerror=alert(1)> & \"team\"";
  const std::string member = "<b>eve</b>\"><img src=x onerror=alert(2)>";
  const json report = run_script(node, "settings.mjs",
                                 {{"base", fmt::format("https://127.0.0.1:{}", port)},
                                  {"user", "ann"},
                                  {"reader", "rita"},
                                  {"password", kPassword},
                                  {"chromium", chromium},
                                  {"profile", (dir / "chromium-profile").string()},
                                  {"shots", (fs::path(HALVORIX_UI_BROWSER_DIR) / "shots").string()},
                                  {"hook", "team-alerts"},
                                  {"hook_url", "https://127.0.0.1:9/hook"},
                                  {"channel", channel},
                                  {"member", member},
                                  {"own_channel", "rita's <u>own</u>"},
                                  {"title", "Acme <i>&</i> co"},
                                  {"smtp_port", smtp.port()}},
                                 [&] { daemon->drain(); });
  EXPECT_TRUE(report.contains("failures") && report["failures"].empty()) << report.dump(2) << "\n" << daemon->err();

  // The channel's test reached the mail server, over TLS, to the address
  // given (waited for only when the page said it arrived).
  const bool arrived = report.value("notes", json::object()).value("tested", "") == "ok: Test sent: it arrived.";
  const auto sessions = arrived ? smtp.sessions_after(1) : smtp.sessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_TRUE(sessions.front().tls);
  EXPECT_NE(sessions.front().message.find("To: team@example.com"), std::string::npos) << sessions.front().message;

  // Posts from another origin with the maintainer's cookie are refused and
  // change nothing.
  const std::string cookie = report.value("notes", json::object()).value("cookie", "");
  ASSERT_FALSE(cookie.empty());
  const std::pair<std::string, std::string> posts[] = {
      {"/settings", "do=hook_add&hook=xorigin&url=https%3A%2F%2F127.0.0.1%3A9%2Fx&ev.panic=on"},
      {"/settings/notifications", "do=channel_add&kind=email&name=xorigin&f.to=a%40example.com&f.from=b%40example.com&f.host=127.0.0.1"},
      {"/settings/members", "do=member_add&who=xorigin"},
      {"/settings/budget", "do=set_budget&repo=acme%2Fapp&dollars=1"},
  };
  for (const auto& [path, form] : posts) {
    daemon::web_fixture::Client c(port);
    c.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: https://elsewhere.example\r\nCookie: {}\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\nConnection: "
                       "close\r\n\r\n{}",
                       path, port, cookie, form.size(), form));
    auto refused = c.answer();
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 403) << path << ": " << refused->body;
  }
  const json hooks = api("GET", "hooks");
  const std::string text = hooks.value("text", "");
  EXPECT_NE(text.find("team-alerts"), std::string::npos) << hooks.dump();
  EXPECT_EQ(text.find("xorigin"), std::string::npos) << text;
  EXPECT_EQ(text.find("reader"), std::string::npos) << text;
  // The maintainer's channel was removed; the reader's own is the reader's.
  const json channels = api("GET", "notify_channels");
  EXPECT_EQ(channels.dump().find("xorigin"), std::string::npos) << channels.dump();
  EXPECT_EQ(channels.dump().find("onerror"), std::string::npos) << channels.dump();
  const std::string tokens = api("POST", "tenant_tokens").dump();
  EXPECT_EQ(tokens.find("xorigin"), std::string::npos) << tokens;
  EXPECT_EQ(tokens.find("reader-minted"), std::string::npos) << tokens;
  daemon->kill_now();
}

}  // namespace halvorix::ui::browser_test
