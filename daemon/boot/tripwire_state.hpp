#pragma once
// The tripwire's process-wide cache, shared by its two source files.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "daemon/boot/tripwire.hpp"

namespace halvorix::daemon::tripwire {

// A failure waiting in a backend's look-back window.
struct TripSample {
  Affected affected;  // `at`: when the sample was added
  std::string signature;
};

struct TripwireState {
  Persisted persisted;
  std::map<std::string, TripRate, std::less<>> rates;
  std::map<std::string, std::deque<TripSample>, std::less<>> windows;
  // Per backend key, when the canary of a suspected trip was asked for:
  // one at a time.
  std::map<std::string, uint64_t, std::less<>> checking;
  bool read = false;
  // The text this process last wrote to the file: a write of the same text
  // again is left out (nothing on disk would change).
  std::optional<std::string> written;
};

// Runs `work` on the home's state under the one mutex (the file read first
// when this process has not read it yet), then writes the file when `write`.
void with_tripwire_state(const fs::path& home, bool write, const std::function<void(TripwireState&)>& work);

// Adds an affected change to an incident, or merges it with the entry of the
// same change (tenant, repo and branch): the head replaced, the keys appended.
void add_affected(Incident& incident, const Affected& affected);

}  // namespace halvorix::daemon::tripwire
