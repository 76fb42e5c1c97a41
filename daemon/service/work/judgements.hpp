#pragma once
// The backlog's judgements over open-work records and the moves they belong
// to: when a record is no longer needed and why, whether it still stands at
// its head, the words for a change that moved on, how many changes it
// blocks, the value order in which work is handed out, and the brief form of
// a work-list entry. Pure but for the retire judge, which may ask git.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon {

// The move of the work's repo and branch among `moves`, or none.
const MoveView* work_move(const Work& work, const std::vector<MoveView>& moves);
// Why the record may be retired, or none. `move` is the pass's move of the
// record's branch; `mirror` the repo's bare mirror.
std::optional<std::string> judge_backlog_item(const Work& work, const MoveView* move, bool open_request_exists,
                                              const std::filesystem::path& mirror);
// The work still stands at its head.
bool work_still_current(const Work& work, const std::vector<MoveView>& moves);
// The words a claim answers when the work's change moved on.
std::string moved_on_text(const Work& work, const std::vector<MoveView>& moves);
// How many changes the work blocks (its own, the stacked ones, and for our
// own work the changes waiting on its target).
uint64_t blocked_count(const Work& work, const std::vector<MoveView>& moves);
// Value order (core/value_order.hpp): more blocked first, then older, then
// repo, branch, input order.
void backlog_order(std::vector<Work>& works, const std::vector<MoveView>& moves);
// The entry without its diffs, excerpts and attempts.
nlohmann::json brief_work_item(const nlohmann::json& item);

}  // namespace halvorix::daemon
