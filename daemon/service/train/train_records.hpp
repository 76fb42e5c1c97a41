#pragma once
// The records the merge train keeps in the tenant's store so that a train
// stays stable from one pass to the next and can be explained afterwards:
// the train list of a (repo, target) (the member texts riding in the batches
// in flight, "{from}@{head}", in train order), the asked set (the prefix
// commits whose checks the train started) and the recipe of each prefix
// commit (how to rebuild its tree by hand).
//
// Every store error here is dropped: a record that cannot be read counts as
// empty (or missing), one that cannot be written keeps its old content, and
// the train goes on.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "core/move_views.hpp"
#include "seam/store.hpp"
#include "seam/unreadable.hpp"
#include "daemon/service/train/train_state.hpp"

namespace halvorix::daemon {

struct TenantService;

// ---- train lists --------------------------------------------------------------

// How the train's files that do not read are told: once per file and bytes,
// kept aside and reported ("train.unreadable" on the repo), `then` saying
// what happens now.
seam::UnreadableSink unreadable_train_file(TenantService& service, std::string_view repo, std::string then);

// A train list's stored text: a compact JSON array of strings; trailing white
// space is allowed. None for anything else.
std::optional<std::vector<std::string>> parse_train_list(std::string_view text);

// The train list of (repo, target): from the cache, else from the store (a
// missing, unreadable or bad record is the empty list), put in the cache.
std::vector<std::string> read_train_list(TenantService& service, std::string_view repo, std::string_view target);
// The train list of (repo, target) as the store holds it, the cache left
// alone: what `read_train_list` would put in the cache were it not there.
std::vector<std::string> stored_train_list(TenantService& service, std::string_view repo, std::string_view target);
// Whether "{from}@{head}" is in the train list.
bool in_train_list(TenantService& service, std::string_view repo, std::string_view target, std::string_view from,
                   std::string_view head);
// Stores the list (and caches it) when it differs from the cached one; the
// write happens under the cache's lock.
void save_train_list(TenantService& service, std::string_view repo, std::string_view target,
                     const std::vector<std::string>& list);

// ---- asked sets ---------------------------------------------------------------

// A set that does not read is empty; `unreadable` hears of it.
std::set<std::string> read_asked_set(const seam::TenantStore& store, std::string_view repo, std::string_view target,
                                     const seam::UnreadableSink& unreadable = {});
// Writes the set (a compact JSON array in ascending order) when it differs
// from the stored one.
void save_asked_set(const seam::TenantStore& store, std::string_view repo, std::string_view target,
                    const std::set<std::string>& set);

// ---- recipes ------------------------------------------------------------------

// How a prefix commit was built (the record the train's answers carry too).
using Recipe = core::Recipe;

// The recipe of a prefix: `cars` are (change number, head) in train order.
Recipe make_recipe(std::string_view commit, std::string_view to, std::string_view onto,
                   const std::vector<std::pair<uint64_t, std::string>>& cars);
// "judged {commit:10} = {to}@{onto} + {cars} ; rebuild: {commands && ...}".
std::string recipe_line(const Recipe& recipe);
// Writes the recipe unless its key holds one already: a recipe is written
// once and never rewritten, but one that does not read (a write cut short)
// is written again after `unreadable` heard of it. A key that cannot be read
// is written. Whether the recipe is in the store afterwards.
bool write_recipe_once(const seam::TenantStore& store, const Recipe& recipe,
                       const seam::UnreadableSink& unreadable = {});
// The recipe of a commit given in hex digits; none for any other text, a
// missing key, a read error or a record that does not read.
std::optional<Recipe> read_recipe(const seam::TenantStore& store, std::string_view commit);

// The recipe of every prefix of a chain onto `tip`, in order, each written
// once (`write_recipe_once`). What the last call for the same (repo, target,
// train key) made stands for the leading prefixes whose tip, cars and
// commits are the same, and a recipe it found in the store is not looked up
// again; the rest are made one car onto the recipe before.
std::vector<std::shared_ptr<const Recipe>> chain_recipes(TenantService& service, std::string_view repo,
                                                         std::string_view target, std::string_view train_key,
                                                         std::string_view tip, const std::vector<ChainLink>& links);

}  // namespace halvorix::daemon
