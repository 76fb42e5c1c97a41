#pragma once
// The board as the brain's status shows it: per decision type who holds the
// seat, what the champion test has gathered at each scope, how each model
// scores, what each model's own picks would have cost off-policy, and what
// the decisions cost (the ledger's view, under "money").

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "brain/board.hpp"

namespace halvorix::brain {

// One entry per decision type's word, all five.
nlohmann::json board_status(const Board& b);
nlohmann::json scope_status(const Board& b, const Scope& s, std::string_view champion, uint64_t factor);
nlohmann::json score_status(const Score& s);
nlohmann::json ope_status(const Ope& o);
// {backends: {name: {decisions, judged, dollars_each, wait_secs_each,
// run_secs_each, dollars}}, policies: {name: {decisions, dollars_each,
// minutes_each, saved_vs_baseline}}}.
nlohmann::json ledger_view(const Ledger& l);
// The swap history, newest first.
nlohmann::json swaps_status(const Board& b);
// The weekly tally: [{week: "YYYY-MM-DD", decided_by: {...}}], week order.
nlohmann::json weeks_status(const Board& b);

}  // namespace halvorix::brain
