/*
 * Turns a BranchFile record into YAML text in two ways, both starting from the tree that
 * branch_file_to_yaml gives. The short way prunes a copy of that tree by simple guesses about
 * defaults, then reads the shortened tree back and restores each pruned key whose value changed.
 * The canonical way has no such test: it removes fixed lists of keys, at the top level and inside
 * each check.
 */
#include "config/branch_forms.hpp"

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace halvorix::config {

namespace detail_branch_forms {

using base::YamlValue;
using Path = std::vector<YamlValue>;

// Matched by key alone at any depth, so an environment variable `scope: all` under `env` matches
// too; the read back in short_branch_yaml restores it. A word that no longer fits the reader's
// default is caught the same way.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kDefaultWords{{{"scope", "all"},
                                                                                   {"baseline", "none"},
                                                                                   {"priority", "normal"},
                                                                                   {"on_green", "merge"},
                                                                                   {"promote", "off"},
                                                                                   {"deadline", "60m"}}};
// A key listed here or in kQueueOnlyCheckKeys can change without changing the canonical text, so a
// key that affects what a check does must stay out of both.
constexpr std::array<std::string_view, 9> kQueueOnlyKeys{"to",       "alone",    "approve",   "guarded",    "on_green",
                                                        "debounce", "fix_lane", "supersede", "build_cache"};
constexpr std::array<std::string_view, 3> kQueueOnlyCheckKeys{"debounce", "priority", "supersede"};

// `path` is one shared stack, pushed before and popped after each key, so `out` holds copies. A
// missing mapping is reported as one path without its inner keys, and a value that merely differs
// is not reported.
void collect_removed(const YamlValue& pruned, const YamlValue& full, Path& path, std::vector<Path>& out) {
  if (!full.is_mapping()) return;
  for (size_t i = 0; i < full.size(); ++i) {
    path.push_back(full.key(i));
    const YamlValue* kept = pruned.is_mapping() ? pruned.find(full.key(i)) : nullptr;
    if (kept) collect_removed(*kept, full.value(i), path, out);
    else out.push_back(path);
    path.pop_back();
  }
}

const YamlValue* value_at(const YamlValue& tree, const Path& path) {
  const YamlValue* at = &tree;
  for (const YamlValue& key : path) {
    at = at->is_mapping() ? at->find(key) : nullptr;
    if (!at) return nullptr;
  }
  return at;
}

// The value at the path once the tree is read as a branch file and written
// again; none when the read fails or the path leads nowhere.
std::optional<YamlValue> read_back_at(const YamlValue& tree, const Path& path) {
  auto file = base::from_yaml_value<BranchFile>(tree);
  if (!file) return std::nullopt;
  const YamlValue written = branch_file_to_yaml(*file);
  const YamlValue* v = value_at(written, path);
  return v ? std::optional<YamlValue>(*v) : std::nullopt;
}

// Gives up silently when a parent on the path is gone. The value comes from `full`, so a restored
// mapping returns with all its inner entries, defaults included.
void put_back(YamlValue& pruned, const YamlValue& full, const Path& path) {
  YamlValue* at = &pruned;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    if (!at->is_mapping()) return;
    YamlValue* next = nullptr;
    for (size_t k = 0; k < at->size(); ++k)
      if (at->key(k) == path[i]) next = &at->value(k);
    if (!next) return;
    at = next;
  }
  if (!at->is_mapping()) return;
  if (const YamlValue* v = value_at(full, path)) at->insert(path.back(), *v);
}

// Drops the entries whose keys (tags looked through) are listed texts; the
// others keep their order.
void drop_keys(YamlValue& mapping, std::span<const std::string_view> keys) {
  YamlValue kept = YamlValue::mapping();
  for (size_t i = 0; i < mapping.size(); ++i) {
    const YamlValue& key = mapping.key(i).untagged();
    bool listed = false;
    if (key.is_string())
      for (std::string_view k : keys) listed = listed || key.str() == k;
    if (!listed) kept.append(mapping.key(i), mapping.value(i));
  }
  mapping = std::move(kept);
}

}  // namespace detail_branch_forms

bool is_default_entry(const base::YamlValue& key, const base::YamlValue& value) {
  using namespace detail_branch_forms;
  if (value.is_null()) return true;
  if (value.is_bool()) return !value.as_bool();
  if (value.is_string()) {
    if (!key.is_string()) return false;
    for (const auto& [k, word] : kDefaultWords)
      if (key.str() == k) return value.str() == word;
    return false;
  }
  if (value.is_sequence()) return value.size() == 0;
  // `checks` is a `must` key of the reader, so even an empty one has to stay.
  if (value.is_mapping()) return value.size() == 0 && !(key.is_string() && key.str() == "checks");
  return false;
}

void prune_default_entries(base::YamlValue& value) {
  if (!value.is_mapping()) return;
  std::vector<base::YamlValue> defaults;
  for (size_t i = 0; i < value.size(); ++i)
    if (is_default_entry(value.key(i), value.value(i))) defaults.push_back(value.key(i));
  // Removal goes by copied keys, since swap_remove shifts positions. Inner values are pruned after
  // this, so a mapping that only becomes empty then stays as an empty mapping.
  for (const base::YamlValue& key : defaults) value.swap_remove(key);
  for (size_t i = 0; i < value.size(); ++i) prune_default_entries(value.value(i));
}

std::vector<std::vector<base::YamlValue>> removed_key_paths(const base::YamlValue& pruned,
                                                            const base::YamlValue& full) {
  std::vector<detail_branch_forms::Path> out;
  detail_branch_forms::Path path;
  detail_branch_forms::collect_removed(pruned, full, path, out);
  return out;
}

std::string short_branch_yaml(const BranchFile& file) {
  using namespace detail_branch_forms;
  const YamlValue full = branch_file_to_yaml(file);
  YamlValue pruned = full;
  prune_default_entries(pruned);
  for (const Path& path : removed_key_paths(pruned, full)) {
    const std::optional<YamlValue> back = read_back_at(pruned, path);
    const YamlValue* was = value_at(full, path);
    // A failed read counts as a change. Without `compile_probe: false` the tree reads back as
    // true, which is not written, so `back` is none while `was` is false, and the entry returns;
    // `approve: false` reads back as false and stays out. The tree is read anew for each path, so
    // earlier restorations count.
    const bool same = back ? (was && *was == *back) : !was;
    if (!same) put_back(pruned, full, path);
  }
  return base::yaml_text(pruned);
}

Result<std::string> branch_file_canonical_text(const BranchFile& file) {
  using namespace detail_branch_forms;
  YamlValue tree = branch_file_to_yaml(file);
  YamlValue& top = tree.untagged();
  if (!top.is_mapping()) return fail("branch file");
  // Only the top level and the direct entries of `checks` are filtered, so an `env` variable named
  // `debounce` survives.
  drop_keys(top, kQueueOnlyKeys);
  for (size_t i = 0; i < top.size(); ++i) {
    const YamlValue& key = top.key(i).untagged();
    if (!key.is_string() || key.str() != "checks") continue;
    YamlValue& checks = top.value(i).untagged();
    if (!checks.is_mapping()) continue;
    for (size_t c = 0; c < checks.size(); ++c) {
      YamlValue& check = checks.value(c).untagged();
      if (check.is_mapping()) drop_keys(check, kQueueOnlyCheckKeys);
    }
  }
  return base::yaml_text(tree);
}

}  // namespace halvorix::config
