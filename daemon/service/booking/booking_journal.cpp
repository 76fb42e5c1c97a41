#include "daemon/service/booking/booking_journal.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "forge/forge_helpers.hpp"
#include "store/disk_store.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_booking_journal {

std::atomic<BookingStepHook> step_hook{nullptr};
std::atomic<uint64_t> generation{0};
std::atomic<bool> flushes{true};

// The journal's or the steps' flush, unless bookings are left to the sync
// thread.
Status flush(std::optional<store::SyncBatch>& batch) {
  if (!batch) return ok();
  return batch->flush();
}

void before_step(uint64_t& n) {
  if (auto hook = step_hook.load(std::memory_order_acquire)) hook(n);
  ++n;
}

constexpr std::string_view kind_word(BookingStep::Kind k) {
  switch (k) {
    case BookingStep::Kind::write: return "write";
    case BookingStep::Kind::close: return "close";
    case BookingStep::Kind::remove: return "remove";
    case BookingStep::Kind::usage: return "usage";
    case BookingStep::Kind::fact: return "fact";
    case BookingStep::Kind::series: return "series";
  }
  return "write";
}

std::optional<BookingStep::Kind> kind_of(std::string_view w) {
  for (auto k : {BookingStep::Kind::write, BookingStep::Kind::close, BookingStep::Kind::remove,
                 BookingStep::Kind::usage, BookingStep::Kind::fact, BookingStep::Kind::series})
    if (kind_word(k) == w) return k;
  return std::nullopt;
}

// Bytes as a JSON member: text when it is UTF-8, else base64 under "<name>64".
void put_bytes(nlohmann::json& j, const char* name, std::string_view bytes) {
  if (base::utf8_valid(bytes)) j[name] = std::string(bytes);
  else j[std::string(name) + "64"] = forge::base64_encode(bytes);
}

Result<std::optional<std::string>> get_bytes(const nlohmann::json& j, const std::string& name) {
  if (j.contains(name) && j.at(name).is_string()) return std::optional<std::string>(j.at(name).get<std::string>());
  if (j.contains(name + "64") && j.at(name + "64").is_string()) {
    auto decoded = forge::base64_decode(j.at(name + "64").get<std::string>());
    if (!decoded) return fail("a booking journal holds bytes that are not base64");
    return std::optional<std::string>(std::move(*decoded));
  }
  return std::optional<std::string>{};
}

std::string encode_journal(std::string_view repo, const std::vector<BookingStep>& steps) {
  nlohmann::json j;
  j["repo"] = std::string(repo);
  nlohmann::json list = nlohmann::json::array();
  for (const BookingStep& s : steps) {
    nlohmann::json e;
    e["do"] = kind_word(s.kind);
    e["key"] = s.key;
    if (!s.bytes.empty()) put_bytes(e, "bytes", s.bytes);
    if (!s.id.empty()) e["id"] = s.id;
    if (s.before) put_bytes(e, "before", *s.before);
    if (!s.after.empty()) e["after"] = s.after;
    list.push_back(std::move(e));
  }
  j["steps"] = std::move(list);
  return j.dump();
}

