/*
 * Answers small, separate questions and does small chores for the daemon: checking and shortening
 * names, switching terminal echo, saving bytes, working out a goal's trend and comparing test
 * logs. The functions share no state and need no order of calls among themselves. Those that reach
 * outside the process treat failure differently: a failed stty is ignored, a failed git query
 * gives none, and a failed store read or write is returned to the caller.
 */
#include "daemon/service/moves/small_moves.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/check_output.hpp"
#include "exec/output_cap.hpp"
#include "exec/run_endings.hpp"
#include "zazo/git_runner.hpp"

extern char** environ;

namespace halvorix::daemon {

bool is_safe_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

void set_terminal_echo(bool prompting, bool echo) {
  if (!prompting) return;
  char program[] = "stty";
  char on[] = "echo";
  char off[] = "-echo";
  char* argv[] = {program, echo ? on : off, nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  // Waiting reaps the child and makes sure stty has finished before the caller goes on. A signal
  // that interrupts the wait only restarts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Status write_if_changed(const seam::TenantStore& store, std::string_view key, std::string_view bytes) {
  HX_ASSIGN(auto now, seam::store_read(store, key));
  // An absent key is written even when the new bytes are empty, since only a value that is present
  // can match.
  if (now && std::string_view(reinterpret_cast<const char*>(now->data()), now->size()) == bytes) return ok();
  return seam::store_write(store, key, bytes);
}

// The cut comes before the trimming, so a dash that the cut leaves at the end goes too. Text made
// only of dashes comes out empty.
std::string short_name(std::string_view text) {
  std::string out(text.substr(0, 64));
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string goal_window_label(uint64_t hours) { return fmt::format("{}h", hours); }

nlohmann::json goal_trend_json(const Percentiles& now, const Percentiles& before) {
  nlohmann::json trend = nullptr;
  if (now.count > 0 && before.count > 0) {
    // Integer products keep the 10% band exact. With 200 before, 179 is down (1790 < 1800), 180 to
    // 220 is flat, and 221 is up (2210 > 2200).
    if (10 * now.p50 < 9 * before.p50) trend = "down";
    else if (10 * now.p50 > 11 * before.p50) trend = "up";
    else trend = "flat";
  }
  return nlohmann::json{{"n", now.count},
                        {"p50", now.p50},
                        {"p90", now.p90},
                        {"p95", now.p95},
                        {"before", {{"n", before.count}, {"p50", before.p50}, {"p90", before.p90}, {"p95", before.p95}}},
                        {"trend", trend}};
}

std::optional<std::string> resolve_commit(const std::filesystem::path& repo, std::string_view rev) {
  // The suffix makes git follow an annotated tag to its commit and refuse a revision that leads to
  // no commit.
  auto out = zazo::run_git(repo, {"rev-parse", "--verify", "--quiet", fmt::format("{}^{{commit}}", rev)});
  if (!out || out->empty()) return std::nullopt;
  return *out;
}

std::optional<std::string> failure_before_start(bool exited, int32_t code, std::string_view output,
                                                std::optional<bool> disk_full, std::optional<bool> oom_killed,
                                                bool start_failed) {
  if (auto fixed = exec::classify_run_failure(exited, code, output, disk_full, oom_killed)) return fixed;
  if (start_failed) return std::string("failed before its command started");
  return std::nullopt;
}

bool logs_name_same_tests(std::string_view log, std::string_view stored) {
  const std::set<std::string> stored_failing = core::parse_test_output(stored);
  // An empty set would equal that of a log from which nothing was read, so it counts as no match.
  if (stored_failing.empty() || exec::cut_marker_in_log(stored)) return false;
  return stored_failing == core::parse_test_output(log) &&
         core::passed_test_names(stored) == core::passed_test_names(log);
}

bool stored_red_has_text(std::string_view text, const store::Outcome& stored) {
  return !stored.green && stored.stamp.inputs == text;
}

}  // namespace halvorix::daemon
