#pragma once
// A repo with a past, made with the real git (fast-import) and loaded into
// the fake GitHub: direct commits on main by a few people and a bot, merged
// pull requests (a branch commit and a merge commit each), closed ones, a
// CI workflow file changed on the way, and check runs on every pull head
// and merge with durations drawn the same way each time. Also the
// durations of the runs that come after it (a held-out tail).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fake_github.hpp"
#include "testing/fake_history.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::testing {

struct HistoryFixtureOptions {
  size_t direct = 170;
  size_t merged = 60;
  size_t closed = 10;
  uint64_t start = 0;   // the first commit's time; 0: 200 days before now
  size_t tail = 20;     // runs of "test" after the harvested past
};

struct HistoryPerson {
  std::string name;
  std::string email;
  std::string login;
};

struct HistoryFixture {
  GitTempDir dir;
  std::filesystem::path bare;      // the bare repository the fake serves
  std::vector<HistoryPerson> people;
  FakeHistory history;
  size_t commits = 0;
  std::vector<uint64_t> test_secs;  // the harvested "test" runs' seconds, oldest first
  std::vector<uint64_t> tail_secs;  // the seconds of the "test" runs after it
};

HistoryFixture make_history_fixture(const HistoryFixtureOptions& options);
// Adds the repo to the fake, serves its git and its past.
void load_history_fixture(FakeGitHub& forge, const std::string& repo, const HistoryFixture& fixture);

}  // namespace halvorix::testing
