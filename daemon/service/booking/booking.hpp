#pragma once
// Booking check results and run records: what the daemon keeps once the
// checks of a move have been judged. It owns the booked move verdicts with
// their index and pointer files (verdict_files.hpp, verdict_index.hpp), and
// the booking of a judged move as one all-or-nothing step
// (booking_journal.hpp): the stored results and durations of its checks,
// its usage records, the facts of its runs and of its verdict, and the
// verdict itself. Beside them: seen marks (seen_marks.hpp), push deliveries
// (push_deliveries.hpp), agent hosts and move authors (agent_records.hpp)
// and the once-only move of older records to their escaped keys
// (branch_keys.hpp). It calls the store seam, the usage ledger and the facts
// log. Job judging, the culprit search and the service's helpers book;
// the repo pass, move judging, the train and the API read; the service's
// start-up and the repo step replay what a killed daemon left half booked.
//
// No service state: the one lock (booking_journal.hpp) and the index build
// lock are process-wide.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/fact.hpp"
#include "core/move_verdict.hpp"
#include "core/usage_record.hpp"
#include "daemon/service/booking/booking_journal.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/booking/verdict_index.hpp"
#include "seam/store.hpp"
#include "store/outcome.hpp"

namespace halvorix::daemon {

// One check's result to store: results/<key>.json with its log, and, when
// `duration_key` is set, its seconds on that key's durations series.
struct StoredCheckResult {
  std::string key;
  store::Outcome outcome;
  std::string log;
  std::string duration_key;
  // The same seconds also go to these series (the run key on its backend).
  std::vector<std::string> more_duration_keys;
  bool confirmed = false;  // a red that repeats the one stored: marked "confirmed/{key}"
};

// Everything the judging of one move books at its end.
struct JudgedMoveBooking {
  MoveVerdict verdict;
  std::vector<StoredCheckResult> results;
  std::vector<core::Record> usage;  // the judgement's usage records, in order
  std::vector<core::Fact> facts;    // the facts of its runs
  // Whole files that go with those facts (such as the marks of the test-name
  // sets they carry), written after every fact is appended; one that names a
  // fact (`after_fact`, an index into `facts`) only when that fact reached
  // the log.
  struct FileWrite {
    std::string key;
    std::string bytes;
    std::optional<size_t> after_fact;
  };
  std::vector<FileWrite> writes;
};

// Books the judged move whole or not at all (see booking_journal.hpp): the
// results, the durations, the usage records with their facts, the run
// facts and the files that go with them, then the verdict as
// book_move_verdict books it. A record of another
// tenant, or a result without a finite duration, is refused before anything
// is written.
Status book_judged_move(const seam::TenantStore& store, const JudgedMoveBooking& booking);

// Appends usage records (with their facts) and writes one file, whole or
// not at all, as a judged move is booked: for a judgement that books no
// verdict, such as a measurement, whose record is the file.
Status book_usage_with(const seam::TenantStore& store, std::string_view repo, const std::vector<core::Record>& usage,
                       const std::string& key, const std::string& bytes);

// Books a verdict alone: the correction facts when it turns an earlier red
// of the same file green, its own facts (none when it repeats a booking of
// the same time), the verdict file, its index entries (closing those of the
// verdict it replaces that moved), and its "trees/", "heads/" and
// "headmoves/" pointers.
Status book_move_verdict(const seam::TenantStore& store, const MoveVerdict& verdict);

// The steps of booking a verdict, in order (for the judged move's booking).
std::vector<BookingStep> verdict_booking_steps(const seam::TenantStore& store, const MoveVerdict& verdict);

}  // namespace halvorix::daemon
