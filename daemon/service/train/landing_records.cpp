/*
 * Turns landed changes and landings in flight into JSON text in the tenant store, and reads that
 * text back. Goal lines are appended to one file per day, and the lookup walks the same day files,
 * so both sides must build the file name alike. A landing in flight is one JSON object per repo
 * and target: its writer and parser must agree on the member names, and write, read and drop all
 * take the key from the same function. Text that does not parse as JSON is skipped by the scans
 * but is an error when one record is asked for by name.
 */
#include "daemon/service/train/landing_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "core/clock.hpp"
#include "core/shown_text.hpp"
#include "daemon/service/train/train_keys.hpp"

namespace halvorix::daemon {

namespace detail_landing_records {

using ordered = nlohmann::ordered_json;

// Gives a view into the caller's bytes, not a copy, so the result lives only as long as the text
// passed in. Text made up of nothing but these four characters comes out empty.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Takes only what the parser stored as an unsigned integer: 7 gives 7, while -7, 7.0 and "7" all
// give 0. A caller therefore cannot tell a missing member from a stored 0.
uint64_t number_of(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace detail_landing_records

std::string landed_goal_line(const LandedGoal& goal) {
  // The ordered JSON type writes members in the order they are assigned, so moving an assignment
  // below changes the line.
  detail_landing_records::ordered line;
  line["repo"] = goal.repo;
  line["to"] = goal.to;
  // A default-made JSON value is null, so a landing without a change number still has the member.
  line["change"] = goal.change ? detail_landing_records::ordered(*goal.change) : detail_landing_records::ordered();
  line["head"] = goal.head;
  line["commit"] = goal.commit;
  line["at"] = goal.at;
  line["green"] = goal.green;
  if (!goal.before.empty()) line["before"] = goal.before;
  if (!goal.title.empty()) line["title"] = goal.title;
  if (!goal.intent.empty()) line["intent"] = goal.intent;
  if (goal.fix_lane != 0) line["fix_lane"] = goal.fix_lane;
  // The indent of -1 keeps the object on one line, which the line-by-line reader needs; line
  // breaks inside a title or intent are escaped. The replace handler puts U+FFFD in place of
  // broken UTF-8, where the default handler would throw and the line would be lost.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The landing's own time picks the file, not the time of the call, so a line booked late still
// lands in the day where landed_goal_recorded looks for it.
Status append_landed_goal(const seam::TenantStore& store, const LandedGoal& goal) {
  return seam::store_append(store, fmt::format("goal/landed-{}.ndjson", core::format_day(goal.at)),
                            landed_goal_line(goal));
}

bool landed_goal_recorded(const seam::TenantStore& store, std::string_view repo, std::string_view to,
                          std::string_view head, uint64_t since, uint64_t now) {
  // Starts at the beginning of the day of `since`, so that each step hits one day file. With since
  // 100000 and now 180000 it visits 86400 and 172800; stepping from 100000 itself would go
  // straight to 186400 and miss the second day.
  for (uint64_t day = since - since % 86400; day <= now; day += 86400) {
    auto bytes = seam::store_read(store, fmt::format("goal/landed-{}.ndjson", core::format_day(day)));
    // A day that cannot be read is passed over like a day without a file, so a false result means
    // that no line was found, not that every day was read.
    if (!bytes || !*bytes) continue;
    std::string_view text = **bytes;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      // A last line without a line break is still looked at: the whole rest becomes the line, and
      // the emptied text ends the loop.
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      auto v = nlohmann::json::parse(line, nullptr, false);
      // With exceptions turned off, a blank or half-written line parses to a discarded value,
      // which is not an object, so one bad line does not hide the good ones after it.
      if (!v.is_object()) continue;
      if (base::json_text_member(v, "repo") == repo && base::json_text_member(v, "to") == to &&
          base::json_text_member(v, "head") == head)
        return true;
    }
  }
  return false;
}

std::string read_change_intent(std::string_view description) {
  using detail_landing_records::trimmed;
  // Two separate passes fill these, so the judging line comes first in the result wherever it
  // stands: "Speeds up x.", a blank line and "judging: latency" give "judging: latency", then
  // "Speeds up x.".
  std::string judging, paragraph;
  for (std::string_view rest = description; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("judging:")) {
      judging = std::string(line);
      break;
    }
  }
  for (std::string_view rest = description; !rest.empty();) {
    // Paragraphs end at two line breaks in a row. Longer runs leave parts that start with a line
    // break or are blank; trimming and the emptiness test below take care of both.
    const size_t gap = rest.find("\n\n");
    const std::string_view part = trimmed(rest.substr(0, gap));
    rest = gap == std::string_view::npos ? std::string_view() : rest.substr(gap + 2);
    // A paragraph that opens with the judging line is passed over whole, including any further
    // lines in it, and the search goes on to the next one.
    if (!part.empty() && !part.starts_with("judging:")) {
      paragraph = std::string(part);
      break;
    }
  }
  std::string joined = judging;
  if (!paragraph.empty()) joined += (joined.empty() ? "" : "\n") + paragraph;
  if (joined.empty()) return {};
  return core::scrub_shown_text(joined, 600);
}

// pending_landings_of lists by this key's leading part, spelled out again there, so a change to
// the layout has to be made in both places.
std::string pending_landing_key(std::string_view repo, std::string_view target) {
  return fmt::format("state/landing/{}/{}.json", path_key(repo), path_key(target));
}

Status write_pending_landing(const seam::TenantStore& store, const PendingLanding& landing) {
  // Made an array explicitly, so that a landing without entries is written as [] and not as null,
  // which parse_pending would reject.
  detail_landing_records::ordered entries = detail_landing_records::ordered::array();
  // Two different heads are kept for each entry: "from" holds the head of the forge's change
  // record and "head" the entry's own. parse_pending maps them back the same way, so swapping the
  // names on one side would mix them up without an error.
  for (const PendingEntry& e : landing.entries)
    entries.push_back({{"number", e.change.number},
                       {"url", e.change.url},
                       {"from", e.change.head},
                       {"head_sha", e.change.head_sha},
                       {"base", e.change.base},
                       {"title", e.change.title},
                       {"body", e.change.body},
                       {"fork", e.change.cross_repo},
                       {"head", e.head},
                       {"commit", e.commit}});
  const detail_landing_records::ordered record = {{"repo", landing.repo},   {"target", landing.target},
                                                  {"base", landing.base},   {"what", landing.what},
                                                  {"how", landing.how},     {"at", landing.at},
                                                  {"entries", entries}};
  return seam::store_write(store, pending_landing_key(landing.repo, landing.target),
                           record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace detail_landing_records {

// Gives a whole record or nothing. Repo, target and an entries array must be there, and a single
// entry that is not an object rejects the record, so no caller works from a shortened list of
// changes. A missing time or change number does not reject it and reads as 0.
std::optional<PendingLanding> parse_pending(std::string_view bytes) {
  auto v = nlohmann::json::parse(bytes, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  PendingLanding out;
  out.repo = base::json_text_member(v, "repo");
  out.target = base::json_text_member(v, "target");
  out.base = base::json_text_member(v, "base");
  out.what = base::json_text_member(v, "what");
  out.how = base::json_text_member(v, "how");
  out.at = number_of(v, "at");
  auto list = v.find("entries");
  if (out.repo.empty() || out.target.empty() || list == v.end() || !list->is_array()) return std::nullopt;
  for (const auto& e : *list) {
    if (!e.is_object()) return std::nullopt;
    PendingEntry entry;
    entry.change.number = number_of(e, "number");
    entry.change.url = base::json_text_member(e, "url");
    entry.change.head = base::json_text_member(e, "from");
    entry.change.head_sha = base::json_text_member(e, "head_sha");
    entry.change.base = base::json_text_member(e, "base");
    entry.change.title = base::json_text_member(e, "title");
    entry.change.body = base::json_text_member(e, "body");
    entry.change.cross_repo = e.value("fork", false);
    entry.head = base::json_text_member(e, "head");
    entry.commit = base::json_text_member(e, "commit");
    out.entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace detail_landing_records

Result<std::optional<PendingLanding>> read_pending_landing(const seam::TenantStore& store, std::string_view repo,
                                                           std::string_view target) {
  const std::string key = pending_landing_key(repo, target);
  HX_ASSIGN(auto bytes, seam::store_read(store, key));
  // No stored record is a success holding an empty optional, so callers have to test the result
  // first and then the optional inside it.
  if (!bytes) return std::optional<PendingLanding>();
  auto parsed = detail_landing_records::parse_pending(*bytes);
  // Damaged text is kept apart from an absent record: a caller that took it for absent would treat
  // the landing as already finished.
  if (!parsed) return fail("{} does not read as a landing in flight", key);
  return parsed;
}

std::vector<PendingLanding> pending_landings_of(const seam::TenantStore& store, std::string_view repo) {
  std::vector<PendingLanding> out;
  // A failed listing gives the same empty list as a repo with nothing in flight.
  auto keys = seam::store_list(store, fmt::format("state/landing/{}/", path_key(repo)));
  if (!keys) return out;
  for (const std::string& key : *keys) {
    auto bytes = seam::store_read(store, key);
    if (!bytes || !*bytes) continue;
    auto parsed = detail_landing_records::parse_pending(**bytes);
    // The repo written inside the record decides, not just the key it was found under.
    if (parsed && parsed->repo == repo) out.push_back(std::move(*parsed));
  }
  return out;
}

// Goes by the key alone and does not parse the record, so one that read_pending_landing rejects
// can be dropped too.
Status drop_pending_landing(const seam::TenantStore& store, std::string_view repo, std::string_view target) {
  return seam::store_remove(store, pending_landing_key(repo, target));
}

}  // namespace halvorix::daemon
