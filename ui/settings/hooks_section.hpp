#pragma once
// The last section of the project page: the channels a hook can send to, a
// form that adds a webhook hook for the events a person ticks, and the
// hooks file itself. Adding one reads the file, appends one entry to its
// text and saves the whole text, which the daemon checks before it keeps.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

struct HookEventGroup {
  std::string title;
  std::vector<std::pair<std::string, std::string>> kinds;  // (kind, description)
};

std::string hooks_section(const PageCtx& ctx);
// The outcome paragraph of a posted `hook_add`.
std::string add_hook(const PageCtx& ctx, const nlohmann::json& fields);
// The offered kinds grouped for the form: the five named groups in their
// order (each with the offered kinds it holds, in its own order), then
// "Other" for the kinds the event table does not know, in offered order.
std::vector<HookEventGroup> hook_event_groups(const std::vector<std::string_view>& kinds);
bool is_unknown_event_kind(std::string_view kind);
std::vector<std::string> unknown_event_kinds(const std::vector<std::string_view>& kinds);
// The new text of the hooks file with one entry appended; every name, URL,
// event and repo written as a JSON string.
std::string hook_yaml_append(std::string_view text, std::string_view name, std::string_view url,
                             const std::vector<std::string>& events, const std::vector<std::string>& repos);
// The words for one channel kind the operator allows.
std::string hook_channels_text(std::string_view kind);

}  // namespace halvorix::ui
