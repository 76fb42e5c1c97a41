#include "daemon/service/booking/booking_journal.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "forge/forge_helpers.hpp"
#include "store/disk_store.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_booking_journal {

std::atomic<BookingStepHook> step_hook{nullptr};
std::atomic<uint64_t> generation{0};
std::atomic<BookingFlushes> flushes{BookingFlushes::journal_first};

// The journal's or the steps' flush, unless bookings are left to the sync
// thread.
Status flush(std::optional<store::SyncBatch>& batch) {
  if (!batch) return ok();
  return batch->flush();
}

constexpr std::string_view kJournalLog = "journal.log";

// What the process knows of one repo's journal log.
struct LogState {
  std::set<std::string> pending;  // entries kept, their steps not yet on disk
  std::set<std::string> dropped;  // entries whose steps are on disk, not yet marked in the log
  bool taken_up = false;          // what an earlier process left in it was replayed
  bool entry_durable = false;     // the file's entry in its folder is on disk
};

// The journal logs by their file (or, in a store of no files, by store and
// key). Its lock is held around the journal's own reads and writes only.
bound::Guarded<std::map<std::string, LogState>>& logs() {
  static auto* g = new bound::Guarded<std::map<std::string, LogState>>(bound::leaf_lock_level);
  return *g;
}

std::string log_key(std::string_view repo) { return fmt::format("{}{}", booking_journal_dir(repo), kJournalLog); }

std::string log_identity(const seam::TenantStore& s, std::string_view key) {
  const std::string full = seam::tenant_key(s.tenant, key);
  if (auto path = store::disk_path_of(*s.store, full)) return path->string();
  return fmt::format("{}:{}", static_cast<const void*>(s.store.get()), full);
}

// One entry, and the mark of one dropped, as lines of the log.
std::string entry_line(std::string_view id, std::string_view repo, const std::vector<BookingStep>& steps);
std::string done_line(std::string_view id) { return nlohmann::json{{"done", std::string(id)}}.dump(); }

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

nlohmann::json journal_json(std::string_view repo, const std::vector<BookingStep>& steps) {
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
  return j;
}

std::string encode_journal(std::string_view repo, const std::vector<BookingStep>& steps) {
  return journal_json(repo, steps).dump();
}

std::string entry_line(std::string_view id, std::string_view repo, const std::vector<BookingStep>& steps) {
  nlohmann::json j = journal_json(repo, steps);
  j["booking"] = std::string(id);
  return j.dump();
}

Result<std::vector<BookingStep>> decode_journal_json(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("steps") || !j.at("steps").is_array())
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

Result<std::vector<BookingStep>> decode_journal(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("a booking journal does not read");
  return decode_journal_json(j);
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

void set_booking_flushes(BookingFlushes how) { detail_booking_journal::flushes.store(how, std::memory_order_relaxed); }

void set_booking_step_hook(BookingStepHook hook) {
  detail_booking_journal::step_hook.store(hook, std::memory_order_release);
}

uint64_t booking_generation() { return detail_booking_journal::generation.load(std::memory_order_acquire); }

BookingChanges::~BookingChanges() { detail_booking_journal::generation.fetch_add(1, std::memory_order_acq_rel); }

namespace detail_booking_journal {

// Carries the steps out in order, as a booking does.
Status carry_out_steps(const seam::TenantStore& s, const std::vector<BookingStep>& steps, uint64_t& n) {
  for (size_t i = 0; i < steps.size();) {
    before_step(n);
    // Lines for one file that follow each other go in one append.
    const size_t end = appends_together(steps, i);
    auto done = end > i + 1 ? append_together(s, steps, i, end) : carry_out_step(s, steps[i], false);
    if (!done) return fail(std::move(done.error()).context(fmt::format("booking `{}`", steps[i].key)));
    i = std::max(end, i + 1);
  }
  return ok();
}

// The older form: a journal file of its own, flushed before the steps, and
// the steps flushed at once before the booking reports (or every file left
// to the sync thread).
Status carry_out_with_journal_file(const seam::TenantStore& s, std::string_view repo,
                                   const std::vector<BookingStep>& steps, bool flushed) {
  const std::string journal = fmt::format("{}{}.json", booking_journal_dir(repo), core::new_unique_id());
  std::optional<store::SyncBatch> batch;
  if (flushed) batch.emplace();
  uint64_t n = 0;
  before_step(n);
  HX_TRY(seam::store_write(s, journal, encode_journal(repo, steps)));
  HX_TRY(flush(batch));
  HX_TRY(carry_out_steps(s, steps, n));
  HX_TRY(flush(batch));
  before_step(n);
  return store::close_record(s, journal);
}

// Writes out what the process dropped of the log: the log cut to nothing
// when no entry is pending (`cut`: whatever it holds), else a mark for each
// entry dropped (and each of `more`). Cut in place where the store has files;
// elsewhere written anew, a new file whose folder entry is not on disk yet.
// Nothing of it waits for the disk: an entry found again is carried out again
// to the same end. Called under the logs' lock, by bookings and replays only
// (never from the sync thread, which writes nothing of its own).
Status tidy_log(const seam::TenantStore& s, const std::string& key, LogState& st, const std::vector<std::string>& more,
                bool cut) {
  if (st.dropped.empty() && more.empty() && !cut) return ok();
  store::SyncBatch unflushed;
  Status done = ok();
  if (st.pending.empty()) {
    auto in_place = store::truncate_in_place(*s.store, seam::tenant_key(s.tenant, key));
    if (!in_place) {
      done = fail(std::move(in_place.error()));
    } else if (!*in_place) {
      done = seam::store_write(s, key, "");
      st.entry_durable = false;
    }
  } else {
    for (const std::string& id : st.dropped)
      if (done) done = seam::store_append(s, key, done_line(id));
    for (const std::string& id : more)
      if (done) done = seam::store_append(s, key, done_line(id));
  }
  unflushed.forget();
  if (done) st.dropped.clear();
  return done;
}

// Carries out the entries of a journal log that are neither marked dropped
// nor known to this process (on their way to the disk, or there), then cuts
// the log to nothing when nothing of it is pending, or marks them dropped.
// Gives how many it carried out. The caller holds booking_lock(), so no
// booking appends meanwhile.
Result<uint64_t> replay_log(const seam::TenantStore& s, const std::string& key, const std::string& ident) {
  std::string text;
  std::set<std::string> known;
  {
    auto held = logs().lock();
    LogState& st = (*held)[ident];
    HX_ASSIGN(auto bytes, seam::store_read(s, key));
    if (!bytes || bytes->empty()) {
      st.taken_up = true;
      st.dropped.clear();
      return uint64_t{0};
    }
    text = std::move(*bytes);
    known = st.pending;
    known.insert(st.dropped.begin(), st.dropped.end());
  }
  std::set<std::string> marked;
  std::vector<std::pair<std::string, std::vector<BookingStep>>> entries;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line = std::string_view(text).substr(from, nl - from);
    from = nl + 1;
    // A line cut short by a kill was never kept.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    if (j.contains("done") && j.at("done").is_string()) {
      marked.insert(j.at("done").get<std::string>());
      continue;
    }
    if (!j.contains("booking") || !j.at("booking").is_string()) continue;
    auto steps = decode_journal_json(j);
    if (!steps) {
      store::warn_unreadable_once(s, key, steps.error());
      continue;
    }
    entries.emplace_back(j.at("booking").get<std::string>(), std::move(*steps));
  }
  std::erase_if(entries, [&](const auto& e) { return marked.contains(e.first) || known.contains(e.first); });
  if (!entries.empty()) {
    std::optional<store::SyncBatch> batch;
    if (flushes.load(std::memory_order_relaxed) != BookingFlushes::left) batch.emplace();
    uint64_t n = 0;
    for (const auto& [id, steps] : entries)
      for (const BookingStep& step : steps) {
        before_step(n);
        HX_TRY(carry_out_step(s, step, true));
      }
    HX_TRY(flush(batch));
    before_step(n);
  }
  std::vector<std::string> replayed;
  for (const auto& [id, steps] : entries) replayed.push_back(id);
  auto held = logs().lock();
  LogState& st = (*held)[ident];
  st.taken_up = true;
  HX_TRY(tidy_log(s, key, st, replayed, true));
  return uint64_t{entries.size()};
}

