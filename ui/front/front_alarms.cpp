// The front page's alarms: the rule that splits them between the developers
// and the install's operator, their rows grouped by kind, and the shadow
// report of repos checked beside another CI.

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "ui/front/front_parts.hpp"
#include "ui/widgets/event_kinds.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/row_makers.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/text.hpp"
#include "ui/widgets/list_ops.hpp"

namespace halvorix::ui {

namespace detail_front_alarms {

// The subject of one alarm: a link to its change's page, or the bold text.
std::string subject_of(const nlohmann::json& alarm) {
  // The link needs both a key and a `change` object. An alarm whose key was only read out of its
  // subject text stays bold, without a link.
  const std::string subject = html_escape(text_of(alarm, "subject"));
  const Json* change = member(alarm, "change");
  if (auto key = alarm_change_key(alarm); key && change && change->is_object())
    return "<a href=\"" + move_link(key->first, key->second) + "\">" + subject + "</a>";
  return "<b>" + subject + "</b>";
}

// A kind with a known text shows that text with the raw name beside it; an unknown kind still
// shows its name, so no alarm loses its label.
std::string kind_label(std::string_view name) {
  if (auto text = event_kind_text(name)) return "<b>" + html_escape(*text) + "</b> <code>" + html_escape(name) + "</code>";
  return "<code>" + html_escape(name) + "</code>";
}

}  // namespace detail_front_alarms

// Prefers the repo and branch of the `change` object, and falls back to the subject when either is
// not a string. The subject must be two words split by one space, the first with a slash:
// "acme/api fix-login" gives acme/api and fix-login, while "disk nearly full" gives nothing
// because "disk" has no slash.
std::optional<ChangeKey> alarm_change_key(const nlohmann::json& alarm) {
  const nlohmann::json& change = object_of(alarm, "change");
  const Json* repo = member(change, "repo");
  const Json* branch = member(change, "branch");
  if (repo && repo->is_string() && branch && branch->is_string())
    return ChangeKey{std::string(as_text(*repo)), std::string(as_text(*branch))};
  const std::string_view subject = text_of(alarm, "subject");
  const size_t space = subject.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view before = subject.substr(0, space), after = subject.substr(space + 1);
  if (before.empty() || before.find('/') == std::string_view::npos || after.find(' ') != std::string_view::npos)
    return std::nullopt;
  return ChangeKey{std::string(before), std::string(after)};
}

// A string `audience` settles it alone: "operator" hides the alarm from developers and any other
// value shows it, whoever owns the change. Without one, the alarm is shown only if its change can
// be named and is in `mine`, so an alarm about no change goes to the operator.
bool alarm_is_hidden(const nlohmann::json& alarm, const MyChangeSet& mine) {
  if (const Json* audience = member(alarm, "audience"); audience && audience->is_string())
    return as_text(*audience) == "operator";
  const auto key = alarm_change_key(alarm);
  return !key || !mine.contains(*key);
}

// Together with install_alarms this splits the list in two: both use the same test, so with the
// same `mine` each alarm lands in exactly one of them. The pointers refer into `alarms`, which
// must outlive the result, and keep its order.
std::vector<const nlohmann::json*> developer_alarms(const nlohmann::json& alarms, const MyChangeSet& mine) {
  std::vector<const nlohmann::json*> out;
  for (const auto& a : items(alarms))
    if (!alarm_is_hidden(a, mine)) out.push_back(&a);
  return out;
}

std::vector<const nlohmann::json*> install_alarms(const nlohmann::json& alarms, const MyChangeSet& mine) {
  std::vector<const nlohmann::json*> out;
  for (const auto& a : items(alarms))
    if (alarm_is_hidden(a, mine)) out.push_back(&a);
  return out;
}

void alarm_group_lines(const std::vector<const nlohmann::json*>& alarms, std::string& out) {
  for (const auto* a : alarms)
    out += "<p>" + detail_front_alarms::subject_of(*a) + " · " + html_escape(text_of(*a, "detail")) + "</p>";
}

std::string alarm_rows(const std::vector<const nlohmann::json*>& alarms, uint64_t now) {
  namespace d = detail_front_alarms;
  // A vector of pairs keeps the groups sortable by size, which a map keyed by name would not
  // allow.
  std::vector<std::pair<std::string, std::vector<const nlohmann::json*>>> groups;
  for (const auto* a : alarms) {
    const std::string name(text_of(*a, "name"));
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == name; });
    if (g == groups.end()) {
      groups.emplace_back(name, std::vector<const nlohmann::json*>{});
      // Adding to the vector can move its elements and leaves the old end iterator invalid, so g
      // is taken again before use.
      g = groups.end() - 1;
    }
    g->second.push_back(a);
  }
  // The largest group comes first, and equal sizes go by name. Names are unique among groups, so
  // the order does not depend on how the alarms arrived.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
    if (a.second.size() != b.second.size()) return a.second.size() > b.second.size();
    return a.first < b.first;
  });
  std::string out;
  for (const auto& [name, group] : groups) {
    const size_t n = group.size();
    // A group exists only once an alarm is put in it, so front() is always there.
    const nlohmann::json* latest = group.front();
    uint64_t latest_since = count_of(*latest, "since").value_or(0);
    std::optional<uint64_t> first_since;
    for (const auto* a : group) {
      const auto since = count_of(*a, "since");
      // The latest alarm supplies the detail text and the earliest supplies the "since" time. Ties
      // go to the later entry, and a missing time counts as 0 here but is left out of the
      // earliest: for times 100, none, 250 and 250, the fourth is the latest and the first time is
      // 100.
      if (since.value_or(0) >= latest_since) {
        latest = a;
        latest_since = since.value_or(0);
      }
      if (since) first_since = std::min(first_since.value_or(*since), *since);
    }
    std::string list;
    // A single alarm names its subject in the heading line, so only larger groups get the count
    // and the fold that lists their members.
    if (n != 1) {
      std::string lines;
      alarm_group_lines(group, lines);
      list = fmt::format("<details><summary class=pointer>Each of the {}</summary>{}</details>", n, lines);
    }
    out += fmt::format("<div class=alarm>{}<div>{}{}{}<p>{}</p>{}</div><span class=when>{}</span></div>",
                       chip_html(name.ends_with(".warn") ? "wait" : "red", "alarm"), d::kind_label(name),
                       n != 1 ? fmt::format(" × {}", n) : std::string(),
                       n == 1 ? " on " + d::subject_of(*group.front()) : std::string(),
                       html_escape(text_of(*latest, "detail")), list,
                       first_since ? html_escape("since " + format_ago(*first_since, now)) : std::string());
  }
  return out;
}

