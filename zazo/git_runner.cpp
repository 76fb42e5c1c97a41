/*
 * Runs git through spawn_git and turns its ending into either trimmed output or a failure that
 * names the command.
 */
#include "zazo/git_runner.hpp"

#include "zazo/zazo_text.hpp"

namespace halvorix::zazo {

std::string join_git_args(const std::vector<std::string>& args) { return join_args(args); }

Result<std::string> run_git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return run_git_env(dir, args, {});
}

Result<std::string> run_git_env(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                const EnvPairs& env) {
  // A run that did not finish returns here; a finished one is judged by its status below.
  HX_ASSIGN(GitExit run, git_run_context(spawn_git(dir, args, env), args));
  if (!run.success())
    return git_failed("git {} failed: {}", join_args(args), trim_zazo_text(lossy_text(run.err)));
  return std::string(trim_zazo_text_end(lossy_text(run.out)));
}

}  // namespace halvorix::zazo
