/*
 * Answers the git questions behind planning a merge: which `.ci/` file governs a branch, how two
 * commits merge, what changed between them and which commits are pinned. A config lookup runs from
 * branch name to head commit, to the `.ci/` listing there, to a blob's text and its parsed form; a
 * config branch without a head is resolved in the mirror instead. Shared tables and snapshots sit
 * behind shared_ptr and are replaced, not edited, so readers copy the pointer under a lock and
 * work on without it. Merge bases must be stored by `set_bases_table` before path lookups can key
 * on them.
 */
#include "core/text_helpers.hpp"
#include "daemon/service/jobs/plans.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "bound/fault_marks.hpp"
#include "config/branch_load.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"
#include "zazo/object_names.hpp"
#include "zazo/ref_updates.hpp"
#include "zazo/zazo_text.hpp"

namespace halvorix::daemon {

namespace detail_plans {

seam::TenantStore tenant_store(TenantService& service) { return service.tenant_store(); }

// Folds a failed lookup and a branch without a head into the same nullopt, so callers here cannot
// tell the two apart and treat both as "no head".
std::optional<std::string> head_of(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                   std::string_view branch) {
  auto head = branch_head_sha(service, repo.repo, mirror, branch);
  if (!head || !*head) return std::nullopt;
  return **head;
}


// Reads `ls-tree` lines, "<mode> <type> <id>\t<path>", into name -> id. For example "100644 blob
// ab12\t.ci/fix/x.yaml" gives "fix/x" -> "ab12". Lines of another shape are skipped, not reported.
CiListing parse_ci_listing(std::string_view text) {
  CiListing out;
  for (std::string_view line : core::output_lines(text, true)) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view object = line.substr(0, tab);
    const std::string_view path = line.substr(tab + 1);
    // 9 is the length of ".ci/" plus ".yaml", so `path.size() - 9` below cannot wrap. For
    // ".ci/fix/x.yaml", 14 characters long, it takes 5 characters from offset 4: "fix/x".
    if (path.size() < 9 || !path.starts_with(".ci/") || !path.ends_with(".yaml")) continue;
    std::vector<std::string_view> fields;
    for (size_t pos = 0; pos < object.size();) {
      const size_t start = object.find_first_not_of(" \t", pos);
      if (start == std::string_view::npos) break;
      // The last field has no blank after it, so find_first_of gives npos; the min turns that into
      // the end of the text.
      const size_t end = std::min(object.find_first_of(" \t", start), object.size());
      fields.push_back(object.substr(start, end - start));
      pos = end;
    }
    // The id is the third field, so a line with fewer cannot name a blob.
    if (fields.size() < 3) continue;
    out[std::string(path.substr(4, path.size() - 9))] = std::string(fields[2]);
  }
  return out;
}

// The branch file held in a blob, parsed once.
Result<std::shared_ptr<const config::BranchFile>> parse_blob(TenantService& service, const std::string& blob,
                                                             std::string_view text) {
  {
    // This read lock ends with the block, before the parsing. Two threads may therefore parse the
    // same blob at once; they get equal files and the later one stays in the map.
    auto parsed = service.plans.parsed_files.read();
    if (auto it = parsed->find(blob); it != parsed->end()) return it->second;
  }
  // A text that does not parse returns from here, so failures are not kept and the same blob is
  // parsed again when next asked.
  HX_ASSIGN(config::BranchFile file, config::parse_branch_file(text));
  auto shared = std::make_shared<const config::BranchFile>(std::move(file));
  auto parsed = service.plans.parsed_files.lock();
  // The size is tested before the insert, so the map can reach 10,001 entries; the next new blob
  // then empties it and starts again at one. Files already handed out live on through their own
  // shared_ptr.
  if (parsed->size() > 10000) parsed->clear();
  (*parsed)[blob] = shared;
  return shared;
}

// The branch file of a listing: the branch's own entry, else "default".
Result<BranchFileInForce> file_from_listing(TenantService& service, const Repo& repo,
                                            const std::filesystem::path& mirror, const CiListing& listing,
                                            std::string_view branch, std::string_view config_branch) {
  // `name` ends up as the entry really used, so the label below says "default" when the branch has
  // no file of its own.
  std::string name(branch);
  auto it = listing.find(name);
  if (it == listing.end()) {
    name = "default";
    it = listing.find(name);
  }
  if (it == listing.end())
    return fail("{} has no .ci/{}.yaml and no .ci/{}.yaml", config_branch, branch, "default");
  const std::string label = fmt::format("{}:.ci/{}.yaml", config_branch, name);
  // Wraps both steps that can fail, so the label is added to the error in one place whether the
  // read or the parse went wrong.
  auto read = [&]() -> Result<BranchFileInForce> {
    HX_ASSIGN(std::string text, zazo_store_query(service, repo, mirror, {"cat-file", "blob", it->second}));
    // The text is fetched even when the blob is already parsed, because the result carries the
    // text beside the file.
    HX_ASSIGN(auto file, parse_blob(service, it->second, text));
    return BranchFileInForce{label, std::move(text), std::move(file)};
  };
  auto got = read();
  if (!got) return fail(std::move(got.error()).context(fmt::format("reading {}", label)));
  return got;
}

// The branch's file as it stands at a commit: its own, else "default".
Result<BranchFileInForce> load_file_at(const std::filesystem::path& mirror, std::string_view branch,
                                       std::string_view config_branch, std::string_view commit) {
  // Moves on to "default" just when the branch's own file is absent. A read error, or an own file
  // that does not parse, ends the search with an error, so a broken file is not silently replaced
  // by the default.
  for (std::string_view name : {branch, std::string_view("default")}) {
    HX_ASSIGN(std::optional<std::string> text, config::branch_file_text_at(mirror, commit, name));
    if (!text) continue;
    const std::string label = fmt::format("{}:.ci/{}.yaml", config_branch, name);
    auto file = config::parse_branch_file(*text);
    if (!file) return fail(std::move(file.error()).context(fmt::format("reading {}", label)));
    // Parsed afresh on each call: no blob id is at hand here to look the file up by in
    // `parsed_files`.
    return BranchFileInForce{label, std::move(*text), std::make_shared<const config::BranchFile>(std::move(*file))};
  }
  return fail("{} has no .ci/{}.yaml and no .ci/{}.yaml", config_branch, branch, "default");
}

}  // namespace detail_plans

