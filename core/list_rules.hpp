#pragma once
// Small rules the move judge and the service steps hand to their list
// operations (keep, drop, find, map): a line of git's long tree listing read
// for its size, a name in neither of two sets, and an entry of the flow
// times from landing to live. Pure: texts and values in, values out.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::core {

// One line of "git ls-tree -l": (path, size) when the description before
// the first tab has a fourth whitespace-separated field that reads as an
// unsigned decimal (one optional leading "+"); nothing for a line without a
// tab, with fewer fields, or with a size that does not read (a tree's "-").
std::optional<std::pair<std::string, uint64_t>> ls_tree_size(std::string_view line);

// Neither set holds the name.
bool in_neither(std::string_view name, const std::set<std::string, std::less<>>& a,
                const std::set<std::string, std::less<>>& b);
bool in_neither(const std::string& name, const std::set<std::string>& a, const std::set<std::string>& b);

// A change's way from landing to live: its commit (empty when the record's
// "commit" is not a text) and the two times.
struct FlowEntry {
  std::string commit;
  uint64_t landed_at = 0;
  uint64_t live_at = 0;
  friend bool operator==(const FlowEntry&, const FlowEntry&) = default;
};
// Nothing unless "landed_at" and "live_at" are unsigned whole numbers.
std::optional<FlowEntry> flow_entry(const nlohmann::json& object);

}  // namespace halvorix::core
