#include "daemon/service/upkeep/kept.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <type_traits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "daemon/service/pass/repo_tables.hpp"

namespace halvorix::daemon {

namespace detail_kept {

std::string table_text(bound::Guarded<nlohmann::json>& table) {
  nlohmann::json copy;
  {
    auto t = table.lock();
    copy = *t;
  }
  if (!copy.is_array()) copy = nlohmann::json::array();
  return base::json_compact(copy);
}

// The repo step keeps `arrived` and `approvals` in its own tables, maps of
// (repo, second key) to a value; their kept form is one [repo, key, value]
// row per entry, copied also into the service's JSON value so both say the
// same.
template <class Table>
std::string rows_text(Table& table, bound::Guarded<nlohmann::json>& value) {
  nlohmann::json rows = nlohmann::json::array();
  {
    auto entries = table.lock();
    for (const auto& [key, v] : *entries) rows.push_back(nlohmann::json::array({key.first, key.second, v}));
  }
  std::string text = base::json_compact(rows);
  *value.lock() = std::move(rows);
  return text;
}

template <class T>
bool fits(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.is_string();
  else return v.is_number_unsigned();
}

// The rows of the service's JSON value that have the table's shape, back
// into the table; entries already there stay.
template <class Table>
void restore_rows(bound::Guarded<nlohmann::json>& value, Table& table) {
  nlohmann::json rows;
  {
    auto v = value.lock();
    rows = *v;
  }
  if (!rows.is_array()) return;
  using Entries = typename std::remove_reference_t<decltype(*table.lock())>;
  using First = typename Entries::key_type::first_type;
  using Second = typename Entries::key_type::second_type;
  using Value = typename Entries::mapped_type;
  auto entries = table.lock();
  for (const auto& row : rows)
    if (row.is_array() && row.size() == 3 && fits<First>(row[0]) && fits<Second>(row[1]) && fits<Value>(row[2]))
      entries->try_emplace({row[0].get<First>(), row[1].get<Second>()}, row[2].get<Value>());
}

}  // namespace detail_kept

std::string kept_key(std::string_view name) { return fmt::format("state/kept/{}.json", name); }

void save_kept_tallies(TenantService& service) {
  auto kept_texts = service.kept_files.lock();
  // Copied one table at a time, each under its own lock.
  std::map<std::string_view, std::string> texts;
  texts["approvals"] = detail_kept::rows_text(repo_tables(service).approval_cache, service.approvals);
  texts["held"] = detail_kept::table_text(service.held);
  texts["arrived"] = detail_kept::rows_text(repo_tables(service).first_listed, service.arrived);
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
      continue;
    }
    (*kept_texts)[std::string(name)] = text;
  }
}

void restore_kept_tables(TenantService& service) {
  RepoTables& tables = repo_tables(service);
  detail_kept::restore_rows(service.arrived, tables.first_listed);
  detail_kept::restore_rows(service.approvals, tables.approval_cache);
}

}  // namespace halvorix::daemon
