/*
 * Writes a whole history as one fast-import stream, lets git turn it into a bare repository, then
 * builds the matching pulls, reviews and check runs around the commit ids git gave. Commits are
 * known by mark numbers until the import; the exported marks file translates them to ids for the
 * second half. One generator, seeded with a constant, feeds the shuffle, the gaps between commits
 * and the durations in turn, so adding or moving a draw changes the values after it. Loading into
 * the fake is a separate step on the finished fixture.
 */
#include "testing/history_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "bound/child_process.hpp"

namespace halvorix::testing {

namespace detail_history_fixture {

struct Lcg {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  // The multiplication wraps modulo 2^64 by design. The shift keeps the upper 31 bits, because the
  // low bits of such a generator repeat after short periods.
  uint64_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
  }
  double unit() { return static_cast<double>(next() % 1'000'000) / 1'000'000.0; }
};

// A duration around `median` with a log-normal spread.
uint64_t draw_secs(Lcg& g, double median) {
  // unit() can return 0, whose logarithm is minus infinity, so u1 is held at a millionth or more.
  const double u1 = std::max(g.unit(), 1e-6), u2 = g.unit();
  // The Box-Muller transform: two uniform draws make one standard normal value.
  const double z = std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
  // With median 300, z = 0 gives 300 and z = 1 gives 300 * e^0.15, about 348.6, cut to 348.
  return static_cast<uint64_t>(median * std::exp(0.15 * z));
}

// fast-import reads exactly the announced number of bytes, so the size counts bytes of text and
// leaves out the line end added after it.
std::string data(const std::string& text) { return fmt::format("data {}\n{}\n", text.size(), text); }

}  // namespace detail_history_fixture

using namespace detail_history_fixture;

