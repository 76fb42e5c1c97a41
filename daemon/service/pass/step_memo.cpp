/*
 * Recognises a repo step that would only repeat the last one and gives back the memo of that one.
 * A StepMemoRound marks the state writes, the machine table's writes and the disk inputs when it
 * is made; `kept` compares these and the listed changes with the memo and prepares a candidate,
 * and `keep` stores the candidate if the step turned out to change and ask nothing. `kept` must
 * therefore come before `keep` on the same round. Forge calls are noticed through a wrapper client
 * that counts them. Memos are shared as const objects in a guarded table, one for each repo.
 */
#include "daemon/service/pass/step_memo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>

#include <fmt/core.h>

#include "exec/machine_backend.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

namespace detail_step_memo {

// A repo's forge client that counts the calls it sends to the forge (what
// only reads the client's own state counts nothing).
class CountedForge final : public forge::Forge {
 public:
  explicit CountedForge(std::shared_ptr<forge::Forge> inner) : inner_(std::move(inner)) {}
  uint64_t calls() const { return calls_.load(std::memory_order_acquire); }

  forge::ForgeInfo describe() const override { return inner_->describe(); }
  Result<std::vector<forge::ForgeChange>> open_changes_with_statuses(std::string_view repo) override {
    // Counted before the call is made, so a call that fails counts as well: a step that asked the
    // forge in vain is no fixpoint either.
    note_call();
    return inner_->open_changes_with_statuses(repo);
  }
  Result<forge::ForgeChange> open_change(std::string_view repo, std::string_view head, std::string_view base,
                                         std::string_view title, std::string_view body) override {
    note_call();
    return inner_->open_change(repo, head, base, title, body);
  }
  Status set_status(std::string_view repo, std::string_view sha, forge::StatusState state, std::string_view description,
                    const std::optional<std::string>& link) override {
    note_call();
    return inner_->set_status(repo, sha, state, description, link);
  }
  Result<bool> approvals(std::string_view repo, uint64_t number) override {
    note_call();
    return inner_->approvals(repo, number);
  }
  Status merge_change(std::string_view repo, const forge::ForgeChange& change, std::string_view sha,
                      std::optional<forge::MergeMethod> method) override {
    note_call();
    return inner_->merge_change(repo, change, sha, method);
  }
  Status comment(std::string_view repo, uint64_t number, std::string_view text) override {
    note_call();
    return inner_->comment(repo, number, text);
  }
  Status set_label(std::string_view repo, uint64_t number, std::string_view label, bool on) override {
    note_call();
    return inner_->set_label(repo, number, label, on);
  }
  Result<bool> close_change(std::string_view repo, uint64_t number, std::string_view comment_text) override {
    note_call();
    return inner_->close_change(repo, number, comment_text);
  }
  Result<std::optional<std::string>> branch_tip(std::string_view repo, std::string_view branch) override {
    note_call();
    return inner_->branch_tip(repo, branch);
  }
  Result<std::optional<std::string>> read_file(std::string_view repo, std::string_view ref,
                                               std::string_view path) override {
    note_call();
    return inner_->read_file(repo, ref, path);
  }
  Result<std::string> write_file(std::string_view repo, std::string_view branch, std::string_view path,
                                 std::string_view content, std::string_view message) override {
    note_call();
    return inner_->write_file(repo, branch, path, content, message);
  }
  Result<std::optional<std::string>> update_branch(std::string_view repo, std::string_view branch,
                                                   std::string_view source) override {
    note_call();
    return inner_->update_branch(repo, branch, source);
  }
  Status edit_change(std::string_view repo, uint64_t number, std::string_view base) override {
    note_call();
    return inner_->edit_change(repo, number, base);
  }
  Result<forge::TargetRules> branch_rules(std::string_view repo, std::string_view branch) override {
    note_call();
    return inner_->branch_rules(repo, branch);
  }
  std::optional<forge::TargetRules> rules_text(std::string_view refusal) const override {
    return inner_->rules_text(refusal);
  }
  Result<std::vector<forge::MergeMethod>> merge_methods(std::string_view repo) override {
    note_call();
    return inner_->merge_methods(repo);
  }
  std::string clone_url(std::string_view repo) const override { return inner_->clone_url(repo); }
  Result<std::optional<forge::ForgeEvent>> parse_webhook(const forge::DeliveryHeaders& headers, std::string_view body,
                                                         std::string_view secret) override {
    return inner_->parse_webhook(headers, body, secret);
  }
  Result<std::string> me() override {
    note_call();
    return inner_->me();
  }
  Result<std::optional<uint64_t>> user(std::string_view login) override {
    note_call();
    return inner_->user(login);
  }
  std::optional<std::pair<std::string, std::string>> delivery_headers(
      const forge::DeliveryHeaders& headers) const override {
    return inner_->delivery_headers(headers);
  }
  // Passed on uncounted, like the cooldown below, so that back-off tests such as
  // forge_work_pressure can run between `kept` and `keep` without making the step look busy.
  double pace_factor() override { return inner_->pace_factor(); }
  std::optional<forge::ForgeDuration> cooldown_left() override { return inner_->cooldown_left(); }
  std::vector<std::string> hook_events() const override { return inner_->hook_events(); }
  Result<std::optional<std::vector<forge::ForgeHook>>> list_hooks(std::string_view repo) override {
    note_call();
    return inner_->list_hooks(repo);
  }
  Result<std::optional<forge::RepoPermissions>> permissions(std::string_view repo) override {
    note_call();
    return inner_->permissions(repo);
  }
  Result<std::string> put_hook(std::string_view repo, const std::optional<std::string>& id, std::string_view url,
                               std::string_view secret) override {
    note_call();
    return inner_->put_hook(repo, id, url, secret);
  }
  Status delete_hook(std::string_view repo, std::string_view id) override {
    note_call();
    return inner_->delete_hook(repo, id);
  }
  Result<std::vector<forge::ForgeChange>> list_open_changes(std::string_view repo) override {
    note_call();
    return inner_->list_open_changes(repo);
  }
  Result<std::optional<forge::ForgeChange>> find_closed_change(std::string_view repo, std::string_view head) override {
    note_call();
    return inner_->find_closed_change(repo, head);
  }
  Result<std::vector<forge::OpenIssue>> open_issues(std::string_view repo,
                                                    const std::optional<std::string>& label) override {
    note_call();
    return inner_->open_issues(repo, label);
  }
  Result<std::vector<forge::IssueComment>> issue_comments(std::string_view repo, uint64_t number) override {
    note_call();
    return inner_->issue_comments(repo, number);
  }
  Result<bool> close_issue(std::string_view repo, uint64_t number, std::string_view comment_text) override {
    note_call();
    return inner_->close_issue(repo, number, comment_text);
  }
  Result<std::vector<forge::ForgeReview>> reviews(std::string_view repo, uint64_t number) override {
    note_call();
    return inner_->reviews(repo, number);
  }
  Result<std::optional<forge::StatusState>> combined_status(std::string_view repo, std::string_view sha) override {
    note_call();
    return inner_->combined_status(repo, sha);
  }
  std::optional<nlohmann::json> budget_report() override { return inner_->budget_report(); }
  Result<std::vector<forge::ForgeChange>> merged_changes(std::string_view repo, std::string_view base,
                                                         uint64_t since) override {
    note_call();
    return inner_->merged_changes(repo, base, since);
  }
  Result<std::vector<forge::CheckResult>> check_states(std::string_view repo, std::string_view sha) override {
    note_call();
    return inner_->check_states(repo, sha);
  }
  Result<std::optional<forge::HistoryPage>> history(std::string_view repo, const forge::HistoryAsk& ask) override {
    note_call();
    return inner_->history(repo, ask);
  }
  // Asks for the wait alone and is not counted, while `history` itself is.
  std::optional<forge::ForgeDuration> history_wait(const forge::HistoryAsk& ask) override {
    return inner_->history_wait(ask);
  }
  Result<std::vector<forge::ForgeRelease>> list_releases(std::string_view repo) override {
    note_call();
    return inner_->list_releases(repo);
  }
  Result<forge::ForgeRelease> create_release(std::string_view repo, std::string_view tag, std::string_view target,
                                             std::string_view body) override {
    note_call();
    return inner_->create_release(repo, tag, target, body);
  }
  Status upload_asset(std::string_view repo, const forge::ForgeRelease& release, std::string_view name,
                      std::string_view content) override {
    note_call();
    return inner_->upload_asset(repo, release, name, content);
  }
  Status edit_release(std::string_view repo, const forge::ForgeRelease& release) override {
    note_call();
    return inner_->edit_release(repo, release);
  }
  Result<std::string> download_asset(std::string_view repo, const forge::ReleaseAsset& asset) override {
    note_call();
    return inner_->download_asset(repo, asset);
  }
  Result<forge::PushMerge> push_merge(std::string_view repo) override {
    note_call();
    return inner_->push_merge(repo);
  }
  Status mark_merged(std::string_view repo, uint64_t number, std::string_view commit) override {
    note_call();
    return inner_->mark_merged(repo, number, commit);
  }
  bool hook_events_match(const std::vector<std::string>& listed) const override {
    return inner_->hook_events_match(listed);
  }

