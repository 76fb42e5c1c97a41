#pragma once
// Small rules the check-job code shares with judging and the pass: who a
// stopped job gave way to, the judging result of a judgement that could not
// run, the life booked for a job cut short, and a text's set of lines.

#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/error_records.hpp"
#include "core/usage_parts.hpp"
#include "core/usage_record.hpp"

namespace halvorix::daemon {

struct JobEntry;
struct JobCheck;

// The cause copied; `by` absent when the text is empty.
core::SupersededBy new_superseded_by(core::SupersessionCause cause, std::string_view by);

// "error: {why}" and "error: {shown}" of the error told as the failure of
// "the judgement" (`where` names it in the journal: "{tenant} {repo} {move}"),
// with no check results.
core::Waiting judgement_error_result(const Error& error, std::string_view where);

// The life of a job cut short: killed by the watchdog when the pass found it
// stuck preparing, else superseded (speculatively, or by its own stop word).
core::Life cut_short_life(const JobEntry& job, const JobCheck& check, core::Waste waste);

// The text's lines, split at every line feed (a final empty piece counts).
std::set<std::string> line_set(std::string_view text);

}  // namespace halvorix::daemon
