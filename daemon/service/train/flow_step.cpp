#include "daemon/service/train/flow_step.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/service.hpp"
#include "seam/store.hpp"
#include "zazo/hardened.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_flow_step {

constexpr size_t kKeptGaps = 50;

std::string repo_dir(std::string_view repo) {
  std::string out(repo);
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// The key a repo's tip of the branch is kept under (the first form unless it
// holds another repo's tip) and what it holds; none when the store cannot be
// read.
std::optional<std::pair<std::string, std::optional<Tip>>> own_tip(TenantService& service, std::string_view repo,
                                                                  std::string_view branch) {
  std::string key = legacy_tip_key(repo, branch);
  auto read = read_tip(service, key);
  if (read && *read && (*read)->repo != repo) {
    key = tip_key(repo, branch);
    read = read_tip(service, key);
  }
  if (!read) return std::nullopt;
  return std::pair{std::move(key), std::move(*read)};
}

// The commit time of the oldest first-parent commit of a `to..from` range;
// none when git fails, an empty answer when it printed nothing or no number.
std::optional<std::optional<uint64_t>> oldest_in_range(const std::filesystem::path& mirror, const std::string& range) {
  auto run = zazo::hardened_git_command(mirror, {"log", "--first-parent", "--reverse", "--format=%ct", range});
  if (!run || !run->ok) return std::nullopt;
  return base::decimal_whole(base::trim_unicode_space(base::first_line(run->text)));
}

// Commit times never change, so what git answered for a pair of heads
// stands for as long as neither moves: a pass where nothing moved asks git
// nothing. Kept for the process, emptied when it grows past its cap.
constexpr size_t kKeptRanges = 4096;
bound::Guarded<std::map<std::string, std::optional<uint64_t>, std::less<>>>& answered_ranges() {
  static auto* kept = new bound::Guarded<std::map<std::string, std::optional<uint64_t>, std::less<>>>(
      bound::leaf_lock_level);
  return *kept;
}

std::optional<uint64_t> oldest_between_heads(const std::filesystem::path& mirror, std::string_view to_sha,
                                             std::string_view from_sha) {
  const std::string range = fmt::format("{}..{}", to_sha, from_sha);
  {
    auto kept = answered_ranges().lock();
    if (auto it = kept->find(range); it != kept->end()) return it->second;
  }
  const auto answer = oldest_in_range(mirror, range);
  if (!answer) return std::nullopt;
  auto kept = answered_ranges().lock();
  if (kept->size() >= kKeptRanges) kept->clear();
  kept->insert_or_assign(range, *answer);
  return *answer;
}

}  // namespace detail_flow_step

std::string tip_json(const Tip& tip) {
  nlohmann::ordered_json out{{"repo", tip.repo}, {"branch", tip.branch}, {"sha", tip.sha}, {"since", tip.since},
                             {"gaps", tip.gaps}};
  if (tip.waiting) out["waiting"] = *tip.waiting;
  return out.dump();
}

