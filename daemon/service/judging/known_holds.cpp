/*
 * Keeps one hold record per repo and branch in the tenant's store and decides when it stops
 * applying. A hold is raised only on a red move and is tied to the head it had then. Each later
 * look-up through current_hold compares that head and asks whether the fix is live, clearing the
 * record when either ends the hold. A live fix also sends the move through rejudge_move, which
 * drops what was recorded of it and marks the repo due. Raising and clearing both publish a "hold"
 * event.
 */
#include "daemon/service/judging/known_holds.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/upkeep/kept.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_known_holds {

constexpr std::string_view kFixMessage = "`fix` names a Halvorix PR (`#177`) or an engine version (`0.4.30`)";

// The limit of 19 digits rules out overflow: the largest such number, 9999999999999999999, still
// fits in 64 bits. An empty text is refused, which is how parse_version turns down "1..2" and
// "1.".
std::optional<uint64_t> all_digits(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// A version falls through to the second form, so "v0.4.30" gives "fix 0.4.30" and "PR177" gives
// "fix #177". Text that does not parse is shown the same way rather than refused.
std::string fix_label(std::string_view fix) {
  auto parsed = parse_known_fix(fix);
  if (parsed)
    if (const auto* change = std::get_if<FixChange>(&*parsed)) return fmt::format("fix #{}", change->number);
  while (fix.starts_with('v')) fix.remove_prefix(1);
  return fmt::format("fix {}", fix);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first open work item (a move) of the repo and branch.
std::optional<MoveView> open_item(TenantService& service, std::string_view repo, std::string_view from) {
  for (MoveView& v : open_work_items(service))
    if (v.repo == repo && v.from == from) return std::move(v);
  return std::nullopt;
}

}  // namespace detail_known_holds

// Cuts at each dot and reads the pieces as numbers: "0.4.30" gives 0, 4, 30. One bad piece refuses
// the whole text, and a leading "v" counts as bad, so callers strip it first where they accept it.
std::optional<FixVersion> parse_version(std::string_view text) {
  FixVersion parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    auto n = detail_known_holds::all_digits(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

Result<Fix> parse_known_fix(std::string_view text) {
  const std::string_view t = base::trim_unicode_space(text);
  std::string_view rest = t;
  while (rest.starts_with("PR")) rest.remove_prefix(2);
  while (rest.starts_with("pr")) rest.remove_prefix(2);
  while (rest.starts_with('#')) rest.remove_prefix(1);
  rest = base::trim_unicode_space(rest);
  // Digits alone are tried first, so "177" is a change and never a version of one number. With a
  // dot in it the text fails this test and goes on to the version reading.
  if (!t.empty() && !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The text is known to be all digits here, so what fails is a number past 64 bits.
    if (ec != std::errc() || end != rest.data() + rest.size()) return fail("number too large to fit in target type");
    // Built in place in the result: no variant is moved from a temporary.
    return Result<Fix>(std::in_place, std::in_place_type<FixChange>, n);
  }
  // Starts again from the trimmed text, not from `rest`, so a version written behind "#" or "PR"
  // is refused. The size test below also turns away "v177", which has only one number.
  std::string_view v = t;
  while (v.starts_with('v')) v.remove_prefix(1);
  if (auto version = parse_version(v); version && version->size() >= 2) return Fix{*version};
  return fail(std::string(detail_known_holds::kFixMessage));
}

// Compares as numbers, not as text: 0.4.9 is below 0.4.30 because 9 < 30. Missing numbers do not
// count as zeros, so 0.4 is below 0.4.0.
int compare_versions(const FixVersion& a, const FixVersion& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// A hit followed by a digit belongs to a longer number, so the search goes on from the next
// character: for 17, "#177, #17" passes over the first and matches the second.
bool mentions_pr(std::string_view text, uint64_t n) {
  const std::string needle = fmt::format("#{}", n);
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    const size_t after = at + needle.size();
    if (after >= text.size() || text[after] < '0' || text[after] > '9') return true;
  }
  return false;
}

std::string known_fix_label(const Hold& hold) {
  return fmt::format("held: known Halvorix issue ({}); {}; rejudged when it's live", hold.reason,
                     detail_known_holds::fix_label(hold.fix));
}

std::string hold_path(std::string_view repo, std::string_view from) {
  std::string out = "holds/";
  out.append(halvorix::store::repo_record_dir(repo)).append("/");
  out.append(halvorix::store::repo_record_dir(from)).append(".json");
  return out;
}

// A failed store read, an absent record, a cleared one and one that does not parse all give none,
// so callers cannot tell a store error from no hold.
std::optional<Hold> read_hold(TenantService& service, std::string_view repo, std::string_view from) {
  auto bytes = seam::store_read(service.tenant_store(), hold_path(repo, from));
  if (!bytes || !*bytes || halvorix::store::is_tombstone(**bytes)) return std::nullopt;
  auto hold = base::from_json_bytes<Hold>(**bytes);
  if (!hold) return std::nullopt;
  return std::move(*hold);
}

// Everything is checked before the first write, so a refused request changes nothing. The head is
// required because current_hold later compares it to notice a push.
Result<nlohmann::json> hold_known(TenantService& service, std::string_view repo, std::string_view from,
                                  std::string_view reason, std::string_view fix, std::string_view by) {
  const std::string_view why = base::trim_unicode_space(reason);
  if (why.empty()) return fail("`reason` says what is wrong in Halvorix");
  HX_TRY(parse_known_fix(fix));
  auto move = detail_known_holds::open_item(service, repo, from);
  if (!move) return fail("{} has no move {}", repo, from);
  if (move->state != "red") return fail("{} is {}, not red: only a red can be held as a known issue", from, move->state);
  if (!move->head) return fail("the move has no head");
  Hold hold{std::string(repo), std::string(from), *move->head, move->change, std::string(why),
            std::string(base::trim_unicode_space(fix)), std::string(by), service.now_secs()};
  const seam::TenantStore store = service.tenant_store();
  // The hold is stored before the work item is closed, so a failing write leaves the open work
  // standing. Work recorded for another head is left alone.
  HX_TRY(seam::store_write(store, hold_path(repo, from), base::to_json(hold)));
  HX_ASSIGN(std::optional<Work> work, read_open_work(store, repo, from));
  if (work && work->head == hold.head) HX_TRY(close_open_work(store, repo, from));
  publish_hold_event(service, "raised", hold);
  events::mark_repo_due(service, repo, "mark");
  return nlohmann::json{{"held", true}, {"line", known_fix_label(hold)}};
}

std::optional<Hold> current_hold(TenantService& service, std::string_view repo, std::string_view from,
                                 std::string_view head) {
  std::optional<Hold> hold = read_hold(service, repo, from);
  if (!hold) return std::nullopt;
  // The head is compared before the fix, so a push ends the hold whether or not the fix is live,
  // and without forgetting earlier results.
  if (hold->head != head) {
    clear_hold(service, repo, from, "superseded by a new push");
    return std::nullopt;
  }
  if (!fix_is_live(service, hold->fix)) return hold;
  // Clearing first gives the event its "is live" reason; the clear inside rejudge_move then finds
  // no hold and publishes nothing more. A failed rejudge is only recorded, and the move counts as
  // not held either way.
  clear_hold(service, repo, from, fmt::format("{} is live", hold->fix));
  if (auto forgot = rejudge_move(service, repo, from); !forgot)
    record_failed_heal(service, "hold.rejudge", fmt::format("{} {}", repo, from), forgot.error().to_string());
  return std::nullopt;
}

// False means there was no hold or the write failed; neither publishes an event.
bool clear_hold(TenantService& service, std::string_view repo, std::string_view from, std::string_view why) {
  std::optional<Hold> hold = read_hold(service, repo, from);
  if (!hold) return false;
  if (!seam::store_write(service.tenant_store(), hold_path(repo, from), "null")) return false;
  // Only the copy in memory changes, after the record is overwritten: the event takes its text
  // from `reason`, so it must now say why the hold ended.
  hold->reason = std::string(why);
  publish_hold_event(service, "cleared", *hold);
  return true;
}

// A version fix is live once the running version is equal or higher. A change is live when the
// notes of an update no newer than the running version mention it. Whatever cannot be read or
// parsed counts as not live, so the hold stays.
bool fix_is_live(TenantService& service, std::string_view fix) {
  const std::optional<FixVersion> running = parse_version(service.version);
  if (!running) return false;
  auto parsed = parse_known_fix(fix);
  if (!parsed) return false;
  if (const auto* version = std::get_if<FixVersion>(&*parsed)) return compare_versions(*running, *version) >= 0;
  const uint64_t change = std::get<FixChange>(*parsed).number;
  std::error_code ec;
  std::filesystem::directory_iterator it(service.home / "updates", ec);
  if (ec) return false;
  for (const auto& entry : it) {
    auto version = parse_version(entry.path().filename().string());
    // An update above the running version may already lie in the folder; its notes must not make a
    // fix count as live before that version runs.
    if (!version || compare_versions(*version, *running) > 0) continue;
    auto text = detail_known_holds::read_text_file(entry.path() / "landed.json");
    if (!text) continue;
    auto value = base::json_value_from_bytes(*text);
    if (!value || !value->is_object() || !value->contains("notes") || !(*value)["notes"].is_string()) continue;
    if (mentions_pr((*value)["notes"].get<std::string>(), change)) return true;
  }
  return false;
}

void publish_hold_event(TenantService& service, std::string_view word, const Hold& hold) {
  nlohmann::json author = nullptr;
  // The author comes from the open move, so the event carries null when the move is no longer open
  // or has no author.
  if (auto move = detail_known_holds::open_item(service, hold.repo, hold.from); move && move->author)
    author = *move->author;
  // The move's author record is the booking module's; until it keeps one
  // the owner is unknown.
  nlohmann::json data{{"head", hold.head}, {"reason", hold.reason}, {"fix", hold.fix}, {"author", author},
                      {"owner", nullptr}};
  const std::string line = word == "raised" ? known_fix_label(hold) : fmt::format("hold cleared: {}", hold.reason);
  events::publish_event(service, "hold", hold.repo, hold.from, word, line, hold.change, std::move(data));
}

Result<nlohmann::json> rejudge_move(TenantService& service, std::string_view repo, std::string_view from) {
  const RepoBranch move{std::string(repo), std::string(from)};
  // The lock lasts only for this statement, so it is released before the tallies are saved.
  service.held.lock()->erase(move);
  save_kept_tallies(service);
  service.stops.lock()->erase(move);
  save_kept_tallies(service);
  // The result is ignored on purpose: a move without a hold can be rejudged too.
  clear_hold(service, repo, from, "rejudged");

  const seam::TenantStore store = service.tenant_store();
  // Through booking, so the verdicts' index entries go with their files.
  HX_ASSIGN(const uint64_t results, forget_branch_results(store, repo, from));
  HX_ASSIGN(const uint64_t verdicts, drop_branch_verdicts(store, repo, from));
  HX_ASSIGN(const uint64_t comparisons, forget_agreements(store, repo, from));
  // Marked due last, once verdicts, results and comparisons are gone; an error in any of those
  // steps returns before this.
  events::mark_repo_due(service, repo, "mark");
  return nlohmann::json{{"forgotten", verdicts}, {"comparisons_forgotten", comparisons}, {"results_forgotten", results}};
}

// A failed read fails the whole listing, while cleared and unparsable records are skipped. Listing
// clears nothing: a hold whose fix is in shows "live" true until current_hold or a rejudge removes
// it.
Result<nlohmann::json> list_holds(TenantService& service) {
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(std::vector<std::string> keys, seam::store_list(store, "holds/"));
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& key : keys) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
    if (!bytes || halvorix::store::is_tombstone(*bytes)) continue;
    auto hold = base::from_json_bytes<Hold>(*bytes);
    if (!hold) continue;
    out.push_back(nlohmann::json{{"repo", hold->repo},
                                 {"from", hold->from},
                                 {"change", hold->change ? nlohmann::json(*hold->change) : nlohmann::json(nullptr)},
                                 {"head", hold->head},
                                 {"reason", hold->reason},
                                 {"fix", hold->fix},
                                 {"by", hold->by},
                                 {"at", hold->at},
                                 {"live", fix_is_live(service, hold->fix)},
                                 {"line", known_fix_label(*hold)}});
  }
  return out;
}

}  // namespace halvorix::daemon
