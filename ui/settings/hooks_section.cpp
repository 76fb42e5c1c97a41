/*
 * Draws the hooks panel of the settings page and handles the form it posts. hooks_section asks for
 * the current hooks, groups the event kinds on offer and writes a box for each kind in a group;
 * add_hook reads the ticked boxes back, appends an entry to the text of the hooks file and sends
 * the whole text to be saved. The tables of kinds only sort and title the boxes: what is on offer
 * comes from the `hooks` answer.
 */
#include "ui/settings/hooks_section.hpp"

#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/text_helpers.hpp"
#include "ui/rows.hpp"
#include "ui/settings/form_pickers.hpp"
#include "ui/widgets/event_kinds.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/small_lists.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_hooks_section {

// Both members only refer to the constant tables below, which live as long as the program; nothing
// is copied or owned.
struct NamedGroup {
  std::string_view title;
  std::span<const std::string_view> kinds;
};

// The order within a table is the order of the boxes. A kind that has words in event_kind_text
// must also stand in one of these tables to be shown, since "Other" takes only kinds without
// words; a kind put in two tables would get two boxes.
constexpr std::string_view kPrs[] = {"move.green",       "move.merged",   "change.unseen", "head.unseen",
                                     "move.age",         "stall.move",    "stall.flow",    "stall.live",
                                     "promotion.blocked", "queue.paused", "landed.failed", "landed.waiting",
                                     "release.failed",   "wait.unexplained", "digest.daily", "work.stale"};
constexpr std::string_view kFailures[] = {"move.red",        "move.conflict",   "move.error",
                                          "target.red",      "check.flaky",     "conflict.driver_undeclared",
                                          "flake.quarantine", "conflict.person", "conflict.stalled",
                                          "conflict.regenerate_refused", "work.item", "work.unclaimed",
                                          "agent.stalled",   "agents.none",     "ladder.exhausted",
                                          "escalation",      "question.asked",  "event.error",
                                          "repo.error",      "check.unplaceable"};
constexpr std::string_view kBackends[] = {"backend.down",      "backend.disk",     "backend.memory",
                                          "backend.none",      "backend.unisolated", "backend.environment",
                                          "backend.isolation", "backend.healed",   "host.outdated",
                                          "decisions.slow",    "supersede.latency", "pass.empty",
                                          "brain.champion_changed"};
constexpr std::string_view kBudget[] = {"budget.warn", "budget.exceeded",  "agents.budget",       "agents.budget.warn",
                                        "api.budget",  "forge.budget_low", "forge.spend_growing", "waste.biggest"};
constexpr std::string_view kInstall[] = {"ui.unreachable",  "service.down",     "judging.paused", "update.available",
                                         "repo.config",     "config.drift",     "watchdog.restart", "loop.restarted",
                                         "stall.loop",      "stall.rung",       "panic",          "heal.failed",
                                         "cleanup.failed",  "canary.failed",    "canary.slow",    "update.rolled_back",
                                         "update.unsigned", "update.pause",     "shadow.stall",   "log.truncated",
                                         "secret.stale",    "tls.expiring",     "tls.reissued"};

// The groups appear on the page in this order, with "Other" after them.
constexpr std::array<NamedGroup, 5> kGroups{{{"PRs and merges", kPrs},
                                             {"Failures and conflicts", kFailures},
                                             {"Backends and capacity", kBackends},
                                             {"Budget and cost", kBudget},
                                             {"The install itself", kInstall}}};

// The kinds of one group that the offered list holds, in the group's order.
std::vector<std::string_view> group_known_kinds(const NamedGroup& group, const std::vector<std::string_view>& offered) {
  std::vector<std::string_view> out;
  for (std::string_view kind : group.kinds)
    for (std::string_view o : offered)
      if (o == kind) {
        out.push_back(kind);
        // Stops at the first match, so a kind offered twice still gets one box.
        break;
      }
  return out;
}

