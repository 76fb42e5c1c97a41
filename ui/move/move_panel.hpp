#pragma once
// The move page's panel "Where this PR stands" and the readings its rows
// share: the reason a change waits, its verdicts of its own, who holds its
// fix, when its results and its merge are expected and when it goes live.
// Every reading is a pure function of the JSON answers the page fetched; the
// panel itself runs `moves`, `jobs`, `flow`, `move` (of a change that carries
// this one) and `unshipped`, and none of their failures stops the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

// ---- readings ---------------------------------------------------------------------------

// `wait`.`on` when not empty; else the state, "queued" read as "compute" and
// "blocked" as "parent".
std::string wait_reason(const nlohmann::json& view);
// The verdicts of the change alone (their `on` holds no " with #").
std::vector<const nlohmann::json*> alone_verdicts(const nlohmann::json& move_answer);
enum class HeadVerdict : uint8_t { none, passed, failed };
HeadVerdict head_verdict(const nlohmann::json& move_answer);
// (the first alone verdict's reds, the checks whose result is "standing").
std::pair<std::vector<std::string>, std::vector<std::string>> target_red_lists(const nlohmann::json& move_answer);
std::optional<std::string> fix_owner_text(const nlohmann::json& move_answer);
std::optional<uint64_t> results_eta(const nlohmann::json& move_answer, const nlohmann::json& jobs, uint64_t now);
// The p50 of green to landed of the 24h window, else 7d, else 1h, when
// that window counted any.
std::optional<uint64_t> usual_green_to_landed(const nlohmann::json& flow);
std::string code_list_text(const std::vector<std::string>& names);
std::string with_numbers_text(const nlohmann::json& with);
std::string pr_count_text(uint64_t n);
std::string eta_left_text(uint64_t time, uint64_t now);
std::string machine_kind_text(const nlohmann::json& sizes);
std::vector<std::string> judging_job_texts(const nlohmann::json& jobs, std::string_view repo, std::string_view branch);
const nlohmann::json* first_queued_job(const nlohmann::json& jobs, std::string_view repo, std::string_view branch);
std::string cause_text(const nlohmann::json& cause);
// The first 7 bytes, or the whole text when shorter or the cut would fall
// inside a character; escaped.
std::string short_form(std::string_view text);

// The parts of the compute text: " to start batch <code>id</code>",
// ", 3rd in line", ", 2m 0s since it arrived"; empty without a value.
std::string unit_start_suffix(std::optional<std::string_view> unit);
std::string line_place_suffix(std::optional<uint64_t> position);
std::string since_arrived_suffix(std::optional<uint64_t> secs);
// The unshipped item is the view's change: the same PR number, or else the
// same branch.
bool is_item_of_move(const nlohmann::json& view, const nlohmann::json& item);

// ---- the rows ---------------------------------------------------------------------------

struct MergeOutlook {
  std::string merge;                // HTML
  std::optional<std::string> then;  // HTML
  std::string word;
  std::optional<std::string> label;
};

std::string waiting_on_text(const nlohmann::json& move_answer, const std::vector<const nlohmann::json*>& ahead,
                            const nlohmann::json& jobs);
MergeOutlook merge_outlook(const nlohmann::json& move_answer, bool in_queue, uint64_t ahead, uint64_t now);
std::string checks_on_pr_text(const nlohmann::json& move_answer, const nlohmann::json& jobs);
std::pair<std::string, std::string> results_and_merged_text(const nlohmann::json& move_answer,
                                                            const MergeOutlook& outlook,
                                                            std::optional<uint64_t> eta,
                                                            std::optional<uint64_t> green_to_landed,
                                                            std::optional<uint64_t> waited, uint64_t now);
std::optional<std::string> live_text(const nlohmann::json& unshipped, const nlohmann::json& view, bool merged,
                                     std::optional<uint64_t> merge_time, uint64_t now);
// One change ahead in the merge queue as a link to its page; the first car
// is the front of the queue.
std::string queue_car(const nlohmann::json& view, std::string_view repo, bool front);
std::string superseding_change_text(uint64_t number, const nlohmann::json* answer, std::string_view repo);

// The panel; `jobs_out` is given the jobs answer it fetched (JSON null when
// it fetched none), which the Checks tab reads.
std::string where_this_pr_stands(const PageCtx& ctx, std::string_view repo, std::string_view branch,
                                 const nlohmann::json& move_answer, std::string_view target, nlohmann::json& jobs_out);

}  // namespace halvorix::ui