Result<std::vector<BookingStep>> decode_journal(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("steps") || !j.at("steps").is_array())
    return fail("a booking journal does not read");
  std::vector<BookingStep> steps;
  for (const nlohmann::json& e : j.at("steps")) {
    if (!e.is_object() || !e.contains("do") || !e.at("do").is_string() || !e.contains("key") ||
        !e.at("key").is_string())
      return fail("a booking journal holds a step that does not read");
    auto kind = kind_of(e.at("do").get<std::string>());
    if (!kind) return fail("a booking journal holds an unknown step `{}`", e.at("do").get<std::string>());
    BookingStep s;
    s.kind = *kind;
    s.key = e.at("key").get<std::string>();
    if (!seam::is_store_key(s.key)) return fail("a booking journal names `{}`, which is not a store key", s.key);
    HX_ASSIGN(auto bytes, get_bytes(e, "bytes"));
    s.bytes = bytes.value_or("");
    if (e.contains("id") && e.at("id").is_string()) s.id = e.at("id").get<std::string>();
    HX_ASSIGN(s.before, get_bytes(e, "before"));
    if (e.contains("after") && e.at("after").is_string()) {
      s.after = e.at("after").get<std::string>();
      if (!seam::is_store_key(s.after))
        return fail("a booking journal names `{}`, which is not a store key", s.after);
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

// Whether a whole line beginning {"id":<id>, is in the text: one that reads
// as JSON to its end. A line cut short by a kill or a full disk holds only a
// prefix of its record and does not count: the record is appended again (on
// a line of its own, as the store's append starts one after a cut line).
bool holds_line_with_id(std::string_view text, std::string_view id) {
  const std::string head = fmt::format("{{\"id\":{},", nlohmann::json(std::string(id)).dump());
  for (size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    std::string_view line = text.substr(at, text.find('\n', at) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nlohmann::json::accept(line)) return true;
  }
  return false;
}

Result<bool> key_holds_id(const seam::TenantStore& s, std::string_view key, std::string_view id) {
  HX_ASSIGN(auto bytes, seam::store_read(s, key));
  return bytes && holds_line_with_id(*bytes, id);
}

Status carry_out_step(const seam::TenantStore& s, const BookingStep& step, bool replay) {
  using K = BookingStep::Kind;
  switch (step.kind) {
    case K::write:
      if (!step.after.empty()) {
        // Written only once the fact it goes with is in the log.
        auto there = key_holds_id(s, step.after, step.id);
        if (!there || !*there) return ok();
      }
      return seam::store_write(s, step.key, step.bytes);
    case K::close:
      return store::close_record(s, step.key);
    case K::remove:
      (void)seam::store_remove(s, step.key);
      return ok();
    case K::usage: {
      if (replay) {
        HX_ASSIGN(bool there, key_holds_id(s, step.key, step.id));
        if (there) return ok();
      }
      return seam::store_append(s, step.key, step.bytes);
    }
    case K::fact: {
      // A fact that cannot be appended never fails a booking.
      auto f = core::parse_fact_line(step.bytes);
      if (!f) return ok();
      // Replayed, its line goes to each of its day files that does not hold
      // it whole yet.
      if (replay) (void)core::append_fact_once(s, *f);
      else (void)core::append_fact(s, *f);
      return ok();
    }
    case K::series: {
      if (replay) {
        HX_ASSIGN(auto now, seam::store_read(s, step.key));
        // Written already, or changed by a later writer since: left alone.
        if (now != step.before) return ok();
      }
      return seam::store_write(s, step.key, step.bytes);
    }
  }
  return ok();
}

// The end of the run of appends from `i` that can go as one: usage lines of
// one file, or facts of one day.
size_t appends_together(const std::vector<BookingStep>& steps, size_t i) {
  const BookingStep& first = steps[i];
  if (first.kind != BookingStep::Kind::usage && first.kind != BookingStep::Kind::fact) return i + 1;
  size_t j = i;
  while (j < steps.size() && steps[j].kind == first.kind && steps[j].key == first.key) ++j;
  return j;
}

Status append_together(const seam::TenantStore& s, const std::vector<BookingStep>& steps, size_t from, size_t to) {
  if (steps[from].kind == BookingStep::Kind::usage) {
    std::string lines;
    for (size_t k = from; k < to; ++k) {
      if (k > from) lines.push_back('\n');
      lines += steps[k].bytes;
    }
    return seam::store_append(s, steps[from].key, lines);
  }
  // A fact that cannot be appended never fails a booking.
  std::vector<core::Fact> facts;
  for (size_t k = from; k < to; ++k)
    if (auto f = core::parse_fact_line(steps[k].bytes)) facts.push_back(std::move(*f));
  (void)core::append_facts(s, facts);
  return ok();
}

}  // namespace detail_booking_journal

bound::CheckedMutex& booking_lock() {
  static bound::CheckedMutex mu(1300);
  return mu;
}

std::string booking_journal_dir(std::string_view repo) {
  return fmt::format("bookings/{}/", store::repo_record_dir(repo));
}

std::string booking_journal_text(std::string_view repo, const std::vector<BookingStep>& steps) {
  return detail_booking_journal::encode_journal(repo, steps);
}

void set_booking_flushes(bool on) { detail_booking_journal::flushes.store(on, std::memory_order_relaxed); }

void set_booking_step_hook(BookingStepHook hook) {
  detail_booking_journal::step_hook.store(hook, std::memory_order_release);
}

uint64_t booking_generation() { return detail_booking_journal::generation.load(std::memory_order_acquire); }

BookingChanges::~BookingChanges() { detail_booking_journal::generation.fetch_add(1, std::memory_order_acq_rel); }

Status carry_out_booking(const seam::TenantStore& s, std::string_view repo, const std::vector<BookingStep>& steps) {
  using namespace detail_booking_journal;
  const BookingChanges changes;
  const std::string journal = fmt::format("{}{}.json", booking_journal_dir(repo), core::new_unique_id());
  // The journal and the steps are made durable in two flushes, whatever the
  // booking's size: the journal before any step, so that a booking cut off
  // by a crash is completed by its replay; then every step at once, before
  // the booking counts as booked.
  std::optional<store::SyncBatch> batch;
  if (flushes.load(std::memory_order_relaxed)) batch.emplace();
  uint64_t n = 0;
  before_step(n);
  HX_TRY(seam::store_write(s, journal, encode_journal(repo, steps)));
  HX_TRY(flush(batch));
  for (size_t i = 0; i < steps.size();) {
    before_step(n);
    // Lines for one file that follow each other go in one append.
    const size_t end = appends_together(steps, i);
    auto done = end > i + 1 ? append_together(s, steps, i, end) : carry_out_step(s, steps[i], false);
    if (!done) return fail(std::move(done.error()).context(fmt::format("booking `{}`", steps[i].key)));
    i = std::max(end, i + 1);
  }
  HX_TRY(flush(batch));
  before_step(n);
  // Its removal need not wait for the disk: a journal found again is
  // carried out again to the same end.
  return store::close_record(s, journal);
}

Result<uint64_t> replay_bookings(const seam::TenantStore& s, std::string_view repo) {
  using namespace detail_booking_journal;
  auto held = booking_lock().lock();
  const BookingChanges changes;
  const std::string dir = repo.empty() ? std::string("bookings/") : booking_journal_dir(repo);
  HX_ASSIGN(auto keys, store::list_record_keys(s, dir));
  uint64_t done = 0;
  for (const std::string& key : keys) {
    if (!key.ends_with(".json")) continue;
    HX_ASSIGN(auto bytes, seam::store_read(s, key));
    if (!bytes) continue;
    if (store::is_tombstone(*bytes)) {
      (void)seam::store_remove(s, key);
      continue;
    }
    auto steps = decode_journal(*bytes);
    if (!steps) {
      // A journal that does not read was never committed whole: nothing of
      // it was carried out.
      store::warn_unreadable_once(s, key, steps.error());
      continue;
    }
    std::optional<store::SyncBatch> batch;
    if (flushes.load(std::memory_order_relaxed)) batch.emplace();
    uint64_t n = 0;
    for (const BookingStep& step : *steps) {
      before_step(n);
      HX_TRY(carry_out_step(s, step, true));
    }
    HX_TRY(flush(batch));
    before_step(n);
    HX_TRY(store::close_record(s, key));
    ++done;
  }
  return done;
}

}  // namespace halvorix::daemon
