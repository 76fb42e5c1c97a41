#pragma once
// The two small tables of the repo passes that the API views read: since
// when each move has been in its state (the `since` of the `moves` answer)
// and where a repo's config branch differs from its targets' `.ci/` (the
// `config_drift` of the `repos` answer).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// (repo, source branch, state) -> when the move entered that state.
using SinceTable = std::map<std::tuple<std::string, std::string, std::string>, uint64_t>;

// Sets `since` on each entry of a moves answer that the table knows by its
// `repo`, `from` and `state` (a missing or non-text member counts as the
// empty text); an answer that is not a list is left as it is.
void annotate_since(nlohmann::json& answer, const SinceTable& since);
// annotate_since under the service's state-since lock.
void add_since(TenantService& service, nlohmann::json& answer);
// What annotate_since gives the answer entry of each move (its `repo`,
// `from` and `state`), by the move's place in `moves`; each repo's entries
// are looked up among that repo's alone.
std::vector<std::optional<uint64_t>> since_of_moves(const SinceTable& since, const std::vector<MoveView>& moves);
// since_of_moves under the service's state-since lock.
std::vector<std::optional<uint64_t>> moves_since(TenantService& service, const std::vector<MoveView>& moves);

// A copy of the service's config-drift table.
std::map<std::string, std::vector<DriftEntry>> config_drift_table(TenantService& service);

}  // namespace halvorix::daemon
