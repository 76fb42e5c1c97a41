/*
 * Renders the questions tab: cards for what still waits for a ruling and a table of what is ruled.
 * questions_section sends a posted answer first and only then fetches the questions and moves. It
 * narrows the questions in steps, by ruling, by open move and by environment issue, and draws
 * cards from what remains. question_view reads a title, the work under way and answer options out
 * of the agent's free text. The splits pass pointers to the fetched JSON, so that JSON must stay
 * alive and unchanged until the page is built.
 */
#include "ui/work/questions.hpp"

#include <map>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/lists.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_questions {

// Splits at '\n' and drops one '\r' before it; the views point into `text`. A final newline yields
// a last empty line ("a\n" gives "a" and ""), and an empty text gives one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == text.size()) break;
    at = end + 1;
  }
  return out;
}

// Strips heading, list and quote marks first, then the bold asterisks that may follow them after a
// space: "## **Keep it?**" becomes "Keep it?". Without the second pass the closing asterisks would
// hide the question mark that question_view looks for at the end of a line.
std::string_view clean(std::string_view line) {
  line = ui_trim_text(line);
  while (!line.empty() && (line.front() == '#' || line.front() == '*' || line.front() == '+' || line.front() == '-' ||
                           line.front() == '>'))
    line.remove_prefix(1);
  line = ui_trim_text(line);
  while (!line.empty() && line.front() == '*') line.remove_prefix(1);
  while (!line.empty() && line.back() == '*') line.remove_suffix(1);
  return ui_trim_text(line);
}

// The item text after a list marker, or none for a line that is no item.
std::optional<std::string_view> item_of(std::string_view line) {
  line = trim_text_start(line);
  if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) return line.substr(2);
  size_t n = 0;
  while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
  // A number counts as a marker only with "." or ")" and a space after it: "12) rebase" gives
  // "rebase", while "1.5 seconds" is no item. The bound on n + 1 keeps both lookups inside the
  // line.
  if (n > 0 && n + 1 < line.size() && (line[n] == '.' || line[n] == ')') && line[n + 1] == ' ') return line.substr(n + 2);
  return std::nullopt;
}

std::string_view trim_trailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Sent as the ruling by the close button of an environment card, so closing one goes through the
// same answer operation as a real ruling.
constexpr std::string_view kNotARuling =
    "Not a ruling: the agent's own environment stopped it (its sandbox or permissions). Fix the agent host, then ask "
    "again if it still needs a decision.";

// Draws one card from the raw question and the view derived from it. `move` is null when the
// caller found no open move with the question's repo and `from`; those two are then shown as plain
// text without links or a state.
std::string question_card(const Json& q, const QuestionView& view, const Json* move, bool may_answer, uint64_t now) {
  const std::string id(text_of(q, "id"));
  std::string pr;
  if (move) {
    std::string number;
    const auto change = count_of(*move, "change");
    const std::string_view url = text_of(*move, "url");
    // The number becomes a link only when the move has a url too; without a `change` the card
    // shows no number at all.
    if (change && !url.empty()) number = fmt::format("<a href=\"{}\">#{}</a> ", html_escape(url), *change);
    else if (change) number = fmt::format("#{} ", *change);
    pr = fmt::format("{}<a href=\"{}\">{}</a> {}", number, move_link(text_of(*move, "repo"), text_of(*move, "from")),
                     move_span(text_of(*move, "from"), text_of(*move, "to")), state_chip(text_of(*move, "state")));
  } else {
    pr = fmt::format("{} {} <span class=dim>(no open PR)</span>", html_escape(text_of(q, "repo")),
                     html_escape(text_of(q, "from")));
  }
  std::string waited = "never";
  if (auto at = count_of(q, "at")) {
    waited = format_ago(*at, now);
    // The card prints "waiting" before this text, so the " ago" ending, four characters, is cut.
    if (waited.ends_with(" ago")) waited.resize(waited.size() - 4);
  }
  const std::string_view asker = text_of(q, "asked_by");
  std::string out = fmt::format(
      "<div class=\"q{}\"><div class=wi-id>{}<b>{}</b><span>{}{}</span><span>waiting {}</span><span>asked by "
      "{}</span></div>",
      view.env ? " env" : "", chip_html("wait", view.env ? "agent environment issue" : "needs a ruling"),
      html_escape(question_label(id)), pr, flag_of(q, "closed") ? " " + chip_html("wait", "closed") : "",
      html_escape(waited), html_escape(asker == "halvorix" ? std::string_view("Halvorix") : asker));
  if (!view.doing.empty()) out += "<p><span class=dim>Was doing:</span> " + html_escape(view.doing) + "</p>";
  out += "<h4>" + html_escape(view.title) + "</h4>";
  if (may_answer) {
    // Both forms post `id`, `do` and `ruling`, which questions_section reads. Here the clicked
    // button carries the ruling, so `do` has to be a hidden field; in the free-text form below the
    // textarea carries the ruling and the button carries `do`.
    std::string buttons;
    if (view.env)
      buttons = fmt::format("<button class=btn name=ruling value=\"{}\">Close: not a ruling</button>",
                            html_escape(kNotARuling));
    else
      ruling_buttons(buttons, view.options);
    // A question without recognised options gets no button form, leaving the free-text one as the
    // way to answer.
    if (!buttons.empty())
      out += fmt::format("<form class=form method=post action=/questions><input type=hidden name=id value=\"{}\"><input "
                         "type=hidden name=do value=answer><div class=acts>{}</div></form>",
                         html_escape(id), buttons);
    out += fmt::format(
        "<details><summary>Answer in your own words</summary><form class=form method=post action=/questions><input "
        "type=hidden name=id value=\"{}\"><textarea name=ruling rows=3 required aria-label=\"Your "
        "ruling\"></textarea><div class=acts><button class=\"btn btn-ink\" name=do value=answer>Answer, as a "
        "ruling</button></div></form></details>",
        html_escape(id));
  }
  return out + "<details><summary>What the agent wrote</summary><pre class=log>" + html_escape(text_of(q, "question")) +
         "</pre></details></div>";
}

}  // namespace detail_questions

