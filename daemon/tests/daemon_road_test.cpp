// The built `halvorix daemon` on the road from the forge to its moves: a
// tenant with repos on a fake GitHub whose git is served by git's own HTTP
// backend, run as a child process; what its passes keep up to date, what
// they post and what they survive.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/tests/daemon_road_fixture.hpp"

namespace halvorix::daemon::daemon_road_test {

TEST_F(DaemonRoadTest, MirrorsFollowTheOriginsOverTheForgesGitAddress) {
  add_repo("acme/app");
  add_repo("acme/lib");
  add_repo("acme/tool");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();

  // Every registered repo gets its bare mirror over the forge's git address,
  // with the token as git's extra header.
  for (const char* name : {"acme/app", "acme/lib", "acme/tool"})
    EXPECT_TRUE(eventually(*daemon, [&] { return mirror_rev(name, "refs/heads/main") == origins.at(name)->work.rev("main"); }))
        << name << "\n"
        << daemon->err();
  EXPECT_GT(gh.count("GET", "/acme/app.git/info/refs"), 0u);

  // A new commit on the origin reaches the mirror within a few passes.
  const std::string tip = push("acme/tool", "main");
  EXPECT_TRUE(eventually(*daemon, [&] { return mirror_rev("acme/tool", "refs/heads/main") == tip; })) << daemon->err();

  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonRoadTest, PullRequestsBecomeMovesWithTheirStatus) {
  add_repo("acme/app");
  add_repo("acme/lib");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  // A pull request becomes a move under state/moves/ and its head gets a
  // pending "ci" status whose text fits the forge's 140 characters.
  const std::string head1 = push("acme/app", "feature");
  const uint64_t number = gh.add_pull("acme/app", pull_of("Feature", "feature", head1));
  ASSERT_TRUE(eventually(*daemon, [&] { return move_of("acme/app", "feature").has_value(); }))
      << daemon->err() << slurp(moves_path("acme/app")) << slurp(home() / "store" / "t" / "acme" / "heals" / "log.jsonl");
  EXPECT_EQ(move_of("acme/app", "feature")->value("head", ""), head1);
  ASSERT_TRUE(eventually(*daemon, [&] { return status_of("acme/app", head1, "ci").has_value(); })) << daemon->err();
  auto first = *status_of("acme/app", head1, "ci");
  EXPECT_EQ(first.state, "pending") << first.description;
  EXPECT_LE(first.description.size(), 140u) << first.description;
  EXPECT_FALSE(first.description.empty());

  // A new head replaces the old one: the move follows it and the status goes
  // on the new head.
  const std::string head2 = push("acme/app", "feature");
  auto pull = *gh.pull("acme/app", number);
  pull.head_sha = head2;
  gh.add_pull("acme/app", pull);
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("head", "") == head2 && status_of("acme/app", head2, "ci").has_value();
  })) << daemon->err();
  auto second = status_of("acme/app", head2, "ci");
  ASSERT_TRUE(second);
  EXPECT_LE(second->description.size(), 140u) << second->description;

  // A pull request from a fork is refused on its head, and gets no move.
  const std::string fork_head = push("acme/lib", "from-fork");
  origins.at("acme/lib")->bare.git({"update-ref", "-d", "refs/heads/from-fork"});
  gh.add_pull("acme/lib", pull_of("Outside", "from-fork", fork_head, true));
  ASSERT_TRUE(eventually(*daemon, [&] { return status_of("acme/lib", fork_head, "ci").has_value(); })) << daemon->err();
  auto refused = *status_of("acme/lib", fork_head, "ci");
  EXPECT_EQ(refused.state, "failure");
  EXPECT_NE(refused.description.find("forks are not run"), std::string::npos) << refused.description;
  EXPECT_LE(refused.description.size(), 140u);
  EXPECT_FALSE(move_of("acme/lib", "from-fork"));

  // Closing the pull request drops its move.
  pull = *gh.pull("acme/app", number);
  pull.state = "closed";
  gh.add_pull("acme/app", pull);
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto all = moves("acme/app");
    return all && !move_of("acme/app", "feature");
  })) << daemon->err();
  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonRoadTest, WhatTheDaemonWritesUnderTheHomeIsTheUsersAlone) {
  add_repo("acme/app");
  const std::string head = push("acme/app", "feature");
  gh.add_pull("acme/app", pull_of("Feature", "feature", head));
  // What the test made stands for what the commands that add a tenant and a
  // repo leave; the daemon starts under the common umask 022 all the same.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home()))
    if (!e.is_symlink()) ::chmod(e.path().c_str(), mode_of(e.path()) & 0700);
  const mode_t was = ::umask(022);
  auto daemon = start();
  ::umask(was);
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] {
    return move_of("acme/app", "feature").has_value() && status_of("acme/app", head, "ci").has_value() &&
           !mirror_rev("acme/app", "refs/heads/main").empty();
  })) << daemon->err();

  // Every file and folder under the home is closed to group and others.
  std::vector<std::string> open;
  size_t seen = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home())) {
    if (e.is_symlink()) continue;
    ++seen;
    if ((mode_of(e.path()) & 077) != 0)
      open.push_back(fmt::format("{:o} {}", mode_of(e.path()), e.path().lexically_relative(home()).string()));
  }
  EXPECT_TRUE(open.empty()) << fmt::format("{} of {} open to others, first {}", open.size(), seen,
                                           open.empty() ? "" : open.front());
  for (const char* made : {"run", "mirrors", "store/t/acme/state", "store/t/acme/state/moves"})
    EXPECT_EQ(mode_of(home() / made), 0700u) << made;
  EXPECT_EQ(mode_of(moves_path("acme/app")), 0600u);
  EXPECT_GT(seen, 50u);
}

