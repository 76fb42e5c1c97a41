/*
 * Answers single questions that come up while a move is judged, from git in a mirror, the text
 * output of two test runs and records in the tenant's store, and posts commit statuses. The
 * whole-scope functions all take their key from whole_scope_key, so writer, reader and test meet
 * the same record. Where an answer is optional or a plain yes or no, a failed git call or record
 * read counts as no answer or no; read_whole_scope and record_whole_scope hand errors on. The only
 * state that outlives a call is the table of made keys in hashed_run_key, one per thread, so it
 * needs no lock.
 */
#include "daemon/service/judging/judging_ops.hpp"

#include <thread>
#include <unordered_map>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "config/branch_forms.hpp"
#include "core/check_output.hpp"
#include "core/text_helpers.hpp"
#include "daemon/record_readers.hpp"
#include "daemon/service/judging/check_keys.hpp"
#include "exec/runner_routines.hpp"
#include "forge/forge.hpp"
#include "store/series.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

std::string digest_text(std::string_view bytes) { return base::sha256_hex(bytes); }

// The most run keys a thread keeps made.
inline constexpr size_t kRunKeysKept = 4096;

std::string hashed_run_key(std::string_view first, std::string_view second, std::string_view name) {
  std::string joined;
  joined.reserve(first.size() + second.size() + name.size() + 2);
  // The NUL bytes keep the parts apart: without them ("ab", "c") and ("a", "bc") would join to the
  // same bytes and share a key. They are the 2 in the reserved size.
  joined.append(first).push_back('\0');
  joined.append(second).push_back('\0');
  joined.append(name);
  // The same three texts give the same key: each thread keeps the keys it
  // made (a step asks them of every move it judges), a bounded few.
  thread_local std::unordered_map<std::string, std::string> made;
  if (auto it = made.find(joined); it != made.end()) return it->second;
  // A name "unit" gives "unit--" and 16 hex digits, which is 64 bits of the hash. The name goes in
  // unescaped.
  std::string key = fmt::format("{}--{}", name, base::sha256_hex(joined).substr(0, 16));
  // The table is dropped whole when full. That costs only some hashing, since a key depends on
  // nothing but its three texts.
  if (made.size() >= kRunKeysKept) made.clear();
  made.emplace(std::move(joined), key);
  return key;
}

std::optional<double> recent_speed_lookup(const seam::TenantStore& store, std::string_view key) {
  return store::median_recent_duration(store, key);
}

Result<std::string> branch_file_digest(const config::BranchFile& file) {
  HX_ASSIGN(std::string text, config::branch_file_canonical_text(file));
  return base::sha256_hex(text);
}

std::optional<std::string> moved_merge_base(const std::filesystem::path& mirror, std::string_view target,
                                            std::string_view judged_base, std::string_view head) {
  // The full refs/heads/ name keeps a tag of the same name from being taken for the branch, and
  // ^{commit} makes git fail unless the ref leads to a commit.
  auto tip = zazo::run_git(mirror, {"rev-parse", "--verify", "--quiet", "refs/heads/" + std::string(target) + "^{commit}"});
  if (!tip || tip->empty()) return std::nullopt;
  auto base = zazo::run_git(mirror, {"merge-base", std::string(head), *tip});
  if (!base || base->empty()) return std::nullopt;
  // The target can gain commits without moving the merge base. With judged base B and target B-C,
  // a head still forked at B gives B again, so nothing is returned; once the head has merged C,
  // the base is C and C is returned.
  if (*base == judged_base) return std::nullopt;
  // Git answers --is-ancestor by its exit status, so only the success of the call is read. "Not an
  // ancestor" and a git error both end as nothing.
  auto ancestor = zazo::run_git(mirror, {"merge-base", "--is-ancestor", std::string(judged_base), *base});
  if (!ancestor) return std::nullopt;
  return *base;
}

