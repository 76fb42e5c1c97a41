#pragma once
// The ten deadlines that bound every wait of the program, the file
// `deadlines.yaml` in the home that overrides them, and the process-wide copy
// every part reads through current_deadlines().

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::bound {

// Whole seconds. The field names are the file's keys.
struct Deadlines {
  uint64_t connect = 10;    // a TCP connect, and a host name's addresses
  uint64_t read = 30;       // each read and write on a connection
  uint64_t total = 60;      // one whole HTTP exchange
  uint64_t git = 600;       // one git command
  uint64_t cli = 120;       // one run of another command-line program
  uint64_t pass = 300;      // the pause between two service passes
  uint64_t task = 14400;    // one run of an operator task
  uint64_t stall = 900;     // a service loop without progress before the watchdog ends it
  uint64_t claim = 7200;    // the life of a claim on a piece of work
  uint64_t quiet = 600;     // a running check's quiet window
  bool operator==(const Deadlines&) const = default;
};

// The loaded record, or the built-in one when nothing has been loaded.
Deadlines current_deadlines();

// Reads `deadlines.yaml` in `home` (a missing file gives the built-in record),
// stores the result process-wide and returns it. A failure leaves the stored
// record as it was.
Result<Deadlines> load_deadlines_file(const std::filesystem::path& home);

// load_deadlines_file for the code that opens the home: on failure it prints
// "deadlines.yaml: <error>; the defaults stand" on standard error and gives
// the built-in record.
Deadlines load_deadlines_or_defaults(const std::filesystem::path& home);

// The reading and checking of the file's text, without storing anything.
Result<Deadlines> parse_deadlines_text(std::string_view text);

// "90s", "45m", "2h" (one leading `+` allowed) into whole seconds; zero is
// returned as zero.
Result<uint64_t> parse_duration_text(std::string_view text);

// Replaces the process-wide record (the last step of a successful load;
// tests use it to shorten waits).
void store_deadlines(const Deadlines& deadlines);

// Empties the process-wide slot, so current_deadlines() gives the built-in
// record again. For tests.
void forget_loaded_deadlines();

// Whole seconds as a duration, saturating where nanoseconds cannot count it.
std::chrono::nanoseconds seconds_as_duration(uint64_t secs);

}  // namespace halvorix::bound
