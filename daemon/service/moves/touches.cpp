/*
 * Works out which files and line ranges landing a move would change, and answers which other moves
 * change the same places. A diff from the target's tip to the trial landing commit is parsed into
 * a touch, which goes into the service's table under (repo, branch) and into the store under the
 * commit. A batched read of diffs may run first to spare git calls; noting a touch falls back to
 * git without it. The queries work on copies of the table together with a list of moves, and
 * ignore a touch whose head is no longer the move's. Line ranges count lines of the tip, so two
 * touches compare by line only when their tips are equal.
 */
#include "daemon/service/moves/touches.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/train_selection.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "daemon/service/judging/read_ahead.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/upkeep/retention.hpp"
#include "store/record_files.hpp"
#include "bound/guarded.hpp"
#include "zazo/diff_batch.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_touches {

using Range = std::pair<uint64_t, uint64_t>;

// An unsigned decimal that may begin with "+"; none when it does not read.
std::optional<uint64_t> read_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits: "12x" reads as none, and so does a number too large for 64
  // bits.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// "start,count" (count 1 without a comma); a part that does not read is 0.
Range read_range(std::string_view text) {
  const size_t comma = text.find(',');
  // Without a comma the length is npos, so the whole text is the start: "7" gives (7, 1), "7,0"
  // gives (7, 0).
  const uint64_t start = read_number(text.substr(0, comma)).value_or(0);
  const uint64_t count = comma == std::string_view::npos ? 1 : read_number(text.substr(comma + 1)).value_or(0);
  return {start, count};
}

std::vector<core::LineSpan> line_spans(const std::vector<Range>& ranges) {
  std::vector<core::LineSpan> out;
  out.reserve(ranges.size());
  for (const auto& [s, c] : ranges) out.push_back({s, c});
  return out;
}

std::vector<Range> ranges_of(const std::vector<core::LineSpan>& spans) {
  std::vector<Range> out;
  out.reserve(spans.size());
  for (const auto& s : spans) out.emplace_back(s.first, s.count);
  return out;
}

nlohmann::json ranges_json(const std::vector<Range>& ranges) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [s, c] : ranges) out.push_back(nlohmann::json::array({s, c}));
  return out;
}

// One entry of an answer. `paths` holds plain paths or objects with line ranges, and `grain` tells
// the reader which of them to expect. A batch position of 0 is shown as null, the same as no
// batch.
nlohmann::json entry_json(const MoveView& move, std::string_view title, nlohmann::json paths, std::string_view grain) {
  return nlohmann::json{
      {"change", move.change ? nlohmann::json(*move.change) : nlohmann::json(nullptr)},
      {"from", move.from},
      {"title", title},
      {"author", move.author ? nlohmann::json(*move.author) : nlohmann::json(nullptr)},
      {"state", move.state},
      {"train_position", move.batch && move.batch->position != 0 ? nlohmann::json(move.batch->position)
                                                                  : nlohmann::json(nullptr)},
      {"paths", std::move(paths)},
      {"grain", grain},
  };
}

// Copies the touches out so that callers can search, call other services and keep pointers into
// the result without holding the table's lock.
std::vector<Touch> table_copy(TenantService& service) {
  std::vector<Touch> out;
  auto table = service.touches.lock();
  out.reserve(table->size());
  for (const auto& [key, touch] : *table) out.push_back(touch);
  return out;
}

}  // namespace detail_touches