// Mixes the second hash with shifted copies of the first, so the order of the parts counts. A
// plain xor would give the same value for (a, b) and (b, a), and zero whenever both parts are
// equal.
size_t MoveKeyHash::operator()(const MoveKey& key) const {
  const size_t a = std::hash<std::string>()(key.first), b = std::hash<std::string>()(key.second);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// Unruled questions go first, ruled ones second, each in input order. A `ruling` that is absent or
// JSON null counts as unruled. The result holds pointers to the elements of `questions`, not
// copies.
QuestionSplit split_questions_by_ruling(std::span<const nlohmann::json> questions) {
  QuestionSplit out;
  for (const auto& q : questions) {
    const Json* r = member(q, "ruling");
    (r && !r->is_null() ? out.second : out.first).push_back(&q);
  }
  return out;
}

void add_open_move_key(OpenMoveSet& open, const nlohmann::json& move) {
  const std::string_view state = text_of(move, "state");
  // Moves in these finished states add no key, which is what later makes their unruled questions
  // count as no longer open.
  if (state == "landed" || state == "merged" || state == "closed") return;
  open.insert({std::string(text_of(move, "repo")), std::string(text_of(move, "from"))});
}

QuestionSplit split_questions_by_open_move(const QuestionRefs& questions, const OpenMoveSet& open) {
  QuestionSplit out;
  for (const Json* q : questions) {
    // A question flagged closed goes to the second group even if its move is still open. Testing
    // for an empty set first avoids building two key strings per question when nothing could
    // match.
    const bool live = !flag_of(*q, "closed") && !open.empty() &&
                      open.contains({std::string(text_of(*q, "repo")), std::string(text_of(*q, "from"))});
    (live ? out.first : out.second).push_back(q);
  }
  return out;
}

std::vector<QuestionDisplay> pair_questions_with_display(const QuestionRefs& questions) {
  std::vector<QuestionDisplay> out;
  out.reserve(questions.size());
  // The view is worked out once here and kept beside its question, since both the environment
  // split and the card need it.
  for (const Json* q : questions) out.emplace_back(q, question_view(*q));
  return out;
}

std::pair<std::vector<QuestionDisplay>, std::vector<QuestionDisplay>> split_questions_by_environment(
    std::vector<QuestionDisplay> pairs) {
  std::pair<std::vector<QuestionDisplay>, std::vector<QuestionDisplay>> out;
  // The pairs were taken by value, so their texts can be moved into the two groups instead of
  // copied.
  for (auto& p : pairs) (p.second.env ? out.second : out.first).push_back(std::move(p));
  return out;
}

void question_cards(std::string& out, const std::vector<QuestionDisplay>& entries,
                    const std::map<MoveKey, nlohmann::json>& moves, bool may_answer, uint64_t now) {
  for (const auto& [q, view] : entries) {
    // Uses the same repo and `from` pair that add_open_move_key stores; the two must stay in step
    // or the cards lose their links.
    const auto it = moves.find({std::string(text_of(*q, "repo")), std::string(text_of(*q, "from"))});
    out += detail_questions::question_card(*q, view, it == moves.end() ? nullptr : &it->second, may_answer, now);
  }
}

void ruling_buttons(std::string& out, const std::vector<std::string>& choices) {
  // The choice is both value and label, so the ruling posted is exactly the text on the button.
  for (const auto& c : choices)
    out += fmt::format("<button class=btn name=ruling value=\"{0}\">{0}</button>", html_escape(c));
}

// Gives the four cells as HTML, in the order of the column headings in questions_section:
// question, ruling, who ruled, when asked. The parts are escaped here. A missing time is taken as
// 0.
std::vector<std::string> answered_question_row(const nlohmann::json& question, uint64_t now) {
  return {fmt::format("<b>{}</b> {} <span class=dim>{} {}</span>", html_escape(question_label(text_of(question, "id"))),
                      html_escape(question_view(question).title), html_escape(text_of(question, "repo")),
                      html_escape(text_of(question, "from"))),
          html_escape(text_of(question, "ruling")), html_escape(text_of(question, "ruled_by")),
          html_escape(format_ago(count_of(question, "at").value_or(0), now))};
}

std::string short_text(std::string_view text) {
  std::string out;
  size_t i = 0;
  // Only ASCII white space separates words here; other Unicode spaces stay inside a word.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  // 200 characters, counted as UTF-8 characters.
  size_t chars = 0, cut = out.size();
  for (size_t b = 0; b < out.size(); ++b) {
    // Continuation bytes aren't counted, so the cut lands on the first byte of the 201st character
    // and splits none. A cut text is thus 200 characters plus the ellipsis.
    if ((static_cast<unsigned char>(out[b]) & 0xC0) == 0x80) continue;
    if (chars == 200) {
      cut = b;
      break;
    }
    ++chars;
  }
  if (cut < out.size()) return out.substr(0, cut) + "…";
  return out;
}

// Takes what follows the last dash, or the whole id without its leading q's. "q-0042" gives
// "Q-42", "q17" gives "Q-17", and "x-abcdef12", whose tail isn't all digits, gives "Q-cdef12", its
// last six bytes.
std::string question_label(std::string_view id) {
  std::string_view part;
  if (const size_t dash = id.rfind('-'); dash != std::string_view::npos) {
    part = id.substr(dash + 1);
  } else {
    part = id;
    while (!part.empty() && (part.front() == 'q' || part.front() == 'Q')) part.remove_prefix(1);
  }
  const bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    // A number made only of zeros has no other digit to start from, so it is shown as a single 0.
    const size_t nz = part.find_first_not_of('0');
    return "Q-" + std::string(nz == std::string_view::npos ? std::string_view("0") : part.substr(nz));
  }
  return "Q-" + std::string(part.size() > 6 ? part.substr(part.size() - 6) : part);
}

