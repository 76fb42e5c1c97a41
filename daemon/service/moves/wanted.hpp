#pragma once
// The wanted list of a repo: the branches an agent declared done whose change
// is still to be opened or updated, `wanted/<repo>.json` in the tenant's
// store, a compact JSON array of branch names in byte order.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// "wanted/{repo directory}.json".
std::string wanted_key(std::string_view repo);

// The list as stored: empty when the file is missing or holds null; "{key}
// does not read" when it is not a list of strings; the store's error.
Result<std::vector<std::string>> read_wanted(const seam::TenantStore& store, std::string_view repo);

// Adds (want) or removes the branch, under one process-wide lock (level
// 1200) for the whole read, edit and write. The file is written back even
// when nothing changed.
Status set_wanted(const seam::TenantStore& store, std::string_view repo, std::string_view branch, bool want);

}  // namespace halvorix::daemon
