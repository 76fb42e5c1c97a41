// The front page's "Needs you": what needs a person by kind, with how many
// are the visitor's, and the visitor's own changes in trouble one by one,
// each with what to do and who holds its work item.

#include <fmt/core.h>

#include "ui/changes/wait_sentence.hpp"
#include "ui/front/front_parts.hpp"
#include "ui/rows.hpp"
#include "ui/widgets/event_kinds.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/row_makers.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_front_needs {

// Two entries are the same change when both repo and from agree. A key missing from both counts as
// agreement, one missing from a single side does not. holder_text, work_card_title and
// needs_section rely on this to join lists that share no other id.
bool same_change(const nlohmann::json& a, const nlohmann::json& b) {
  const Json* ra = member(a, "repo");
  const Json* rb = member(b, "repo");
  const Json* fa = member(a, "from");
  const Json* fb = member(b, "from");
  const auto eq = [](const Json* x, const Json* y) { return (!x && !y) || (x && y && *x == *y); };
  return eq(ra, rb) && eq(fa, fb);
}

const nlohmann::json& my_work_of(const FrontData& data) {
  // The function returns a reference, so the fallback must be static; a local object would be gone
  // by the time the caller reads it.
  static const nlohmann::json none = nlohmann::json::object();
  return data.my_work ? *data.my_work : none;
}

// Who holds the change's work item, and since when.
std::pair<std::string, std::string> holder_text(const FrontData& data, const nlohmann::json& move) {
  // The first work item for this change decides. A string holder wins over claimed_by, and with
  // neither, the item's why explains the gap. Both returned strings are plain text, which
  // alarm_card escapes.
  if (data.work)
    for (const auto& item : items(*data.work)) {
      if (!same_change(item, move)) continue;
      const auto at = count_of(item, "at");
      // The age comes from the item's at and accompanies each of the answers below, including the
      // one where nobody holds it.
      const std::string age = at ? format_ago(*at, data.now) : std::string();
      const Json* holder = member(item, "holder");
      const Json* claimed = member(item, "claimed_by");
      if (holder && holder->is_string()) return {std::string(as_text(*holder)) + " has it", age};
      if (claimed && claimed->is_string()) return {std::string(as_text(*claimed)) + " has it", age};
      const Json* why = member(item, "why");
      if (why && why->is_string()) return {"nobody holds it: " + std::string(as_text(*why)), age};
      return {"nobody holds it", age};
    }
  return {"no work item: nobody has been asked", ""};
}

bool is_mine(const FrontData& data, const nlohmann::json& move) {
  // The set holds pairs of owned strings, so the two views are copied to form a key for the
  // lookup.
  return data.mine.contains({std::string(text_of(move, "repo")), std::string(text_of(move, "from"))});
}

}  // namespace detail_front_needs

std::vector<LedgerRow> needs_kind_row(const std::vector<NeedRecord>& needs) {
  std::vector<LedgerRow> rows;
  for (const auto& n : needs) {
    // Kinds with nothing in them are dropped, and needs_section depends on that: no rows at all is
    // how it knows that nothing needs a person.
    if (n.total == 0) continue;
    rows.push_back({"<a href=\"" + n.link + "\">" + html_escape(n.label) + "</a>", std::to_string(n.total),
                    n.yours ? std::to_string(*n.yours) : std::string("—")});
  }
  return rows;
}

// Prefers the line of the matching work item and falls back to the move's why. The search stops at
// the first match even if that item has no usable line. The result is unescaped, since alarm_card
// does that.
std::string work_card_title(const nlohmann::json& my_work, const nlohmann::json& move) {
  for (const auto& item : list_of(my_work, "items"))
    if (detail_front_needs::same_change(item, move)) {
      const Json* line = member(item, "line");
      if (line && line->is_string()) return std::string(as_text(*line));
      break;
    }
  return std::string(text_of(move, "why"));
}

