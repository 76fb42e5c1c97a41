/*
 * Turns a workflow's `on:` value into import events and writes notes about it into the
 * SourceReport on the way. map_triggers flattens the shapes `on:` may take into a list of Trigger
 * records, then walks them in written order: locate_trigger places the report cursor, the name
 * picks the event, and pull requests and pushes must also pass the branch filters in
 * trigger_allows_target. A trigger can thus give notes without an event. report_top_level_keys
 * works apart from that, from a fixed table of keys.
 */
#include "importer/triggers.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "config/events.hpp"
#include "config/glob.hpp"
#include "core/text_helpers.hpp"
#include "importer/yaml_texts.hpp"

namespace halvorix::importer {

bool trigger_allows_target(const base::YamlValue* config, SourceReport& r, std::string_view target,
                           std::string_view word) {
  // A trigger without a mapping, such as a bare `push:`, has no filters and so runs for any
  // target.
  if (!config || !config->untagged().is_mapping()) return true;
  const std::vector<std::string> branches = yaml_text_list(yaml_get(config, "branches"));
  const std::vector<std::string> ignored = yaml_text_list(yaml_get(config, "branches-ignore"));
  constexpr std::string_view kPaths =
      "Halvorix tests every PR (an unchanged tree reuses its result); a path filter is not applied, so the check "
      "also runs where Actions would skip it";
  // Path filters and `types:` are only noted; they have no part in the answer, which rests on the
  // branch patterns alone.
  if (yaml_get(config, "paths")) note_probe(r, "paths:", LineHow::not_mapped, std::string(kPaths));
  if (yaml_get(config, "paths-ignore")) note_probe(r, "paths-ignore:", LineHow::not_mapped, std::string(kPaths));
  if (yaml_get(config, "types"))
    note_probe(r, "types:", LineHow::dropped, "a PR is tested at every head, whatever the activity");
  // No `branches` list means allowed; a list means refused until one pattern matches. The ignored
  // patterns come last, so they win: with `branches: [main]` and `branches-ignore: [main]`, target
  // main is first let in and then refused.
  bool refused = false;
  if (!branches.empty()) {
    refused = true;
    for (const std::string& p : branches)
      if (config::wildcard_match(p, target)) refused = false;
  }
  for (const std::string& p : ignored)
    if (config::wildcard_match(p, target)) refused = true;
  if (!refused) return true;
  note_probe(r, branches.empty() ? "branches-ignore:" : "branches:", LineHow::dropped,
             fmt::format("{} into other branches: this file is {}'s; import those into their own branch file", word,
                         target));
  return false;
}

namespace detail_triggers {

struct Trigger {
  std::string name;
  // Points into the workflow's tree, which must outlive the record; null when `on:` is a plain
  // name or a list.
  const base::YamlValue* config = nullptr;
};

// The trigger's line, searched from the `on:` line; not found: the `on:` line,
// with the cursor just before it.
uint32_t locate_trigger(SourceReport& r, uint32_t on_line, std::string_view name) {
  // The colon keeps `pull_request` from matching a `pull_request_target:` line. It also means that
  // the forms `on: push` and `- push` are not found and fall back to the `on:` line.
  const std::string prefix = std::string(name) + ":";
  for (size_t i = on_line - 1; i < r.lines.size(); ++i)
    if (base::trim_unicode_space_start(line_content(r.lines[i])).starts_with(prefix)) {
      r.cursor = static_cast<uint32_t>(i + 1);
      return r.cursor;
    }
  r.cursor = on_line - 1;
  return on_line;
}

}  // namespace detail_triggers

std::vector<ImportEvent> map_triggers(const base::YamlValue& workflow, SourceReport& r, std::string_view target) {
  std::vector<ImportEvent> events;
  const base::YamlValue& wf = workflow.untagged();
  const base::YamlValue* on = wf.is_mapping() ? yaml_get(&wf, "on") : nullptr;
  if (!on) {
    note_line(r, 1, LineHow::not_mapped, "no `on:`: this workflow never runs");
    return events;
  }
  std::vector<detail_triggers::Trigger> triggers;
  if (on->is_string()) {
    triggers.push_back({on->str()});
  } else if (on->is_sequence()) {
    for (const base::YamlValue& item : on->items())
      if (auto t = yaml_scalar_text(item)) triggers.push_back({std::move(*t)});
  } else if (on->is_mapping()) {
    // A key without a text becomes an empty name, which ends in the last branch below and is
    // reported there, while list items without a text are dropped.
    for (size_t i = 0; i < on->size(); ++i)
      triggers.push_back({yaml_scalar_text(on->key(i)).value_or(""), &on->value(i).untagged()});
  }
  // The fallback of 1 keeps on_line in the range locate_trigger needs.
  const uint32_t on_line = line_starting(r, 1, "on:").value_or(1);
  const std::string t(target);
  for (const auto& [name, config] : triggers) {
    // Runs before the name is looked at, because it also moves r.cursor to this trigger ahead of
    // the note_probe calls below.
    const uint32_t line = detail_triggers::locate_trigger(r, on_line, name);
    if (name == "workflow_dispatch") {
      if (config && config->is_mapping() && yaml_get(config, "inputs"))
        note_probe(r, "inputs:", LineHow::not_mapped, "a manual run takes no inputs; `${{ inputs.* }}` is left as written");
      note_line(r, line, LineHow::mapped, "manual: the run operation (CLI, MCP or web)");
      events.push_back({.kind = EventKind::manual});
    } else if (name == "pull_request" || name == "pull_request_target") {
      if (trigger_allows_target(config, r, target, "pull requests")) {
        note_line(r, line, LineHow::mapped, fmt::format("`move`: a PR into {}", t));
        events.push_back({.kind = EventKind::move});
      }
    } else if (name == "push") {
      const std::vector<std::string> tags = yaml_text_list(yaml_get(config, "tags"));
      // Asks only whether a filter key is present; whether it admits the target is decided by
      // trigger_allows_target.
      const bool branch_filter = yaml_get(config, "branches") || yaml_get(config, "branches-ignore");
      if (yaml_get(config, "tags-ignore"))
        note_probe(r, "tags-ignore:", LineHow::not_mapped, "tags-ignore: name the tags to run under `tags:`");
      if (!tags.empty()) {
        note_probe(r, "tags", LineHow::mapped, fmt::format("tag: {}", core::joined(tags, ", ")));
        events.push_back({.kind = EventKind::tag, .tags = tags});
      }
      // A push limited to tags gives no branch event. `tags: [v1]` alone yields one tag event;
      // with `branches: [main]` added and target main it yields a tag event, then a push event.
      if ((tags.empty() || branch_filter) && trigger_allows_target(config, r, target, "pushes")) {
        note_line(r, line, LineHow::mapped,
                  fmt::format("`landed` (a PR merged into {}) and `push` (a push straight to {})", t, t));
        events.push_back({.kind = EventKind::push});
      }
    } else if (name == "schedule") {
      if (!config || !config->is_sequence()) continue;
      for (const base::YamlValue& item : config->items()) {
        auto cron = yaml_get_text(&item, "cron");
        if (!item.untagged().is_mapping() || !cron) continue;
        auto parsed = config::parse_schedule_cron(*cron);
        // A cron that does not parse is reported and skipped, and the other entries still become
        // events. The parsed form serves only as this check: the event carries the text as
        // written.
        if (!parsed) {
          note_probe(r, "cron:", LineHow::not_mapped, parsed.error().to_string());
          continue;
        }
        note_probe(r, "cron:", LineHow::mapped,
                   fmt::format("schedule: `{}` (UTC, as on Actions), at the latest commit on {}", *cron, t));
        events.push_back({.kind = EventKind::schedule, .cron = *cron});
      }
    } else if (name == "merge_group") {
      // Reported as mapped, yet no event is added.
      note_line(r, line, LineHow::mapped, "native: the merge queue tests each PR merged onto the latest commit");
    } else {
      note_line(r, line, LineHow::not_mapped, fmt::format("`{}` has no Halvorix event", name));
    }
  }
  return events;
}

void report_top_level_keys(const base::YamlValue& workflow, SourceReport& r) {
  struct Row {
    std::string_view key;
    LineHow how;
    std::string_view note;
  };
  static constexpr Row kRows[] = {
      {"env", LineHow::mapped,
       "the file's env where every imported workflow sets it alike; otherwise each of this workflow's checks"},
      {"permissions", LineHow::mapped, "native: a check holds no forge credential"},
      {"concurrency", LineHow::mapped, "native: a new head supersedes the old one's work (`supersede:`)"},
      {"run-name", LineHow::dropped, "a run's name does not change the check result"},
  };
  for (const Row& row : kRows) {
    // The parsed tree tells whether the key exists and the source text tells where, so a row is
    // noted only when both lookups succeed. Notes come in table order, not in file order.
    if (!yaml_get(&workflow, row.key)) continue;
    if (auto line = top_level_line(r, row.key)) note_line(r, *line, row.how, std::string(row.note));
  }
}

}  // namespace halvorix::importer