// A form's bytes need not be UTF-8: a broken sequence is written as U+FFFD
// and the daemon's check of the file has the last word.
std::string quoted_list(const std::vector<std::string>& texts) { return core::joined(json_string_list(texts), ", "); }

// Returns HTML for the middle of a paragraph. A failed call becomes part of the sentence, so the
// form can still be shown without the channel list.
std::string channels_sentence(const PageCtx& ctx) {
  auto seams = ctx.call("seams", nlohmann::json::object());
  if (!seams) return "not known (" + html_escape(op_error_text(seams.error())) + ")";
  const nlohmann::json* notify = member(*seams, "notify");
  // A missing list and an empty one differ: without a list the general description is given, while
  // an empty list says that channels are turned off.
  if (!notify || !notify->is_array())
    return "Webhooks: each event is sent as JSON in a POST to your URL. Other channels (a notify plugin, such as one "
           "for Slack or email) are set up by the operator on the host.";
  if (notify->empty()) return "None: the operator has turned hook channels off.";
  std::string out;
  for (const auto& t : channel_kind_text(*notify)) out += (out.empty() ? "" : "; ") + t;
  return out + ".";
}

}  // namespace detail_hooks_section

// Unknown means that event_kind_text has no words for the kind, whether or not a table lists it.
bool is_unknown_event_kind(std::string_view kind) { return !event_kind_text(kind).has_value(); }

std::vector<std::string> unknown_event_kinds(const std::vector<std::string_view>& kinds) {
  std::vector<std::string> out;
  for (std::string_view k : kinds)
    if (is_unknown_event_kind(k)) out.emplace_back(k);
  return out;
}

// Sorts the offered kinds into the titled groups. Given "move.red", "x.new" and "move.green", the
// first group gets "move.green", the second "move.red", and "x.new" goes to "Other" if it is the
// only one without words.
std::vector<HookEventGroup> hook_event_groups(const std::vector<std::string_view>& kinds) {
  namespace d = detail_hooks_section;
  std::vector<HookEventGroup> out;
  for (const auto& group : d::kGroups) {
    HookEventGroup g{std::string(group.title), {}};
    for (std::string_view kind : d::group_known_kinds(group, kinds))
      g.kinds.emplace_back(std::string(kind), std::string(event_kind_text(kind).value_or("")));
    // A group with nothing on offer is left out, so the page shows no empty fieldset.
    if (!g.kinds.empty()) out.push_back(std::move(g));
  }
  HookEventGroup other{"Other", {}};
  // The empty description tells the page to show the kind's own name.
  for (auto& kind : unknown_event_kinds(kinds)) other.kinds.emplace_back(std::move(kind), std::string());
  if (!other.kinds.empty()) out.push_back(std::move(other));
  return out;
}

// Wraps the kind in a list of one, so its words match those in the sentence on channels.
std::string hook_channels_text(std::string_view kind) {
  auto texts = channel_kind_text(nlohmann::json::array({std::string(kind)}));
  return texts.empty() ? std::string() : texts.front();
}

// Works on the text and does not parse it, which keeps the file's existing entries and comments as
// they are. It relies on the text ending inside the `hooks` mapping, with entries indented by two
// blanks, because the new entry goes at the very end.
std::string hook_yaml_append(std::string_view text, std::string_view name, std::string_view url,
                             const std::vector<std::string>& events, const std::vector<std::string>& repos) {
  namespace d = detail_hooks_section;
  // Name, events and URL are written as quoted JSON strings, which YAML reads too, so a colon or
  // "#" in them does not change the structure. The doubled braces are fmt's way to write single
  // ones: the line comes out as webhook: { url: "..." }.
  std::string entry = fmt::format("  {}:\n    events: [{}]\n    webhook: {{ url: {} }}\n", json_string_literal(name),
                                  d::quoted_list(events), json_string_literal(url));
  // Without repos the key is left out altogether, which the form describes as every repo.
  if (!repos.empty()) entry += fmt::format("    repos: [{}]\n", d::quoted_list(repos));
  const std::string_view trimmed = ui_trim_text(text);
  // An empty file has no `hooks` key yet, and an empty {} or [] on the key's line cannot take
  // indented entries below it, so in these cases the text is started afresh.
  if (trimmed.empty() || trimmed == "hooks: {}" || trimmed == "hooks: []") return "hooks:\n" + entry;
  // The end is trimmed first so that the entry begins on the line right after the last one.
  return std::string(trim_text_end(text)) + "\n" + entry;
}

