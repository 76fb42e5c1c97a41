#pragma once
// The failure signature of a text: its error lines (or its last line when
// none is one), each reduced to its shape (commit ids, paths and numbers
// replaced by placeholders), distinct, in byte order, joined with " | ".
// The daemon's own lines in a run's output (those beginning "halvorix: ",
// such as the host's state during the run, which every run carries) are
// not the check's failure and never make a signature: a red that printed
// nothing of its own has none. The tripwire compares reds on one backend
// by it.

#include <string>
#include <string_view>
#include <vector>

namespace halvorix::core {

// The signatures a judgement's signature joins with " ; " (one an item),
// and whether two such joined texts share one.
std::vector<std::string_view> signature_parts(std::string_view joined);
bool signatures_share_part(std::string_view a, std::string_view b);

// A line the daemon itself wrote into a run's output (one beginning
// "halvorix: ", or "… halvorix: " as the output cap's note does), which is
// not the check's.
bool is_daemon_line(std::string_view line);
// The text's lines trimmed, without empty lines and lines that are only "…".
std::vector<std::string_view> log_lines_no_ellipsis(std::string_view text);
// The line names an error ("error", "fatal", "cannot", "not found", ...).
bool is_error_line(std::string_view line);
// The shape of one word: "<sha>", "<path>", or the word with every digit
// run as "<n>"; empty when nothing of it is left after trimming.
std::string line_shape_word(std::string_view word);
// The shapes of a line's words joined with single blanks.
std::string line_shape(std::string_view line);
// The whole signature; empty for a text without lines of the check's own.
std::string failure_signature(std::string_view text);

// One line saying what went wrong in a command's output: its lines that
// name a failure ("error", "fail", "panicked", "not found", ... in any
// case), else its last line; distinct, in byte order, joined with " | ".
// The lines are kept as they stand, not reduced to their shape.
std::string failure_summary(std::string_view text);
// The words of the text joined by single spaces.
std::string collapse_spaces(std::string_view text);

}  // namespace halvorix::core
