/*
 * Harvests one repo's history in two rounds of threads that share a PassCtx. The streams work in
 * small steps: pass_may_go is asked, a page goes through record_page, and the shared State is
 * changed under state_lock and saved, which gives a later pass a point to go on from. The second
 * round builds its work lists by replaying archived pages, so it starts after the first has
 * joined. Trouble in a stream is collected by note_hold instead of ending the pass, and
 * run_harvest_pass weighs those holds when it decides what is covered and complete.
 */
#include "harvest/pass.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "seam/why.hpp"

namespace halvorix::harvest {

namespace detail_pass {

using json = nlohmann::json;

// In seconds: 400 × 86,400.
constexpr uint64_t k400Days = 34'560'000;

std::string error_text(const Error& e) { return e.to_string(); }

// Runs the bodies on threads of their own and waits for all of them; a
// body's error becomes a hold.
void run_phase(PassCtx& ctx, std::vector<std::function<Status()>> bodies) {
  std::vector<std::thread> threads;
  // Sized before the first thread starts, so each thread writes its own slot and the vector never
  // moves under them.
  std::vector<std::exception_ptr> panics(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        // A failed body does not stop its siblings; they run on to their own end.
        if (auto s = bodies[i](); !s) note_hold(ctx, error_text(s.error()));
      } catch (...) {
        panics[i] = std::current_exception();
      }
    });
  // All threads are joined before anything is rethrown: they hold references to locals of this
  // function, and destroying a joinable std::thread ends the process. When several bodies threw,
  // only the exception of the lowest index gets out.
  for (std::thread& t : threads) t.join();
  for (auto& p : panics)
    if (p) std::rethrow_exception(p);
}

// The forge can answer with a page, or answer that there is nothing for this ask (none). A stop
// means no answer was obtained: the pass was cut, the gate closed, or the call failed and was
// noted as a hold.
enum class Fetched { page, none, stop };

struct FetchResult {
  // Defaults to stop, so a bare `return {}` in the fetch loop means stop.
  Fetched what = Fetched::stop;
  forge::HistoryPage page;
};

// Sleeps for as long as the forge asks for a wait, then makes one call. A failed call is not
// retried here; because the callers leave their state alone on a stop, the next pass asks for the
// same page again.
FetchResult fetch_history_page(PassCtx& ctx, const forge::HistoryAsk& ask) {
  seam::WhyGuard why = seam::push_why("backfill", ctx.repo.name, "");
  while (true) {
    if (ctx.cut) return {};
    const auto wait = ctx.forge->history_wait(ask);
    if (!wait) {
      auto page = ctx.forge->history(ctx.repo.name, ask);
      if (!page) {
        note_hold(ctx, fmt::format("{}: {}", ask.stream, error_text(page.error())));
        return {};
      }
      if (!*page) return {Fetched::none, {}};
      return {Fetched::page, std::move(**page)};
    }
    {
      // The gate reads the state, so the lock is needed, but the block closes before the sleep;
      // otherwise one waiting stream would hold up all the others.
      std::lock_guard lock(ctx.state_lock);
      if (!pass_may_go(ctx)) return {};
    }
    ctx.options.sleep(*wait);
  }
}

// Follows one stream from its saved cursor to its last page. The key names the progress record and
// ask.stream the archived stream, and they can differ: "changes:recent" and "changes:past" each
// keep their own cursor while both archive under "changes". A stop returns ok, since its reason is
// already in the holds or in ctx.cut.
Status page_stream(PassCtx& ctx, const std::string& key, forge::HistoryAsk ask) {
  while (true) {
    std::optional<std::string> cursor;
    {
      std::lock_guard lock(ctx.state_lock);
      // A key not yet in the map leaves the cursor empty, which starts the stream at its first
      // page.
      auto it = ctx.state.streams.find(key);
      if (it != ctx.state.streams.end()) {
        if (it->second.done) return ok();
        cursor = it->second.cursor;
      }
      if (!pass_may_go(ctx)) return ok();
    }
    ask.cursor = cursor;
    FetchResult got = fetch_history_page(ctx, ask);
    if (got.what == Fetched::stop) return ok();
    if (got.what == Fetched::none) {
      {
        // Nothing is archived for an empty answer, but the stream is marked done so that a later
        // pass does not ask again.
        std::lock_guard lock(ctx.state_lock);
        ctx.state.streams[key].done = true;
      }
      return save_pass_state(ctx);
    }
    // The page is archived before the cursor moves. If the pass ends between the two, the page is
    // fetched a second time; the other order would leave a gap in the archive.
    HX_TRY(record_page(ctx, ask.stream, ask, got.page.body, got.page.api, got.page.next, got.page.calls));
    {
      std::lock_guard lock(ctx.state_lock);
      Stream& s = ctx.state.streams[key];
      // A page without a next cursor is the last one, and the cursor is then cleared along with
      // it.
      s.done = !got.page.next;
      s.cursor = got.page.next;
      ++s.pages;
      s.calls += got.page.calls;
    }
    HX_TRY(save_pass_state(ctx));
    if (ctx.cut) return ok();
  }
}