std::optional<Tip> parse_tip(std::string_view text) {
  const auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  const auto text_of = [&](const char* key) -> const std::string* {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* repo = text_of("repo");
  const std::string* branch = text_of("branch");
  const std::string* sha = text_of("sha");
  auto since = v.find("since"), gaps = v.find("gaps"), waiting = v.find("waiting");
  if (!repo || !branch || !sha || since == v.end() || !since->is_number_unsigned() || gaps == v.end() ||
      !gaps->is_array())
    return std::nullopt;
  Tip tip{*repo, *branch, *sha, since->get<uint64_t>(), {}, std::nullopt};
  for (const auto& g : *gaps) {
    if (!g.is_number_unsigned()) return std::nullopt;
    tip.gaps.push_back(g.get<uint64_t>());
  }
  if (waiting != v.end() && !waiting->is_null()) {
    if (!waiting->is_number_unsigned()) return std::nullopt;
    tip.waiting = waiting->get<uint64_t>();
  }
  return tip;
}

std::string legacy_tip_key(std::string_view repo, std::string_view branch) {
  return fmt::format("flow/tips/{}/{}.json", detail_flow_step::repo_dir(repo),
                     std::string_view(base::sha256_hex(branch)).substr(0, 16));
}

std::string tip_key(std::string_view repo, std::string_view branch) {
  return fmt::format("flow/tips/{}/{}-{}.json", detail_flow_step::repo_dir(repo),
                     std::string_view(base::sha256_hex(branch)).substr(0, 16),
                     std::string_view(base::sha256_hex(repo)).substr(0, 8));
}

Result<std::optional<Tip>> read_tip(TenantService& service, std::string_view key) {
  HX_ASSIGN(auto bytes, seam::store_read(service.tenant_store(), key));
  if (!bytes) return std::optional<Tip>{};
  return parse_tip(*bytes);
}

void write_tip(TenantService& service, std::string_view key, const Tip& tip) {
  (void)seam::store_write(service.tenant_store(), key, tip_json(tip));
}

core::Fact advanced_fact(const Tip& old, std::string_view head, uint64_t now) {
  core::Fact f = core::new_fact("advanced", now);
  f.id = fmt::format("advanced:{}:{}:{}", old.repo, old.branch, head);
  f.repo = old.repo;
  f.change = std::string(head);
  f.actor = "engine";
  f.data = nlohmann::json{
      {"branch", old.branch}, {"sha", std::string(head)}, {"from", old.sha}, {"gap", now > old.since ? now - old.since : 0}};
  return f;
}

bool move_waits_on(std::string_view state, bool promotion) {
  if (state == "green" || state == "queued" || state == "waiting" || state == "judging" || state == "blocked")
    return true;
  return state == "red" && promotion;
}

std::optional<uint64_t> oldest_unpromoted_time(const std::filesystem::path& mirror, std::string_view to,
                                               std::string_view from) {
  return detail_flow_step::oldest_in_range(mirror, fmt::format("refs/heads/{}..refs/heads/{}", to, from))
      .value_or(std::nullopt);
}

void flow_step(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves) {
  flow_step_at(service, repo, moves, core::now_unix_secs());
}

void flow_step_at(TenantService& service, const Repo& repo, const std::vector<MoveView>& moves, uint64_t now) {
  using namespace detail_flow_step;
  // 1. The target set, resolved from the mirror's refs as the step left them
  // (while its ref files stand so), the rest in one batch.
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  const std::set<std::string> targets = promotion_branches(service, repo.repo);
  const std::vector<std::string> names(targets.begin(), targets.end());
  std::vector<Result<std::string>> heads;
  const auto refs = names.empty() ? nullptr : current_mirror_refs(mirror, stored_mirror_refs(service, repo.repo));
  if (!names.empty()) {
    std::vector<std::string> unknown;
    for (const std::string& name : names) {
      if (auto tip = snapshot_tip(refs.get(), name)) {
        heads.emplace_back(std::move(*tip));
      } else {
        heads.push_back(fail("{} is not in the refs read", name));
        unknown.push_back(name);
      }
    }
    if (!unknown.empty()) {
      std::vector<Result<std::string>> asked = zazo::resolve_names(mirror, unknown);
      size_t next = 0;
      for (auto& h : heads)
        if (!h && next < asked.size()) h = std::move(asked[next++]);
    }
  }
  const auto promotes = [&](const MoveView& m) { return promotion_has(service, repo.repo, m.from); };

  // 2. One tip a target branch whose head resolved.
  for (size_t i = 0; i < names.size() && i < heads.size(); ++i) {
    if (!heads[i]) continue;
    const std::string& branch = names[i];
    const std::string& sha = *heads[i];
    auto found = own_tip(service, repo.repo, branch);
    if (!found) continue;
    const std::string* key = &found->first;
    const bool waits = std::any_of(moves.begin(), moves.end(),
                                   [&](const MoveView& m) { return m.to == branch && move_waits_on(m.state, promotes(m)); });
    const std::optional<Tip>& old = found->second;
    if (!old) {
      write_tip(service, *key, Tip{repo.repo, branch, sha, now, {}, waits ? std::optional<uint64_t>(now) : std::nullopt});
    } else if (old->sha == sha) {
      Tip tip = *old;
      if (waits && !tip.waiting) tip.waiting = now;
      if (!waits && tip.waiting) tip.waiting.reset();
      if (!(tip == *old)) write_tip(service, *key, tip);
    } else {
      // Written before the tip: when the tip's write fails (a full disk) or
      // a kill comes between, the next pass finds the same advance and the
      // fact already there.
      (void)core::append_fact_once(service.tenant_store(), advanced_fact(*old, sha, now));
      std::vector<uint64_t> gaps = old->gaps;
      gaps.push_back(now > old->since ? now - old->since : 0);
      if (gaps.size() > kKeptGaps) gaps.erase(gaps.begin(), gaps.end() - kKeptGaps);
      write_tip(service, *key,
                Tip{old->repo, old->branch, sha, now, std::move(gaps), waits ? std::optional<uint64_t>(now) : std::nullopt});
    }
  }

  // 3. How far each promotion lags behind its source; a later move with the
  // same source replaces an earlier one.
  std::map<std::string, std::optional<uint64_t>> lags;
  for (const MoveView& m : moves) {
    if (!promotes(m)) continue;
    const auto to_sha = snapshot_tip(refs.get(), m.to), from_sha = snapshot_tip(refs.get(), m.from);
    lags[m.from] = to_sha && from_sha ? oldest_between_heads(mirror, *to_sha, *from_sha)
                                      : oldest_unpromoted_time(mirror, m.to, m.from);
  }
  (*service.promotion_lags.lock())[repo.repo] = std::move(lags);
}

}  // namespace halvorix::daemon
