/*
 * Sets up the table that the service and its attempt workers share, and reads from it: entries as
 * copies taken under the lock, attempts as JSON or as a word.
 */
#include "daemon/service/conflicts/conflict_table.hpp"

#include <nlohmann/json.hpp>

#include "daemon/service/answer_records.hpp"

#include "daemon/service/regen/regen_state.hpp"
#include "daemon/service/service.hpp"
#include "zazo/resolve/registry.hpp"

namespace halvorix::daemon::conflicts {

// RegenState is only declared in the header, so it has to be created here, where its definition is
// included.
ConflictTable::ConflictTable()
    : drivers(std::make_shared<const zazo::MergeDrivers>(zazo::builtin_merge_drivers())),
      regen(std::make_shared<regen::RegenState>()) {}

std::string attempt_json(const Attempt& attempt) { return base::to_json(attempt); }

std::string conflict_entry_json(const ConflictEntry& e) { return base::to_json(e); }

std::optional<ConflictEntry> conflict_of(TenantService& service, std::string_view repo, std::string_view from) {
  auto entries = service.conflict_table->entries.lock();
  auto it = entries->find({std::string(repo), std::string(from)});
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

std::string_view attempt_word(const Attempt& attempt) {
  // The words follow the order of the alternatives in Attempt, since index picks one: Real is
  // index 3. Reordering the variant means reordering this list.
  static constexpr std::string_view words[] = {"Untried", "Running", "Resolved", "Real", "Failed"};
  return words[attempt.index()];
}

}  // namespace halvorix::daemon::conflicts
