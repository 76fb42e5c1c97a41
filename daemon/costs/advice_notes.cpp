/*
 * Turns the waste advisor's entries into open work for people. post_repo_advice is the way in: it
 * holds the repo's stamp against the service's clock, lets advice_due compare once more and write
 * the new stamp, has the entries measured, and hands them to post_advice_notes, which builds each
 * note with advice_work and books it before writing it. The shared state lies in the tenant's
 * store: the stamp that spaces out the measuring, and the bookings that keep a finding from being
 * posted twice.
 */
#include "daemon/costs/advice_notes.hpp"

#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "daemon/costs/waste_advice.hpp"
#include "daemon/service/judging/check_keys.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_advice_notes {

constexpr uint64_t kEvery = 21'600;  // six hours
constexpr uint64_t kDays = 7;

std::string text_member(const nlohmann::json& entry, const char* name) {
  if (!entry.is_object()) return {};
  const auto it = entry.find(name);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member of a member as JSON writes it; "null" when missing.
std::string figure(const nlohmann::json& saves, const char* group, const char* name) {
  if (!saves.is_object()) return "null";
  const auto g = saves.find(group);
  if (g == saves.end() || !g->is_object()) return "null";
  const auto v = g->find(name);
  return v == g->end() ? "null" : v->dump();
}

// Blanks around the number and one leading plus are allowed, so " +42 " reads as 42. What is left
// must be digits to the end: "42x", "-1", an empty text or a number too large for 64 bits gives
// none.
std::optional<uint64_t> stamp_of(std::string_view text) {
  size_t from = 0, to = text.size();
  while (from < to && std::isspace(static_cast<unsigned char>(text[from]))) ++from;
  while (to > from && std::isspace(static_cast<unsigned char>(text[to - 1]))) --to;
  text = text.substr(from, to - from);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace detail_advice_notes

std::string advice_stamp_key(std::string_view repo) { return fmt::format("advice/at/{}", repo_file_key(repo)); }

Result<bool> advice_due(const seam::TenantStore& store, std::string_view repo, uint64_t now) {
  const std::string key = advice_stamp_key(repo);
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
  // Without a readable stamp the age is `now` itself, counted from the epoch, which a present-day
  // clock puts far past six hours. A stamp ahead of `now` counts as age 0 and so as not due, where
  // a plain unsigned subtraction would wrap.
  uint64_t age = now;
  if (bytes)
    if (auto at = detail_advice_notes::stamp_of(base::utf8_lossy(*bytes))) age = now > *at ? now - *at : 0;
  if (age < detail_advice_notes::kEvery) return false;
  HX_TRY(seam::store_write(store, key, std::to_string(now)));
  return true;
}

std::optional<Work> advice_work(const nlohmann::json& entry, uint64_t now) {
  namespace d = detail_advice_notes;
  // A prefix test in lower case. An entry that is not an object, or has no `automatic` text, reads
  // as empty here and gives no note either.
  if (!d::text_member(entry, "automatic").starts_with("no")) return std::nullopt;
  const std::string repo = d::text_member(entry, "repo");
  const std::string file = d::text_member(entry, "file");
  const std::string check = d::text_member(entry, "check");
  // The entry is const, and [] on a const object with a missing key is undefined, so `contains` is
  // asked first. The null used instead makes each figure read "null".
  const nlohmann::json saves = entry.is_object() && entry.contains("saves") ? entry["saves"] : nlohmann::json();
  Work w;
  w.whose = core::Whose::yours;
  w.kind = core::WorkKind::advice;
  w.repo = repo;
  w.from = fmt::format("advice/{}-{}", d::text_member(entry, "kind"), check);
  w.to = file;
  w.at = now;
  core::WorkItem item;
  item.repo = repo;
  item.to = file;
  item.check = check;
  item.repro = d::text_member(entry, "title");
  item.excerpt = fmt::format(
      "{}\nsaves per move: {} s waiting, {} machine-min, ${}; per month: {} hours waiting, {} machine-min, ${}\n"
      "trade-off: {}",
      d::text_member(entry, "measured"), d::figure(saves, "per_move", "wall_secs"),
      d::figure(saves, "per_move", "machine_minutes"), d::figure(saves, "per_move", "dollars"),
      d::figure(saves, "per_month", "waiting_hours"), d::figure(saves, "per_month", "machine_minutes"),
      d::figure(saves, "per_month", "dollars"), d::text_member(entry, "tradeoff"));
  item.changed = {fmt::format(".ci/{}.yaml", file)};
  item.diff = d::text_member(entry, "diff");
  w.items.push_back(std::move(item));
  return w;
}

Result<uint64_t> post_advice_notes(const seam::TenantStore& store, std::string_view repo,
                                   const std::vector<nlohmann::json>& entries, uint64_t now) {
  namespace d = detail_advice_notes;
  (void)repo;  // each entry names its own repo
  uint64_t posted = 0;
  for (const nlohmann::json& entry : entries) {
    std::optional<Work> note = advice_work(entry, now);
    if (!note) continue;
    // The diff is part of the booking, so the same finding with another diff counts as a new one
    // and is posted.
    HX_ASSIGN(bool first, book_once(store, {"advice", d::text_member(entry, "repo"), d::text_member(entry, "kind"),
                                            d::text_member(entry, "file"), d::text_member(entry, "check"),
                                            d::text_member(entry, "diff")}));
    if (!first) continue;
    HX_TRY(write_open_work(store, *note));
    ++posted;
  }
  return posted;
}

Result<uint64_t> post_repo_advice(TenantService& service, const Repo& repo) {
  const seam::TenantStore store = service.tenant_store();
  // A stamp younger than six hours: not due until it is that old.
  HX_ASSIGN(std::optional<seam::Bytes> stamp, seam::store_read(store, advice_stamp_key(repo.repo)));
  if (stamp)
    if (auto at = detail_advice_notes::stamp_of(base::utf8_lossy(*stamp));
        at && !service.reached(*at + detail_advice_notes::kEvery))
      return uint64_t{0};
  const uint64_t now = service.now_secs();
  // The look above passes when there is no readable stamp; advice_due reads the stamp again and
  // settles that case by itself.
  HX_ASSIGN(bool due, advice_due(store, repo.repo, now));
  if (!due) return uint64_t{0};
  HX_ASSIGN(std::vector<nlohmann::json> entries, repo_advice(service, repo, detail_advice_notes::kDays));
  return post_advice_notes(store, repo.repo, entries, now);
}

}  // namespace halvorix::daemon
