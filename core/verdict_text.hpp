#pragma once
// Which commit statuses a move says, and in which words: the one-line
// verdicts ("green · ...", "red: ...", "re-checking (...): ..."), the pending
// texts, drafts and changes from forks, every description fitted into 140
// characters (Unicode characters, not bytes), and the core of a description
// that is compared with the one already said. Pure: no state, no input or
// output.

#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace halvorix::core {

struct MoveVerdict;


// The state of a commit status; `nothing` stands for nothing said yet.
enum class StatusState : uint8_t { pending = 0, green = 1, red = 2, nothing = 255 };

// The longest status description, in characters.
inline constexpr size_t kStatusChars = 140;

// One thing the per-repo pass is to do about a move's statuses.
struct StatusAction {
  struct Post {
    std::string context;
    std::string description;
    StatusState state = StatusState::pending;
    friend bool operator==(const Post&, const Post&) = default;
  };
  struct Reset {
    friend bool operator==(const Reset&, const Reset&) = default;
  };
  struct OnMerge {
    std::string commit;  // the move's merge commit
    friend bool operator==(const OnMerge&, const OnMerge&) = default;
  };
  struct GreenMark {
    std::string context;
    bool flag = false;
    friend bool operator==(const GreenMark&, const GreenMark&) = default;
  };
  struct ConflictMark {
    std::string context;
    bool flag = false;  // true: set the mark; false: clear it
    friend bool operator==(const ConflictMark&, const ConflictMark&) = default;
  };
  std::variant<Post, Reset, OnMerge, GreenMark, ConflictMark> what;
  friend bool operator==(const StatusAction&, const StatusAction&) = default;
};

// A move's turn in line as move judging hands it in: its place (position
// of of), the seconds left until its turn when known, and whether the turn
// is the one its previous view told.
struct Turn {
  uint64_t position = 0;
  uint64_t of = 0;
  std::optional<uint64_t> secs_left;
  bool from_previous = false;
  friend bool operator==(const Turn&, const Turn&) = default;
};

// "position {} of {} in line", then ", its turn in under a minute" or
// ", its turn in about {} min" (minutes rounded up) when the seconds are known.
std::string turn_text(const Turn& turn);

// What the judging of one move hands in.
struct StatusInputs {
  uint8_t outcome_kind = 0;  // 2: the statuses are reset
  bool draft = false;
  StatusState said = StatusState::nothing;
  bool job_running = false;  // "checks running" rather than "waiting for a machine"
  std::string target;
  std::string on;  // where the checks ran; "; on {}" when not empty
  std::optional<std::string> context;       // none: no statuses at all
  std::optional<std::string> merge_commit;  // none: the change conflicts with its target
  uint8_t mark_bit = 0;
  bool kept_verdict = false;  // a verdict is kept for the move; false: judged again
  std::vector<std::string> failed;
  std::string green_detail;
  std::vector<std::string> target_red;
  std::vector<std::string> blocked;
  bool green = false;
  bool same_engine = false;
  bool target_moved = false;
  bool config_error = false;
  std::optional<std::string> pending_text;
  std::optional<std::string> refused;
  std::optional<std::string> last_description;
  bool no_merge_repeat = false;
  bool mark_wanted = false;
  bool mark_kind = false;
  bool mark_forced = false;
  bool quiet = false;
  bool conflict_marked = false;
  // The move's turn in line: a move waiting for a machine says it.
  std::optional<Turn> turn;
};

std::vector<StatusAction> move_statuses(const StatusInputs& in);
// At most one Post: the red of a change from a fork, unless said already.
std::vector<StatusAction> fork_statuses(std::string_view context, bool from_fork, StatusState said);

// The base with "; merge refused: {}" and "; on {}", fitted into 140
// characters (the place goes first, then the end is cut with "…").
std::string status_line(std::string_view base, const std::optional<std::string>& refused,
                        std::string_view on);
// "{label}: {names joined by "; "}" with " (blocks ...)", as many whole names
// as fit in 140 characters, the rest counted as " +{} more".
std::string names_line(std::string_view label, const std::vector<std::string>& names,
                       const std::vector<std::string>& blocked);
std::string red_line(const std::vector<std::string>& names, const std::vector<std::string>& blocked);

// The lines of a verdict's failing checks and of the checks they hold up:
// `lines` are the failing checks' own lines, "✗ {check}...", one per red in
// `reds` order. The checks held up (the reds whose state in `checks` is
// "blocked", then each of `blocked` not named yet) end the last line as
// " (blocks {a}, {b})", or make the one line "blocked: {a}, {b}" when there
// is no failing-check line.
std::vector<std::string> red_check_lines(const MoveVerdict& verdict, std::vector<std::string> lines);

// What a red check's line reads beside the verdict: the failing tests found
// in the output stored under a result key, and what a test's earlier runs
// under that key say of it ("failed 2 of 5 before"), none without history.
// Either may be left empty: nothing is found.
struct RedCheckReads {
  std::function<std::vector<std::string>(std::string_view result_key)> output_tests;
  std::function<std::optional<std::string>(std::string_view result_key, std::string_view test)> prior;
};

// One red check's text, none for a check whose state is "blocked". The
// label is the check's name, "{check} (this change's version)" or "{check}
// (added by this change)" when the verdict's notes say its own version or
// the check it adds fails on its own change. The failing tests are those
// its booked items name, else those of its stored output; each with history
// reads "{test} ({prior})". Up to three are listed after ": ", more as the
// first three and " +{} more".
std::optional<std::string> red_check_line(const MoveVerdict& verdict, std::string_view check,
                                          const RedCheckReads& reads);
// The lines of the verdict's reds, "✗ " and each red check's text, then the
// checks they hold up, as below.
std::vector<std::string> red_check_lines(const MoveVerdict& verdict, const RedCheckReads& reads);

// The part of a description that is compared: up to "; on ", then up to ", ~".
std::string_view verdict_core(std::string_view text);
// A verdict without its "re-checking (...): " head.
std::string_view strip_rechecking(std::string_view text);
// Appends a Post only when the state differs from what was said.
void post_if_state_changed(StatusState said, std::string_view context, StatusState state,
                           std::string description, std::vector<StatusAction>& out);

}  // namespace halvorix::core
