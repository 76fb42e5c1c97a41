/*
 * Turns a judged move, a batch of usage records or a lone verdict into an ordered list of store
 * steps and hands it to `carry_out_booking`. Each `book_` function takes the booking lock before
 * it builds the list and keeps it until the list is carried out, since some steps depend on what
 * the store held when they were built. `verdict_booking_steps` takes no lock itself. Input checks
 * return before the carrying out starts, so a refused booking hands over no steps.
 */
#include "daemon/service/booking/booking.hpp"

#include <cmath>
#include <map>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/usage_facts.hpp"
#include "core/usage_ledger.hpp"
#include "core/failure_classify.hpp"
#include "core/verdict_facts.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_booking {

BookingStep write_step(std::string key, std::string bytes) {
  BookingStep s;
  s.kind = BookingStep::Kind::write;
  s.key = std::move(key);
  s.bytes = std::move(bytes);
  return s;
}

BookingStep close_step(std::string key) {
  BookingStep s;
  s.kind = BookingStep::Kind::close;
  s.key = std::move(key);
  return s;
}

// The day file comes from the fact's own `at` and not from the time of booking, so a late fact
// lands in an earlier day.
BookingStep fact_step(const core::Fact& f) {
  BookingStep s;
  s.kind = BookingStep::Kind::fact;
  s.key = core::facts_day_key(core::format_day(f.at));
  s.bytes = core::write_fact_line(f);
  s.id = f.id;
  return s;
}

// Stops at the top instead of wrapping round; with a plain sum a huge time plus 60 would become
// small and look long past.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The usage records as ledger lines, then their facts.
void usage_steps(const std::vector<core::Record>& usage, std::vector<BookingStep>& steps) {
  const uint64_t now = core::now_unix_secs();
  for (const core::Record& r : usage) {
    BookingStep line;
    line.kind = BookingStep::Kind::usage;
    line.key = core::usage_day_key(core::format_day(r.started));
    line.bytes = core::write_usage_record(r);
    line.id = r.id;
    steps.push_back(std::move(line));
  }
  for (const core::Record& r : usage)
    for (core::Fact& f : core::usage_record_facts(r)) {
      // A fact booked more than 60 seconds after its known time is stamped with the present time.
      // With now at 1000, a known time of 930 gives 990 and is stamped, while 940 gives 1000 and
      // is left alone.
      if (now > add_sat(core::fact_known_time(f), 60)) f.known_at = now;
      steps.push_back(fact_step(f));
    }
}

Status refuse_other_tenants(const seam::TenantStore& s, const std::vector<core::Record>& usage) {
  for (const core::Record& r : usage)
    if (r.tenant != s.tenant) return fail("a record of tenant {} in {}'s meter", r.tenant, s.tenant);
  return ok();
}

}  // namespace detail_booking

std::vector<BookingStep> verdict_booking_steps(const seam::TenantStore& s, const MoveVerdict& v) {
  using namespace detail_booking;
  std::vector<BookingStep> steps;
  // 1.-2. The file and the verdict it holds now (one that does not read is
  // no verdict).
  const std::string key = verdict_file_path(v.repo, v.commit, v.config);
  std::optional<MoveVerdict> previous;
  if (auto got = read_move_verdict(s, key); got) previous = std::move(*got);

  // 3. Facts, unless this repeats a booking of the same time.
  if (!previous || previous->at != v.at) {
    // Only a change from red to green adds correction facts, and they come before the new
    // verdict's own; green to red books just the latter.
    if (previous && !previous->green && v.green)
      for (const core::Fact& f : core::correction_facts(core::live_verdict_fact(*previous), core::live_verdict_fact(v), "live"))
        steps.push_back(fact_step(f));
    for (const core::Fact& f : core::move_verdict_facts(v, "live", "exact", false)) steps.push_back(fact_step(f));
  }
  // 4. The verdict file.
  steps.push_back(write_step(key, core::write_move_verdict(v)));
  // 5. Its index entries.
  for (IndexKind kind : kIndexKinds) steps.push_back(write_step(verdict_index_entry(v, key, kind), key));
  // 6. The entries of the verdict it replaces that are not the new ones.
  if (previous)
    for (IndexKind kind : kIndexKinds) {
      // An entry whose name is unchanged was written again in step 5, so closing it here would hit
      // the new entry.
      const std::string old = verdict_index_entry(*previous, key, kind);
      if (old != verdict_index_entry(v, key, kind)) steps.push_back(close_step(old));
    }
  // 7.-9. Pointers.
  if (!v.tree.empty()) steps.push_back(write_step(tree_pointer_key(v.repo, v.tree, v.config), v.commit));
  const std::string pointer = fmt::format("{} {}", v.commit, v.config);
  steps.push_back(write_step(head_pointer_key(v.repo, v.head), pointer));
  steps.push_back(write_step(headmove_pointer_key(v.repo, v.head, v.from, v.to), pointer));
  return steps;
}

