#pragma once
// All-or-nothing booking. A booking is first planned as a list of store
// steps (whole-file writes, closes, and appends of lines that carry their
// own id); the list is written as one journal file
// "bookings/{repo dir}/{id}.json" (its rename is the booking's commit
// point), then carried out, then the journal is removed. A process killed in
// between leaves the journal, and `replay_bookings` carries it out again:
// writes and closes are simply redone, an append is skipped when its line's
// id is already in its file as a whole line (a line cut short by a kill or a
// full disk does not count), and a capped series is written whole only
// when it still holds what it held when the booking was planned. A fact
// that cannot be appended never fails a booking (nor its replay); a write
// that goes with a fact (`after`) is done only when that fact's line is whole
// in its file.
//
// Every booking and replay of the process runs under one checked lock
// (level 1300), so a replay never meets a journal still being carried out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bound/checked_lock.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct BookingStep {
  enum class Kind : uint8_t {
    write,   // key, bytes; with `after`, only when the fact `id` is whole in that file
    close,   // key: removed, or "null" when removal fails
    remove,  // key: removed, failures dropped
    usage,   // a usage ledger line; `id` names it in `key`
    fact,    // a facts-log line; `id` names it; appended to its day (and known day)
    series,  // a capped series: `bytes` whole, when the file still holds `before`
  };
  Kind kind = Kind::write;
  std::string key;
  std::string bytes;
  std::string id;
  std::optional<std::string> before;  // series: the file's bytes when planned (none: no file)
  std::string after;                  // write: the facts file that must hold fact `id` first
};

// The lock every booking and replay of the process holds.
bound::CheckedMutex& booking_lock();

// "bookings/{repo dir}/".
std::string booking_journal_dir(std::string_view repo);

// The journal's text: compact JSON {"repo", "steps": [{"do", "key", "bytes",
// "id", "before", "after"}]}, bytes that are not UTF-8 in base64 under "bytes64" and
// "before64".
std::string booking_journal_text(std::string_view repo, const std::vector<BookingStep>& steps);

// Writes the journal and flushes it to disk, carries the steps out in
// order, flushes them all at once, then removes the journal: two syncs a
// booking, however many results it holds, and nothing counts as booked
// before the second has returned. A failure is returned and leaves the
// journal for the next replay. The caller holds booking_lock().
Status carry_out_booking(const seam::TenantStore& store, std::string_view repo,
                         const std::vector<BookingStep>& steps);

// A count of the changes made to booked verdicts in this process: it moves
// once a booking, a replay or a forgotten verdict has written the store, so
// a reader that took the count before its reads and finds it unchanged later
// may keep what it read.
uint64_t booking_generation();
// Moves the count when it goes out of scope (after the writes).
struct BookingChanges {
  BookingChanges() = default;
  BookingChanges(const BookingChanges&) = delete;
  BookingChanges& operator=(const BookingChanges&) = delete;
  ~BookingChanges();
};

// Carries out every journal left under the repo (all repos when empty);
// gives the number carried out. Takes booking_lock().
Result<uint64_t> replay_bookings(const seam::TenantStore& store, std::string_view repo = {});

// For the benchmark's side-by-side figures: off, bookings are not flushed
// and every file they write is left to the store's sync thread, as bookings
// were before they were flushed whole (on by default).
void set_booking_flushes(bool on);

// For tests: a hook run before each store step of a booking or a replay
// (the journal's write and removal included), with the step's number from 0.
using BookingStepHook = void (*)(uint64_t step);
void set_booking_step_hook(BookingStepHook hook);

}  // namespace halvorix::daemon
