/*
 * Prices the same jobs under several price profiles and reads usage records a page at a time. The
 * report first gathers the window's jobs once, then walks that list again for each profile. The
 * listing reads `since` as a time or a record id and picks one of two readers: oldest first after
 * an id, or newest first. Both readers go through the day files in page order, keep one record
 * more than the limit to learn whether more follow, and stop once no later file can change the
 * page.
 */
#include "daemon/costs/what_if.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/costs/cost_report.hpp"

namespace halvorix::daemon {

namespace detail_what_if {

bool is_job(const core::UsageRow& r) {
  return r.kind == "run" || r.kind == "bisect" || r.kind == "shadow" || r.kind == "flake_rerun";
}

// A row without seconds counts its minutes in full: 3 minutes become 180 seconds.
uint64_t job_seconds(const core::UsageRow& r) { return r.seconds.value_or(r.minutes * 60); }

// Rounds up without adding to n first, so a large n cannot wrap: 61 seconds in units of 60 give 1
// + 1 = 2, and 120 give 2.
uint64_t up(uint64_t n, uint64_t d) { return n / d + (n % d != 0); }

std::optional<uint64_t> time_of(const std::string& id) { return core::unique_id_secs(id); }

// Cuts the collection to limit + 1 by id in the page's direction; whether
// the first record past the page proves the next file cannot reach it.
template <class Before, class Stop>
bool cut_and_stop(std::vector<core::Record>& got, uint64_t limit, Before before, Stop stop) {
  // Nothing is cut until there is one record more than the page holds. That extra record, at index
  // `limit`, is the furthest one still of use, so `stop` is asked about its time. An id that
  // carries no time never stops the reading.
  if (got.size() <= limit) return false;
  std::stable_sort(got.begin(), got.end(), before);
  got.resize(limit + 1);
  const auto t = time_of(got[limit].id);
  return t && stop(*t);
}

UsagePage page_of(std::vector<core::Record> got, uint64_t limit, const PriceProfiles& profiles) {
  UsagePage page;
  // The extra record only proves that more follow; it is dropped before the rows are priced.
  page.more = got.size() > limit;
  if (page.more) got.resize(limit);
  for (const auto& r : got) page.rows.push_back(usage_row_from_record(r, profiles));
  return page;
}

}  // namespace detail_what_if

nlohmann::json what_if_report(const std::vector<core::UsageRow>& rows, const std::string& from, const std::string& to,
                              uint64_t days, const std::optional<std::string>& only, const PriceProfiles& profiles) {
  namespace d = detail_what_if;
  std::vector<const core::UsageRow*> jobs;
  uint64_t seconds = 0, minutes = 0, actual = 0;
  for (const auto& r : rows)
    if (r.day >= from && r.day <= to && d::is_job(r)) {
      jobs.push_back(&r);
      seconds += d::job_seconds(r), minutes += r.minutes, actual += r.cost;
    }
  std::map<std::string, uint64_t> seeded;
  const auto a = core::day_start_secs(from), b = core::day_start_secs(to);
  // Days without a job still appear in `by_day` with a cost of zero. If either end is not a
  // readable day, only days with priced jobs are listed.
  if (a && b) seeded = seed_zero_table<uint64_t>(day_labels(*a / 86400, *b / 86400));
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& p : profiles.profiles) {
    if (only && p.id != *only) continue;
    std::map<std::string, uint64_t> by_day = seeded;
    std::map<std::string, uint64_t> by_size;
    uint64_t total = 0, unpriced = 0;
    nlohmann::json utilization = nullptr;
    if (p.billing == "monthly") {
      const uint64_t monthly = p.monthly.value_or(0);
      // A monthly server costs the same however many jobs ran. Each day is rounded down by itself
      // while the total is worked out at once, so the days can add up to less: 100 a month over 7
      // days gives 3 a day but a total of 23.
      for (auto& [day, cost] : by_day) cost = monthly / 30;
      total = monthly * days / 30;
      uint64_t used = 0;
      for (const auto* j : jobs) {
        auto it = profiles.sizes.find(j->size);
        used += (it == profiles.sizes.end() ? 0 : it->second) * d::job_seconds(*j);
      }
      const uint64_t room = p.vcpus.value_or(0) * days * 86400;
      // Thousandths of the server's capacity: 8 vCPUs for one day give a room of 691200, so a job
      // of size weight 4 that ran 17280 seconds uses 69120, which is 100. No room gives 0 rather
      // than a division by zero.
      utilization = room == 0 ? 0 : used * 1000 / room;
    } else {
      const uint64_t unit = p.billing == "per_started_hour" ? 3600 : 60;
      for (const auto* j : jobs) {
        auto price = p.price.find(j->size);
        if (price == p.price.end()) {
          // A job whose size has no price here is counted but adds nothing to the total, so a
          // profile with unpriced jobs is not comparable by total alone.
          ++unpriced;
          continue;
        }
        // Each job is rounded up alone: a job of 3660 seconds pays for two started hours, or for
        // 61 minutes.
        const uint64_t cost = d::up(d::job_seconds(*j), unit) * price->second;
        by_day[j->day] += cost;
        by_size[j->size] += cost;
        total += cost;
      }
    }
    nlohmann::json days_list = nlohmann::json::array();
    for (const auto& [day, cost] : by_day) days_list.push_back({{"day", day}, {"cost", cost}});
    entries.push_back({{"id", p.id},
                       {"name", p.name},
                       {"billing", p.billing},
                       {"note", p.note ? nlohmann::json(*p.note) : nlohmann::json(nullptr)},
                       {"total", total},
                       {"unpriced", unpriced},
                       {"utilization_permille", utilization},
                       {"by_size", by_size.empty() ? nlohmann::json::object() : nlohmann::json(by_size)},
                       {"by_day", std::move(days_list)}});
  }
  return nlohmann::json{{"from", from},
                        {"to", to},
                        {"days", days},
                        {"reference", profiles.reference},
                        {"prices", {{"version", profiles.version}, {"effective", profiles.effective}}},
                        {"jobs", jobs.size()},
                        {"seconds", seconds},
                        {"minutes", minutes},
                        {"actual", actual},
                        {"profiles", std::move(entries)}};
}