// Lists the alarms raised for this change, one piece of markup for each, so two alarms of one name
// give two pieces. A name with a known sentence shows the sentence and the name, and an unknown
// one shows just the name.
std::vector<std::string> alarm_kind_item(const nlohmann::json& alarms, const nlohmann::json& move) {
  std::vector<std::string> out;
  const ChangeKey key{std::string(text_of(move, "repo")), std::string(text_of(move, "from"))};
  for (const auto& a : items(alarms)) {
    if (alarm_change_key(a) != key) continue;
    const std::string_view name = text_of(a, "name");
    if (auto text = event_kind_text(name))
      out.push_back(html_escape(*text) + " <code>" + html_escape(name) + "</code>");
    else
      out.push_back("<code>" + html_escape(name) + "</code>");
  }
  return out;
}

// The shared layout for all the cards below. kind picks the chip's look, while its words come from
// the move's state. title and next arrive as plain text and are escaped here, so callers must not
// escape them first.
std::string alarm_card(const FrontData& data, std::string_view kind, const nlohmann::json& move,
                       std::string_view title, std::string_view next) {
  const auto [holder, age] = detail_front_needs::holder_text(data, move);
  static const nlohmann::json none = nlohmann::json::array();
  const auto kinds = alarm_kind_item(data.alarms ? *data.alarms : none, move);
  std::string about;
  // The first piece is set off from the holder by a dot and later ones by a space. They are
  // already markup from alarm_kind_item and go in unescaped.
  for (const auto& k : kinds) about += (about.empty() ? " · " : " ") + k;
  return fmt::format("<div class=alarm>{}<div>{}<p>{} {}</p><p class=dim>{}{}</p></div><span class=when>{}</span></div>",
                     chip_html(kind, text_of(move, "state")), change_cell(move), html_escape(title),
                     html_escape(next), html_escape(holder), about, html_escape(age));
}

std::vector<std::string> red_change_card(const FrontData& data, const std::vector<const nlohmann::json*>& mine) {
  std::vector<std::string> out;
  for (const auto* m : mine)
    if (text_of(*m, "state") == "red")
      out.push_back(alarm_card(data, "red", *m, work_card_title(detail_front_needs::my_work_of(data), *m),
                               "Fix it, or let the agent that holds it."));
  return out;
}

// Uses the red chip just as a failed change does. The difference is in the advice, which names the
// branch in to that the change has to catch up with.
std::vector<std::string> conflict_change_card(const FrontData& data, const std::vector<const nlohmann::json*>& mine) {
  std::vector<std::string> out;
  for (const auto* m : mine)
    if (text_of(*m, "state") == "conflict")
      out.push_back(alarm_card(data, "red", *m, work_card_title(detail_front_needs::my_work_of(data), *m),
                               fmt::format("Bring it up to date with {}.", text_of(*m, "to"))));
  return out;
}

std::vector<std::string> approval_change_card(const FrontData& data, const std::vector<const nlohmann::json*>& mine) {
  std::vector<std::string> out;
  for (const auto* m : mine) {
    // Chosen by what the change waits on and not by its state, unlike the red and conflict cards.
    if (text_in(*m, "wait", "on") != "approval") continue;
    const auto text = approval_wait_text(*m, data.now);
    const Json* approval = member(object_of(*m, "wait"), "approval");
    // The card that sends the visitor to the change's page needs both a ready sentence and an
    // approval object. Otherwise the approval is given on the forge, and the title comes from the
    // wait's detail or, if that is empty, from why.
    if (text && approval && approval->is_object()) {
      out.push_back(alarm_card(data, "wait", *m, *text + ".", "Approve it on its page."));
    } else {
      std::string title(text_in(*m, "wait", "detail"));
      if (title.empty()) title = text_of(*m, "why");
      out.push_back(alarm_card(data, "wait", *m, title, "A reviewer approves it on the forge."));
    }
  }
  return out;
}

