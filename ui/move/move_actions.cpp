/*
 * Maps a posted `do` word to an op call and draws the forms that post those words. One constant
 * table drives it: `run_move_action` finds the row, shapes the form's fields into the op's
 * arguments and calls it, and the page then redirects with the same word so that
 * `move_done_notice` can look up the sentence. `move_actions_panel` offers rows according to the
 * change's state and what the session may call. Approve and reject are rows here too, but their
 * forms are drawn by the approval panel.
 */
#include "ui/move/move_actions.hpp"

#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/api/op_table.hpp"
#include "daemon/tokens.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

namespace detail_move_actions {

// `word` is both the button's value and the `done` value in the redirect, so it must be unique and
// fit a URL as it stands. The views point at literals, which outlive every use.
struct Action {
  std::string_view word, op, label, done, section;
};

// "first" and "automatic" share the op `prioritize`, so the op alone does not identify a row;
// `action_args` tells them apart by word.
constexpr Action kActions[] = {
    {"approve", "approve", "Approve this head", "Approved this head. It merges once its checks allow.", "approval"},
    {"reject", "reject", "Reject this head",
     "Rejected this head. The author's agent sees your note; a new push asks again.", "approval"},
    {"rerun", "rejudge", "Run its checks again", "Its checks run again from the start.", "actions"},
    {"first", "prioritize", "Put it first",
     "Put first: its checks start ahead of the other waiting changes, and it merges as soon as it passes.", "actions"},
    {"automatic", "prioritize", "Back in the automatic order", "Back in the automatic order.", "actions"},
    {"hold", "hold_known", "Hold it", "Held on a known failure until that is settled.", "actions"},
};

// The pointer is into the constant table and stays valid; null means the word, which comes from
// the request, names no action.
const Action* action_of(std::string_view word) {
  for (const auto& a : kActions)
    if (a.word == word) return &a;
  return nullptr;
}

std::string field(const nlohmann::json& fields, std::string_view key) { return std::string(text_of(fields, key)); }

// The op's arguments from the posted form.
nlohmann::json action_args(const Action& a, const nlohmann::json& fields) {
  nlohmann::json args = {{"repo", field(fields, "repo")}};
  if (a.op == "prioritize") {
    const std::string change = field(fields, "change");
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(change.data(), change.data() + change.size(), n);
    // The number is used only when the whole text parses: "177" is sent as 177, while "177a", an
    // empty field or a value too large for 64 bits is sent as the text itself, leaving the op to
    // answer for it.
    args["change"] = ec == std::errc() && end == change.data() + change.size() ? nlohmann::json(n) : nlohmann::json(change);
    if (a.word == "automatic") args["off"] = true;
    return args;
  }
  args["from"] = field(fields, "from");
  // Approve and reject speak about one head, so they carry it; the other ops here name the change
  // by branch alone.
  if (a.op == "approve" || a.op == "reject") args["head"] = field(fields, "head");
  if (a.op == "reject") args["note"] = field(fields, "note");
  if (a.op == "hold_known") {
    args["reason"] = field(fields, "reason");
    args["fix"] = field(fields, "fix");
  }
  return args;
}

// "needs the operate scope", as the op's row says.
std::string scope_note(std::string_view op) {
  const daemon::OpSpec* row = daemon::lookup_op(op);
  if (!row) return {};
  return fmt::format(" <span class=dim>needs the {} scope</span>", base::to_word(row->scope));
}

}  // namespace detail_move_actions

std::optional<MoveActionDone> run_move_action(const PageCtx& ctx, const nlohmann::json& fields) {
  namespace d = detail_move_actions;
  const d::Action* a = d::action_of(text_of(fields, "do"));
  // No value means nothing was run, which the page treats differently from a call that ran and
  // failed.
  if (!a) return std::nullopt;
  auto done = ctx.call(a->op, d::action_args(*a, fields));
  if (!done) return MoveActionDone{std::string(), op_error_text(done.error())};
  return MoveActionDone{std::string(a->word), std::string()};
}

std::string_view move_action_section(std::string_view word) {
  const auto* a = detail_move_actions::action_of(word);
  return a ? a->section : std::string_view();
}

std::string move_done_notice(std::string_view word, std::string_view section) {
  const auto* a = detail_move_actions::action_of(word);
  // The page asks once for each section with the same word, and this test lets just one of the two
  // answers be non-empty. The text printed comes from the table, never from the request.
  if (!a || a->section != section) return {};
  return fmt::format("<p class=\"note ok\" role=status>{}</p>", a->done);
}

std::string move_failed_notice(std::string_view error) {
  return "<p class=\"note err\" role=alert>" + html_escape(error) + "</p>";
}

std::string move_actions_panel(const PageCtx& ctx, const nlohmann::json& view, std::string_view notice) {
  namespace d = detail_move_actions;
  const std::string_view state = text_of(view, "state");
  std::string forms;
  if (view.is_object() && state != "landed" && state != "gone") {
    const std::string repo(text_of(view, "repo")), from(text_of(view, "from"));
    const auto change = count_of(view, "change");
    const bool first = present(view, "prioritized") || present(view, "first");
    // `word` must be in the table, as the lookup is dereferenced unchecked. `more` goes in as raw
    // HTML, so callers pass literals.
    const auto offer = [&](std::string_view word, std::string_view more) {
      const d::Action& a = *d::action_of(word);
      if (!session_may(ctx, a.op)) return;
      forms += fmt::format(
          "<form class=\"form inline\" method=post action=\"/move#actions\"><input type=hidden name=repo "
          "value=\"{}\"><input type=hidden name=from value=\"{}\"><input type=hidden name=change value=\"{}\">{}"
          "<button class=btn name=do value={}>{}</button>{}</form>",
          html_escape(repo), html_escape(from), change ? std::to_string(*change) : std::string(), more, a.word,
          a.label, d::scope_note(a.op));
    };
    if (state == "red") offer("rerun", "");
    // The change number is required because `prioritize` addresses a change by number, not by
    // branch; `first` then picks exactly one of the two opposite actions.
    if (change && !first) offer("first", "");
    if (change && first) offer("automatic", "");
    if (state == "red")
      offer("hold",
            "<input name=reason required aria-label=\"What is wrong in Halvorix\" placeholder=\"What is wrong in "
            "Halvorix\"><input name=fix required aria-label=\"The fix\" placeholder=\"The fix: #177 or 0.4.30\">");
  }
  // A notice alone is enough to draw the panel: an outcome must show even when no action is left
  // to offer.
  if (forms.empty() && notice.empty()) return {};
  return fmt::format("<section class=\"panel actions\" id=actions aria-labelledby=actions-h><h2 "
                     "id=actions-h>Actions</h2>{}<div class=acts>{}</div></section>",
                     notice, forms);
}

}  // namespace halvorix::ui
