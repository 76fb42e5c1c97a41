/*
 * Keeps one JSON record per agent host and one author file per move branch in the tenant's store.
 * Writes go to the newer folders alone, while reads try those first and then the older ones. A
 * host record is updated by reading it, changing it and writing it back whole, so the first call
 * noted for a host with just an older record carries its counts over to the new key.
 */
#include "daemon/service/booking/agent_records.hpp"

#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_agent_records {

// A file's JSON value; "{key} does not read" when it does not parse.
Result<std::optional<nlohmann::json>> json_at(const seam::TenantStore& store, const std::string& key) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
  // An absent file is an empty value and not an error, which lets the caller go on to an older
  // location; broken JSON stops the lookup instead.
  if (!bytes) return std::optional<nlohmann::json>{};
  nlohmann::json v = nlohmann::json::parse(*bytes, nullptr, false);
  if (v.is_discarded()) return fail(Error("not JSON").context(fmt::format("{} does not read", key)));
  return std::optional<nlohmann::json>(std::move(v));
}

// Gives nothing for a non-object, a missing member or a member that is not a string, so a
// malformed file yields no text instead of a thrown type error.
std::optional<std::string> text_member(const nlohmann::json& v, const char* name) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace detail_agent_records

std::string agent_host_path(std::string_view who) { return fmt::format("agent-hosts/{}.json", store::escape_name(who)); }

std::string older_agent_host_path(std::string_view who) {
  return fmt::format("agents/{}.json", store::safe_file_name(who));
}

std::string move_author_path(std::string_view repo, std::string_view branch) {
  return fmt::format("move-authors/{}/{}.json", store::repo_record_dir(repo), store::escape_name(branch));
}

std::string older_move_author_path(std::string_view repo, std::string_view branch) {
  return fmt::format("authors/{}/{}.json", store::repo_record_dir(repo), store::safe_file_name(branch));
}

Status note_agent_host(const seam::TenantStore& store, std::string_view who, std::optional<std::string_view> via,
                       std::string_view op, uint64_t now) {
  HX_ASSIGN(std::optional<core::AgentSeen> seen, read_agent_host(store, who));
  core::AgentSeen rec;
  if (!seen) {
    rec.who = std::string(who);
    rec.first = now;
    rec.calls = 1;
    if (via && *via != who) rec.via = std::string(*via);
  } else {
    // `first`, `via` and `who` stay as the stored record has them, even if this call came with
    // another `via`.
    rec = std::move(*seen);
    rec.calls += 1;
  }
  rec.last = now;
  rec.last_op = std::string(op);
  if (op == "claim" || op == "report") rec.last_claim = now;
  return store::write_record_compact(store, agent_host_path(who), rec);
}

Result<std::optional<core::AgentSeen>> read_agent_host(const seam::TenantStore& store, std::string_view who) {
  HX_ASSIGN(auto seen, store::read_record_tolerant<core::AgentSeen>(store, agent_host_path(who)));
  if (seen) return seen;
  HX_ASSIGN(seen, store::read_record_tolerant<core::AgentSeen>(store, older_agent_host_path(who)));
  // Two hosts can share one file-safe name; without this check one would get the other's record
  // and count on from it.
  if (seen && seen->who == who) return seen;
  return std::optional<core::AgentSeen>{};
}

Result<std::vector<core::AgentSeen>> list_agent_hosts(const seam::TenantStore& store) {
  std::vector<core::AgentSeen> out;
  std::set<std::string> listed;
  HX_ASSIGN(auto hosts, store::list_records<core::AgentSeen>(store, "agent-hosts/"));
  for (auto& [key, seen] : hosts) {
    listed.insert(seen.who);
    out.push_back(std::move(seen));
  }
  HX_ASSIGN(auto older, store::list_records<core::AgentSeen>(store, "agents/"));
  // The insert fails for a `who` already taken, which keeps the newer record and also drops a
  // second older one of the same name.
  for (auto& [key, seen] : older)
    if (listed.insert(seen.who).second) out.push_back(std::move(seen));
  return out;
}

Status write_move_author(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                         std::string_view who, uint64_t now) {
  nlohmann::ordered_json v;
  v["at"] = now;
  v["from"] = std::string(branch);
  v["who"] = std::string(who);
  return seam::store_write(store, move_author_path(repo, branch), v.dump());
}

Result<std::optional<std::string>> read_move_author(const seam::TenantStore& store, std::string_view repo,
                                                    std::string_view branch) {
  using namespace detail_agent_records;
  HX_ASSIGN(std::optional<nlohmann::json> found, json_at(store, move_author_path(repo, branch)));
  if (!found) {
    // An author written at the file-safe key of the newer folder, before it
    // took escaped keys, counts when it names this very branch.
    const std::string safe = store::safe_file_name(branch);
    const std::string earlier = fmt::format("move-authors/{}/{}.json", store::repo_record_dir(repo), safe);
    // When both forms give the same path, that file was just found absent and needs no second
    // read.
    if (earlier != move_author_path(repo, branch)) {
      HX_ASSIGN(std::optional<nlohmann::json> v, json_at(store, earlier));
      if (v && text_member(*v, "from") == branch) found = std::move(v);
    }
    // Nothing compares `from` at this location, unlike the read above, so a safe form such as
    // `a_b` is passed over.
    if (!found && safe.find('_') == std::string::npos) {
      HX_ASSIGN(found, json_at(store, older_move_author_path(repo, branch)));
    }
  }
  if (!found) return std::optional<std::string>{};
  return text_member(*found, "who");
}

}  // namespace halvorix::daemon