 private:
  // A member added to the forge interface needs its override here, with this call first if it
  // reaches the forge. One that reached it uncounted would let `keep` store a step whose result
  // hangs on an answer the memo knows nothing of.
  void note_call() { calls_.fetch_add(1, std::memory_order_acq_rel); }
  std::shared_ptr<forge::Forge> inner_;
  // Counts over the wrapper's whole life, not by step. A step was quiet when two readings agree,
  // say 41 in `kept` and 41 again in `keep`; readings of different wrappers cannot be compared.
  std::atomic<uint64_t> calls_{0};
};

// The memos kept, by repo: the step's output, written without counting.
bound::Guarded<std::map<std::string, std::shared_ptr<const StepMemo>>>& kept_memos(TenantService& service) {
  return repo_tables(service).step_memos;
}

// Stamps stand in the order of the paths. Rounds compare them place by place, so the paths have to
// come in the same order each time.
std::vector<FileStamp> stamp_files(const std::vector<std::filesystem::path>& paths) {
  std::vector<FileStamp> out;
  out.reserve(paths.size());
  for (const std::filesystem::path& p : paths) out.push_back(stamp_file(p));
  return out;
}

}  // namespace detail_step_memo

FileStamp stamp_file(const std::filesystem::path& path) {
  struct stat st{};
  FileStamp s;
  // A path that cannot be looked up gives the untouched stamp whatever the reason, so missing and
  // unreachable look the same. stat follows links, so a link is stamped as the file it leads to.
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  s.size = static_cast<uint64_t>(st.st_size);
  s.device = static_cast<uint64_t>(st.st_dev);
  // Tells a file replaced by renaming another over it from the old one, even when size and times
  // agree.
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The change time moves even when a writer sets the modification time back, so such an edit
  // still shows. Both times are whole nanoseconds: 2 s and 5 ns give 2000000005.
  s.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return s;
}

