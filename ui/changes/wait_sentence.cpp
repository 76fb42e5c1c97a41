/*
 * Turns the JSON view of one change into a single sentence by trying its sources in a fixed order.
 * In wait_sentence the settled states speak first, then the running checks, the wait word, the
 * listed causes, the stacking, and at last the raw why text. The caller supplies the queue ahead,
 * the job progress and the clock, so the functions share no state. Several branches recognise
 * fixed phrases inside the why text, so a changed phrase there sends the view to a vaguer
 * sentence. attention_phrase calls back into wait_sentence to reuse its failing text.
 */
#include "ui/changes/wait_sentence.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_wait_sentence {

// Without `stop` the whole text comes back, so a caller can cut at an optional tail without
// testing for it first.
std::string cut_before(std::string_view text, std::string_view stop) {
  const size_t at = text.find(stop);
  return std::string(at == std::string_view::npos ? text : text.substr(0, at));
}

// The text after the first occurrence of `marker`, none without it.
std::optional<std::string_view> after(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(at + marker.size());
}

// Entries that are no count are skipped, so the result can be shorter than the list, or empty for
// a list that is not.
std::vector<uint64_t> counts_of(const nlohmann::json& list) {
  std::vector<uint64_t> out;
  for (const auto& e : items(list))
    if (auto n = as_count(e)) out.push_back(*n);
  return out;
}

const nlohmann::json& wait_of(const nlohmann::json& view) { return object_of(view, "wait"); }

// Takes the places named after " in " in the why as a list parted by ", ". Three places are all
// named; four, as in "(x) in a, b, c, d", become "in a, b and 2 more".
std::string conflict_sentence(std::string_view why) {
  // The closing bracket is tried first so that an " in " within the bracketed words is not taken
  // for the start of the list.
  std::optional<std::string_view> rest = after(why, ") in ");
  if (!rest) rest = after(why, " in ");
  if (!rest) return "Conflict: needs a person";
  std::vector<std::string> pieces;
  std::string_view r = *rest;
  while (true) {
    // At the last piece `at` is npos and substr takes all that is left, so `pieces` holds at least
    // one entry when the loop ends.
    const size_t at = r.find(", ");
    pieces.emplace_back(r.substr(0, at));
    if (at == std::string_view::npos) break;
    r.remove_prefix(at + 2);
  }
  // From four pieces on, the count of the rest is at least 2, so "1 more" never stands where the
  // name itself would fit.
  if (pieces.size() < 4) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) joined += (i ? ", " : "") + pieces[i];
    return "Conflict: needs a person, in " + joined;
  }
  return fmt::format("Conflict: needs a person, in {}, {} and {} more", pieces[0], pieces[1], pieces.size() - 2);
}

// The names in the wait's failing list win. Only without them is the why searched for one of two
// markers, and a why with neither gives the bare "Failing", which attention_phrase also copes
// with.
std::string failing_sentence(const nlohmann::json& view) {
  const std::string failing = failing_checks_text(view);
  if (!failing.empty()) return "Failing: " + failing;
  const std::string_view why = text_of(view, "why");
  std::string taken;
  if (auto own = after(why, "Failed on its own: ")) {
    taken = cut_before(*own, ". It rejoins");
  } else if (auto red = after(why, "red on its own: ")) {
    taken = std::string(*red);
  } else {
    return "Failing";
  }
  // Both forms keep just the part before the first semicolon: "Failed on its own: lint; see log.
  // It rejoins later" becomes "Failing: lint".
  taken = cut_before(taken, ";");
  return "Failing: " + std::string(ui_trim_text(taken));
}

