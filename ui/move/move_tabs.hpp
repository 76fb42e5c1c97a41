#pragma once
// The tabs of the move page: Checks (the running checks, every check's
// result with its cause chip and log link, the fix handed to an agent), Logs
// (the failing checks' log tails with the first error marked), History and
// Cost; and the log fetch that also gives the page its check results.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/move/move_row_helpers.hpp"
#include "ui/page_ctx.hpp"

namespace halvorix::ui {

// What a move page fetches logs with: the request's repo, branch and head.
struct LogFetch {
  const PageCtx* ctx = nullptr;
  std::string repo, branch, head;
};

// The check results (or one log) as `log` answers, or the failure text.
using LogResult = std::variant<nlohmann::json, std::string>;
LogResult fetch_check_log(const LogFetch& fetch, const nlohmann::json& extra);

std::string check_log_url(std::string_view repo, std::string_view branch, std::string_view head,
                          std::string_view check, bool whole);
std::string first_error_anchor(std::string_view check);
std::optional<size_t> first_error_offset(std::string_view log, const std::vector<std::string>& names);
std::string join_json_strings(const nlohmann::json& value);
std::vector<std::string> failing_log_checks(const nlohmann::json& results);
// The log as a page shows it: the escape sequences of a terminal (colours,
// cursor moves) and other control bytes but newline and tab dropped.
std::string without_terminal_codes(std::string_view log);

// The cause of a check's result; none for a result that needs none.
std::optional<std::string> verdict_chip(const nlohmann::json& check, const nlohmann::json& flakes,
                                        std::string_view repo, std::string_view target);
std::string numeric_core(std::string_view word);
bool near_miss(std::string_view failed_name);

struct MoveTabInput {
  const PageCtx* ctx = nullptr;
  std::string repo, branch, target, shown_head;
  const nlohmann::json* move_answer = nullptr;
  const LogResult* results = nullptr;
  const nlohmann::json* jobs = nullptr;
  LogFetch fetch;
  std::string check;  // the request's `check`
  bool full = false;  // the request's `full` is "1"
};

std::string checks_tab(const MoveTabInput& in);
std::string logs_tab(const MoveTabInput& in);
std::string history_tab(const MoveTabInput& in);
std::string cost_tab(const MoveTabInput& in);

// What happened to the change, oldest first (a push before the result of
// its head).
std::vector<HistoryEvent> history_events(const nlohmann::json& move_answer);
// The cells When, What happened and Head of each event.
std::vector<std::vector<std::string>> history_rows(const std::vector<HistoryEvent>& events, std::string_view repo,
                                                   std::string_view branch, uint64_t now);

}  // namespace halvorix::ui