std::vector<std::filesystem::path> step_disk_inputs(const std::filesystem::path& home, std::string_view tenant) {
  std::vector<std::filesystem::path> out;
  for (const char* name : {"backends.yaml", "setup.json", "compute.json", "install.json", "tasks.yaml",
                           "tripwire.json", "update.json", "pause", "drain", "updates", "backends-state", "runs",
                           "keys", "compute-ids.json", "host-hooks.yaml"})
    out.push_back(home / name);
  // `runs` is in the list above, but a directory's stamp shows entries added, removed or renamed,
  // not a file rewritten in place. The tenant's own file is therefore stamped by itself.
  out.push_back(home / "runs" / fmt::format("carry-{}.json", tenant));
  return out;
}

std::shared_ptr<forge::Forge> counted_forge(std::shared_ptr<forge::Forge> inner) {
  // No client stays no client, and one that counts already is given back as it is: a second
  // wrapper would add a layer and start again from 0.
  if (!inner || dynamic_cast<const detail_step_memo::CountedForge*>(inner.get())) return inner;
  return std::make_shared<detail_step_memo::CountedForge>(std::move(inner));
}

// None for a client that is not wrapped. `kept` then gives up, and in `keep` none equals no stored
// count, so such a client never gets a memo.
std::optional<uint64_t> forge_calls_of(const forge::Forge& forge) {
  if (const auto* counted = dynamic_cast<const detail_step_memo::CountedForge*>(&forge)) return counted->calls();
  return std::nullopt;
}