Status book_judged_move(const seam::TenantStore& s, const JudgedMoveBooking& b) {
  using namespace detail_booking;
  HX_TRY(refuse_other_tenants(s, b.usage));
  // Tested ahead of the lock and of any step, so one infinite or NaN duration refuses the whole
  // booking.
  for (const StoredCheckResult& r : b.results)
    if (!std::isfinite(r.outcome.secs))
      return fail("the result of `{}` has no finite duration ({}), so it is not stored", r.key,
                  store::format_decimal(r.outcome.secs));

  auto held = booking_lock().lock();
  std::vector<BookingStep> steps;
  // The checks' results and their durations.
  for (const StoredCheckResult& r : b.results) {
    steps.push_back(write_step(fmt::format("logs/{}.log", r.key), r.log));
    // An earlier confirmation is taken away ahead of the new outcome and written again only if
    // this result is confirmed, so it cannot vouch for a result it was not given for.
    BookingStep unconfirm;
    unconfirm.kind = BookingStep::Kind::remove;
    unconfirm.key = fmt::format("confirmed/{}", r.key);
    steps.push_back(std::move(unconfirm));
    steps.push_back(write_step(fmt::format("results/{}.json", r.key), store::encode_outcome(r.outcome)));
    if (r.confirmed) steps.push_back(write_step(fmt::format("confirmed/{}", r.key), "1"));
  }
  // Each result's duration series: its own, and the others it names.
  auto duration_keys = [](const StoredCheckResult& r) {
    std::vector<std::string> keys;
    // Without its own key a result adds to no series, and the other names it carries are passed
    // over.
    if (r.duration_key.empty()) return keys;
    keys.push_back(store::durations_key(r.duration_key));
    for (const std::string& k : r.more_duration_keys) keys.push_back(store::durations_key(k));
    return keys;
  };
  std::map<std::string, std::optional<std::string>> series;  // as each stands before this booking
  for (const StoredCheckResult& r : b.results)
    for (const std::string& key : duration_keys(r)) {
      auto [it, fresh] = series.try_emplace(key);
      if (fresh) {
        HX_ASSIGN(it->second, seam::store_read(s, key));
      }
    }
  std::map<std::string, std::string> grown;
  for (const StoredCheckResult& r : b.results)
    for (const std::string& key : duration_keys(r)) {
      auto g = grown.find(key);
      // Builds on the text grown so far, not the stored one: if results of 2 and 3 seconds share a
      // key, the second append must see the first or the 2 would be lost.
      const std::string now = g != grown.end() ? g->second : series[key].value_or("");
      grown[key] = store::capped_append(now, store::format_decimal(r.outcome.secs));
    }
  for (auto& [key, bytes] : grown) {
    BookingStep step;
    step.kind = BookingStep::Kind::series;
    step.key = key;
    step.bytes = bytes;
    step.before = series[key];
    steps.push_back(std::move(step));
  }
  usage_steps(b.usage, steps);
  for (const core::Fact& f : b.facts) steps.push_back(fact_step(f));
  for (const JudgedMoveBooking::FileWrite& w : b.writes) {
    if (!seam::is_store_key(w.key)) return fail("`{}` is not a store key", w.key);
    BookingStep step = write_step(w.key, w.bytes);
    if (w.after_fact) {
      // `after_fact` is a position in `b.facts`: with two facts, 0 and 1 are accepted and 2 is
      // refused. The step then carries that fact's id and day file, which ties the write to it.
      if (*w.after_fact >= b.facts.size()) return fail("`{}` goes with a fact the booking does not hold", w.key);
      const core::Fact& f = b.facts[*w.after_fact];
      step.id = f.id;
      step.after = core::facts_day_key(core::format_day(f.at));
    }
    steps.push_back(std::move(step));
  }
  // The verdict's steps go last, behind the results, usage and facts of the same booking.
  for (BookingStep& step : verdict_booking_steps(s, b.verdict)) steps.push_back(std::move(step));
  return carry_out_booking(s, b.verdict.repo, steps);
}

Status book_usage_with(const seam::TenantStore& s, std::string_view repo, const std::vector<core::Record>& usage,
                       const std::string& key, const std::string& bytes) {
  using namespace detail_booking;
  HX_TRY(refuse_other_tenants(s, usage));
  if (!seam::is_store_key(key)) return fail("`{}` is not a store key", key);
  auto held = booking_lock().lock();
  std::vector<BookingStep> steps;
  usage_steps(usage, steps);
  // The caller's file stands behind the usage lines and facts it goes with.
  steps.push_back(write_step(key, bytes));
  return carry_out_booking(s, repo, steps);
}

Status book_move_verdict(const seam::TenantStore& s, const MoveVerdict& v) {
  auto held = booking_lock().lock();
  return carry_out_booking(s, v.repo, verdict_booking_steps(s, v));
}

}  // namespace halvorix::daemon
