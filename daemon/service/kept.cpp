/*
 * Saves a tenant service's in-memory tables as JSON texts in its store and puts two of them back
 * into the repo step's own tables. save_kept_tallies renders the tables, compares each text with
 * the one last written and writes only those that changed. restore_kept_tables works from
 * service.arrived and service.approvals, so those have to hold the kept values before it runs.
 */
#include "daemon/service/kept.hpp"

#include <cstdio>
#include <map>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "daemon/service/repo_tables.hpp"

namespace halvorix::daemon {

namespace detail_kept {

std::string table_text(bound::Guarded<nlohmann::json>& table) {
  // Only the copy is made under the lock; the text is built after its release, so other users of
  // the table wait less.
  nlohmann::json copy;
  {
    auto t = table.lock();
    copy = *t;
  }
  if (!copy.is_array()) copy = nlohmann::json::array();
  return base::json_compact(copy);
}

// The repo step keeps `arrived` and `approvals` in its own tables; the kept
// forms are copied from them (and into the service's JSON values, so both
// say the same).
std::string arrived_text(TenantService& service) {
  nlohmann::json rows = nlohmann::json::array();
  {
    auto first = repo_tables(service).first_listed.lock();
    for (const auto& [key, at] : *first) rows.push_back(nlohmann::json::array({key.first, key.second, at}));
  }
  // The text has to be made before rows is moved into service.arrived.
  std::string text = base::json_compact(rows);
  *service.arrived.lock() = std::move(rows);
  return text;
}

std::string approvals_text(TenantService& service) {
  nlohmann::json rows = nlohmann::json::array();
  {
    auto approvals = repo_tables(service).approval_cache.lock();
    for (const auto& [key, text] : *approvals) rows.push_back(nlohmann::json::array({key.first, key.second, text}));
  }
  std::string text = base::json_compact(rows);
  *service.approvals.lock() = std::move(rows);
  return text;
}

}  // namespace detail_kept

std::string kept_key(std::string_view name) { return fmt::format("state/kept/{}.json", name); }

void save_kept_tallies(TenantService& service) {
  // Held to the end, so two saves cannot interleave and kept_texts matches what was last written.
  auto kept_texts = service.kept_files.lock();
  // Copied one table at a time, each under its own lock.
  std::map<std::string_view, std::string> texts;
  texts["approvals"] = detail_kept::approvals_text(service);
  texts["held"] = detail_kept::table_text(service.held);
  texts["arrived"] = detail_kept::arrived_text(service);
  texts["stops"] = detail_kept::table_text(service.stops);
  texts["pins"] = detail_kept::table_text(service.pins);
  texts["moots"] = detail_kept::table_text(service.moots);

  const seam::TenantStore store = service.tenant_store();
  for (std::string_view name : kKeptTables) {
    const std::string& text = texts[name];
    auto it = kept_texts->find(std::string(name));
    if (it != kept_texts->end() && it->second == text) continue;
    if (auto written = seam::store_write(store, kept_key(name), text); !written) {
      fmt::print(stderr, "halvorix: {}: {} not kept: {}\n", service.tenant, name, written.error().to_string());
      // The remembered text is left as it was, so the next save tries this table again.
      continue;
    }
    (*kept_texts)[std::string(name)] = text;
  }
}

void restore_kept_tables(TenantService& service) {
  // Both values are copied out first, so no service table is locked while the repo tables are.
  nlohmann::json arrived, approvals;
  {
    auto a = service.arrived.lock();
    arrived = *a;
  }
  {
    auto a = service.approvals.lock();
    approvals = *a;
  }
  RepoTables& tables = repo_tables(service);
  if (arrived.is_array()) {
    auto first = tables.first_listed.lock();
    // A row that is not two strings and an unsigned number is skipped. try_emplace leaves an
    // existing entry alone, so what the table already holds wins over the kept row.
    for (const auto& row : arrived)
      if (row.is_array() && row.size() == 3 && row[0].is_string() && row[1].is_string() && row[2].is_number_unsigned())
        first->try_emplace({row[0].get<std::string>(), row[1].get<std::string>()}, row[2].get<uint64_t>());
  }
  if (approvals.is_array()) {
    auto cache = tables.approval_cache.lock();
    // Here the number is in the middle: ["a/b", 7, "text"] is taken, while a negative number or
    // another row length is skipped.
    for (const auto& row : approvals)
      if (row.is_array() && row.size() == 3 && row[0].is_string() && row[1].is_number_unsigned() && row[2].is_string())
        cache->try_emplace({row[0].get<std::string>(), row[1].get<uint64_t>()}, row[2].get<std::string>());
  }
}

}  // namespace halvorix::daemon