// Make the round before the step lists or reads anything. The marks and stamps taken here stand
// for the step's start; a change that came between an earlier read and this point would pass for
// something the step had seen.
StepMemoRound::StepMemoRound(TenantService& service, const Repo& repo)
    : service_(service),
      repo_(repo),
      mark_(state_writes_mark(service)),
      machine_writes_(exec::machine_table_writes().count()),
      files_(detail_step_memo::stamp_files(step_disk_inputs(service.home, service.tenant))) {}

std::shared_ptr<const StepMemo> StepMemoRound::listed_before(const forge::OpenList& listing) {
  if (!listing) return nullptr;
  // The shared pointer keeps the memo alive once the lock is gone, so the comparison of whole
  // lists below runs without holding up other repos.
  std::shared_ptr<const StepMemo> memo;
  {
    auto memos = detail_step_memo::kept_memos(service_).read();
    if (auto it = memos->find(repo_.repo); it != memos->end()) memo = it->second;
  }
  if (!memo || !memo->listing || !memo->own || !memo->forks) return nullptr;
  if (memo->listing == listing) return memo;
  if (!(*memo->listing == *listing)) return nullptr;
  // Memos in the table are const and may be in use elsewhere, so the new listing goes into a copy.
  // The copy shares `own` and `forks`, and the next call with this listing matches by pointer
  // alone.
  auto relisted = std::make_shared<StepMemo>(*memo);
  relisted->listing = listing;
  auto memos = detail_step_memo::kept_memos(service_).lock_output();
  // Replaced only if the table still holds the memo read above; one stored or erased meanwhile
  // stands. The caller gets the relisted copy either way.
  if (auto it = memos->find(repo_.repo); it != memos->end() && it->second == memo) it->second = relisted;
  return relisted;
}