Result<UsagePage> usage_after_id(const seam::TenantStore& store, const std::string& id, uint64_t limit,
                                 const PriceProfiles& profiles) {
  namespace d = detail_what_if;
  const auto t = d::time_of(id);
  // A day file may hold ids made up to three days after its day, so reading begins 259200 seconds
  // before the id's time. The test keeps an early time from wrapping below zero. An id without a
  // time means every file is read.
  const std::string lower = t ? core::format_day(*t > 259200 ? *t - 259200 : 0) : "0000-00-00";
  HX_ASSIGN(std::vector<std::string> days, core::list_usage_days(store));
  std::sort(days.begin(), days.end());
  std::vector<core::Record> got;
  auto ascending = [](const core::Record& a, const core::Record& b) { return a.id < b.id; };
  for (const auto& day : days) {
    if (day < lower) continue;
    const uint64_t start = core::day_start_secs(day).value_or(0);
    // Ids in a file are taken to be no older than the start of its day. Once the extra record is
    // older than that, this file and the later ones can only add ids past the page.
    if (d::cut_and_stop(got, limit, ascending, [&](uint64_t at) { return at < start; })) break;
    HX_ASSIGN(core::UsageDay file, core::read_usage_day(store, day));
    for (auto& r : file.records)
      if (r.id > id) got.push_back(std::move(r));
  }
  // Files overlap in id order and the last one read was added after the last cut, so the whole
  // collection is sorted again.
  std::stable_sort(got.begin(), got.end(), ascending);
  return d::page_of(std::move(got), limit, profiles);
}

