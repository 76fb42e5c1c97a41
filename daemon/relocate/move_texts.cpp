/*
 * Cuts record text into lines and works on them: the tenant swap in JSON lines and the merge of
 * two lists both take their lines from text_lines, and joined_lines makes one text of a list
 * again. names_tenant does not split or parse; it searches the raw text.
 */
#include "daemon/relocate/move_texts.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace halvorix::daemon {

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Only a line that ends in "\n" loses its "\r": "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

std::vector<std::string> retenant_json_lines(std::string_view text, std::string_view old_tenant,
                                             std::string_view new_tenant) {
  std::vector<std::string> out;
  for (std::string& line : text_lines(text)) {
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    // The parse reports bad JSON as a discarded value instead of throwing, so such a line passes
    // through byte for byte.
    if (v.is_discarded() || !v.is_object() || !v.contains("tenant")) {
      out.push_back(std::move(line));
      continue;
    }
    auto& t = v["tenant"];
    if (t.is_string() && t.get_ref<const std::string&>() == old_tenant) t = std::string(new_tenant);
    out.push_back(v.dump());
  }
  return out;
}

bool names_tenant(std::string_view text, std::string_view tenant) {
  // Written by the JSON writer, the tenant has its quotes and escapes, and the closing quote keeps
  // "ab" from matching "abc".
  const std::string quoted = nlohmann::json(std::string(tenant)).dump();
  return text.find(fmt::format("\"tenant\":{}", quoted)) != std::string_view::npos ||
         text.find(fmt::format("\"tenant\": {}", quoted)) != std::string_view::npos;
}

std::vector<std::string> merge_line_lists(std::string_view first, std::string_view second) {
  std::vector<std::string> out;
  std::set<std::string> kept;
  auto take = [&](std::string_view text) {
    for (std::string& line : text_lines(text)) {
      if (line.find_first_not_of(" \t\r\n\f\v") == std::string::npos) continue;
      // The set takes a copy, so the line can still be moved out below.
      if (!kept.insert(line).second) continue;
      out.push_back(std::move(line));
    }
  };
  take(first);
  take(second);
  return out;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  if (lines.empty()) out = "\n";
  return out;
}

}  // namespace halvorix::daemon
