#pragma once
// All-or-nothing booking. A booking is first planned as a list of store
// steps (whole-file writes, closes, and appends of lines that carry their
// own id); the list is appended as one entry to the repo's journal,
// "bookings/{repo dir}/journal.log", and that one line made durable (one
// flush of the journal's data; of its folder too when the journal is new):
// from then on the booking is kept, and it reports once its steps are
// carried out. Its steps reach the disk afterwards, with one sync of their
// file system on the store's sync thread for every booking handed on by
// then, and only then is its entry dropped (the next booking or replay
// writes {"done": id} after it, or cuts the journal to nothing once no entry
// is pending). A process killed in
// between leaves the entry, and `replay_bookings` carries it out again:
// writes and closes are simply redone, an append is skipped when its line's
// id is already in its file as a whole line (a line cut short by a kill or a
// full disk does not count), and a capped series is written whole only
// when it still holds what it held when the booking was planned. A fact
// that cannot be appended never fails a booking (nor its replay); a write
// that goes with a fact (`after`) is done only when that fact's line is whole
// in its file. A journal entry cut short was never kept: nothing of it was
// carried out. The journals of one file per booking,
// "bookings/{repo dir}/{id}.json", that earlier daemons left are replayed
// the same way.
//
// Every booking and replay of the process runs under one checked lock
// (level 1300), so a replay never meets a journal still being carried out;
// the entries whose steps are still on their way to the disk are known to
// the process, and its replays leave them be.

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

// Appends the booking's entry to the repo's journal and makes it durable
// (one sync), carries the steps out in order, and hands them to the store's
// sync thread, which drops the entry once they are on disk. A failure is
// returned and leaves the entry for the next replay. The caller holds
// booking_lock().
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

// How bookings reach the disk; the two older forms are kept for the
// benchmark's side-by-side figures.
enum class BookingFlushes : uint8_t {
  journal_first,  // the journal's entry synced before it reports, its steps after (the default)
  both_before,    // a journal file synced, then every step at once, both before it reports
  left,           // a journal file, every file left to the store's sync thread
};
void set_booking_flushes(BookingFlushes how);

// For tests: a hook run before each store step of a booking or a replay
// (the journal's write and the dropping of its entry included, the latter on
// the store's sync thread), with the step's number from 0.
using BookingStepHook = void (*)(uint64_t step);
void set_booking_step_hook(BookingStepHook hook);

}  // namespace halvorix::daemon
