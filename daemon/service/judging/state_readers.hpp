#pragma once
// The readers of a tenant's small state record files: move verdicts, recheck
// lists, open work, agent hosts, move authors and shadow replays. Strict
// readers give an error "{key} does not read" for a file that does not
// parse; lenient readers report such a file once per process and skip it,
// and delete a tombstone ("null"); walkers read a whole directory leniently.
// Store failures reach the caller in every flavour.
//
// Key builders of the verdict and open-work files are those of
// daemon/service/judging/judging_records.hpp; the name forms are those of
// store/record_files.hpp. Writing the files is the callers' (booking, the
// passes, the work steps), but for the recheck lists, written whole here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/work_records.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// "rechecks/{repo part}/{file-safe name}.json".
std::string recheck_file_key(std::string_view repo, std::string_view name);
// "agent-hosts/{escaped who}.json", and the older "agents/{file-safe who}.json".
std::string agent_host_key(std::string_view who);
std::string older_agent_key(std::string_view who);
// "authors/{repo part}/{file-safe name}.json".
std::string author_file_key(std::string_view repo, std::string_view name);

// Strict readers: none when the file is missing.
// A file holding "null" is no list (and no error).
Result<std::optional<std::vector<core::Recheck>>> read_recheck(const seam::TenantStore& store,
                                                                std::string_view key);
Result<std::optional<Work>> read_work(const seam::TenantStore& store, std::string_view key);
// A move's recheck list, oldest first; none without a file.
Result<std::optional<std::vector<core::Recheck>>> read_rechecks(const seam::TenantStore& store, std::string_view repo,
                                                                 std::string_view from);
// A move's whole recheck list, pretty, oldest first ("[]" when empty).
Status write_rechecks(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                      const std::vector<core::Recheck>& rechecks);
// Every move's list under rechecks/, in key order; any file that does not
// read fails the whole call.
Result<std::vector<core::Recheck>> list_all_rechecks(const seam::TenantStore& store);
Result<std::optional<core::AgentSeen>> read_agent_seen(const seam::TenantStore& store, std::string_view key);
// The file's JSON object.
Result<std::optional<nlohmann::json>> read_author_value(const seam::TenantStore& store, std::string_view key);

// Lenient readers: none for a missing file, a tombstone (deleted on the way)
// or a damaged file (reported once).
Result<std::optional<Work>> read_work_lenient(const seam::TenantStore& store, std::string_view key);
Result<std::optional<core::Replay>> read_replay_lenient(const seam::TenantStore& store, std::string_view key);
Result<std::optional<core::AgentSeen>> read_agent_seen_lenient(const seam::TenantStore& store,
                                                               std::string_view key);

// Every record under the directory, leniently, in the order of their keys; a
// store error ends the walk.
Result<std::vector<MoveVerdict>> read_verdict_dir(const seam::TenantStore& store, std::string_view dir);
Result<std::vector<Work>> read_work_dir(const seam::TenantStore& store, std::string_view dir);

}  // namespace halvorix::daemon
