/*
 * Turns stored records and operator-supplied text into lists of core::Fact, without writing
 * anything back. Store-backed readers fetch their keys through read_store_files and stop at the
 * first store error, while a JSON record that does not parse is passed over. Field access goes
 * through member, text and number, which give null, an empty string or 0 for a missing field, and
 * most facts are built by made. Ids are composed from the record's own fields, so reading the same
 * record twice gives the same id. The text parsers for the sampler, holds log and forge sweep take
 * their input as an argument and touch no store.
 */
#include "daemon/facts/backfill_sources.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/facts_query.hpp"
#include "core/failure_classify.hpp"
#include "core/list_utils.hpp"
#include "core/move_verdict.hpp"
#include "core/text_helpers.hpp"
#include "core/touch_facts.hpp"
#include "core/usage_facts.hpp"
#include "core/usage_record.hpp"
#include "core/verdict_facts.hpp"
#include "daemon/goal/goal_series.hpp"
#include "daemon/service/log_readers.hpp"
#include "store/series.hpp"

namespace halvorix::daemon::facts {

namespace detail_backfill_sources {

using json = nlohmann::json;

// Returns a reference to a shared null when v is not an object or lacks the key, so lookups can be
// chained through absent levels without a check at each step. Otherwise the reference points into
// v, which must outlive it.
const json& member(const json& v, std::string_view key) {
  static const json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

std::string text(const json& v, std::string_view key) {
  const json& m = member(v, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

// Accepts integers from 0 up, whether the JSON value holds them as signed or unsigned. Negative
// numbers, fractions, floats such as 1.0 and digits inside a string give nullopt.
std::optional<uint64_t> whole(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// A missing or unusable number becomes 0, so a record without a usable "at" is dated 0 rather than
// dropped. Callers that must tell the two apart use whole directly.
uint64_t number(const json& v, std::string_view key) { return whole(member(v, key)).value_or(0); }

// The lines of a file's text (invalid bytes replaced), without line ends.
std::vector<std::string> text_lines(std::string_view bytes) {
  // The views taken in the loop point into this local string, so each line is copied into out
  // before the function returns.
  const std::string text = base::utf8_lossy(bytes);
  std::vector<std::string> out;
  for (std::string_view line : core::output_lines(text, true)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

// The JSON values of a file's lines; empty and unparsable lines are skipped.
std::vector<json> json_lines(std::string_view bytes) { return base::jsonl_values(bytes); }

// Parses with exceptions turned off, so malformed text gives nullopt. The JSON literal null is a
// valid document and comes back as a value; the callers' type checks and member lookups deal with
// it.
std::optional<json> json_document(std::string_view bytes) {
  json v = json::parse(base::utf8_lossy(bytes), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Common constructor for the facts built here. The id given by the caller replaces whatever
// new_fact set, and it has to depend only on the record, because a later run recognises the fact
// by it.
core::Fact made(std::string_view kind, uint64_t at, std::string id, std::string_view repo, std::string_view change,
                std::string_view actor, std::string_view source, std::string_view confidence, json data) {
  core::Fact f = core::new_fact(kind, at);
  f.id = std::move(id);
  f.repo = repo;
  f.change = change;
  f.actor = actor;
  f = core::fact_with_provenance(std::move(f), source, confidence);
  f.data = std::move(data);
  return f;
}

bool every_key(std::string_view) { return true; }

// Keeps empty fields, so positions stay fixed: "a||b" gives "a", "" and "b", and an empty text
// gives one empty field. The views point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(by, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Unlike split, runs of white space count as one separator and no empty word is returned, so a
// blank text gives an empty list.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: passing a negative char to std::tolower is undefined
  // behaviour, and bytes of UTF-8 text above 127 can be negative.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace detail_backfill_sources

using namespace detail_backfill_sources;

Result<std::vector<std::pair<std::string, std::string>>> read_store_files(const seam::TenantStore& store,
                                                                          std::string_view prefix,
                                                                          const KeyTest& keep) {
  auto keys = seam::store_list(store, prefix);
  if (!keys) return std::unexpected(std::move(keys.error()).context("list {}", prefix));
  std::vector<std::string> kept = std::move(*keys);
  core::keep_passing_keys(kept, keep);
  // Sorting fixes the order in which files are read and facts come out, whatever order the store
  // lists its keys in.
  std::sort(kept.begin(), kept.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string& key : kept) {
    auto bytes = seam::store_read(store, key);
    if (!bytes) return std::unexpected(std::move(bytes.error()).context("read {}", key));
    if (!*bytes) continue;
    out.emplace_back(std::move(key), std::move(**bytes));
  }
  return out;
}

Result<Facts> usage_ledger_facts(const seam::TenantStore& store, std::string_view start_day) {
  const std::string first(start_day);
  // The part after "usage/" is compared as text with the start day. With "2024-05-02", a key
  // "usage/2024-05-01.x" sorts lower and is dropped, while "usage/2024-05-02.x" is longer than the
  // day it begins with, so it is not lower and stays. Keys without the slash are kept.
  HX_ASSIGN(auto files, read_store_files(store, "usage", [&](std::string_view key) {
              if (first.empty() || !key.starts_with("usage/")) return true;
              return !(key.substr(6) < std::string_view(first));
            }));
  Facts out;
  std::map<std::string, uint64_t> first_of_engine;
  for (const auto& [key, bytes] : files) {
    for (const core::Record& record : parse_usage_lines(text_lines(bytes))) {
      for (core::Fact& f : core::usage_record_facts(record)) out.push_back(std::move(f));
      // Tracks the smallest start time per engine. The minimum is needed because records need not
      // come in order of their start.
      auto [it, fresh] = first_of_engine.emplace(record.engine, record.started);
      if (!fresh) it->second = std::min(it->second, record.started);
    }
  }
  if (first_of_engine.empty()) return out;
  uint64_t earliest = UINT64_MAX;
  for (const auto& [engine, at] : first_of_engine) earliest = std::min(earliest, at);
  // An engine that starts at the earliest time gets no "live" fact, since no earlier record shows
  // that it replaced another. With starts A=100, B=250 and C=100, only B gets one, at 250. A
  // record with an empty engine name still counts towards the earliest time but gives no fact
  // here. The id leaves the time out, so one engine has one such id.
  for (const auto& [engine, at] : first_of_engine) {
    if (engine.empty() || at == earliest) continue;
    out.push_back(made("live", at, fmt::format("engine-first:{}", engine), "", "", "supervisor", "usage-ledger",
                       "inferred", json{{"engine", engine}, {"how", "first record this engine stamped"}}));
  }
  return out;
}

Result<Facts> verdict_facts(const seam::TenantStore& store) {
  HX_ASSIGN(auto files, read_store_files(store, "verdicts", every_key));
  Facts out;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [key, bytes] : files) entries.emplace_back(key, base::utf8_lossy(bytes));
  for (const core::MoveVerdict& v : parse_stored_verdicts(std::move(entries)))
    for (core::Fact& f : core::move_verdict_facts(v, "verdicts", "recorded", true)) out.push_back(std::move(f));
  // Verdicts already in the log join the walk because a non-green one may exist only there while
  // the green one that corrects it comes from a file.
  core::FactQuery q;
  q.kinds = {"verdict"};
  HX_ASSIGN(std::vector<core::Fact> logged, core::query_facts(store, q));
  // The verdicts' own facts, then the logged verdicts, each id once: a
  // verdict the log already holds is walked once, as the file gives it.
  std::vector<const core::Fact*> walk;
  // This set holds views of the fact ids and walk holds pointers to the facts, so neither out nor
  // logged may grow until the walk is over.
  std::set<std::string_view> taken;
  for (const core::Fact& f : out)
    if (taken.insert(f.id).second) walk.push_back(&f);
  for (const core::Fact& f : logged)
    if (f.kind == "verdict" && taken.insert(f.id).second) walk.push_back(&f);
  // Corrections depend on time order, which the file and log lists joined together do not have.
  // Facts of the same second are ordered by id, so repeated runs pair them alike.
  std::stable_sort(walk.begin(), walk.end(), [](const core::Fact* a, const core::Fact* b) {
    return a->at != b->at ? a->at < b->at : a->id < b->id;
  });
  // Collected apart from out, because appending to out during the walk could reallocate it and
  // leave the pointers in walk dangling.
  Facts corrections;
  std::map<std::pair<std::string, std::string>, const core::Fact*> last_not_green;
  for (const core::Fact* f : walk) {
    // A correction needs the same commit and the same config; a green result under another config
    // leaves the earlier one uncorrected.
    auto key = std::pair{core::fact_data_str(*f, "commit"), core::fact_data_str(*f, "config")};
    if (core::fact_data_str(*f, "result") == "green") {
      // The remembered entry stays after a green result. With red at 10, green at 20, red at 30
      // and green at 40, the pairs are 10 with 20 and 30 with 40; a second green at 25 would also
      // be paired with the red at 10.
      if (auto it = last_not_green.find(key); it != last_not_green.end())
        for (core::Fact& c : core::correction_facts(*it->second, *f, "verdicts")) corrections.push_back(std::move(c));
    } else {
      last_not_green[key] = f;
    }
  }
  for (core::Fact& c : corrections) out.push_back(std::move(c));
  return out;
}

Result<Facts> daemon_record_facts(const seam::TenantStore& store) {
  Facts out;
  HX_ASSIGN(auto pushes, read_store_files(store, "pushes", every_key));
  // Each push line gives two facts: the conflict itself and a failure signature made from its
  // target, reason, result and file paths.
  for (const auto& [key, bytes] : pushes) {
    for (const json& line : json_lines(bytes)) {
      const uint64_t at = number(line, "at");
      const std::string repo = text(line, "repo"), change = text(line, "new"), to = text(line, "to");
      // The id and the fact's own columns use text, where a missing field is empty, while data
      // keeps the raw JSON values, where a missing field is null.
      out.push_back(made("conflict", at, fmt::format("pushes:{}:{}:{}", at, repo, change), repo, change, "engine",
                         "pushes", "recorded",
                         json{{"branch", member(line, "from")},
                              {"to", member(line, "to")},
                              {"reason", member(line, "reason")},
                              {"result", member(line, "result")},
                              {"resolved_by", "engine"}}));
      core::FailureInput in;
      in.kind = "conflict";
      in.check = to;
      in.text = text(line, "reason");
      // The booking writes each file as a [path, side] row; a plain text is
      // read as the path too.
      if (const json& files = member(line, "files"); files.is_array())
        for (const json& f : files) {
          if (f.is_string()) in.paths.push_back(f.get<std::string>());
          else if (f.is_array() && !f.empty() && f[0].is_string()) in.paths.push_back(f[0].get<std::string>());
        }
      in.push = text(line, "result");
      core::Fact sig = core::failure_signature_fact(fmt::format("pushes:{}:{}", at, change), at, repo, change, in, 0);
      out.push_back(core::fact_with_provenance(std::move(sig), "pushes", "recorded"));
    }
  }
  HX_ASSIGN(auto open_work, read_store_files(store, "open-work", every_key));
  HX_ASSIGN(auto work, read_store_files(store, "work", every_key));
  for (auto* list : {&open_work, &work}) {
    for (const auto& [key, bytes] : *list) {
      auto doc = json_document(bytes);
      // The prefixes may hold other kinds of work, so anything but a rebase is skipped. A document
      // that is not an object has an empty kind and is skipped here too.
      if (!doc || text(*doc, "kind") != "rebase") continue;
      const std::string repo = text(*doc, "repo"), head = text(*doc, "head"), to = text(*doc, "to");
      core::FailureInput in;
      in.kind = "conflict";
      in.check = to;
      // The reference text names repo, head and target but neither the time nor the prefix, so an
      // item stored under both "open-work" and "work" yields the same text twice.
      core::Fact sig = core::failure_signature_fact(fmt::format("conflict:{}:{}:{}", repo, head, to),
                                                    number(*doc, "at"), repo, head, in, 0);
      out.push_back(core::fact_with_provenance(std::move(sig), "work-items", "recorded"));
    }
  }
  HX_ASSIGN(auto landed, read_store_files(store, "landed", every_key));
  for (const auto& [key, bytes] : landed) {
    auto doc = json_document(bytes);
    if (!doc) continue;
    const std::string repo = text(*doc, "repo"), to = text(*doc, "to"), tip = text(*doc, "tip");
    // The time is not part of the id: the same tip released to the same target keeps one id even
    // if its attempts, seconds or steps were rewritten since.
    out.push_back(made("released", number(*doc, "at"), fmt::format("release:{}:{}:{}", repo, to, tip), repo, tip,
                       "engine", "release-state", "recorded",
                       json{{"to", member(*doc, "to")},
                            {"done", member(*doc, "done")},
                            {"attempts", member(*doc, "attempts")},
                            {"secs", member(*doc, "secs")},
                            {"steps", member(*doc, "steps")}}));
  }
  HX_ASSIGN(auto heals, read_store_files(store, "heals", every_key));
  for (const auto& [key, bytes] : heals) {
    for (const json& line : json_lines(bytes)) {
      const uint64_t at = number(line, "at");
      // Time, kind and subject together form the id, so two heals in the same second stay apart as
      // long as their kind or subject differs.
      out.push_back(made("alarm", at, fmt::format("heal:{}:{}:{}", at, text(line, "kind"), text(line, "subject")), "",
                         "", "engine", "heals", "recorded",
                         json{{"name", text(line, "kind")},
                              {"subject", member(line, "subject")},
                              {"detail", member(line, "detail")},
                              {"state", "healed"}}));
    }
  }
  return out;
}

// Both readers take the same lower bound, and each converter appends to out, so landings come
// before depth samples. An error from either reader gives up the whole result.
Result<Facts> goal_series_facts(const seam::TenantStore& store, uint64_t since) {
  Facts out;
  HX_ASSIGN(std::vector<LandedGoal> landings, read_landed_records(store, since));
  landed_facts(std::move(landings), out);
  HX_ASSIGN(std::vector<DepthSample> samples, read_depth_samples(store, since));
  queue_sample_facts(std::move(samples), out);
  return out;
}

// Needs a time and an engine name, and gives nullopt without either. "live_at" wins over "at" and
// "to" over "version": {"to": "b7", "version": "b6", "live_at": 500, "at": 480} becomes
// "swap:b7:500". When a log line and the update document agree on those values, they share one id.
std::optional<core::Fact> swap_record_fact(const json& record) {
  std::optional<uint64_t> at;
  at = whole(member(record, "live_at"));
  if (!at) at = whole(member(record, "at"));
  std::optional<std::string> engine;
  if (const json& v = member(record, "to"); v.is_string()) engine = v.get<std::string>();
  else if (const json& w = member(record, "version"); w.is_string()) engine = w.get<std::string>();
  if (!at || !engine) return std::nullopt;
  json data{{"engine", *engine}};
  // Copied as they stand; an absent field is stored as null, so these keys are present in each
  // such fact.
  for (const char* key : {"from", "swap_secs", "landed_at", "commit", "landed_to_live_secs"})
    data[key] = member(record, key);
  return made("live", *at, fmt::format("swap:{}:{}", *engine, *at), "", "", "supervisor", "update-json", "recorded",
              std::move(data));
}

Facts swap_history_facts(const std::filesystem::path& home) {
  std::vector<json> records;
  // Two checks are needed: the first covers a failed read, the second a file that does not exist.
  if (auto bytes = base::read_file_if_exists(home / "swaps.ndjson"); bytes && *bytes) records = json_lines(**bytes);
  if (auto bytes = base::read_file_if_exists(home / "update.json"); bytes && *bytes)
    if (auto doc = json_document(**bytes)) records.push_back(std::move(*doc));
  return swap_entries_to_facts(records);
}

Facts swap_entries_to_facts(std::span<const nlohmann::json> values) {
  Facts out;
  for (const json& v : values) {
    if (v.is_object())
      if (auto rb = v.find("rolled_back"); rb != v.end() && rb->is_boolean() && rb->get<bool>()) continue;
    if (auto f = swap_record_fact(v)) out.push_back(std::move(*f));
  }
  return out;
}

Result<Facts> moves_snapshot_facts(const seam::TenantStore& store, uint64_t snapshot_at) {
  HX_ASSIGN(auto files, read_store_files(store, "state/moves", every_key));
  Facts out;
  for (const auto& [key, bytes] : files) {
    auto doc = json_document(bytes);
    if (!doc || !doc->is_array()) continue;
    std::map<std::string, uint64_t> states;
    for (const json& move : *doc) {
      const json& s = member(move, "state");
      // A move without a text state is counted under "?", so the state counts still add up to the
      // number of moves.
      ++states[s.is_string() ? s.get<std::string>() : "?"];
    }
    // Looks up with find because operator[] would insert a zero entry for each absent state, and
    // the map itself is stored in the fact below.
    auto count = [&](const char* s) {
      auto it = states.find(s);
      return it == states.end() ? uint64_t{0} : it->second;
    };
    const std::string repo = doc->empty() ? std::string() : text(doc->front(), "repo");
    // Moves in the states judging, queued, queued, red and landed give depth 3, running 1, red 1
    // and open 5. An empty array still gives a sample, with zero counts and an empty repo. The key
    // in the id separates files that share the snapshot time.
    out.push_back(made("queue_sample", snapshot_at, fmt::format("moves:{}:{}", key, snapshot_at), repo, "", "engine",
                       "moves-state", "reported",
                       json{{"depth", count("judging") + count("queued") + count("waiting")},
                            {"running", count("judging")},
                            {"red", count("red") + count("conflict")},
                            {"states", states},
                            {"open", doc->size()}}));
  }
  return out;
}

// Each row is split at bars into time, tips, "predev" tip, engine and counts. For "T|a1 b2
// c3|d4|e7|3 1", with T a readable time, column 0 reads depth 3 and the tips of dev, qa and main,
// while column 1 reads depth 1 and the tip d4. Tips and engines are reported when they differ from
// the previous usable row.
Facts sampler_facts(std::string_view text_in, std::string_view tenant, uint64_t column, std::string_view repo) {
  const std::vector<std::string_view> stages =
      column == 0 ? std::vector<std::string_view>{"dev", "qa", "main"} : std::vector<std::string_view>{"predev"};
  Facts out;
  bool first = true;
  std::vector<std::string> tips_before;
  std::string engine_before;
  for (const std::string& line : text_lines(text_in)) {
    const std::vector<std::string_view> fields = split(line, '|');
    if (fields.size() < 5) continue;
    const auto at = core::parse_utc_time(base::trim_unicode_space(fields[0]));
    if (!at) continue;
    const std::vector<std::string> counts = words(fields[4]);
    // A missing or unreadable count leaves out only the queue sample; the tips and engine of the
    // row are still compared.
    if (column < counts.size())
      if (auto n = store::parse_whole(counts[column]))
        out.push_back(made("queue_sample", *at, fmt::format("tsv-queue:{}:{}", tenant, *at), repo, "", "sampler",
                           "metrics-tsv", "reported", json{{"depth", *n}, {"open", *n}, {"what", "open moves"}}));
    const std::vector<std::string> tips = words(fields[column == 0 ? 1 : 2]);
    const std::string engine(fields[3]);
    // The first usable row only sets the baseline. Reporting its tips would claim moves at that
    // time which nothing shows.
    if (!first) {
      for (size_t i = 0; i < stages.size() && i < tips.size(); ++i) {
        // A stage that had no tip in the previous row counts as moved, and its "from" is null.
        if (i < tips_before.size() && tips_before[i] == tips[i]) continue;
        out.push_back(made("promoted", *at, fmt::format("tsv-tip:{}:{}:{}", tenant, stages[i], *at), repo, tips[i],
                           "sampler", "metrics-tsv", "reported",
                           json{{"to", stages[i]},
                                {"tip", tips[i]},
                                {"from", i < tips_before.size() ? json(tips_before[i]) : json(nullptr)}}));
      }
      if (engine != engine_before)
        out.push_back(made("live", *at, fmt::format("tsv-live:{}:{}", engine, *at), "", "", "sampler", "metrics-tsv",
                           "reported", json{{"engine", engine}, {"from", engine_before}}));
    }
    // Rows skipped above never get here, so a broken row does not disturb the comparison between
    // its neighbours.
    first = false;
    tips_before = tips;
    engine_before = engine;
  }
  return out;
}

Result<Facts> holds_log_facts(std::string_view text_in, std::string_view tenant, const std::optional<std::string>& day,
                              std::string_view repo, const KeyTest& accept) {
  // The order decides, not the position in the line: "release the held push" is classed "held",
  // because that entry comes before "release". Entries match inside words, so "prioritiz" covers
  // both "prioritize" and "prioritizing".
  static constexpr std::string_view kClasses[] = {"bypass", "cancel",     "held",    "hold",
                                                  "prioritiz", "disconnect", "restart", "release"};
  Facts out;
  const std::vector<std::string> lines = text_lines(text_in);
  // The index counts all lines, including those skipped, and becomes part of the id. Ids therefore
  // stay the same only while earlier lines keep their places, as in a log that is appended to.
  for (size_t index = 0; index < lines.size(); ++index) {
    const std::string& line = lines[index];
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string time_text = line.substr(0, space), rest = line.substr(space + 1);
    const std::string rest_lower = lower(rest);
    auto at = core::parse_utc_time(time_text);
    // A full timestamp takes precedence; the given day is used only for a first word that does not
    // parse by itself.
    if (!at && day) at = core::parse_utc_time(fmt::format("{}T{}", *day, time_text));
    if (!at && !day) {
      // Tries the first word with an arbitrary date to tell a bare time from prose. A line
      // starting with "note" fails this and is skipped, while an accepted line with a real time
      // stops the import, since its day cannot be known. The filter runs first, so lines it
      // rejects raise no error.
      if (accept(rest_lower) && core::parse_utc_time(fmt::format("1970-01-01T{}", time_text)))
        return fail("holds log line {} has a time but no day (`{}`): pass --holds-day", index + 1, time_text);
      continue;
    }
    if (!at || !accept(rest_lower)) continue;
    std::string_view klass = "other";
    for (std::string_view c : kClasses)
      if (rest_lower.find(c) != std::string::npos) {
        klass = c;
        break;
      }
    out.push_back(made("intervention", *at, fmt::format("holds:{}:{}:{}", tenant, index, *at), repo, "", "operator",
                       "operator-log", "reported",
                       json{{"who", "operator"}, {"why", rest}, {"what", rest}, {"class", klass}}));
  }
  return out;
}

Facts forge_sweep_facts(std::string_view text_in, std::string_view repo) {
  Facts out;
  auto doc = json_document(text_in);
  // The check for a string is needed because text gives an empty string for a missing repo, which
  // would equal an empty repo argument.
  if (!doc || !member(*doc, "repo").is_string() || text(*doc, "repo") != repo) return out;
  const json& pulls = member(*doc, "pulls");
  if (!pulls.is_array()) return out;
  // A pull request can give an opened fact, a landed fact, both or neither; an unreadable creation
  // time does not hold back the landing.
  for (const json& pull : pulls) {
    const uint64_t number_of = whole(member(pull, "number")).value_or(0);
    const std::string head = text(pull, "headRefOid"), base = text(pull, "baseRefName");
    const std::string login = text(member(pull, "author"), "login");
    if (const json& created = member(pull, "createdAt"); created.is_string())
      if (auto at = core::parse_utc_time(created.get<std::string>())) {
        // Stays null unless the commits list has a first node with a date. Only that first node is
        // looked at.
        json committed = nullptr;
        const json& nodes = member(member(pull, "commits"), "nodes");
        if (nodes.is_array() && !nodes.empty()) committed = member(member(nodes.front(), "commit"), "committedDate");
        out.push_back(made("pr_opened", *at, fmt::format("pr:{}:{}:opened", repo, number_of), repo, head, login,
                           "forge-sweep", "reported",
                           json{{"number", number_of},
                                {"branch", member(pull, "headRefName")},
                                {"to", base},
                                {"committed", committed}}));
      }
    if (const json& merged = member(pull, "mergedAt"); merged.is_string())
      if (auto at = core::parse_utc_time(merged.get<std::string>()))
        out.push_back(made("landed", *at, fmt::format("landed:{}:{}:{}", repo, head, base), repo, head, "",
                           "forge-sweep", "reported",
                           json{{"how", "forge_sweep"},
                                {"to", base},
                                {"change", number_of},
                                {"branch", member(pull, "headRefName")}}));
  }
  return out;
}

}  // namespace halvorix::daemon::facts
