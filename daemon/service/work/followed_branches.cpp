/*
 * Opens a new change for a branch that took commits after its last change merged. note_followed
 * stores the merged head in a per-repo list through set_followed; follow_up_branches later
 * compares that head with the branch's tip in the mirror. A record goes once the branch has an
 * open change or no longer exists; otherwise it stays and is tried again on the next call. Reading
 * a list that does not parse is an error rather than an empty list, so no edit overwrites it.
 */
#include "daemon/service/work/followed_branches.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge.hpp"
#include "store/record_files.hpp"
#include "zazo/git_process.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_followed_branches {

// The "^{commit}" suffix peels an annotated tag to its commit and makes git refuse a name that
// leads to no commit, which gives none here.
std::optional<std::string> commit_of(const std::filesystem::path& mirror, const std::string& name) {
  auto out = zazo::run_git(mirror, {"rev-parse", "--verify", "-q", name + "^{commit}"});
  if (!out) return std::nullopt;
  const std::string sha(base::trim_unicode_space(*out));
  if (sha.empty()) return std::nullopt;
  return sha;
}

// Whether git could hold a ref of this name: none of the characters git
// refuses in one (those that make a revision of it instead, "~1", "^",
// ":path", "@{", "..", and blanks, control characters and line breaks).
bool plain_ref_text(std::string_view ref) {
  for (const char c : ref) {
    // Without the cast a UTF-8 byte of a branch name could be negative where char is signed, and
    // would be refused as a control character.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos) return false;
  }
  return !ref.empty() && !ref.contains("..") && !ref.contains("@{");
}

// The commit each ref names (peeled, as "^{commit}" does), in order, from
// one `cat-file --batch-check`; none for a ref git calls missing or that
// names no commit. A ref git could
// not hold is not asked (a "~" or "^" would name another commit, a line
// break would shift the answers) and names none.
Result<std::vector<std::optional<std::string>>> ref_commits(const std::filesystem::path& mirror,
                                                            const std::vector<std::string>& refs) {
  std::vector<std::optional<std::string>> out(refs.size());
  std::string input;
  // Maps each answer back to its ref: with refs a, "b~1" and c, only 0 and 2 are asked, so the
  // second answer lands in out[2] and out[1] stays none.
  std::vector<size_t> asked;
  for (size_t i = 0; i < refs.size(); ++i)
    if (plain_ref_text(refs[i])) {
      input += refs[i] + "^{commit}\n";
      asked.push_back(i);
    }
  if (asked.empty()) return out;
  HX_ASSIGN(zazo::GitExit run,
            zazo::spawn_git(mirror, {"cat-file", "--batch-check=%(objectname) %(objecttype)"}, {}, input));
  if (!run.success())
    return fail("git cat-file --batch-check failed: {}", base::trim_unicode_space(run.err));
  const std::vector<std::string_view> answers = core::output_lines(run.out, true);
  // Answers are matched to names by position alone, so a differing count fails the whole batch
  // instead of giving a branch another one's commit.
  if (answers.size() != asked.size())
    return fail("git cat-file --batch-check: {} answers to {} names", answers.size(), asked.size());
  for (size_t k = 0; k < asked.size(); ++k) {
    const std::string_view answer = answers[k];
    // A name that was asked holds no blank, so in "<name> missing" the first blank ends the name
    // and the rest is not "commit".
    const size_t blank = answer.find(' ');
    if (blank != std::string_view::npos && answer.substr(blank + 1) == "commit" &&
        base::is_full_hex_id(answer.substr(0, blank)))
      out[asked[k]] = std::string(answer.substr(0, blank));
  }
  return out;
}

// Counts the commits reachable from `to` but not from `from`. The number only goes into the
// change's text, so a failed git call or output that is not wholly a number gives 0 instead of an
// error.
uint64_t commits_between(const std::filesystem::path& mirror, std::string_view from, std::string_view to) {
  auto out = zazo::run_git(mirror, {"rev-list", "--count", fmt::format("{}..{}", from, to)});
  if (!out) return 0;
  const std::string_view text = base::trim_unicode_space(*out);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

// Lets follow_up_branches record a lasting failure once, not again on each call while the earlier
// entry is still held.
bool failed_heal_held(TenantService& service, std::string_view kind, std::string_view subject) {
  if (!service.heals) return false;
  for (const Heal& h : failed_heals(*service.heals, service.tenant_store(), core::now_unix_secs()))
    if (h.kind == kind && h.subject == subject) return true;
  return false;
}

}  // namespace detail_followed_branches

std::string followed_key(std::string_view repo) {
  return fmt::format("followed/{}.json", store::repo_record_dir(repo));
}

// follow_up_branches finds a record's tips by position, so skipping or adding a ref here would
// shift the tips of the records after it.
std::vector<std::string> followed_branch_refs(const std::vector<Followed>& list) {
  std::vector<std::string> refs;
  refs.reserve(2 * list.size());
  for (const Followed& f : list) {
    refs.push_back(fmt::format("refs/heads/{}", f.from));
    refs.push_back(fmt::format("refs/heads/{}", f.to));
  }
  return refs;
}

