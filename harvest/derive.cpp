/*
 * Turns a repo's archived pages into dated facts and hands them in batches to the tenant's fact
 * sink. The archive is replayed several times, and the order matters: forge pages fill the pull
 * requests and CI outcomes, config texts come before the commits that cite them, and commits build
 * the index that landings and hunks look up. Fact ids are made only from the repo and values in
 * the pages, so a second run over the same archive builds the same ids. Facts read straight from a
 * page are marked "recorded", those worked out from other data "inferred". People appear as salted
 * pseudonyms, while bot logins stay readable.
 */
#include "harvest/derive.hpp"

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "forge/history_pages.hpp"
#include "harvest/git.hpp"

namespace halvorix::harvest {

namespace detail_derive {

using json = nlohmann::json;

constexpr size_t kBatch = 20'000;

// Collects facts and passes them on when the list reaches kBatch, so memory stays bounded on a
// long history. The sink is only borrowed and must outlive the batch. Nothing flushes on
// destruction: without finish() the facts since the last full batch are lost.
struct FactBatch {
  FactSink& sink;
  std::vector<core::Fact> list;
  uint64_t added = 0, skipped = 0;

  // The list is cleared after the move because a moved-from vector has no guaranteed content. If
  // the import fails, its facts are gone from the list too, so a caller can't retry by flushing
  // again.
  Status flush() {
    std::vector<core::Fact> out = std::move(list);
    list.clear();
    HX_ASSIGN(auto n, sink.import(out));
    added += n.first;
    skipped += n.second;
    return ok();
  }
  Status push(core::Fact f) {
    list.push_back(std::move(f));
    if (list.size() >= kBatch) return flush();
    return ok();
  }
  // Flushes even an empty list, then adds what the sink reports on closing, so the totals are
  // complete only after this call.
  Status finish() {
    HX_TRY(flush());
    HX_ASSIGN(auto n, sink.finish());
    added += n.first;
    skipped += n.second;
    return ok();
  }
};

// The caller's id replaces whatever id the new fact came with; it must be unique per event and
// repeatable, so callers build it from the repo and the event's own keys.
core::Fact derived_fact(std::string_view kind, uint64_t at, std::string id, std::string_view repo, std::string_view change,
                std::string_view actor, std::string_view confidence, json data) {
  core::Fact f = core::new_fact(kind, at);
  f.id = std::move(id);
  f.repo = repo;
  f.change = change;
  f = core::fact_with_provenance(std::move(f), "backfill", confidence);
  f.actor = actor;
  f.data = std::move(data);
  return f;
}

// What later passes need of a commit once its page is gone: parents to find the merged tip, the
// time to date landings and hunks, and the merge kind, numbers and bot to recognise a merge train.
struct IndexEntry {
  std::vector<std::string> parents;
  std::string bot;
  uint64_t committed = 0;
  std::string via;
  std::vector<uint64_t> numbers;
};

// An absent time becomes null, which keeps it apart from a real 0.
json opt_secs(const std::optional<uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// Counts a last line without a newline too: "a\nb" and "a\nb\n" both give 2, and an empty text
// gives 0.
uint64_t text_line_count(std::string_view text) {
  uint64_t n = 0;
  for (char c : text) n += c == '\n';
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

}  // namespace detail_derive

using namespace detail_derive;

json serialize_derive_counts(const DeriveCounts& c) {
  return json{{"added", c.added},   {"skipped", c.skipped}, {"commits", c.commits}, {"landings", c.landings},
              {"prs", c.prs},       {"reviews", c.reviews}, {"runs", c.runs},       {"hunks", c.hunks},
              {"ci", c.ci},         {"ci_window_from", opt_secs(c.ci_window_from)}};
}

// An empty login must return early: the "login:" prefix would otherwise make the hashed text
// non-empty and give all unknown actors one shared pseudonym. Because of that prefix, the result
// differs from the pseudonym of the bare login.
std::string actor_for_login(std::string_view salt, std::string_view login) {
  if (login.empty()) return {};
  if (login.ends_with("[bot]") || is_bot_identity(login, "")) return std::string(login);
  return pseudonymize(salt, fmt::format("login:{}", login));
}

Result<DeriveCounts> derive_history_facts(const HarvestHome& home, std::string_view repo, const HarvestArchive& archive) {
  std::unique_ptr<FactSink> sink = home.fact_sink_maker();
  FactBatch batch{*sink, {}};
  const std::string& salt = home.salt;
  DeriveCounts counts;

  std::map<uint64_t, forge::HistoryChange> pulls;
  std::vector<forge::HistoryReview> reviews;
  std::vector<forge::HistoryRun> outcomes;
  // Everything that isn't from git is parsed here in one pass. Facts wait until it ends, since a
  // later page may hold a newer state of the same pull request.
  HX_TRY(archive.replay([](const Entry& e) { return !e.stream.starts_with("git:"); },
                        [&](const Entry& e, std::string_view body) -> Status {
                          HX_ASSIGN(forge::HistoryRecords r, forge::parse_history_page(e.forge, e.stream, body));
                          for (auto& v : r.reviews) reviews.push_back(std::move(v));
                          for (auto& v : r.runs) outcomes.push_back(std::move(v));
                          // The record with the highest update time wins, and on a tie the one
                          // replayed last. With updates 50, 70 and 60 in that order, the one from
                          // 70 stays.
                          for (auto& c : r.changes) {
                            auto it = pulls.find(c.number);
                            if (it == pulls.end()) pulls.emplace(c.number, std::move(c));
                            else if (c.updated >= it->second.updated) it->second = std::move(c);
                          }
                          return ok();
                        }));
  // Holds the commits of all outcomes, including those without times that yield no fact below, so
  // that none of them is later called unavailable.
  std::set<std::string> with_outcome;
  for (const auto& o : outcomes) with_outcome.insert(o.head_sha);

  std::map<std::string, uint64_t> names;
  bool actions = false;
  for (const auto& o : outcomes) {
    // The window opens at the earliest run, taken by its start or, failing that, its completion.
    // Commit statuses don't move it.
    if (o.source != "status" && (o.started || o.completed)) {
      const uint64_t t = o.started ? *o.started : *o.completed;
      if (!counts.ci_window_from || t < *counts.ci_window_from) counts.ci_window_from = t;
    }
    if (o.source.size() >= 7 && o.source.starts_with("actions")) actions = true;
    if (o.source == "status") {
      // A status is counted under the first part of its name, so "lint/linux" and "lint: docs"
      // both count for "lint". A name without a separator is kept whole, as substr accepts npos.
      const size_t cut = o.name.find_first_of(" /:");
      ++names[o.name.substr(0, cut)];
    } else {
      ++names[o.source];
    }
  }
  // A single outcome from an "actions" source decides this, however many external statuses there
  // are; only without one does the most frequent name count.
  if (actions) counts.ci = "actions";
  else if (auto best = most_frequent_name(names)) counts.ci = "external:" + best->first;

  for (const auto& [number, p] : pulls) {
    ++counts.prs;
    HX_TRY(batch.push(derived_fact("pr_opened", p.created, fmt::format("pr:{}:{}:opened", repo, number), repo, p.head_oid,
                           actor_for_login(salt, p.author), "recorded",
                           json{{"number", number}, {"to", p.base}, {"branch", p.head}, {"labels", p.labels},
                                {"draft", p.draft}, {"fork", p.cross_repo}})));
    // These are dated by the commit's own time, which need not be when it reached the pull
    // request, hence "inferred".
    for (const auto& c : p.commits)
      HX_TRY(batch.push(derived_fact("pr_updated", c.committed, fmt::format("pr:{}:{}:commit:{}", repo, number, c.oid), repo,
                             c.oid, "", "inferred", json{{"number", number}, {"how", "commit"}, {"commit", c.oid}})));
    bool closed_by_event = false;
    for (const auto& ev : p.timeline) {
      const std::string actor = actor_for_login(salt, ev.actor);
      if (ev.kind == "queued" || ev.kind == "dequeued") {
        // The time in the id keeps repeated queueing of one pull request apart.
        HX_TRY(batch.push(derived_fact("train", ev.at, fmt::format("mq:{}:{}:{}:{}", repo, number, ev.kind, ev.at), repo,
                               p.head_oid, actor, "recorded",
                               json{{"bot", "merge-queue"}, {"event", ev.kind}, {"numbers", json::array({number})},
                                    {"into", p.base}, {"reason", ev.detail}})));
      } else if (ev.kind == "closed") {
        // A merged pull request gets a "landed" fact instead, so all its close events are dropped,
        // including one from before a reopening.
        if (p.merged) continue;
        closed_by_event = true;
        HX_TRY(batch.push(derived_fact("pr_closed", ev.at, fmt::format("pr:{}:{}:closed:{}", repo, number, ev.at), repo,
                               p.head_oid, actor, "recorded", json{{"number", number}})));
      } else if (ev.kind != "merged") {
        // The detail is part of the id so that two events of one kind in the same second, such as
        // two labels, stay distinct.
        HX_TRY(batch.push(derived_fact("pr_updated", ev.at, fmt::format("pr:{}:{}:{}:{}:{}", repo, number, ev.kind, ev.at, ev.detail),
                               repo, p.head_oid, actor, "recorded",
                               json{{"number", number}, {"how", ev.kind}, {"what", ev.detail}})));
      }
    }
    if (p.merged) {
      // The id has the same form as that of a landing found in git below. For a merge commit whose
      // second parent is this head, on the same branch, both ids are equal.
      HX_TRY(batch.push(derived_fact("landed", *p.merged, fmt::format("landed:{}:{}:{}", repo, p.head_oid, p.base), repo,
                             p.head_oid, actor_for_login(salt, p.merged_by), "recorded",
                             json{{"how", "forge_merge"}, {"to", p.base}, {"number", number}, {"commit", p.merge_commit}})));
    } else if (p.closed && !closed_by_event) {
      // Covers a pull request that has a closing time but no close event in its timeline; who
      // closed it is then unknown, so the actor is empty.
      HX_TRY(batch.push(derived_fact("pr_closed", *p.closed, fmt::format("pr:{}:{}:closed:{}", repo, number, *p.closed), repo,
                             p.head_oid, "", "recorded", json{{"number", number}})));
    }
  }
  for (const auto& r : reviews) {
    ++counts.reviews;
    HX_TRY(batch.push(derived_fact("review", r.submitted, fmt::format("review:{}:{}:{}", repo, r.change, r.id), repo, r.commit,
                           actor_for_login(salt, r.author), "recorded",
                           json{{"number", r.change}, {"state", r.state}, {"commit", r.commit}})));
  }
  std::set<std::pair<std::string, std::string>> seen_checks;
  for (const auto& o : outcomes) {
    // A fact needs a time, so an outcome with neither start nor end is passed over. This comes
    // before the duplicate check, so such a record doesn't block a later one with the same id that
    // has times.
    if (!o.started && !o.completed) continue;
    if (!seen_checks.emplace(o.source, o.id).second) continue;
    ++counts.runs;
    json seconds = nullptr;
    // The times are unsigned, so an end before the start would wrap to a huge number; it is held
    // at 0. Start 100 and end 160 give 60, and a missing time leaves null.
    if (o.started && o.completed) seconds = *o.completed >= *o.started ? *o.completed - *o.started : 0;
    HX_TRY(batch.push(derived_fact("ext_check", o.completed ? *o.completed : *o.started,
                           fmt::format("ext-check:{}:{}:{}", repo, o.source, o.id), repo, o.head_sha, "", "recorded",
                           json{{"check", o.name}, {"provider", o.source}, {"workflow", o.workflow},
                                {"outcome", o.conclusion}, {"started", opt_secs(o.started)}, {"ended", opt_secs(o.completed)},
                                {"seconds", seconds}, {"commit", o.head_sha}, {"number", opt_secs(o.change)},
                                {"event", o.event}, {"branch", o.head_branch}, {"attempt", o.attempt},
                                {"run", o.run_id ? json(*o.run_id) : json(nullptr)}})));
  }

  // Config texts by blob id, filled before the commits are replayed because those look up sizes
  // and line counts here.
  std::map<std::string, std::string> configs;
  HX_TRY(archive.replay([](const Entry& e) { return e.stream == "git:configs"; },
                        [&](const Entry&, std::string_view body) -> Status {
                          // Parsing without exceptions gives a discarded value for broken JSON,
                          // which isn't an object and so fails in the next check.
                          json v = json::parse(body, nullptr, false);
                          if (!v.is_object()) return fail("a git:configs page is not an object of texts");
                          for (auto it = v.begin(); it != v.end(); ++it) {
                            if (!it.value().is_string()) return fail("a git:configs page is not an object of texts");
                            configs[it.key()] = it.value().get<std::string>();
                          }
                          return ok();
                        }));
  std::map<std::string, IndexEntry> index;
  HX_TRY(archive.replay(
      [](const Entry& e) { return e.stream == "git:commits"; },
      [&](const Entry&, std::string_view body) -> Status {
        HX_ASSIGN(std::vector<Commit> commits, commits_from_json(body));
        for (const Commit& c : commits) {
          ++counts.commits;
          const MergeKind mk = merge_kind(c.subject);
          json ci_paths = json::array();
          json touched = file_entries_json(c.files);
          for (const File& f : c.files) {
            if (!is_ci_config_path(f.path)) continue;
            ci_paths.push_back(f.path);
            // When the archive has no text for the blob, size and line count are null rather than
            // 0, which would mean an empty file.
            auto text = configs.find(f.blob);
            HX_TRY(batch.push(derived_fact("ci_config", c.committed, fmt::format("ci-config:{}:{}:{}", repo, c.sha, f.path), repo,
                                   c.sha, c.author, "recorded",
                                   json{{"path", f.path}, {"status", f.status}, {"blob", f.blob},
                                        {"bytes", text == configs.end() ? json(nullptr) : json(text->second.size())},
                                        {"lines", text == configs.end() ? json(nullptr) : json(text_line_count(text->second))}})));
          }
          HX_TRY(batch.push(derived_fact("commit", c.committed, fmt::format("git-commit:{}:{}", repo, c.sha), repo, c.sha, c.author,
                                 "recorded",
                                 json{{"parents", c.parents}, {"merge", c.parents.size() >= 2}, {"authored", c.authored},
                                      {"committer", c.committer}, {"bot", c.bot}, {"subject", c.subject},
                                      {"landing", {{"via", mk.kind}, {"numbers", mk.numbers}}},
                                      {"touched", std::move(touched)}, {"ci_config", std::move(ci_paths)}})));
          // Landings and hunks can only find commits entered here, so this replay must be finished
          // before theirs.
          index[c.sha] = IndexEntry{c.parents, c.bot, c.committed, mk.kind, mk.numbers};
        }
        return ok();
      }));
  // Landed tips with their commit times, kept for the check on unavailable CI at the end.
  std::vector<std::pair<std::string, uint64_t>> tips;
  HX_TRY(archive.replay(
      [](const Entry& e) { return e.stream == "git:landings"; },
      [&](const Entry&, std::string_view body) -> Status {
        json v = json::parse(body, nullptr, false);
        if (v.is_discarded()) return fail("a git:landings page is not JSON");
        // Fields of the wrong type fall back to an empty branch and a start of 0, and a page
        // without a list of shas is passed over; only text that isn't JSON stops the derivation.
        const std::string branch = v.is_object() && v.value("branch", json()).is_string() ? v["branch"].get<std::string>() : "";
        const uint64_t from = v.is_object() && v.value("from", json()).is_number_unsigned() ? v["from"].get<uint64_t>() : 0;
        const json shas = v.is_object() ? v.value("shas", json()) : json();
        if (!shas.is_array()) return ok();
        for (size_t pos = 0; pos < shas.size(); ++pos) {
          const std::string sha = shas[pos].is_string() ? shas[pos].get<std::string>() : "";
          auto it = index.find(sha);
          // An unknown commit is left out but still uses up its position, so the order of the
          // others holds: with "from" 100, the third sha gets 102 even if the second is missing.
          if (it == index.end()) continue;
          const IndexEntry& e = it->second;
          ++counts.landings;
          // A merge commit's second parent is the head of the branch merged in, which is where the
          // pull request's checks and reviews point. A commit with fewer than two parents stands
          // for itself.
          const std::string tip = e.parents.size() >= 2 ? e.parents[1] : sha;
          tips.emplace_back(tip, e.committed);
          HX_TRY(batch.push(derived_fact("landed", e.committed, fmt::format("landed:{}:{}:{}", repo, tip, branch), repo, tip, "",
                                 "inferred",
                                 json{{"how", "git"}, {"to", branch}, {"order", from + pos}, {"commit", sha},
                                      {"via", e.via}, {"numbers", e.numbers}, {"bot", e.bot}})));
          // A landing counts as a train only if it names pull requests and came through a known
          // merge bot, told by its merge kind or by the commit's bot field.
          if ((e.via == "rollup" || e.via == "homu" || e.via == "bors" || !e.bot.empty()) && !e.numbers.empty())
            HX_TRY(batch.push(derived_fact("train", e.committed, fmt::format("train:{}:{}", repo, sha), repo, sha, "", "inferred",
                                   json{{"bot", e.bot.empty() ? e.via : e.bot}, {"numbers", e.numbers}, {"into", branch},
                                        {"order", from + pos}})));
        }
        return ok();
      }));
  HX_TRY(archive.replay(
      [](const Entry& e) { return e.stream == "git:hunks"; },
      [&](const Entry&, std::string_view body) -> Status {
        json v = json::parse(body, nullptr, false);
        if (!v.is_array()) return fail("a git:hunks page is not an array");
        for (const json& el : v) {
          const std::string head = el.is_object() && el.value("head", json()).is_string() ? el["head"].get<std::string>() : "";
          const uint64_t number =
              el.is_object() && el.value("number", json()).is_number_unsigned() ? el["number"].get<uint64_t>() : 0;
          std::vector<Touched> files;
          if (el.is_object() && el.value("files", json()).is_array())
            if (auto t = touched_list_from_value(el["files"])) files = std::move(*t);
          ++counts.hunks;
          uint64_t at = 0;
          // The head's commit time is preferred; a head missing from the index takes the pull
          // request's creation time, and with neither the fact is dated 0.
          if (auto it = index.find(head); it != index.end()) at = it->second.committed;
          else if (auto p = pulls.find(number); p != pulls.end()) at = p->second.created;
          json touched = json::array();
          for (const Touched& t : files) touched.push_back(touched_to_value(t));
          HX_TRY(batch.push(derived_fact("touch", at, fmt::format("touch:{}:{}", repo, head), repo, head, "", "recorded",
                                 json{{"number", number},
                                      {"base", el.is_object() ? el.value("base", json()) : json()},
                                      {"touched", std::move(touched)}})));
        }
        return ok();
      }));
  // Marks commits older than the CI window that have no outcome, so that missing history isn't
  // mistaken for a commit that was never checked. Without a dated run there is no window and
  // nothing is marked.
  if (counts.ci_window_from) {
    std::vector<std::pair<std::string, uint64_t>> candidates;
    for (const auto& [number, p] : pulls) {
      auto it = index.find(p.head_oid);
      // The head may not be in the replayed commits, and then the last update of the pull request
      // stands in for its time.
      candidates.emplace_back(p.head_oid, it != index.end() ? it->second.committed : p.updated);
    }
    candidates.insert(candidates.end(), tips.begin(), tips.end());
    std::set<std::string> given;
    for (const auto& [sha, at] : candidates) {
      // The insert comes last so that only a sha passing the other tests is taken: a head rejected
      // for a late time can still be marked through a landed tip with an older one. With a window
      // from 1000, a commit at 999 is marked and one at 1000 isn't.
      if (at >= *counts.ci_window_from || sha.empty() || with_outcome.contains(sha) || !given.insert(sha).second) continue;
      HX_TRY(batch.push(derived_fact("ext_check", at, fmt::format("ext-check:{}:unavailable:{}", repo, sha), repo, sha, "",
                             "inferred",
                             json{{"outcome", "unavailable"}, {"commit", sha}, {"window_from", *counts.ci_window_from},
                                  {"why", "older than the oldest CI outcome the forge still keeps"}})));
    }
  }
  // Must come before the totals are copied, as it sends the last partial batch and adds the sink's
  // closing numbers.
  HX_TRY(batch.finish());
  counts.added = batch.added;
  counts.skipped = batch.skipped;
  return counts;
}

}  // namespace halvorix::harvest
