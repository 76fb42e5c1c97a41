/*
 * Turns the JSON answers of operations into table rows, HTML cells and filtered lists, without
 * making any calls itself. Row builders read a field, escape it and put a fixed word or dash where
 * it is missing, so a partly filled answer still gives a full row. The selecting functions return
 * pointers or string views into the JSON they were given, so that JSON must outlive the result.
 * claim_holder decides who holds a work entry, and the age, the claims of one name and the
 * unclaimed list all go through it.
 */
#include "ui/rows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/front/front_parts.hpp"
#include "ui/page_ctx.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"
#include "ui/widgets/small_lists.hpp"
#include "ui/widgets/list_ops.hpp"

namespace halvorix::ui {

// Gives one row per token: its id, the role worked out from its scopes, its kind and its expiry as
// a time relative to `now`.
std::vector<LedgerRow> token_rows(const std::vector<nlohmann::json>& tokens, uint64_t now) {
  std::vector<LedgerRow> rows;
  for (const auto& t : tokens) {
    std::vector<std::string> scopes;
    // Scopes that are not texts are skipped, so the role rests on the text scopes alone.
    for (const auto& s : list_of(t, "scopes"))
      if (s.is_string()) scopes.emplace_back(as_text(s));
    const auto expires = count_of(t, "expires");
    // A missing expiry and an expiry of 0 both show as "never"; a token with either is not treated
    // as already expired.
    rows.push_back({"<code>" + html_escape(text_of(t, "id")) + "</code>", html_escape(role_word(role_level(scopes))),
                    html_escape(text_of(t, "kind")),
                    expires && *expires ? html_escape(due_in_text(*expires, now)) : std::string("never")});
  }
  return rows;
}

// Yields exactly one point per window, with an empty one for a gap, so that a point's position
// still tells its window. Windows with `n` of 4, 0 and 2 and a numeric `p50` give a value, a gap
// and a value.
std::vector<std::optional<double>> flow_spark_points(const std::vector<nlohmann::json>& windows,
                                                     std::string_view measure) {
  std::vector<std::optional<double>> out;
  // The queue measure carries a mean weighed by `known_secs`, the others a median counted by `n`;
  // value and count must be picked as a pair.
  const bool queue = measure == "queue";
  for (const auto& w : windows) {
    const nlohmann::json& m = object_of(w, measure);
    const Json* value = member(m, queue ? "mean" : "p50");
    // A count of 0 or none turns the point into a gap even when a number is present, so a window
    // without samples is not drawn as a measured value.
    const auto count = count_of(m, queue ? "known_secs" : "n");
    if (value && value->is_number() && count && *count > 0)
      out.push_back(value->get<double>());
    else
      out.push_back(std::nullopt);
  }
  return out;
}

// Compares the names byte by byte, so upper case sorts before lower case. It is a strict order, as
// std::sort requires: equal names are not less than each other.
bool backend_name_less(const nlohmann::json& a, const nlohmann::json& b) {
  return text_of(a, "backend") < text_of(b, "backend");
}

// Tabs 2 and 3 are exact opposites, so an item falls under just one of them, while tabs 0 and 1
// can overlap with either.
bool claim_filter(const std::set<std::pair<std::string, std::string>>* mine, const nlohmann::json& item, unsigned tab) {
  const auto is_text = [&item](std::string_view key) {
    const Json* m = member(item, key);
    return m && m->is_string();
  };
  switch (tab) {
    case 0:
      // A null `mine` matches nothing. The set's pairs must be the repo first and then the source
      // branch, in the same spelling as the item's.
      return mine && mine->contains({std::string(text_of(item, "repo")), std::string(text_of(item, "from"))});
    case 1: return flag_of(item, "stale");
    case 2: return is_text("holder") || is_text("claimed_by");
    case 3: return !is_text("holder") && !is_text("claimed_by");
    default: return true;
  }
}

// The order of the keys is the precedence. Only the type is tested: a `holder` that is not a text
// falls through to `claimed_by`, and an empty text still counts as a holder.
std::optional<std::string> claim_holder(const nlohmann::json& entry) {
  for (std::string_view key : {"holder", "claimed_by"})
    if (const Json* h = member(entry, key); h && h->is_string()) return std::string(as_text(*h));
  return std::nullopt;
}

// With the agent's last call at 900, `claimed_at` at 950 and `now` at 1000, the later time wins
// and the age is 50. An entry's own `heard_secs` is returned before the holder is even looked up.
std::optional<uint64_t> claim_heard_age(const nlohmann::json& entry, const nlohmann::json& agents, uint64_t now) {
  if (auto heard = count_of(entry, "heard_secs")) return heard;
  const auto holder = claim_holder(entry);
  if (!holder) return std::nullopt;
  // Here 0 stands for "not known", both for the agent's last call and for the claim time below.
  uint64_t last = 0;
  for (const auto& a : items(agents))
    if (const Json* who = member(a, "who"); who && who->is_string() && as_text(*who) == *holder) {
      // The first agent of that name decides, and the search stops there even when it has no
      // `last`.
      last = count_of(a, "last").value_or(0);
      break;
    }
  const uint64_t at = std::max(last, count_of(entry, "claimed_at").value_or(0));
  if (at == 0) return std::nullopt;
  // A time ahead of `now` gives an age of 0; the unsigned subtraction would otherwise wrap round
  // to a huge number.
  return at > now ? 0 : now - at;
}

// The entries are dereferenced without a test, so `work` must hold no null pointers. The same goes
// for the two selections below.
std::vector<const nlohmann::json*> claims_of(std::span<const nlohmann::json* const> work, std::string_view name) {
  std::vector<const nlohmann::json*> out;
  for (const auto* e : work)
    if (auto h = claim_holder(*e); h && *h == name) out.push_back(e);
  return out;
}

// Uses the same test as claims_of, so an entry listed here can appear under no name there.
std::vector<const nlohmann::json*> unclaimed_items(std::span<const nlohmann::json* const> work) {
  std::vector<const nlohmann::json*> out;
  for (const auto* e : work)
    if (!claim_holder(*e)) out.push_back(e);
  return out;
}

std::vector<const nlohmann::json*> items_with_check(std::span<const nlohmann::json* const> list) {
  std::vector<const nlohmann::json*> out;
  for (const auto* e : list)
    if (const Json* c = member(*e, "check"); c && c->is_string()) out.push_back(e);
  return out;
}

// The reasons go from the most specific to the least: the entry's own `why`, then a pushed fix,
// then past attempts. Two attempts read "2 attempts so far; none holds it now", and an empty
// `attempts` list counts as never claimed.
std::string claim_why_text(const nlohmann::json& entry) {
  if (const Json* why = member(entry, "why"); why && why->is_string()) return std::string(as_text(*why));
  if (flag_of(entry, "pushed")) return "a fix was pushed for it: waiting for its check results";
  if (const Json* attempts = member(entry, "attempts"); attempts && attempts->is_array() && !attempts->empty())
    return fmt::format("{} attempt{} so far; none holds it now", attempts->size(), attempts->size() == 1 ? "" : "s");
  return "never claimed";
}

std::string change_title_html(const nlohmann::json& move) {
  const std::string_view title = text_of(move, "title");
  if (title.empty()) return {};
  return "<span class=ctitle>" + html_escape(title) + "</span>";
}

// The number may be a link of its own, so it stands before the anchor and not inside it: HTML does
// not allow a link within a link.
std::string change_name_html(const nlohmann::json& move) {
  return pr_number_html(move, true) + "<a class=plain href=\"" + move_link(text_of(move, "repo"), text_of(move, "from")) +
         "\">" + move_span(text_of(move, "from"), text_of(move, "to")) + "</a>";
}

std::string change_cell(const nlohmann::json& entry) {
  return change_name_html(entry) + " <span class=dim>" + html_escape(text_of(entry, "repo")) + "</span>" +
         project_chip(entry) + change_title_html(entry);
}

// Adds the element's counts to the row of that key, or appends a new row first, so rows stay in
// the order in which their keys were first met.
void add_cost_row(std::vector<CostRow>& rows, std::string_view key, const nlohmann::json& element) {
  // A missing count adds 0, so elements with only some of the fields can be summed together.
  const auto n = [&element](std::string_view k) { return count_of(element, k).value_or(0); };
  auto row = std::find_if(rows.begin(), rows.end(), [key](const CostRow& r) { return r.key == key; });
  if (row == rows.end()) {
    rows.push_back({std::string(key)});
    // push_back may move the vector's storage and makes the old iterator invalid, so the new row
    // is looked up again from the end.
    row = rows.end() - 1;
  }
  // Agent attempts count as runs: an element with 3 `runs` and 2 `agent_attempts` adds 5.
  row->runs += n("runs") + n("agent_attempts");
  row->hits += n("hits");
  row->minutes += n("minutes");
  row->cost_actual += n("cost_actual");
  row->cost_reference += n("cost_reference");
}

// Lists the jobs of all repos that are past the queue, with a bar when the expected time is known.
std::vector<LedgerRow> running_job_row(const nlohmann::json& jobs) {
  std::vector<LedgerRow> rows;
  for (const auto& j : items(jobs)) {
    // Only the exact state "queued" is left out; a job with another state, or none, gets a row.
    if (text_of(j, "state") == "queued") continue;
    const Json* check = member(j, "check");
    const uint64_t elapsed = count_of(j, "elapsed").value_or(0);
    const auto expected = count_of(j, "expected");
    std::string time = format_secs_short(elapsed);
    // The test above 0 also guards the division. With 90 seconds elapsed of 60 expected the bar
    // gets 150 percent and its flag for being over; without an estimate the elapsed time stands
    // alone.
    if (expected && *expected > 0)
      time = fmt::format("{} {} of ~{}", bar_meter(elapsed * 100 / *expected, elapsed > *expected),
                         format_secs_short(elapsed), format_secs_short(*expected));
    rows.push_back({move_span(text_of(j, "move"), text_of(j, "to")) + " <span class=dim>" +
                        html_escape(text_of(j, "repo")) + "</span>",
                    check && check->is_string() ? "<code>" + html_escape(as_text(*check)) + "</code>"
                                                : std::string("preparing"),
                    html_escape(text_of(j, "backend")), time, "<span class=why>" + html_escape(text_of(j, "state")) + "</span>"});
  }
  return rows;
}

// The narrower sibling of running_job_row: the jobs of one branch in one repo, with a "running"
// chip and the time as plain words without a bar.
std::vector<LedgerRow> move_running_check_row(const nlohmann::json& jobs, std::string_view repo,
                                              std::string_view branch) {
  std::vector<LedgerRow> rows;
  for (const auto& j : items(jobs)) {
    const Json* r = member(j, "repo");
    const Json* m = member(j, "move");
    // The types are tested before the texts, so a job lacking `repo` or `move` matches nothing,
    // not even an empty `repo` or `branch` argument.
    if (!r || !r->is_string() || as_text(*r) != repo || !m || !m->is_string() || as_text(*m) != branch) continue;
    if (text_of(j, "state") == "queued") continue;
    const Json* check = member(j, "check");
    const uint64_t elapsed = count_of(j, "elapsed").value_or(0);
    const auto expected = count_of(j, "expected");
    rows.push_back({check && check->is_string() ? "<code>" + html_escape(as_text(*check)) + "</code>"
                                                : std::string("preparing"),
                    chip_html("run", "running"),
                    expected && *expected > 0
                        ? fmt::format("{} of ~{}", format_secs_short(elapsed), format_secs_short(*expected))
                        : format_secs_short(elapsed)});
  }
  return rows;
}

// Each form that has a number ends in a blank, so a caller can put the branch names straight after
// it, and an empty result leaves no stray blank.
std::string pr_number_html(const nlohmann::json& move, bool classed) {
  const auto change = count_of(move, "change");
  if (!change) return {};
  const std::string_view cls = classed ? " class=pr" : "";
  if (auto href = outside_href(text_of(move, "url"))) return fmt::format("<a{} href=\"{}\">#{}</a> ", cls, *href, *change);
  if (classed) return fmt::format("<span class=pr>#{}</span> ", *change);
  return fmt::format("#{} ", *change);
}

// The target branch is passed to move_link in the place where other callers pass a change's source
// branch, so the chip opens the page of the target itself.
std::string target_red_chip(std::string_view repo, std::string_view target) {
  return "<a href=\"" + move_link(repo, target) + "\" title=\"what fails on " + html_escape(target) + "\">" +
         chip_html("wait", std::string(target) + " already red") + "</a>";
}

// Keeps ASCII letters, digits, "-" and "_" and puts "-" for any other character. Neighbouring
// dashes are not merged: "build/linux x64" becomes "build-linux-x64", but "a, b" becomes "a--b".
std::string first_error_slug(std::string_view check) {
  std::string out;
  for (size_t i = 0; i < check.size();) {
    const unsigned char c = static_cast<unsigned char>(check[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '-';
    // One "-" for the whole character, however many bytes it takes.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The lead byte tells the length, and the minimum stops a sequence cut off at the end from
    // carrying the index past the text. A stray continuation byte counts as one character.
    i += std::min(len, check.size() - i);
  }
  return out;
}

// The field names carry the prefix "ch." that ticked_channels strips when the form comes back, so
// the two must change together.
std::vector<std::string> channel_checkbox(const nlohmann::json& channels, bool personal) {
  std::vector<std::string> out;
  for (const auto& c : items(channels)) {
    const Json* p = member(c, "personal");
    // A channel whose `personal` is missing or not a boolean counts as shared, so it is offered
    // only when `personal` is false.
    const bool matches = p && p->is_boolean() ? p->get<bool>() == personal : !personal;
    if (!matches) continue;
    out.push_back("<label class=check><input type=checkbox name=\"ch." + html_escape(text_of(c, "id")) +
                  "\" value=on> " + html_escape(text_of(c, "name")) + "</label>");
  }
  return out;
}

std::vector<const nlohmann::json*> uncleared_alarms(const nlohmann::json& alarms) {
  std::vector<const nlohmann::json*> out;
  for (const auto& a : items(alarms))
    if (!present(a, "cleared")) out.push_back(&a);
  return out;
}

std::vector<std::string_view> red_row_titles(const nlohmann::json& rows) {
  std::vector<std::string_view> out;
  for (const auto& r : items(rows)) {
    const Json* title = member(r, "title");
    if (flag_of(r, "red") && title && title->is_string()) out.push_back(as_text(*title));
  }
  return out;
}

// Makes one pair per alarm in input order: alarms of the same daemon are neither merged nor
// brought together here.
std::vector<std::pair<std::string_view, const nlohmann::json*>> alarms_by_daemon(const nlohmann::json& alarms) {
  std::vector<std::pair<std::string_view, const nlohmann::json*>> out;
  for (const auto& a : items(alarms)) out.emplace_back(text_of(a, "daemon"), &a);
  return out;
}

void name_tally_order(std::vector<std::pair<std::string, uint64_t>>& tallies) { order_by_count_then_name(tallies); }

// An element without a check still takes a place in the result, so positions match those of the
// input.
std::vector<std::string_view> check_names(const nlohmann::json& items_list) {
  std::vector<std::string_view> out;
  for (const auto& i : items(items_list)) out.push_back(text_of(i, "check"));
  return out;
}

std::vector<std::string> move_key_texts(const std::vector<const nlohmann::json*>& entries) {
  std::vector<std::string> out;
  for (const auto* e : entries) out.push_back(fmt::format("{} {}", text_of(*e, "repo"), text_of(*e, "from")));
  return out;
}

// `start` is the floor of the result: from 30, entries aged 10 and 50 give 50, and an empty list
// gives 30.
uint64_t oldest_age_secs(const std::vector<const nlohmann::json*>& entries, uint64_t now, uint64_t start) {
  uint64_t out = start;
  for (const auto* e : entries) {
    uint64_t age = 0;
    // The entry's own `age_secs` goes before the age reckoned from `at`. A time ahead of `now`, or
    // neither field, counts as 0 and cannot raise the result.
    if (auto a = count_of(*e, "age_secs")) age = *a;
    else if (auto at = count_of(*e, "at")) age = now > *at ? now - *at : 0;
    out = std::max(out, age);
  }
  return out;
}

LedgerRow unshipped_row(const nlohmann::json& item) {
  const nlohmann::json& blocks = object_of(item, "blocks");
  const std::string_view kind = text_of(blocks, "kind");
  // The chip's look follows what blocks the change; a kind not named here, or none, gets the
  // waiting look.
  const std::string_view chip = kind == "red" || kind == "conflict" ? "red" : kind == "capacity" ? "run" : "wait";
  const auto age = count_of(item, "age_secs");
  return {unshipped_change_cell(item), html_escape(text_of(item, "state")) + " → " + html_escape(text_of(item, "to")),
          age ? drain_duration_text(*age) : std::string("—"),
          chip_html(chip, kind) + " " + html_escape(text_of(blocks, "why")),
          html_escape(text_of(object_of(blocks, "turn"), "why"))};
}

std::pair<std::string, std::string> unshipped_stage_label(const nlohmann::json& stage) {
  return {std::string(text_of(stage, "stage")), std::string(text_of(stage, "label"))};
}

LedgerRow unshipped_line_row(const nlohmann::json& line) {
  const auto time = [&](std::string_view key) {
    const auto secs = count_of(line, key);
    return secs ? drain_duration_text(*secs) : std::string("—");
  };
  return {html_escape(text_of(line, "line")), time("p50_secs"), time("p90_secs")};
}

std::vector<std::string> account_names(const nlohmann::json& accounts) {
  std::vector<std::string> out;
  for (const auto& a : items(accounts)) out.emplace_back(text_of(a, "name"));
  return out;
}

std::vector<std::string> split_repo_list(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  // After a trailing separator `at` equals the size, where substr still gives an empty piece; the
  // loop then ends at the missing separator.
  while (at <= text.size()) {
    // Either character splits, so "a/b, c/d" is cut at the comma and again at the blank; the empty
    // piece between them is dropped. Repeated repos are kept.
    const size_t sep = text.find_first_of(", ", at);
    const std::string_view piece = ui_trim_text(text.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
    if (!piece.empty()) out.emplace_back(piece);
    if (sep == std::string_view::npos) break;
    at = sep + 1;
  }
  return out;
}

LedgerRow hub_org_row(const nlohmann::json& org) {
  return {fmt::format("<a href=\"/?org={0}\"><b>{0}</b></a>", html_escape(text_of(org, "org"))),
          html_escape(text_of(org, "role"))};
}

// Calls the overload with three arguments, which appends to `out`; it is not a recursion.
std::string role_options(std::string_view current) {
  std::string out;
  role_options(out, kHubRoles, current);
  return out;
}

// One form serves both buttons: the hidden field says which user, and the pressed button's `do`
// value says whether to set the role or remove the member. The parameter hides the `member` helper
// inside this function.
LedgerRow hub_member_row(const nlohmann::json& member) {
  const std::string user = html_escape(text_of(member, "user"));
  return {"<b>" + user + "</b>", html_escape(text_of(member, "role")),
          fmt::format("<form class=\"form row\" method=post action=/members><input type=hidden name=user "
                      "value=\"{}\"><select name=role>{}</select><button class=btn name=do value=set>Set "
                      "role</button><button class=btn name=do value=remove>Remove</button></form>",
                      user, role_options(text_of(member, "role")))};
}

std::string oauth_sign_in_buttons(const std::vector<std::string>& providers) {
  std::string out;
  for (const auto& name : providers) {
    // Two providers get their usual spelling; another name is shown as configured, escaped.
    const std::string label = name == "github" ? "GitHub" : name == "google" ? "Google" : html_escape(name);
    out += "<a class=btn href=\"/oauth/" + html_escape(name) + "\">Sign in with " + label + "</a>";
  }
  return out;
}

LedgerRow capacity_region_row(const nlohmann::json& entry, const nlohmann::json& region) {
  // Missing figures mean different things: no vCPU count was read, while a missing `jobs` says
  // there is no cap.
  const std::string unread = "<span class=dim>unread</span>";
  // A quota may be a fraction. It is rounded before formatting, so halves go away from zero: 2.5
  // shows as 3, where the format alone would give 2.
  const Json* vcpus = member(region, "vcpus");
  const auto per_job = count_of(region, "vcpus_per_job");
  const auto jobs = count_of(region, "jobs");
  return {"<b>" + html_escape(text_of(entry, "backend")) + "</b>",
          html_escape(text_of(region, "region")),
          html_escape(fmt::format("{} {}", text_of(region, "market"), text_of(region, "quota_name"))),
          vcpus && vcpus->is_number() ? fmt::format("{:.0f}", std::round(vcpus->get<double>())) : unread,
          per_job ? std::to_string(*per_job) : unread,
          jobs ? std::to_string(*jobs) : std::string("<span class=dim>not capped</span>"),
          "<span class=dim>" + html_escape(text_of(region, "source")) + "</span>"};
}

}  // namespace halvorix::ui
