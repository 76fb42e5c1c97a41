#pragma once
// The facts a usage record stands for, so that the facts log's readers see
// every job: its start ("check_start", none for a reused result), its end
// with its whole account ("check_end"), or, for a correcting record, the
// correction alone ("usage_correction"). Ids are made from the record's id,
// so the facts of one record come out with the same ids however often they
// are derived.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/fact.hpp"
#include "core/usage_record.hpp"

namespace halvorix::core {

// Every fact here has the record's repo, actor "engine", source
// "usage-ledger" and confidence "recorded".
inline constexpr std::string_view kUsageFactSource = "usage-ledger";

// The start fact (unless a "hit") and the end fact, in that order; or the one
// correction fact of a record that corrects another. Touches no store.
std::vector<Fact> usage_record_facts(const Record& record);

// The size word as a JSON string value.
nlohmann::json size_word_value(SizeClass size);

}  // namespace halvorix::core