zazo::PlansRepo plans_repo(std::string_view repo) {
  // Asked for every view a step puts in: the thread keeps its last repo's.
  thread_local zazo::PlansRepo last;
  // Marks that `last` has been filled; without it the first call would compare against a name no
  // key was made for.
  thread_local bool have_last = false;
  if (!have_last || repo != last.name) {
    last = {std::string(repo), repo_file_key(repo)};
    have_last = true;
  }
  // Returned by value, so a caller's copy survives the thread's next call for another repo.
  return last;
}

std::string mirror_head_branch(TenantService& service, const Repo& repo, const std::filesystem::path& mirror) {
  // A record may exist without a head branch; git is asked in that case too.
  if (auto refs = stored_mirror_refs(service, repo.repo); refs && refs->head_branch) return *refs->head_branch;
  auto out = zazo::run_git(mirror, {"symbolic-ref", "--short", "HEAD"});
  if (!out) return {};
  return std::string(zazo::trim_zazo_text(*out));
}

std::shared_ptr<const CiListing> ci_files_at(TenantService& service, const Repo& repo,
                                             const std::filesystem::path& mirror, std::string_view commit) {
  // Listed whole: the file of a branch named `fix/x` is `.ci/fix/x.yaml`.
  const std::vector<std::string> args = {"ls-tree", "-r", std::string(commit), "--", ".ci/"};
  // The listing is taken out as a shared_ptr so it can be used after the lock is gone, even if
  // another thread replaces the repo's entry meanwhile.
  std::shared_ptr<const CiListing> held;
  {
    auto listings = service.plans.ci_listing_by_repo.read();
    auto it = listings->find(repo.repo);
    // One commit is held per repo, so callers that alternate between two commits replace each
    // other's entry and go to the zazo store each time.
    if (it != listings->end() && it->second.first == commit) held = it->second.second;
  }
  if (held) {
    // Keeps the answer in use for the journal's next compaction.
    (void)zazo::lookup_output(service.plans.zazo_store, service.tenant_store(), plans_repo(repo.repo), mirror, args);
    return held;
  }
  auto out = zazo_store_query(service, repo, mirror, args);
  // A failed query becomes an empty listing and is held like a real one, until a different commit
  // of this repo is asked about.
  auto listing = std::make_shared<const CiListing>(out ? detail_plans::parse_ci_listing(*out) : CiListing{});
  (*service.plans.ci_listing_by_repo.lock())[repo.repo] = {std::string(commit), listing};
  return listing;
}

