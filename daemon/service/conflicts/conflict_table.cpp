#include "daemon/service/conflicts/conflict_table.hpp"

#include <nlohmann/json.hpp>

#include "daemon/service/regen/regen_state.hpp"
#include "daemon/service/service.hpp"
#include "zazo/resolve/registry.hpp"

namespace halvorix::daemon::conflicts {

ConflictTable::ConflictTable()
    : drivers(std::make_shared<const zazo::MergeDrivers>(zazo::builtin_merge_drivers())),
      regen(std::make_shared<regen::RegenState>()) {}

namespace detail_conflict_table {

nlohmann::ordered_json attempt_value(const Attempt& attempt) {
  using J = nlohmann::ordered_json;
  if (std::holds_alternative<Untried>(attempt)) return "untried";
  if (std::holds_alternative<Running>(attempt)) return "running";
  J out = J::object();
  if (const auto* r = std::get_if<Resolved>(&attempt)) {
    out["resolved"] = J{{"commit", r->commit}, {"files", r->files}};
  } else if (const auto* r = std::get_if<Real>(&attempt)) {
    out["real"] = J{{"files", r->files}};
  } else {
    out["failed"] = J{{"error", std::get<Failed>(attempt).error}};
  }
  return out;
}

}  // namespace detail_conflict_table

std::string attempt_json(const Attempt& attempt) { return detail_conflict_table::attempt_value(attempt).dump(); }

std::string conflict_entry_json(const ConflictEntry& e) {
  nlohmann::ordered_json j;
  j["head"] = e.head;
  j["onto"] = e.onto;
  j["to"] = e.to;
  j["attempt"] = detail_conflict_table::attempt_value(e.attempt);
  j["files"] = e.files;
  j["created"] = e.created;
  j["regen_secs"] = e.regen_secs;
  auto settled = nlohmann::ordered_json::array();
  for (const auto& [path, how] : e.settled) settled.push_back({path, how});
  j["settled"] = settled;
  j["why"] = e.why;
  j["since"] = e.since;
  j["timed_out"] = e.timed_out;
  j["attempt_id"] = e.attempt_id;
  j["seen"] = e.seen;
  j["infra"] = e.infra ? nlohmann::ordered_json(*e.infra) : nlohmann::ordered_json();
  j["retry_at"] = e.retry_at;
  return j.dump();
}

std::optional<ConflictEntry> conflict_of(TenantService& service, std::string_view repo, std::string_view from) {
  auto entries = service.conflict_table->entries.lock();
  auto it = entries->find({std::string(repo), std::string(from)});
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

std::string_view attempt_word(const Attempt& attempt) {
  static constexpr std::string_view words[] = {"Untried", "Running", "Resolved", "Real", "Failed"};
  return words[attempt.index()];
}

}  // namespace halvorix::daemon::conflicts
