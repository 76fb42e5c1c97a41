/*
 * Keeps three kinds of train record in the tenant's store: member lists, sets of asked commits,
 * and recipes for rebuilding a prefix by hand. Lists go through the service's `train_lists` cache,
 * filled on a miss and updated together with the store on a save; asked sets have no cache and are
 * compared with the stored copy. Recipes are written once per commit, and `chain_recipes` builds a
 * whole chain of them, reusing what its last call left in `kept_recipes`. JSON that does not parse
 * is treated as missing, and a sink, where one is given, is told.
 */
#include "daemon/service/train/train_records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/upkeep/unreadable_files.hpp"

namespace halvorix::daemon {

namespace detail_train_records {

// A list that does not read is the empty list; `unreadable` hears of it.
std::vector<std::string> stored_list(const seam::TenantStore& store, std::string_view key,
                                     const seam::UnreadableSink& unreadable) {
  auto bytes = seam::store_read(store, key);
  // A read error and a missing key both end here in silence; `unreadable` hears only of bytes that
  // were read but do not parse.
  if (!bytes || !*bytes) return {};
  auto list = base::from_json<std::vector<std::string>>(**bytes);
  if (!list) {
    if (unreadable) unreadable(key, **bytes, list.error());
    return {};
  }
  return std::move(*list);
}

std::string list_json(const std::vector<std::string>& list) { return base::to_json(list); }

// The empty text is refused by hand, since `all_of` is true for an empty range. Either letter case
// passes and length is not checked, so `abc` counts as hex.
bool all_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace detail_train_records

// The sink holds `service` by reference and must not outlive it; both texts are copied.
seam::UnreadableSink unreadable_train_file(TenantService& service, std::string_view repo, std::string then) {
  return [&service, repo = std::string(repo), then = std::move(then)](std::string_view key, std::string_view bytes,
                                                                      const Error& error) {
    if (!seam::first_unreadable_sight(fmt::format("{}/{}", service.tenant, key), bytes)) return;
    report_unreadable(service, "train.unreadable", repo, key, bytes, error, then);
  };
}

std::optional<std::vector<std::string>> parse_train_list(std::string_view text) {
  auto list = base::from_json<std::vector<std::string>>(text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

std::vector<std::string> read_train_list(TenantService& service, std::string_view repo, std::string_view target) {
  RepoTarget at{std::string(repo), std::string(target)};
  {
    auto cache = service.train_lists.read();
    if (auto it = cache->find(at); it != cache->end()) return it->second;
  }
  // The store is read with no cache lock held. An empty result is cached too, so a missing record
  // is not looked up again on the next call.
  std::vector<std::string> list = stored_train_list(service, repo, target);
  auto cache = service.train_lists.lock();
  (*cache)[at] = list;
  return list;
}

std::vector<std::string> stored_train_list(TenantService& service, std::string_view repo, std::string_view target) {
  return detail_train_records::stored_list(
      service.tenant_store(), train_state_key(repo, target),
      unreadable_train_file(service, repo, "it counts as empty and the train writes it again"));
}

bool in_train_list(TenantService& service, std::string_view repo, std::string_view target, std::string_view from,
                   std::string_view head) {
  // A member's text is "{from}@{head}": each entry is compared in its parts,
  // without the text being made.
  const auto is_member = [&](std::string_view text) {
    // The size test comes first and keeps `text[from.size()]` in range. With from `fix/a` and head
    // `c0ffee` the text must be 5 + 1 + 6 = 12 long with `@` at index 5, so a branch name that
    // itself holds `@` is no problem.
    return text.size() == from.size() + 1 + head.size() && text.starts_with(from) && text[from.size()] == '@' &&
           text.ends_with(head);
  };
  // A list in the cache is looked through where it is, not copied, and
  // found by this thread's key, written over for each ask.
  {
    thread_local RepoTarget key;
    key.first.assign(repo);
    key.second.assign(target);
    auto cache = service.train_lists.read();
    if (auto it = cache->find(key); it != cache->end())
      return std::any_of(it->second.begin(), it->second.end(), is_member);
  }
  const std::vector<std::string> list = read_train_list(service, repo, target);
  return std::any_of(list.begin(), list.end(), is_member);
}

void save_train_list(TenantService& service, std::string_view repo, std::string_view target,
                     const std::vector<std::string>& list) {
  RepoTarget at{std::string(repo), std::string(target)};
  {
    auto cache = service.train_lists.read();
    if (auto it = cache->find(at); it != cache->end() && it->second == list) return;
  }
  // Store and cache change under one lock, so the steps of two savers cannot interleave.
  auto cache = service.train_lists.lock();
  // Asked again because another thread may have saved this list between the two locks.
  if (auto it = cache->find(at); it != cache->end() && it->second == list) return;
  (void)seam::store_write(service.tenant_store(), train_state_key(repo, target),
                          detail_train_records::list_json(list));
  (*cache)[at] = list;
}

std::set<std::string> read_asked_set(const seam::TenantStore& store, std::string_view repo, std::string_view target,
                                     const seam::UnreadableSink& unreadable) {
  std::vector<std::string> list = detail_train_records::stored_list(store, train_asked_key(repo, target), unreadable);
  return {list.begin(), list.end()};
}

void save_asked_set(const seam::TenantStore& store, std::string_view repo, std::string_view target,
                    const std::set<std::string>& set) {
  // With no cache here, each save reads the store first. A missing or unreadable record reads as
  // the empty set, so saving an empty set over it writes nothing.
  if (read_asked_set(store, repo, target) == set) return;
  (void)seam::store_write(store, train_asked_key(repo, target),
                          detail_train_records::list_json({set.begin(), set.end()}));
}

// For cars (12, a1) and (15, b2) onto T, the cars become `12#a1` and `15#b2`, and the rebuild has
// four commands: `git fetch origin T a1 b2`, the detached checkout of T, then the merges of a1 and
// b2. The fetch must stay first, because `chain_recipes` appends further heads to the front
// command.
Recipe make_recipe(std::string_view commit, std::string_view to, std::string_view onto,
                   const std::vector<std::pair<uint64_t, std::string>>& cars) {
  Recipe r;
  r.commit = std::string(commit);
  r.to = std::string(to);
  r.onto = std::string(onto);
  std::string fetch = fmt::format("git fetch origin {}", onto);
  for (const auto& [number, head] : cars) {
    r.cars.push_back(fmt::format("{}#{}", number, head));
    fetch += fmt::format(" {}", head);
  }
  r.rebuild.push_back(std::move(fetch));
  r.rebuild.push_back(fmt::format("git checkout --detach {}", onto));
  for (const auto& car : cars) r.rebuild.push_back(fmt::format("git merge --no-edit {}", car.second));
  return r;
}

std::string recipe_line(const Recipe& recipe) {
  return fmt::format("judged {} = {}@{} + {}; rebuild: {}", short_sha(recipe.commit), recipe.to, recipe.onto,
                     core::joined(recipe.cars, " "), core::joined(recipe.rebuild, " && "));
}

bool write_recipe_once(const seam::TenantStore& store, const Recipe& recipe, const seam::UnreadableSink& unreadable) {
  const std::string key = recipe_key(recipe.commit);
  auto exists = seam::store_exists(store, key);
  if (exists && *exists) {
    // One that does not read (a write cut short) is written again.
    auto bytes = seam::store_read(store, key);
    // The key is there but its bytes cannot be had: the recipe counts as stored and is left alone.
    if (!bytes || !*bytes) return true;
    auto stored = base::from_json_bytes<Recipe>(**bytes);
    if (stored) return true;
    if (unreadable) unreadable(key, **bytes, stored.error());
  }
  // Also reached when the existence check itself failed.
  return seam::store_write(store, key, base::to_json(recipe)).has_value();
}

std::optional<Recipe> read_recipe(const seam::TenantStore& store, std::string_view commit) {
  if (!detail_train_records::all_hex(commit)) return std::nullopt;
  auto bytes = seam::store_read(store, recipe_key(commit));
  if (!bytes || !*bytes) return std::nullopt;
  auto recipe = base::from_json_bytes<Recipe>(**bytes);
  if (!recipe) return std::nullopt;
  return std::move(*recipe);
}

std::vector<std::shared_ptr<const Recipe>> chain_recipes(TenantService& service, std::string_view repo,
                                                         std::string_view target, std::string_view train_key,
                                                         std::string_view tip, const std::vector<ChainLink>& links) {
  const seam::TenantStore store = service.tenant_store();
  auto key = std::tuple{std::string(repo), std::string(target), std::string(train_key)};
  std::shared_ptr<const KeptRecipes> kept;
  {
    // Only the shared pointer is copied under the lock; the record behind it is const, so it can
    // be read after the lock is gone.
    auto all = service.kept_recipes.lock();
    if (const auto* found = all->find(key)) kept = *found;
  }
  auto next = std::make_shared<KeptRecipes>();
  next->tip = std::string(tip);
  next->links = links;
  next->recipes.reserve(links.size());
  next->stored.reserve(links.size());
  // Each recipe names the tip it starts from, so a new tip rules out all the kept ones.
  const bool same_tip = kept && kept->tip == tip;
  bool same = same_tip;
  for (size_t d = 0; d < links.size(); ++d) {
    const ChainLink& link = links[d];
    // Once a link differs, `same` stays false for the rest, as each later recipe contains the
    // earlier cars. With kept links A, B, C and new links A, B, D, C, the first two recipes are
    // reused, and those for D and C are made anew.
    same = same && d < kept->links.size() && kept->links[d] == link;
    std::shared_ptr<const Recipe> recipe;
    bool stored = false;
    if (same) {
      recipe = kept->recipes[d];
      // A write that failed last time left false here, so it is tried again below.
      stored = kept->stored[d];
    } else if (d == 0) {
      recipe = std::make_shared<const Recipe>(make_recipe(link.commit, target, tip, {{link.number, link.head}}));
    } else {
      // One car onto the recipe before: the same record `make_recipe` gives.
      auto r = std::make_shared<Recipe>(*next->recipes[d - 1]);
      r->commit = link.commit;
      r->cars.push_back(fmt::format("{}#{}", link.number, link.head));
      // The front command is the fetch, which has to bring in the new head before its merge can
      // run.
      r->rebuild.front() += fmt::format(" {}", link.head);
      r->rebuild.push_back(fmt::format("git merge --no-edit {}", link.head));
      recipe = std::move(r);
    }
    if (!stored)
      stored = write_recipe_once(store, *recipe,
                                 unreadable_train_file(service, repo, "it is written again from the train's chain"));
    next->recipes.push_back(std::move(recipe));
    next->stored.push_back(stored);
  }
  std::vector<std::shared_ptr<const Recipe>> out = next->recipes;
  service.kept_recipes.lock()->assign(key, std::move(next));
  return out;
}

}  // namespace halvorix::daemon