// Fetches one page per item, passing the item itself as the cursor. True means the whole list has
// been dealt with, false that the work stopped early. Any stream name other than "checks" keeps
// its progress in jobs_done.
Result<bool> fetch_each_id(PassCtx& ctx, const std::string& stream, const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    {
      std::lock_guard lock(ctx.state_lock);
      const auto& done = stream == "checks" ? ctx.state.checks_done : ctx.state.jobs_done;
      if (done.contains(item)) continue;
      if (!pass_may_go(ctx)) return false;
    }
    forge::HistoryAsk ask;
    ask.stream = stream;
    ask.cursor = item;
    FetchResult got = fetch_history_page(ctx, ask);
    if (got.what == Fetched::stop) return false;
    if (got.what == Fetched::page)
      HX_TRY(record_page(ctx, stream, ask, got.page.body, got.page.api, std::nullopt, got.page.calls));
    {
      // Reached for an empty answer too, so an item the forge has nothing for is not asked about
      // by every later pass.
      std::lock_guard lock(ctx.state_lock);
      (stream == "checks" ? ctx.state.checks_done : ctx.state.jobs_done).insert(item);
    }
    HX_TRY(save_pass_state(ctx));
    if (ctx.cut) return false;
  }
  return true;
}

void note_clone_size(PassCtx& ctx) {
  // Measured before the lock is taken, so the other streams need not wait for the disk walk. The
  // larger value is kept because pass_may_go bases its disk floor on it.
  const uint64_t used = disk_used_bytes(ctx.clone_path);
  std::lock_guard lock(ctx.state_lock);
  ctx.state.clone_bytes = std::max(ctx.state.clone_bytes, used);
}