TEST_F(DaemonRoadTest, ACorruptMovesFileIsReportedAndRebuiltWithNothingElseLost) {
  add_repo("acme/app");
  add_repo("acme/lib");
  const std::string app_head = push("acme/app", "feature");
  gh.add_pull("acme/app", pull_of("App", "feature", app_head));
  const std::string lib_head = push("acme/lib", "change");
  gh.add_pull("acme/lib", pull_of("Lib", "change", lib_head));
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    ASSERT_TRUE(eventually(*daemon, [&] {
      return move_of("acme/app", "feature").has_value() && move_of("acme/lib", "change").has_value();
    })) << daemon->err();
    daemon->kill_now();
  }
  const std::string lib_before = slurp(moves_path("acme/lib"));
  put(moves_path("acme/app"), "[{\"repo\": \"acme/app\", ");

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  EXPECT_TRUE(daemon->wait_for("moves.unreadable", 75s)) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] { return move_of("acme/app", "feature").has_value(); })) << daemon->err();
  EXPECT_EQ(move_of("acme/app", "feature")->value("head", ""), app_head);
  // The other repo's moves read as before the restart.
  auto lib = move_of("acme/lib", "change");
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->value("head", ""), lib_head);
  EXPECT_EQ(json::parse(lib_before).size(), moves("acme/lib")->size());
  // Reported as a failed heal naming the repo, and only that repo.
  EXPECT_NE(daemon->err().find("moves.unreadable acme/app:"), std::string::npos) << daemon->err();
  EXPECT_EQ(daemon->err().find("moves.unreadable acme/lib"), std::string::npos) << daemon->err();
}

// The logs the daemon appends to (the facts of the day, the queue depth
// samples) after a crash cut their last line short: the next records start
// on lines of their own and read back whole; the cut line stays alone.
TEST_F(DaemonRoadTest, AppendsAfterACutLastLineStartOnALineOfTheirOwn) {
  add_repo("acme/app");
  const std::string head = push("acme/app", "feature");
  gh.add_pull("acme/app", pull_of("Feature", "feature", head));
  const auto data = home() / "store" / "t" / "acme";
  // The day files of both logs: facts/<day>.ndjson and goal/depth-<day>.ndjson.
  auto logs = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& [folder, prefix] : {std::pair{"facts", ""}, std::pair{"goal", "depth-"}}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(data / folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".ndjson")) out.push_back(e.path());
      }
    }
    return out;
  };
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  };
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    // Both logs made and a whole record in each: a log is there from its
    // opening, a moment before its first line.
    ASSERT_TRUE(eventually(*daemon, [&] {
      auto found = logs();
      return found.size() == 2 && std::all_of(found.begin(), found.end(), [&](const auto& p) {
               return slurp(p).ends_with("}\n");
             });
    })) << daemon->err();
    daemon->kill_now();
  }
  // A crash in the middle of a write: each log's last line loses its end.
  std::map<std::filesystem::path, std::string> cut;
  for (const auto& p : logs()) {
    std::string text = slurp(p);
    ASSERT_TRUE(text.ends_with("}\n")) << p;
    text.resize(text.size() - 5);
    put(p, text);
    cut[p] = text.substr(text.rfind('\n') + 1);
  }

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  for (const auto& [p, cut_line] : cut) {
    // One reading of the log, taken whole: the daemon goes on appending, and a
    // second reading could end inside a line it is writing.
    std::string text;
    EXPECT_TRUE(eventually(*daemon, [&] {
      text = slurp(p);
      auto lines = lines_of(text);
      return !lines.empty() && lines.back() != cut_line && text.ends_with("\n");
    })) << p << "\n" << daemon->err();
    // The cut line stands alone; every other line is a whole record.
    size_t cut_lines = 0;
    for (const std::string& line : lines_of(text)) {
      if (line == cut_line) {
        ++cut_lines;
        continue;
      }
      auto record = json::parse(line, nullptr, false);
      EXPECT_TRUE(record.is_object()) << p << ": " << line;
    }
    EXPECT_EQ(cut_lines, 1u) << p;
  }
}

