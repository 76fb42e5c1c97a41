#pragma once
// Temporary git repositories for tests, made and changed with the real git:
// init (plain or bare), write files, commit, branch, clone. Every git the
// fixture runs ignores the system's and the user's configuration and commits
// under a fixed identity with dates that step one minute per commit, so the
// same steps give the same commit ids. The folder is removed with the object.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_home.hpp"

namespace halvorix::testing {

// How one git run of the fixture ended.
struct GitRun {
  int status = 0;  // the raw wait status
  std::string out;
  std::string err;
  bool ok() const { return status == 0; }
  int exit_code() const;  // -1 when a signal ended it
};

// A fresh empty folder under the system's temporary folder, removed with the
// object (not a repository).
using GitTempDir = TempDir;

class GitRepo {
 public:
  struct Options {
    bool bare = false;
    std::string branch = "main";  // the initial branch
  };

  // A new repository in a new temporary folder.
  static GitRepo init(Options options);
  static GitRepo init() { return init(Options{}); }

  GitRepo(GitRepo&&) noexcept = default;
  GitRepo& operator=(GitRepo&&) noexcept = default;

  const std::filesystem::path& dir() const { return dir_; }
  bool bare() const { return bare_; }

  // Runs git in the repository; never fails the test.
  GitRun run(const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env = {}) const;
  // Runs git and fails the test when it does not exit 0; gives standard
  // output without trailing line ends.
  std::string git(const std::vector<std::string>& args) const;

  // Work tree files (not for bare repositories).
  void write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;
  void remove(const std::string& rel) const;
  void symlink(const std::string& rel, const std::string& target) const;
  void make_executable(const std::string& rel) const;

  // Stages everything and commits; gives the new commit id. Allows an empty
  // commit.
  std::string commit(const std::string& message = "change");
  // Writes the files given with content, removes those given none, commits.
  std::string commit_files(const std::map<std::string, std::optional<std::string>>& files,
                           const std::string& message = "change");

  void branch(const std::string& name, const std::string& from = "HEAD") const;
  void checkout(const std::string& name) const;
  // The commit id a name resolves to.
  std::string rev(const std::string& name = "HEAD") const;

  // A clone of this repository (bare when asked) in a new temporary folder.
  GitRepo clone(bool bare = false) const;

  // The environment pairs every fixture git runs with (identity, dates
  // excluded): no system or user configuration, no prompts.
  static std::vector<std::pair<std::string, std::string>> isolated_env();

 private:
  GitRepo(GitTempDir holder, bool bare);
  GitTempDir holder_;
  std::filesystem::path dir_;
  bool bare_ = false;
  uint64_t clock_ = 1700000000;
};

// Runs git with the fixture's environment in `dir` (any folder).
GitRun run_git_in(const std::filesystem::path& dir, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace halvorix::testing