// An incident pause outranks the place in line. The place needs both `position` and `of`; with 2
// and 5 the text reads "2nd of 5 in line", and a known start time is added to it.
std::string compute_sentence(const nlohmann::json& view, uint64_t now) {
  if (auto paused = incident_pause_text(view)) return "Waiting: " + *paused;
  const nlohmann::json& eta = object_of(view, "eta");
  const auto position = count_of(eta, "position");
  const auto of = count_of(eta, "of");
  if (!position || !of) return "Waiting for a machine";
  std::string note;
  // A start that has come or passed must not reach the subtraction: the values are unsigned and
  // would wrap to a huge wait.
  if (auto start = count_of(eta, "start"))
    note = *start <= now ? ", starting now" : ", starts in " + format_secs_short(*start - now);
  return fmt::format("Waiting for a machine: {} of {} in line{}", ordinal_text(*position), *of, note);
}

// Maps the word in the wait's `on` to its sentence. A word without a branch here, such as
// "parent", returns none, and wait_sentence then goes on to the causes and the stacking.
std::optional<std::string> by_wait_word(const nlohmann::json& view, const std::vector<uint64_t>& ahead,
                                        uint64_t now) {
  const nlohmann::json& wait = wait_of(view);
  const std::string_view on = text_of(wait, "on");
  const std::string to(text_of(view, "to"));
  const std::string failing = failing_checks_text(view);
  if (on == "red")
    return failing.empty()
               ? fmt::format("Failing on top of the PRs ahead in the merge queue into {}; it leaves the queue once "
                             "they merge",
                             to)
               : fmt::format("Failing {} on top of the PRs ahead in the merge queue into {}; it leaves the queue once "
                             "they merge",
                             failing, to);
  if (on == "fix") return fmt::format("Tested on its own ahead of the merge queue, as a likely fix for {}", to);
  if (on == "hold") return "Passed; held by a label until it is removed";
  if (on == "pass") return "Resumed; waiting to be picked up again";
  // An empty `ahead` means the change is next. With 12 and 15 ahead it reads "behind #12 and #15",
  // and a batch that has no machine yet adds its own clause.
  if (on == "train") {
    std::string text = ahead.empty() ? fmt::format("Next in the merge queue into {}", to)
                                     : fmt::format("In the merge queue into {}, behind {}", to, change_refs_text(ahead));
    const std::string_view unit_state = text_of(wait, "unit_state");
    if (unit_state == "starting" || unit_state == "waiting for compute") text += "; its batch waits for a machine";
    return text;
  }
  if (on == "ahead") {
    // The wording without numbers also covers a `with` list in which no entry is a count.
    const auto with = counts_of(member(wait, "with") ? *member(wait, "with") : nlohmann::json());
    if (with.empty()) return "Conflicts with PRs ahead in the queue: rebase, or wait for them to merge";
    return fmt::format("Conflicts with {} ahead in the merge queue: rebase onto them, or wait for them to merge",
                       change_refs_text(with));
  }
  if (on == "first") return "Put first: tested on its own ahead of the merge queue";
  if (on == "early") return fmt::format("Its early checks run before it joins the merge queue into {}", to);
  if (on == "again") return "Failed under an earlier Halvorix version: tested again on its own";
  if (on == "event") return fmt::format("Passed; merges into {} are held while a triggered run there fails", to);
  if (on == "draft") return "Draft: not tested until it is ready";
  if (on == "bisect")
    return failing.empty()
               ? fmt::format("Waiting: a PR ahead in the merge queue into {} failed its checks; finding which one", to)
               : fmt::format("Waiting: a PR ahead in the merge queue into {} failed {}; finding which one", to, failing);
  if (on == "target") return fmt::format("Waiting: {} itself fails its checks; tested again once it is fixed", to);
  if (on == "paused") return "Paused: its repo is paused";
  if (on == "engine") return "Waiting for Halvorix to finish updating";
  if (on == "ejected") return "Failed in the merge queue; tested on its own, and rejoins once it passes";
  if (on == "compute") return compute_sentence(view, now);
  if (on == "landing") return fmt::format("Merging into {}", to);
  if (on == "judging") return "Testing now";
  if (on == "approval") {
    const Json* approval = member(wait, "approval");
    if (approval && approval->is_object()) {
      std::string text = approval_wait_text(view, now).value_or("");
      // The approval text opens with a capital "Waiting" because it can stand alone; here it
      // follows "Passed; ", so those 7 letters are swapped for the lower-case word.
      const size_t at = text.find("Waiting");
      if (at != std::string::npos) text.replace(at, 7, "waiting");
      return "Passed; " + text;
    }
    return "Passed; waiting for a review approval";
  }
  if (on == "debounce") return "Waiting for pushes to settle before testing";
  return std::nullopt;
}

}  // namespace detail_wait_sentence

