/*
 * Starts the real git as a child process with an environment built for it, waits for it to end,
 * and hands back its wait status and both outputs. GitRepo sits on top of this: run() gives the
 * raw result, git() turns a failed run into a test failure, and the repository steps are git
 * commands or plain file operations in its folder. Failures are recorded with ADD_FAILURE, which
 * does not stop the test, so later steps still run. Commit dates come from clock_, a counter that
 * commit() moves on and clone() hands to the copy.
 */
#include "testing/git_repo.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace halvorix::testing {

namespace detail_git_repo {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trim_line_ends(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace detail_git_repo

// The raw status keeps the exit code in its upper bits: on Linux a git that exits 1 leaves 256,
// and this gives 1. The -1 stored when git could not be started also comes out as -1.
int GitRun::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::vector<std::pair<std::string, std::string>> GitRepo::isolated_env() {
  return {{"GIT_CONFIG_NOSYSTEM", "1"},
          {"GIT_CONFIG_GLOBAL", "/dev/null"},
          {"GIT_TERMINAL_PROMPT", "0"},
          {"GIT_AUTHOR_NAME", "Test Author"},
          {"GIT_AUTHOR_EMAIL", "author@example.test"},
          {"GIT_COMMITTER_NAME", "Test Author"},
          {"GIT_COMMITTER_EMAIL", "author@example.test"}};
}

GitRun run_git_in(const std::filesystem::path& dir, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  GitRun result;
  GitTempDir outputs;
  auto out_path = outputs.path() / "out", err_path = outputs.path() / "err";

  // A map gives each variable one value, and later layers win: the process's own environment, then
  // the fixture's isolation, then the caller's pairs.
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : GitRepo::isolated_env()) vars[k] = v;
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken once env_strings is complete, since growing the vector would move its
  // strings and leave these dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{"git"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output goes to files, not pipes, so git can write any amount while the parent just waits, with
  // no full pipe to block on.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  // The spawn call returns its error number instead of setting errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "starting git: " << std::strerror(rc);
    result.status = -1;
    return result;
  }
  int status = 0;
  // A signal handled by this process can interrupt the wait; without the retry, the outputs could
  // be read before git has finished.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = status;
  result.out = detail_git_repo::read_file(out_path);
  result.err = detail_git_repo::read_file(err_path);
  return result;
}

// dir_ is read from the member holder_, which is declared first and so already built; the
// parameter has been moved from by then.
GitRepo::GitRepo(GitTempDir holder, bool bare) : holder_(std::move(holder)), dir_(holder_.path()), bare_(bare) {}

GitRepo GitRepo::init(Options options) {
  GitRepo repo(GitTempDir(), options.bare);
  std::vector<std::string> args{"init", "-q", "-b", options.branch};
  if (options.bare) args.push_back("--bare");
  args.push_back(".");
  repo.git(args);
  return repo;
}

GitRun GitRepo::run(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env) const {
  return run_git_in(dir_, args, env);
}

std::string GitRepo::git(const std::vector<std::string>& args) const {
  GitRun r = run(args);
  if (!r.ok())
    ADD_FAILURE() << "git " << detail_git_repo::join(args) << " failed (" << r.status << "): " << r.err;
  return detail_git_repo::trim_line_ends(r.out);
}

void GitRepo::write(const std::string& rel, const std::string& content) const {
  auto p = dir_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) ADD_FAILURE() << "writing " << p;
}

std::string GitRepo::read(const std::string& rel) const { return detail_git_repo::read_file(dir_ / rel); }

void GitRepo::remove(const std::string& rel) const {
  std::error_code ec;
  std::filesystem::remove(dir_ / rel, ec);
  if (ec) ADD_FAILURE() << "removing " << rel << ": " << ec.message();
}

void GitRepo::symlink(const std::string& rel, const std::string& target) const {
  auto p = dir_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::error_code ec;
  // An existing file or link at the path has to go first, as creating a symlink fails on an
  // existing name. The next call overwrites ec, so only its own outcome is reported.
  std::filesystem::remove(p, ec);
  std::filesystem::create_symlink(target, p, ec);
  if (ec) ADD_FAILURE() << "symlink " << rel << ": " << ec.message();
}

void GitRepo::make_executable(const std::string& rel) const {
  if (::chmod((dir_ / rel).c_str(), 0755) != 0) ADD_FAILURE() << "chmod " << rel << ": " << std::strerror(errno);
}

std::string GitRepo::commit(const std::string& message) {
  git({"add", "-A"});
  // The step comes before the commit, so the first one in a new repository is dated 1700000060 and
  // the second 1700000120. The clock moves even when the commit fails.
  clock_ += 60;
  std::string date = std::string("@").append(std::to_string(clock_)).append(" +0000");
  GitRun r = run({"commit", "-q", "--allow-empty", "--no-verify", "-m", message},
                 {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
  if (!r.ok()) ADD_FAILURE() << "git commit failed: " << r.err;
  return rev("HEAD");
}

std::string GitRepo::commit_files(const std::map<std::string, std::optional<std::string>>& files,
                                  const std::string& message) {
  for (const auto& [path, content] : files) {
    if (content) write(path, *content);
    else remove(path);
  }
  return commit(message);
}

void GitRepo::branch(const std::string& name, const std::string& from) const { git({"branch", "-f", name, from}); }

void GitRepo::checkout(const std::string& name) const { git({"checkout", "-q", name}); }

// The ^{commit} suffix follows an annotated tag to its commit, and makes a name that leads to no
// commit an error.
std::string GitRepo::rev(const std::string& name) const { return git({"rev-parse", "--verify", name + "^{commit}"}); }

GitRepo GitRepo::clone(bool bare) const {
  GitRepo copy(GitTempDir(), bare);
  std::vector<std::string> args{"clone", "-q"};
  if (bare) args.push_back("--bare");
  args.push_back(dir_.string());
  args.push_back(".");
  copy.git(args);
  // Commits made in the copy go on from this repository's date; after that the two clocks run
  // separately.
  copy.clock_ = clock_;
  return copy;
}

}  // namespace halvorix::testing