QuestionView question_view(const nlohmann::json& question) {
  namespace d = detail_questions;
  // The steps below build on each other: a known sentence returns early, then come the environment
  // flag, the work under way, the options and the title. The fallback title depends on the flag
  // and the options, so it has to come last.
  const std::string_view text = text_of(question, "question");
  QuestionView v;
  // The program's own question about tests that stopped running.
  if (text_of(question, "asked_by") == "halvorix") {
    const size_t c = text.find(": ");
    const size_t p = c == std::string_view::npos ? c : text.find(" test(s) passed on ", c + 2);
    // Each search runs only if the one before it matched; otherwise npos is handed on, so the
    // single test of `n` covers all three. From "unit: 3 test(s) passed on main and ran neither as
    // PASS nor FAIL on x" come the check "unit", the count 3 and the base "main".
    const size_t n = p == std::string_view::npos ? p : text.find(" and ran neither as PASS nor FAIL on ", p);
    if (n != std::string_view::npos) {
      const std::string_view check = text.substr(0, c);
      std::string_view count = ui_trim_text(text.substr(c + 2, p - c - 2));
      // 19 is the length of " test(s) passed on ", so the base starts right after that phrase.
      // Changing the phrase means changing both uses of the number.
      const std::string_view base = text.substr(p + 19, n - p - 19);
      if (count.starts_with('+')) count.remove_prefix(1);
      uint64_t value = 0;
      // Nineteen digits fit into 64 bits, as the largest such number is below 2^64, so stoull
      // can't overflow and throw. A count that fails this test falls through to the general
      // reading below.
      bool number = !count.empty() && count.size() <= 19 && count.find_first_not_of("0123456789") == std::string_view::npos;
      if (number) value = std::stoull(std::string(count));
      if (number) {
        v.doing = fmt::format("Comparing the tests that ran in the {} check on this PR with {}", check, base);
        if (value == 1) {
          v.title = fmt::format("1 test that passes on {} did not run on this PR. Was it removed on purpose?", base);
          v.options = {"Yes, it was removed on purpose", "No, it should still run"};
        } else {
          v.title = fmt::format("{} tests that pass on {} did not run on this PR. Were they removed on purpose?", value,
                                base);
          v.options = {"Yes, they were removed on purpose", "No, they should still run"};
        }
        return v;
      }
    }
  }
  const std::string_view kind = text_of(question, "kind");
  if (kind == "env" || kind == "environment") {
    v.env = true;
  } else if (kind != "ruling") {
    // An explicit "ruling" kind skips this search. For any other kind a single one of these
    // phrases anywhere in the text, in any letter case, marks an environment issue.
    const std::string lower = lower_case(text);
    for (std::string_view w : {"needs approval", "need approval", "requires approval", "was declined", "were declined",
                               "permission denied", "not permitted", "sandbox", "in this environment"})
      if (lower.find(w) != std::string::npos) v.env = true;
  }
  const auto lines = d::lines_of(text);
  std::optional<std::string> doing;
  // The first "# " heading wins over earlier plain lines. Deeper headings such as "## " don't
  // match, because the space must follow the first mark.
  for (auto line : lines)
    if (trim_text_start(line).starts_with("# ")) {
      doing = std::string(ui_trim_text(trim_text_start(line).substr(2)));
      break;
    }
  if (!doing)
    for (auto line : lines) {
      std::string_view c = d::clean(line);
      if (c.empty()) continue;
      // Keeps the first sentence with its full stop: "Fixing the build. Then tests." gives "Fixing
      // the build."
      if (const size_t at = c.find(". "); at != std::string_view::npos) c = c.substr(0, at + 1);
      doing = std::string(trim_text_end(c));
      break;
    }
  v.doing = doing ? short_text(*doing) : std::string();
  // Options after the line that introduces them.
  size_t intro = lines.size();
  // The introducing line must end in a colon and hold one of the three words, as in "Pick one
  // of:". If there is none, `intro` stays at the line count and the option loop doesn't run.
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string l = lower_case(ui_trim_text(lines[i]));
    if (l.ends_with(':') && (l.find("one of") != std::string::npos || l.find("either") != std::string::npos ||
                             l.find("option") != std::string::npos)) {
      intro = i;
      break;
    }
  }
  // Blank lines before the first option are skipped; after it, a blank line ends the list. A line
  // that is no item ends it at once, and six options are the limit.
  for (size_t i = intro + 1; i < lines.size() && v.options.size() < 6; ++i) {
    if (ui_trim_text(lines[i]).empty()) {
      if (v.options.empty()) continue;
      break;
    }
    auto item = d::item_of(lines[i]);
    if (!item) break;
    // Removes the joining words of a written list, so "- Drop the test, or" becomes "Drop the
    // test" and "- Keep it;" becomes "Keep it". An item left empty is not offered as a button.
    std::string_view t = d::trim_trailing(ui_trim_text(*item), ";,.");
    if (t.ends_with(", or")) t.remove_suffix(4);
    else if (t.ends_with(" or")) t.remove_suffix(3);
    t = ui_trim_text(d::trim_trailing(t, ","));
    if (!t.empty()) v.options.push_back(short_text(t));
  }
  // Walks backwards, so the last line ending in a question mark becomes the title. The decrement
  // inside the test lets the unsigned index reach 0 without wrapping in the loop body.
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string_view c = d::clean(lines[i]);
    if (c.ends_with('?')) {
      v.title = short_text(c);
      break;
    }
  }
  if (v.title.empty())
    v.title = v.env ? "The agent's own environment stopped it: it needs its host fixed, not a ruling."
              : !v.options.empty() ? "Which should the agent do?"
                                   : "The agent needs a ruling to go on: what it wrote is below.";
  // A text whose heading is also its question would otherwise show the same words twice on the
  // card.
  if (v.doing == v.title) v.doing.clear();
  return v;
}

