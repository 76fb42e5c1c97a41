/*
 * Builds the work item for a red check: plain fields are copied from the source, while the failure
 * lists and the excerpt are both derived from the same check output.
 */
#include "core/work_item.hpp"

#include <fmt/format.h>

#include "core/check_output.hpp"
#include "core/own_failures.hpp"

namespace halvorix::core {

std::string cut_diff(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut steps back to that
  // character's first byte.
  size_t i = limit;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  size_t cut = i;
  // The guard keeps i - 1 from wrapping. Without an earlier line feed the cut stays at the
  // character boundary.
  if (i > 0) {
    size_t nl = text.rfind('\n', i - 1);
    if (nl != std::string_view::npos) cut = nl;
  }
  return fmt::format("{}\n… (diff cut at {} bytes of {})", text.substr(0, cut), limit, text.size());
}

std::string label_with_list(std::string_view label, const std::vector<std::string>& items) {
  if (items.empty()) return std::string(label);
  std::string shown;
  for (size_t i = 0; i < items.size() && i < 3; ++i) {
    if (i > 0) shown += ", ";
    shown += items[i];
  }
  if (items.size() <= 3) return fmt::format("{}: {}", label, shown);
  return fmt::format("{}: {} +{} more", label, shown, items.size() - 3);
}

WorkItem build_work_item(const WorkItemSource& src) {
  WorkItem item;
  item.repo = src.repo;
  item.branch = src.branch;
  item.to = src.to;
  item.head = src.head;
  item.check = src.check;
  item.repro = src.repro;
  // Without an own set, the parsed rows all count as the change's failures and standing stays
  // empty.
  if (src.own) {
    auto [mine, standing] = split_standing(src.output, *src.own);
    item.failed = std::move(mine);
    item.standing = std::move(standing);
  } else {
    item.failed = parsed_output_rows(src.output);
  }
  auto focused = focused_row_excerpt(src.output, src.own);
  item.excerpt = focused ? std::move(*focused) : output_excerpt(src.output);
  item.changed = src.changed;
  item.diff = cut_diff(src.diff, kWorkItemDiffLimit);
  return item;
}

}  // namespace halvorix::core