// Reads `git diff -U0` output into one span per file header, keeping the old side's ranges, which
// are lines of the tip. The new side's count serves only to know how many added lines to skip. For
// `@@ -10,2 +11,3 @@` the hunk kept is (10, 2), and the next two "-" lines and three "+" lines are
// passed over as content.
std::vector<Span> parse_zero_context_diff(std::string_view text) {
  using namespace detail_touches;
  std::vector<Span> spans;
  std::optional<std::string> old_path;
  // Lines of the current hunk still to come: a removed line that reads
  // "-- x" or an added one that reads "++ x" is content, not a header.
  uint64_t old_left = 0, new_left = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // This marker can stand between a hunk's removed and added lines, so it must be skipped before
    // the counters are reset below. Otherwise an added line reading "++ x" after it would be taken
    // for a file header.
    if (line.starts_with('\\')) continue;  // "\ No newline at end of file"
    if (old_left > 0 && line.starts_with('-')) {
      --old_left;
      continue;
    }
    if (new_left > 0 && line.starts_with('+')) {
      --new_left;
      continue;
    }
    // Any other line ends the hunk, whatever was still expected of it.
    old_left = new_left = 0;
    if (line.starts_with("diff --git ")) {
      old_path.reset();
    } else if (line.starts_with("--- ")) {
      // A new file has "/dev/null" here, which leaves no old path, and the "+++" line then names
      // the file.
      if (line.substr(4).starts_with("a/")) old_path = std::string(line.substr(6));
      else old_path.reset();
    } else if (line.starts_with("+++ ")) {
      // The old path wins because a deleted file has "/dev/null" on this side. With renames turned
      // off in the diff flags, both sides otherwise name the same path.
      if (old_path) spans.push_back(Span{*old_path, {}});
      else if (line.substr(4).starts_with("b/")) spans.push_back(Span{std::string(line.substr(6)), {}});
    } else if (line.starts_with("@@ -")) {
      std::string_view rest = line.substr(4);
      const size_t blank = rest.find(' ');
      const Range old_side = read_range(rest.substr(0, blank));
      Range new_side{0, 0};
      if (blank != std::string_view::npos) {
        std::string_view after = rest.substr(blank + 1);
        // Takes the text between the "+" and the next blank: in "+11,3 @@" the blank is at 5, so
        // four characters, "11,3", are read.
        if (after.starts_with('+')) new_side = read_range(after.substr(1, after.find(' ') - 1));
      }
      // A hunk with no file header before it belongs to no file and is dropped; the counters then
      // stay at 0.
      if (!spans.empty()) {
        spans.back().hunks.push_back(old_side);
        old_left = old_side.second;
        new_left = new_side.second;
      }
    }
  }
  return spans;
}

// Turns "a.cpp:10-12, a.cpp:20" into one span for a.cpp with the hunks (10, 3) and (20, 1). Empty
// items are passed over, so a blank text gives an empty list and not an error, while one malformed
// item fails the whole argument.
Result<std::vector<Span>> parse_lines_arg(std::string_view text) {
  using namespace detail_touches;
  std::vector<Span> spans;
  size_t at = 0;
  // `at` may equal the size once, for an empty text or one ending in a comma; the step past the
  // comma then ends the loop.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = base::trim_unicode_space(text.substr(at, comma - at));
    at = comma + 1;
    if (item.empty()) continue;
    auto bad = [&] { return fail("`{}`: lines are `path:start-end` or `path:line`", item); };
    const size_t colon = item.rfind(':');
    if (colon == std::string_view::npos) return bad();
    const std::string_view path = item.substr(0, colon);
    const std::string_view range = item.substr(colon + 1);
    const size_t minus = range.find('-');
    const auto start = read_number(base::trim_unicode_space(range.substr(0, minus)));
    const auto last = minus == std::string_view::npos ? start
                                                      : read_number(base::trim_unicode_space(range.substr(minus + 1)));
    // Lines count from 1 and the end is inclusive. Refusing a start of 0 and a reversed range also
    // keeps the unsigned subtraction below from wrapping.
    if (!start || !last || *start == 0 || *last < *start) return bad();
    const Range r{*start, *last - *start + 1};
    auto it = std::find_if(spans.begin(), spans.end(), [&](const Span& s) { return s.path == path; });
    if (it != spans.end()) it->hunks.push_back(r);
    else spans.push_back(Span{std::string(path), {r}});
  }
  return spans;
}