// Reads the digits that directly follow the first `prefix`: "superseded by #42, closed" gives 42.
// Later occurrences are not tried, so a first one without a digit behind it gives none.
std::optional<uint64_t> number_after(std::string_view text, std::string_view prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + prefix.size());
  size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  return base::decimal_whole(rest.substr(0, n));
}

// Up to three items are all named, as in "a, b and c". Longer lists name three and count the rest,
// so five items end in "and 2 more".
std::string join_list_text(const std::vector<std::string>& items) {
  const size_t n = items.size();
  if (n == 0) return {};
  if (n == 1) return items[0];
  const auto joined = [&](size_t upto) {
    std::string out;
    for (size_t i = 0; i < upto; ++i) out += (i ? ", " : "") + items[i];
    return out;
  };
  if (n <= 3) return joined(n - 1) + " and " + items[n - 1];
  return fmt::format("{} and {} more", joined(3), n - 3);
}

std::string change_refs_text(const std::vector<uint64_t>& numbers) {
  std::vector<std::string> refs;
  for (auto n : numbers) refs.push_back(fmt::format("#{}", n));
  return join_list_text(refs);
}

// An empty result means that no check is named; callers test for that to choose a wording without
// names.
std::string failing_checks_text(const nlohmann::json& view) {
  std::vector<std::string> names;
  for (const auto& e : list_of(detail_wait_sentence::wait_of(view), "failing"))
    if (e.is_string()) names.emplace_back(as_text(e));
  return join_list_text(names);
}

std::string ordinal_text(uint64_t n) {
  std::string_view suffix = "th";
  const uint64_t h = n % 100;
  // Numbers ending in 11, 12 or 13 keep "th" whatever their last digit: 112 gives "112th", while
  // 122 gives "122nd".
  if (h != 11 && h != 12 && h != 13) {
    if (n % 10 == 1) suffix = "st";
    else if (n % 10 == 2) suffix = "nd";
    else if (n % 10 == 3) suffix = "rd";
  }
  return fmt::format("{}{}", n, suffix);
}

// Tries the structured `with` list first, then the phrases in `why` and in the view's own `on`,
// which is a different field from the wait's `on`.
std::optional<uint64_t> stacked_on_change(const nlohmann::json& view) {
  const nlohmann::json& wait = detail_wait_sentence::wait_of(view);
  const Json* with = member(wait, "with");
  if (with && with->is_array()) {
    for (const auto& e : *with) {
      auto n = as_count(e);
      if (!n) continue;
      if (text_of(wait, "on") == "parent") return n;
      // Only the first count in the list is considered. If the wait is not on a parent, the
      // numbers there mean something else, and the text phrases decide.
      break;
    }
  }
  if (auto n = number_after(text_of(view, "why"), "waiting on #")) return n;
  return number_after(text_of(view, "on"), "stacked on #");
}

// A running job of the same repo belongs to the change when it tests the change's own branch or
// the batch the change is in.
bool job_is_for_change(const nlohmann::json& view, std::string_view batch, const nlohmann::json& job) {
  if (text_of(job, "repo") != text_of(view, "repo")) return false;
  if (!text_of(job, "state").starts_with("running")) return false;
  // Without the check for an empty batch, a job with an empty head would match a change that is in
  // no batch.
  return text_of(job, "move") == text_of(view, "from") || (!batch.empty() && text_of(job, "head") == batch);
}