Status harvest_git_stream(PassCtx& ctx, const Heads& earlier) {
  {
    std::lock_guard lock(ctx.state_lock);
    // A finished git stream skips even the fetch when a pass is taken up again.
    if (ctx.state.git_done) return ok();
  }
  HX_TRY(clone_or_fetch(ctx.clone_path, ctx.repo.clone_url, ctx.repo.git_env));
  note_clone_size(ctx);
  Heads heads;
  {
    std::lock_guard lock(ctx.state_lock);
    // The heads are listed once and then kept in the state. ctx.state.dumped is an index into the
    // commit list made from them, so listing again after new pushes could shift that list and make
    // the index skip or repeat commits. The save that follows fixes them before the first batch is
    // archived.
    if (ctx.state.heads.empty()) {
      auto listed = list_heads(ctx.clone_path);
      if (!listed) return std::unexpected(std::move(listed.error()));
      ctx.state.heads = std::move(*listed);
    }
    heads = ctx.state.heads;
  }
  HX_TRY(save_pass_state(ctx));
  HX_ASSIGN(std::vector<std::string> fresh, new_commits_since(ctx.clone_path, heads, earlier));
  size_t batch = 500;
  const Pseudonym pseudonym = [&](std::string_view who) { return pseudonymize(ctx.salt, who); };
  while (true) {
    size_t from = 0;
    {
      std::lock_guard lock(ctx.state_lock);
      // Also ends the loop at once when there are no new commits, as 0 >= 0.
      if (ctx.state.dumped >= fresh.size()) break;
      if (!pass_may_go(ctx)) return ok();
      from = ctx.state.dumped;
    }
    const size_t to = std::min(fresh.size(), from + batch);
    const std::vector<std::string> ids(fresh.begin() + static_cast<std::ptrdiff_t>(from),
                                       fresh.begin() + static_cast<std::ptrdiff_t>(to));
    HX_ASSIGN(std::vector<Commit> commits, read_commits(ctx.clone_path, ids, pseudonym));
    const std::string body = commits_to_json(commits);
    // Aims the next batch at about 4 MiB of JSON, judging by the size per commit of this one. If
    // 500 commits made 2,097,152 bytes, the next batch takes 1,000; if they made 10,485,760, it
    // takes 200. The inner max avoids a division by zero, and the outer one keeps the loop moving
    // by at least one commit.
    batch = std::max<size_t>(1, commits.size() * 4'194'304 / std::max<size_t>(body.size(), 1));
    std::set<std::string> blobs;
    for (const Commit& c : commits)
      for (const File& f : c.files)
        if (is_ci_config_path(f.path) && f.status != "D") blobs.insert(f.blob);
    if (!blobs.empty()) {
      HX_ASSIGN(auto texts, read_blobs(ctx.clone_path, std::vector<std::string>(blobs.begin(), blobs.end()),
                                       ctx.repo.git_env));
      if (!texts.empty()) {
        json map = json::object();
        for (auto& [id, text] : texts) map[id] = text;
        // File contents need not be valid UTF-8. The replace handler substitutes the bad bytes,
        // where the default one would throw.
        HX_TRY(record_page(ctx, "git:configs", std::nullopt, map.dump(-1, ' ', false, json::error_handler_t::replace),
                           "git", std::nullopt, 0));
      }
    }
    HX_TRY(record_page(ctx, "git:commits", std::nullopt, body, "git", std::nullopt, 0));
    {
      std::lock_guard lock(ctx.state_lock);
      // Moves to the end of this batch, not by the batch size, which has already changed for the
      // next one. It comes after both pages, so a stop before this point repeats the batch and
      // loses nothing.
      ctx.state.dumped = to;
    }
    HX_TRY(save_pass_state(ctx));
    if (ctx.cut) return ok();
  }
  std::vector<std::string> targets = ctx.repo.targets;
  // Without configured targets, landings are taken from the default branch; if that is not found
  // either, the loop below has nothing to do.
  if (targets.empty())
    if (auto d = default_branch(ctx.clone_path)) targets.push_back(*d);
  for (const std::string& branch : targets) {
    HX_ASSIGN(std::vector<std::string> line, first_parent_line(ctx.clone_path, branch));
    size_t from = 0;
    // The line runs from oldest to tip, so the new part starts just after the earlier head: with
    // ten commits and that head at index 6, from is 7 and three shas are written. A head no longer
    // on the line, as after a forced push, leaves from at 0 and the whole line is written.
    if (auto it = earlier.find("refs/heads/" + branch); it != earlier.end())
      if (auto at = std::find(line.begin(), line.end(), it->second); at != line.end())
        from = static_cast<size_t>(at - line.begin()) + 1;
    // Covers both a branch without new commits and an empty line, for which line.back() below
    // would be undefined.
    if (from >= line.size()) continue;
    json page{{"branch", branch},
              {"from", from},
              {"shas", std::vector<std::string>(line.begin() + static_cast<std::ptrdiff_t>(from), line.end())},
              {"tip", line.back()}};
    HX_TRY(record_page(ctx, "git:landings", std::nullopt, page.dump(), "git", std::nullopt, 0));
  }
  {
    std::lock_guard lock(ctx.state_lock);
    // Set only after the landings of every target are archived. A pass that fails among them
    // writes them again, and landed_check_targets drops the repeats.
    ctx.state.git_done = true;
  }
  return save_pass_state(ctx);
}