// Finds the newest touch of the repo onto the target, starting from the given time and value,
// which come back unchanged when nothing matches. Of touches with equal times the later in the
// list wins. The pointer leads into `touches`, so the list must outlive it.
std::pair<uint64_t, const Touch*> latest_touch(const std::vector<Touch>& touches, std::string_view repo,
                                               std::string_view to, uint64_t time, const Touch* value) {
  for (const Touch& t : touches) {
    if (t.repo != repo || t.to != to || t.at < time) continue;
    value = &t;
    time = t.at;
  }
  return {time, value};
}

// The branch is not part of the key: branches whose landing gives the same commit share one stored
// record, and `note_touch` puts its own names on what it reads back.
std::string touch_key(std::string_view repo, std::string_view merge) {
  return fmt::format("touch/{}/{}.json", store::repo_record_dir(repo), merge);
}

// Pairs the two lists by path and leaves out files without a shared place. Both lists must be
// ranges of the same tip, which the caller has to ensure. Only the first span of a path in
// `theirs` is looked at, so a file's hunks must sit together in one span.
nlohmann::json overlapping_hunks(const std::vector<Span>& yours, const std::vector<Span>& theirs) {
  using namespace detail_touches;
  nlohmann::json out = nlohmann::json::array();
  for (const Span& mine : yours) {
    auto other = std::find_if(theirs.begin(), theirs.end(), [&](const Span& s) { return s.path == mine.path; });
    if (other == theirs.end()) continue;
    const auto a = line_spans(mine.hunks);
    const auto b = line_spans(other->hunks);
    // The comparison is asked once in each direction so that each side is reported with its own
    // ranges.
    const std::vector<Range> own = ranges_of(core::spans_touching(a, b));
    if (own.empty()) continue;
    out.push_back({{"path", mine.path},
                   {"yours", ranges_json(own)},
                   {"theirs", ranges_json(ranges_of(core::spans_touching(b, a)))}});
  }
  return out;
}

namespace detail_touches {

// The touch lines the latest read ahead found for each mirror, by (tip,
// merge), until its next.
using TouchDiffs = std::map<std::pair<std::string, std::string>, std::string>;
bound::Guarded<std::map<std::string, TouchDiffs>>& touch_diffs_ahead() {
  // Never freed, so it stays usable for whatever still runs while the process exits. It is shared
  // by the whole process, which is why the mirror's path is the outer key.
  static auto* kept = new bound::Guarded<std::map<std::string, TouchDiffs>>(65535);
  return *kept;
}

// The parser depends on these. Without context lines a hunk covers just the changed lines; a
// rename shows as a deletion and an addition, each under its own path; and the fixed prefixes, no
// colour and no external diff keep a user's git configuration from changing the form. The batched
// and the single diff use the same flags, so either text can stand for the other.
const std::vector<std::string> kTouchDiffFlags = {"-U0", "--no-color", "--no-renames", "--no-ext-diff",
                                                  "--src-prefix=a/", "--dst-prefix=b/"};

// `git diff` with the touch flags, from the tip to the merge.
std::vector<std::string> touch_diff_args(std::string_view tip, std::string_view merge) {
  std::vector<std::string> args{"diff"};
  args.insert(args.end(), kTouchDiffFlags.begin(), kTouchDiffFlags.end());
  args.emplace_back(tip);
  args.emplace_back(merge);
  return args;
}

}  // namespace detail_touches