// Asks without `-r` and leaves the listing held for `ci_files_at` alone, so calling it for many
// commits does not push that one out.
CiListing ci_entries_at(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                        std::string_view commit) {
  auto out = zazo_store_query(service, repo, mirror, {"ls-tree", std::string(commit), "--", ".ci/"});
  CiListing listing = out ? detail_plans::parse_ci_listing(*out) : CiListing{};
  // Names containing "/" belong to subfolders; dropping them keeps the result to the folder
  // itself.
  std::erase_if(listing, [](const auto& entry) { return entry.first.find('/') != std::string::npos; });
  return listing;
}

// Tries the config branch's own name first, then the default branch. The error returned is the
// fallback's, with both failures named in its context.
Result<std::string> origin_default_branch(const std::filesystem::path& mirror, std::string_view config_branch) {
  auto named = zazo::resolve_name(mirror, config_branch);
  if (named) return std::move(*named);
  // The origin's default branch; a mirror that keeps the forge's branches
  // as its own names it by its HEAD.
  auto fallback = [&]() -> Result<std::string> {
    auto remote_head = zazo::run_git(mirror, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
    // HEAD is asked when the remote's HEAD cannot be read, not when the name it gives fails to
    // resolve. The first form yields a name like "origin/main", the second one like "main".
    if (!remote_head) remote_head = zazo::run_git(mirror, {"symbolic-ref", "--short", "HEAD"});
    if (!remote_head) return fail(std::move(remote_head.error()));
    return zazo::resolve_name(mirror, zazo::trim_zazo_text(*remote_head));
  };
  auto got = fallback();
  if (!got) return fail(std::move(got.error()).context(
      fmt::format("no config branch `{}` and no default branch", config_branch)));
  return got;
}

// With a known head the file comes through the held listing and the parsed-blob map. Without one
// the commit is resolved in the mirror and the file read directly, which uses neither.
Result<BranchFileInForce> branch_file_for(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                          std::string_view branch, std::string_view config_branch) {
  if (auto head = detail_plans::head_of(service, repo, mirror, config_branch)) {
    auto listing = ci_files_at(service, repo, mirror, *head);
    return detail_plans::file_from_listing(service, repo, mirror, *listing, branch, config_branch);
  }
  HX_ASSIGN(std::string commit, origin_default_branch(mirror, config_branch));
  return detail_plans::load_file_at(mirror, branch, config_branch, commit);
}

std::vector<std::pair<std::string, config::BranchFile>> branch_files_at(TenantService& service, const Repo& repo,
                                                                        const std::filesystem::path& mirror,
                                                                        std::string_view commit) {
  std::vector<std::pair<std::string, config::BranchFile>> out;
  auto listing = ci_files_at(service, repo, mirror, commit);
  for (const auto& [name, blob] : *listing) {
    // "repo" is the entry for `.ci/repo.yaml`, which is not a branch's file.
    if (name == "repo") continue;
    auto text = zazo_store_query(service, repo, mirror, {"cat-file", "blob", blob});
    if (!text) continue;
    auto file = detail_plans::parse_blob(service, blob, *text);
    if (!file) continue;
    // Copies the parsed file out of the shared, const one, so the caller may change its copy
    // without touching the map.
    out.emplace_back(name, **file);
  }
  return out;
}

std::vector<std::pair<std::string, config::BranchFile>> branch_files_on_target(TenantService& service,
                                                                               const Repo& repo,
                                                                               const std::filesystem::path& mirror) {
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing; such an error counts as no
  // mirror.
  if (!std::filesystem::exists(mirror / "HEAD", ec) || ec) return {};
  std::string branch;
  if (repo.config == ConfigSource::target) {
    branch = mirror_head_branch(service, repo, mirror);
    if (branch.empty()) return {};
  } else {
    branch = repo.config_branch;
  }
  auto head = detail_plans::head_of(service, repo, mirror, branch);
  if (!head) return {};
  return branch_files_at(service, repo, mirror, *head);
}

Status pin_commits(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                   const std::vector<std::string>& commits) {
  std::vector<std::string> todo;
  std::set<std::string_view> seen;
  {
    // One hold of the lock for the whole list; the snapshot is copied once,
    // and only when one of the commits is not wanted yet.
    auto refs = service.mirror_refs.lock();
    auto it = refs->find(repo.repo);
    std::shared_ptr<MirrorRefs> own;
    for (const std::string& id : commits) {
      if (id.empty()) continue;
      // Pinned and wanted already (every unchanged pass of a train): the
      // snapshot stays as it is, uncopied; a repeat of such a commit is
      // skipped here too, so only the others need the set of those seen.
      const bool snapshot = it != refs->end() && it->second;
      if (snapshot) {
        // Looks at the copy once there is one, so ids marked earlier in this loop count too.
        const MirrorRefs& now = own ? *own : *it->second;
        if (now.wanted.contains(id) && now.kept.contains(id)) continue;
      }
      // The set views the strings of `commits`, which outlive it, so nothing is copied.
      if (!seen.insert(id).second) continue;
      if (snapshot) {
        // Other threads may hold the current snapshot, so changes go into a copy. One copy serves
        // the rest of the list.
        if (!own) own = std::make_shared<MirrorRefs>(*it->second);
        own->wanted.insert(id);
        // Kept but not wanted until now: its ref exists, so marking it is enough and git has
        // nothing to do.
        if (own->kept.contains(id)) continue;
      }
      todo.push_back(id);
    }
    // Must happen before the lock is released, as `it` is valid just while it is held.
    if (own) it->second = std::move(own);
  }
  if (todo.empty()) return ok();
  // Every pin in one git: one transaction on the mirror's refs.
  std::vector<std::pair<std::string, std::string>> pins;
  for (const std::string& id : todo) {
    // update-ref reads its input by line and by space, so an id with either would be taken as
    // something else. The check covers the list before git starts, so one bad id means no ref is
    // written, though the commits are already marked wanted.
    if (id.find_first_of(" \n\r") != std::string::npos) return fail("`{}` is not a commit id", id);
    pins.emplace_back(fmt::format("refs/halvorix/b/{}", id), id);
  }
  // A failure returns before anything is recorded as kept, so a later call tries these pins again.
  HX_TRY(zazo::update_refs(mirror, pins));
  auto refs = service.mirror_refs.lock();
  // The record is looked up and copied anew, because another thread may have replaced it while git
  // ran; publishing the earlier copy would undo that change.
  auto it = refs->find(repo.repo);
  if (it != refs->end() && it->second) {
    auto own = std::make_shared<MirrorRefs>(*it->second);
    for (const std::string& id : todo) own->kept.insert(id);
    it->second = std::move(own);
  }
  return ok();
}

// An empty commit is passed over like in a list: the answer is ok and no pin is made.
Status pin_commit(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                  std::string_view commit) {
  return pin_commits(service, repo, mirror, {std::string(commit)});
}

// Since answers are remembered, ask about things named by commit or blob id, whose content is
// fixed. Questions whose answer moves, such as `symbolic-ref`, go to `zazo::run_git` in this code.
Result<std::string> zazo_store_query(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                     const std::vector<std::string>& args) {
  return zazo::remembered_git_output(service.plans.zazo_store, service.tenant_store(), plans_repo(repo.repo), mirror,
                                     args);
}

// Takes the stores rather than the service, so a caller that has just those can ask.
std::optional<zazo::Joined> known_trial_merge(zazo::ZazoStore& store, const seam::TenantStore& ts,
                                              std::string_view repo, const std::filesystem::path& mirror,
                                              std::string_view base, std::string_view head,
                                              const zazo::Identity& identity) {
  return zazo::lookup_merge(store, ts, plans_repo(repo), mirror, base, head, identity);
}

Result<zazo::Joined> zazo_trial_merge(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                      std::string_view base, std::string_view head, const zazo::Identity& identity,
                                      zazo::FastForward ff) {
  return zazo::cached_merge(service.plans.zazo_store, service.tenant_store(), plans_repo(repo.repo), mirror, base,
                            head, identity, ff);
}

// Copies the shared_ptr under the lock: the table stays whole and readable for the caller even
// after `set_bases_table` puts in another.
std::shared_ptr<const BasesTable> bases_table_of(TenantService& service, std::string_view repo) {
  auto tables = service.plans.bases_table.read();
  auto it = tables->find(std::string(repo));
  return it == tables->end() ? nullptr : it->second;
}

std::vector<std::string> known_bases(TenantService& service, std::string_view repo, std::string_view onto,
                                     std::string_view head) {
  const std::shared_ptr<const BasesTable> table = bases_table_of(service, repo);
  if (!table) return {};
  auto it = table->find({std::string(onto), std::string(head)});
  return it == table->end() ? std::vector<std::string>{} : it->second;
}

// Swaps the pointer, so threads already reading the former table finish on it. A null table reads
// the same as having none.
void set_bases_table(TenantService& service, std::string_view repo, std::shared_ptr<const BasesTable> table) {
  (*service.plans.bases_table.lock())[std::string(repo)] = std::move(table);
}

// Appends to `words`, which then view `head`, the table's strings or `range`; these must stay
// alive and unchanged as long as the words are used. With bases B1 and B2 kept for (O, H) the
// words are "changes", H, B1, B2; with none they are "changes", H, "O...H".
void changed_paths_key(const BasesTable* table, std::string_view onto, std::string_view head,
                       std::vector<std::string_view>& words, std::string& range) {
  words.push_back("changes");
  words.push_back(head);
  if (table) {
    // Reused by the thread so that a lookup need not allocate two new strings each time.
    thread_local std::pair<std::string, std::string> probe;
    probe.first.assign(onto);
    probe.second.assign(head);
    // An empty list of bases counts as none. Otherwise the key would be "changes" and the head
    // alone, the same for every `onto`.
    if (auto it = table->find(probe); it != table->end() && !it->second.empty()) {
      words.insert(words.end(), it->second.begin(), it->second.end());
      return;
    }
  }
  // Filled before it is pushed, because the word is a view of this string.
  range = fmt::format("{}...{}", onto, head);
  words.push_back(range);
}

std::optional<std::string> changed_paths_status(TenantService& service, const Repo& repo,
                                                const std::filesystem::path& mirror, std::string_view onto,
                                                std::string_view head) {
  // Held to the end of the function, as the key's words may point into this table while another
  // thread replaces it.
  const std::shared_ptr<const BasesTable> table = bases_table_of(service, repo.repo);
  std::vector<std::string_view> words;
  std::string range;
  changed_paths_key(table.get(), onto, head, words, range);
  const zazo::OutputKey key(words.begin(), words.end());
  // `onto` and `head` go along beside the key, since a key made of bases does not contain `onto`.
  return zazo::cached_name_status(service.plans.zazo_store, service.tenant_store(), plans_repo(repo.repo), mirror, key,
                                  onto, head);
}

// Callers cannot tell a failed diff from one without changes; use `changed_paths_status` where
// that matters.
std::string move_changes(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                         std::string_view base, std::string_view head) {
  return changed_paths_status(service, repo, mirror, base, head).value_or(std::string());
}

// "a/b/c.txt" gives "a/b", "c.txt" gives none and "/c.txt" gives the empty string.
std::optional<std::string> path_directory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, slash));
}