HistoryFixture make_history_fixture(const HistoryFixtureOptions& o) {
  HistoryFixture fx;
  fx.people = {{"Alice Liddell", "alice.liddell@wonder.test", "aliddell"},
               {"Bob Cratchit", "bob.cratchit@counting.test", "bcratchit"},
               {"Carol Danvers", "carol@skies.test", "cdanvers"},
               {"Dmitri Karamazov", "dmitri.k@brothers.test", "dkaramazov"},
               {"Eowyn Rohan", "eowyn@riders.test", "erohan"}};
  const HistoryPerson bot{"dependabot[bot]", "49699333+dependabot[bot]@users.noreply.github.com", "dependabot[bot]"};
  // With no start given the times, and with them the commit ids, depend on when the test runs; a
  // fixed start makes them repeatable.
  const uint64_t start = o.start ? o.start : static_cast<uint64_t>(::time(nullptr)) - 200 * 86400;
  Lcg g;
  std::vector<char> kinds(o.direct, 'd');
  kinds.insert(kinds.end(), o.merged, 'm');
  kinds.insert(kinds.end(), o.closed, 'c');
  // A shuffle that leaves index 0 alone: the partner is drawn from 1 to i - 1. The first slot
  // therefore stays a direct commit whenever there are any, and gives main a root for the rest.
  for (size_t i = kinds.size(); i > 2; --i) std::swap(kinds[i - 1], kinds[1 + g.next() % (i - 1)]);

  std::string stream;
  size_t mark = 0;
  size_t main_tip = 0;
  uint64_t t = start;
  struct Pr {
    uint64_t number;
    size_t head_mark, merge_mark = 0;
    uint64_t created, merged_at = 0;
    const HistoryPerson* who;
  };
  std::vector<Pr> prs;
  auto commit = [&](const std::string& ref, const HistoryPerson& who, const std::string& msg, size_t from,
                    size_t merge, const std::vector<std::pair<std::string, std::string>>& files) {
    // Marks start at 1, which leaves 0 free to mean no parent in from and merge, and not merged in
    // merge_mark.
    ++mark;
    stream += fmt::format("commit {}\nmark :{}\n", ref, mark);
    stream += fmt::format("author {} <{}> {} +0000\ncommitter {} <{}> {} +0000\n", who.name, who.email, t, who.name,
                          who.email, t);
    stream += data(msg);
    if (from) stream += fmt::format("from :{}\n", from);
    if (merge) stream += fmt::format("merge :{}\n", merge);
    for (const auto& [path, content] : files) stream += fmt::format("M 100644 inline {}\n{}", path, data(content));
    stream += "\n";
    ++fx.commits;
    return mark;
  };
  uint64_t number = 1;
  for (size_t s = 0; s < kinds.size(); ++s) {
    t += 1200 + g.next() % 1200;
    const HistoryPerson& who = s % 7 == 6 ? bot : fx.people[s % fx.people.size()];
    std::vector<std::pair<std::string, std::string>> files{{fmt::format("src/f{}.txt", s % 20), fmt::format("line {}\n", s)}};
    // The workflow file appears in the first slot and changes halfway; with the default 240 slots
    // that is s = 0 and s = 120.
    if (s == 0 || s == kinds.size() / 2)
      files.emplace_back(".github/workflows/ci.yml", fmt::format("name: ci\non: [push]\n# v{}\n", s));
    if (s == 0 || kinds[s] == 'd') {
      main_tip = commit("refs/heads/main", who, fmt::format("change {}", s), main_tip, 0, files);
      continue;
    }
    const uint64_t n = number++;
    // Only the first entry is replaced, so a workflow change that falls on a pull's slot stays in
    // its topic commit.
    files[0] = {fmt::format("topic/{}.txt", n), fmt::format("topic {}\n", n)};
    const size_t head = commit(fmt::format("refs/heads/topic-{}", n), who, fmt::format("work on topic {}", n), main_tip, 0,
                               files);
    Pr pr{n, head, 0, t, 0, &who};
    if (kinds[s] == 'm') {
      t += 600;
      // Main has not moved since the topic commit, so main_tip is both the topic's parent and the
      // merge's first parent.
      main_tip = commit("refs/heads/main", fx.people[(s + 1) % fx.people.size()],
                        fmt::format("Merge pull request #{} from topic-{}", n, n), main_tip, head, {});
      pr.merge_mark = main_tip;
      pr.merged_at = t;
    }
    prs.push_back(pr);
  }
  // Closed pulls get this ref too, so their heads can be reached the way GitHub offers them.
  for (const Pr& pr : prs) stream += fmt::format("reset refs/pull/{}/head\nfrom :{}\n\n", pr.number, pr.head_mark);

  fx.bare = fx.dir.path() / "repo.git";
  const auto env = GitRepo::isolated_env();
  auto git = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    bound::Command cmd("git", std::move(args));
    cmd.cwd = fx.bare.string();
    for (const auto& [k, v] : env) cmd.env[k] = v;
    auto r = bound::run_bounded(cmd, input, std::chrono::seconds(300));
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().to_string());
    return r ? r->out : std::string();
  };
  // The folder has to exist before the first git call, which uses it as working directory.
  std::filesystem::create_directories(fx.bare);
  git({"init", "--quiet", "--bare", "--initial-branch=main"});
  const std::filesystem::path marks = fx.dir.path() / "marks";
  git({"fast-import", "--quiet", "--export-marks=" + marks.string()}, stream);
  std::map<size_t, std::string> sha;
  {
    std::string text = git({"cat-file", "--batch-check"}, std::nullopt);
    (void)text;
    // Each line of the marks file pairs a mark with an id, as in ":12 <id>". The widths of 63
    // leave room for the terminator in the 64-byte buffers.
    FILE* f = std::fopen(marks.c_str(), "r");
    char m[64], id[64];
    while (f && std::fscanf(f, ":%63s %63s\n", m, id) == 2) sha[std::stoul(m)] = id;
    if (f) std::fclose(f);
  }
  git({"update-server-info"});

  uint64_t check_id = 1000, run_id = 5000, review_id = 700;
  for (const Pr& pr : prs) {
    FakeHistoryPull p;
    p.number = pr.number;
    p.author = pr.who->login;
    p.created = pr.created;
    p.head = fmt::format("topic-{}", pr.number);
    p.head_sha = sha[pr.head_mark];
    p.commits = {{p.head_sha, pr.created}};
    const uint64_t checked = pr.created + 60;
    const uint64_t test = draw_secs(g, 300), lint = draw_secs(g, 40);
    fx.test_secs.push_back(test);
    // Only unmerged pulls with an even number fail their test: a closed pull 4 is red, a closed
    // pull 5 or a merged pull 4 is green.
    const bool red = pr.merge_mark == 0 && pr.number % 2 == 0;
    fx.history.checks.push_back({p.head_sha, check_id++, "test", "github-actions", red ? "failure" : "success", checked,
                                 checked + test, run_id, "ci", "pull_request", p.head});
    // The run id moves on here and not at the test check, so both checks belong to one workflow
    // run.
    fx.history.checks.push_back({p.head_sha, check_id++, "lint", "github-actions", "success", checked, checked + lint,
                                 run_id++, "ci", "pull_request", p.head});
    p.reviews.push_back({review_id++, fx.people[(pr.number + 2) % fx.people.size()].login, "APPROVED",
                         checked + test + 30, p.head_sha});
    if (pr.merge_mark) {
      p.merged = pr.merged_at;
      p.closed = pr.merged_at;
      p.merged_by = fx.people[pr.number % fx.people.size()].login;
      p.merge_commit = sha[pr.merge_mark];
      p.timeline.push_back({"MergedEvent", p.merged_by, pr.merged_at, p.merge_commit});
      p.timeline.push_back({"ClosedEvent", p.merged_by, pr.merged_at, ""});
      const uint64_t after = draw_secs(g, 300);
      fx.test_secs.push_back(after);
      fx.history.checks.push_back({p.merge_commit, check_id++, "test", "github-actions", "success", pr.merged_at + 30,
                                   pr.merged_at + 30 + after, run_id++, "ci", "push", "main"});
    } else {
      p.closed = pr.created + 7200;
      p.timeline.push_back({"LabeledEvent", pr.who->login, pr.created + 100, "wontfix"});
      p.timeline.push_back({"ClosedEvent", pr.who->login, *p.closed, ""});
    }
    p.updated = p.closed.value_or(pr.created) + 60;
    fx.history.pulls[p.number] = std::move(p);
  }
  // Drawn last from the same generator and kept out of fx.history, so changing the tail's length
  // leaves the past as it was.
  for (size_t i = 0; i < o.tail; ++i) fx.tail_secs.push_back(draw_secs(g, 300));
  return fx;
}

// The fake is given the path of the fixture's repository, so the fixture must outlive its use: the
// folder goes when fixture.dir does.
void load_history_fixture(FakeGitHub& forge, const std::string& repo, const HistoryFixture& fx) {
  forge.add_repo(repo);
  forge.serve_git(repo, fx.bare.string());
  for (const auto& [n, p] : fx.history.pulls) forge.add_history_pull(repo, p);
  for (const auto& c : fx.history.checks) forge.add_history_check(repo, c);
}

}  // namespace halvorix::testing