// Fetches in one batch the diffs that `note_touch` will want for these moves. It carries over what
// the previous read already has and asks git only for pairs found neither in the table, nor there,
// nor in the store.
void read_touches_ahead(TenantService& service, const std::filesystem::path& mirror, std::string_view repo,
                        const std::vector<TouchAhead>& moves) {
  using namespace detail_touches;
  TouchDiffs ahead;
  {
    auto kept = touch_diffs_ahead().lock();
    // Taken out of the shared map so that the store and git work below runs without its lock. A
    // `note_touch` running meanwhile may find nothing here and asks git itself.
    if (auto it = kept->find(mirror.string()); it != kept->end()) ahead = std::move(it->second);
  }
  TouchDiffs carried;
  std::vector<std::pair<std::string, std::string>> asked;
  {
    auto table = service.touches.read();
    for (const TouchAhead& m : moves) {
      auto it = table->find(RepoBranch{std::string(repo), m.from});
      // `note_touch` returns at once for such a move, so a diff would go unused.
      if (it != table->end() && it->second.merge == m.merge) continue;
      const std::pair<std::string, std::string> pair{m.tip, m.merge};
      if (carried.contains(pair)) continue;
      // Entries that no move asks for stay behind in `ahead` and go with it, so old diffs do not
      // pile up from read to read.
      if (auto at = ahead.find(pair); at != ahead.end()) {
        carried.insert(*at);
        continue;
      }
      // Several branches can share a tip and a merge; the pair is asked once.
      if (std::find(asked.begin(), asked.end(), pair) == asked.end()) asked.push_back(pair);
    }
  }
  // A touch already stored is read from the store, not from git.
  const seam::TenantStore store = service.tenant_store();
  std::erase_if(asked, [&](const auto& pair) {
    auto bytes = seam::store_read(store, touch_key(repo, pair.second));
    return bytes && *bytes;
  });
  // The diffs come back in the order asked. When the batch fails nothing is added, and
  // `note_touch` runs git for each move instead.
  if (!asked.empty())
    if (auto diffs = zazo::batched_diffs(mirror, kTouchDiffFlags, asked))
      for (size_t i = 0; i < asked.size(); ++i) carried.insert_or_assign(asked[i], std::move((*diffs)[i]));
  keep_read_ahead(*touch_diffs_ahead().lock(), mirror.string(), std::move(carried));
}

// Brings the branch's entry in the table up to the given trial landing, trying the cheapest source
// first: the entry itself, the stored record, the diff read ahead, then git.
void note_touch(TenantService& service, const std::filesystem::path& mirror, std::string_view repo,
                std::string_view from, std::string_view to, std::string_view tip, std::string_view head,
                std::string_view merge, std::string_view title) {
  const RepoBranch key{std::string(repo), std::string(from)};
  {
    auto table = service.touches.read();
    auto it = table->find(key);
    if (it != table->end() && it->second.merge == merge) return;
  }
  const seam::TenantStore store = service.tenant_store();
  const std::string file = touch_key(repo, merge);
  std::optional<Touch> touch;
  // A record that is there but does not read counts as none: the touch is built again and written
  // over it.
  if (auto bytes = seam::store_read(store, file); bytes && *bytes)
    if (auto stored = read_touch_record(**bytes)) touch = std::move(*stored);
  if (touch) {
    // Another branch at the same head and tip lands the same commit: the
    // stored lines hold, the names are this move's.
    touch->repo = std::string(repo);
    touch->from = std::string(from);
    touch->to = std::string(to);
    touch->title = std::string(title);
  } else {
    std::optional<std::string> read_ahead;
    {
      auto kept = detail_touches::touch_diffs_ahead().lock();
      if (auto it = kept->find(mirror.string()); it != kept->end())
        if (auto at = it->second.find({std::string(tip), std::string(merge)}); at != it->second.end())
          read_ahead = at->second;
    }
    auto diff = read_ahead ? Result<std::string>(std::move(*read_ahead))
                           : zazo::run_git(mirror, detail_touches::touch_diff_args(tip, merge));
    // The entry in the table stays as it was and nothing is stored, so the next call tries again.
    // The queries compare heads, so an entry left from an earlier head is not taken for the new
    // one.
    if (!diff) return;
    // The result of the write below is dropped on purpose: the table gets the touch either way,
    // and a lost record only costs another diff later.
    touch = Touch{std::string(repo), std::string(from), std::string(to), std::string(tip), std::string(head),
                  std::string(merge), std::string(title), parse_zero_context_diff(*diff), service.now_secs()};
    (void)seam::store_write(store, file, base::json_compact(base::to_json_value(*touch)));
  }
  (*service.touches.lock())[key] = std::move(*touch);
}