Result<UsagePage> usage_newest(const seam::TenantStore& store, std::optional<uint64_t> since,
                               const std::optional<std::string>& before, uint64_t limit,
                               const PriceProfiles& profiles) {
  namespace d = detail_what_if;
  const std::string lower = since ? core::format_day(*since > 259200 ? *since - 259200 : 0) : "0000-00-00";
  const std::optional<uint64_t> before_at = before ? d::time_of(*before) : std::nullopt;
  HX_ASSIGN(std::vector<std::string> days, core::list_usage_days(store));
  std::sort(days.begin(), days.end(), std::greater<>());
  std::vector<core::Record> got;
  auto descending = [](const core::Record& a, const core::Record& b) { return a.id > b.id; };
  for (const auto& day : days) {
    if (day < lower) continue;
    const auto start = core::day_start_secs(day);
    // Every id in this file would be newer than `before`, so the file need not be read.
    if (start && before_at && *start > *before_at) continue;
    const uint64_t s = start.value_or(0);
    // The same three days of lag, plus the day itself, make 345600 seconds: if the extra record is
    // at least that far past this day's start, neither this file nor an older one can hold a newer
    // id.
    if (d::cut_and_stop(got, limit, descending, [&](uint64_t at) { return at >= s + 345600; })) break;
    HX_ASSIGN(core::UsageDay file, core::read_usage_day(store, day));
    for (auto& r : file.records) {
      if (before && !(r.id < *before)) continue;
      if (since && (r.ended != 0 ? r.ended : r.started) < *since) continue;
      got.push_back(std::move(r));
    }
  }
  std::stable_sort(got.begin(), got.end(), descending);
  return d::page_of(std::move(got), limit, profiles);
}

Result<nlohmann::json> usage_listing(const seam::TenantStore& store, const nlohmann::json& args, uint64_t limit,
                                     const PriceProfiles& profiles) {
  std::optional<uint64_t> since_at;
  std::optional<std::string> since_id;
  const nlohmann::json since = args.is_object() && args.contains("since") ? args["since"] : nlohmann::json(nullptr);
  if (since.is_number()) {
    if (since.is_number_integer() && !since.is_number_unsigned() && since.get<int64_t>() < 0)
      return fail("`since` is unix seconds or a record id");
    if (since.is_number_float()) {
      const double v = since.get<double>();
      if (v < 0) return fail("`since` is unix seconds or a record id");
      // Converting a double beyond the range of uint64_t is undefined, so such a value is held at
      // the maximum.
      since_at = v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
    } else {
      since_at = since.get<uint64_t>();
    }
  } else if (since.is_string() && !since.get_ref<const std::string&>().empty()) {
    const std::string& text = since.get_ref<const std::string&>();
    uint64_t v = 0;
    bool digits = true;
    for (char c : text) {
      // The test comes before the multiplication, so `v` never overflows. Text with a non-digit,
      // or a number too large for 64 bits, is taken as a record id.
      if (c < '0' || c > '9' || v > (UINT64_MAX - uint64_t(c - '0')) / 10) {
        digits = false;
        break;
      }
      v = v * 10 + uint64_t(c - '0');
    }
    if (digits) since_at = v;
    else since_id = text;
  }
  auto rows_json = [](const std::vector<core::UsageRow>& rows) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : rows) out.push_back(core::usage_row_value(r));
    return out;
  };
  if (since_id) {
    HX_ASSIGN(UsagePage page, usage_after_id(store, *since_id, limit, profiles));
    // An empty page hands back the caller's own id, so a caller that polls can go on from the same
    // place.
    const std::string next = page.rows.empty() ? *since_id : page.rows.back().id;
    return nlohmann::json{{"records", rows_json(page.rows)}, {"next", next}, {"more", page.more}};
  }
  std::optional<std::string> before;
  if (args.is_object())
    if (auto b = args.find("before"); b != args.end() && b->is_string() && !b->get_ref<const std::string&>().empty())
      before = b->get<std::string>();
  HX_ASSIGN(UsagePage page, usage_newest(store, since_at, before, limit, profiles));
  // Here `next` is meant to be passed as `before`; null means the listing has ended.
  const nlohmann::json next = page.more && !page.rows.empty() ? nlohmann::json(page.rows.back().id) : nlohmann::json(nullptr);
  return nlohmann::json{{"records", rows_json(page.rows)}, {"next", next}, {"more", page.more}};
}

}  // namespace halvorix::daemon