Status harvest_hunk_stream(PassCtx& ctx) {
  std::error_code ec;
  // Without a clone there is nothing to diff, for instance when the git stream could not start.
  if (!std::filesystem::exists(ctx.clone_path / "HEAD", ec)) return ok();
  const std::string main = default_branch(ctx.clone_path).value_or("main");
  HX_ASSIGN(std::vector<forge::HistoryChange> pulls, archived_pulls(ctx));
  std::vector<forge::HistoryChange> todo;
  {
    std::lock_guard lock(ctx.state_lock);
    // A change without a head commit cannot be diffed, and one in hunks_done was handled before.
    for (auto& p : pulls)
      if (!p.head_oid.empty() && !ctx.state.hunks_done.contains(p.number)) todo.push_back(std::move(p));
  }
  for (size_t at = 0; at < todo.size(); at += 50) {
    {
      std::lock_guard lock(ctx.state_lock);
      // Breaks instead of returning, so the clone size is still noted after the loop.
      if (!pass_may_go(ctx)) break;
    }
    const size_t end = std::min(todo.size(), at + 50);
    const auto chosen = choose_change_base(
        std::vector<forge::HistoryChange>(todo.begin() + static_cast<std::ptrdiff_t>(at),
                                          todo.begin() + static_cast<std::ptrdiff_t>(end)),
        main, ctx.clone_path);
    std::set<std::string> blobs;
    for (const auto& [p, base] : chosen)
      if (base)
        for (std::string& id : changed_blob_ids(ctx.clone_path, base->merge_base, p.head_oid))
          blobs.insert(std::move(id));
    // The blobs for the whole group are asked for together, ahead of the diffs that need them,
    // instead of change by change.
    fetch_missing_blobs(ctx.clone_path, std::vector<std::string>(blobs.begin(), blobs.end()), ctx.repo.git_env);
    json list = json::array();
    for (const auto& [p, found] : chosen) {
      std::optional<std::string> base;
      if (found) base = found->merge_base;
      json files = json::array();
      if (base) {
        auto touched = diff_hunks(ctx.clone_path, *base, p.head_oid, ctx.repo.git_env);
        if (touched)
          for (const Touched& t : *touched) files.push_back(touched_to_value(t));
        else
          base.reset();
      }
      // A null base marks a change for which no base was chosen or whose diff failed. That differs
      // from a change with a base and an empty file list, which touched nothing.
      list.push_back(json{{"base", base ? json(*base) : json(nullptr)},
                          {"files", std::move(files)},
                          {"head", p.head_oid},
                          {"number", p.number}});
      std::lock_guard lock(ctx.state_lock);
      ctx.state.hunks_done.insert(p.number);
    }
    if (!list.empty()) {
      HX_TRY(record_page(ctx, "git:hunks", std::nullopt, list.dump(-1, ' ', false, json::error_handler_t::replace),
                         "git", std::nullopt, 0));
      HX_TRY(save_pass_state(ctx));
    }
    if (ctx.cut) break;
  }
  // The blobs fetched above may have made the clone larger.
  note_clone_size(ctx);
  return ok();
}

// Reads the archived pages of the named streams.
Status read_streams(PassCtx& ctx, std::initializer_list<std::string_view> names,
                    const std::function<Status(const Entry&, std::string_view)>& each) {
  std::set<std::string, std::less<>> keep(names.begin(), names.end());
  return ctx.archive->replay([&](const Entry& e) { return keep.contains(e.stream); }, each);
}

}  // namespace detail_pass

using namespace detail_pass;

// Keeps each distinct reason once. It uses a lock of its own because pass_may_go calls it with
// state_lock held; taking state_lock while holding hold_lock would reverse that order and could
// deadlock.
void note_hold(PassCtx& ctx, const std::string& why) {
  std::lock_guard lock(ctx.hold_lock);
  if (std::find(ctx.held.begin(), ctx.held.end(), why) == ctx.held.end()) ctx.held.push_back(why);
}

bool pass_may_go(PassCtx& ctx) {
  if (ctx.cut) return false;
  std::optional<std::string> why;
  // With a budget of 100, the gate opens at 99 calls and closes at 100. The count grows when a
  // page is recorded, not when its request is sent.
  if (ctx.options.call_budget && ctx.calls.load() >= *ctx.options.call_budget) {
    why = "the API calls given are spent";
  } else {
    // The floor is twice what the archive and clone have taken: 3 GB of pages and a 2 GB clone
    // require 10 GB free. At the start of a first pass it is 0, which stops nothing, and an
    // unknown free size does not stop the pass either.
    const uint64_t floor = 2 * (ctx.state.bytes + ctx.state.clone_bytes);
    if (auto free = ctx.options.free_bytes(ctx.work_dir); free && *free < floor)
      why = fmt::format("the disk has {} bytes free, under the {} kept free", *free, floor);
  }
  if (!why) return true;
  note_hold(ctx, *why);
  return false;
}