std::string alarms_section(const FrontData& data) {
  std::string out = data.developer_alarms.empty()
                        ? std::string("<div class=ledger><p class=empty>No alarm for developers.</p></div>")
                        : "<div class=ledger>" + alarm_rows(data.developer_alarms, data.now) + "</div>";
  // The install's alarms are added only when data.manager is set, and stay folded under a count.
  // The set removes repeated names, so five alarms of two kinds read as "5 in 2 kinds".
  if (data.manager && !data.operator_alarms.empty()) {
    std::set<std::string> kinds;
    for (const auto* a : data.operator_alarms) kinds.emplace(text_of(*a, "name"));
    out += fmt::format(
        "<details><summary class=fold>The install&#39;s alarms · {} in {} kind{}</summary><div "
        "class=ledger>{}</div></details>",
        data.operator_alarms.size(), kinds.size(), kinds.size() == 1 ? "" : "s",
        alarm_rows(data.operator_alarms, data.now));
  }
  return out;
}

// Asks for the repos first and then makes one `shadow` call for each shadowed one. If the first
// call fails or no repo is shadowed, the result is empty and the section has no heading.
std::string shadow_section(const PageCtx& ctx) {
  auto repos = ctx.call("repos");
  if (!repos) return {};
  std::vector<std::string> shadowed;
  for (const auto* r : shadow_entries(*repos)) shadowed.emplace_back(text_of(*r, "repo"));
  if (shadowed.empty()) return {};
  std::string out = panel_head("Shadow");
  for (const auto& name : shadowed) {
    auto answer = ctx.call("shadow", nlohmann::json{{"repo", name}});
    if (!answer) {
      // One repo's failure is shown in its place and the loop goes on, so the others still get
      // their line.
      out += err_paragraph(op_error_text(answer.error()));
      continue;
    }
    std::string differences;
    size_t listed = 0;
    for (const auto& c : list_of(*answer, "comparisons")) {
      // At most ten disagreements are written out. Agreeing comparisons are skipped without
      // counting towards the ten, and the totals below come from the answer, so "differ" can be
      // larger than the number listed.
      if (listed == 10) break;
      if (shadow_agrees(c)) continue;
      // The separator depends on `listed`, which is still 0 for the first entry. The joined text
      // stays plain until it is escaped once below.
      differences += (listed ? "; " : "") + shadow_disagreement_line(c);
      ++listed;
    }
    out += fmt::format("<p class=dim><b>{}</b> against the other CI: {} compared, {} agree, {} differ.{}</p>",
                       html_escape(name), json_text(member(*answer, "compared")), json_text(member(*answer, "agree")),
                       json_text(member(*answer, "differ")),
                       differences.empty() ? std::string() : " " + html_escape(differences));
  }
  return out;
}

}  // namespace halvorix::ui
