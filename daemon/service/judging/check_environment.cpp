/*
 * Gathers what the checks of one judgement share: their environment variables, the dependency
 * manifests at the root of the judged tree, and the test scope of the change. Manifests are picked
 * out of a root listing that git gives and that is kept process-wide, by full commit id, behind a
 * lock. The scope step takes its computation as a function, so the adapter works only once the
 * step has ruled out the cases that need no scope. That function returns text for the remark and
 * leaves the scope itself in the caller's variable.
 */
#include "daemon/service/judging/check_environment.hpp"

#include <charconv>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "core/list_rules.hpp"
#include "core/text_helpers.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

std::map<std::string, std::string> check_environment(const std::map<std::string, std::string>& file_env,
                                                     const CheckEnvInputs& in) {
  std::map<std::string, std::string> env = file_env;
  env.insert_or_assign("HALVORIX", "true");
  env.insert_or_assign("HALVORIX_REPO", in.repo);
  env.insert_or_assign("HALVORIX_FROM", in.from);
  env.insert_or_assign("HALVORIX_TO", in.to);
  env.insert_or_assign("HALVORIX_HEAD", in.head);
  env.insert_or_assign("HALVORIX_TO_SHA", in.to_sha);
  env.insert_or_assign("HALVORIX_COMMIT", in.commit);
  env.insert_or_assign("HALVORIX_EVENT", in.event);
  // A HALVORIX_TAG set by the branch file's own env is erased here, so scripts see that name only
  // when a tag event supplied it.
  if (in.event == "tag" && in.tag) env.insert_or_assign("HALVORIX_TAG", *in.tag);
  else env.erase("HALVORIX_TAG");
  return env;
}

namespace detail_check_environment {

// Root listings of commits read before, by commit id; emptied when full.
constexpr size_t kRootsKept = 256;
bound::Guarded<std::map<std::string, RootEntries, std::less<>>>& kept_roots() {
  static auto* kept = new bound::Guarded<std::map<std::string, RootEntries, std::less<>>>(bound::leaf_lock_level);
  return *kept;
}

}  // namespace detail_check_environment

std::optional<RootEntries> root_entries(const std::filesystem::path& mirror, std::string_view commit) {
  using namespace detail_check_environment;
  // A full id names the same tree for good; a branch name or short id may come to mean another
  // commit, so its listing is not kept.
  const bool keep = base::is_full_hex_id(commit);
  if (keep) {
    auto kept = kept_roots().lock();
    if (auto it = kept->find(commit); it != kept->end()) return it->second;
  }
  auto listed = zazo::hardened_git_command(mirror, {"ls-tree", "-l", std::string(commit), "--"});
  // A failed listing returns before the keeping step, so the next call asks git again.
  if (!listed || !listed->ok) return std::nullopt;
  // "<mode> <type> <object> <size>\t<name>" per entry.
  RootEntries root;
  for (std::string_view line : core::output_lines(listed->text)) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto words = base::unicode_words(line.substr(0, tab));
    if (words.size() != 4) continue;
    RootEntry e;
    e.type = std::string(words[1]);
    // Git prints "-" as the size of a tree or submodule, so those entries keep size 0.
    if (e.type == "blob")
      if (const auto sized = core::ls_tree_size(line)) e.size = sized->second;
    root.insert_or_assign(std::string(line.substr(tab + 1)), std::move(e));
  }
  if (keep) {
    // The lock was not held while git ran. Two threads may list the same commit, and the second
    // just stores an equal listing.
    auto kept = kept_roots().lock();
    if (kept->size() >= kRootsKept) kept->clear();
    kept->insert_or_assign(std::string(commit), root);
  }
  return root;
}

std::vector<Manifest> dependency_manifests_of(const RootEntries& root) {
  std::vector<Manifest> out;
  for (std::string_view name : kDependencyManifests)
    if (auto it = root.find(name); it != root.end() && it->second.type == "blob")
      out.push_back(Manifest{std::string(name), it->second.size});
  return out;
}

std::optional<std::vector<Manifest>> dependency_manifests(const std::filesystem::path& mirror,
                                                          std::string_view commit) {
  auto root = root_entries(mirror, commit);
  if (!root) return std::nullopt;
  return dependency_manifests_of(*root);
}

// For "Cargo.toml", the paths "Cargo.toml" and "Cargo.toml/x" count but "Cargo.toml.bak" does not.
// The index is in range because a longer path that starts with the name has a character there.
bool root_may_hold(const std::vector<std::string>& files, std::string_view name) {
  for (const std::string& f : files)
    if (f.starts_with(name) && (f.size() == name.size() || f[name.size()] == '/')) return true;
  return false;
}

Result<ScopeStep> scope_step(const ScopeInputs& in, const ScopeOfChange& compute) {
  ScopeStep step;
  if (in.head_is_target || !in.scoped) return step;
  if (!in.cargo_workspace) {
    step.remark = "scope: nothing here narrows this tree; scoped checks run as written";
    return step;
  }
  HX_ASSIGN(step.scope, compute());
  step.computed = true;
  step.remark = fmt::format("scope: {}", step.scope);
  return step;
}

// The returned function holds `adapter` and `scope` by reference, so both must outlive it; the
// metadata, paths and reader are moved into it. `scope` is left untouched when the adapter fails.
ScopeOfChange adapter_scope_of_change(const zazo::ScopeAdapter& adapter, std::string metadata,
                                      std::vector<std::string> changed, zazo::TreeFileReader read,
                                      std::optional<zazo::TestScope>& scope) {
  return [&adapter, metadata = std::move(metadata), changed = std::move(changed), read = std::move(read),
          &scope]() -> Result<std::string> {
    HX_ASSIGN(zazo::TestScope made, adapter.scope_for(metadata, changed, read));
    std::string text = made.debug_text();
    scope = std::move(made);
    return text;
  };
}

}  // namespace halvorix::daemon