TEST_F(DaemonRoadTest, AForgeFailingForOneRepoLeavesTheOthersRunning) {
  add_repo("acme/app");
  add_repo("acme/broken");
  // Every API call about the broken repo answers 500 for the whole test.
  for (int i = 0; i < 2000; ++i) gh.answer_next("GET", "repos/acme/broken", 500, R"({"message":"Server Error"})");
  for (int i = 0; i < 2000; ++i) gh.answer_next("POST", "repos/acme/broken", 500, R"({"message":"Server Error"})");

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] { return gh.count("GET", "repos/acme/broken") >= 1; })) << daemon->err();
  // A commit on the healthy repo still reaches its mirror, pass after pass.
  for (int round = 0; round < 2; ++round) {
    const std::string tip = push("acme/app", "main");
    EXPECT_TRUE(eventually(*daemon, [&] { return mirror_rev("acme/app", "refs/heads/main") == tip; }))
        << round << "\n" << daemon->err();
  }
  EXPECT_TRUE(daemon->running());
}

// The most memory the process has held, in bytes (VmHWM), 0 when unknown.
inline uint64_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

TEST_F(DaemonRoadTest, AForgeAnswerItCannotReadChangesNothingStoredAndIsReportedOnce) {
  add_repo("acme/app");
  const std::string head_a = push("acme/app", "feature-a");
  gh.add_pull("acme/app", pull_of("A", "feature-a", head_a));
  const std::string head_b = push("acme/app", "feature-b");
  gh.add_pull("acme/app", pull_of("B", "feature-b", head_b));
  const auto arrived_path = home() / "store" / "t" / "acme" / "state" / "kept" / "arrived.json";
  // (branch, kept arrival time) of the repo's moves; (branch, head) of its moves.
  auto arrivals = [&] {
    std::map<std::string, json> out;
    auto rows = json::parse(slurp(arrived_path), nullptr, false);
    if (rows.is_array())
      for (const json& row : rows)
        if (row.is_array() && row.size() == 3 && row[0] == "acme/app") out[row[1].get<std::string>()] = row[2];
    return out;
  };
  auto heads = [&] {
    std::map<std::string, std::string> out;
    if (auto all = moves("acme/app"))
      for (const json& m : *all) out[m.value("from", "")] = m.value("head", "");
    return out;
  };
  const std::map<std::string, std::string> both = {{"feature-a", head_a}, {"feature-b", head_b}};

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return heads() == both && arrivals().size() == 2; }))
      << daemon->err() << slurp(moves_path("acme/app"));
  const auto arrived = arrivals();

  // A 200 whose body is not the listing asked for: each is an error of the
  // pass, said once, and the moves and their arrival times stand.
  const std::string listing = "repos/acme/app/pulls?state=open";
  const std::string said =
      "warning: acme acme/app: its pass: GitHub GET repos/acme/app/pulls?state=open&per_page=100&page=1: ";
  const std::pair<std::string, std::string> faults[] = {
      {R"("x")", "an answer of the wrong shape: expected an array, found a string"},
      {R"({"message":"x"})", "an answer of the wrong shape: expected an array, found an object"},
      {R"([{"number":"x"}])", "an answer of the wrong shape: item 0: expected `number` to be a whole number, found a "
                              "string"},
      {"[{\"number\":1,\"title\":\"caf\xe9\",\"head\":{\"ref\":\"feature-a\",\"sha\":\"" + head_a +
           "\"},\"base\":{\"ref\":\"main\"}}]",
       "a 200 whose body is not JSON: invalid unicode code point at line 1 column 27"},
  };
  std::string moves_bytes;
  for (size_t i = 0; i < std::size(faults); ++i) {
    if (i > 0) gh.stop_answering("GET", listing);
    gh.answer_every("GET", listing, 200, faults[i].first);
    push("acme/app", "main");  // wakes a step of the repo
    ASSERT_TRUE(daemon->wait_for(said + faults[i].second, 60s)) << daemon->err();
    EXPECT_EQ(heads(), both) << slurp(moves_path("acme/app"));
    EXPECT_EQ(arrivals(), arrived) << slurp(arrived_path);
    moves_bytes = slurp(moves_path("acme/app"));
  }
  // Passes go on meeting the last fault (the step of another push and a
  // whole loop pass after it): the moves file is not written again, and
  // nothing is said again.
  push("acme/app", "main");
  ASSERT_TRUE(passes_ran(*daemon)) << daemon->err();
  EXPECT_EQ(slurp(moves_path("acme/app")), moves_bytes);
  EXPECT_EQ(arrivals(), arrived);
  for (const auto& [body, text] : faults) {
    const std::string line = said + text;
    const std::string& err = daemon->err();
    const size_t first = err.find(line);
    EXPECT_NE(first, std::string::npos) << line;
    EXPECT_EQ(err.find(line, first + line.size()), std::string::npos) << "said twice: " << line << "\n" << err;
  }
  gh.stop_answering("GET", listing);

  // Listings of 200 MB (with their length, and chunked) are refused without
  // being read: the daemon's memory never holds one.
  const size_t asked = gh.count("GET", listing);
  for (int i = 0; i < 4; ++i) gh.answer_next_streamed("GET", listing, 200, 200ull << 20, i % 2 == 1);
  push("acme/app", "main");
  ASSERT_TRUE(eventually(*daemon, [&] { return gh.count("GET", listing) >= asked + 4; }, 60s)) << daemon->err();
  EXPECT_LT(peak_memory(daemon->pid()), uint64_t(100) << 20);

  // The forge answering well again, the moves follow it as before.
  EXPECT_TRUE(eventually(*daemon, [&] { return heads() == both && slurp(moves_path("acme/app")) != moves_bytes; }))
      << daemon->err();
  EXPECT_EQ(arrivals(), arrived);
  EXPECT_TRUE(daemon->running());
}

}  // namespace halvorix::daemon::daemon_road_test