// Produces two independent parts: the table of counts by kind, then the visitor's own cards. If
// the moves list fails, its error takes the table's place and the cards are still attempted.
std::string needs_section(const FrontData& data, const Result<nlohmann::json>& questions) {
  namespace d = detail_front_needs;
  std::string out;
  if (!data.moves) {
    out += err_paragraph(op_error_text(data.moves.error()));
  } else {
    const auto count = [&](auto test) {
      NeedRecord n;
      // Set to zero up front so these kinds show "0" when none is the visitor's, and not the dash
      // meant for kinds without an owner.
      n.yours = 0;
      for (const auto& m : items(*data.moves))
        if (test(m)) {
          ++n.total;
          if (d::is_mine(data, m)) ++*n.yours;
        }
      return n;
    };
    std::vector<NeedRecord> needs;
    // Each group makes its own pass over all the moves, so a move that satisfies two groups' tests
    // is counted in both rows.
    for (const auto& group : front_change_groups()) {
      NeedRecord n = count(group.holds);
      n.label = group.label, n.link = group.link;
      needs.push_back(std::move(n));
    }
    uint64_t open = 0;
    if (questions)
      for (const auto& q : items(*questions))
        if (!present(q, "ruling")) ++open;
    // A question counts as open until it has a ruling. This second figure comes ready-made from
    // the health data instead of being counted here.
    const uint64_t unclaimed =
        data.health ? count_in(*data.health, "claim_backlog", "unclaimed").value_or(0) : uint64_t{0};
    // These three kinds have no count for the visitor, so they pass no value and their last column
    // shows a dash.
    needs.push_back({"Open questions", "/work", open, std::nullopt});
    needs.push_back({"Work items nobody holds", "/work?tab=agents", unclaimed, std::nullopt});
    needs.push_back({"Alarms for developers", "#alarms", data.developer_alarms.size(), std::nullopt});
    const auto rows = needs_kind_row(needs);
    if (rows.empty())
      out += "<div class=ledger><div class=alarm>" + chip_html("green", "clear") +
             "<div><b>Nothing needs you.</b></div><span></span></div></div>";
    else
      out += ledger_table("What needs a person, by kind",
                          {{"Needs", "", false, false}, {"All", "", true, false}, {"Yours", "", true, false}}, rows, "");
  }
  // The table built so far is kept and the error follows it, since only the cards depend on this
  // data.
  if (!data.my_work) return out + err_paragraph(op_error_text(data.my_work.error()));
  static const nlohmann::json no_moves = nlohmann::json::array();
  std::vector<const nlohmann::json*> mine;
  for (const auto& m : list_of(*data.my_work, "moves")) {
    const nlohmann::json* current = &m;
    if (data.moves)
      for (const auto& other : items(*data.moves))
        if (d::same_change(other, m)) {
          current = &other;
          break;
        }
    mine.push_back(current);
  }
  // The order here is the order on the page. The labels also serve as headings, and each group's
  // count is the number of its cards.
  const std::pair<std::string_view, std::vector<std::string>> groups[] = {
      {"Red", red_change_card(data, mine)},
      {"Conflict", conflict_change_card(data, mine)},
      {"Waiting for an approval", approval_change_card(data, mine)},
  };
  size_t total = 0;
  for (const auto& [label, cards] : groups) total += cards.size();
  // With no cards the fold is left out entirely, so no empty heading appears.
  if (total == 0) return out;
  out += fmt::format("<details{}><summary class=fold>Yours, one by one · {}</summary><div class=ledger>",
                     total <= 10 ? " open" : "", total);
  for (const auto& [label, cards] : groups) {
    if (cards.empty()) continue;
    out += fmt::format("<div class=cars><span class=label>{} · {}</span></div>", html_escape(label), cards.size());
    for (const auto& c : cards) out += c;
  }
  out += "</div></details>";
  return out;
}

}  // namespace halvorix::ui