// Gives the branch's touch only while it describes the move as it stands: the move must be listed,
// have a head and be neither landed nor in conflict.
std::optional<Touch> touch_of_branch(TenantService& service, std::string_view repo, std::string_view from,
                                     const std::vector<MoveView>& moves) {
  auto move = std::find_if(moves.begin(), moves.end(),
                           [&](const MoveView& m) { return m.repo == repo && m.from == from; });
  if (move == moves.end() || !move->head || move->state == "landed" || move->state == "conflict")
    return std::nullopt;
  auto table = service.touches.lock();
  auto it = table->find(RepoBranch{std::string(repo), std::string(from)});
  // The table is filled after the moves are judged, so after a push or a change of target it can
  // still hold the earlier touch, whose lines would answer for the wrong commit.
  if (it == table->end() || it->second.head != *move->head || it->second.to != move->to) return std::nullopt;
  return it->second;
}

// Lists the moves onto `target` that share a place with `files`, in the order of `moves`. With
// `hunk_grain` the line ranges must meet; without it a common path is enough, and `tip` is not
// looked at. `excluded` is the asking branch itself, or empty when nobody is to be left out.
nlohmann::json touching_changes(TenantService& service, std::string_view repo, std::string_view excluded,
                                std::string_view target, std::string_view tip, const std::vector<Span>& files,
                                bool hunk_grain, const std::vector<MoveView>& moves) {
  using namespace detail_touches;
  const std::vector<Touch> touches = table_copy(service);
  std::set<std::string, std::less<>> paths;
  for (const Span& s : files) paths.insert(s.path);
  nlohmann::json out = nlohmann::json::array();
  for (const MoveView& move : moves) {
    if (move.repo != repo || move.from == excluded || move.to != target || move.state == "landed") continue;
    // A move in conflict has no clean landing to take lines from, so it is matched by its
    // conflicting files alone, even when hunks were asked for. Its entry says "conflict" as its
    // grain.
    if (move.state == "conflict") {
      const auto conflict = conflicts::conflict_of(service, repo, move.from);
      nlohmann::json shared = nlohmann::json::array();
      if (conflict)
        for (const std::string& f : conflict->files)
          if (paths.contains(f)) shared.push_back(f);
      if (!shared.empty()) out.push_back(entry_json(move, "", std::move(shared), "conflict"));
      continue;
    }
    if (!move.head) continue;
    auto touch = std::find_if(touches.begin(), touches.end(), [&](const Touch& t) {
      // A touch of an earlier head is passed over, and the move is then missing from the answer
      // until its new head is noted.
      return t.repo == repo && t.from == move.from && t.head == *move.head;
    });
    if (touch == touches.end()) continue;
    if (hunk_grain) {
      if (touch->tip != tip) continue;
      nlohmann::json shared = overlapping_hunks(files, touch->files);
      if (!shared.empty()) out.push_back(entry_json(move, touch->title, std::move(shared), "hunk"));
    } else {
      nlohmann::json shared = nlohmann::json::array();
      for (const Span& s : touch->files)
        if (paths.contains(s.path)) shared.push_back(s.path);
      if (!shared.empty()) out.push_back(entry_json(move, touch->title, std::move(shared), "path"));
    }
  }
  return out;
}

// None means that the branch has no current touch and the answer is not known yet; an empty array
// means that it was compared and nothing overlaps.
std::optional<nlohmann::json> overlapping_changes(TenantService& service, std::string_view repo,
                                                  std::string_view branch, const std::vector<MoveView>& moves) {
  const auto touch = touch_of_branch(service, repo, branch, moves);
  if (!touch) return std::nullopt;
  return touching_changes(service, repo, branch, touch->to, touch->tip, touch->files, true, moves);
}

std::optional<nlohmann::json> branch_overlaps(TenantService& service, std::string_view repo, std::string_view branch) {
  return overlapping_changes(service, repo, branch, *shown_moves(service));
}

