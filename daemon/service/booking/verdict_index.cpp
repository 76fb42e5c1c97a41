/*
 * Answers questions about a branch, a head or a whole repo by scanning one index directory; the
 * query functions differ in the directory, the limit and the test they hand to scan. scan first
 * has ensure_verdict_index complete the repo's entries, then follows each entry to its verdict
 * file and believes the file over the entry. Entry names are computed from the verdict's fields,
 * so the same computation serves to write an entry, to check it and to drop it. The state shared
 * across calls is one build lock and one process stamp, which a repo's marker holds once this
 * process has built its index.
 */
#include "daemon/service/booking/verdict_index.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_verdict_index {

// Held only while an index is built; shared by every tenant and repo.
bound::CheckedMutex& build_lock() {
  static bound::CheckedMutex mu(1350);
  return mu;
}

// The fallback here is "_", not the "-" of the pointer keys, and writers and readers of an index
// directory must agree on it.
std::string part_or_underscore(std::string_view text) {
  std::string s = store::safe_file_name(text);
  return s.empty() ? std::string("_") : s;
}

// The last non-empty part of the key, cut before its first ".json".
std::string verdict_stem(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  const size_t slash = key.rfind('/');
  std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // "verdicts/r/abc-0123.json" gives "abc-0123"; a key whose last part has no ".json" gives an
  // empty stem.
  const size_t json = last.find(".json");
  if (json == std::string_view::npos) return {};
  return std::string(last.substr(0, json));
}

// For IndexKind::at this gives the branch, which does no harm because verdict_index_dir ignores
// the text for that kind.
std::string_view kind_text(const core::MoveVerdict& v, IndexKind kind) {
  return kind == IndexKind::head ? std::string_view(v.head) : std::string_view(v.from);
}

// Reads one directory newest first, closing stale entries, collecting what
// `keep` accepts until `want` verdicts are collected.
template <class Keep>
Result<std::vector<core::MoveVerdict>> scan(const seam::TenantStore& s, std::string_view repo, IndexKind kind,
                                            std::string_view text, uint64_t want, Keep keep) {
  HX_TRY(ensure_verdict_index(s, repo));
  std::vector<core::MoveVerdict> out;
  // Needed because the limit below is tested after a verdict is added: without this, a limit of 0
  // would return one.
  if (want == 0) return out;
  const std::string dir = verdict_index_dir(repo, kind, text);
  HX_ASSIGN(auto keys, store::list_record_keys(s, dir));
  const std::string prefix = dir + "/";
  for (const std::string& entry : keys) {
    // Takes direct children only. For "from/fix", a key under "from/fix-2/" fails the prefix with
    // its slash, and "from/fix/x/y" has one slash too many.
    if (!entry.starts_with(prefix) || entry.find('/', prefix.size()) != std::string::npos) continue;
    HX_ASSIGN(auto bytes, seam::store_read(s, entry));
    // The entry may have gone since the listing, or be a tombstone already; neither needs closing.
    if (!bytes || store::is_tombstone(*bytes)) continue;
    const std::string vkey = base::utf8_lossy(*bytes);
    std::optional<core::MoveVerdict> v;
    if (seam::is_store_key(vkey))
      if (auto got = read_move_verdict(s, vkey); got) v = std::move(*got);
    // An entry is stale when no verdict comes back for it, or when the verdict's fields now give
    // another name. If a verdict file written at time 20 is written again at 30, the entry named
    // for 20 no longer matches, and without this check the verdict could be returned twice.
    if (!v || verdict_index_entry(*v, vkey, kind) != entry) {
      HX_TRY(store::close_record(s, entry));
      continue;
    }
    // Verdicts turned down here do not count towards the limit, so the scan goes on to older ones.
    if (!keep(*v)) continue;
    out.push_back(std::move(*v));
    if (out.size() >= want) break;
  }
  return out;
}

}  // namespace detail_verdict_index

std::string verdict_index_dir(std::string_view repo, IndexKind kind, std::string_view text) {
  const std::string dir = store::repo_record_dir(repo);
  switch (kind) {
    case IndexKind::head:
      return fmt::format("vindex/{}/head/{}", dir, detail_verdict_index::part_or_underscore(text));
    case IndexKind::from:
      return fmt::format("vindex/{}/from/{}", dir, detail_verdict_index::part_or_underscore(text));
    case IndexKind::at:
      break;
  }
  return fmt::format("vindex/{}/at", dir);
}