// Expects one path per line, which `--no-renames` ensures; everything after the first tab is taken
// as the path. "M\tsrc/a.cpp" and "D\tdocs/b.md" give both paths, and "docs" in `gone`.
MovePaths move_paths_from_status(std::string_view text) {
  MovePaths out;
  for (std::string_view line : core::output_lines(text, true)) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view status = line.substr(0, tab);
    const std::string_view path = line.substr(tab + 1);
    if (path.empty()) continue;
    out.paths.emplace_back(path);
    // A directory is listed once per deleted file, so it can repeat, and other files may still be
    // in it.
    if (status.starts_with("D"))
      if (auto dir = path_directory(path)) out.gone.push_back(std::move(*dir));
  }
  return out;
}

bool merges_cleanly(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                    std::string_view from, std::string_view onto, std::string_view head) {
  auto zazo = zazo::lookup_zazo(service.plans.zazo_store, service.tenant_store(), plans_repo(repo.repo), mirror, from);
  // The stored outcome counts just for this exact pair of commits; if either has moved, the merge
  // is asked for again.
  if (zazo && zazo->head == head && zazo->onto == onto) return !std::holds_alternative<zazo::OutcomeConflict>(zazo->merge);
  auto merged = zazo_trial_merge(service, repo, mirror, onto, head, repo.identity);
  // A merge that could not be carried out answers false, the same as a conflict.
  return merged && !std::holds_alternative<zazo::JoinedConflict>(*merged);
}