// Takes state_lock itself, and std::mutex is not recursive, so it must not be called with that
// lock held. Keeping the lock through the write stops a slower thread from putting an older state
// over a newer one.
Status save_pass_state(PassCtx& ctx) {
  std::lock_guard lock(ctx.state_lock);
  return save_harvest_state(*ctx.archive, ctx.state);
}

Status record_page(PassCtx& ctx, std::string_view stream, const std::optional<forge::HistoryAsk>& request,
                   std::string_view body, std::string_view pool, const std::optional<std::string>& next,
                   uint64_t calls) {
  Entry e;
  e.stream = stream;
  // Pages made from git have no forge. For the others the name is stored because archived_pulls
  // and jobs_cursors pick the page parser by it.
  e.forge = stream.starts_with("git:") ? std::string() : ctx.repo.forge;
  e.pool = pool;
  if (request) e.cursor = request->cursor;
  e.next = next;
  e.at = core::now_unix_secs();
  e.calls = calls;
  HX_ASSIGN(uint64_t bytes, ctx.archive->record_page(e, body));
  {
    std::lock_guard lock(ctx.state_lock);
    ctx.state.bytes += bytes;
  }
  // This total is what the call budget is checked against.
  ctx.calls += calls;
  {
    std::lock_guard lock(ctx.counters_lock);
    ctx.counters.calls_by_pool[std::string(pool)] += calls;
    ctx.counters.pages_by_stream[std::string(stream)] += 1;
    ctx.counters.calls_by_stream[std::string(stream)] += calls;
    ctx.counters.raw_bytes += bytes;
  }
  // Only raises the flag and still returns ok, so the caller can save the progress of the page
  // just archived before it leaves.
  if (ctx.options.killed && ctx.options.killed()) ctx.cut = true;
  return ok();
}

// Each string returned serves as the cursor of one ask and as the key checks_done remembers it by.
// The callers pass their shas in a fixed order, so that the same shas fall into the same batches
// on a later pass.
std::vector<std::string> group_check_targets(const std::vector<std::string>& shas) { return name_batches(shas, 50); }

Result<std::vector<std::string>> landed_check_targets(PassCtx& ctx, uint64_t from) {
  std::map<std::string, uint64_t> times;
  // The commit times have to be complete before the landings are read, since a landed sha without
  // a known time is dropped.
  HX_TRY(read_streams(ctx, {"git:commits"}, [&](const Entry&, std::string_view body) -> Status {
    HX_ASSIGN(std::vector<Commit> commits, commits_from_json(body));
    for (const Commit& c : commits) times[c.sha] = c.committed;
    return ok();
  }));
  std::vector<std::pair<uint64_t, std::string>> pairs;
  HX_TRY(read_streams(ctx, {"git:landings"}, [&](const Entry&, std::string_view body) -> Status {
    json v = json::parse(body, nullptr, false);
    if (v.is_discarded()) return fail("a landings page is not JSON");
    const json shas = v.is_object() ? v.value("shas", json()) : json();
    if (!shas.is_array()) return ok();
    for (const json& s : shas) {
      if (!s.is_string()) continue;
      auto it = times.find(s.get<std::string>());
      if (it != times.end() && it->second >= from) pairs.emplace_back(it->second, it->first);
    }
    return ok();
  }));
  // Sorted by commit time, then by sha. A sha has one time in the map, so its repeats, from two
  // branches or from landings written twice, end up side by side for unique to remove.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::string> shas;
  for (auto& [t, s] : pairs) shas.push_back(s);
  return group_check_targets(shas);
}

Result<std::vector<forge::HistoryChange>> archived_pulls(PassCtx& ctx) {
  std::vector<uint64_t> order;
  std::map<uint64_t, forge::HistoryChange> by_number;
  HX_TRY(read_streams(ctx, {"changes"}, [&](const Entry& e, std::string_view body) -> Status {
    HX_ASSIGN(forge::HistoryRecords r, forge::parse_history_page(e.forge, e.stream, body));
    for (forge::HistoryChange& c : r.changes) {
      // Keeps the order of first sight but the record seen last: for changes 7, 9, 7 the result is
      // 7, 9, with 7 as the third record has it. The test must come first, because operator[]
      // inserts the number.
      if (!by_number.contains(c.number)) order.push_back(c.number);
      by_number[c.number] = std::move(c);
    }
    return ok();
  }));
  std::vector<forge::HistoryChange> out;
  for (uint64_t n : order) out.push_back(std::move(by_number[n]));
  return out;
}

