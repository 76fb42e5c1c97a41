#pragma once
// Two YAML forms of a branch file written back from its record: the short
// form the workflow importer writes for people (every key that holds the
// reader's default dropped, where reading the shortened text back gives the
// same record), and the canonical text whose digest the reuse of results
// keys on (the file without the keys that only steer landing and queueing).

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/yaml_read.hpp"
#include "config/branch_file.hpp"

namespace halvorix::config {

// Null, false, an empty list, an empty mapping (but an empty `checks`), or a
// text that is its key's default word (`scope` all, `baseline` none,
// `priority` normal, `on_green` merge, `promote` off, `deadline` 60m).
bool is_default_entry(const base::YamlValue& key, const base::YamlValue& value);

// Drops a mapping's default entries (each removal moving its last entry into
// the hole), then prunes every remaining value; lists are left as they are.
void prune_default_entries(base::YamlValue& value);

// The key paths of the entries of `full` that `pruned` lacks.
std::vector<std::vector<base::YamlValue>> removed_key_paths(const base::YamlValue& pruned,
                                                            const base::YamlValue& full);

// The short form; a removal that changes the record read back is undone (the
// entry appended to its mapping again). Never fails: a record that cannot be
// written is a null tree, a final writing failure the empty text.
std::string short_branch_yaml(const BranchFile& file);

// The file without `to`, `alone`, `approve`, `guarded`, `on_green`,
// `debounce`, `fix_lane`, `supersede` and `build_cache`, and each check
// without `debounce`, `priority` and `supersede`.
Result<std::string> branch_file_canonical_text(const BranchFile& file);

}  // namespace halvorix::config
