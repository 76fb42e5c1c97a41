/*
 * Reads, writes and edits the `tenants` list of compute.json, and answers from it whether one
 * tenant is served. An edit is a read, a change in memory and a write of the whole file, so the
 * two editing functions hold the compute files' lock across all of it. The plain read and write
 * functions take no lock themselves. A read has three outcomes that callers must keep apart: no
 * file, a list (perhaps empty), or an error.
 */
#include "daemon/boot/compute_switch.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/boot/files.hpp"
#include "exec/compute_ids.hpp"
#include "seam/durable.hpp"
#include "seam/unreadable.hpp"

namespace halvorix::daemon {

namespace detail_compute_switch {

// std::unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a,
// b, b and then a, b.
void sort_unique(std::vector<std::string>& names) {
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// The `tenants` list of the file's text.
Result<std::vector<std::string>> tenants_of(std::string_view text) {
  HX_ASSIGN(nlohmann::json value, base::json_value_from_str(text));
  auto it = value.is_object() ? value.find("tenants") : value.end();
  // The object test comes first here, so `it` is not looked at when the text holds an array, a
  // number or null.
  if (!value.is_object() || it == value.end() || !it->is_array()) return fail("compute.json names no tenants");
  // A member that is not a name is passed over.
  std::vector<std::string> names;
  for (const auto& name : *it)
    if (name.is_string()) names.push_back(name.get<std::string>());
  return names;
}

}  // namespace detail_compute_switch

fs::path compute_switch_path(const fs::path& home) { return home / "compute.json"; }

Result<std::optional<std::vector<std::string>>> read_compute_json(const fs::path& home) {
  const fs::path path = compute_switch_path(home);
  auto text = read_home_file(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", path.string())));
  // No file gives an empty optional, which is not the same as an empty list: the first serves
  // every tenant, the second none.
  if (!*text) return std::optional<std::vector<std::string>>{};
  auto names = detail_compute_switch::tenants_of(**text);
  if (!names) {
    seam::report_unreadable_home_file(home, path, **text, names.error(),
                                      "Halvorix compute is off for every tenant until it reads, and nothing writes "
                                      "over it");
    return fail(std::move(names.error()).context(fmt::format("reading {}", path.string())));
  }
  return std::optional<std::vector<std::string>>(std::move(*names));
}

Status write_compute_json(const fs::path& home, const std::vector<std::string>& tenants) {
  // The file's other keys stay as they are.
  nlohmann::json record = nlohmann::json::object();
  const fs::path path = compute_switch_path(home);
  HX_ASSIGN(auto text, read_home_file(path));
  if (text) {
    auto value = base::json_value_from_str(*text);
    if (!value) return fail(std::move(value.error()).context("compute.json does not parse"));
    // An object is taken over whole, so only `tenants` is replaced below. A file holding just null
    // counts as an empty object; an array or a number is refused instead of overwritten.
    if (value->is_object()) record = std::move(*value);
    else if (!value->is_null()) return fail("compute.json is not a JSON object");
  }
  record["tenants"] = tenants;
  return seam::write_file_atomic(compute_switch_path(home), base::json_pretty(record));
}

bool compute_on_for_tenant(const fs::path& home, std::string_view tenant) {
  auto names = read_compute_json(home);
  if (!names) {
    std::string line =
        fmt::format("halvorix: Halvorix compute is off for {}: {}\n", tenant, names.error().to_string());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return false;
  }
  if (!*names) return true;
  return std::find((*names)->begin(), (*names)->end(), tenant) != (*names)->end();
}

Result<std::vector<std::string>> set_compute_for_tenant(const fs::path& home, std::string_view tenant, bool on) {
  auto files = exec::compute_files_lock().lock();
  // A file that does not read or parse ends the change here, before the write, so its text is not
  // lost.
  HX_ASSIGN(std::optional<std::vector<std::string>> read, read_compute_json(home));
  std::vector<std::string> names = read ? std::move(*read) : std::vector<std::string>{};
  // The name is removed in both cases and added back only for on, so turning a tenant on twice
  // leaves it listed once.
  std::erase(names, tenant);
  if (on) names.emplace_back(tenant);
  detail_compute_switch::sort_unique(names);
  HX_TRY(write_compute_json(home, names));
  return names;
}

Result<bool> write_compute_switch(const fs::path& home, const std::vector<std::string>& tenants) {
  auto files = exec::compute_files_lock().lock();
  std::error_code ec;
  // The test is made under the lock, so no set_compute_for_tenant in this process can write the
  // file between the test and the write. exists also answers false when it fails, hence the look
  // at `ec` before going on.
  if (fs::exists(compute_switch_path(home), ec)) return false;
  if (ec) return fail(Error(ec.message()).context(fmt::format("reading {}", compute_switch_path(home).string())));
  std::vector<std::string> names = tenants;
  detail_compute_switch::sort_unique(names);
  HX_TRY(write_compute_json(home, names));
  return true;
}

}  // namespace halvorix::daemon
