#pragma once
// Check logs and the pieces the move views share with them: the search for
// the check result that judged a branch inside a tested unit, the check list
// of a check result, and the tail of a log.
//
// Owns no state. Calls booking/'s verdict readers, the store's kept logs,
// the service's open moves and the repo mirror's ancestry. Called by the
// `log` arm (log_ops.cpp) and the move views (move_views_ops.cpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/move_verdict.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;
struct OpCall;

// A check result that judged a branch, with the changes of the tested unit
// it rode in (none when it is the branch's own, or the unit names none).
struct JudgingVerdict {
  core::MoveVerdict verdict;
  std::optional<std::vector<std::string>> cars;
};

// The check result that judged the branch: its own newest (with the head
// prefix when given), else the one of the unit its open move names, else
// one whose subject names the move's change and whose commit lies in the
// move's head's history. None when there is none.
Result<std::optional<JudgingVerdict>> find_judging_verdict(TenantService& service, const seam::TenantStore& store,
                                                           std::string_view repo, std::string_view from,
                                                           std::optional<std::string_view> head);

// The words after the first " with " of a subject, split at white space;
// none when the subject has no " with " or nothing after it.
std::optional<std::vector<std::string>> unit_cars_of(std::string_view subject);

// The tenant's secret values in a text shown to the caller, masked.
void redact_call_secrets(const OpCall& call, std::string& text);

// The failing tests of a red check as per-test records (`Test`): each
// failing, with the time the log gave for it when the log reports it.
nlohmann::json failed_test_records(std::string_view log, const std::vector<std::string>& failed);

// The check entries of a booked check result, one per check it booked, in
// booking order: `check`, `result` (the booked word), `state` "done", the
// nulls `started`, `expected`, `eta`, and `log` (whether a log is kept). A
// red check whose log reads also gets `failed`, `failed_detail`, `standing`
// and `prior` (each of the last two only when not empty) and, with
// `with_tail`, `tail`: its last `tail_lines` lines. `redact` is applied to a
// log's text before any of it is shown.
nlohmann::json verdict_check_entries(const seam::TenantStore& store, const core::MoveVerdict& verdict, bool with_tail,
                                     size_t tail_lines, const std::function<void(std::string&)>& redact);

// The log of one check of a check result: the log its row names
// ("logs/<key>.log"), else the copy kept for the result's branch and check;
// none when neither is there.
std::optional<std::string> check_log_text(const seam::TenantStore& store, const core::MoveVerdict& verdict,
                                          std::string_view check);

// The tail of a text: its last `tail` lines joined by "\n", the whole text's
// line count and whether lines were left out (of the tail, or of the log
// itself, cut while its check ran); the whole text with `full`.
struct LogTail {
  std::string text;
  uint64_t lines = 0;
  bool truncated = false;
};
LogTail tail_of_log(std::string_view text, uint64_t tail, bool full);

}  // namespace halvorix::daemon
