/*
 * Reads a git tree line and a flow record into values, giving nothing instead of an error when the
 * input does not fit, and tests a name against two sets.
 */
#include "core/list_rules.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace halvorix::core {

std::optional<std::pair<std::string, uint64_t>> ls_tree_size(std::string_view line) {
  const size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  // Just the part before the tab is cut into words, so a path with spaces stays whole: "100644
  // blob abc 42\ta b" gives ("a b", 42).
  const auto words = base::unicode_words(line.substr(0, tab));
  if (words.size() < 4) return std::nullopt;
  std::string_view size = words[3];
  // std::from_chars takes no leading "+", so it is removed first; a lone "+" then ends as an empty
  // size.
  if (size.starts_with('+')) size.remove_prefix(1);
  if (size.empty()) return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
  // The end test refuses "12x", and the error code refuses a number beyond 64 bits.
  if (ec != std::errc() || end != size.data() + size.size()) return std::nullopt;
  return std::pair{std::string(line.substr(tab + 1)), n};
}

bool in_neither(std::string_view name, const std::set<std::string, std::less<>>& a,
                const std::set<std::string, std::less<>>& b) {
  return !a.contains(name) && !b.contains(name);
}

bool in_neither(const std::string& name, const std::set<std::string>& a, const std::set<std::string>& b) {
  return !a.contains(name) && !b.contains(name);
}

std::optional<FlowEntry> flow_entry(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto landed = object.find("landed_at");
  const auto live = object.find("live_at");
  // A parsed -1 or 1.5 is not held as an unsigned number, so it drops the whole entry.
  if (landed == object.end() || live == object.end() || !landed->is_number_unsigned() || !live->is_number_unsigned())
    return std::nullopt;
  FlowEntry e;
  if (const auto commit = object.find("commit"); commit != object.end() && commit->is_string())
    e.commit = commit->get<std::string>();
  e.landed_at = landed->get<uint64_t>();
  e.live_at = live->get<uint64_t>();
  return e;
}

}  // namespace halvorix::core