// Returns a paragraph of HTML for success and failure alike. The steps run in order: check the
// form, fetch the current text, append, save; an error at one step ends the work before the next.
std::string add_hook(const PageCtx& ctx, const nlohmann::json& fields) {
  namespace d = detail_hooks_section;
  const std::string name(ui_trim_text(text_of(fields, "hook")));
  const std::string url(ui_trim_text(text_of(fields, "url")));
  const std::vector<std::string> events = ticked_event_kinds(fields);
  const std::vector<std::string> repos = split_repo_list(text_of(fields, "repos"));
  // Checked before the first call, so an incomplete form changes nothing. The `required` marks act
  // only in the browser, and none of them covers the event boxes.
  if (name.empty() || url.empty() || events.empty())
    return err_paragraph("A hook needs a name, a webhook URL and at least one event ticked.");
  auto hooks = ctx.call("hooks", nlohmann::json::object());
  if (!hooks) return err_paragraph(op_error_text(hooks.error()));
  const std::string text = hook_yaml_append(text_of(*hooks, "text"), name, url, events, repos);
  auto saved = ctx.call("set_hooks", nlohmann::json{{"text", text}});
  if (!saved) return err_paragraph(op_error_text(saved.error()));
  return fmt::format("<p class=ok>Hook {} added: {} event{} to {}.</p>", html_escape(name), events.size(),
                     events.size() == 1 ? "" : "s", html_escape(url));
}

std::string hooks_section(const PageCtx& ctx) {
  namespace d = detail_hooks_section;
  std::string out = panel_head("Hooks");
  auto hooks = ctx.call("hooks", nlohmann::json::object());
  // Without the answer there is neither a list of events nor a file text, so the panel ends at the
  // error and shows no form.
  if (!hooks) return out + err_paragraph(op_error_text(hooks.error()));
  out += "<p class=dim>A hook sends the events you pick to a channel. Channels: " + d::channels_sentence(ctx) + "</p>";
  out +=
      "<form class=form method=post action=/settings><p><b>Add a hook</b>: pick the events, and where to send "
      "them.</p><label>Name<input name=hook required placeholder=\"team-alerts\"></label><label>Webhook URL<input "
      "name=url type=url required placeholder=\"https://hooks.example.com/halvorix\"></label><label>Repos (blank: every "
      "repo)<input name=repos placeholder=\"owner/repo, owner/other\"></label>";
  const nlohmann::json* events = member(*hooks, "events");
  // The conditional makes a temporary JSON that is gone once the groups are built. The loop can
  // still use the kinds because hook_event_groups copies them into strings of their own.
  for (const auto& group : hook_event_groups(collect_json_strs(events ? *events : nlohmann::json()))) {
    out += "<fieldset class=events><legend>" + html_escape(group.title) + "</legend>";
    for (const auto& [kind, description] : group.kinds) {
      const std::string k = html_escape(kind);
      // The kind is used twice, as the field name behind "ev." and as the dimmed code.
      // ticked_event_kinds depends on that prefix to find the box again.
      out += fmt::format("<label class=check><input type=checkbox name=\"ev.{0}\" value=on> {1} <code class=dim>{0}</code></label>",
                         k, description.empty() ? k : html_escape(description));
    }
    out += "</fieldset>";
  }
  out += "<button class=\"btn btn-ink\" name=do value=hook_add>Add the hook</button></form>";
  out += log_file_panel("hooks.yaml", "webhooks only", "", text_of(*hooks, "text"));
  return out;
}

}  // namespace halvorix::ui
