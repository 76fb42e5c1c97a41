/*
 * Reads the value of an event into Hooks, checks a whole On, and writes both back. read_hooks
 * settles which form the value has, while read_event_item and read_hook_entry build the entries;
 * JSON is turned into a YAML value first, so both formats share these rules. The readers look at
 * shape alone: validate_landed_steps and validate_event_entries have to run afterwards to refuse
 * misplaced keys, bad schedules and unknown checks. parse_upstream_from serves that checking and
 * also the matching of events in event_checks. The schema functions describe the same values as
 * JSON Schema.
 */
#include "config/events.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "config/check.hpp"
#include "config/event_checks.hpp"

namespace halvorix::config {

// The switch has no default, so a compiler can warn when a new kind is not handled. `upstream`
// breaks out so that the function ends in a return on every path.
const Hooks& On::of(EventKind k) const {
  switch (k) {
    case EventKind::move: return move;
    case EventKind::push: return push;
    case EventKind::landed: return landed;
    case EventKind::schedule: return schedule;
    case EventKind::tag: return tag;
    case EventKind::manual: return manual;
    case EventKind::upstream: break;
  }
  return upstream;
}

// Shares the switch of the const version. Casting const away is allowed because this overload is
// chosen only for an On that is not const.
Hooks& On::of(EventKind k) { return const_cast<Hooks&>(static_cast<const On&>(*this).of(k)); }

namespace detail_events {

constexpr std::string_view kEventValueMessage =
    "an event lists check names, or entries with `checks:`; define steps under `checks:` and name them here";
constexpr std::string_view kEntryShapeMessage = "an event entry is a list of check names or a map with `checks:`";

Error reading_error(std::string message) { return base::yaml_error_custom(std::move(message)); }

Hook plain_hook(std::vector<std::string> checks) {
  Hook h;
  h.checks = std::move(checks);
  return h;
}

}  // namespace detail_events

// Takes one name or a list and gives a list for both. An empty list passes, and names are neither
// trimmed nor checked for repeats. The first item that is not a string ends the read, so a step
// defined in place is refused here; `key` only fills the messages.
Result<std::vector<std::string>> read_names(const base::YamlValue& raw, std::string_view key) {
  const base::YamlValue& v = raw.untagged();
  if (v.is_string()) return std::vector<std::string>{v.str()};
  if (v.is_sequence()) {
    std::vector<std::string> names;
    names.reserve(v.size());
    for (const auto& item : v.items()) {
      const base::YamlValue& i = item.untagged();
      if (!i.is_string())
        return std::unexpected(detail_events::reading_error(
            fmt::format("`{}` lists names only; define steps under `checks:` and name them here", key)));
      names.push_back(i.str());
    }
    return names;
  }
  return std::unexpected(detail_events::reading_error(fmt::format("`{}` is a name or a list of names", key)));
}

// Does not know which event the entry is under, so it takes each of the five keys anywhere. Nor
// does it ask for check names: an empty mapping gives an empty Hook, which validate_event_entries
// refuses later.
Result<Hook> read_hook_entry(const base::YamlValue& raw) {
  using detail_events::reading_error;
  const base::YamlValue& v = raw.untagged();
  if (!v.is_mapping()) return std::unexpected(reading_error(std::string(detail_events::kEntryShapeMessage)));
  Hook h;
  for (size_t i = 0; i < v.size(); ++i) {
    const base::YamlValue& k = v.key(i).untagged();
    // A key that is not a string leaves this text empty. The is_string() tests below then send it
    // to the error branch, where it is shown as an empty name.
    std::string_view key = k.is_string() ? std::string_view(k.str()) : std::string_view();
    const base::YamlValue& value = v.value(i);
    if (k.is_string() && key == "checks") {
      HX_ASSIGN(h.checks, read_names(value, "checks"));
    } else if (k.is_string() && key == "blocks") {
      const base::YamlValue& b = value.untagged();
      if (!b.is_bool()) return std::unexpected(reading_error("`blocks` is true or false"));
      h.blocks = b.as_bool();
    } else if (k.is_string() && key == "cron") {
      const base::YamlValue& c = value.untagged();
      if (!c.is_string()) return std::unexpected(reading_error("`cron` is a string"));
      h.cron = c.str();
    } else if (k.is_string() && key == "tags") {
      HX_ASSIGN(h.tags, read_names(value, "tags"));
    } else if (k.is_string() && key == "from") {
      const base::YamlValue& f = value.untagged();
      if (!f.is_string()) return std::unexpected(reading_error("`from` is owner/repo@<glob>"));
      h.from = f.str();
    } else {
      return std::unexpected(reading_error(fmt::format(
          "`{}` is not a key of an event entry (checks, blocks, cron, tags, from); define steps under "
          "`checks:` and name them here",
          key)));
    }
  }
  return h;
}

// Reads one item of a mixed list, and the order of the attempts matters. A text is a check name;
// then read_landed_step is asked; only when it finds no step is the item read by read_hook_entry,
// whose fixed keys leave no room for steps.
Result<Hook> read_event_item(const base::YamlValue& raw) {
  const base::YamlValue& item = raw.untagged();
  if (item.is_string()) return detail_events::plain_hook({item.str()});
  HX_ASSIGN(std::optional<Step> step, read_landed_step(item));
  if (step) {
    // A run step says no more than its check's name, so it becomes a plain entry. Under `landed`,
    // landed_steps makes a RunStep of it again; under other events it counts as an ordinary check,
    // where an entry holding a step is refused by validate_event_entries.
    if (const auto* run = std::get_if<RunStep>(&*step)) return detail_events::plain_hook({run->check});
    Hook h;
    h.step = std::move(*step);
    return h;
  }
  return read_hook_entry(item);
}

// Brings each form of an event's value to a list of entries; null and an empty list both mean
// none. A lone mapping goes straight to read_hook_entry, so steps are recognised only as items of
// a list.
Result<Hooks> read_hooks(const base::YamlValue& v) {
  if (v.is_null()) return Hooks{};
  if (v.is_mapping()) {
    HX_ASSIGN(Hook h, read_hook_entry(v));
    return Hooks{std::move(h)};
  }
  if (v.is_sequence()) {
    // Has to come before the test below: all_of is true for an empty list and would make one entry
    // without checks, which validate_event_entries refuses.
    if (v.size() == 0) return Hooks{};
    bool all_texts = std::all_of(v.items().begin(), v.items().end(),
                                 [](const base::YamlValue& i) { return i.untagged().is_string(); });
    if (all_texts) {
      // Names alone share one entry: `[a, b]` gives a single Hook with two checks. `[a, {checks:
      // [b], blocks: true}]` takes the loop below and gives two entries, so that `blocks` covers
      // only b.
      HX_ASSIGN(auto names, read_names(v, "on"));
      return Hooks{detail_events::plain_hook(std::move(names))};
    }
    Hooks hooks;
    hooks.reserve(v.size());
    for (const auto& item : v.items()) {
      HX_ASSIGN(Hook h, read_event_item(item));
      hooks.push_back(std::move(h));
    }
    return hooks;
  }
  return std::unexpected(detail_events::reading_error(std::string(detail_events::kEventValueMessage)));
}

// kEventNames and kEventKinds run in parallel: the index of the name picks the kind, so both must
// keep the same order.
Result<EventKind> on_key_from_name(std::string_view key) {
  for (size_t i = 0; i < kEventNames.size(); ++i)
    if (kEventNames[i] == key) return kEventKinds[i];
  return std::unexpected(base::yaml_error_unknown_field(key, kEventNames));
}

// ---------------------------------------------------------------------------
// Checks.

namespace detail_events {

// A name of nothing but white space is refused, as are a leading `-`, a `..` and a space at any
// place; `release/1.2` passes.
bool is_branch_name(std::string_view to) {
  return !base::trim_unicode_space(to).empty() && !to.starts_with('-') && to.find("..") == std::string_view::npos &&
         to.find(' ') == std::string_view::npos;
}

// Wants exactly one slash with text on both sides: `owner/repo` passes, while `owner`, `/repo`,
// `owner/` and `owner/repo/x` do not.
bool is_owner_name(std::string_view repo) {
  size_t slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  return repo.find('/', slash + 1) == std::string_view::npos;
}

// Takes capitals, digits and `_`, but no digit in front: `API_KEY2` passes, `2KEY` and `api_key`
// do not. The ranges are compared directly, so the locale plays no part.
bool is_secret_name(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!head(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

}  // namespace detail_events

// Works on the flat list from landed_steps, so the names in plain entries are tested as run steps
// along with the real steps. `checks` must already hold the checks defined, since a name missing
// from it fails. The first problem found is the one returned.
Status validate_landed_steps(const On& on, const std::map<std::string, Check>& checks) {
  using namespace detail_events;
  std::vector<Step> steps = landed_steps(on);
  size_t releases = std::count_if(steps.begin(), steps.end(),
                                  [](const Step& s) { return std::holds_alternative<Release>(s); });
  // first_release_step returns the first release it meets; this limit makes that the only one.
  if (releases > 1) return fail("`on.landed`: one release step at most");
  // Also handed to check_release_step, so that it can look names up in the same map and fail with
  // the same wording.
  CheckLookup lookup = [&](std::string_view label, std::string_view name) -> Status {
    if (checks.contains(std::string(name))) return ok();
    return fail("`on.landed`: {} `{}` is not a check", label, name);
  };
  for (const auto& step : steps) {
    if (const auto* r = std::get_if<Release>(&step)) {
      HX_TRY(check_release_step(*r, lookup));
    } else if (const auto* p = std::get_if<Push>(&step)) {
      if (!is_branch_name(p->to)) return fail("`on.landed`: {} `{}` is not a branch name", "push to", p->to);
      if (p->repo && !is_owner_name(*p->repo)) return fail("`on.landed`: push repo `{}` is not owner/name", *p->repo);
    } else if (const auto* run = std::get_if<RunStep>(&step)) {
      HX_TRY(lookup("run", run->check));
    } else if (const auto* d = std::get_if<Deploy>(&step)) {
      HX_TRY(lookup("deploy", d->check));
      for (const auto& s : d->secrets)
        if (!is_secret_name(s)) return fail("`on.landed`: deploy secret `{}` is not an env var name", s);
    } else if (const auto* n = std::get_if<NotifyStep>(&step)) {
      if (base::trim_unicode_space(n->hook).empty()) return fail("`on.landed`: notify names a hook");
    }
  }
  return ok();
}

// Ties `cron:`, `tags:` and `from:` to the events that use them, which the readers leave open.
// Entries are visited in the order of kEventKinds, and the first problem ends the walk, so a file
// with several shows one at a time.
Status validate_event_entries(const On& on) {
  auto cron_msg = [](std::string_view ev) { return fmt::format("`cron:` belongs under `on.schedule`, not `on.{}`", ev); };
  auto tags_msg = [](std::string_view ev) { return fmt::format("`tags:` belongs under `on.tag`, not `on.{}`", ev); };
  auto from_msg = [](std::string_view ev) { return fmt::format("`from:` belongs under `on.upstream`, not `on.{}`", ev); };
  for (EventKind kind : kEventKinds) {
    std::string_view ev = event_name(kind);
    for (const Hook& h : on.of(kind)) {
      // A step needs no check names, so this branch ends with `continue` before the test that
      // demands them.
      if (h.step) {
        if (kind != EventKind::landed)
          return fail("a step (release, push, notify) belongs under `on.landed`, not `on.{}`", ev);
        if (h.cron) return fail(cron_msg(ev));
        if (!h.tags.empty()) return fail(tags_msg(ev));
        if (h.from) return fail(from_msg(ev));
        continue;
      }
      if (h.checks.empty()) return fail("an `on.{}` entry names no checks", ev);
      switch (kind) {
        case EventKind::schedule:
          if (!h.cron) return fail("an `on.schedule` entry needs `cron:` (m h dom mon dow, or @daily)");
          // Parsed only to learn whether it is valid; the resulting lists are dropped.
          HX_TRY(parse_schedule_cron(*h.cron));
          if (!h.tags.empty()) return fail(tags_msg(ev));
          if (h.from) return fail(from_msg(ev));
          break;
        case EventKind::upstream:
          if (h.cron) return fail(cron_msg(ev));
          if (!h.tags.empty()) return fail(tags_msg(ev));
          if (!h.from) return fail("an `on.upstream` entry needs `from: owner/repo@<branch or tag glob>`");
          if (!parse_upstream_from(*h.from))
            return fail("upstream `{}`: write it as owner/repo@<branch or tag glob>", *h.from);
          break;
        case EventKind::tag:
          if (h.cron) return fail(cron_msg(ev));
          if (h.from) return fail(from_msg(ev));
          break;
        default:
          if (h.cron) return fail(cron_msg(ev));
          if (!h.tags.empty()) return fail(tags_msg(ev));
          if (h.from) return fail(from_msg(ev));
          // checks_for_event sets `gates` for a move whatever its entries say, so `blocks` would
          // add nothing here.
          if (h.blocks && kind == EventKind::move) return fail("`blocks:` on `on.move`: a PR always gates its merge");
          if (h.blocks && kind == EventKind::manual)
            return fail("`blocks:` on `on.manual`: a manual run reports; it never gates");
          break;
      }
    }
  }
  return ok();
}

// ---------------------------------------------------------------------------
// Schedules.

namespace detail_events {

struct CronField {
  uint32_t bottom;
  uint32_t top;
};
// Lowest and highest value of each field, in the order minute, hour, day, month, weekday. Weekdays
// go up to 7 because 0 and 7 both stand for Sunday; parse_schedule_cron folds 7 into 0.
constexpr CronField kCronFields[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};

// Digits with an optional leading `+`, within 32 bits.
std::optional<uint32_t> cron_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Tested after each digit, so v never passes 4294967295 * 10 + 9 and cannot overflow 64 bits,
    // however long the text is.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace detail_events

// A shorthand is first swapped for its five fields. Each field is then split at commas, and every
// piece is expanded into plain numbers, so that matching a time needs only lookups. Messages quote
// the trimmed text as written, not the expansion of a shorthand.
Result<EventCron> parse_schedule_cron(std::string_view text) {
  using detail_events::cron_number;
  std::string_view trimmed = base::trim_unicode_space(text);
  std::string_view fields_text = trimmed;
  if (trimmed == "@hourly") fields_text = "0 * * * *";
  else if (trimmed == "@daily" || trimmed == "@midnight") fields_text = "0 0 * * *";
  else if (trimmed == "@weekly") fields_text = "0 0 * * 0";
  else if (trimmed == "@monthly") fields_text = "0 0 1 * *";
  else if (trimmed == "@yearly" || trimmed == "@annually") fields_text = "0 0 1 1 *";
  auto not_cron = [&] { return fail("schedule `{}` is not a cron (m h dom mon dow, or @daily)", trimmed); };
  std::vector<std::string_view> fields = base::unicode_words(fields_text);
  if (fields.size() != 5) return not_cron();
  std::vector<uint32_t>* lists[5];
  EventCron cron;
  lists[0] = &cron.minutes;
  lists[1] = &cron.hours;
  lists[2] = &cron.days;
  lists[3] = &cron.months;
  lists[4] = &cron.weekdays;
  for (size_t f = 0; f < 5; ++f) {
    const auto span = detail_events::kCronFields[f];
    std::string_view field = fields[f];
    size_t start = 0;
    while (true) {
      size_t comma = field.find(',', start);
      std::string_view piece = field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      // Catches `1,`, `,1` and `1,,2`, each of which leaves an empty piece.
      if (piece.empty()) return not_cron();
      std::string_view range = piece;
      std::optional<uint32_t> step;
      if (size_t slash = piece.find('/'); slash != std::string_view::npos) {
        range = piece.substr(0, slash);
        step = cron_number(piece.substr(slash + 1));
        // A step of 0 would keep the expanding loop below from ever advancing.
        if (!step || *step == 0) return not_cron();
      }
      uint32_t low = 0;
      uint32_t high = 0;
      if (range == "*") {
        low = span.bottom;
        high = span.top;
      } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
        auto lo = cron_number(range.substr(0, dash));
        auto hi = cron_number(range.substr(dash + 1));
        if (!lo || !hi) return not_cron();
        low = *lo;
        high = *hi;
      } else {
        auto n = cron_number(range);
        if (!n) return not_cron();
        low = *n;
        // With a step, a lone number is where counting starts: `5/15` as the minute runs up to 59
        // and gives 5, 20, 35 and 50. Without one it stands for itself.
        high = step ? span.top : *n;
      }
      // Ranges do not wrap around: `22-2` as the hour has low > high and fails here. The message
      // counts fields from 1, hence f + 1.
      if (low < span.bottom || low > high || high > span.top)
        return fail("schedule `{}`: field {} is out of range {}-{}", trimmed, f + 1, span.bottom, span.top);
      uint32_t by = step.value_or(1);
      // v has 64 bits because `by` can be as large as 4294967295; added to a 32-bit v it could
      // wrap to a small number and the loop would not end. For weekdays, `5-7` gives 5, 6 and 0.
      for (uint64_t v = low; v <= high; v += by) lists[f]->push_back(f == 4 && v == 7 ? 0 : static_cast<uint32_t>(v));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // unique drops only equal neighbours, so the sort comes first; the binary searches of
    // schedule_matches depend on it as well. Repeats come from overlaps such as `1-5,3` and from a
    // weekday `*`, which yields 0 twice.
    std::sort(lists[f]->begin(), lists[f]->end());
    lists[f]->erase(std::unique(lists[f]->begin(), lists[f]->end()), lists[f]->end());
  }
  cron.either_day = !fields[2].starts_with('*') && !fields[4].starts_with('*');
  return cron;
}

// Splits at the first `@`, so later ones stay in the glob: `owner/repo@v*` gives `owner/repo` and
// `v*`. A missing `@`, an empty glob or a source not of the form owner/repo gives none, which
// validate_event_entries reports and selects() in event_checks takes as no match.
std::optional<std::pair<std::string, std::string>> parse_upstream_from(std::string_view from) {
  size_t at = from.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view source = from.substr(0, at);
  std::string_view glob = from.substr(at + 1);
  if (glob.empty()) return std::nullopt;
  if (!detail_events::is_owner_name(source)) return std::nullopt;
  return std::pair{std::string(source), std::string(glob)};
}

// ---------------------------------------------------------------------------
// Writing.

namespace detail_events {

base::YamlValue name_list(const std::vector<std::string>& names) {
  base::YamlValue s = base::YamlValue::sequence();
  for (const auto& n : names) s.push(base::YamlValue::string(n));
  return s;
}

// Such an entry runs nothing, whatever other keys it has. hooks_is_empty uses the same test, and
// the two should change together.
bool entry_is_empty(const Hook& h) { return h.checks.empty() && !h.step; }

}  // namespace detail_events

// Writes only what is set, in a fixed order of keys, so a false `blocks`, an unset `cron` and
// empty lists leave no trace. read_hook_entry changes a field only when it meets the key, so what
// is left out keeps the default of Hook.
base::YamlValue write_hook_entry(const Hook& h) {
  using base::YamlValue;
  YamlValue m = YamlValue::mapping();
  if (!h.checks.empty()) m.insert(YamlValue::string("checks"), detail_events::name_list(h.checks));
  if (h.step) {
    // The step's own one-key mapping gives its key and payload.
    YamlValue s = write_step(*h.step);
    m.insert(s.key(0), s.value(0));
  }
  if (h.blocks) m.insert(YamlValue::string("blocks"), YamlValue::boolean(true));
  if (h.cron) m.insert(YamlValue::string("cron"), YamlValue::string(*h.cron));
  if (!h.tags.empty()) m.insert(YamlValue::string("tags"), detail_events::name_list(h.tags));
  if (h.from) m.insert(YamlValue::string("from"), YamlValue::string(*h.from));
  return m;
}

base::YamlValue write_hooks(const Hooks& hooks) {
  using base::YamlValue;
  // A lone plain entry is written as its list of names, even for a single name, and read_hooks
  // folds such a list into one entry again.
  if (hooks.size() == 1) {
    const Hook& h = hooks.front();
    return h.plain() ? detail_events::name_list(h.checks) : write_hook_entry(h);
  }
  YamlValue s = YamlValue::sequence();
  for (const Hook& h : hooks) {
    // A plain entry with several checks becomes a mapping, because read_event_item takes no list
    // within the list. Two plain entries for a and b come out as `[a, b]`, which read_hooks reads
    // as one entry with both checks in the same order.
    if (h.plain() && h.checks.size() == 1) s.push(YamlValue::string(h.checks.front()));
    else s.push(write_hook_entry(h));
  }
  return s;
}

base::YamlValue write_on(const On& on) {
  using base::YamlValue;
  YamlValue m = YamlValue::mapping();
  for (EventKind kind : kEventKinds) {
    const Hooks& hooks = on.of(kind);
    // all_of also holds for no entries at all, so an event without entries and one whose entries
    // run nothing both lose their key.
    if (std::all_of(hooks.begin(), hooks.end(), detail_events::entry_is_empty)) continue;
    m.insert(YamlValue::string(std::string(event_name(kind))), write_hooks(hooks));
  }
  return m;
}

// ---------------------------------------------------------------------------
// Schema definitions.

nlohmann::json on_schema() {
  // Matched to kEventNames by index, so the texts must follow the order of the names. The loop
  // below runs to the size of kEventNames while the 7 is fixed here; a new event needs its text at
  // the same place and the length raised.
  static constexpr std::string_view kEventDescriptions[7] = {
      "A change moving into the target: the only event that gates a landing.",
      "A push straight to the target (commits that reached it without a move).",
      "A move landed in the target: post-merge work (publish, release), at the landed commit, in\n"
      "the order listed; it never gates.",
      "By `cron:`, at the target's tip.",
      "A tag matching `tags:` was pushed, at the tagged commit.",
      "Asked for (the run operation: CLI, MCP or web); reports only.",
      "A registered upstream repo's branch or tag matching `from:` moved."};
  nlohmann::json props = nlohmann::json::object();
  for (size_t i = 0; i < kEventNames.size(); ++i)
    props[std::string(kEventNames[i])] = {{"$ref", "#/$defs/Hooks"},
                                          {"description", std::string(kEventDescriptions[i])}};
  // The properties point to `#/$defs/Hooks`, so the document that takes in this schema has to
  // define it under that name.
  return {{"type", "object"},
          {"additionalProperties", false},
          {"description", "The events a branch's checks run on."},
          {"properties", std::move(props)}};
}

// No key is required: the reader takes an entry without `blocks` or `tags`
// (and the import writes such entries), so an editor must too.
nlohmann::json hook_schema() {
  // nlohmann turns a brace list made only of pairs that start with a text into an object, and
  // other brace lists into arrays. The double braces around `type` are what make `items` an object
  // and not the array `["type", "string"]`.
  auto names = [](const char* description) {
    return nlohmann::json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
  };
  auto text_or_null = [](const char* description) {
    return nlohmann::json{{"type", nlohmann::json::array({"string", "null"})}, {"description", description}};
  };
  nlohmann::json props = {
      {"checks", names("Checks defined under `checks:`.")},
      {"blocks",
       {{"type", "boolean"},
        {"description",
         "A red here blocks the next move into the branch until this entry is green again\n(not for `move`, "
         "which always gates, nor `manual`, which only reports)."}}},
      {"cron", text_or_null("`schedule`: `m h dom mon dow` (UTC), or `@hourly`, `@daily`, `@weekly`, `@monthly`.")},
      {"tags", names("`tag`: the tag globs; none means every tag.")},
      {"from", text_or_null("`upstream`: `owner/repo@<branch or tag glob>`, a repo registered with this daemon.")}};
  return {{"type", "object"},
          {"additionalProperties", false},
          {"description", "One entry under an event: the checks it runs and, for some events, when."},
          {"properties", std::move(props)}};
}

nlohmann::json hooks_schema() {
  // One item of the list form: a check name, an entry or a step. Steps are offered under every
  // event, since the schema is shared between them; validate_event_entries limits them to
  // `landed`.
  nlohmann::json item = {
      {"anyOf", nlohmann::json::array({{{"type", "string"}}, {{"$ref", "#/$defs/Hook"}}, {{"$ref", "#/$defs/Step"}}})}};
  return {{"description",
           "The checks an event runs: a check name, a list of check names, one entry with `checks:`, or an "
           "ordered list of check names, entries and (for `landed`) steps."},
          {"anyOf", nlohmann::json::array({{{"type", "string"}},
                                           {{"type", "array"}, {"items", std::move(item)}},
                                           {{"$ref", "#/$defs/Hook"}}})}};
}

}  // namespace halvorix::config

namespace halvorix::base {

// read_hooks works on values and has no node at hand, so its error is joined with the node here.
// read_yaml_value has none to give and passes the error on as it is.
Result<config::Hooks> Codec<config::Hooks>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  HX_ASSIGN(YamlValue v, yaml_value_from_node(n, ctx));
  auto hooks = config::read_hooks(v);
  if (!hooks) return std::unexpected(ctx.place(std::move(hooks).error(), n));
  return hooks;
}

Result<config::Hooks> Codec<config::Hooks>::read_yaml_value(const YamlValue& v, YamlCtx&) {
  return config::read_hooks(v);
}

YamlValue Codec<config::Hooks>::write_yaml(const config::Hooks& v) { return config::write_hooks(v); }

// The JSON value is read whole and converted, so read_hooks stays the single set of rules. Only
// the message of its error is kept, wrapped as a JSON error.
Result<config::Hooks> Codec<config::Hooks>::read_json(JsonIn& in) {
  nlohmann::json j;
  HX_TRY(in.read_value(j));
  auto hooks = config::read_hooks(yaml_value_from_json(j));
  if (!hooks) return std::unexpected(JsonIn::custom(hooks.error().message()));
  return hooks;
}

// Goes through write_hooks so that JSON and YAML share one layout; null is written if the
// conversion fails.
void Codec<config::Hooks>::write_json(JsonOut& out, const config::Hooks& v) {
  nlohmann::json j;
  YamlCtx ctx;
  // A written value holds no tags and no keys other than texts.
  if (yaml_value_to_json(config::write_hooks(v), ctx, j)) out.value(j);
  else out.null();
}

YamlValue Codec<config::On>::write_yaml(const config::On& on) { return config::write_on(on); }

}  // namespace halvorix::base
