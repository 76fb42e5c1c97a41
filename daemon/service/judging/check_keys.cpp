/*
 * Computes the content keys of a branch file's checks at a revision and looks up the result stored
 * under each. The tree listing supplies the keys' file entries, picks the workspace adapter and
 * shows which earlier revision can lend its metadata; that metadata and the diff against the base
 * then give the scope that narrows `affected` checks. The hash functions further down derive new
 * keys from a key, and `book_once` leaves a mark named by the digest of its parts, so that a later
 * call with the same parts finds it.
 */
#include "daemon/service/judging/check_keys.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "config/branch_queries.hpp"
#include "daemon/service/judging/workspace_metadata.hpp"
#include "store/series.hpp"
#include "zazo/adapters/cargo_scope.hpp"
#include "zazo/content_keys.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

namespace detail_check_keys {

// The non-empty pieces of a NUL-separated git listing.
std::vector<std::string> nul_split(std::string_view text) {
  // Each entry of a `-z` listing ends in a NUL, so splitting leaves an empty piece after the last
  // one; it is dropped here.
  std::vector<std::string> out;
  for (std::string_view piece : base::split_at(text, '\0'))
    if (!piece.empty()) out.emplace_back(piece);
  return out;
}

// A tree's files, each "{object id} {path}" (its contents count, not only
// its name), and the paths alone in git's order.
struct TreeFiles {
  std::vector<std::string> entries;
  std::vector<std::string> paths;
};

Result<TreeFiles> tree_files(const std::filesystem::path& mirror, std::string_view revision) {
  // `-z` makes git print paths raw; without it, unusual names would come back quoted and no longer
  // match the real path.
  HX_ASSIGN(std::string listed,
            zazo::hardened_git_text(mirror, {"ls-tree", "-r", "--full-tree", "-z", std::string(revision)}));
  TreeFiles out;
  // "<mode> <type> <object>\t<path>" per entry.
  for (const std::string& line : nul_split(listed)) {
    const size_t tab = line.find('\t');
    // The object id lies between the first tab and the last space before it, so spaces in the path
    // do no harm: mode 100644, type blob, object 3f2a and path "src/a b.rs" give the entry "3f2a
    // src/a b.rs".
    const size_t space = line.rfind(' ', tab);
    if (tab == std::string::npos || space == std::string::npos) continue;
    out.paths.push_back(line.substr(tab + 1));
    out.entries.push_back(fmt::format("{} {}", line.substr(space + 1, tab - space - 1), out.paths.back()));
  }
  return out;
}

std::string_view scope_word(config::Scope scope) { return scope == config::Scope::affected ? "affected" : "all"; }

}  // namespace detail_check_keys

Result<CheckKeyMap> check_keys_and_results(const std::filesystem::path& mirror, std::string_view revision,
                                           const seam::TenantStore& store, const config::BranchFile& file,
                                           std::string_view base, const std::vector<std::string>& earlier) {
  using namespace detail_check_keys;
  // 1. The change's tree.
  HX_ASSIGN(TreeFiles tree, tree_files(mirror, revision));

  // 2. The part of the workspace the change reaches, when a check is scoped.
  std::optional<zazo::TestScope> scope;
  const bool scoped = std::any_of(file.checks.begin(), file.checks.end(),
                                  [](const auto& kv) { return kv.second.scope == config::Scope::affected; });
  // This reader only answers whether a path is in the tree: a listed file reads as empty text, so
  // no blob is fetched to choose the adapter.
  const zazo::TreeFileReader listed = [&tree](std::string_view path) -> std::optional<std::string> {
    if (std::find(tree.paths.begin(), tree.paths.end(), path) == tree.paths.end()) return std::nullopt;
    return std::string();
  };
  const zazo::ScopeAdapter* found = zazo::adapter_for_tree(listed);
  // When one of these is missing, `scope` stays empty and each check is keyed by its plain scope
  // word.
  if (revision != base && scoped && found) {
    const zazo::ScopeAdapter& adapter = *found;
    const MetadataReader reader = [&adapter](std::string_view text) { return adapter.check_metadata(text); };
    HX_ASSIGN(std::optional<std::string> metadata, load_workspace_metadata(store, revision, reader));
    // The revision's own metadata comes first, then that of the earlier ones in the order given,
    // until one yields some. Only the paths are compared, so files with changed contents do not
    // rule a revision out.
    for (const std::string& other : earlier) {
      if (metadata) break;
      HX_ASSIGN(TreeFiles listed, tree_files(mirror, other));
      // The first with the same files and metadata kept lends it.
      if (listed.paths == tree.paths) {
        HX_ASSIGN(metadata, load_workspace_metadata(store, other, reader));
      }
    }
    if (metadata) {
      // With `--no-renames` a moved file is listed under both its old and its new path, so both
      // places count as changed.
      HX_ASSIGN(std::string changed, zazo::hardened_git_text(mirror, {"diff", "--name-only", "-r", "--no-renames",
                                                                      "-z", std::string(base), std::string(revision)}));
      const std::string at(revision);
      // A blob that cannot be read, such as a path absent at the revision, gives none instead of
      // ending the whole computation.
      const zazo::TreeFileReader read = [&mirror, at](std::string_view path) -> std::optional<std::string> {
        auto got = zazo::hardened_git_command(mirror, {"cat-file", "blob", fmt::format("{}:{}", at, path)});
        if (!got || !got->ok) return std::nullopt;
        return got->text;
      };
      // A metadata text the adapter cannot read narrows nothing.
      if (auto reached = adapter.scope_for(*metadata, nul_split(changed), read)) scope = std::move(*reached);
    }
  }

  // 3. Each check's key, in name order.
  CheckKeyMap out;
  for (const auto& [name, check] : file.checks) {
    std::string scope_text(scope_word(check.scope));
    // A check narrowed to nothing is left out of the map, so a missing name means not reached, not
    // failed. Without a scope the text stays "affected", which keys differently from "all".
    if (scope && check.scope == config::Scope::affected) {
      std::optional<std::string> selector = scope->narrow(check.run);
      if (!selector) continue;  // the change reaches nothing this check tests
      scope_text = std::move(*selector);
    }
    CheckKeyed keyed;
    // The entries are those of the whole tree even when the scope was narrowed: the selector adds
    // to the key and leaves no file out.
    keyed.key = zazo::content_key(name, config::check_script_prologue(file, name, check.run), tree.entries,
                                  {{"run", check.run}, {"scope", scope_text}});
    keyed.stored = store::read_result(store, keyed.key);
    out.emplace(name, std::move(keyed));
  }
  return out;
}

