#pragma once
// The `on:` section of a branch file: which checks each event runs (a move
// into the target, a push to it, a landing, a schedule, a tag, a manual run,
// a move of an upstream repo), its reading, its checks against the rest of
// the file, the schedules and upstream sources of its entries, and its
// written form.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "config/steps.hpp"

namespace halvorix::base {
class JsonIn;
class JsonOut;
class YamlNode;
class YamlCtx;
class YamlValue;
}  // namespace halvorix::base

namespace halvorix::config {

struct Check;

// The events, in the order of reading, writing, checking and every walk.
enum class EventKind : uint8_t { move, push, landed, schedule, tag, manual, upstream };
inline constexpr std::array<std::string_view, 7> kEventNames{"move",     "push",   "landed",  "schedule",
                                                             "tag",      "manual", "upstream"};
inline constexpr std::array<EventKind, 7> kEventKinds{EventKind::move,     EventKind::push,   EventKind::landed,
                                                      EventKind::schedule, EventKind::tag,    EventKind::manual,
                                                      EventKind::upstream};
inline constexpr std::string_view event_name(EventKind k) { return kEventNames[static_cast<size_t>(k)]; }

// One entry under an event.
struct Hook {
  std::vector<std::string> checks;   // check names as written, duplicates kept
  std::optional<Step> step;          // a landed step (never a `run` step)
  bool blocks = false;               // a red here blocks the next move
  std::optional<std::string> cron;   // schedule: as written
  std::vector<std::string> tags;     // tag: globs; none means every tag
  std::optional<std::string> from;   // upstream: owner/repo@<glob>, as written
  friend bool operator==(const Hook&, const Hook&) = default;

  bool has_checks() const { return !checks.empty(); }
  // Only check names: no step, no `blocks`, no cron, tags or source.
  bool plain() const { return !step && !blocks && !cron && tags.empty() && !from; }
};

// The entries of one event, in the order written.
using Hooks = std::vector<Hook>;

// The events record of a branch file.
struct On {
  Hooks move;
  Hooks push;
  Hooks landed;
  Hooks schedule;
  Hooks tag;
  Hooks manual;
  Hooks upstream;
  friend bool operator==(const On&, const On&) = default;

  const Hooks& of(EventKind k) const;
  Hooks& of(EventKind k);
};

// ---------------------------------------------------------------------------
// Reading (from the generic YAML value of one event key; the refusals are
// reading errors placed by the YAML reader).

// Null gives no entries; a mapping one entry; a list of texts one entry
// running them; any other list one entry per item; anything else is refused.
Result<Hooks> read_hooks(const base::YamlValue& v);
// One item of an event's list: a check name, a step, or an entry mapping.
Result<Hook> read_event_item(const base::YamlValue& item);
// An entry mapping (`checks`, `blocks`, `cron`, `tags`, `from`).
Result<Hook> read_hook_entry(const base::YamlValue& v);
// A name or a list of names under `key` (`on`, `checks` or `tags`).
Result<std::vector<std::string>> read_names(const base::YamlValue& v, std::string_view key);

// The index of an event key, or the unknown-field refusal listing the seven.
Result<EventKind> on_key_from_name(std::string_view key);

// ---------------------------------------------------------------------------
// Checks of what was read.

// The landed steps against the file's checks: at most one release step,
// run and deploy steps naming checks of the file, deploy secrets that are
// env var names, push targets that are branch names and repos that are
// owner/name, notify steps naming a hook, the release step's own checks.
Status validate_landed_steps(const On& on, const std::map<std::string, Check>& checks);
// Each entry against its event: keys that belong to other events, entries
// that name no checks, schedules and upstream sources, `blocks` where an
// event never gates or always does.
Status validate_event_entries(const On& on);

// A schedule entry's `cron:` read: five sorted lists of distinct values and
// whether a day matches on either of its two day fields.
struct EventCron {
  std::vector<uint32_t> minutes;   // 0-59
  std::vector<uint32_t> hours;     // 0-23
  std::vector<uint32_t> days;      // 1-31
  std::vector<uint32_t> months;    // 1-12
  std::vector<uint32_t> weekdays;  // 0-6, 0 is Sunday
  bool either_day = false;  // neither day field as written begins with `*`
  friend bool operator==(const EventCron&, const EventCron&) = default;
};

// "m h dom mon dow" in UTC, or a preset (@hourly, @daily, @midnight,
// @weekly, @monthly, @yearly, @annually).
Result<EventCron> parse_schedule_cron(std::string_view text);

// `owner/repo@<glob>` split at its first `@` and the source at its first
// `/`: (owner/repo, glob), or none when it does not split so.
std::optional<std::pair<std::string, std::string>> parse_upstream_from(std::string_view from);

// ---------------------------------------------------------------------------
// Writing: the events as a mapping in event order, empty events left out;
// no tags.
base::YamlValue write_on(const On& on);
base::YamlValue write_hooks(const Hooks& hooks);
base::YamlValue write_hook_entry(const Hook& hook);

// Schema definitions of the configuration documents ("On", "Hook", "Hooks").
nlohmann::json on_schema();
nlohmann::json hook_schema();
nlohmann::json hooks_schema();

}  // namespace halvorix::config

template <>
struct halvorix::base::Shape<halvorix::config::On> {
  using T = halvorix::config::On;
  static constexpr std::string_view name = "On";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("move", &T::move),         key("push", &T::push),
                                          key("landed", &T::landed),     key("schedule", &T::schedule),
                                          key("tag", &T::tag),           key("manual", &T::manual),
                                          key("upstream", &T::upstream)};
};

// An event's value, read whole as a generic value by read_hooks; in JSON
// the same forms as in YAML.
template <>
struct halvorix::base::Codec<halvorix::config::Hooks> {
  using T = halvorix::config::Hooks;
  static halvorix::Result<T> read_yaml(const YamlNode& n, YamlCtx& ctx);
  static halvorix::Result<T> read_yaml_value(const YamlValue& v, YamlCtx& ctx);
  static YamlValue write_yaml(const T& v);
  static halvorix::Result<T> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const T& v);
};

template <>
struct halvorix::base::Codec<halvorix::config::On> {
  static YamlValue write_yaml(const halvorix::config::On& on);
};
