/*
 * Builds the store keys of triggered-run records, writes and reads their JSON, and decides when a
 * move's verdict lifts a blocking red. The text readers parse without exceptions and return none
 * when a record cannot be used, while the record readers go through the shapes and report the
 * first error. Keys, labels and entries of a fire come from the label functions, so a queued fire
 * and its booked result can be matched. Only the seen record touches the store here: it is read
 * under its current key, then the older one, and written back under the current one.
 */
#include "daemon/service/booking/trigger_records.hpp"

#include <algorithm>
#include <array>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/name_helpers.hpp"
#include "daemon/service/booking/trigger_labels.hpp"

namespace halvorix::daemon {

namespace detail_trigger_records {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

std::string trigger_safe_name(std::string_view text) { return core::sanitize_name_dash(text); }

// The file name stands for both the label name and the run name, so fire_entry and event_run_entry
// start with the same text.
TriggerEntry entry_of(const Fire& f) { return TriggerEntry{f.kind, f.arg, f.file, f.file}; }

// The text members of an object; none when a member is there and is not text.
std::optional<std::map<std::string, std::string>> text_map(const json& v) {
  std::map<std::string, std::string> out;
  // Null counts as an empty map, so an absent member, which read_seen_text passes as null, is no
  // failure; a value of any other type is.
  if (v.is_null()) return out;
  if (!v.is_object()) return std::nullopt;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) return std::nullopt;
    out[k] = item.get<std::string>();
  }
  return out;
}

