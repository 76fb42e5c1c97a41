#pragma once
// Touched paths and lines: for each move that merges cleanly onto its
// target's tip, the files and tip lines landing it would change, computed
// with git once per trial landing commit, kept in the service's touch table
// and stored under "touch/". On them the service answers, as advice only,
// which other open changes touch what a caller touches: at hunk grain (the
// lines overlap or meet), at path grain (the same file), or by the files
// of a change already in conflict.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/service/moves/touch_record.hpp"

namespace halvorix::daemon {

struct TenantService;
struct MoveView;

// The touched lines of `git diff -U0` output: one file per "+++" line, under
// its old path (its new one when added), each hunk the old side's (start,
// count); the lines a hunk header counts are its content, never headers.
std::vector<Span> parse_zero_context_diff(std::string_view text);
// The `lines` argument: "path:start-end" or "path:line" items, comma
// separated; items of one path share one span.
Result<std::vector<Span>> parse_lines_arg(std::string_view text);
// "touch/{repo dir}/{merge}.json".
std::string touch_key(std::string_view repo, std::string_view merge);

// Over the touches of `repo` onto `to`, in order, from `time` and `value`:
// a touch at `time` or later takes the value (so of equal times the later
// one), a later one the time too.
std::pair<uint64_t, const Touch*> latest_touch(const std::vector<Touch>& touches, std::string_view repo,
                                               std::string_view to, uint64_t time = 0,
                                               const Touch* value = nullptr);

// The overlap report of two touches: for each file of `yours` in order, with
// the first file of `theirs` of the same path, {"path", "yours": [[start,
// count], ...], "theirs": [...]} of the hunks of each side that overlap one
// of the other's (a hunk spans start..start+count, an insertion the line
// after it: hunks that meet overlap); a file only when some of yours do.
nlohmann::json overlapping_hunks(const std::vector<Span>& yours, const std::vector<Span>& theirs);

// A move whose touch the step may note: its branch, and its clean trial
// landing commit onto its target's tip.
struct TouchAhead {
  std::string from;
  std::string tip;
  std::string merge;
};
// Reads the touched lines of the moves whose touch is neither in the table
// nor stored, all from one git, as `note_touch` reads them one by one, and
// keeps them for the mirror until its next read ahead.
void read_touches_ahead(TenantService& service, const std::filesystem::path& mirror, std::string_view repo,
                        const std::vector<TouchAhead>& moves);

// Records the touch of a move with a clean trial landing commit onto the
// tip: the table's entry when its merge is the same, else the stored one,
// else git in the mirror. Failures record nothing.
void note_touch(TenantService& service, const std::filesystem::path& mirror, std::string_view repo,
                std::string_view from, std::string_view to, std::string_view tip, std::string_view head,
                std::string_view merge, std::string_view title);

// The current touch of the repo's open move from `from`: none when no such
// move, no touch, another head or target, or the move landed or conflicts.
std::optional<Touch> touch_of_branch(TenantService& service, std::string_view repo, std::string_view from,
                                     const std::vector<MoveView>& moves);

// The entries of the repo's open changes into `target` that touch `files`,
// the excluded branch left out; at hunk grain against touches at `tip`.
nlohmann::json touching_changes(TenantService& service, std::string_view repo, std::string_view excluded,
                                std::string_view target, std::string_view tip, const std::vector<Span>& files,
                                bool hunk_grain, const std::vector<MoveView>& moves);

// The open changes among `moves` whose touched lines overlap or meet those
// of the repo's move from `branch` (hunk grain): an empty list when none
// does; none when the move has no current touch.
std::optional<nlohmann::json> overlapping_changes(TenantService& service, std::string_view repo,
                                                  std::string_view branch, const std::vector<MoveView>& moves);
// What touches an agent's branch now (hunk grain), among the moves as the
// views show them; none without a touch.
std::optional<nlohmann::json> branch_overlaps(TenantService& service, std::string_view repo, std::string_view branch);

// What to compare by: the `changes_touching` arguments.
struct TouchQuery {
  std::string repo;
  std::optional<std::string> from;
  std::optional<std::string> paths;
  std::optional<std::string> lines;
  std::optional<std::string> target;
};
// The `changes_touching` answer over the moves given.
Result<nlohmann::json> changes_touching(TenantService& service, const TouchQuery& query,
                                        const std::vector<MoveView>& moves);

// Removes the stored touches no entry of the table holds whose file does
// not read or was computed before the cutoff. Gives how many.
uint64_t sweep_touches(TenantService& service, uint64_t cutoff);

}  // namespace halvorix::daemon