std::set<std::string> tests_not_run_here(std::string_view other_output, std::string_view this_output) {
  const std::set<std::string> passed_here = core::passed_test_names(this_output);
  const std::set<std::string> results_here = core::parse_test_output(this_output);
  bool summary = false;
  for (std::string_view raw : core::output_lines(this_output)) {
    if (base::trim_unicode_space(raw).starts_with("Summary [")) {
      summary = true;
      break;
    }
  }
  std::set<std::string> out;
  // Without this guard, a run that broke off before its first test would be charged with every
  // test the other run passed. A summary line alone is enough to be compared: with no names beside
  // it, all of the other run's passed tests come out.
  if (passed_here.empty() && results_here.empty() && !summary) return out;
  for (const std::string& name : core::passed_test_names(other_output))
    if (!passed_here.contains(name) && !results_here.contains(name)) out.insert(name);
  return out;
}

std::string whole_scope_key(std::string_view target, std::string_view check) {
  return fmt::format("scope/whole/{}.json", pair_key(target, check));
}

Status record_whole_scope(const seam::TenantStore& store, std::string_view target, std::string_view check,
                          std::string_view commit, uint8_t mark) {
  const std::string key = whole_scope_key(target, check);
  if (mark == 0) return seam::store_remove(store, key);
  // Only the lowest bit is looked at: mark 1 and mark 3 store a learned scope, mark 2 one that
  // holds for this commit alone.
  WholeScope record{std::string(commit), (mark & 1) != 0};
  return seam::store_write(store, key, base::to_json(record));
}

Result<std::optional<WholeScope>> read_whole_scope(const seam::TenantStore& store, std::string_view target,
                                                   std::string_view check) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, whole_scope_key(target, check)));
  if (!bytes) return std::optional<WholeScope>();
  HX_ASSIGN(WholeScope record, scope_record_from_json(*bytes));
  return std::optional<WholeScope>(std::move(record));
}

bool whole_scope_holds(const seam::TenantStore& store, std::string_view target, std::string_view check,
                       std::string_view commit) {
  auto record = read_whole_scope(store, target, check);
  // A record that cannot be read counts as not holding, the same as an absent one.
  if (!record || !*record) return false;
  return (*record)->learned || (*record)->commit == commit;
}

std::optional<double> expected_cpu_use(const seam::TenantStore& store, std::string_view repo, std::string_view to,
                                       std::string_view check) {
  if (auto v = store::read_cpu_samples(store, hashed_run_key(repo, to, check))) return v;
  if (auto v = store::read_cpu_samples(store, check)) return v;
  return store::typical_cpu(store);
}

std::string fail_fast_note(std::string_view check, const std::vector<std::string>& still_running, bool complete_red) {
  const std::string first = fmt::format("✗ {}: the check result is red whatever the rest says", check);
  // With nothing left running, `complete_red` makes no difference to the note.
  if (still_running.empty()) return fmt::format("{}; starting nothing more that cannot change it", first);
  std::string names;
  for (const auto& n : still_running) {
    if (!names.empty()) names += ", ";
    names += n;
  }
  if (complete_red)
    return fmt::format(
        "{}; {} still run, though they cannot change it: a complete red names every red of the move in this "
        "round (`complete_red: false` stops them)",
        first, names);
  return fmt::format(
      "{}; starting nothing more that cannot change it but {}, marked `always` (run to collect their full "
      "results)",
      first, names);
}

Status set_status_with_retries(forge::Forge& forge, std::string_view repo, std::string_view commit,
                               forge::StatusState state, std::string_view description,
                               const std::optional<std::string>& link,
                               const std::vector<std::chrono::milliseconds>& pauses) {
  size_t pause = 0;
  // The calling thread sleeps between tries. Pauses of 1 s and 5 s allow three calls, and an empty
  // list allows one.
  for (;;) {
    Status posted = forge.set_status(repo, commit, state, description, link);
    if (posted) return posted;
    // HTTP 422 refuses the content of a request, so sending the same status again would not help;
    // the error goes back at once.
    if (posted.error().to_string().find("422") != std::string::npos) return posted;
    // Checked before the sleep, so the last failure returns without waiting and the index below
    // stays in range.
    if (pause >= pauses.size()) return posted;
    std::this_thread::sleep_for(pauses[pause++]);
  }
}

}  // namespace halvorix::daemon
