/*
 * Moves records from "work/", "kept/", "authors/" and "agents/" to keys built from the escaped
 * branch or agent name. The name comes from inside the record where it holds one; otherwise it is
 * worked out from the word in the old key, with the help of branches named by other records. Work
 * items therefore go first: once under "open-work/" they help to resolve the authors moved later.
 * Each move writes the new key before closing the old one, and the marker that ends the upgrade is
 * written last, so a run cut short can simply be repeated. Records that stay behind or are dropped
 * for a doubtful name leave notes, which the start-up entry point prints.
 */
#include "daemon/service/booking/branch_keys.hpp"

#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/service/booking/verdict_files.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_branch_keys {

// What an old record holds: its JSON object, or why it stays where it is.
struct OldRecord {
  std::optional<nlohmann::json> value;  // none: closed, or does not read
  // The text as read, set only along with `value`, so a move can write the record on without
  // reformatting it.
  std::string bytes;
};

// Reads an old record: a tombstone is removed (or written again when the
// removal fails) and gives none; one that does not parse adds a note and
// gives none; the file stays.
Result<OldRecord> read_old(const seam::TenantStore& s, const std::string& key, std::vector<std::string>& notes) {
  OldRecord out;
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(s, key));
  if (!bytes) return out;
  if (store::is_tombstone(*bytes)) {
    HX_TRY(store::close_record(s, key));
    return out;
  }
  // Parsing runs without exceptions: bad JSON comes back as a discarded value, which the next test
  // tells apart from valid JSON of another type.
  nlohmann::json v = nlohmann::json::parse(*bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    notes.push_back(fmt::format("{}: does not read ({}); left where it is", key,
                                v.is_discarded() ? "not JSON" : "not a JSON object"));
    return out;
  }
  out.value = std::move(v);
  out.bytes = std::move(*bytes);
  return out;
}

std::optional<std::string> text_member(const nlohmann::json& v, const char* name) {
  auto it = v.find(name);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace detail_branch_keys

// Writes `content`, or the old record's own bytes when none is given, to `to`, then closes `from`.
// A record already at `to` wins and is not compared or overwritten. That also covers a run stopped
// between the write and the close: the repeat finds the copy and only closes the old key.
Status move_record(const seam::TenantStore& s, std::string_view from, std::string_view to,
                   std::optional<std::string_view> content) {
  HX_ASSIGN(bool there, seam::store_exists(s, to));
  if (!there) {
    std::string bytes;
    if (content) {
      bytes = std::string(*content);
    } else {
      HX_ASSIGN(std::optional<seam::Bytes> old, seam::store_read(s, from));
      // Neither key holds anything, so there is nothing to move and nothing to close.
      if (!old) return ok();
      bytes = std::move(*old);
    }
    HX_TRY(seam::store_write(s, to, bytes));
  }
  return store::close_record(s, from);
}

Result<uint64_t> move_prefix(const seam::TenantStore& s, std::string_view from, std::string_view to) {
  HX_ASSIGN(std::vector<std::string> keys, store::list_record_keys(s, from));
  // Without its trailing slashes the base leaves each remainder starting with "/", so `to` must
  // not end in one: from "kept/r/main" to "red-logs/r/main", "kept/r/main/1.log" becomes
  // "red-logs/r/main/1.log".
  std::string_view base = from;
  while (base.ends_with('/')) base.remove_suffix(1);
  uint64_t moved = 0;
  for (const std::string& key : keys) {
    const std::string dest = fmt::format("{}{}", to, std::string_view(key).substr(base.size()));
    HX_TRY(move_record(s, key, dest));
    ++moved;
  }
  return moved;
}

// Splits "<prefix>/<repo dir>/<word>.json" into its two names: "work/r1/main.json" with prefix
// "work" gives {"r1", "main"}. A key with more or fewer levels, an empty part or another ending
// gives none, and the callers skip it.
std::optional<std::pair<std::string, std::string>> split_record_key(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix) || key.size() <= prefix.size() || key[prefix.size()] != '/') return std::nullopt;
  std::string_view rest = key.substr(prefix.size() + 1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view name = rest.substr(slash + 1);
  if (!name.ends_with(".json") || name.find('/') != std::string_view::npos) return std::nullopt;
  name.remove_suffix(5);
  if (name.empty()) return std::nullopt;
  return std::pair{std::string(rest.substr(0, slash)), std::string(name)};
}

