#include "daemon/service/train/moot_step.hpp"

#include <algorithm>
#include <ranges>
#include <cstdint>
#include <map>
#include <string_view>
#include <unordered_map>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/moves/lineage.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/check_keys.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/judging/move_judging.hpp"
#include "daemon/service/pass/plans_step.hpp"
#include "daemon/service/train/boarding.hpp"
#include "daemon/service/train/carried_changes.hpp"
#include "daemon/service/train/carries.hpp"
#include "daemon/service/train/merge_lookups.hpp"
#include "daemon/service/train/moot_predicates.hpp"
#include "daemon/service/train/train_records.hpp"
#include "daemon/service/train/train_rounds.hpp"
#include "store/series.hpp"
#include "seam/why.hpp"

namespace halvorix::daemon {

namespace detail_moot_step {

// A status description cut to 140 characters.
std::string cut_140(std::string text) {
  if (text.size() > 140) text = core::first_chars(text, 140);
  return text;
}

}  // namespace detail_moot_step

Result<uint64_t> moot_saved_minutes(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                    const Moot& record, std::string_view config_branch, std::string_view digest,
                                    const std::optional<std::string>& config_revision) {
  const seam::TenantStore store = service.tenant_store();
  // 1. A head judged anyway saves nothing.
  HX_ASSIGN(std::optional<core::MoveVerdict> verdict, verdict_of_head(store, repo.repo, record.head, digest));
  if (verdict && core::engine_is_current(verdict->engine, verdict->green)) return uint64_t{0};
  // 2. The branch file as move judging reads it for a moved change.
  auto revision = config_revision ? Result<std::string>(*config_revision) : origin_default_branch(mirror, config_branch);
  if (!revision) return uint64_t{0};
  auto file = load_branch_file_at(mirror, record.from, repo.repo, *revision, config_branch, config::Event::move());
  if (!file) return uint64_t{0};
  // 3. A head's savings count once.
  HX_ASSIGN(bool first, book_once(store, {"moot", repo.repo, record.from, record.head}));
  if (!first) return uint64_t{0};
  // 4. The checks it no longer runs, each in whole minutes.
  uint64_t minutes = 0;
  for (const auto& [check, spec] : file->file.checks) {
    if (std::find(record.killed.begin(), record.killed.end(), check) != record.killed.end()) continue;
    const auto median = store::median_recent_duration(store, hashed_run_key(repo.repo, file->file.to, check));
    if (!median || *median <= 0) continue;
    minutes += (static_cast<uint64_t>(*median) + 59) / 60;
  }
  return minutes;
}

std::optional<std::string> released_note_for(TenantService& service, std::string_view repo, std::string_view from,
                                             std::string_view head) {
  auto notes = service.released_notes.lock();
  auto it = notes->find({std::string(repo), std::string(from)});
  if (it == notes->end() || it->second.first != head) return std::nullopt;
  return it->second.second;
}

Status settle_moot(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                   const std::vector<OpenChange>& changes, const std::set<std::string>& targets,
                   BranchFileCache& files, std::chrono::steady_clock::time_point started,
                   const CarriesAsked* asked) {
  using namespace detail_moot_step;
  seam::WhyGuard why = seam::push_why("moot", repo.repo, "");
  const std::string& name = repo.repo;
  auto of_repo = [&](const RepoBranch& key) { return key.first == name; };

  // 1. A paused or shadow repo gets no moot verdicts.
  if (repo.paused || repo.shadow) {
    std::erase_if(*service.moots.lock(), [&](const auto& kv) { return of_repo(kv.first); });
    std::erase_if(*service.released_notes.lock(), [&](const auto& kv) { return of_repo(kv.first); });
    return ok();
  }

  // The changes' forge records, where the changes hold them.
  std::vector<const forge::ForgeChange*> records;
  records.reserve(changes.size());
  // Each change's place in `changes` (and in `records`) by its number: what
  // the step finds of each change is kept by its place.
  std::unordered_map<uint64_t, size_t> place_by_number;
  place_by_number.reserve(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    records.push_back(&changes[i].change);
    place_by_number.emplace(changes[i].number(), i);
  }
  // Each change's stack root, by its place.
  std::vector<std::string> root_at(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) root_at[i] = stack_target_branch(changes[i], changes, targets);
  const auto change_of = [&](uint64_t number) -> const OpenChange& { return changes[place_by_number.at(number)]; };
  const auto root_of = [&](uint64_t number) -> const std::string& { return root_at[place_by_number.at(number)]; };
  auto ancestor = [&](std::string_view a, std::string_view b) {
    return is_ancestor_cached(service, name, mirror, a, b);
  };

  // 2. The queue set: the changes that merge on green, with the digest of
  // the branch file in force.
  // By place: the branch file's digest and the config it is read for.
  std::vector<std::optional<ChangeTargetDigest>> queued_at(changes.size());
  const auto queued_of = [&](uint64_t number) -> const std::optional<ChangeTargetDigest>& {
    return queued_at[place_by_number.at(number)];
  };
  {
    TargetDigestContext context;
    context.by_stack_root = repo.config != ConfigSource::branch;
    context.config_branch = repo.config_branch;
    context.targets = repo.targets;
    context.root_of = [&](const forge::ForgeChange& c) { return root_of(c.number); };
    context.file_of = [&](const forge::ForgeChange& c, std::string_view governing) -> std::optional<FileInForce> {
      auto file = branch_file_in_cache(mirror, c.head, governing, files);
      if (!file || !*file) return std::nullopt;
      const config::BranchFile& f = (*file)->file;
      return FileInForce{f.to, f.approve, f.on_green == config::OnGreen::merge, (*file)->digest};
    };
    for (size_t i = 0; i < changes.size(); ++i) queued_at[i] = change_target_digest(changes[i].change, context);
  }

  // 3. The tips of the stack roots.
  std::map<std::string, std::string> tips;
  for (const std::string& root : root_at) {
    if (tips.contains(root)) continue;
    if (auto tip = branch_head_sha(service, name, mirror, root); tip && *tip) tips[root] = **tip;
  }

  // 5. The candidate pairs of the carries test: (carrier, carried) numbers.
  std::set<std::pair<uint64_t, uint64_t>> candidates;
  {
    std::vector<std::optional<std::string>> root_tips;
    root_tips.reserve(changes.size());
    for (const std::string& root : root_at) {
      auto tip = tips.find(root);
      root_tips.push_back(tip == tips.end() ? std::nullopt : std::optional<std::string>(tip->second));
    }
    for (const auto& [a, b] : carries_candidates_of(service, repo, mirror, changes, root_at, root_tips, asked))
      candidates.emplace(changes[a].number(), changes[b].number());
  }
  // Whether a carries every change of b, once per pair.
  std::map<std::pair<uint64_t, uint64_t>, bool> carried;
  auto carries = [&](const OpenChange& a, const OpenChange& b) {
    const std::pair<uint64_t, uint64_t> pair{a.number(), b.number()};
    if (!candidates.contains(pair)) return false;
    if (auto it = carried.find(pair); it != carried.end()) return it->second;
    auto tip = tips.find(root_of(a.number()));
    const bool yes = tip != tips.end() && change_carries(service, repo, mirror, tip->second, a, b);
    carried[pair] = yes;
    return yes;
  };

  // 4. The repo's moves that are blocked or in error: (branch, head) -> the
  // state of the first such view.
  std::map<std::pair<std::string, std::string>, std::string> stuck;
  {
    auto all = service.moves.read();
    if (auto it = all->find(name); it != all->end())
      for (const MoveView& mv : it->second)
        if (mv.head && (mv.state == "blocked" || mv.state == "error")) stuck.try_emplace({mv.from, *mv.head}, mv.state);
  }

  // Why a change cannot carry others, once per change.
  std::map<uint64_t, std::optional<std::string>> reasons;
  auto cannot_carry = [&](const OpenChange& t) -> std::optional<std::string> {
    if (auto it = reasons.find(t.number()); it != reasons.end()) return it->second;
    std::optional<std::string> why;
    const std::optional<ChangeTargetDigest>& queued = queued_of(t.number());
    if (!queued) {
      why = "it does not merge on green";
    } else if (t.change.draft) {
      why = "it is a draft";
    } else if (t.fork()) {
      why = "it is from a fork";
    } else if (std::find(t.change.labels.begin(), t.change.labels.end(), "hold") != t.change.labels.end()) {
      why = "it is labelled `hold`";
    } else if (auto said = said_status_for(service, name, t.head());
               said && said->state == forge::StatusState::failure) {
      why = "it is red";
    } else if (auto v = verdict_of_head(service.tenant_store(), name, t.head(), queued->digest);
               v && *v && is_current_red(**v)) {
      why = "it is red";
    } else if (auto m = stuck.find({t.from(), t.head()}); m != stuck.end()) {
      why = "it is " + m->second;
    } else if (auto tip = tips.find(root_of(t.number())); tip != tips.end()) {
      auto merged = trial_merge(service, name, mirror, t.head(), tip->second, repo.identity);
      if (!merged || !merged->commit) why = "it conflicts with " + tip->first;
    }
    reasons[t.number()] = why;
    return why;
  };

  // 6. The superseders: of the carriers whose head contains a change's head
  // (or is the same head, with a greater number), the greatest number. A
  // change riding in a batch in flight is not moot.
  // When none contains it, of the carriers that carry every change of it
  // (and that it does not carry back, unless theirs is the greater number),
  // the greatest number; a change labelled `hold` is superseded only by a
  // head that contains it.
  // The superseder search asks about every pair of changes: what it asks is
  // looked up once per change (its place in `records`, its stack root, its
  // bit in the lineage), so a pair costs a bit test, and only a pair the
  // lineage leaves open goes to `ancestor`.
  const std::shared_ptr<const Lineage> lineage = cached_lineage(service, name);
  struct Place {
    const std::string* root = nullptr;
    std::optional<uint64_t> bit;                  // in the lineage's index
    const std::vector<uint64_t>* reach = nullptr;  // its bit set there
    bool tip = false;                              // one of the lineage's tips
    size_t head = 0;                               // equal heads, equal numbers
  };
  std::vector<Place> places(records.size());
  std::unordered_map<std::string_view, size_t> head_numbers;
  for (size_t i = 0; i < records.size(); ++i) {
    places[i].root = &root_at[i];
    places[i].head = head_numbers.try_emplace(records[i]->head_sha, head_numbers.size()).first->second;
    if (!lineage) continue;
    if (auto it = lineage->index.find(records[i]->head_sha); it != lineage->index.end()) places[i].bit = it->second;
    if (auto it = lineage->reach.find(records[i]->head_sha); it != lineage->reach.end()) places[i].reach = &it->second;
    places[i].tip = lineage->boundary.contains(records[i]->head_sha);
  }
  const auto place_of = [&](const forge::ForgeChange& c) { return place_by_number.at(c.number); };
  // Each change's stack root as a number: equal roots, equal numbers.
  std::vector<size_t> root_number(records.size());
  {
    std::map<std::string_view, size_t> numbered;
    for (size_t i = 0; i < records.size(); ++i)
      root_number[i] = numbered.try_emplace(*places[i].root, numbered.size()).first->second;
  }
  // The carriers' places, found once for the list the search is given.
  const std::vector<const forge::ForgeChange*>* placed_for = nullptr;
  std::vector<size_t> carrier_places;
  // By the first rule, of the carriers of a change whose head the lineage
  // numbers, only these can qualify or ask `ancestor`: those with its head,
  // those whose bit set holds its bit, and those that are no tip and have no
  // bit set. Any other one is passed over without a question, so the search
  // looks at these alone (in the carriers' order), once the list of
  // carriers is indexed: the carriers (by their index in it) per head and
  // per bit their bit sets hold.
  std::vector<std::vector<size_t>> carriers_with_head;
  std::unordered_map<uint64_t, std::vector<size_t>> carriers_with_bit;
  std::vector<size_t> carriers_unnumbered;
  std::unordered_multimap<uint64_t, size_t> carrier_of_number;
  size_t fewest_words = SIZE_MAX;  // of the carriers' bit sets
  const auto index_carriers = [&](const std::vector<const forge::ForgeChange*>& carriers) {
    carrier_places.clear();
    carriers_with_head.assign(head_numbers.size(), {});
    carriers_with_bit.clear();
    carriers_unnumbered.clear();
    carrier_of_number.clear();
    fewest_words = SIZE_MAX;
    for (size_t k = 0; k < carriers.size(); ++k) {
      const size_t ti = place_of(*carriers[k]);
      carrier_places.push_back(ti);
      carrier_of_number.emplace(carriers[k]->number, k);
      const Place& pt = places[ti];
      carriers_with_head[pt.head].push_back(k);
      if (pt.tip) continue;
      if (!pt.reach) {
        carriers_unnumbered.push_back(k);
        continue;
      }
      fewest_words = std::min(fewest_words, pt.reach->size());
      for (size_t w = 0; w < pt.reach->size(); ++w)
        for (uint64_t bits = (*pt.reach)[w]; bits != 0; bits &= bits - 1)
          carriers_with_bit[w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits))].push_back(k);
    }
    placed_for = &carriers;
  };
  std::vector<size_t> looked_at;
  // Whether x's head is an ancestor of y's head, as `ancestor` answers it.
  const auto head_under = [&](size_t x, size_t y) {
    const Place& px = places[x];
    const Place& py = places[y];
    if (px.bit) {
      if (px.head == py.head) return true;
      if (py.tip) return false;
      if (py.reach) {
        const size_t word = static_cast<size_t>(*px.bit / 64);
        if (word < py.reach->size()) return (((*py.reach)[word] >> (*px.bit % 64)) & 1) != 0;
      }
    }
    return ancestor(records[x]->head_sha, records[y]->head_sha);
  };
  // The carriers of each change by the carries test's candidate pairs.
  std::map<uint64_t, std::set<uint64_t>> carriers_of;
  for (const auto& [a, b] : candidates) carriers_of[b].insert(a);

  // Whether a change rides in its stack root's train list, looked up once
  // per change (the search asks for each rule).
  std::unordered_map<uint64_t, bool> riding;
  // Whether a change's head is on its stack root's tip, once per change.
  std::unordered_map<uint64_t, bool> on_target;
  const FindSuperseder find = [&](const forge::ForgeChange& s, const std::vector<const forge::ForgeChange*>& carriers,
                                  int rule) -> std::optional<uint64_t> {
    const size_t si = place_of(s);
    const std::string& root = *places[si].root;
    auto [rides, fresh] = riding.try_emplace(s.number, false);
    if (fresh) rides->second = in_train_list(service, name, root, s.head, s.head_sha);
    if (rides->second) return std::nullopt;
    // A head its target already holds landed: nothing supersedes it (the
    // forge may still list its change as open for a while).
    auto [landed, asked_landed] = on_target.try_emplace(s.number, false);
    if (asked_landed) {
      auto tip = tips.find(root);
      landed->second = tip != tips.end() && ancestor(s.head_sha, tip->second);
    }
    if (landed->second) return std::nullopt;
    if (rule == 2 && std::find(s.labels.begin(), s.labels.end(), "hold") != s.labels.end()) return std::nullopt;
    // No pair of the carries test names it: no carrier qualifies by rule 2.
    const auto carried_by = carriers_of.find(s.number);
    if (rule == 2 && carried_by == carriers_of.end()) return std::nullopt;
    const OpenChange& moot = change_of(s.number);
    if (placed_for != &carriers) index_carriers(carriers);
    // The carriers to look at, in their order: every one, or by the first
    // rule only those the index names, by the second only those the carries
    // test's pairs name.
    const Place& ps = places[si];
    const bool indexed = (rule == 1 && ps.bit && *ps.bit / 64 < fewest_words) || rule == 2;
    if (indexed) {
      looked_at.clear();
      if (rule == 1) {
        looked_at = carriers_with_head[ps.head];
        if (auto it = carriers_with_bit.find(*ps.bit); it != carriers_with_bit.end())
          looked_at.insert(looked_at.end(), it->second.begin(), it->second.end());
        looked_at.insert(looked_at.end(), carriers_unnumbered.begin(), carriers_unnumbered.end());
      } else {
        for (const uint64_t number : carried_by->second)
          for (auto [at, end] = carrier_of_number.equal_range(number); at != end; ++at)
            looked_at.push_back(at->second);
      }
      std::sort(looked_at.begin(), looked_at.end());
      looked_at.erase(std::unique(looked_at.begin(), looked_at.end()), looked_at.end());
    }
    const size_t looks = indexed ? looked_at.size() : carriers.size();
    const auto carrier_at = [&](size_t n) { return indexed ? looked_at[n] : n; };
    const CarryKind kind = rule == 1 ? CarryKind::head_contains : CarryKind::carries_all;
    return find_superseder(
        s, std::views::iota(size_t{0}, looks), [&](size_t n) -> const forge::ForgeChange& { return *carriers[carrier_at(n)]; },
        [&](size_t n) { return root_number[carrier_places[carrier_at(n)]] == root_number[si]; },
        [&](size_t n) {
          const size_t k = carrier_at(n);
          const forge::ForgeChange& t = *carriers[k];
          return supersedes(
              kind, t, s, [&] { return head_under(si, carrier_places[k]); },
              [&] { return carried_by->second.contains(t.number) && carries(change_of(t.number), moot); },
              [&] { return carries(moot, change_of(t.number)); });
        },
        [&](size_t n) { return !cannot_carry(change_of(carriers[carrier_at(n)]->number)); });
  };
  const auto superseded = supersession_map(records, find, ancestor);

  // 7. Record each verdict.
  ChangesByNumber by_number;
  for (const OpenChange& c : changes) by_number.emplace(c.number(), &c);
  std::set<RepoBranch> current;
  for (const auto& [number, by] : superseded) {
    const OpenChange& s = change_of(number);
    const OpenChange& t = change_of(by.first);
    const std::string how = by.second ? "carries" : "contains";
    const RepoBranch key{name, s.from()};
    current.insert(key);
    std::optional<Moot> kept;
    {
      auto moots = service.moots.lock();
      if (auto it = moots->find(key); it != moots->end()) kept = it->second;
    }
    const bool existed = kept && kept->head == s.head() && kept->by == t.number() && kept->how == how;
    Moot record;
    record.repo = name;
    record.number = s.number();
    record.from = s.from();
    record.head = s.head();
    record.by = t.number();
    record.by_from = t.from();
    record.how = how;
    record.at = service.now_secs();
    const std::string reason = superseded_reason(record);
    // A job of the moot change with a check the superseder still needs, as
    // it stands merged onto its stack root's tip, finishes it for it.
    const auto tip = tips.find(root_of(t.number()));
    const std::string why_text = fmt::format("#{} {}", t.number(), t.head());
    const std::string onto = tip == tips.end() ? std::string() : fmt::format("{} onto {}", t.head(), tip->second);
    std::optional<MootCarrier> carrier;
    if (tip != tips.end())
      carrier = MootCarrier{why_text, onto, [&, carrier_number = t.number(), onto_tip = tip->second, root = tip->first] {
                              return key_set(merged_check_keys(service, repo, mirror, by_number, carrier_number,
                                                               onto_tip, root));
                            }};
    const MootStop stop = moot_running_jobs(service, name, s.from(), reason, MootWhy{why_text, false},
                                            std::chrono::system_clock::now(), carrier);
    if (existed) continue;
    record.killed = stop.killed;
    record.dropped = stop.dropped;
    record.latency_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // The minutes saved, once per (head, superseder); a moot change outside
    // the queue set has no branch file in force to count by and saves none.
    const std::tuple<std::string, std::string, uint64_t> saved_key{name, s.head(), t.number()};
    std::optional<uint64_t> saved;
    {
      auto kept_minutes = service.moot_saved_minutes.lock();
      if (const uint64_t* kept = kept_minutes->find(saved_key)) saved = *kept;
    }
    if (const std::optional<ChangeTargetDigest>& queued = queued_of(s.number()); !saved && queued) {
      HX_ASSIGN(uint64_t counted, moot_saved_minutes(service, repo, mirror, record, queued->target, queued->digest));
      service.moot_saved_minutes.lock()->assign(saved_key, counted);
      saved = counted;
    }
    record.saved_minutes = saved.value_or(0);
    queue_status(service, name, s.head(), forge::StatusState::pending, superseded_reason(record),
                 superseded_reason(record), s.change.url.empty() ? std::nullopt : std::optional(s.change.url));
    (*service.moots.lock())[key] = std::move(record);
  }

  // 8. Release the changes no longer moot.
  std::vector<Moot> gone;
  {
    auto moots = service.moots.read();
    for (const auto& [key, m] : *moots)
      if (of_repo(key) && !current.contains(key) && m.how != "landed") gone.push_back(m);
  }
  for (const Moot& m : gone) {
    auto c = std::find_if(changes.begin(), changes.end(),
                          [&](const OpenChange& o) { return o.from() == m.from && o.head() == m.head; });
    if (c == changes.end()) continue;
    std::string why;
    if (!place_by_number.contains(m.by)) why = "it is closed";
    else if (auto reason = cannot_carry(change_of(m.by))) why = *reason;
    else why = m.how == "carries" ? "it no longer carries every change of this one" : "its head no longer contains this one";
    const std::string note = fmt::format("released from #{}: {}", m.by, why);
    const std::string description = cut_140(note + "; its checks run on their own");
    queue_status(service, name, m.head, forge::StatusState::pending, description, description,
                 c->change.url.empty() ? std::nullopt : std::optional(c->change.url));
    (*service.released_notes.lock())[{name, m.from}] = {m.head, note};
  }

  // 9. Clean up.
  bound::erase_where(service.moots, [&](const auto& kv) {
    if (!of_repo(kv.first)) return false;
    if (kv.second.how != "landed") return !current.contains(kv.first);
    return std::none_of(changes.begin(), changes.end(), [&](const OpenChange& o) {
      return o.from() == kv.second.from && o.head() == kv.second.head;
    });
  });
  bound::erase_where(service.released_notes, [&](const auto& kv) {
    if (!of_repo(kv.first)) return false;
    if (current.contains(kv.first)) return true;
    return std::none_of(changes.begin(), changes.end(), [&](const OpenChange& o) {
      return o.from() == kv.first.second && o.head() == kv.second.first;
    });
  });
  return ok();
}

}  // namespace halvorix::daemon
