#include "daemon/events/seen_moves.hpp"

#include <algorithm>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/fact.hpp"
#include "core/facts_log.hpp"
#include "daemon/events/events.hpp"
#include "daemon/service/upkeep/unreadable_files.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon::events {

namespace detail_seen_moves {

std::string slash_to_underscore(std::string_view repo) {
  std::string out(repo);
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// True when the text holds nothing but white space (Unicode's).
bool blank_text(std::string_view s) { return base::trim_unicode_space(s).empty(); }

// Whether the repo's entries match the listing as `listed_change_of` reads
// it: every entry's change listed, and every noted change (not from a fork,
// with a head commit) with an entry of its head branch, head commit and
// draft flag. The map's entries and the listing by number are walked
// together.
bool entries_match(const ListedMap& map, std::string_view repo, const std::vector<forge::ForgeChange>& listed) {
  std::vector<const forge::ForgeChange*> by_number;
  by_number.reserve(listed.size());
  for (const auto& c : listed) by_number.push_back(&c);
  std::sort(by_number.begin(), by_number.end(),
            [](const forge::ForgeChange* a, const forge::ForgeChange* b) { return a->number < b->number; });
  const auto noted = [](const forge::ForgeChange& c) { return !c.cross_repo && !c.head_sha.empty(); };
  auto it = map.lower_bound(std::pair<std::string, uint64_t>{std::string(repo), 0});
  const auto in_repo = [&] { return it != map.end() && it->first.first == repo; };
  // Whether the entry at `it` had its change listed.
  bool entry_listed = false;
  for (const forge::ForgeChange* c : by_number) {
    while (in_repo() && it->first.second < c->number) {
      if (!entry_listed) return false;  // an entry whose change is gone
      ++it;
      entry_listed = false;
    }
    const bool has_entry = in_repo() && it->first.second == c->number;
    if (has_entry) entry_listed = true;
    if (!noted(*c)) continue;
    if (!has_entry) return false;  // a change new to the map
    const Listed& e = it->second;
    if (e.draft != c->draft || e.head != c->head || e.sha != c->head_sha) return false;
  }
  // The entries after the last listed number are gone.
  if (in_repo() && !entry_listed) return false;
  if (in_repo()) ++it;
  return !in_repo();
}

}  // namespace detail_seen_moves

std::map<uint64_t, Listed> seen_entries_of_repo(const ListedMap& map, std::string_view repo) {
  std::map<uint64_t, Listed> out;
  for (auto it = map.lower_bound({std::string(repo), 0}); it != map.end() && it->first.first == repo; ++it)
    out.emplace(it->first.second, it->second);
  return out;
}

ListedChange listed_change_of(const forge::ForgeChange& change) {
  return ListedChange{change.number, change.head, change.head_sha, change.draft, change.cross_repo};
}

std::string listed_file_key(std::string_view repo) {
  return "watch/listed/" + detail_seen_moves::slash_to_underscore(repo) + ".json";
}

std::string seen_file_key(std::string_view repo) {
  return "watch/seen/" + detail_seen_moves::slash_to_underscore(repo) + ".json";
}

std::optional<std::map<uint64_t, Listed>> read_listed(TenantService& service, std::string_view repo,
                                                      std::optional<UnreadableBytes>* unreadable) {
  auto bytes = seam::store_read(service.tenant_store(), listed_file_key(repo));
  if (!bytes || !*bytes) return std::nullopt;
  auto entries = base::from_json<std::map<uint64_t, Listed>>(**bytes);
  if (!entries) {
    if (unreadable) *unreadable = UnreadableBytes{std::move(**bytes), std::move(entries.error())};
    return std::nullopt;
  }
  return std::move(*entries);
}

Status write_listed(TenantService& service, std::string_view repo, const std::map<uint64_t, Listed>& entries) {
  return seam::store_write(service.tenant_store(), listed_file_key(repo), base::to_json(entries));
}

std::map<uint64_t, Listed> listed_entries(TenantService& service, std::string_view repo) {
  auto listed = events_of(service).listed.read();
  return seen_entries_of_repo(*listed, repo);
}

void note_listed_changes(TenantService& service, std::string_view repo, const std::vector<ListedChange>& listed) {
  TenantEvents& ev = events_of(service);
  // Now stamps a change listed first, read once one is.
  core::ReadOnce now([&] { return service.now_secs(); });
  // The file is written when the repo's entries differ from what they were:
  // an entry gone, one new, or one whose fields end up other than they were
  // (each such entry's first value is kept to compare with at the end, so a
  // change listed twice that ends where it began writes nothing).
  bool changed = false;
  std::map<uint64_t, Listed> was;
  std::map<uint64_t, Listed> after;
  std::optional<UnreadableBytes> unreadable;  // said once the map's lock is let go
  // A listing that matches the repo's entries, none gone, none new, none
  // with another head, leaves them as they are: the map is not written.
  {
    auto map = ev.listed.read();
    std::vector<uint64_t> numbers;
    numbers.reserve(listed.size());
    for (const auto& c : listed) numbers.push_back(c.number);
    std::sort(numbers.begin(), numbers.end());
    std::pair<std::string, uint64_t> key{std::string(repo), 0};
    bool same = true;
    for (auto it = map->lower_bound(key); same && it != map->end() && it->first.first == repo; ++it)
      same = std::binary_search(numbers.begin(), numbers.end(), it->first.second);
    for (const auto& c : listed) {
      if (!same) break;
      if (c.excluded || c.sha.empty()) continue;
      key.second = c.number;
      auto it = map->find(key);
      same = it != map->end() && it->second.draft == c.draft && it->second.head == c.head && it->second.sha == c.sha;
    }
    if (same) return;
  }
  {
    auto map = ev.listed.lock();

    std::set<uint64_t> numbers;
    for (const auto& c : listed) numbers.insert(c.number);
    for (auto it = map->lower_bound({std::string(repo), 0}); it != map->end() && it->first.first == repo;) {
      if (!numbers.contains(it->first.second)) {
        it = map->erase(it);
        changed = true;
      } else {
        ++it;
      }
    }

    // The file is read at most once per call, and only for a change the map
    // does not know (after a restart).
    std::optional<std::map<uint64_t, Listed>> file;
    bool file_read = false;
    std::set<uint64_t> added;
    for (const auto& c : listed) {
      if (c.excluded || c.sha.empty()) continue;
      const std::pair<std::string, uint64_t> k{std::string(repo), c.number};
      auto it = map->find(k);
      if (it == map->end()) {
        if (!file_read) {
          file = read_listed(service, repo, &unreadable);
          file_read = true;
        }
        Listed entry;
        if (file && file->contains(c.number)) {
          entry = file->at(c.number);
          entry.restored = true;
          entry.head_restored = true;
        } else {
          entry.head = c.head;
          entry.sha = c.sha;
          entry.draft = c.draft;
          entry.first = now();
          entry.sha_first = now();
        }
        it = map->emplace(k, std::move(entry)).first;
        added.insert(c.number);
        changed = true;
      }
      Listed& e = it->second;
      if (e.draft == c.draft && e.head == c.head && e.sha == c.sha) continue;
      if (!added.contains(c.number)) was.try_emplace(c.number, e);
      e.draft = c.draft;
      e.head = c.head;
      if (c.sha != e.sha) {
        e.sha = c.sha;
        e.sha_first = now();
        e.judged = false;
        e.head_restored = false;
      }
    }
    for (const auto& [number, first] : was)
      if (!(map->at({std::string(repo), number}) == first)) changed = true;
    if (changed) after = seen_entries_of_repo(*map, repo);
  }
  if (unreadable)
    report_unreadable(service, "watch.unreadable", repo, listed_file_key(repo), unreadable->bytes, unreadable->error,
                      "its open changes count as first listed now and it is written again");
  if (changed) (void)write_listed(service, repo, after);
}

void note_listed_changes(TenantService& service, std::string_view repo, const forge::OpenList& listed) {
  static const std::vector<forge::ForgeChange> none;
  const std::vector<forge::ForgeChange>& changes = listed ? *listed : none;
  TenantEvents& ev = events_of(service);
  const bound::WriteEpoch* epoch = ev.listed.epoch();
  if (listed && epoch) {
    auto matched = ev.listed_matched.read();
    if (auto it = matched->find(repo);
        it != matched->end() && it->second.listing == listed && it->second.writes == epoch->count())
      return;
  }
  bool match = false;
  uint64_t writes = 0;
  {
    auto map = ev.listed.read();
    match = detail_seen_moves::entries_match(*map, repo, changes);
    // Counted under the map's lock: any write to it after this counts past it.
    if (epoch) writes = epoch->count();
  }
  if (match) {
    if (listed && epoch) {
      auto matched = ev.listed_matched.lock_output();
      auto it = matched->find(repo);
      if (it == matched->end()) it = matched->emplace(std::string(repo), TenantEvents::MatchedListing{}).first;
      it->second = TenantEvents::MatchedListing{listed, writes};
    }
    return;
  }
  note_listed_changes(service, repo, changes);
}

void note_listed_changes(TenantService& service, std::string_view repo,
                         const std::vector<forge::ForgeChange>& listed) {
  std::vector<ListedChange> changes;
  changes.reserve(listed.size());
  for (const auto& c : listed) changes.push_back(listed_change_of(c));
  note_listed_changes(service, repo, changes);
}

void mark_seen_changes(TenantService& service, std::string_view repo, const std::set<uint64_t>& taken_in,
                       const std::function<bool(const Listed&)>& judged_head, SeenSamples* samples, uint64_t now) {
  const auto since = [now](uint64_t at) { return now > at ? now - at : 0; };
  TenantEvents& ev = events_of(service);
  // The entries still to judge are copied out and asked with no lock held
  // (the question reads the store).
  std::map<uint64_t, Listed> unjudged;
  {
    auto map = ev.listed.read();
    for (auto it = map->lower_bound({std::string(repo), 0}); it != map->end() && it->first.first == repo; ++it)
      if (!it->second.judged) unjudged.emplace(it->first.second, it->second);
  }
  std::set<uint64_t> judged;
  for (const auto& [number, entry] : unjudged)
    if (judged_head && judged_head(entry)) judged.insert(number);
  // A head pushed since the question was asked is not the one judged.
  const auto newly_judged = [&](uint64_t number, const Listed& e) {
    auto asked = unjudged.find(number);
    return !e.judged && judged.contains(number) && asked != unjudged.end() && asked->second.sha == e.sha;
  };
  // The map is written only when an entry is to change.
  {
    auto map = ev.listed.read();
    bool any = false;
    for (auto it = map->lower_bound({std::string(repo), 0});
         !any && it != map->end() && it->first.first == repo; ++it)
      any = (!it->second.seen && taken_in.contains(it->first.second)) || newly_judged(it->first.second, it->second);
    if (!any) return;
  }
  bool changed = false;
  std::map<uint64_t, Listed> after;
  {
    auto map = ev.listed.lock();
    for (auto it = map->lower_bound({std::string(repo), 0}); it != map->end() && it->first.first == repo; ++it) {
      Listed& e = it->second;
      if (!e.seen && taken_in.contains(it->first.second)) {
        e.seen = true;
        changed = true;
        if (samples && !e.restored) samples->change.push_back(since(e.first));
      }
      if (newly_judged(it->first.second, e)) {
        e.judged = true;
        changed = true;
        if (samples && !e.head_restored) samples->head.push_back(since(e.sha_first));
      }
    }
    if (changed) after = seen_entries_of_repo(*map, repo);
  }
  if (changed) (void)write_listed(service, repo, after);
}

SeenRecord read_seen_record(TenantService& service, std::string_view repo) {
  auto bytes = seam::store_read(service.tenant_store(), seen_file_key(repo));
  if (!bytes || !*bytes) return {};
  auto record = base::from_json<SeenRecord>(**bytes);
  if (!record) return {};
  return std::move(*record);
}

SeenSamples read_seen_samples(TenantService& service, std::string_view repo) {
  auto bytes = seam::store_read(service.tenant_store(), seen_file_key(repo));
  if (!bytes || !*bytes) return {};
  auto samples = base::from_json<SeenSamples>(**bytes);
  if (!samples) return {};
  return std::move(*samples);
}

void note_seen_samples(TenantService& service, std::string_view repo, const SeenSamples& samples) {
  if (samples.change.empty() && samples.head.empty()) return;
  SeenSamples kept = read_seen_samples(service, repo);
  const auto append = [](std::vector<uint64_t>& to, const std::vector<uint64_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
    if (to.size() > 50) to.erase(to.begin(), to.end() - 50);
  };
  append(kept.change, samples.change);
  append(kept.head, samples.head);
  (void)seam::store_write(service.tenant_store(), seen_file_key(repo), base::to_json(kept));
}

Result<RateAnswer> rate(TenantService& service, std::string_view target, bool up,
                        const std::optional<std::string>& note, std::string_view caller, bool agent) {
  if (target.size() > 200 || detail_seen_moves::blank_text(base::utf8_lossy(target)))
    return fail("`target` is a decision (`d-…`, as a pick's why names it) or `owner/repo:check`");

  std::optional<std::string> kept_note;
  if (note) {
    std::string cut(base::utf8_prefix(base::utf8_lossy(*note), 500));
    if (!detail_seen_moves::blank_text(cut)) kept_note = std::move(cut);
  }

  const auto colon = target.find(':');
  const std::string_view repo = colon == std::string_view::npos ? std::string_view{} : target.substr(0, colon);

  nlohmann::json data = nlohmann::json::object();
  data["target"] = std::string(target);
  data["up"] = up;
  data["note"] = kept_note ? nlohmann::json(*kept_note) : nlohmann::json(nullptr);
  data["agent"] = agent;

  core::Fact fact = core::new_fact("rating", core::now_unix_secs());
  fact = core::fact_with_repo(std::move(fact), repo);
  fact = core::fact_with_actor(std::move(fact), caller);
  fact = core::fact_with_data(std::move(fact), std::move(data));
  const std::string id = fact.id;
  HX_TRY(core::append_fact(service.tenant_store(), fact));

  return RateAnswer{std::string(target), up, std::string(caller), agent, id,
                    "recorded; the brain learns it on its next pass"};
}

}  // namespace halvorix::daemon::events
