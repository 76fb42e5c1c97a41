#pragma once
// The content keys of a change's checks: two runs of a check with the same
// key are the same run. A key covers the check's name, its script prologue,
// its commands, its scope text and every file of the judged tree with its
// contents; a check whose `scope` is `affected` is keyed by the part of the
// workspace the change reaches, and one the change does not reach gets no
// key at all. Beside them the key variants that keep results judged under
// other conditions apart (the change's own rules or the target's, the
// tenant's secrets withheld), the pair key, and the once-only booking mark.
//
// The move judge keys the checks it starts with them; the job table's
// give-up steps ask which checks of a given-up job a new state still needs;
// the moot step asks what a carrier needs (train/merge_lookups.hpp).

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/branch_file.hpp"
#include "seam/store.hpp"
#include "store/outcome.hpp"

namespace halvorix::daemon {

struct CheckKeyed {
  std::string key;                       // the check's content key
  std::optional<store::Outcome> stored;  // the result stored under it
  friend bool operator==(const CheckKeyed&, const CheckKeyed&) = default;
};
// By check name.
using CheckKeyMap = std::map<std::string, CheckKeyed>;

// The keys of the branch file's checks at `revision` over `base`. `earlier`
// are revisions whose kept workspace metadata stands for this one when
// their file lists are the same (the first such hit). Git and store
// failures are errors; a tree no adapter reads, or no kept metadata, only
// means that no check is narrowed.
Result<CheckKeyMap> check_keys_and_results(const std::filesystem::path& mirror, std::string_view revision,
                                           const seam::TenantStore& store, const config::BranchFile& file,
                                           std::string_view base, const std::vector<std::string>& earlier = {});

// One item of a change's checks: the commit its checks are keyed at, the
// branch file they come from, the base the change is judged over.
struct CheckKeysItem {
  std::filesystem::path mirror;
  std::string revision;
  config::BranchFile file;
  std::string base;
  std::vector<std::string> earlier;
};
// Its keys and stored results, read through a fresh copy of the tenant's
// store view; none when they cannot be computed.
std::optional<CheckKeyMap> check_keys_of_item(const seam::TenantStore& view, const CheckKeysItem& item);

// The keys of a map, as a set.
std::set<std::string> key_set(const CheckKeyMap& keyed);

// The key judged under the change's own rules (`own`) or the target's: the
// SHA-256 of the key, a NUL, "rules: " and "own" or "target".
std::string rules_key(std::string_view key, bool own);
// The key judged without the tenant's secrets: the SHA-256 of the key, a
// line feed and "secrets: withheld until a .ci/ code owner approves".
std::string withheld_secrets_key(std::string_view key);
// The SHA-256 of the first text, a line feed and the second.
std::string pair_key(std::string_view first, std::string_view second);

// The booking mark of `parts`: "booked/{2}/{32}" of the first 16 bytes of
// the SHA-256 of the parts, each followed by a NUL. True when this call made
// it, false when it was there already; a store failure is an error.
std::string booking_mark(const std::vector<std::string>& parts);
Result<bool> book_once(const seam::TenantStore& store, const std::vector<std::string>& parts);

}  // namespace halvorix::daemon
