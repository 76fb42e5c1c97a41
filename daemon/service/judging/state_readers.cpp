/*
 * Reads a tenant's small JSON records by key and hands them out as typed values. The key builders
 * turn repos and names into file keys, and most readers are one call to a store helper: the strict
 * ones to read_record, the lenient ones to read_record_tolerant. The two directory readers share
 * the walk template, and the recheck readers meet in read_recheck, so a null file means the same
 * to each. Author files have no type of their own; they pass through ObjectValue, whose codec
 * accepts nothing but a JSON object.
 */
#include "daemon/service/judging/state_readers.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_state_readers {

// A JSON object, for readers of free-form records.
struct ObjectValue {
  nlohmann::json value;
};

// Keeps the order of list_records and drops the keys, so a caller that needs a record's key must
// list the directory itself. A failed listing is returned as the error.
template <class T>
Result<std::vector<T>> walk(const seam::TenantStore& store, std::string_view dir) {
  HX_ASSIGN(auto found, store::list_records<T>(store, dir));
  std::vector<T> out;
  out.reserve(found.size());
  for (auto& [key, record] : found) out.push_back(std::move(record));
  return out;
}

}  // namespace detail_state_readers

}  // namespace halvorix::daemon

// A specialization has to stand in a namespace that encloses the primary template, and
// halvorix::daemon does not enclose halvorix::base. It must also come before read_author_value,
// whose read_record call uses it; that is why the namespace is closed and opened again around it.
template <>
struct halvorix::base::Codec<halvorix::daemon::detail_state_readers::ObjectValue> {
  static halvorix::Result<halvorix::daemon::detail_state_readers::ObjectValue> read_json(JsonIn& in) {
    auto c = in.peek();
    if (!c) return std::unexpected(std::move(c).error());
    // The first character decides, so an array, a string, a number or null is refused before its
    // value is read.
    if (!*c || **c != '{') return std::unexpected(in.invalid_type("a map"));
    halvorix::daemon::detail_state_readers::ObjectValue out;
    HX_TRY(in.read_value(out.value));
    return out;
  }
};

namespace halvorix::daemon {

std::string recheck_file_key(std::string_view repo, std::string_view name) {
  return fmt::format("rechecks/{}/{}.json", store::repo_record_dir(repo), store::safe_file_name(name));
}

std::string agent_host_key(std::string_view who) { return fmt::format("agent-hosts/{}.json", store::escape_name(who)); }

// The two agent keys differ in directory and in name form (safe_file_name here, escape_name
// there), so swapping the prefix does not turn one into the other.
std::string older_agent_key(std::string_view who) { return fmt::format("agents/{}.json", store::safe_file_name(who)); }

std::string author_file_key(std::string_view repo, std::string_view name) {
  return fmt::format("authors/{}/{}.json", store::repo_record_dir(repo), store::safe_file_name(name));
}

Result<std::optional<std::vector<core::Recheck>>> read_recheck(const seam::TenantStore& s, std::string_view key) {
  // There are two optionals here: the outer is empty when the file is missing, the inner when the
  // file holds null. Both come out as none.
  HX_ASSIGN(auto list, store::read_record<std::optional<std::vector<core::Recheck>>>(s, key));
  if (!list) return std::optional<std::vector<core::Recheck>>{};
  return std::move(*list);
}


Result<std::optional<std::vector<core::Recheck>>> read_rechecks(const seam::TenantStore& s, std::string_view repo,
                                                                 std::string_view from) {
  return read_recheck(s, recheck_file_key(repo, from));
}

Status write_rechecks(const seam::TenantStore& s, std::string_view repo, std::string_view from,
                      const std::vector<core::Recheck>& rechecks) {
  // The list passed in replaces the stored one, so a caller that adds a recheck must read the list
  // first and pass the old ones along.
  return store::write_record_pretty(s, recheck_file_key(repo, from), rechecks);
}

Result<std::vector<core::Recheck>> list_all_rechecks(const seam::TenantStore& s) {
  HX_ASSIGN(std::vector<std::string> keys, store::list_record_keys(s, "rechecks"));
  std::vector<core::Recheck> out;
  for (const std::string& key : keys) {
    HX_ASSIGN(auto list, read_recheck(s, key));
    // A file that holds null, or that went away after the keys were listed, adds nothing and does
    // not stop the walk.
    if (list) out.insert(out.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }
  return out;
}

Result<std::optional<Work>> read_work(const seam::TenantStore& s, std::string_view key) {
  return store::read_record<Work>(s, key);
}

Result<std::optional<core::AgentSeen>> read_agent_seen(const seam::TenantStore& s, std::string_view key) {
  return store::read_record<core::AgentSeen>(s, key);
}

Result<std::optional<nlohmann::json>> read_author_value(const seam::TenantStore& s, std::string_view key) {
  // Reading through ObjectValue turns a file with valid JSON of another kind into an error, so
  // callers can look up fields without testing the type first.
  HX_ASSIGN(auto v, store::read_record<detail_state_readers::ObjectValue>(s, key));
  if (!v) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>(std::move(v->value));
}

Result<std::optional<Work>> read_work_lenient(const seam::TenantStore& s, std::string_view key) {
  // Unlike read_work, a damaged file comes back as none here, so one bad record does not end a
  // caller's loop over many.
  return store::read_record_tolerant<Work>(s, key);
}

Result<std::optional<core::Replay>> read_replay_lenient(const seam::TenantStore& s, std::string_view key) {
  return store::read_record_tolerant<core::Replay>(s, key);
}

Result<std::optional<core::AgentSeen>> read_agent_seen_lenient(const seam::TenantStore& s, std::string_view key) {
  return store::read_record_tolerant<core::AgentSeen>(s, key);
}

Result<std::vector<MoveVerdict>> read_verdict_dir(const seam::TenantStore& s, std::string_view dir) {
  return detail_state_readers::walk<MoveVerdict>(s, dir);
}

Result<std::vector<Work>> read_work_dir(const seam::TenantStore& s, std::string_view dir) {
  return detail_state_readers::walk<Work>(s, dir);
}

}  // namespace halvorix::daemon