Result<std::vector<Followed>> read_followed(const seam::TenantStore& store, std::string_view repo) {
  const std::string key = followed_key(repo);
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
  if (!bytes) return std::vector<Followed>{};
  // A file holding null is an empty list.
  auto list = base::from_json_bytes<std::optional<std::vector<Followed>>>(*bytes);
  if (!list) return fail(std::move(list.error()).context(fmt::format("{} does not read", key)));
  return std::move(*list).value_or(std::vector<Followed>{});
}

Status write_followed(const seam::TenantStore& store, std::string_view repo, const std::vector<Followed>& list) {
  // Compact, the members of each entry in their declared order.
  return seam::store_write(store, followed_key(repo), base::to_json(list));
}

// Replaces the entries of the source branch, so a branch noted twice keeps the later record; with
// no entry it just removes them. The sort makes the file's order independent of the order of the
// merges.
Status set_followed(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                    const std::optional<Followed>& entry) {
  HX_ASSIGN(std::vector<Followed> list, read_followed(store, repo));
  std::erase_if(list, [&](const Followed& f) { return f.from == from; });
  if (entry) list.push_back(*entry);
  std::stable_sort(list.begin(), list.end(), [](const Followed& a, const Followed& b) { return a.from < b.from; });
  return write_followed(store, repo, list);
}

// The head must be the source commit that merged, since new commits are measured from it. A number
// of 0 means there is no change number to show.
Status note_followed(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                     std::string_view to, uint64_t number, std::string_view head) {
  return set_followed(store, repo, from,
                      Followed{std::string(from), std::string(to), number, std::string(head), core::now_unix_secs()});
}

// Returns a row only for a change that could not be opened; the other outcomes leave none.
Result<std::vector<MoveView>> follow_up_branches(TenantService& service, const Repo& repo,
                                                 const std::filesystem::path& mirror, const seam::TenantStore& store,
                                                 forge::Forge* forge, const std::vector<OpenChange>& changes) {
  using namespace detail_followed_branches;
  HX_ASSIGN(const std::vector<std::string> wanted, read_wanted(store, repo.repo));
  HX_ASSIGN(std::vector<Followed> followed, read_followed(store, repo.repo));
  std::vector<MoveView> rows;
  if (followed.empty()) return rows;
  // A mirror git cannot read tells nothing about any branch: every record
  // stays for the next pass.
  HX_TRY(zazo::run_git(mirror, {"rev-parse", "--git-dir"}));
  // Writes after each removal, so records already dealt with stay gone when a later step returns
  // an error.
  auto drop = [&](const Followed& f) -> Status {
    std::erase(followed, f);
    return write_followed(store, repo.repo, followed);
  };
  // The loop walks a copy because drop erases from `followed`, which would invalidate the
  // reference and shift the indexes into the tips.
  const std::vector<Followed> records = followed;
  // Every branch tip in one batch: the source's at 2i, the target's after it.
  HX_ASSIGN(const std::vector<std::optional<std::string>> tips,
            ref_commits(mirror, followed_branch_refs(records)));
  for (size_t i = 0; i < records.size(); ++i) {
    const Followed& f = records[i];
    if (std::any_of(changes.begin(), changes.end(), [&](const OpenChange& c) { return c.from() == f.from; })) {
      HX_TRY(drop(f));
      continue;
    }
    const std::optional<std::string>& tip = tips[2 * i];
    if (!tip) {
      HX_TRY(drop(f));
      continue;
    }
    const auto merged = commit_of(mirror, f.head);
    // The record is kept while the branch is still wanted or the merged head is not in the mirror,
    // as nothing can be compared without that commit.
    if (std::find(wanted.begin(), wanted.end(), f.from) != wanted.end() || !merged) continue;
    // The tip holds nothing beyond what merged; the record stays so that a later push is still
    // noticed.
    if (is_ancestor_cached(service, repo.repo, mirror, *tip, *merged)) continue;
    const std::string where =
        f.number == 0 ? fmt::format("it merged in {}", f.to) : fmt::format("#{} merged in {}", f.number, f.to);
    const uint64_t count = commits_between(mirror, f.head, *tip);
    // With 2 new commits on fix-x and change 12 this reads "fix-x took 2 commits after #12 merged
    // in main: they are a new change".
    const std::string detail = fmt::format("{} took {} commit{} after {}: they are a new change", f.from, count,
                                           count == 1 ? "" : "s", where);
    const std::string subject = fmt::format("{} {}", repo.repo, f.from);
    // A missing forge client becomes an ordinary failure, so it is reported and retried like a
    // refused request.
    Result<forge::ForgeChange> opened =
        forge ? forge->open_change(repo.repo, f.from, f.to, detail, detail)
              : Result<forge::ForgeChange>(std::unexpected(Error(fmt::format("{}: no forge client", repo.repo))));
    if (opened) {
      // If this write fails the change is already open; the open-change check above drops the
      // record once the change is listed.
      HX_TRY(drop(f));
      record_heal(service, "followed.opened", subject, detail);
      events::mark_repo_due(service, repo.repo, "mark");
      continue;
    }
    const std::string message =
        fmt::format("{}, and it could not be opened: {}", detail, opened.error().to_string());
    if (!failed_heal_held(service, "followed.opened", subject))
      record_failed_heal(service, "followed.opened", subject, message);
    MoveView row;
    row.repo = repo.repo;
    row.from = f.from;
    row.to = f.to;
    row.head = *tip;
    row.state = "error";
    row.why = message;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace halvorix::daemon