// Gathers branch names from three places: the `from` of open work items, the wanted list and the
// `from` of booked verdicts. The author step takes a single match in this set as proof of the
// branch, so a store read that fails is returned as an error; a set missing names could make a
// shared word look unique.
Result<std::set<std::string>> branches_known(const seam::TenantStore& s, std::string_view repo_dir) {
  using detail_branch_keys::text_member;
  std::set<std::string> out;
  HX_ASSIGN(std::vector<std::string> work, store::list_record_keys(s, fmt::format("open-work/{}", repo_dir)));
  for (const std::string& key : work) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(s, key));
    if (!bytes) continue;
    const nlohmann::json v = nlohmann::json::parse(*bytes, nullptr, false);
    if (!v.is_object()) continue;
    if (auto from = text_member(v, "from")) out.insert(*from);
  }
  const std::string wanted = fmt::format("wanted/{}.json", repo_dir);
  HX_ASSIGN(std::optional<seam::Bytes> list, seam::store_read(s, wanted));
  if (list) {
    const nlohmann::json v = nlohmann::json::parse(*list, nullptr, false);
    // JSON null is a closed list whose file is still there; removing it is a tidy-up whose failure
    // changes nothing here.
    if (v.is_null()) {
      (void)seam::store_remove(s, wanted);
    } else if (v.is_array()) {
      for (const nlohmann::json& b : v)
        if (b.is_string()) out.insert(b.get<std::string>());
    } else {
      store::warn_unreadable_once(s, wanted, Error("expected an array of branch names"));
    }
  }
  HX_ASSIGN(std::vector<std::string> verdicts, store::list_record_keys(s, fmt::format("verdicts/{}", repo_dir)));
  for (const std::string& key : verdicts) {
    // A verdict that does not read names no branch; the verdict index
    // reports it where it is listed.
    auto v = read_move_verdict(s, key);
    if (!v) {
      // An OS error means the file could not be read, so the set would be incomplete; other errors
      // only cost this one verdict.
      if (v.error().os_errno() != 0) return fail(std::move(v).error());
      continue;
    }
    if (*v) out.insert((*v)->from);
  }
  return out;
}