std::string verdict_index_entry(const core::MoveVerdict& v, std::string_view verdict_key, IndexKind kind) {
  // The complement turns later times into smaller numbers: as 64-bit unsigned values, 200 becomes
  // 18446744073709551415 and 100 becomes 18446744073709551515, so 200 sorts first. Padding to 20
  // digits, the most such a number has, makes text order equal number order. The stem keeps
  // verdicts of the same time apart.
  return fmt::format("{}/{:020}-{}", verdict_index_dir(v.repo, kind, detail_verdict_index::kind_text(v, kind)),
                     ~v.at, detail_verdict_index::verdict_stem(verdict_key));
}

std::string verdict_index_marker(std::string_view repo) {
  return fmt::format("vindex/{}/built", store::repo_record_dir(repo));
}

// Made once and then constant for the process. The time is there because a process id can be used
// again after a restart.
const std::string& verdict_index_stamp() {
  static const std::string stamp = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("{} {}", ::getpid(), ns);
  }();
  return stamp;
}

Status ensure_verdict_index(const seam::TenantStore& s, std::string_view repo) {
  const std::string marker = verdict_index_marker(repo);
  // Checked without the lock first, so a repo already built by this process costs one read. The
  // second check, under the lock, catches a build that another thread finished while this one
  // waited.
  HX_ASSIGN(auto first, seam::store_read(s, marker));
  if (first && *first == verdict_index_stamp()) return ok();
  auto held = detail_verdict_index::build_lock().lock();
  HX_ASSIGN(auto again, seam::store_read(s, marker));
  if (again && *again == verdict_index_stamp()) return ok();
  HX_ASSIGN(auto keys, store::list_record_keys(s, fmt::format("verdicts/{}", store::repo_record_dir(repo))));
  for (const std::string& key : keys) {
    HX_ASSIGN(auto v, read_move_verdict(s, key));
    if (!v) continue;
    for (IndexKind kind : kIndexKinds) {
      const std::string entry = verdict_index_entry(*v, key, kind);
      HX_ASSIGN(bool there, seam::store_exists(s, entry));
      // Writing only what is missing lets a later process, or a run after a failure, go over the
      // same verdicts without rewriting their entries.
      if (!there) HX_TRY(seam::store_write(s, entry, key));
    }
  }
  // Must stay the last write: a marker set earlier would make queries trust an index whose build
  // had stopped halfway.
  return seam::store_write(s, marker, verdict_index_stamp());
}

Result<std::optional<core::MoveVerdict>> latest_branch_verdict(const seam::TenantStore& s, std::string_view repo,
                                                               std::string_view from,
                                                               std::optional<std::string_view> head_prefix) {
  // Entries come newest first, so a limit of 1 yields the latest match. The branch is compared
  // exactly because its directory name is only a file-safe form. Without a head prefix every head
  // matches.
  HX_ASSIGN(auto found, detail_verdict_index::scan(s, repo, IndexKind::from, from, 1, [&](const core::MoveVerdict& v) {
    return v.from == from && (!head_prefix || v.head.starts_with(*head_prefix));
  }));
  if (found.empty()) return std::optional<core::MoveVerdict>{};
  return std::optional<core::MoveVerdict>(std::move(found.front()));
}

Result<std::vector<core::MoveVerdict>> branch_verdicts(const seam::TenantStore& s, std::string_view repo,
                                                       std::string_view from, uint64_t limit) {
  return detail_verdict_index::scan(s, repo, IndexKind::from, from, limit,
                                    [&](const core::MoveVerdict& v) { return v.from == from; });
}

Result<std::vector<core::MoveVerdict>> recent_verdicts(const seam::TenantStore& s, std::string_view repo,
                                                       uint64_t limit) {
  return detail_verdict_index::scan(s, repo, IndexKind::at, "", limit, [](const core::MoveVerdict&) { return true; });
}

Result<std::optional<core::MoveVerdict>> latest_head_verdict(const seam::TenantStore& s, std::string_view repo,
                                                             std::string_view head, std::string_view config) {
  // The directory is chosen by head alone, so verdicts of other configs are read and passed over
  // until one matches the full config.
  HX_ASSIGN(auto found, detail_verdict_index::scan(s, repo, IndexKind::head, head, 1, [&](const core::MoveVerdict& v) {
    return v.head == head && v.config == config;
  }));
  if (found.empty()) return std::optional<core::MoveVerdict>{};
  return std::optional<core::MoveVerdict>(std::move(found.front()));
}

// The names are recomputed from `v`, so it must carry the same time, head and branch as when its
// entries were written, and the same verdict key.
Status drop_verdict_index_entries(const seam::TenantStore& s, const core::MoveVerdict& v,
                                  std::string_view verdict_key) {
  for (IndexKind kind : kIndexKinds) HX_TRY(store::close_record(s, verdict_index_entry(v, verdict_key, kind)));
  return ok();
}

}  // namespace halvorix::daemon