std::string questions_section(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_questions;
  std::string message;
  // The answer is sent before the questions are fetched, so the list is read after the ruling was
  // attempted. Success or failure only sets the message; the page is drawn either way.
  if (post && text_of(fields, "do") == "answer") {
    const std::string id(text_of(fields, "id")), ruling(text_of(fields, "ruling"));
    auto done = ctx.call("answer", Json{{"id", id}, {"ruling", ruling}});
    message = done ? fmt::format("<p class=ok>{} is ruled: {}</p>", html_escape(question_label(id)),
                                 html_escape(short_text(ruling)))
                   : err_paragraph(op_error_text(done.error()));
  }
  auto listed = ctx.call("questions", Json::object());
  // Without the questions there is nothing to draw, but the outcome of a posted answer is still
  // shown.
  if (!listed) return message + err_paragraph(op_error_text(listed.error()));
  OpenMoveSet open_keys;
  std::map<MoveKey, Json> open;
  // A failed "moves" call doesn't stop the page. The set of open keys then stays empty, so all
  // unruled questions count as no longer open and are hidden unless `all` is set.
  if (auto moves = ctx.call("moves", Json::object()))
    for (const auto& m : items(*moves)) {
      // The move itself, for the card of a question on its change.
      OpenMoveSet this_one;
      // A set for one move holds its key or nothing, which reuses the state filter and tells
      // whether the move belongs in the map. If two open moves share a key, the later one supplies
      // the card's links.
      add_open_move_key(this_one, m);
      for (const auto& key : this_one) {
        open_keys.insert(key);
        open[key] = m;
      }
    }
  const bool all = !text_of(fields, "all").empty();
  auto [unruled, ruled] = split_questions_by_ruling(items(*listed));
  auto [live, gone] = split_questions_by_open_move(unruled, open_keys);
  QuestionRefs shown = live;
  // The questions on finished PRs are added after the live ones, so they come last within each
  // group of cards.
  if (all) shown.insert(shown.end(), gone.begin(), gone.end());
  auto [need, env] = split_questions_by_environment(pair_questions_with_display(shown));
  std::vector<std::string> summary{fmt::format("{} need{} a ruling", need.size(), need.size() == 1 ? "s" : "")};
  if (!env.empty()) summary.push_back(fmt::format("{} agent environment issue{}", env.size(), env.size() == 1 ? "" : "s"));
  if (!gone.empty())
    summary.push_back(all ? fmt::format("{} on PRs that are no longer open are shown (<a href=\"/work?tab=questions\">hide "
                                        "them</a>)",
                                        gone.size())
                          : fmt::format("{} on PRs that are no longer open are hidden (<a "
                                        "href=\"/work?tab=questions&amp;all=1\">show them</a>)",
                                        gone.size()));
  std::string joined;
  for (const auto& s : summary) joined += (joined.empty() ? "" : " · ") + s;
  // Decides whether the cards carry answer forms. One of the three scopes is required, and an
  // agent scope overrides them, in whatever order they are listed, since the ruling is to come
  // from a person.
  const bool may_answer = [&] {
    bool operate = false, agent = false;
    for (const auto& s : ctx.scopes) {
      operate = operate || s == "operate" || s == "manage" || s == "admin";
      agent = agent || s == "agent";
    }
    return operate && !agent;
  }();
  std::string out =
      "<p>A question is an agent asking a person for a ruling it needs before it can go on with a PR. Pick an option "
      "or answer in your own words: the answer becomes a ruling every agent on this project follows.</p>";
  out += "<p class=dim>" + joined + "</p>" + message + panel_head("Needs a ruling");
  if (need.empty()) out += "<div class=ledger><p class=empty>No question needs a ruling.</p></div>";
  out += "<div class=stage>";
  question_cards(out, need, open, may_answer, ctx.now);
  out += "</div>";
  if (!env.empty()) {
    out += panel_head("Agent environment issues") +
           "<p class=dim>The agent's own machine or permissions stopped it (for example its sandbox declined a "
           "command). A ruling cannot fix that: fix the agent host's settings, then close the question.</p><div "
           "class=stage>";
    question_cards(out, env, open, may_answer, ctx.now);
    out += "</div>";
  }
  std::vector<LedgerRow> rows;
  // Ruled questions didn't go through the open-move split, so rulings on finished PRs are listed
  // too.
  for (const Json* q : ruled) rows.push_back(answered_question_row(*q, ctx.now));
  out += panel_head("Rulings") + ledger_table("Questions that are ruled",
                                              {{"Question", "", false, false},
                                               {"Ruling", "", false, false},
                                               {"By", "", false, true},
                                               {"Asked", "", true, true}},
                                              rows, "No rulings yet.");
  return out;
}

}  // namespace halvorix::ui
