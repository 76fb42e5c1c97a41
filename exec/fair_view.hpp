#pragma once
// The shared compute view's rows: how one backend's slots and creation
// budget divide between the fair keys that use it now, and each key's
// figures summed over the backends. Read from the fair-share table; the
// host operation that shows the install's backends puts them in its answer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::exec {

// One key's share of one backend.
struct FairRow {
  std::string tenant;  // the fair key
  uint32_t running = 0;
  bool waiting = false;  // noted waiting for a slot less than 60 s ago
  uint32_t made = 0;     // of the creation budget in the current window
  std::optional<double> fair_slots;
  std::optional<uint32_t> fair_made;
  friend bool operator==(const FairRow&, const FairRow&) = default;
};

// The backend's rows in key order, and when its creation budget resets.
struct FairRows {
  std::vector<FairRow> rows;
  std::optional<uint64_t> resets_at;
};

// The rows of the backend's fair-share entry under the home (none without
// an entry): a key has a row when it runs, made creations or waits. The
// keys that run or wait share the slots evenly (when known); those that
// made creations or wait share the budget `limit` (at least 1 each; none
// when `limit` is 0).
FairRows fair_backend_rows(const std::filesystem::path& home, std::string_view backend, bool slots_known,
                           uint32_t slots, uint32_t limit, uint64_t now);

// {tenant, running, waiting, made, fair_slots, fair_made}, in that order.
nlohmann::ordered_json fair_row_json(const FairRow& row);

// One key's figures summed over the shown backends.
struct FairTotals {
  uint32_t running = 0;
  uint32_t made = 0;
  std::optional<double> fair_slots;
  std::vector<std::string> waiting_for;  // backend names, in backend order
  friend bool operator==(const FairTotals&, const FairTotals&) = default;
};

// Adds one backend's rows into the totals by key.
void add_fair_rows(std::map<std::string, FairTotals>& totals, std::string_view backend, const std::vector<FairRow>& rows);

}  // namespace halvorix::exec