Result<std::vector<std::string>> pull_head_check_targets(PassCtx& ctx, uint64_t at) {
  HX_ASSIGN(std::vector<forge::HistoryChange> pulls, archived_pulls(ctx));
  std::set<std::string> shas;
  // Picks changes opened before the given time and updated at or after it. For 1,000, one created
  // at 900 and updated at 1,000 is kept, while one created at 1,000 is not.
  for (const auto& p : pulls)
    if (p.created < at && p.updated >= at && !p.head_oid.empty()) shas.insert(p.head_oid);
  return group_check_targets(std::vector<std::string>(shas.begin(), shas.end()));
}

Result<std::vector<std::string>> jobs_cursors(PassCtx& ctx) {
  std::set<std::string> cursors;
  HX_TRY(read_streams(ctx, {"checks", "changes"}, [&](const Entry& e, std::string_view body) -> Status {
    HX_ASSIGN(forge::HistoryRecords r, forge::parse_history_page(e.forge, e.stream, body));
    cursors.insert(r.jobs_wanted.begin(), r.jobs_wanted.end());
    return ok();
  }));
  return std::vector<std::string>(cursors.begin(), cursors.end());
}

Result<PassResult> run_harvest_pass(const HarvestHome& home, const PassRepo& repo,
                                    std::shared_ptr<forge::Forge> forge, PassOptions options) {
  if (!options.free_bytes) options.free_bytes = [](const std::filesystem::path& p) { return disk_free_bytes(p); };
  if (!options.sleep) options.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  const ArchiveStore spool = home.archive_store_for_repo(repo.name);
  const uint64_t now = core::now_unix_secs();
  HX_ASSIGN(std::shared_ptr<HarvestArchive> archive, open_harvest_archive(spool, home.dict_store, now));
  HX_ASSIGN(std::optional<State> saved, read_harvest_state(*archive));
  // A resumed pass keeps its first start time, so its time windows stay the same and its saved
  // cursors still belong to the same asks.
  State state = saved ? std::move(*saved) : State{};
  if (!saved) state.started = now;
  std::error_code ec;
  std::filesystem::create_directories(home.work_dir, ec);
  if (ec) return fail("creating {}: {}", home.work_dir.string(), ec.message());
  // The comparison keeps the unsigned subtraction from wrapping below zero. A start of
  // 1,700,000,000 gives a window from 1,665,440,000.
  const uint64_t ci_window_from =
      options.ci_window_from.value_or(state.started > k400Days ? state.started - k400Days : 0);
  HX_ASSIGN(Heads earlier, read_harvest_heads(*archive));

  PassCtx ctx;
  ctx.archive = archive;
  ctx.work_dir = home.work_dir;
  ctx.options = options;
  ctx.clone_path = home.work_dir / (harvest_repo_key(repo.name) + ".git");
  ctx.salt = home.salt;
  ctx.repo = repo;
  ctx.forge = forge;
  ctx.state = state;
  const uint64_t started = state.started;
  const Covered& covered = options.covered;

  // With fetch off no stream runs, and the pass goes straight on to derive facts from what the
  // archive holds.
  if (options.fetch) {
    auto paged = [&](std::string key, std::optional<uint64_t> since, std::optional<std::pair<uint64_t, uint64_t>> range,
                     std::optional<uint64_t> before, std::string name) {
      forge::HistoryAsk ask;
      ask.since = since;
      ask.range = range;
      ask.checks_since = before;
      ask.stream = std::move(name);
      return page_stream(ctx, key, ask);
    };
    run_phase(ctx, {[&] { return harvest_git_stream(ctx, earlier); },
                    [&]() -> Status {
                      if (covered.lifecycle) return paged("changes:since", covered.lifecycle, std::nullopt, std::nullopt, "changes");
                      // The recent range goes before the past one, so a budget that runs out costs
                      // the older history first.
                      HX_TRY(paged("changes:recent", std::nullopt, std::pair{ci_window_from, started + 1}, std::nullopt,
                                   "changes"));
                      return paged("changes:past", std::nullopt, std::pair{uint64_t{0}, ci_window_from}, ci_window_from,
                                   "changes");
                    },
                    [&]() -> Status {
                      if (covered.ci) return paged("runs:since", covered.ci, std::nullopt, std::nullopt, "runs");
                      // Runs are asked for from 400 days before the CI window, or from 0 if that
                      // would go below zero.
                      const uint64_t from = ci_window_from > k400Days ? ci_window_from - k400Days : 0;
                      return paged("runs", std::nullopt, std::pair{from, started + 1}, std::nullopt, "runs");
                    }});
    // When CI is already covered up to some time, the landings start one day before it, though not
    // before the window: 1,700,000,000 gives 1,699,913,600.
    const uint64_t landings_from =
        !covered.ci ? ci_window_from : std::max(ci_window_from, *covered.ci > 86400 ? *covered.ci - 86400 : 0);
    if (!ctx.cut)
      run_phase(ctx, {[&]() -> Status {
                        HX_ASSIGN(std::vector<std::string> targets, landed_check_targets(ctx, landings_from));
                        if (!covered.lifecycle) {
                          HX_ASSIGN(std::vector<std::string> heads, pull_head_check_targets(ctx, ci_window_from));
                          targets.insert(targets.end(), heads.begin(), heads.end());
                        }
                        auto went = fetch_each_id(ctx, "checks", targets);
                        // A false result is no error here: what stopped the list is already a hold
                        // or a cut.
                        if (!went) return std::unexpected(std::move(went.error()));
                        return ok();
                      },
                      [&]() -> Status {
                        HX_ASSIGN(std::vector<std::string> cursors, jobs_cursors(ctx));
                        auto went = fetch_each_id(ctx, "jobs", cursors);
                        if (!went) return std::unexpected(std::move(went.error()));
                        return ok();
                      },
                      [&] { return harvest_hunk_stream(ctx); }});
  }
  // A kill stops everything where it stands: the spool stays unsealed and
  // the state as last saved, as after a real one.
  if (ctx.cut) return fail("the pass was cut short");

  State final_state;
  {
    std::lock_guard lock(ctx.state_lock);
    final_state = ctx.state;
  }
  std::vector<std::string> held;
  {
    std::lock_guard lock(ctx.hold_lock);
    held = ctx.held;
  }
  auto done = [&](const char* key) {
    auto it = final_state.streams.find(key);
    return it != final_state.streams.end() && it->second.done;
  };
  const bool changes_done = done("changes:since") || (done("changes:recent") && done("changes:past"));
  const bool runs_done = done("runs") || done("runs:since");
  PassResult result;
  // Coverage is dated to the start of the pass, not its end, so changes made while it ran fall to
  // the next one. Git needs only its own flag, but the other two also need an empty hold list,
  // because a failure in the checks, jobs or hunk streams shows up nowhere else.
  if (final_state.git_done) result.covered.git = started;
  if (changes_done && held.empty()) result.covered.lifecycle = started;
  if (runs_done && held.empty()) result.covered.ci = started;
  result.complete = options.fetch && final_state.git_done && changes_done && runs_done && held.empty();
  PassCounters counters;
  {
    std::lock_guard lock(ctx.counters_lock);
    counters = ctx.counters;
  }
  HX_TRY(archive->flush_spools());
  result.bytes = archive->sealed_bytes();
  // Only a complete pass closes its state and removes the clone. Otherwise both stay for the next
  // pass to use. A failed removal goes into ec and does not fail the pass.
  if (result.complete) {
    HX_TRY(finish_harvest_state(*archive, final_state.heads));
    std::filesystem::remove_all(ctx.clone_path, ec);
  }
  HX_ASSIGN(result.derived, derive_history_facts(home, repo.name, *archive));
  result.at = core::now_unix_secs();
  json manifest{{"repo", repo.name},
                {"id", repo.id},
                {"covered", covered_to_value(result.covered)},
                {"counts", serialize_derive_counts(result.derived)},
                {"last_pass", result.at}};
  HX_ASSIGN(result.package_bytes, write_archive_manifest(*archive, std::move(manifest)));
  result.repo = repo.name;
  result.held = std::move(held);
  result.calls = std::move(counters.calls_by_pool);
  result.pages = std::move(counters.pages_by_stream);
  result.raw_bytes = counters.raw_bytes;
  result.clone_bytes = final_state.clone_bytes;
  return result;
}

}  // namespace halvorix::harvest
