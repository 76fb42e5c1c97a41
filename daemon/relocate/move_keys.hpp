#pragma once
// The store keys and records that are one repo's in a tenant's store: which
// keys a repo move takes (whole, referenced or split), how a record shared
// by several repos is split, how the tenant named in a copied record is
// changed and how a copy is merged into a record the target holds already.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

enum class KeyKind : uint8_t { whole, referenced, split };
std::string_view key_kind_word(KeyKind kind);

struct PlannedKey {
  std::string key;
  KeyKind kind = KeyKind::whole;
};

// The repo's name written three ways, sorted, without repeats.
std::vector<std::string> repo_key_forms(std::string_view repo);

// The tests of a key, a JSON value and a text against a repo.
bool key_names_repo(std::string_view repo, const std::vector<std::string>& forms, std::string_view key);
bool tenant_level_key(std::string_view key);

enum class RecordKind : uint8_t { none, gz, lines, json };
RecordKind record_kind(std::string_view key);
std::string_view key_stem(std::string_view key);
// Every run of 40 to 64 hexadecimal digits, lower-cased.
void collect_hex_ids(std::string_view text, std::set<std::string>& ids);

struct SplitParts {
  std::string repo;                 // the repo's part
  std::optional<std::string> rest;  // none: nothing stays
};
// None when the record holds nothing of the repo.
Result<std::optional<SplitParts>> split_record(std::string_view key, std::string_view bytes, std::string_view repo,
                                               const std::vector<std::string>& forms);
Result<bool> record_holds_repo(const seam::TenantStore& store, std::string_view key, std::string_view repo,
                               const std::vector<std::string>& forms);

// The keys a move takes from the source, in listing order, with their size.
struct MoveKeys {
  std::vector<PlannedKey> keys;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> counts;
};
Result<MoveKeys> plan_move_keys(const seam::TenantStore& source, std::string_view repo, bool last);

// The copied bytes with the source tenant named anew.
Result<std::string> retenant_record(std::string_view key, std::string_view bytes, std::string_view from,
                                    std::string_view to);
// The target's record with the copy merged in.
Result<std::string> merge_record(std::string_view key, std::string_view target, std::string_view copied);

}  // namespace halvorix::daemon
