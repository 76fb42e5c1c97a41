#pragma once
// The web face of an install's first run, under /setup: the claim of an
// unclaimed install, the operator's sign-in with a host token (the `hvxh`
// cookie, sent only to /setup), the step page and its forms, skipping a
// step and opening a tenant's console.
// Calls the first-run record and steps (daemon/boot/), the step choices
// (setup_choices.hpp) and the host token store; called by the router.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/web/http.hpp"

namespace halvorix::daemon {

struct WebState;
struct StepOutcome;

// The wizard's sign-in cookie and the holders of its two kinds of token.
inline constexpr std::string_view kSetupCookie = "hvxh";
inline constexpr std::string_view kSetupSessionHolder = "setup-session";
inline constexpr uint64_t kSetupSessionSecs = 86400;
inline constexpr uint64_t kSetupTicketSecs = 900;

// Every request whose path is /setup or below it.
HttpResponse setup_pages(WebState& state, const HttpRequest& request);

// The standalone page titled `title` around the body.
std::string setup_page_frame(const WebState& state, std::string_view title, std::string_view body);

// "hvxh={token}; Path=/setup; HttpOnly; SameSite=Strict; Secure", with
// "; Max-Age=86400" when persistent.
std::string setup_cookie(std::string_view token, bool persistent);

// What the step page shows above the step: nothing, an error (HTML-escaped
// already) or an outcome (HTML).
struct SetupNoticeError {
  std::string html;
};
struct SetupNoticeOutcome {
  std::string html;
};
using SetupNotice = std::variant<std::monostate, SetupNoticeError, SetupNoticeOutcome>;

// The body of every signed-in page of the wizard: the step list, the
// notice, then the step (none: the next one) or the closing panel.
std::string setup_steps_page(const WebState& state, std::string_view seen_host,
                             const std::optional<std::string>& step, const SetupNotice& notice);
// The host of a Host header: without a trailing ":port" when that is a port.
std::string host_without_port(std::string_view host);
// A backend's item in the compute step's list: its name, its kind keyword
// and the form that removes it by name.
std::string backend_list_item(std::string_view name, std::string_view kind);
// A provider offered in the compute step, as an option of its choice: the
// keyword as the value, then the title and the description.
std::string runner_offer_option(std::string_view keyword, std::string_view title, std::string_view description);

// Runs a posted step form; the outcome's HTML, or the step's error.
Result<std::string> apply_setup_step(WebState& state, std::string_view step, const nlohmann::json& fields,
                                     std::string_view seen_host);
// The wizard page after a step: the next step with the outcome (200), or the
// step posted with its error (400).
HttpResponse step_result_page(const WebState& state, std::string_view seen_host, const std::optional<std::string>& step,
                              const Result<std::string>& result);
std::string step_outcome_html(const StepOutcome& outcome);

}  // namespace halvorix::daemon