std::optional<std::string> conflict_since_text(TenantService& service, const Repo& repo,
                                               const std::filesystem::path& mirror, std::string_view from,
                                               std::string_view target, std::string_view onto, std::string_view head) {
  auto zazo = zazo::lookup_zazo(service.plans.zazo_store, service.tenant_store(), plans_repo(repo.repo), mirror, from);
  // The sentence needs a stored outcome for exactly these commits and a recorded `broke`, the
  // target commit it names as the start of the move.
  if (!zazo || zazo->head != head || zazo->onto != onto || !zazo->broke) return std::nullopt;
  const auto* conflict = std::get_if<zazo::OutcomeConflict>(&zazo->merge);
  if (!conflict) return std::nullopt;
  std::string files;
  // Puts the separator before each path but the first: "a.cpp" and "b.cpp" become "a.cpp, b.cpp".
  for (size_t i = 0; i < conflict->at.size(); ++i) files += (i ? ", " : "") + conflict->at[i];
  return fmt::format("it merged cleanly until {} moved from {} to {}, which changed {} too", target,
                     zazo::short_id(*zazo->broke, 10), zazo::short_id(onto, 10), files);
}

void warm_branch_plans(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                       PassProgress& progress, std::string_view branch) {
  // Asked once, before the work begins; a stop that arrives later does not cut this branch short.
  if (pass_progress_flag(progress) != kNoStop) return;
  auto head = detail_plans::head_of(service, repo, mirror, branch);
  if (!head) return;
  auto file = branch_file_for(service, repo, mirror, branch, repo.config_branch);
  // A branch without a head or a readable file leaves here, so its progress is not touched.
  if (!file) return;
  // The target comes from the branch's own file. If it has no head there is nothing to merge onto,
  // but the progress is still touched below.
  if (auto to_head = detail_plans::head_of(service, repo, mirror, file->file->to)) {
    (void)zazo_trial_merge(service, repo, mirror, *to_head, *head, repo.identity);
    (void)is_ancestor_cached(service, repo.repo, mirror, *head, *to_head);
  }
  touch_pass_progress(progress);
}

bool head_contains(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                   std::string_view commit, std::string_view branch) {
  auto head = detail_plans::head_of(service, repo, mirror, branch);
  // The head is tested first, so ancestry is not asked for a branch whose head is missing or could
  // not be read.
  return head && is_ancestor_cached(service, repo.repo, mirror, commit, *head);
}

}  // namespace halvorix::daemon