std::optional<CheckKeyMap> check_keys_of_item(const seam::TenantStore& view, const CheckKeysItem& item) {
  const seam::TenantStore store = view;
  auto keyed = check_keys_and_results(item.mirror, item.revision, store, item.file, item.base, item.earlier);
  // Git and store errors alike become none here. An empty map is a different answer: the keys were
  // computed and no check got one.
  if (!keyed) return std::nullopt;
  return std::move(*keyed);
}

std::set<std::string> key_set(const CheckKeyMap& keyed) {
  std::set<std::string> out;
  for (const auto& [name, k] : keyed) out.insert(k.key);
  return out;
}

std::string rules_key(std::string_view key, bool own) {
  std::string joined(key);
  joined.push_back('\0');
  joined += "rules: ";
  joined += own ? "own" : "target";
  return base::sha256_hex(joined);
}

std::string withheld_secrets_key(std::string_view key) { return pair_key(key, config::kWithheldSecretsNote); }

std::string pair_key(std::string_view first, std::string_view second) {
  // The line feed marks where the first text ends, so "ab" with "c" hashes differently from "a"
  // with "bc".
  std::string joined(first);
  joined.push_back('\n');
  joined += second;
  return base::sha256_hex(joined);
}

namespace {

// Closing each part with a NUL keeps the boundaries in the digest: {"ab", "c"} and {"a", "bc"}
// differ, and so do {"a"} and {"a", ""}.
std::string booking_parts(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    joined += part;
    joined.push_back('\0');
  }
  return joined;
}

// The mark of a booking, from the whole digest of its parts.
std::string mark_of_digest(std::string_view whole) {
  // 32 hex digits stand for 16 bytes. A digest that starts with 3fa9 is filed under "booked/3f/",
  // followed by all 32 digits, the first two included.
  const std::string_view digest = whole.substr(0, 32);
  return fmt::format("booked/{}/{}", digest.substr(0, 2), digest);
}

}  // namespace

std::string booking_mark(const std::vector<std::string>& parts) {
  return mark_of_digest(base::sha256_hex(booking_parts(parts)));
}

Result<bool> book_once(const seam::TenantStore& store, const std::vector<std::string>& parts) {
  // The whole digest is kept because both forms of the mark are looked up from it.
  const std::string whole = base::sha256_hex(booking_parts(parts));
  const std::string mark = mark_of_digest(whole);
  HX_ASSIGN(bool there, seam::store_exists(store, mark));
  if (there) return false;
  // Earlier builds marked a booking under the whole digest of the same
  // parts: a home they wrote is never booked twice.
  HX_ASSIGN(bool earlier, seam::store_exists(store, "booked/" + whole));
  if (earlier) return false;
  // The mark is written before true is returned, so a caller told to book already has it stored. A
  // failed write comes back as an error, not as false.
  HX_TRY(seam::store_write(store, mark, "1"));
  return true;
}

}  // namespace halvorix::daemon
