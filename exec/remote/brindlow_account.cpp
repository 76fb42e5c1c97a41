/*
 * Keeps what this process knows of each provider account: when it created jobs, which limit a
 * refusal taught it, and how many jobs the account has now. Records are reached through
 * with_account, which holds the one account lock and loads a record from its file on first use.
 * account_census asks the service under a lock of that account's own and shares the answer among
 * callers; note_brindlow_refusal turns a failed start into a learned limit and a message. Requests
 * to the service stay outside the account lock.
 */
#include "exec/remote/brindlow_account.hpp"
#include "base/text_hash.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "exec/backends_state.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "exec/remote/brindlow_client.hpp"
#include "seam/durable.hpp"

namespace halvorix::exec {

namespace detail_brindlow_account {

struct Accounts {
  std::mutex lock;  // the account lock
  std::map<std::string, BrindlowAccount, std::less<>> records;
};
Accounts& accounts() {
  static auto* a = new Accounts();
  return *a;
}

struct CensusLocks {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> by_key;
};
CensusLocks& census_locks() {
  static auto* c = new CensusLocks();
  return *c;
}

// Changes ASCII letters only and keeps the length, so a position found in the lowered text also
// holds in the original; note_brindlow_refusal relies on that.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An absent, unreadable or unparsable file leaves the record as it was.
void load(BrindlowAccount& r, const std::filesystem::path& file, uint64_t now) {
  auto text = base::read_file_if_exists(file);
  if (!text || !*text) return;
  const auto j = nlohmann::json::parse(**text, nullptr, false);
  if (!j.is_object()) return;
  // Through the min, a stamp from the future has age 0 and is kept; the plain unsigned difference
  // would wrap and drop it.
  if (auto it = j.find("created"); it != j.end() && it->is_array())
    for (const auto& t : *it)
      if (t.is_number_unsigned() && now - std::min(now, t.get<uint64_t>()) < 7200) r.created.push_back(t.get<uint64_t>());
  std::sort(r.created.begin(), r.created.end());
  auto u = [&](const char* k) -> std::optional<uint64_t> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };
  if (!r.rate && j.value("kind", std::string()) == "rate" && u("limit") && u("at") && u("until")) {
    RateRecord rate;
    rate.limit = static_cast<uint32_t>(std::min<uint64_t>(*u("limit"), 4294967295ull));
    rate.at = *u("at");
    rate.until = *u("until");
    if (auto it = j.find("stated"); it != j.end() && it->is_boolean()) rate.stated = it->get<bool>();
    r.rate = rate;
  }
  if (j.value("window", std::string()) == "clock hour") r.clock_hour = true;
  if (auto it = j.find("ours"); it != j.end() && it->is_object())
    for (const auto& [id, tenant] : it->items())
      if (tenant.is_string()) r.ours.insert_or_assign(id, tenant.get<std::string>());
  if (auto until = u("uploads_until"); until && *until > now) {
    r.uploads_until = *until;
    auto it = j.find("uploads_why");
    r.uploads_why = it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
}

// The caller must hold the account lock. The record is marked as loaded before the file is read
// and whatever comes of it, so the file is looked for once per record.
BrindlowAccount& record_for(Accounts& a, std::string_view key) {
  auto it = a.records.find(key);
  if (it == a.records.end()) it = a.records.emplace(std::string(key), BrindlowAccount{}).first;
  if (!it->second.loaded) {
    it->second.loaded = true;
    if (const auto dir = backends_state_dir()) load(it->second, account_file(*dir, key), core::now_unix_secs());
  }
  return it->second;
}

// The last census and the followed jobs are not written, so they end with the process.
nlohmann::json to_file(const BrindlowAccount& r) {
  nlohmann::json j = nlohmann::json::object();
  j["created"] = r.created;
  if (r.rate) {
    j["at"] = r.rate->at;
    j["kind"] = "rate";
    j["limit"] = r.rate->limit;
    j["stated"] = r.rate->stated;
    j["until"] = r.rate->until;
  }
  if (r.uploads_why) {
    j["uploads_until"] = r.uploads_until;
    j["uploads_why"] = *r.uploads_why;
  }
  if (r.clock_hour) j["window"] = "clock hour";
  if (!r.ours.empty()) j["ours"] = r.ours;
  return j;  // nlohmann's object keeps its keys in byte order
}

uint64_t ceil_minutes(uint64_t secs) { return (secs + 59) / 60; }

}  // namespace detail_brindlow_account

uint64_t fnv1a64(std::string_view bytes) { return base::fnv1a64(bytes); }

// A changed address or key gives a record of its own. A key held in the entry goes in as its hash,
// otherwise the secret's name stands for it.
std::string account_key(std::string_view name, const config::Backend& entry) {
  const std::string root = config::backend_api_url(entry);
  if (entry.api_key) return fmt::format("{}|{}|key:{:016x}", name, root, fnv1a64(*entry.api_key));
  return fmt::format("{}|{}|secret:{}", name, root, entry.key_secret.value_or(""));
}

std::filesystem::path account_file(const std::filesystem::path& dir, std::string_view key) {
  return dir / fmt::format("brindlow-{:016x}.json", fnv1a64(key));
}

// f runs under a mutex that is not recursive, so it must not call with_account or account_census.
// save_account takes no lock and may be called from it. The reference must not be kept, since
// forget_brindlow_accounts destroys the records.
void with_account(std::string_view name, const config::Backend& entry,
                  const std::function<void(BrindlowAccount&)>& f) {
  auto& a = detail_brindlow_account::accounts();
  const std::string key = account_key(name, entry);
  std::lock_guard g(a.lock);
  f(detail_brindlow_account::record_for(a, key));
}

// A failed write is only reported on standard error; the record in memory stays in force.
void save_account(std::string_view name, const config::Backend& entry, const BrindlowAccount& record) {
  const auto dir = backends_state_dir();
  if (!dir) return;
  const auto file = account_file(*dir, account_key(name, entry));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (auto saved = seam::write_file_atomic(file, detail_brindlow_account::to_file(record).dump()); !saved)
    fmt::print(stderr, "{}: the account's jobs could not be kept in {} ({}); a restart counts them from the provider's "
                       "listing alone\n",
               name, file.string(), saved.error().to_string());
}

// The first second that still counts. At 7250 the clock hour gives 7200 and the rolling window
// 3651, which is 3600 seconds with the current one included.
uint64_t window_start(bool clock_hour, uint64_t now) {
  if (clock_hour) return now / 3600 * 3600;
  return now < 3599 ? 0 : now - 3599;
}

// 0 means no known limit, which is also the answer once the refusal is a day old. A limit that was
// only estimated is raised by a tenth, at least 1, after an hour: 50 becomes 55 and 5 becomes 6.
uint32_t learned_limit(const BrindlowAccount& record, uint64_t now) {
  if (!record.rate) return 0;
  const uint64_t age = now > record.rate->at ? now - record.rate->at : 0;
  if (age >= 86400) return 0;
  uint32_t limit = record.rate->limit;
  if (!record.rate->stated && age >= 3600) limit += std::max<uint32_t>(limit / 10, 1);
  return limit;
}

Result<CensusAnswer> account_census(std::string_view name, const config::Backend& entry, const MakeClient& make,
                                    const DescribeError& describe) {
  using namespace detail_brindlow_account;
  // A census stored after this moment is fresh to this caller, even if another thread asked for
  // it.
  const auto began = std::chrono::steady_clock::now();
  const std::string key = account_key(name, entry);
  // A fresh result is reused whether it succeeded or failed, so callers that waited behind a
  // failed request do not repeat it. An older one must be a success less than 5 s old.
  auto reuse = [&]() -> std::optional<Result<CensusResult>> {
    std::optional<Result<CensusResult>> out;
    with_account(name, entry, [&](BrindlowAccount& r) {
      if (!r.census) return;
      const bool fresh = r.census->at >= began;
      const auto* ok = std::get_if<CensusResult>(&r.census->result);
      if (fresh && !ok) out = Result<CensusResult>(fail(std::get<std::string>(r.census->result)));
      else if (ok && (fresh || std::chrono::steady_clock::now() - r.census->at < std::chrono::seconds(5))) out = *ok;
    });
    return out;
  };
  auto answer = [&](const CensusResult& c) {
    CensusAnswer a;
    with_account(name, entry, [&](BrindlowAccount& r) {
      const uint64_t now = core::now_unix_secs();
      uint32_t ours = 0;
      for (const std::string& id : c.active)
        if (r.followed.contains(id)) ++ours;
      // Leaves the account's jobs that are not followed here: 7 running, 3 of them followed, gives
      // 4.
      a.running = c.running > ours ? c.running - ours : 0;
      // Two hours are kept although a window spans one, because the estimate in
      // note_brindlow_refusal counts hours that ended up to an hour ago.
      std::erase_if(r.created, [&](uint64_t t) { return now >= t && now - t >= 7200; });
      const uint64_t start = window_start(r.clock_hour, now);
      const auto own = static_cast<uint32_t>(std::count_if(r.created.begin(), r.created.end(), [&](uint64_t t) { return t >= start; }));
      // The larger and not the sum, because the listing can also hold jobs created here: 12 of our
      // own against 9 listed gives 12.
      a.created = std::max(own, c.created);
    });
    return a;
  };
  if (auto got = reuse()) {
    if (!*got) return fail(std::move(got->error()));
    return answer(**got);
  }
  std::shared_ptr<std::mutex> lock;
  {
    auto& locks = census_locks();
    std::lock_guard g(locks.lock);
    auto& slot = locks.by_key[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  // One request at a time per account; the second look finds what another thread stored during the
  // wait. The account lock is taken inside this one, so the reverse order could deadlock.
  std::lock_guard single(*lock);
  if (auto got = reuse()) {
    if (!*got) return fail(std::move(got->error()));
    return answer(**got);
  }
  // Asked of the service, outside the account lock.
  std::variant<CensusResult, std::string> result;
  auto client = make();
  if (!client) {
    result = describe(client.error());
  } else {
    auto listed = list_jobs(*client, 100);
    if (!listed) {
      result = describe(listed.error());
    } else {
      bool clock = false;
      with_account(name, entry, [&](BrindlowAccount& r) { clock = r.clock_hour; });
      const uint64_t start_ms = window_start(clock, core::now_unix_secs()) * 1000;
      CensusResult c;
      for (const auto& job : *listed) {
        if (!job.is_object()) continue;
        // A conclusion or a completion time ends a job; any other counts as running, even without
        // an id to match it by.
        const bool concluded = job.contains("conclusion") && job["conclusion"].is_string() &&
                               !job["conclusion"].get<std::string>().empty();
        const bool completed = job.contains("completed_at") && !job["completed_at"].is_null();
        if (!concluded && !completed) {
          ++c.running;
          if (job.contains("job_id") && job["job_id"].is_string()) c.active.push_back(job["job_id"].get<std::string>());
        }
        std::optional<uint64_t> queued;
        if (job.contains("queued_at") && job["queued_at"].is_string())
          queued = parse_utc_millis(job["queued_at"].get<std::string>());
        // A job without a readable queue time is counted too, so the number errs on the high side.
        if (!queued || *queued >= start_ms) ++c.created;
      }
      result = std::move(c);
    }
  }
  // Failures are stored as well, stamped after the request, which makes them fresh to callers that
  // began waiting during it.
  with_account(name, entry, [&](BrindlowAccount& r) { r.census = Census{std::chrono::steady_clock::now(), result}; });
  if (const auto* text = std::get_if<std::string>(&result)) return fail(*text);
  return answer(std::get<CensusResult>(result));
}

// The exclusions go first: a message about uploads, sizes or concurrent jobs may also carry a 429,
// yet tells nothing of jobs created per hour.
bool is_creation_limit_text(std::string_view text) {
  const std::string low = detail_brindlow_account::lower(text);
  for (std::string_view no : {"context", "upload", "gib", "mib", "concurren", "running"})
    if (low.find(no) != std::string::npos) return false;
  for (std::string_view yes : {"http 429", "too many requests", "too many jobs", "rate limit", "rate-limit", "ratelimit",
                               "per hour", "an hour", "hourly", "creation limit", "creation quota"})
    if (low.find(yes) != std::string::npos) return true;
  return low.find("creates per") != std::string::npos;
}

// Unlike is_creation_limit_text, this accepts a 429 about concurrent jobs, while a bare mention of
// an hour is not enough.
bool is_rate_limit_text(std::string_view text) {
  const std::string low = detail_brindlow_account::lower(text);
  for (std::string_view no : {"context", "upload", "gib", "mib"})
    if (low.find(no) != std::string::npos) return false;
  for (std::string_view yes : {"http 429", "too many requests", "too many jobs", "rate limit", "rate-limit", "ratelimit",
                               "creation limit", "creation quota", "creates per"})
    if (low.find(yes) != std::string::npos) return true;
  return false;
}

Error note_brindlow_refusal(std::string_view name, const config::Backend& entry, const Error& error,
                            const core::RedactionSet& redaction, bool creating, const MakeClient& make,
                            const DescribeError& describe) {
  using namespace detail_brindlow_account;
  const BrindlowRefused* refused = brindlow_refusal(error);
  const bool transport = error.root().starts_with("cannot reach") || error.payload_as<Lost>();
  // 401 and 403 concern the credential and teach no limit, so they are only described.
  if ((!refused && !transport) || (refused && (refused->status == 401 || refused->status == 403)))
    return Error(describe(error));
  const std::string text = error.to_string();
  const std::string low = lower(text);
  const uint64_t now = core::now_unix_secs();
  if (const size_t at = low.find("context upload quota"); at != std::string::npos) {
    std::string why;
    // The reason is what follows the first colon after the phrase, without the closing remark and
    // full stops; with no colon it stays empty.
    if (const size_t colon = text.find(':', at); colon != std::string::npos) {
      std::string_view w = base::trim_unicode_space(std::string_view(text).substr(colon + 1));
      if (w.ends_with("(it was not counted)")) w.remove_suffix(std::string_view("(it was not counted)").size());
      w = base::trim_unicode_space(w);
      while (w.ends_with('.')) w.remove_suffix(1);
      why = std::string(w);
    }
    uint64_t until = now + 600;
    with_account(name, entry, [&](BrindlowAccount& r) {
      r.uploads_until = until;
      r.uploads_why = why;
      save_account(name, entry, r);
    });
    return Error(fmt::format("{}'s context upload budget is full ({}): it frees as uploads age out of its 7-day window; "
                             "asked again in {} min",
                             name, why, ceil_minutes(until - now)));
  }
  // With the status in front, a 429 is recognised even where the text does not say it.
  const std::string answer = fmt::format("HTTP {} {}", refused ? refused->status : 0, text);
  if (creating && is_creation_limit_text(answer)) {
    std::optional<uint32_t> stated;
    bool clock = false;
    // Reads the number right before the phrase. In 120 creates per clock hour the match starts at
    // the space, the walk back takes 120, and the window becomes the clock hour. A phrase without
    // digits before it or an hour after it is passed over.
    for (std::string_view phrase : {" creates per ", " creations per ", " jobs per "}) {
      const size_t at = low.find(phrase);
      if (at == std::string::npos || low.find("hour", at + phrase.size()) == std::string::npos) continue;
      size_t d = at;
      while (d > 0 && low[d - 1] >= '0' && low[d - 1] <= '9') --d;
      // More than 10 digits cannot fit 32 bits and are skipped before the conversion could
      // overflow.
      if (d == at || at - d > 10) continue;
      const uint64_t n = std::stoull(low.substr(d, at - d));
      if (n > 4294967295ull) continue;
      stated = static_cast<uint32_t>(n);
      clock = std::string_view(low).substr(at + phrase.size()).starts_with("clock hour");
      break;
    }
    uint32_t m = 0;
    // Asked before the account lock is taken, as the census takes it too. On failure m stays 0 and
    // the estimate rests on our own records.
    if (auto c = account_census(name, entry, make, describe)) m = c->created;
    with_account(name, entry, [&](BrindlowAccount& r) {
      if (stated) r.clock_hour = clock;
      std::erase_if(r.created, [&](uint64_t t) { return now >= t && now - t >= 7200; });
      const uint64_t start_r = window_start(r.clock_hour, now);
      std::vector<uint64_t> in_window;
      for (uint64_t t : r.created)
        if (t >= start_r) in_window.push_back(t);
      const auto s = static_cast<uint32_t>(in_window.size());
      RateRecord rate;
      rate.at = now;
      if (stated) {
        // A rolling window frees a place when its oldest creation is 3600 s old: oldest at 1000
        // and now 4000 gives 4600. front() is the oldest only while created is in ascending order.
        rate.until = r.clock_hour ? start_r + 3600 : std::max((s > 0 ? in_window.front() : now) + 3600, now + 1);
        // At least 1, because learned_limit returns 0 for no limit.
        rate.limit = std::max<uint32_t>(*stated, 1);
        rate.stated = true;
      } else {
        // Our oldest creation starts the window only if the census counted no more jobs than we
        // recorded; otherwise the hour is counted from now.
        const uint64_t start = r.clock_hour ? start_r : (s > 0 && s >= m ? in_window.front() : now);
        // A limit learned within the last hour is not lowered by another refusal.
        const uint32_t l = r.rate && now - std::min(now, r.rate->at) <= 3599 ? r.rate->limit : 0;
        uint32_t w = 0;
        // Finds the most creations recorded within one hour, over the hours ending at a creation
        // of the last 3600 s.
        for (uint64_t end : r.created) {
          if (now >= end && now - end >= 3600) continue;
          const auto n = static_cast<uint32_t>(std::count_if(r.created.begin(), r.created.end(), [&](uint64_t t) {
            return t <= end && end - t <= 3599;
          }));
          w = std::max(w, n);
        }
        // With m 40, s 38, w 45 and no earlier limit the estimate is 45.
        rate.limit = std::max({m, s, w, l, 1u});
        rate.until = std::max(start + 3600, now + 1);
        rate.stated = false;
      }
      r.rate = rate;
      save_account(name, entry, r);
    });
  }
  const std::string detail = core::redact_text(redaction, base::trim_unicode_space(text));
  return Error(fmt::format("{} {}: {}", name, refused ? "refused the job" : "could not start the job", detail));
}

// Takes only times ending in Z. For 1970-01-02T00:00:01.5Z the date and time give 86,401 s and the
// fraction 5 is padded to 500, so the result is 86,401,500.
std::optional<uint64_t> parse_utc_millis(std::string_view text) {
  if (!text.ends_with('Z')) return std::nullopt;
  text.remove_suffix(1);
  int64_t f[6] = {};
  const char seps[6] = {'-', '-', 'T', ':', ':', '\0'};
  size_t at = 0;
  uint64_t millis = 0;
  for (int i = 0; i < 6; ++i) {
    size_t end = at;
    if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
    const size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // The cap of 12 characters keeps the conversion within 64 bits.
    if (end == digits || end - at > 12) return std::nullopt;
    f[i] = std::stoll(std::string(text.substr(at, end - at)));
    at = end;
    if (i < 5) {
      if (at >= text.size() || text[at] != seps[i]) return std::nullopt;
      ++at;
    }
  }
  if (at < text.size()) {
    if (text[at] != '.') return std::nullopt;
    std::string frac(text.substr(at + 1));
    if (frac.empty() || frac.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // Pads or cuts to three digits, so 123456 becomes 123.
    frac.resize(3, '0');
    millis = std::stoull(frac);
  }
  const int64_t days = core::days_from_civil(f[0], f[1], f[2]);
  const int64_t secs = days * 86400 + f[3] * 3600 + f[4] * 60 + f[5];
  if (secs < 0) return std::nullopt;
  return static_cast<uint64_t>(secs) * 1000 + millis;
}

JobTimes job_times(const nlohmann::json& record) {
  auto at = [&](const char* k) -> std::optional<uint64_t> {
    if (!record.is_object() || !record.contains(k) || !record[k].is_string()) return std::nullopt;
    return parse_utc_millis(record[k].get<std::string>());
  };
  return JobTimes{at("submitted_at"), at("created_at"), at("started_at"), at("completed_at")};
}

// The files stay, so the next with_account loads the records again, without the followed jobs and
// the last census.
void forget_brindlow_accounts() {
  auto& a = detail_brindlow_account::accounts();
  std::lock_guard g(a.lock);
  a.records.clear();
}

}  // namespace halvorix::exec
