#pragma once
// Small selections the service modules run over a collection they hold: the
// check jobs ahead of a job, the on-demand requests to start, the runs an
// operation lists, the verdicts of a recent window and the recent entries of
// one key. Each takes no lock: the caller holds the collection's lock and
// gets copies back. Callers: the jobs module, the on-demand step, the `runs`
// and `flow` operations and the tripwire.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/move_verdict.hpp"

namespace halvorix::daemon {

// Of the first n queue entries, a copy of the schedule part of each entry
// that is not the job itself (same repo and same work key); the job's own
// entry still counts toward n.
template <class Entry, class Repo, class WorkKey, class Schedule>
auto jobs_ahead(const std::deque<Entry>& queue, size_t n, std::string_view repo, std::string_view work_key,
                Repo&& repo_of, WorkKey&& key_of, Schedule&& schedule_of) {
  std::vector<std::decay_t<decltype(schedule_of(queue.front()))>> out;
  size_t seen = 0;
  for (const Entry& e : queue) {
    if (seen++ >= n) break;
    if (std::string_view(repo_of(e)) == repo && std::string_view(key_of(e)) == work_key) continue;
    out.push_back(schedule_of(e));
  }
  return out;
}

// The view of every request whose run is not under way, in key order;
// requests the view reader gives nothing for are left out.
template <class Key, class Request, class Cmp, class UnderWay, class ViewOf>
auto requests_to_start(const std::map<Key, Request, Cmp>& requests, UnderWay&& under_way, ViewOf&& view_of) {
  using View = typename std::decay_t<decltype(view_of(requests.begin()->second))>::value_type;
  std::vector<View> out;
  for (const auto& [key, request] : requests) {
    if (under_way(request)) continue;
    if (auto view = view_of(request)) out.push_back(std::move(*view));
  }
  return out;
}

// Up to `limit` run views from the greatest key down whose repo and state
// equal the given ones (a filter not given lets every view pass).
template <class Key, class View, class Cmp>
std::vector<View> filter_run_views(std::map<Key, View, Cmp>&& views, const std::optional<std::string>& repo,
                                   const std::optional<std::string>& state, size_t limit) {
  std::vector<View> out;
  for (auto it = views.rbegin(); it != views.rend() && out.size() < limit; ++it) {
    if (repo && it->second.repo != *repo) continue;
    if (state && it->second.state != *state) continue;
    out.push_back(std::move(it->second));
  }
  views.clear();
  return out;
}

// The verdicts made at or after the cutoff, in key order.
template <class Key, class Cmp>
std::vector<core::MoveVerdict> verdicts_since(std::map<Key, core::MoveVerdict, Cmp>&& verdicts, uint64_t cutoff) {
  std::vector<core::MoveVerdict> out;
  for (auto& [key, v] : verdicts)
    if (v.at >= cutoff) out.push_back(std::move(v));
  verdicts.clear();
  return out;
}

// Copies of the ring's entries whose key is the given one, front to back.
template <class Entry, class KeyOf>
std::vector<Entry> recent_entries_for_key(const std::deque<Entry>& ring, std::string_view key, KeyOf&& key_of) {
  std::vector<Entry> out;
  for (const Entry& e : ring)
    if (std::string_view(key_of(e)) == key) out.push_back(e);
  return out;
}

}  // namespace halvorix::daemon
