/*
 * Turns six in-memory tables of a tenant into JSON files and back. Each goes through a list of
 * rows: the writers flatten the map's entries, the readers parse the whole list and rebuild the
 * map. Saving copies the tables and writes those whose text differs from the one noted in
 * `kept_files`; loading fills the tables and notes the texts. Loading must come before the first
 * save, which would otherwise write the tables as they stand over the files.
 */
#include "daemon/service/upkeep/kept.hpp"

#include <cstdio>
#include <optional>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/service/upkeep/unreadable_files.hpp"
#include "seam/warn_once.hpp"

namespace halvorix::daemon {

namespace detail_kept {

// The elements of the stored forms.
using CommitRow = std::pair<RepoBranch, std::string>;
using ArrivalRow = std::tuple<std::string, std::string, uint64_t>;
using ApprovalRow = std::tuple<std::string, uint64_t, std::string>;
using StopRow = std::pair<RepoBranch, std::tuple<std::optional<std::string>, uint32_t, std::string>>;
using MootRow = std::pair<RepoBranch, Moot>;

// The rows of a stored form read, each made an entry by `entry`; the first
// entry of a key stays.
template <class Row, class Table, class Entry>
Result<Table> read_rows(std::string_view text, Entry entry) {
  // One row of the wrong form fails the whole text, so a caller never gets part of a table.
  HX_ASSIGN(std::vector<Row> rows, base::from_json<std::vector<Row>>(text));
  Table table;
  for (const Row& row : rows) {
    auto [key, value] = entry(row);
    // try_emplace leaves a key that is there alone: rows (k, 1) and (k, 2) give k = 1.
    table.try_emplace(std::move(key), std::move(value));
  }
  return table;
}

// The table copied out under its lock.
template <class T>
T copy_of(bound::Guarded<T>& table) {
  // Copying lets the caller build the JSON text without holding the table's lock.
  auto t = table.read();
  return *t;
}

// A kept file read back into its table. One that does not read is kept
// aside and reported; its table starts empty and the next save writes it.
template <class Table>
void load_into(TenantService& service, std::string_view name, Result<Table> (*read)(std::string_view),
               bound::Guarded<Table>& table, std::map<std::string, std::string>& texts) {
  const std::string key = kept_key(name);
  auto bytes = seam::store_read(service.tenant_store(), key);
  // Nothing is noted in `texts` here, so the next save writes the file even when the table is
  // still empty.
  if (!bytes || !*bytes) return;
  auto read_table = read(**bytes);
  if (!read_table) {
    report_unreadable(service, "kept.unreadable", key, key, **bytes, read_table.error(),
                      fmt::format("the {} table starts empty and the next save writes it again", name));
    return;
  }
  *table.lock() = std::move(*read_table);
  // Notes the file's own text, not one written anew from the table: a file with other spacing or a
  // doubled key differs from the writer's text and is written again by the next save.
  texts[std::string(name)] = **bytes;
}

}  // namespace detail_kept

// Loading and saving both take the path from here; with another form the files already kept would
// no longer be found.
std::string kept_key(std::string_view name) { return fmt::format("state/kept/{}.json", name); }

Result<KeptCommits> read_kept_commits(std::string_view text) {
  return detail_kept::read_rows<detail_kept::CommitRow, KeptCommits>(
      text, [](const detail_kept::CommitRow& r) { return r; });
}

// The map's key order gives equal tables equal texts, which the comparison in save_kept_tallies
// relies on.
std::string write_kept_commits(const KeptCommits& table) {
  return base::to_json(std::vector<detail_kept::CommitRow>(table.begin(), table.end()));
}

Result<KeptArrivals> read_kept_arrivals(std::string_view text) {
  return detail_kept::read_rows<detail_kept::ArrivalRow, KeptArrivals>(text, [](const detail_kept::ArrivalRow& r) {
    return std::pair{RepoBranch{std::get<0>(r), std::get<1>(r)}, std::get<2>(r)};
  });
}

std::string write_kept_arrivals(const KeptArrivals& table) {
  std::vector<detail_kept::ArrivalRow> rows;
  for (const auto& [key, at] : table) rows.emplace_back(key.first, key.second, at);
  return base::to_json(rows);
}

// The row ("r", 7, "abc") becomes the key ("r", 7) with the head "abc", so a repo can hold one
// head for each change.
Result<KeptApprovals> read_kept_approvals(std::string_view text) {
  return detail_kept::read_rows<detail_kept::ApprovalRow, KeptApprovals>(text, [](const detail_kept::ApprovalRow& r) {
    return std::pair{std::pair<std::string, uint64_t>{std::get<0>(r), std::get<1>(r)}, std::get<2>(r)};
  });
}

std::string write_kept_approvals(const KeptApprovals& table) {
  std::vector<detail_kept::ApprovalRow> rows;
  for (const auto& [key, head] : table) rows.emplace_back(key.first, key.second, head);
  return base::to_json(rows);
}

// StallCount is filled by position here but read by name in write_kept_stops, so reordering its
// fields needs a change here too.
Result<KeptStops> read_kept_stops(std::string_view text) {
  return detail_kept::read_rows<detail_kept::StopRow, KeptStops>(text, [](const detail_kept::StopRow& r) {
    const auto& [tree, count, last] = r.second;
    return std::pair{r.first, StallCount{tree, count, last}};
  });
}

std::string write_kept_stops(const KeptStops& table) {
  std::vector<detail_kept::StopRow> rows;
  for (const auto& [key, stall] : table) rows.push_back({key, {stall.tree, stall.count, stall.text}});
  return base::to_json(rows);
}

// Moot is stored in its own JSON form, so a change to that form can make files already kept
// unreadable.
Result<KeptMoots> read_kept_moots(std::string_view text) {
  return detail_kept::read_rows<detail_kept::MootRow, KeptMoots>(text,
                                                                 [](const detail_kept::MootRow& r) { return r; });
}

std::string write_kept_moots(const KeptMoots& table) {
  return base::to_json(std::vector<detail_kept::MootRow>(table.begin(), table.end()));
}

// Holds the `kept_files` lock from the first copy to the last write, so two saves cannot
// interleave and leave an older text in a file. The tables are copied one after another, so the
// files together are no single snapshot.
void save_kept_tallies(TenantService& service) {
  using detail_kept::copy_of;
  // The texts last written, to tell which files differ: a note of what the
  // files hold, changed only beside a store write of them (which counts).
  auto kept_texts = service.kept_files.lock_output();
  // Copied one table at a time, each under its own lock.
  std::map<std::string_view, std::string> texts;
  texts["approvals"] = write_kept_approvals(copy_of(repo_tables(service).approval_cache));
  texts["held"] = write_kept_commits(copy_of(service.held));
  texts["arrived"] = write_kept_arrivals(copy_of(repo_tables(service).first_listed));
  texts["stops"] = write_kept_stops(copy_of(service.stops));
  texts["pins"] = write_kept_commits(copy_of(service.pins));
  texts["moots"] = write_kept_moots(copy_of(service.moots));

  const seam::TenantStore store = service.tenant_store();
  // Each name in kKeptTables needs its line above: operator[] would give a missing one an empty
  // text, which would be written and is not JSON.
  for (std::string_view name : kKeptTables) {
    const std::string& text = texts[name];
    auto it = kept_texts->find(std::string(name));
    if (it != kept_texts->end() && it->second == text) continue;
    if (auto written = seam::store_write(store, kept_key(name), text); !written) {
      seam::say_counted(fmt::format("{} kept {}", service.tenant, name),
                        fmt::format("halvorix: {}: {} not kept: {}", service.tenant, name, written.error().to_string()));
      // The text is not noted, so the next save finds the difference again; the other tables still
      // get their turn.
      continue;
    }
    (*kept_texts)[std::string(name)] = text;
  }
}

void load_kept_tallies(TenantService& service) {
  using detail_kept::load_into;
  // Taken before the tables' own locks, the same order as in save_kept_tallies; code that holds a
  // table's lock must not call either function.
  auto texts = service.kept_files.lock();
  load_into(service, "held", &read_kept_commits, service.held, *texts);
  load_into(service, "arrived", &read_kept_arrivals, repo_tables(service).first_listed, *texts);
  load_into(service, "approvals", &read_kept_approvals, repo_tables(service).approval_cache, *texts);
  load_into(service, "stops", &read_kept_stops, service.stops, *texts);
  load_into(service, "pins", &read_kept_commits, service.pins, *texts);
  load_into(service, "moots", &read_kept_moots, service.moots, *texts);
}

}  // namespace halvorix::daemon
