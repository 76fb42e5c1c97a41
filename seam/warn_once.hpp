#pragma once
// The process-wide warn-once journal: a warning is printed to standard error
// the first time its key is warned about and again whenever the key's text
// changes. At most 4,096 keys are remembered; a new key beyond that empties
// the journal first.

#include <cstddef>
#include <string>
#include <string_view>

namespace halvorix::seam {

inline constexpr size_t kJournalMaxKeys = 4096;

// Prints "warning: {key}: {text}" (or "<4>{key}: {text}" when JOURNAL_STREAM
// is set) when the text is new for its key; the same text again is counted,
// not printed (see say_counted). Never fails.
void journal_line(std::string_view key, std::string_view text);

// Prints `line` on standard error when it is new for its key; the same line
// again is only counted. When another line comes for the key, the one before
// is said again first with its count, "{line} [repeated {n} more times]",
// when it was repeated. A failure met on every pass (a full disk) is so said
// once, not once a pass. Never fails.
void say_counted(std::string_view key, std::string_view line);
inline void warn_once(std::string_view key, std::string_view text) { journal_line(key, text); }

// The printed line without its newline; the text's lines are joined by " | ".
std::string journal_text(std::string_view key, std::string_view text, bool journal);

// Forgets every remembered warning (tests start from an empty journal).
void journal_reset();

}  // namespace halvorix::seam