// Gathers the running checks of one change and the longest time left among them. Jobs with 180 and
// 40 seconds left give 180, since the change waits for the slowest.
std::optional<JobProgress> job_progress(const nlohmann::json& jobs, const nlohmann::json& view) {
  const std::string_view batch = text_of(detail_wait_sentence::wait_of(view), "unit");
  JobProgress out;
  for (const auto& job : items(jobs)) {
    if (!job_is_for_change(view, batch, job)) continue;
    if (const Json* check = member(job, "check"); check && check->is_string()) {
      const std::string name(as_text(*check));
      // Several jobs can run the same check; it is named once, at the place where it first
      // appeared.
      if (std::find(out.checks.begin(), out.checks.end(), name) == out.checks.end()) out.checks.push_back(name);
    }
    // A missing or zero `expected` is no estimate: the job's check is still listed but adds
    // nothing to the time.
    if (auto expected = count_of(job, "expected"); expected && *expected > 0) {
      const uint64_t elapsed = count_of(job, "elapsed").value_or(0);
      // An overdue job counts as 0 left instead of wrapping below zero. With an estimate present,
      // wait_sentence words that 0 as "past the usual time".
      const uint64_t left = elapsed > *expected ? 0 : *expected - elapsed;
      if (!out.has_estimate || left > out.remaining_secs) out.remaining_secs = left;
      out.has_estimate = true;
    }
  }
  // An estimate without a single named check is dropped too, which keeps the promise that `checks`
  // is never empty.
  if (out.checks.empty()) return std::nullopt;
  return out;
}

