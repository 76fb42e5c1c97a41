/*
 * Turns usage records into ledger lines and back, and rounds run times and dollar amounts to whole
 * units. usage_lines cuts a text at its newlines and passes each piece through
 * usage_record_from_json.
 */
#include "core/usage_record.hpp"

#include <cmath>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::core {

std::string write_usage_record(const Record& r) { return base::to_json(r); }

Result<Record> usage_record_from_json(std::string_view line) {
  return base::from_json<Record>(line);
}

std::vector<Record> usage_lines(std::string_view text) {
  std::vector<Record> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // Moves past the newline before the empty-line test below, or an empty line would loop
    // forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (auto r = usage_record_from_json(line)) out.push_back(std::move(*r));
  }
  return out;
}

uint64_t billed_minutes(uint64_t run_secs, uint64_t min_billed_secs) {
  uint64_t secs = std::max(run_secs, min_billed_secs);
  // Testing the remainder rounds up without adding 59 first, which could wrap.
  return secs / 60 + (secs % 60 != 0 ? 1 : 0);
}

uint64_t micro_dollars(double dollars) {
  if (!std::isfinite(dollars) || dollars <= 0) return 0;
  double micros = std::round(dollars * 1e6);
  // The literal becomes 2^64 as a double, so larger amounts stop here before an undefined cast.
  if (micros >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(micros);
}

}  // namespace halvorix::core

namespace halvorix::core {

HALVORIX_MEMBERS_DEFAULTED(Record)

}  // namespace halvorix::core
