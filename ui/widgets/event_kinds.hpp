#pragma once
// The event kinds a person meets on the pages (alarms, hooks, notices), each
// with its plain sentence.

#include <optional>
#include <span>
#include <string_view>

namespace halvorix::ui {

struct EventKind {
  std::string_view kind;
  std::string_view text;
};

// The 80 kinds in their fixed order.
std::span<const EventKind> event_kinds();
// The sentence of the kind (exact, case-sensitive) without its final full
// stops; none for a kind not in the table.
std::optional<std::string_view> event_kind_text(std::string_view kind);

}  // namespace halvorix::ui