// Cuts the incident phrase out of the why, with both fixed ends included. The end is searched from
// the start phrase onwards, so the two must come in that order.
std::optional<std::string> incident_pause_text(const nlohmann::json& view) {
  constexpr std::string_view kStart = "infra incident on ";
  constexpr std::string_view kEnd = ": judging there is paused until a canary judgement passes";
  const std::string_view why = text_of(view, "why");
  const size_t start = why.find(kStart);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = why.find(kEnd, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(why.substr(start, end + kEnd.size() - start));
}

// Builds the sentence from the wait's approval object: who may approve, since when, and a
// rejection with its note if there is one.
std::optional<std::string> approval_wait_text(const nlohmann::json& view, uint64_t now) {
  const nlohmann::json& wait = detail_wait_sentence::wait_of(view);
  if (text_of(wait, "on") != "approval") return std::nullopt;
  const nlohmann::json& approval = object_of(wait, "approval");
  // The plain words of who approves (the HTML form escapes the handles).
  std::string who = "a person";
  std::vector<std::string> ci, owners;
  for (const auto& e : list_of(approval, "ci"))
    if (e.is_string()) ci.emplace_back(as_text(e));
  for (const auto& e : list_of(approval, "owners"))
    if (e.is_string()) owners.emplace_back(as_text(e));
  // The `ci` names are never printed; a non-empty list only switches the wording to a maintainer,
  // joined by the owners if there are any.
  if (!ci.empty()) {
    who = owners.empty() ? "a maintainer" : "a maintainer or ";
    for (size_t i = 0; i < owners.size(); ++i) {
      if (i) who += ", ";
      // An owner that already contains an @ stays as it is, so the sign is not doubled.
      who += owners[i].find('@') == std::string::npos ? "@" + owners[i] : owners[i];
    }
  }
  std::string text = "Waiting on approval by " + who;
  // A time of 0 is treated as unknown and left out.
  if (auto since = count_of(approval, "since"); since && *since > 0) text += " since " + format_ago(*since, now);
  if (const Json* rejected = member(approval, "rejected"); rejected && rejected->is_object()) {
    const Json* by = member(*rejected, "by");
    text += fmt::format("; rejected by {}: {}", by && by->is_string() ? std::string(as_text(*by)) : "a person",
                        text_of(*rejected, "note"));
  }
  return text;
}

std::optional<std::string> attention_phrase(const nlohmann::json& view) {
  const std::string_view state = text_of(view, "state");
  if (state == "red" || state == "failed") {
    // The empty queue, missing progress and zero time have no effect, because these two states
    // return before wait_sentence reads any of them.
    const std::string s = wait_sentence(view, {}, std::nullopt, 0);
    // "Failing: " is 9 characters long, so "Failing: lint" becomes "is failing lint".
    if (s.size() > 8 && s.starts_with("Failing: ")) return "is failing " + s.substr(9);
    return "is failing";
  }
  if (state == "draft") return "is a draft";
  if (state == "error") return "could not be tested";
  if (state == "conflict") return "has a conflict";
  return std::nullopt;
}

// The order of the tests is the rule here: the first match wins, so moving a branch changes what a
// view with several signs says.
std::string wait_sentence(const nlohmann::json& view, const std::vector<uint64_t>& ahead,
                          const std::optional<JobProgress>& progress, uint64_t now) {
  namespace d = detail_wait_sentence;
  const std::string_view state = text_of(view, "state");
  const std::string to(text_of(view, "to"));
  const std::string_view on = text_in(view, "wait", "on");
  if (state == "superseded") {
    if (auto n = number_after(text_of(view, "why"), "superseded by #")) return fmt::format("Superseded by #{}", *n);
    return "Superseded";
  }
  if (state == "landing" || state == "merging") return "Merging into " + to;
  if (state == "conflict") return d::conflict_sentence(text_of(view, "why"));
  if (state == "red" || state == "failed") return d::failing_sentence(view);
  if (state == "error") return "Halvorix could not test it: see why";
  if (state == "draft") return "Draft: not tested until it is ready";
  if (state == "paused") return "Paused: its repo is paused";
  // Running checks come before the wait word, so a change whose jobs have started is told as being
  // tested even if its wait still names something else.
  if (progress) {
    std::string p = join_list_text(progress->checks);
    if (progress->has_estimate)
      p = progress->remaining_secs > 0 ? fmt::format("{}, about {} left", p, format_secs_short(progress->remaining_secs))
                                       : p + ", past the usual time";
    if (on == "train" && !ahead.empty())
      return fmt::format("Testing together with {} ahead in the merge queue into {}: {}", change_refs_text(ahead), to, p);
    if (on == "train") return fmt::format("Testing now in the merge queue into {}: {}", to, p);
    return "Testing now: " + p;
  }
  // Reached only when no progress was passed, so neither the checks nor the time can be named.
  if (state == "judging" || state == "running")
    return on == "train" ? "Testing now in the merge queue into " + to : std::string("Testing now");
  if (state == "preparing") return "Preparing to test";
  if (state == "debouncing") return "Waiting for pushes to settle before testing";
  if (auto s = d::by_wait_word(view, ahead, now)) return *s;
  // Only the first cause is spelled out; three causes end in "; and 2 more".
  const auto causes = list_of(view, "causes");
  if (!causes.empty()) {
    const std::string s = reason_sentence(text_of(causes.front(), "cause"));
    if (causes.size() == 1) return "Waiting: " + s;
    return fmt::format("Waiting: {}; and {} more", s, causes.size() - 1);
  }
  if (auto n = stacked_on_change(view)) return fmt::format("Waiting on #{}, which it is stacked on", *n);
  // The change is known to wait on a parent, but no number was found in the list or in the texts.
  if (on == "parent") return "Waiting on the PR it is stacked on";
  if (state == "green") return "Passed; waiting to merge";
  const std::string_view why = text_of(view, "why");
  // With neither sign in the why, `cut` is npos and the whole text is used. An empty why gives an
  // empty sentence, so callers must be ready for one.
  const size_t cut = why.find_first_of(";:");
  return std::string(ui_trim_text(why.substr(0, cut)));
}

}  // namespace halvorix::ui
