// A posted step form: its fields handed to the step's choice, and the
// outcome (or the error) shown on the wizard page.

#include <arpa/inet.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "daemon/boot/setup_choices.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/request_helpers.hpp"
#include "daemon/web/setup_wizard.hpp"
#include "daemon/web/session.hpp"
#include "daemon/web/ui_address.hpp"
#include "daemon/web/ui_setup.hpp"
#include "daemon/web/web_routes.hpp"
#include "daemon/web/web_state.hpp"

namespace halvorix::daemon {

namespace detail_setup_step_run {

using nlohmann::json;

// Trimming lets a pasted token or address carry stray spaces or a line end, and makes a field of
// spaces alone count as empty.
std::string text(const json& fields, std::string_view name) {
  return std::string(base::trim_unicode_space(form_text(fields, name)));
}

bool is_ip(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, address.c_str(), &v4) == 1 || inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

// The step choices run in this process: host ops through the host-op
// dispatcher, a tenant's ops on the tenant the daemon serves, each as the
// caller "setup".
SetupContext web_setup_context(WebState& state) {
  SetupContext ctx;
  ctx.home = state.host->path;
  // Both callbacks hold `state` by reference, so the context must not outlive it; apply_setup_step
  // keeps it as a local for one post.
  ctx.run = [&state](const std::optional<std::string>& tenant, std::string_view op, const json& args) {
    TokenHolder setup;
    setup.who = "setup";
    setup.scopes = TokenScopes{TokenScope::admin};
    setup.via = TokenVia::local;
    // Setting a key on an array or a string would throw, so arguments that are not an object are
    // replaced by an empty one. The copy leaves the caller's arguments unchanged.
    json given = args.is_object() ? args : json::object();
    if (tenant) given["tenant"] = *tenant;
    return run_host_console_op(state, setup, op, given);
  };
  ctx.tenants = [&state] { return list_tenants(*state.host); };
  return ctx;
}

// Where the UI listens now, for the check that a new port can be bound.
std::optional<std::string> current_bind(const WebState& state) {
  const std::optional<Ui> ui = read_ui_setup(state.host->path);
  if (!ui) return std::nullopt;
  return fmt::format("{}:{}", ui->reach == Reach::lan ? "0.0.0.0" : "127.0.0.1", ui->port);
}

// Removes `lead` and `tail` as often as they repeat. An empty one is passed over, since every text
// starts and ends with the empty string and the loop would not stop.
std::string strip_all(std::string text, std::string_view lead, std::string_view tail) {
  while (!lead.empty() && text.starts_with(lead)) text.erase(0, lead.size());
  while (!tail.empty() && text.ends_with(tail)) text.erase(text.size() - tail.size());
  return text;
}

Result<std::string> address_step(WebState& state, const SetupContext& ctx, const json& fields,
                                 std::string_view seen_host) {
  const std::string pick = text(fields, "pick");
  const std::string address = pick == "custom" ? text(fields, "custom") : pick;
  // Only fields that were filled in are set, so apply_address_choice can tell an absent one from a
  // given one.
  json args = json::object();
  if (!address.empty()) {
    args["cert"] = is_ip(address) ? "ip" : "hostname";
    args["host"] = address;
  }
  if (const std::string port = text(fields, "port"); !port.empty()) args["port"] = port;
  if (const std::string reach = text(fields, "reach"); !reach.empty()) args["reach"] = reach;
  // The present bind address is read before the choice is applied, because applying it may change
  // the saved setup.
  HX_ASSIGN(StepOutcome outcome, apply_address_choice(ctx, args, current_bind(state)));
  const std::string url = outcome.ui_address.value_or("");
  const bool moves = strip_all(url, "https://", ":443") != strip_all(std::string(seen_host), "", ":443");
  std::string closing = "<p><a href=\"/setup\">Continue</a></p>";
  if (moves) {
    // Cookies set on this host are not sent to a different one, so the link has to carry its own
    // ticket. Its holder is kSetupTicket, which start_install_session refuses, so it can't be
    // turned into an install session.
    HX_ASSIGN(MintedToken minted,
              mint_token(state.host_tokens(), kSetupTicket, std::nullopt, std::nullopt, false, TokenVia::session,
                         TokenScopes{TokenScope::admin}, kSetupTicketSecs, core::now_unix_secs()));
    const std::string ticket = fmt::format("{}.{}", minted.id, minted.token);
    closing = fmt::format(
        "<p>The UI moves to the new address within a minute. Trust the CA there first, then <a "
        "href=\"{0}/setup?ticket={1}\">continue at {0}</a> (the link signs you in once and is good for 15 "
        "minutes).</p>",
        html_escape(url), html_escape(ticket));
  }
  return step_outcome_html(outcome) + closing;
}

// The hidden `action` field decides which other fields matter; `name` is the backend to add or to
// remove. An unknown action is an error that the page shows.
Result<StepOutcome> backends_step(const SetupContext& ctx, const json& fields) {
  const std::string action = text(fields, "action");
  if (action == "local")
    return add_this_machine(ctx, text(fields, "name"), text(fields, "run_as"), text(fields, "workdir"));
  if (action == "remove") return remove_host_backend(ctx, text(fields, "name"));
  if (action == "provider")
    return add_provider_backend(ctx, text(fields, "kind"), text(fields, "name"), text(fields, "size"),
                                text(fields, "host"), text(fields, "capacity"), text(fields, "key"));
  return fail("no action `{}`", action);
}

// Hands each step the fields its form posts. The address step is absent because it also needs the
// host the request came to, so apply_setup_step takes it first.
Result<StepOutcome> run_step(const SetupContext& ctx, std::string_view step, const json& fields) {
  const std::string tenant = text(fields, "tenant");
  if (step == "forge") return apply_forge_choice(ctx, tenant, text(fields, "token"));
  if (step == "repos")
    return apply_repo_choice(ctx, tenant, text(fields, "repo"), text(fields, "forge"), text(fields, "root"),
                             text(fields, "config"));
  if (step == "cloud") return apply_cloud_choice(ctx, tenant, text(fields, "url"));
  if (step == "agent") return apply_agent_choice(ctx, tenant, text(fields, "who"));
  if (step == "tenants") return apply_tenant_choice(ctx, text(fields, "name"));
  if (step == "updates") return apply_updates_choice(ctx, tenant, text(fields, "repo"), text(fields, "pin"));
  if (step == "webhooks") {
    // No value means polling alone. Any mode other than "poll" passes the posted address on, even
    // when it is empty.
    const std::optional<std::string> url =
        text(fields, "mode") == "poll" ? std::nullopt : std::optional<std::string>(text(fields, "url"));
    return apply_webhooks_choice(ctx, tenant, url);
  }
  if (step == "backends") return backends_step(ctx, fields);
  return fail("no step `{}`", step);
}

}  // namespace detail_setup_step_run

// The lines are joined first and escaped as one text; the line breaks survive that and the pre
// element keeps them. The token gets a block of its own, apart from the lines.
std::string step_outcome_html(const StepOutcome& outcome) {
  std::string lines;
  for (size_t i = 0; i < outcome.lines.size(); ++i) {
    if (i) lines += '\n';
    lines += outcome.lines[i];
  }
  std::string out = fmt::format("<pre>{}</pre>", html_escape(lines));
  if (outcome.token) out += fmt::format("<p>The token, shown once:</p><pre>{}</pre>", html_escape(*outcome.token));
  return out;
}

Result<std::string> apply_setup_step(WebState& state, std::string_view step, const nlohmann::json& fields,
                                     std::string_view seen_host) {
  namespace d = detail_setup_step_run;
  const SetupContext ctx = d::web_setup_context(state);
  if (step == "address") return d::address_step(state, ctx, fields, seen_host);
  HX_ASSIGN(StepOutcome outcome, d::run_step(ctx, step, fields));
  return step_outcome_html(outcome);
}

HttpResponse step_result_page(const WebState& state, std::string_view seen_host, const std::optional<std::string>& step,
                              const Result<std::string>& result) {
  // Success passes no step, so the page moves on to the next one; failure passes the same step, so
  // its form shows again under the error. The error is plain text and is escaped here, while the
  // result is already HTML.
  std::string body =
      result ? setup_steps_page(state, seen_host, std::nullopt, SetupNoticeOutcome{*result})
             : setup_steps_page(state, seen_host, step, SetupNoticeError{html_escape(result.error().to_string())});
  HttpResponse out = html_response(result ? 200 : 400, setup_page_frame(state, "Set up Halvorix", body));
  // The page can hold a token or a sign-in ticket, so no cache may keep a copy.
  out.headers.emplace_back("Cache-Control", "no-store");
  return out;
}

}  // namespace halvorix::daemon
