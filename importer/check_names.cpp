/*
 * Names the checks that imported jobs become and sorts them by the events that run them. Names
 * start from the job ids, grow by matrix values, and take an event's word where one row needs
 * several variants. Variants gathered by add_variant go to emit_checks, which writes the checks
 * and notes their names per job and event in the needs map. collect_event_lists turns that map
 * into lists per event, and on_of_event_lists makes the hooks from those, so both come after the
 * checks are emitted. All state is passed in by the caller.
 */
#include "importer/check_names.hpp"

#include <fmt/core.h>

#include "base/text.hpp"
#include "core/text_helpers.hpp"
#include "importer/yaml_texts.hpp"

namespace halvorix::importer {

// Empty pieces between dashes are dropped, which also trims both ends: "--a---b-" gives "a-b", and
// dashes alone give an empty text.
std::string collapse_dashes(std::string_view text) {
  std::vector<std::string> parts;
  for (std::string_view p : base::split_at(text, '-'))
    if (!p.empty()) parts.emplace_back(p);
  return core::joined(parts, "-");
}

// Turns each byte other than ASCII letters, digits, "-", "." and "_" into a dash, then collapses
// runs: "Build & test (3.11)" becomes "Build-test-3.11". A text with nothing to keep comes out
// empty.
std::string import_name(std::string_view text) {
  std::string kept(text);
  for (char& c : kept) {
    // char may be signed, so bytes above 127 are made positive before the range tests.
    const unsigned char u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (!keep) c = '-';
  }
  return collapse_dashes(kept);
}

// A job keeps its id unless an earlier call already used that name; then the cleaned stem goes in
// front, so "build" with the stem "release" becomes "release-build".
std::map<std::string, std::string> base_check_names(const std::vector<std::string>& job_ids, std::string_view stem,
                                                    std::set<std::string>& used) {
  std::map<std::string, std::string> out;
  for (const std::string& id : job_ids)
    out[id] = used.contains(id) ? fmt::format("{}-{}", import_name(stem), id) : id;
  // Added only after all names are chosen: inside the loop, an id listed twice would find itself
  // taken and get the prefix.
  for (const auto& [id, name] : out) used.insert(name);
  return out;
}

namespace detail_check_names {

// Adds the row's values to the base: "test" with linux and 3.11 gives "test-linux-3.11". A null
// keys means every key counts. Values without a scalar text are skipped, and if none is left the
// base is returned unchanged.
std::string row_name(std::string_view base, const MatrixRow& row, const std::vector<std::string>* keys) {
  std::vector<std::string> parts;
  for (const auto& [key, value] : row) {
    if (keys && std::find(keys->begin(), keys->end(), key) == keys->end()) continue;
    if (auto text = yaml_scalar_text(value)) parts.push_back(std::move(*text));
  }
  if (parts.empty()) return std::string(base);
  return import_name(fmt::format("{}-{}", base, core::joined(parts, "-")));
}

}  // namespace detail_check_names

// Tries the short names from the axis keys first. If two rows share one, all rows are named again
// from all their keys, so the names of one matrix keep one form.
std::vector<std::string> row_names(std::string_view base, const std::vector<std::string>& axis_keys,
                                   const std::vector<MatrixRow>& rows) {
  std::vector<std::string> names;
  for (const MatrixRow& row : rows) names.push_back(detail_check_names::row_name(base, row, &axis_keys));
  const std::set<std::string> distinct(names.begin(), names.end());
  if (distinct.size() == names.size()) return names;
  names.clear();
  for (const MatrixRow& row : rows) names.push_back(detail_check_names::row_name(base, row, nullptr));
  return names;
}

// Events that lead to the same script, requirements and needs share one variant; the lists must
// agree in order too. A new variant starts with its event, so none added here is without one, and
// emit_checks relies on that when it reads the first.
void add_variant(std::vector<CheckVariant>& variants, std::string script, std::vector<std::string> requires_,
                 std::vector<std::string> needs, const ImportEvent& event) {
  for (CheckVariant& v : variants)
    if (v.script == script && v.requires_ == requires_ && v.needs == needs) {
      v.events.push_back(event);
      return;
    }
  variants.push_back({std::move(script), std::move(requires_), std::move(needs), {event}});
}

size_t emit_checks(std::string_view row_name, const std::vector<CheckVariant>& variants, const std::string& job_id,
                   bool after, NeedsMap& needs_map, std::map<std::string, config::Check>& checks) {
  for (const CheckVariant& v : variants) {
    // A lone variant keeps the plain row name; with several, the word of each one's first event
    // tells them apart.
    const std::string name = variants.size() == 1
                                 ? std::string(row_name)
                                 : fmt::format("{}-{}", row_name, event_word(v.events.front().kind));
    for (const ImportEvent& e : v.events) {
      // Keyed by job and event, so the same job can stand for different checks under different
      // events.
      std::vector<std::string>& names = needs_map[{job_id, e}];
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    config::Check check = config::check_from_run(v.script);
    check.requires_ = v.requires_;
    // The same names go into one of two fields: after when the caller asks for it, otherwise
    // needs.
    if (after) check.after = v.needs;
    else check.needs = v.needs;
    checks[name] = std::move(check);
  }
  return variants.size();
}

namespace detail_check_names {

// Appends in order and skips names already there, since several jobs or events can bring the same
// one.
void add_names(std::vector<std::string>& list, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
}

}  // namespace detail_check_names

void collect_event_lists(const NeedsMap& needs_map, EventLists& lists) {
  using detail_check_names::add_names;
  for (const auto& [key, names] : needs_map) {
    const ImportEvent& e = key.second;
    switch (e.kind) {
      case EventKind::move: add_names(lists.move, names); break;
      case EventKind::push:
        // A push event fills two lists, so its checks get a hook under both landed and push.
        add_names(lists.landed, names);
        add_names(lists.push, names);
        break;
      case EventKind::manual: add_names(lists.manual, names); break;
      // Tag events are grouped by their tags and scheduled ones by their cron text, so equal ones
      // end in one hook.
      case EventKind::tag: add_names(lists.tag[e.tags], names); break;
      case EventKind::schedule: add_names(lists.schedule[e.cron], names); break;
    }
  }
}

// True when something other than move has checks; move alone gives false.
bool event_lists_beyond_move(const EventLists& lists) {
  return !lists.push.empty() || !lists.landed.empty() || !lists.manual.empty() || !lists.tag.empty() ||
         !lists.schedule.empty();
}

config::On on_of_event_lists(const EventLists& lists) {
  config::On on;
  auto hook = [](const std::vector<std::string>& names) {
    config::Hook h;
    h.checks = names;
    return h;
  };
  auto one = [&](config::Hooks& hooks, const std::vector<std::string>& names) {
    // An event without checks gets no hook at all, rather than one with an empty list.
    if (!names.empty()) hooks.push_back(hook(names));
  };
  one(on.move, lists.move);
  one(on.push, lists.push);
  one(on.landed, lists.landed);
  one(on.manual, lists.manual);
  for (const auto& [tags, names] : lists.tag) {
    on.tag.push_back(hook(names));
    // Each tag group keeps its own hook, as the tags are stored on the hook itself.
    on.tag.back().tags = tags;
  }
  on.schedule = schedule_entries(lists.schedule);
  return on;
}

// One hook for each cron text, in the map's sorted order, and each is marked as not blocking.
config::Hooks schedule_entries(const std::map<std::string, std::vector<std::string>>& schedules) {
  config::Hooks out;
  for (const auto& [cron, names] : schedules) {
    config::Hook h;
    h.checks = names;
    h.cron = cron;
    h.blocks = false;
    out.push_back(std::move(h));
  }
  return out;
}

namespace detail_check_names {
// Walks depth first, so a, (b, c), d comes out as a, b, c, d. A term with a group gives only its
// members; its own text is not used.
void flatten_into(const std::vector<ConditionTerm>& terms, std::vector<std::string>& out) {
  for (const ConditionTerm& t : terms) {
    if (t.group.empty()) out.push_back(t.text);
    else flatten_into(t.group, out);
  }
}
}  // namespace detail_check_names

std::vector<std::string> flatten_condition_terms(const std::vector<ConditionTerm>& terms) {
  std::vector<std::string> out;
  detail_check_names::flatten_into(terms, out);
  return out;
}

}  // namespace halvorix::importer