// Answers by the most exact input given: `from` goes before `lines`, and `lines` before `paths`.
// `lines` is parsed first in any case, so a malformed one fails the query even when `from` would
// have answered it.
Result<nlohmann::json> changes_touching(TenantService& service, const TouchQuery& query,
                                        const std::vector<MoveView>& moves) {
  std::vector<Span> lines;
  if (query.lines) {
    HX_ASSIGN(std::vector<Span> parsed, parse_lines_arg(*query.lines));
    lines = std::move(parsed);
  }
  const std::string& repo = query.repo;
  if (query.from) {
    const auto touch = touch_of_branch(service, repo, *query.from, moves);
    // `changes` is null here and not an empty array, so that "not known yet" cannot be read as
    // "nothing overlaps".
    if (!touch)
      return nlohmann::json{{"repo", repo},
                            {"from", *query.from},
                            {"grain", "hunk"},
                            {"changes", nullptr},
                            {"note", "no clean merge onto its target at this head yet: answered after the next pass"}};
    return nlohmann::json{
        {"repo", repo},
        {"from", *query.from},
        {"to", touch->to},
        {"tip", touch->tip},
        {"grain", "hunk"},
        {"changes", touching_changes(service, repo, *query.from, touch->to, touch->tip, touch->files, true, moves)}};
  }
  std::vector<Span> paths;
  if (query.paths) {
    size_t at = 0;
    const std::string_view text = *query.paths;
    while (at <= text.size()) {
      size_t comma = text.find(',', at);
      if (comma == std::string_view::npos) comma = text.size();
      const std::string_view p = base::trim_unicode_space(text.substr(at, comma - at));
      if (!p.empty()) paths.push_back(Span{std::string(p), {}});
      at = comma + 1;
    }
  }
  // A `lines` of only blanks and commas parses to nothing and counts as not given. A blank `paths`
  // does count as given and yields no changes.
  if (!query.paths && lines.empty()) return fail("give `from` (or `change`), `paths` or `lines`");
  // The targets: the one asked for, else every target a touch of the repo
  // names, ascending.
  std::set<std::string> targets;
  // `latest` below points into this copy, so it has to live as long as the loop.
  const std::vector<Touch> touches = detail_touches::table_copy(service);
  if (query.target) targets.insert(*query.target);
  else
    for (const Touch& t : touches)
      if (t.repo == repo) targets.insert(t.to);
  nlohmann::json changes = nlohmann::json::array();
  if (!lines.empty()) {
    for (const std::string& target : targets) {
      // The caller's line numbers are taken as lines of the tip of the target's newest touch;
      // touches made on another tip are then left out. A target without touches has no tip to
      // count on and is skipped.
      const Touch* latest = latest_touch(touches, repo, target).second;
      if (!latest) continue;
      for (auto& e : touching_changes(service, repo, "", target, latest->tip, lines, true, moves))
        changes.push_back(std::move(e));
    }
    return nlohmann::json{{"repo", repo}, {"grain", "hunk"}, {"changes", std::move(changes)}};
  }
  // No tip is passed, since paths compare across tips.
  for (const std::string& target : targets)
    for (auto& e : touching_changes(service, repo, "", target, "", paths, false, moves)) changes.push_back(std::move(e));
  return nlohmann::json{{"repo", repo},
                        {"grain", "path"},
                        {"changes", std::move(changes)},
                        {"note",
                         "path grain: about 1 in 11 changes that edit the same file conflict; give `lines`, or "
                         "`from`, for hunk grain"}};
}

// Names the record of each touch in the table as in use, with the same key `note_touch` writes
// under, and leaves the sweep of the store to the retention code.
uint64_t sweep_touches(TenantService& service, uint64_t cutoff) {
  std::set<std::string> in_use;
  for (const Touch& t : detail_touches::table_copy(service)) in_use.insert(touch_key(t.repo, t.merge));
  return sweep_stored_touches(service.tenant_store(), in_use, cutoff);
}

}  // namespace halvorix::daemon