std::optional<std::vector<std::string>> text_list(const json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::nullopt;
  for (const json& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A text member: absent is empty; another type fails.
bool take_text(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool take_u64(const json& o, const char* key, uint64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // The parser holds only non-negative whole numbers as unsigned, so -1 and 1.0 both fail here
  // instead of being converted.
  if (!it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

ojson fire_json(const Fire& f) {
  return ojson{{"file", f.file}, {"cfg", f.cfg}, {"to", f.to}, {"kind", f.kind}, {"arg", f.arg}, {"sha", f.sha}};
}

std::optional<Fire> fire_of(const json& v) {
  // Only a value that is no object or a member of the wrong type fails; an absent member stays
  // empty. Unknown members are ignored, which lets read_started_text pass objects that also hold
  // "at".
  if (!v.is_object()) return std::nullopt;
  Fire f;
  if (!take_text(v, "file", f.file) || !take_text(v, "cfg", f.cfg) || !take_text(v, "to", f.to) ||
      !take_text(v, "kind", f.kind) || !take_text(v, "arg", f.arg) || !take_text(v, "sha", f.sha))
    return std::nullopt;
  return f;
}

// With exceptions off, bad JSON comes back as a discarded value, which is neither object nor
// array, so the callers' type check also catches parse failures.
json parse_trigger_json(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

}  // namespace detail_trigger_records

std::string short_hash(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The NUL keeps the boundaries between texts in the hash: without it {"ab", "c"} and {"a",
    // "bc"} would both hash "abc".
    if (i > 0) joined.push_back('\0');
    joined += texts[i];
  }
  return base::sha256_hex(joined).substr(0, 8);
}

std::string seen_key(std::string_view repo) {
  // The hash is taken over the raw repo name, so two names with the same safe form still get
  // separate keys.
  return fmt::format("triggers/seen/{}-{}.json", detail_trigger_records::trigger_safe_name(repo),
                     short_hash({std::string(repo)}));
}

std::string older_seen_key(std::string_view repo) {
  // Without a hash, names with the same safe form share this key, which is why read_seen checks
  // the repo inside the record before taking it.
  return fmt::format("triggers/seen/{}.json", detail_trigger_records::trigger_safe_name(repo));
}

std::string pending_key(std::string_view repo) {
  return fmt::format("triggers/pending/{}-{}.json", detail_trigger_records::trigger_safe_name(repo),
                     short_hash({std::string(repo)}));
}

std::string started_key(std::string_view repo) {
  return fmt::format("triggers/started/{}-{}.json", detail_trigger_records::trigger_safe_name(repo),
                     short_hash({std::string(repo)}));
}

std::string event_runs_folder(std::string_view repo, std::string_view to) {
  using detail_trigger_records::trigger_safe_name;
  return fmt::format("triggers/runs/{}/{}/", trigger_safe_name(repo), trigger_safe_name(to));
}

std::string event_run_key(std::string_view repo, std::string_view to, std::string_view entry) {
  // All three raw names go into the hash, not just the entry, since the folder's two parts are
  // safe forms as well and may coincide for different repos or targets.
  return fmt::format("{}{}-{}.json", event_runs_folder(repo, to), detail_trigger_records::trigger_safe_name(entry),
                     short_hash({std::string(repo), std::string(to), std::string(entry)}));
}

std::string older_event_run_key(std::string_view repo, std::string_view to, std::string_view entry) {
  using detail_trigger_records::trigger_safe_name;
  return fmt::format("triggers/runs/{}/{}/{}.json", trigger_safe_name(repo), trigger_safe_name(to),
                     trigger_safe_name(entry));
}

config::Event fire_event(const Fire& fire) {
  // Uses the same parse as the labels, so the event a run gets and the label it is shown under
  // cannot disagree about its kind.
  const TriggerEvent e = trigger_event(detail_trigger_records::entry_of(fire));
  switch (e.kind) {
    case TriggerKind::push: return config::Event::push();
    case TriggerKind::landed: return config::Event::landed();
    case TriggerKind::schedule: return config::Event::schedule(e.schedule);
    case TriggerKind::tag: return config::Event::tag(e.pattern);
    case TriggerKind::upstream: return config::Event::upstream(e.repo, e.branch);
    case TriggerKind::manual: break;
  }
  return config::Event::manual();
}

std::string fire_label(const Fire& fire) { return trigger_label(detail_trigger_records::entry_of(fire)); }

std::string fire_entry(const Fire& fire) { return trigger_key(detail_trigger_records::entry_of(fire)); }

bool entry_matches(const Fire& fire, std::string_view text) {
  return trigger_key_matches(detail_trigger_records::entry_of(fire), text);
}

std::string event_run_entry(std::string_view file, std::string_view event) {
  // The shown event goes in whole as the event word, with no argument. "tag v1" on file "ci"
  // becomes "ci: tag", while "schedule 0 3 * * *" stays whole; both equal the fire_entry of the
  // fire behind them.
  return trigger_run_label(TriggerEntry{std::string(event), {}, std::string(file), std::string(file)});
}

std::string write_seen(const Seen& s) {
  // `froms` is a set: written once each, in byte order.
  Seen out = s;
  // Sorting must come first, as unique drops only neighbouring duplicates: b, a, b becomes a, b, b
  // and then a, b. The lists in `landed` are left alone because their order carries meaning.
  std::sort(out.froms.begin(), out.froms.end());
  out.froms.erase(std::unique(out.froms.begin(), out.froms.end()), out.froms.end());
  return base::to_json(out);
}

std::optional<Seen> read_seen_text(std::string_view text) {
  using namespace detail_trigger_records;
  const json v = parse_trigger_json(text);
  if (!v.is_object()) return std::nullopt;
  Seen s;
  if (!take_text(v, "repo", s.repo) || !take_u64(v, "looked", s.looked)) return std::nullopt;
  // Stands in for absent members. It must outlive the lambda, which returns a reference to it.
  const json null;
  auto member = [&](const char* key) -> const json& {
    auto it = v.find(key);
    return it == v.end() ? null : *it;
  };
  auto tips = text_map(member("tips"));
  auto tags = text_map(member("tags"));
  auto upstream = text_map(member("upstream"));
  auto froms = text_list(member("froms"));
  // One malformed member rejects the whole record, so a caller never works from a partly read
  // baseline.
  if (!tips || !tags || !upstream || !froms) return std::nullopt;
  s.tips = std::move(*tips);
  s.tags = std::move(*tags);
  s.upstream = std::move(*upstream);
  s.froms = std::move(*froms);
  std::sort(s.froms.begin(), s.froms.end());
  s.froms.erase(std::unique(s.froms.begin(), s.froms.end()), s.froms.end());
  // Absent or null leaves the flag unset, which stays distinct from a stored false.
  const json& known = member("tags_known");
  if (known.is_boolean()) s.tags_known = known.get<bool>();
  else if (!known.is_null()) return std::nullopt;
  const json& landed = member("landed");
  if (landed.is_object()) {
    for (const auto& [target, commits] : landed.items()) {
      // The order is kept as written, oldest first, since note_landed_commit trims from the front.
      auto list = text_list(commits);
      if (!list) return std::nullopt;
      s.landed[target] = std::move(*list);
    }
  } else if (!landed.is_null()) {
    return std::nullopt;
  }
  return s;
}

std::string write_fires(const std::vector<Fire>& fires) { return base::to_json(fires); }

std::optional<std::vector<Fire>> read_fires_text(std::string_view text) {
  using namespace detail_trigger_records;
  const json v = parse_trigger_json(text);
  if (!v.is_array()) return std::nullopt;
  std::vector<Fire> out;
  for (const json& item : v) {
    auto f = fire_of(item);
    // One bad fire makes the whole list unreadable. An empty array is still a valid, empty list,
    // so callers can tell "nothing queued" from "not readable".
    if (!f) return std::nullopt;
    out.push_back(std::move(*f));
  }
  return out;
}

std::string write_started(const std::vector<StartedFire>& started) {
  using namespace detail_trigger_records;
  ojson out = ojson::array();
  for (const StartedFire& s : started) {
    ojson item = fire_json(s.fire);
    // The start time is put beside the fire's own members in one flat object, not around a nested
    // fire; read_started_text relies on that layout.
    item["at"] = s.at;
    out.push_back(std::move(item));
  }
  return out.dump();
}

std::optional<std::vector<StartedFire>> read_started_text(std::string_view text) {
  using namespace detail_trigger_records;
  const json v = parse_trigger_json(text);
  if (!v.is_array()) return std::nullopt;
  std::vector<StartedFire> out;
  for (const json& item : v) {
    auto f = fire_of(item);
    StartedFire s;
    // An entry without "at" is accepted with time 0; a time of another type rejects the whole
    // list.
    if (!f || !take_u64(item, "at", s.at)) return std::nullopt;
    s.fire = std::move(*f);
    out.push_back(std::move(s));
  }
  return out;
}

std::string write_event_run(const EventRun& r) {
  std::string buf;
  buf.reserve(128);
  base::JsonOut out(buf);
  base::json_write(out, r);
  return buf;
}

std::optional<EventRun> read_event_run_text(std::string_view text) {
  using namespace detail_trigger_records;
  const json v = parse_trigger_json(text);
  if (!v.is_object()) return std::nullopt;
  EventRun r;
  // What names the entry and its result must read; the rest, as records of
  // earlier versions wrote it or left it out, takes its default when it
  // does not.
  if (!take_text(v, "repo", r.repo) || !take_text(v, "to", r.to) || !take_text(v, "event", r.event) ||
      !take_text(v, "state", r.state))
    return std::nullopt;
  // An absent or null flag leaves the run not blocking.
  if (auto it = v.find("blocks"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    r.blocks = it->get<bool>();
  }
  if (auto it = v.find("reds"); it != v.end()) {
    // Null reads as an empty list here, but a single item that is not text fails the record,
    // because reds_pass decides from these names.
    auto reds = text_list(*it);
    if (!reds) return std::nullopt;
    r.reds = std::move(*reds);
  }
  auto lenient_text = [&](const char* key, std::string& out) {
    // The failure is swallowed on purpose: these fields only describe the run, so a wrong type
    // costs the field and not the record.
    if (!take_text(v, key, out)) out.clear();
  };
  auto lenient_u64 = [&](const char* key, uint64_t& out) {
    if (!take_u64(v, key, out)) out = 0;
  };
  lenient_text("file", r.file);
  lenient_text("sha", r.sha);
  lenient_text("why", r.why);
  lenient_text("backend", r.backend);
  lenient_u64("at", r.at);
  lenient_u64("secs", r.secs);
  if (auto it = v.find("checks"); it != v.end() && it->is_array())
    for (const json& pair : *it)
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string())
        r.checks.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  return r;
}

Result<EventRun> read_event_run_record(std::string_view text) { return base::from_json<EventRun>(text); }

Result<Seen> read_seen_record(std::string_view text) {
  HX_ASSIGN(Seen seen, base::from_json<Seen>(text));
  // Brings `froms` to the same sorted, duplicate-free form as read_seen_text, so both readers give
  // equal records for the same list.
  std::sort(seen.froms.begin(), seen.froms.end());
  seen.froms.erase(std::unique(seen.froms.begin(), seen.froms.end()), seen.froms.end());
  return seen;
}

Result<std::vector<Fire>> read_fires_record(std::string_view text) {
  return base::from_json<std::vector<Fire>>(text);
}

nlohmann::json event_run_value(const EventRun& r) {
  nlohmann::json checks = nlohmann::json::array();
  // Each check is written as a two-item array, the form read_event_run_text looks for.
  for (const auto& [name, word] : r.checks) checks.push_back(nlohmann::json::array({name, word}));
  nlohmann::json out = nlohmann::json::object();
  out["repo"] = r.repo;
  out["file"] = r.file;
  out["to"] = r.to;
  out["event"] = r.event;
  out["sha"] = r.sha;
  out["state"] = r.state;
  out["blocks"] = r.blocks;
  out["checks"] = std::move(checks);
  out["reds"] = r.reds;
  out["why"] = r.why;
  out["backend"] = r.backend;
  out["at"] = r.at;
  out["secs"] = r.secs;
  return out;
}

namespace detail_trigger_records {
// By length first, then by the bytes.
template <size_t N>
std::optional<size_t> field_place(const std::array<std::string_view, N>& names, std::string_view key) {
  // Places count from 1, so "repo" gives 1 in both tables and "secs" gives 13 among the run's
  // fields.
  for (size_t i = 0; i < N; ++i)
    if (names[i].size() == key.size() && names[i] == key) return i + 1;
  return std::nullopt;
}
}  // namespace detail_trigger_records

std::optional<size_t> event_run_field(std::string_view key) {
  // The order is that of the run's Shape, whose array form goes by position; a field added or
  // moved there has to change here too.
  static constexpr std::array<std::string_view, 13> names{"repo", "file",    "to",     "event", "sha",
                                                          "state", "blocks", "checks", "reds",  "why",
                                                          "backend", "at",   "secs"};
  return detail_trigger_records::field_place(names, key);
}

std::optional<size_t> seen_field(std::string_view key) {
  // Follows the order of the Seen shape in the same way.
  static constexpr std::array<std::string_view, 8> names{"repo",     "looked", "tips",  "tags",
                                                         "tags_known", "upstream", "froms", "landed"};
  return detail_trigger_records::field_place(names, key);
}

Result<SeenAt> read_seen(const seam::TenantStore& store, std::string_view repo) {
  SeenAt out;
  // The key is set before any lookup and stays the current one even when the record comes from the
  // older key, so the next write moves the record over.
  out.key = seen_key(repo);
  HX_ASSIGN(std::optional<seam::Bytes> now, seam::store_read(store, out.key));
  // Text that does not parse is treated like a missing record, and the search goes on to the older
  // key.
  std::optional<Seen> found = now ? read_seen_text(*now) : std::nullopt;
  if (found && found->repo == repo) {
    out.seen = std::move(*found);
    return out;
  }
  // True when a readable record sits under the current key but names another repo, or none.
  const bool new_key_taken = found.has_value();
  const std::string older = older_seen_key(repo);
  HX_ASSIGN(std::optional<seam::Bytes> before, seam::store_read(store, older));
  std::optional<Seen> old = before ? read_seen_text(*before) : std::nullopt;
  if (!old) return out;
  // Older records may carry no repo name; such a record is taken as this repo's, since nothing in
  // it says otherwise.
  if (old->repo.empty() || old->repo == repo) {
    out.seen = std::move(*old);
    return out;
  }
  // The refusal needs both keys to be held by others. If only the older one is, the result is an
  // empty record under the current key.
  if (new_key_taken)
    return fail("{} and {} hold other repos' records: {}'s events are not looked at", older, out.key, repo);
  return out;
}

Status note_landed_commit(const seam::TenantStore& store, std::string_view repo, std::string_view target,
                          std::string_view commit) {
  HX_ASSIGN(SeenAt at, read_seen(store, repo));
  // The name has to be set before writing: the record may be new or an older one without a name,
  // and read_seen accepts a record under the current key only when its repo matches.
  at.seen.repo = std::string(repo);
  std::vector<std::string>& landed = at.seen.landed[std::string(target)];
  // A landing booked again (a replay) notes its commit once.
  if (std::find(landed.begin(), landed.end(), commit) != landed.end()) return ok();
  landed.emplace_back(commit);
  // Drops from the front, where the oldest are: with 51 commits, end minus 50 is the second item,
  // so just the first goes.
  if (landed.size() > kLandedKept) landed.erase(landed.begin(), landed.end() - kLandedKept);
  return seam::store_write(store, at.key, write_seen(at.seen));
}

bool outcome_counts_red(std::string_view word) {
  static constexpr std::string_view red[] = {"red",           "blocked",           "judged nothing",
                                             "blocked by target", "blocked behind target", "config",
                                             "not run: doomed"};
  // Words are compared whole, so each variant such as "blocked by target" needs its own place in
  // the list; a word not listed does not count as red.
  return std::find(std::begin(red), std::end(red), word) != std::end(red);
}

bool reds_pass(const std::vector<std::string>& reds, const std::vector<std::pair<std::string, std::string>>& checks) {
  // Without this, an empty `reds` would pass through the loop untested and count as covered.
  if (reds.empty() || checks.empty()) return false;
  for (const std::string& red : reds) {
    // One good outcome is enough for a name: with ("lint", "red") and ("lint", "green") among the
    // checks, "lint" passes.
    const bool passed = std::any_of(checks.begin(), checks.end(), [&](const auto& c) {
      return c.first == red && (c.second == "green" || c.second == "reused");
    });
    if (!passed) return false;
  }
  return true;
}

bool covers_blocking_run(const std::optional<core::MoveVerdict>& verdict, const EventRun& record) {
  // The verdict must be green as a whole as well: a move that reran the red checks successfully
  // but failed elsewhere lifts nothing. No verdict gives false before anything is dereferenced.
  return verdict && verdict->green && reds_pass(record.reds, verdict->checks);
}

}  // namespace halvorix::daemon
