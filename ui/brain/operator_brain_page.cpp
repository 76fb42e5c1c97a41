// The operator's brain page: every tenant's brain on one page with the
// install's two brain controls, the kill switch (pin the baseline on a
// decision type in a tenant, and lift such pins) and the evaluation slice.
// A post runs one operation and the page is drawn after it with a line that
// says what happened. The web server has checked a post (its sign-in, its
// form token) before it reaches here.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/brain/brain_page.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/page_services.hpp"
#include "ui/widgets/page_values.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_operator_brain_page {

// Runs the one operation a post asks for and returns its outcome as an HTML paragraph. `do` picks
// the branch: "slice" and "unpin" are matched by name and everything else, a missing `do`
// included, goes to the pin. A new operation therefore needs its own branch ahead of the last one.
std::string action(const PageCtx& ctx, const nlohmann::json& form) {
  const std::string_view what = text_of(form, "do");
  const auto field = [&](std::string_view name) { return std::string(text_of(form, name)); };
  Result<nlohmann::json> answer = nlohmann::json::object();
  std::string_view done;
  if (what == "slice") {
    nlohmann::json args{{"why", field("why")}};
    // A share that is blank or not a number is left out of the arguments, not sent as 0, so the
    // operation can tell "no share given" from "0%".
    if (const auto share = slice_share(text_of(form, "share"))) args["share"] = *share;
    answer = ctx.call("brain_slice", args);
    done = "The evaluation slice is set";
  } else if (what == "unpin") {
    answer = ctx.call("brain_unpin", nlohmann::json{{"question", field("question")}, {"tenant", field("tenant")}});
    done = "Unpinned";
  } else {
    answer = ctx.call("brain_pin",
                      nlohmann::json{{"question", field("question")}, {"tenant", field("tenant")}, {"why", field("why")}});
    done = "Pinned";
  }
  // `done` was chosen before the result was known; it is shown only once the call has succeeded.
  if (!answer) return err_paragraph(op_error_text(answer.error()));
  return fmt::format("<p class=ok>{}.</p>", done);
}

}  // namespace detail_operator_brain_page