namespace halvorix::daemon::daemon_road_test {

// GIT_SSL_CAINFO set in the daemon's environment wins for git over the
// authority the forge client trusts: with the two apart, git cannot fetch
// while the API answers, and the daemon says why, once. With them alike
// nothing is said and the mirror follows.
TEST_F(DaemonRoadTest, AGitAuthorityApartFromTheForgeClientsIsSaidOnce) {
  add_repo("acme/app");
  const std::string said = "warning: GIT_SSL_CAINFO: git trusts /etc/ssl/certs/ca-certificates.crt, set in the "
                           "environment, not SSL_CERT_FILE (" + ca.string() + ") that the forge client trusts";
  {
    daemon_proc::DaemonProc daemon(home(), {{"SSL_CERT_FILE", ca.string()},
                                            {"GIT_SSL_CAINFO", "/etc/ssl/certs/ca-certificates.crt"}});
    ASSERT_TRUE(daemon.wait_for("serving 1 tenant(s)")) << daemon.err();
    ASSERT_TRUE(daemon.wait_for(said, 60s)) << daemon.err();
    // The API answers meanwhile; git's fetches keep failing, pass after pass.
    const size_t asked = gh.count("GET", "repos/acme/app");
    EXPECT_TRUE(eventually(daemon, [&] { return gh.count("GET", "repos/acme/app") > asked + 2; }));
    daemon.drain();
    const std::string& err = daemon.err();
    EXPECT_EQ(err.find(said, err.find(said) + 1), std::string::npos) << err;
    EXPECT_EQ(mirror_rev("acme/app", "refs/heads/main"), "");
  }
  daemon_proc::DaemonProc alike(home(), {{"SSL_CERT_FILE", ca.string()}, {"GIT_SSL_CAINFO", ca.string()}});
  ASSERT_TRUE(alike.wait_for("serving 1 tenant(s)")) << alike.err();
  EXPECT_TRUE(eventually(alike, [&] { return mirror_rev("acme/app", "refs/heads/main") == origins.at("acme/app")->work.rev("main"); }))
      << alike.err();
  EXPECT_EQ(alike.err().find("GIT_SSL_CAINFO"), std::string::npos) << alike.err();
}

}  // namespace halvorix::daemon::daemon_road_test