Result<BranchKeyUpgrade> upgrade_branch_keys(const seam::TenantStore& s, uint64_t now) {
  using namespace detail_branch_keys;
  BranchKeyUpgrade up;
  // 1. Done once.
  HX_ASSIGN(std::optional<seam::Bytes> marker, seam::store_read(s, kBranchKeysMarker));
  if (marker) return up;

  // 2. Work items, with their red logs.
  std::map<std::string, std::set<std::string>> known;  // repo dir -> branches seen here
  HX_ASSIGN(std::vector<std::string> work, store::list_record_keys(s, "work"));
  for (const std::string& key : work) {
    auto split = split_record_key(key, "work");
    if (!split) continue;
    const auto& [repo, word] = *split;
    HX_ASSIGN(OldRecord old, read_old(s, key, up.notes));
    if (!old.value) continue;
    const std::optional<std::string> from = text_member(*old.value, "from");
    if (!from || from->empty()) {
      up.notes.push_back(fmt::format("{}: does not read (no `from`); left where it is", key));
      continue;
    }
    const std::string branch = store::escape_name(*from);
    // The logs go before the work item because only the item tells which branch the word stands
    // for. If the run stops in between, the item is still under its old key and the next run finds
    // the remaining logs through it.
    HX_ASSIGN(uint64_t logs, move_prefix(s, fmt::format("kept/{}/{}", repo, word), fmt::format("red-logs/{}/{}", repo, branch)));
    up.moved += logs;
    HX_TRY(move_record(s, key, fmt::format("open-work/{}/{}.json", repo, branch), old.bytes));
    known[repo].insert(*from);
    ++up.moved;
  }

  // 3. Red logs left under a word that can only be its branch's own name.
  HX_ASSIGN(std::vector<std::string> kept, store::list_record_keys(s, "kept"));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& key : kept) {
    // Skips "kept/"; the next two slashes then bound the repo dir and the word.
    std::string_view rest = std::string_view(key).substr(5);
    const size_t a = rest.find('/');
    if (a == std::string_view::npos) continue;
    const size_t b = rest.find('/', a + 1);
    if (b == std::string_view::npos) continue;
    std::pair<std::string, std::string> p{std::string(rest.substr(0, a)), std::string(rest.substr(a + 1, b - a - 1))};
    // A word with "_" may stand for more than one branch name, so its logs stay where they are.
    if (p.second.empty() || p.second.find('_') != std::string::npos) continue;
    // Neighbouring logs of one branch collapse to one pair: "kept/r/main/1.log" and
    // "kept/r/main/2.log" give one ("r", "main"), and `move_prefix` then moves both.
    if (pairs.empty() || pairs.back() != p) pairs.push_back(std::move(p));
  }
  for (const auto& [repo, word] : pairs) {
    HX_ASSIGN(uint64_t logs, move_prefix(s, fmt::format("kept/{}/{}", repo, word),
                                         fmt::format("red-logs/{}/{}", repo, store::escape_name(word))));
    up.moved += logs;
  }

  // 4. Move authors.
  std::map<std::string, std::set<std::string>> gathered;  // repo dir -> every branch the book knows
  HX_ASSIGN(std::vector<std::string> authors, store::list_record_keys(s, "authors"));
  for (const std::string& key : authors) {
    auto split = split_record_key(key, "authors");
    if (!split) continue;
    const auto& [repo, word] = *split;
    HX_ASSIGN(OldRecord old, read_old(s, key, up.notes));
    if (!old.value) continue;
    std::string branch;
    if (word.find('_') == std::string::npos) {
      branch = word;
    } else {
      // The set is built once per repo, and only when a word with "_" needs it, since it reads
      // every listed verdict of the repo.
      auto it = gathered.find(repo);
      if (it == gathered.end()) {
        HX_ASSIGN(std::set<std::string> all, branches_known(s, repo));
        all.insert(known[repo].begin(), known[repo].end());
        it = gathered.emplace(repo, std::move(all)).first;
      }
      // The old word is matched by applying `safe_file_name` to each known branch. No match leaves
      // the record, one match settles it, and several drop it rather than credit the wrong branch.
      std::vector<std::string> matching;
      for (const std::string& b : it->second)
        if (store::safe_file_name(b) == word) matching.push_back(b);
      if (matching.empty()) {
        up.notes.push_back(fmt::format("{}: no branch the book knows has this word; left where it is", key));
        continue;
      }
      if (matching.size() > 1) {
        up.notes.push_back(fmt::format("{}: {} branches share this word, so whose it was cannot be told; dropped", key,
                                       matching.size()));
        HX_TRY(store::close_record(s, key));
        continue;
      }
      branch = matching.front();
    }
    nlohmann::json record = *old.value;
    // The branch goes into the record itself, so this move passes new content instead of the old
    // bytes.
    record["from"] = branch;
    HX_TRY(move_record(s, key, fmt::format("move-authors/{}/{}.json", repo, store::escape_name(branch)), record.dump()));
    ++up.moved;
  }

  // 5. Agent hosts.
  HX_ASSIGN(std::vector<std::string> agents, store::list_record_keys(s, "agents"));
  for (const std::string& key : agents) {
    HX_ASSIGN(OldRecord old, read_old(s, key, up.notes));
    if (!old.value) continue;
    const std::optional<std::string> who = text_member(*old.value, "who");
    if (!who || who->empty()) {
      up.notes.push_back(fmt::format("{}: does not read (no `who`); left where it is", key));
      continue;
    }
    HX_TRY(move_record(s, key, fmt::format("agent-hosts/{}.json", store::escape_name(*who)), old.bytes));
    ++up.moved;
  }

  // 6. Done.
  HX_TRY(seam::store_write(s, kBranchKeysMarker, std::to_string(now)));
  return up;
}

// A failed upgrade is reported on stderr and not passed on, so the caller carries on either way.
void upgrade_branch_keys_at_start(const seam::TenantStore& s, uint64_t now) {
  const std::string tenant = std::string(s.tenant.view());
  auto up = upgrade_branch_keys(s, now);
  if (!up) {
    fmt::print(stderr, "halvorix: {}: records not moved to their own keys yet (read where they are meanwhile): {}\n",
               tenant, up.error().to_string());
    return;
  }
  if (up->moved > 0) fmt::print(stderr, "halvorix: {}: {} records moved to their own keys\n", tenant, up->moved);
  for (const std::string& note : up->notes) fmt::print(stderr, "halvorix: {}: {}\n", tenant, note);
}

}  // namespace halvorix::daemon