std::optional<double> slice_share(std::string_view percent) {
  const std::string text(ui_trim_text(percent));
  // Digits with a sign, a point and an exponent at most: no "inf", "nan" or hexadecimal.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise; hence the copy in
  // `text`.
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The character filter still lets malformed numbers through. "1-2" stops the parse at the minus,
  // so `end` is not at the terminator; "1e999" overflows to infinity and fails the finite check.
  if (!end || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  // "2.5" gives 0.025, "150" gives 1 and "-3" gives 0: out of range is clamped, not refused.
  return std::clamp(value / 100.0, 0.0, 1.0);
}

// Elements without a string `tenant` are skipped, so the result can be shorter than the input and
// its positions need not match.
std::vector<std::string> tenant_names(const nlohmann::json& tenants) {
  std::vector<std::string> out;
  for (const auto& t : items(tenants))
    if (const Json* name = member(t, "tenant"); name && name->is_string()) out.emplace_back(as_text(*name));
  return out;
}

std::string operator_brain_at_brain(const PageCtx& ctx, const nlohmann::json& form, bool post) {
  return operator_brain_page(ctx, form, post, "/brain", "");
}

// The forms must post back to the path this page is served on, with the token in each, so both are
// passed down together.
std::string operator_brain_at_install(const PageCtx& ctx, const nlohmann::json& form, bool post,
                                      std::string_view csrf) {
  return operator_brain_page(ctx, form, post, "/install/brain", csrf);
}

std::string operator_brain_page(const PageCtx& ctx, const nlohmann::json& form, bool post, std::string_view action,
                                std::string_view csrf) {
  namespace d = detail_operator_brain_page;
  // The post runs before `brain_all` is read, so the pins and the slice drawn below already
  // reflect it. The qualifier is needed because the parameter `action` hides the function of that
  // name.
  const std::string flash = post ? d::action(ctx, form) : std::string();
  auto answer = ctx.call("brain_all", nlohmann::json::object());
  if (!answer)
    return project_page_shell(ctx, NavId::brain, "Brain", std::nullopt, err_paragraph(op_error_text(answer.error())));
  const std::string csrf_field = csrf.empty() ? std::string() : csrf_hidden_input(csrf);
  // The start shared by the pin form and every unpin form. `action` goes in unquoted and
  // unescaped, so it must stay a plain path like the two literals the callers pass.
  const std::string opening = fmt::format("<form class=f-bar method=post action={}>{}", action, csrf_field);
  const std::vector<std::string> types(std::begin(kDecisionTypes), std::end(kDecisionTypes));
  const Json* listed = member(*answer, "tenants");
  const std::vector<std::string> tenants = listed ? tenant_names(*listed) : std::vector<std::string>();
  std::string body = main_head("Brain · every tenant", kBrainLead, "") + posted_outcome(flash);
  body += panel_head("Kill switch");
  body += "<p class=dim>Pins the baseline (today's rules) and nothing else: every model keeps predicting and being "
          "scored, and unpinning returns to the board's champion.</p>";
  body += fmt::format(
      "{}<input type=hidden name=do value=pin><label class=\"f-field f-inline\"><span class=f-label>Decision type</span>"
      "<select class=\"f-control f-select\" name=question>{}</select></label><label class=\"f-field f-inline\"><span "
      "class=f-label>Tenant</span><select class=\"f-control f-select\" name=tenant>{}</select></label><label "
      "class=\"f-field f-inline f-grow\"><span class=f-label>Why</span><input class=f-control name=why "
      "required></label><button class=\"btn f-button\">Pin the baseline</button></form>",
      opening, text_options_with_all(types), text_options_with_all(tenants));
  // Each pin gets its own form whose hidden fields carry its question and tenant under the names
  // the pin form uses, so its button lifts exactly that pair.
  for (const auto& pin : list_of(*answer, "pins")) {
    const std::string question = html_escape(text_of(pin, "question")), tenant = html_escape(text_of(pin, "tenant"));
    body += fmt::format(
        "{}<input type=hidden name=do value=unpin><input type=hidden name=question value=\"{}\"><input type=hidden "
        "name=tenant value=\"{}\"><button class=btn>Unpin {} in {}</button></form>",
        opening, question, tenant, question, tenant);
  }
  if (const Json* slice = member(*answer, "slice"); slice && slice->is_object()) {
    const Json* share = member(*slice, "share");
    const Json* fallback = member(*slice, "default");
    // The answer holds fractions and the page shows percentages, the reverse of `slice_share`:
    // 0.05 becomes 5. Without a numeric share it shows 0.
    const double percent = share && share->is_number() ? share->get<double>() * 100 : 0;
    const double usual = fallback && fallback->is_number() ? fallback->get<double>() * 100 : 2;
    const Json* set = member(*slice, "set");
    // Whether `set` is an object decides the wording, not a comparison with the default, so a
    // share deliberately set to the default value still names who set it and why.
    const std::string state =
        set && set->is_object()
            ? fmt::format("{:.0f}% of decisions, set by {}: {}", percent, html_escape(text_of(*set, "who")),
                          html_escape(text_of(*set, "why")))
            : fmt::format("{:.0f}% of decisions, the default", percent);
    body += panel_head("Evaluation slice");
    // `state` already holds escaped text and goes in as it is. The share input is not required:
    // left blank, it reaches `action` as an empty string and no share is sent.
    body += fmt::format(
        "<p>{}. A larger share gathers evidence faster, at the cost of more decisions made by a model not yet "
        "proven.</p><form class=f-bar method=post action={} aria-label=\"The evaluation slice\">{}<input type=hidden "
        "name=do value=slice><label class=\"f-field f-inline\"><span class=f-label>Share, % (default {:.0f})</span>"
        "<input class=f-control name=share type=number min=0 max=100 step=0.5></label><label class=\"f-field f-inline "
        "f-grow\"><span class=f-label>Why</span><input class=f-control name=why required></label><button class=\"btn "
        "f-button\">Set the share</button></form>",
        state, action, csrf_field, usual);
  }
  // A tenant whose `models` is not an array shows its note in place of a body, and the loop
  // carries on with the remaining tenants.
  for (const auto& t : list_of(*answer, "tenants")) {
    body += fmt::format("<h2 class=tenant>{}</h2>", html_escape(text_of(t, "tenant")));
    const Json* models = member(t, "models");
    body += models && models->is_array() ? brain_body(ctx.now, t) : err_paragraph(text_of(t, "note"));
  }
  return project_page_shell(ctx, NavId::brain, "Brain", 10, body);
}

}  // namespace halvorix::ui
