#pragma once
// Tolerant readers of the service's JSON-lines logs and stored records: the
// dead hook deliveries, the usage log and the booked verdicts.
// An entry that is not exactly one JSON value of its record is left out and
// the others come back in order, so one damaged or half-written line never
// hides the rest. Called by the dead-delivery reader and the
// facts backfill.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/move_verdict.hpp"
#include "core/usage_record.hpp"
#include "daemon/hooks/outbox.hpp"

namespace halvorix::daemon {

// The dead hook deliveries of `hooks/dead.jsonl`.
std::vector<hooks::Delivery> parse_delivery_lines(std::string_view text);
// The usage records of the usage log's lines.
std::vector<core::Record> parse_usage_lines(const std::vector<std::string>& lines);
// The verdicts of stored (name, text) entries; the entries are released as
// they are read and their names are not looked at.
std::vector<core::MoveVerdict> parse_stored_verdicts(std::vector<std::pair<std::string, std::string>>&& entries);

}  // namespace halvorix::daemon
