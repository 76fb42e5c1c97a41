#pragma once
// Small rules the flow step applies to the moves it collects: the text of a
// move waiting in the merge queue's batch, whether a move is still in play,
// whether a red move sits on a promoted branch whose promotion holds, and
// the lifting of a test's quarantine as the flake handling does it.
// Calls: the promotion table and records, the flake ledger. Called by: the
// flow step and the flake handling.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon {

struct TenantService;

// For a move waiting on "train" or "bisect" with a position and an `of`:
// "the merge queue is {testing | finding the failing PR in} the batch up to
// position {} of {}", then " on {text}" from the pair of the move's `from`
// branch (else the first pair) when that pair has a text; none otherwise.
std::optional<std::string> train_wait_text(const MoveView& move,
                                           const std::vector<std::pair<std::string, std::optional<std::string>>>& on);

// False for a move gone, draft, landed, paused, opening or superseded.
bool move_in_play(const MoveView& move);

// A red move of `repo` whose `from` branch is promoted, with a promotion
// record there whose class is "new" or "debt".
bool red_on_promoted_branch(const MoveView& move, std::string_view repo, TenantService& service);

// Lifts the test's quarantine; "{test}: {error with its causes}" when that
// fails, none when it succeeds.
std::optional<std::string> unquarantine_errors(std::string_view test, TenantService& service, std::string_view repo);

}  // namespace halvorix::daemon