// Once the steps of entry `id` are on disk (or could not be flushed), on the
// store's sync thread: it is no longer pending and, on disk, dropped; the
// next booking or replay marks it so in the log. Not on disk, the entry
// stays for a replay, which writes and flushes the steps again.
void drop_entry(const std::string& ident, const std::string& id, const Status& flushed, uint64_t n) {
  before_step(n);
  auto held = logs().lock();
  LogState& st = (*held)[ident];
  st.pending.erase(id);
  if (flushed) st.dropped.insert(id);
}

}  // namespace detail_booking_journal

Status carry_out_booking(const seam::TenantStore& s, std::string_view repo, const std::vector<BookingStep>& steps) {
  using namespace detail_booking_journal;
  const BookingChanges changes;
  const BookingFlushes how = flushes.load(std::memory_order_relaxed);
  if (how != BookingFlushes::journal_first)
    return carry_out_with_journal_file(s, repo, steps, how == BookingFlushes::both_before);
  const std::string key = log_key(repo);
  const std::string ident = log_identity(s, key);
  const std::string id = core::new_unique_id();
  // What an earlier process left in the log is carried out before anything
  // is added to it.
  bool taken_up = false;
  {
    auto held = logs().lock();
    taken_up = (*held)[ident].taken_up;
  }
  if (!taken_up) HX_TRY(replay_log(s, key, ident));
  uint64_t n = 0;
  before_step(n);
  // The entry, durable in one sync: the booking is kept from here on.
  {
    auto held = logs().lock();
    LogState& st = (*held)[ident];
    HX_TRY(tidy_log(s, key, st, {}, false));
    HX_ASSIGN(const bool there, seam::store_exists(s, key));
    if (!there) st.entry_durable = false;
    store::SyncBatch entry;
    HX_TRY(seam::store_append(s, key, entry_line(id, repo, steps)));
    HX_TRY(entry.flush_each(!st.entry_durable));
    st.entry_durable = true;
    st.pending.insert(id);
  }
  store::SyncBatch written;
  if (Status done = carry_out_steps(s, steps, n); !done) {
    // Left for the next replay, which carries it out whole.
    logs().lock()->at(ident).pending.erase(id);
    return done;
  }
  // The steps go to the disk after it reports; its entry goes once they are
  // there.
  written.flush_later([ident, id, n](const Status& flushed) { drop_entry(ident, id, flushed, n); });
  return ok();
}

Result<uint64_t> replay_bookings(const seam::TenantStore& s, std::string_view repo) {
  using namespace detail_booking_journal;
  auto held = booking_lock().lock();
  const BookingChanges changes;
  const std::string dir = repo.empty() ? std::string("bookings/") : booking_journal_dir(repo);
  HX_ASSIGN(auto keys, store::list_record_keys(s, dir));
  uint64_t done = 0;
  for (const std::string& key : keys) {
    if (key.ends_with(fmt::format("/{}", kJournalLog))) {
      HX_ASSIGN(const uint64_t replayed, replay_log(s, key, log_identity(s, key)));
      done += replayed;
      continue;
    }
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
    if (flushes.load(std::memory_order_relaxed) != BookingFlushes::left) batch.emplace();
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
