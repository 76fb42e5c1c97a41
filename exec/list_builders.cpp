#include "exec/list_builders.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

std::vector<std::string_view> space_split(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t sp = text.find(' ');
    const std::string_view word = text.substr(0, sp);
    if (!word.empty()) out.push_back(word);
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
  return out;
}

std::vector<std::vector<std::string_view>> output_lines_words(std::string_view output) {
  std::vector<std::vector<std::string_view>> out;
  for (std::string_view line : core::output_lines(output, true)) out.push_back(space_split(line));
  return out;
}

std::vector<std::string> children_of(const std::vector<std::vector<std::string_view>>& lines,
                                     const std::set<std::string, std::less<>>& commits) {
  std::vector<std::string> out;
  for (const auto& words : lines)
    if (words.size() > 1 &&
        std::any_of(words.begin() + 1, words.end(), [&](std::string_view p) { return commits.contains(p); }))
      out.emplace_back(words.front());
  return out;
}

std::vector<std::string> quoted_words(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(shell_quote(t));
  return out;
}

std::vector<std::string> shell_quoted_words(const std::optional<std::string_view>& first,
                                            const std::vector<std::string>& words) {
  std::vector<std::string> out;
  if (first) out.push_back(shell_quote(base::utf8_lossy(*first)));
  for (const std::string& w : words) out.push_back(shell_quote(base::utf8_lossy(w)));
  return out;
}

Result<std::vector<uint64_t>> cpu_fields(std::string_view rest) {
  std::vector<uint64_t> out;
  for (std::string_view field : base::unicode_words(rest)) {
    auto n = read_u64(field);
    if (!n) return fail("`{}` in the processor statistics is not a number", field);
    out.push_back(*n);
  }
  return out;
}

std::vector<uint32_t> other_ids(const std::vector<uint32_t>& pids,
                                const std::map<uint32_t, std::optional<uint32_t>>& table,
                                std::optional<uint32_t> excluded) {
  std::vector<uint32_t> out;
  for (uint32_t pid : pids) {
    auto it = table.find(pid);
    if (it == table.end() || !it->second || *it->second == 0 || it->second == excluded) continue;
    out.push_back(*it->second);
  }
  return out;
}

void unique_names(std::string_view base, uint32_t counter, const std::vector<std::string>& taken,
                  std::string_view extra, uint32_t count, std::set<std::string>& out) {
  // Each taken name passes over at most one candidate, so this many are enough.
  const uint64_t last = uint64_t{counter} + count + taken.size() + 1;
  uint32_t made = 0;
  for (uint64_t i = counter; made < count && i <= last; ++i) {
    std::string name = i == 1 ? std::string(base) : fmt::format("{}~{}", base, i);
    if (name == extra || std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
    out.insert(std::move(name));
    ++made;
  }
}

std::vector<std::string> missing_outputs(const std::vector<std::string_view>& lines) {
  constexpr std::string_view mark = "halvorix-missing-output ";
  std::vector<std::string> out;
  for (std::string_view line : lines)
    if (line.starts_with(mark)) out.emplace_back(base::trim_unicode_space(line.substr(mark.size())));
  return out;
}

std::vector<std::string_view> reached_names(const std::vector<std::string>& lines) {
  constexpr std::string_view mark = "reaches ";
  std::vector<std::string_view> out;
  for (const std::string& line : lines)
    if (line.starts_with(mark)) out.push_back(std::string_view(line).substr(mark.size()));
  return out;
}

}  // namespace halvorix::exec
