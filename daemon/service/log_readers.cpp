/*
 * Turns stored JSON text into records one entry at a time; an entry whose parse gives nothing is
 * dropped without a report to the caller.
 */
#include "daemon/service/log_readers.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "core/list_utils.hpp"

namespace halvorix::daemon {

std::vector<hooks::Delivery> parse_delivery_lines(std::string_view text) {
  std::vector<hooks::Delivery> out;
  for (std::string_view line : core::split_lines(text))
    if (auto d = base::from_json_bytes<hooks::Delivery>(line)) out.push_back(std::move(*d));
  return out;
}

std::vector<core::Record> parse_usage_lines(const std::vector<std::string>& lines) {
  std::vector<core::Record> out;
  for (const std::string& line : lines)
    if (auto r = core::usage_record_from_json(line)) out.push_back(std::move(*r));
  return out;
}

std::vector<core::MoveVerdict> parse_stored_verdicts(std::vector<std::pair<std::string, std::string>>&& entries) {
  std::vector<core::MoveVerdict> out;
  for (auto& [name, text] : entries) {
    if (auto v = core::parse_move_verdict(text)) out.push_back(std::move(*v));
    // Swapping with an empty temporary lets go of the buffer, which `clear()` need not do, so raw
    // texts shrink as verdicts pile up, unparsed entries included.
    std::string().swap(name);
    std::string().swap(text);
  }
  entries.clear();
  return out;
}

}  // namespace halvorix::daemon