std::shared_ptr<const StepMemo> StepMemoRound::kept(const std::filesystem::path& mirror,
                                                    const std::shared_ptr<const MirrorRefs>& refs,
                                                    const forge::OpenList& listing,
                                                    const std::shared_ptr<const std::vector<OpenChange>>& own,
                                                    const std::shared_ptr<const std::vector<OpenChange>>& forks,
                                                    bool stale, const forge::Forge& forge) {
  // Any early return from here leaves no candidate, and `keep` then drops the repo's memo instead
  // of storing one.
  seen_.reset();
  const std::optional<uint64_t> calls = forge_calls_of(forge);
  // A list held back by the forge is the last one, not what the forge
  // holds; a mirror whose refs do not read, or a client that does not
  // count, says nothing to key on.
  if (stale || !refs || !calls || !listing || !own || !forks) return nullptr;
  const StateWritesMark now = state_writes_mark(service_);
  // Something wrote already while the changes were listed and the mirror
  // refreshed: this step is no repeat.
  if (!(now == mark_) || exec::machine_table_writes().count() != machine_writes_) return nullptr;
  std::shared_ptr<const StepMemo> memo;
  {
    auto memos = detail_step_memo::kept_memos(service_).read();
    if (auto it = memos->find(repo_.repo); it != memos->end()) memo = it->second;
  }
  // The listed changes the memo holds, when they are these, are shared:
  // the same list is the same, another is compared.
  using Changes = std::vector<OpenChange>;
  // Gives the memo's own pointer when the contents are equal and the new list otherwise. This is
  // what lets the test further down compare `own` and `forks` by pointer, and it keeps one copy of
  // equal lists.
  const auto held = [](const std::shared_ptr<const Changes>& kept, const std::shared_ptr<const Changes>& listed) {
    return kept && (kept == listed || *kept == *listed) ? kept : listed;
  };
  auto seen = std::make_shared<StepMemo>();
  seen->repo = repo_;
  seen->mark = mark_;
  seen->machine_writes = machine_writes_;
  seen->mirror = mirror;
  seen->refs = refs;
  seen->listing = listing;
  seen->own = held(memo ? memo->own : nullptr, own);
  seen->forks = held(memo ? memo->forks : nullptr, forks);
  seen->files = files_;
  // Read after the listing, so the calls that fetched the changes do not count against the step;
  // only later ones do.
  seen->forge_calls = *calls;
  seen_ = std::move(seen);
  // What the step judges from here on decides the views.
  if (!watch_) watch_.emplace();
  // The candidate and the watch are in place by now, so a step that fails this test or the next
  // ones can still become the new memo in `keep`.
  if (!memo) return nullptr;
  const StepMemo& m = *memo;
  // `refs` is compared by pointer, so refs read anew count as changed even with equal contents.
  // The listing itself is not compared; the `own` and `forks` lists stand for it.
  if (!(m.mark == mark_) || m.machine_writes != machine_writes_ || !(m.repo == repo_) || m.mirror != mirror ||
      m.refs != refs || !(m.files == files_) || m.own != seen_->own || m.forks != seen_->forks)
    return nullptr;
  // Some judgement of the kept step changes at this time, so from then on a repeat could come out
  // differently. Without a time the memo holds until one of its inputs changes.
  if (m.turns_at && service_.clock->reached(*m.turns_at)) return nullptr;
  return memo;
}

void StepMemoRound::keep(const MoveList& views, uint64_t moves_total, const forge::Forge& forge) {
  // Takes the candidate out of the round, so a second `keep` without a new `kept` finds none and
  // erases the memo.
  std::shared_ptr<StepMemo> seen = std::move(seen_);
  // Three cases: none means nothing judged depends on the clock, 0 is refused below, and a later
  // time such as 5000 is stored and ends the memo once the clock reaches it. Without a watch the
  // turn counts as 0, so nothing is kept.
  const std::optional<uint64_t> turns = watch_ ? watch_->turns_at() : std::optional<uint64_t>(0);
  const std::optional<uint64_t> calls = forge_calls_of(forge);
  // A fixpoint: nothing written from the step's start to its end, nothing
  // asked of the forge after the listing, and a clock that turns later than
  // now. (A write or a file changed meanwhile shows in the next step's own
  // mark and stamps, taken at its start, as a turn of 0 shows as come.)
  const bool fixpoint = seen && state_writes_mark(service_) == mark_ &&
                        exec::machine_table_writes().count() == machine_writes_ && calls == seen->forge_calls &&
                        !(turns && *turns == 0);
  if (!fixpoint) {
    auto memos = detail_step_memo::kept_memos(service_).lock_output();
    // The old memo describes an earlier step, and this one did something or could not be checked,
    // so its views must not be given out again.
    memos->erase(repo_.repo);
    return;
  }
  // The candidate is still this round's alone and may be written; once in the table it is shared
  // and const.
  seen->turns_at = turns;
  seen->moves_total = moves_total;
  seen->views = views;
  // Locked as output, which is not counted as a state write. If it were, each stored memo would
  // move the mark, and the next step could never match the one stored in it.
  auto memos = detail_step_memo::kept_memos(service_).lock_output();
  (*memos)[repo_.repo] = std::move(seen);
}

}  // namespace halvorix::daemon
