/*
 * Builds the HTML of the work page from the answers to a handful of `ctx.call` operations.
 * work_page picks the tab, fetches the work items, splits them into issues and reds, and hands
 * pointers into that answer to a table builder. The builder filters or sorts the pointers, turns
 * each entry into a row of finished HTML cells and wraps the rows in a ledger table. The answer
 * therefore has to stay alive until the rows are built, and a row's cell order has to match its
 * table's columns. A failed work call shows its error; failed side calls only leave their part
 * empty or at a fallback.
 */
#include "ui/work/work_page.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/move/move_row_helpers.hpp"
#include "ui/rows.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/row_makers.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"
#include "ui/work/questions.hpp"

namespace halvorix::ui {

namespace detail_work_page {

// A link in the tab bar or among the filter chips. The members are views, so they have to point at
// text that outlives the entry, as the string literals below do.
struct Choice {
  std::string_view key, href, label;
};
// work_page compares these keys with its cleaned `tab`; the empty key is the tab shown when none
// or an unknown one is asked for. A new tab also needs its key in the check in work_page, or it is
// cleared to the first tab before anything is drawn.
constexpr std::array<Choice, 4> kTabs{{{"", "/work", "Reds and conflicts"},
                                       {"issues", "/work?tab=issues", "Issues"},
                                       {"questions", "/work?tab=questions", "Questions"},
                                       {"agents", "/work?tab=agents", "Agents"}}};
// The href stays empty because reds_tab builds each link from the key. A new key needs its own
// branch in work_filter_matches, which lets everything through for a name it does not test; that
// is how "all" works.
constexpr std::array<Choice, 5> kShows{{{"yours", "", "Yours"},
                                        {"stale", "", "Stale claims"},
                                        {"held", "", "Held"},
                                        {"unclaimed", "", "Nobody holds it"},
                                        {"all", "", "All"}}};

std::optional<std::string> holder_of(const Json& e) { return claim_holder(e); }

// A given `age_secs` wins; otherwise the age is counted from `at`. An `at` ahead of `now` gives 0,
// since the unsigned subtraction would wrap to a huge age: with now 1000, an `at` of 940 gives 60
// and one of 1005 gives 0. With neither field the age is 0.
uint64_t age_of(const Json& e, uint64_t now) {
  if (auto a = count_of(e, "age_secs")) return *a;
  if (auto at = count_of(e, "at")) return *at > now ? 0 : now - *at;
  return 0;
}

// Null when the entry yields no change key, so callers have to allow for it: red_work_row then
// builds the change cell from the entry's own repo and branches.
const Json* move_of(const Json& moves, const Json& e) {
  const auto key = work_change_key(e);
  return key ? move_of_branch(moves, key->first, key->second) : nullptr;
}

// Shared by the reds and the issues tables, so both name a holder the same way. The name is
// already escaped, and callers put the result in a row as it is.
std::string held_by_cell(const Json& e) {
  const auto holder = holder_of(e);
  return holder ? "<b>" + html_escape(*holder) + "</b>" : std::string("<span class=dim>nobody</span>");
}

// A missing count shows as a dash and a count of zero as "0", so unknown and blocking nothing stay
// apart.
std::string blocks_cell(const Json& e) {
  const auto blocks = count_of(e, "blocks");
  return blocks ? std::to_string(*blocks) : std::string("—");
}

// Makes eight cells in the order of the columns in reds_tab; moving one means moving its header
// too. `agents` is read only to find how long ago a holder was heard.
LedgerRow red_work_row(const Json& e, const Json& moves, const Json& agents, uint64_t now) {
  const Json* m = move_of(moves, e);
  const std::string change =
      m ? change_cell(*m)
        : fmt::format("<a class=plain href=\"{}\">{}</a> <span class=dim>{}</span>",
                      move_link(text_of(e, "repo"), text_of(e, "from")), move_span(text_of(e, "from"), text_of(e, "to")),
                      html_escape(text_of(e, "repo")));
  std::string checks;
  bool first = true;
  for (const auto& item : list_of(e, "items")) {
    // Names are joined raw and escaped once when the row is returned; escaping here too would
    // escape them twice. The `first` flag decides the comma, so an item with an empty check name
    // still keeps its place.
    checks += (first ? "" : ", ") + std::string(text_of(item, "check"));
    first = false;
  }
  const auto holder = holder_of(e);
  std::string since, alive;
  if (holder) {
    // `claimed_at` is used only when `since` holds no count.
    const auto at = count_of(e, "since") ? count_of(e, "since") : count_of(e, "claimed_at");
    since = "held " + format_ago(at.value_or(0), now);
    // Without a heard age `last` stays empty, so a claim that is not stale gets a blank text
    // rather than an invented time.
    const auto heard = claim_heard_age(e, agents, now);
    const std::string last = heard ? "last heard " + format_secs_short(*heard) + " ago" : std::string();
    // Staleness is a flag on the entry and is not worked out here from `due`, which only adds to
    // the text when present.
    if (flag_of(e, "stale")) {
      const auto due = count_of(e, "due");
      alive = chip_html("red", "stale") + " <span class=why>" + html_escape(last) +
              (due ? html_escape(" · due " + format_ago(*due, now) + " with no report") : std::string()) + "</span>";
    } else {
      alive = "<span class=why>" + html_escape(last) + "</span>";
    }
  } else {
    since = "waiting " + format_secs_short(age_of(e, now));
    alive = "<span class=why>" + html_escape(claim_why_text(e)) + "</span>";
  }
  // Only `rebase` shows as a conflict; any other kind that reaches this table shows as red. Chips
  // and the cells built above are already HTML, so only the plain texts are escaped here.
  return {change,
          text_of(e, "kind") == "rebase" ? chip_html("wait", "conflict") : chip_html("red", "red"),
          html_escape(checks),
          held_by_cell(e),
          html_escape(since),
          alive,
          std::to_string(list_of(e, "attempts").size()),
          blocks_cell(e)};
}

// Draws the default tab from top to bottom. `reds` points into the work answer held by work_page,
// which has to outlive this call.
std::string reds_tab(const PageCtx& ctx, const nlohmann::json& query, const std::vector<const Json*>& reds,
                     const Json& agents) {
  const bool maintainer = role_level(ctx.scopes) == 2;
  std::string out;
  // a-c. The backlog, for maintainers.
  Json health;
  if (auto h = ctx.call("health", Json::object())) health = std::move(*h);
  const Json& backlog = object_of(health, "claim_backlog");
  // Without a backlog object the figures below are worked out from `reds` instead.
  const bool has_backlog = member(health, "claim_backlog") && member(health, "claim_backlog")->is_object();
  if (maintainer) {
    const std::vector<const Json*> waiting = unclaimed_items(reds);
    // An empty `attempts` list is what counts as never claimed.
    const auto never = std::count_if(waiting.begin(), waiting.end(),
                                     [](const Json* e) { return list_of(*e, "attempts").empty(); });
    size_t stale = 0;
    // A set, so a host holding several items counts once: holders a, a and b give 2.
    std::set<std::string> holders;
    for (const Json* e : reds) {
      if (auto h = holder_of(*e)) holders.insert(*h);
      if (flag_of(*e, "stale")) ++stale;
    }
    // The backlog's host list wins whenever it is an array, even an empty one; the distinct
    // holders are only the fallback.
    const uint64_t hosts = member(backlog, "hosts") && member(backlog, "hosts")->is_array() ? list_of(backlog, "hosts").size()
                                                                                            : holders.size();
    std::vector<Kpi> figures;
    // Starts as the count from `reds` and is replaced by the backlog's when there is one. The Held
    // figure below does not follow it: with 10 items of which 4 are unclaimed it shows 6, whatever
    // the backlog says.
    uint64_t waiting_value = waiting.size();
    std::string sub = fmt::format("nobody holds them · {} never claimed", never);
    if (has_backlog) {
      waiting_value = count_of(backlog, "unclaimed").value_or(0);
      sub = fmt::format("for an agent host · p50 age {} · {} past the normal {}",
                        format_secs_short(count_of(backlog, "p50_age_secs").value_or(0)),
                        count_of(backlog, "past_normal").value_or(0),
                        format_secs_short(count_of(backlog, "normal_secs").value_or(0)));
    }
    // Without a backlog this becomes the largest age among the unclaimed items: ages 30, 90 and 60
    // give 90.
    uint64_t oldest = 0;
    if (has_backlog) oldest = count_of(backlog, "oldest_secs").value_or(0);
    else
      for (const Json* e : waiting) oldest = std::max(oldest, age_of(*e, ctx.now));
    figures.push_back({"Waiting", std::to_string(waiting_value), html_escape(sub), true});
    // Tests the waiting count and not the age, so an item raised this very second still shows its
    // age and only an empty queue shows the dash.
    figures.push_back({"Oldest waiting", waiting_value == 0 ? std::string("—") : format_secs_short(oldest),
                       fmt::format("{} items in all", reds.size()), false});
    figures.push_back({"Held", std::to_string(reds.size() - waiting.size()),
                       stale == 0 ? std::string("by an agent host now · none stale")
                                  : fmt::format("by an agent host now · <b>{} stale</b>", stale),
                       false});
    figures.push_back({"Hosts taking work", std::to_string(hosts), "asked for work or reported within the claim lease", false});
    out += kpi_row(figures);
    // An empty object is skipped too, or the paragraph would announce reasons and give none.
    if (const Json* why = member(backlog, "why"); why && why->is_object() && !why->empty()) {
      std::vector<std::pair<std::string, uint64_t>> reasons;
      // A reason whose value is not a count is kept with 0, so it still shows.
      for (auto it = why->begin(); it != why->end(); ++it) reasons.emplace_back(it.key(), as_count(it.value()).value_or(0));
      name_tally_order(reasons);
      std::string text;
      // Reasons x and y with counts 3 and 1, in that order, read "x (3); y (1)". The text is
      // escaped as a whole after joining.
      for (const auto& [reason, n] : reasons) text += fmt::format("{}{} ({})", text.empty() ? "" : "; ", reason, n);
      out += "<p class=dim>Why nobody holds them: " + html_escape(text) + ".</p>";
    }
  }
  // d-e. The viewer's changes and the filter chips.
  std::vector<std::pair<std::string, std::string>> mine;
  // These (repo, from) pairs are what the "yours" filter compares with. If the call fails the list
  // stays empty and "yours" matches nothing.
  if (auto my = ctx.call("my_work", Json::object()))
    for (const auto& m : list_of(*my, "moves")) mine.emplace_back(text_of(m, "repo"), text_of(m, "from"));
  std::string show(text_of(query, "show"));
  // An empty or unknown `show` falls back by role: all items for a maintainer, the viewer's own
  // for anyone else. As `show` is then one of the kShows keys, exactly one chip is marked as
  // current.
  if (std::none_of(kShows.begin(), kShows.end(), [&](const Choice& c) { return c.key == show; }))
    show = maintainer ? "all" : "yours";
  out += "<div class=ledger><div class=cars>";
  for (const auto& c : kShows) {
    // Counted over all of `reds` and not over the chosen filter, so the chips keep their numbers
    // as the viewer moves between them.
    const auto n = std::count_if(reds.begin(), reds.end(), [&](const Json* e) { return work_filter_matches(c.key, *e, mine); });
    const bool on = c.key == show;
    out += fmt::format("<a class=\"car{}\" href=\"/work?show={}\"{}>{} <b>{}</b></a>", on ? " front" : "", c.key,
                       on ? " aria-current=true" : "", c.label, n);
  }
  out += "</div></div>";
  // f-h. The table.
  Json moves;
  if (auto m = ctx.call("moves", Json::object())) moves = std::move(*m);
  std::vector<const Json*> shown;
  for (const Json* e : reds)
    if (work_filter_matches(show, *e, mine)) shown.push_back(e);
  // Age order applies only when no shown entry has a `blocks` count; if even one has, the order of
  // the work answer stands.
  if (std::none_of(shown.begin(), shown.end(), [](const Json* e) { return count_of(*e, "blocks").has_value(); }))
    std::stable_sort(shown.begin(), shown.end(), [](const Json* a, const Json* b) { return work_age_order(*a, *b); });
  // Has to run last and be stable: it lifts stale claims to the top and keeps the order within
  // both groups. A, B (stale), C, D (stale) becomes B, D, A, C.
  std::stable_sort(shown.begin(), shown.end(), [](const Json* a, const Json* b) { return stale_first_order(*a, *b); });
  const std::vector<LedgerRow> rows = work_item_rows(shown, moves, agents, ctx.now);
  const std::string empty = show == "yours"   ? "No red or conflict of yours is waiting for work."
                            : show == "stale" ? "No claim has gone stale."
                                              : "No work is out.";
  out += ledger_table("Reds and conflicts, and who has each",
                      {{"Change", "", false, false},
                       {"Kind", "", false, false},
                       {"Checks", "", false, true},
                       {"Held by", "", false, false},
                       {"Since", "", false, false},
                       {"Alive, or why nobody has it", "", false, false},
                       {"Attempts", "", true, false},
                       {"Blocks", "", true, true}},
                      rows, empty);
  return out;
}

// Takes the list by value because it sorts the pointers; the caller's list keeps its order. Issues
// that compare as equal stay in the order of the work answer.
std::string issues_tab(std::vector<const Json*> issues, uint64_t now) {
  std::stable_sort(issues.begin(), issues.end(), [](const Json* a, const Json* b) { return issue_order(*a, *b); });
  const std::vector<LedgerRow> rows = issue_rows(issues, now);
  return ledger_table("Issues taken as work, and who has each",
                      {{"Issue", "", false, false},
                       {"Held by", "", false, false},
                       {"Since, or why nobody has it", "", false, false},
                       {"Open for", "", true, false},
                       {"PR", "", false, false},
                       {"Blocks", "", true, true}},
                      rows, "No issue is open as work.");
}

std::string agents_table(const std::vector<LedgerRow>& rows) {
  return ledger_table("Agent hosts that call this tenant",
                      {{"Agent host", "", false, false},
                       {"Last heard", "", false, false},
                       {"Holds", "", false, false},
                       {"Stale claims", "", true, false},
                       {"Calls", "", true, true},
                       {"Last operation", "", false, true},
                       {"First seen", "", true, true}},
                      rows,
                      "No agent host has called this tenant yet. Halvorix hosts no AI: an agent host is the customer's "
                      "own machine, joined with a join token from Settings, Members.");
}

}  // namespace detail_work_page

std::vector<LedgerRow> work_item_rows(const std::vector<const nlohmann::json*>& reds, const nlohmann::json& moves,
                                      const nlohmann::json& agents, uint64_t now) {
  std::vector<LedgerRow> rows;
  for (const Json* e : reds) rows.push_back(detail_work_page::red_work_row(*e, moves, agents, now));
  return rows;
}

// Makes the six cells for the columns in issues_tab, which has sorted the issues before the call.
std::vector<LedgerRow> issue_rows(const std::vector<const nlohmann::json*>& issues, uint64_t now) {
  namespace d = detail_work_page;
  std::vector<LedgerRow> rows;
  for (const Json* e : issues) {
    const uint64_t n = count_of(*e, "issue").value_or(0);
    std::string issue = fmt::format("<span class=pr>#{}</span>", n);
    // Only a web address is linked: a `javascript:` one shows unlinked.
    if (auto href = outside_href(text_of(*e, "url"))) issue = fmt::format("<a class=pr href=\"{}\">#{}</a>", *href, n);
    issue += " " + html_escape(text_of(*e, "title")) + "<br><span class=dim>" + html_escape(text_of(*e, "repo")) +
             "</span>" + (flag_of(*e, "first") ? " " + chip_html("red", "priority") : std::string());
    std::string since;
    if (d::holder_of(*e)) {
      // A claim with no `since` leaves this cell empty; the holder is still named in the cell
      // before it.
      if (auto at = count_of(*e, "since")) since = html_escape("held " + format_ago(*at, now));
    } else {
      since = "<span class=why>" + html_escape(text_of(*e, "why")) + "</span>";
    }
    std::string pr = "<span class=dim>none yet</span>";
    // The link needs the branch name, so a change without `from` shows its number as plain text:
    // 12 gives "#12" either way, linked or not.
    if (auto change = count_of(*e, "change"))
      pr = text_of(*e, "from").empty()
               ? fmt::format("#{}", *change)
               : fmt::format("<a class=plain href=\"{}\">#{}</a>", move_link(text_of(*e, "repo"), text_of(*e, "from")),
                             *change);
    rows.push_back({issue, d::held_by_cell(*e), since,
                    html_escape(format_secs_short(count_of(*e, "age_secs").value_or(0))), pr, d::blocks_cell(*e)});
  }
  return rows;
}

// A name need not have an agent record, since agent_hosts_table also passes holders known only
// from their claims. `agent` then stays null, and the row shows "never called", 0 calls and no
// last operation, but still lists what the name holds.
std::vector<LedgerRow> agent_rows(const std::vector<std::string>& names, const nlohmann::json& agents,
                                  const std::vector<const nlohmann::json*>& reds, uint64_t now) {
  std::vector<LedgerRow> rows;
  for (const std::string& name : names) {
    const Json* agent = nullptr;
    // The first record with this name wins, so a second one under the same name is not read.
    for (const auto& a : items(agents))
      if (const Json* who = member(a, "who"); who && who->is_string() && as_text(*who) == name) {
        agent = &a;
        break;
      }
    const std::vector<const Json*> held = claims_of(reds, name);
    const auto stale = std::count_if(held.begin(), held.end(), [](const Json* e) { return flag_of(*e, "stale"); });
    const uint64_t last = agent ? count_of(*agent, "last").value_or(0) : 0;
    // A `last` of 0, which a missing one also becomes, means no call was heard. A time ahead of
    // `now` counts as 0 seconds, which keeps the unsigned difference from wrapping.
    const std::string heard = last != 0 ? format_secs_short(last > now ? 0 : now - last) + " ago" : "never called";
    std::string holds;
    for (const Json* e : held)
      holds += (holds.empty() ? "" : ", ") + fmt::format("{} {}", text_of(*e, "repo"), text_of(*e, "from"));
    // One stale claim is enough for the red chip, however recently the host was heard: the chip is
    // about its claims, not its calls.
    rows.push_back({"<b>" + html_escape(name) + "</b>",
                    stale == 0 ? html_escape(heard) : chip_html("red", "stale") + " " + html_escape(heard),
                    held.empty() ? std::string("<span class=dim>nothing</span>") : html_escape(holds),
                    std::to_string(stale),
                    std::to_string(agent ? count_of(*agent, "calls").value_or(0) : 0),
                    agent ? "<code>" + html_escape(text_of(*agent, "last_op")) + "</code>" : std::string(),
                    html_escape(format_ago(agent ? count_of(*agent, "first").value_or(0) : 0, now))});
  }
  return rows;
}

std::string agent_hosts_table(const std::vector<const nlohmann::json*>& reds, const nlohmann::json& agents, uint64_t now) {
  std::vector<std::string> names;
  for (const auto& a : items(agents)) names.emplace_back(text_of(a, "who"));
  // The search through `names` also covers holders added by this loop, so two reds held by the
  // same unlisted host give one row.
  for (const Json* e : reds)
    if (auto h = claim_holder(*e); h && std::find(names.begin(), names.end(), *h) == names.end()) names.push_back(*h);
  return detail_work_page::agents_table(agent_rows(names, agents, reds, now));
}

// A missing count is taken as 0. An issue that blocks 2 and has been open 10 seconds goes before
// one that blocks 1 and has been open 500; a prioritized issue goes before both.
bool issue_order(const nlohmann::json& a, const nlohmann::json& b) {
  if (flag_of(a, "first") != flag_of(b, "first")) return flag_of(a, "first");
  const uint64_t ba = count_of(a, "blocks").value_or(0), bb = count_of(b, "blocks").value_or(0);
  if (ba != bb) return ba > bb;
  return count_of(a, "age_secs").value_or(0) > count_of(b, "age_secs").value_or(0);
}

// A missing `at` counts as 0 and so sorts as the oldest.
bool work_age_order(const nlohmann::json& a, const nlohmann::json& b) {
  return count_of(a, "at").value_or(0) < count_of(b, "at").value_or(0);
}

// Two stale entries compare as equal, as a sort comparator requires; testing `a` alone would put
// each of them before the other.
bool stale_first_order(const nlohmann::json& a, const nlohmann::json& b) { return flag_of(a, "stale") && !flag_of(b, "stale"); }

bool work_filter_matches(std::string_view filter, const nlohmann::json& entry,
                         const std::vector<std::pair<std::string, std::string>>& mine) {
  namespace d = detail_work_page;
  // Repo and branch both have to match, since two repos can have a branch of the same name.
  if (filter == "yours")
    return std::find(mine.begin(), mine.end(),
                     std::pair{std::string(text_of(entry, "repo")), std::string(text_of(entry, "from"))}) != mine.end();
  if (filter == "stale") return flag_of(entry, "stale");
  if (filter == "held") return d::holder_of(entry).has_value();
  if (filter == "unclaimed") return !d::holder_of(entry).has_value();
  return true;
}

std::string work_page(const PageCtx& ctx, const nlohmann::json& query, bool posted) {
  namespace d = detail_work_page;
  std::string tab(text_of(query, "tab"));
  // A posted answer belongs to the questions tab whatever the query says, and questions_section
  // gets `posted` along with the fields.
  if (posted) tab = "questions";
  else if (tab != "issues" && tab != "questions" && tab != "agents") tab.clear();
  std::string body = main_head("Work",
                               "Each red and conflict, and each issue taken as work: who has it and since when, or why "
                               "nobody does; the questions agents asked; the agent hosts.",
                               "");
  body += "<div class=ledger><div class=cars>";
  for (const auto& t : d::kTabs) {
    const bool on = t.key == tab;
    body += fmt::format("<a class=\"car{}\" href=\"{}\"{}>{}</a>", on ? " front" : "", t.href,
                        on ? " aria-current=page" : "", t.label);
  }
  body += "</div></div><div class=spacer></div>";
  // This tab does without the work call, so it still opens when that call fails.
  if (tab == "questions") {
    body += questions_section(ctx, query, posted);
  } else if (auto work = ctx.call("work", Json::object()); !work) {
    body += err_paragraph(op_error_text(work.error()));
  } else {
    // These point into `*work`, which lives until the end of this if chain; they must not be kept
    // beyond it.
    std::vector<const Json*> issues, reds;
    // Anything not marked as an issue goes with the reds, a kind unknown here included.
    for (const auto& e : items(*work)) (text_of(e, "kind") == "issue" ? issues : reds).push_back(&e);
    if (tab == "issues") {
      body += d::issues_tab(issues, ctx.now);
    } else {
      // A failed `agents` counts as no agent.
      Json agents = Json::array();
      if (auto a = ctx.call("agents", Json::object()); a && a->is_array()) agents = std::move(*a);
      body += tab == "agents" ? agent_hosts_table(reds, agents, ctx.now) : d::reds_tab(ctx, query, reds, agents);
    }
  }
  return project_page_shell(ctx, NavId::work, "Work", std::nullopt, body);
}

}  // namespace halvorix::ui
