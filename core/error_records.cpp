/*
 * Renders failure records in three ways: a message for people, a debug text with type names and
 * quoted fields, and a status with a JSON body to answer a request. The first two are overload
 * sets chosen by the record's type. The third starts from an Error and looks for known payloads in
 * order, falling back to a general answer. Nothing here changes a record or keeps state.
 */
#include "core/error_records.hpp"
#include "base/text.hpp"

#include <array>

#include <fmt/core.h>

namespace halvorix::core {

namespace detail_error_records {

// Both tables are indexed by the numeric value of ApiErrorKind, with no range check, so their
// order must follow the enum. Index 2 is 409 in one and "Conflict" in the other. A new kind needs
// an entry in both.
constexpr std::array<uint16_t, 7> kStatuses{404, 400, 409, 410, 503, 500, 501};
constexpr std::array<std::string_view, 7> kKindWords{"NotFound", "Invalid",     "Conflict",      "Gone",
                                                     "Unavailable", "Internal", "NotImplemented"};

using base::debug_quoted;

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

template <class T, class F>
std::string optional_text(const std::optional<T>& v, F&& show) {
  // Quoting is left to `show`: a hint comes out as a quoted string inside Some(...), while details
  // come out as bare JSON.
  if (!v) return "None";
  return fmt::format("Some({})", show(*v));
}

std::string one_field(std::string_view name, const std::string& text) {
  return fmt::format("{}({})", name, debug_quoted(text));
}

}  // namespace detail_error_records

using detail_error_records::debug_quoted;

uint16_t api_status(ApiErrorKind kind) {
  return detail_error_records::kStatuses[static_cast<size_t>(kind)];
}

std::string_view api_kind_word(ApiErrorKind kind) {
  return detail_error_records::kKindWords[static_cast<size_t>(kind)];
}

// Hint and details are not set here; a caller that has them adds them to the returned record.
ApiError api_error(ApiErrorKind kind, std::string code, std::string msg) {
  ApiError e;
  e.kind = kind;
  e.code = std::move(code);
  e.msg = std::move(msg);
  return e;
}

std::string message_of(const ApiError& e) { return e.msg; }

std::string message_of(const ApiFailure& e) {
  // The body comes from the other side and may have any shape, so the default stands unless it is
  // an object with a string under "error". Status 503 with {"error": "busy"} reads "the daemon
  // said 503: busy".
  std::string said = "(no message)";
  if (e.body.is_object()) {
    auto it = e.body.find("error");
    if (it != e.body.end() && it->is_string()) said = it->get<std::string>();
  }
  return fmt::format("the daemon said {}: {}", e.status, said);
}

// Waiting and Failed also carry a `shown` text; the message uses `why`, and `shown` appears in the
// debug text.
std::string message_of(const Waiting& e) { return fmt::format("waiting: {}", e.why); }
std::string message_of(const Failed& e) { return e.why; }
std::string message_of(const Denied& e) { return e.text; }
std::string message_of(const Ambiguous& e) { return e.text; }
std::string message_of(const Isolation& e) { return fmt::format("isolation: {}", e.text); }
std::string message_of(const Cancelled& e) { return fmt::format("cancelled: {}", e.text); }
std::string message_of(const Config& e) { return e.text; }
std::string message_of(const Unverified& e) { return e.text; }
std::string message_of(const Closed&) { return "the connection closed"; }

std::string message_of(const RetryAfter& e) {
  return fmt::format("{} (it asks to be tried again in {} s)", e.why, e.secs);
}

std::string message_of(const ClaimRefusal& e) {
  // One overload per alternative: std::visit does not compile when one is missing, so a new kind
  // of refusal must be given its words here and in debug_text.
  struct Show {
    std::string operator()(const AlreadyClaimed&) const { return "this install is already claimed"; }
    std::string operator()(const WrongCode&) const {
      return "that is not the setup code (it is printed on the daemon's console and by "
             "`halvorix setup`)";
    }
    std::string operator()(const TooManyTries& t) const {
      return fmt::format(
          "too many wrong setup codes from here: try again in {} s (the code is printed on "
          "the daemon's console and by `halvorix setup`)",
          t.secs);
    }
  };
  return std::visit(Show{}, e);
}

std::string_view debug_text(ApiErrorKind kind) { return api_kind_word(kind); }

std::string debug_text(const ApiError& e) {
  // Doubled braces are fmt's escape for a single literal brace.
  return fmt::format(
      "ApiError {{ kind: {}, code: {}, msg: {}, hint: {}, details: {} }}", api_kind_word(e.kind),
      debug_quoted(e.code), debug_quoted(e.msg),
      detail_error_records::optional_text(e.hint, [](const std::string& s) { return debug_quoted(s); }),
      detail_error_records::optional_text(e.details,
                                          [](const nlohmann::json& j) { return j.dump(); }));
}

std::string debug_text(const ApiFailure& e) {
  return fmt::format("ApiFailure {{ status: {}, body: {} }}", e.status, e.body.dump());
}

std::string debug_text(const Waiting& e) {
  std::string causes = "[";
  for (size_t i = 0; i < e.causes.size(); ++i) {
    // The separator goes before all entries but the first, so no causes gives "[]" and no comma
    // trails.
    if (i) causes += ", ";
    causes += fmt::format("Cause {{ cause: {}, checks: {} }}", debug_quoted(e.causes[i].cause),
                          detail_error_records::quoted_list(e.causes[i].checks));
  }
  causes += "]";
  return fmt::format("Waiting {{ why: {}, shown: {}, causes: {} }}", debug_quoted(e.why), debug_quoted(e.shown),
                     causes);
}

std::string debug_text(const Failed& e) {
  return fmt::format("Failed {{ why: {}, shown: {} }}", debug_quoted(e.why), debug_quoted(e.shown));
}

std::string debug_text(const Denied& e) { return detail_error_records::one_field("Denied", e.text); }
std::string debug_text(const Ambiguous& e) {
  return detail_error_records::one_field("Ambiguous", e.text);
}
std::string debug_text(const Isolation& e) {
  return detail_error_records::one_field("Isolation", e.text);
}
std::string debug_text(const Cancelled& e) {
  return detail_error_records::one_field("Cancelled", e.text);
}
std::string debug_text(const Config& e) { return detail_error_records::one_field("Config", e.text); }
std::string debug_text(const Unverified& e) {
  return detail_error_records::one_field("Unverified", e.text);
}
std::string debug_text(const Closed&) { return "Closed"; }

std::string debug_text(const RetryAfter& e) {
  return fmt::format("RetryAfter {{ secs: {}, why: {} }}", e.secs, debug_quoted(e.why));
}

std::string debug_text(const ClaimRefusal& e) {
  struct Show {
    std::string operator()(const AlreadyClaimed&) const { return "AlreadyClaimed"; }
    std::string operator()(const WrongCode&) const { return "WrongCode"; }
    std::string operator()(const TooManyTries& t) const {
      return fmt::format("TooManyTries({})", t.secs);
    }
  };
  return std::visit(Show{}, e);
}

ErrorAnswer error_answer(const Error& e) {
  // Tested first, so that an answer received from another daemon passes on with its own status and
  // body, with no new code or wording put around it.
  if (const auto* relayed = e.payload_as<ApiFailure>())
    return ErrorAnswer{relayed->status, relayed->body};
  ErrorAnswer out;
  nlohmann::json body = nlohmann::json::object();
  if (const auto* api = e.payload_as<ApiError>()) {
    out.status = api_status(api->kind);
    // Takes the record's own msg, where the general branch below takes the text of the whole
    // Error.
    body["error"] = api->msg;
    body["code"] = api->code;
    // The keys "hint" and "details" are present only when set; a reader of the body must expect
    // them to be missing rather than null.
    if (api->hint) body["hint"] = *api->hint;
    if (api->details) body["details"] = *api->details;
  } else {
    // The answer for whatever carries neither an ApiFailure nor an ApiError: 400 with
    // "invalid_argument", unless the payload is Denied (403) or Ambiguous (409). Records such as
    // Waiting, Failed or Cancelled therefore also answer 400, and a new record does too until it
    // gets a branch here.
    std::string_view code = "invalid_argument";
    out.status = 400;
    if (e.payload_as<Denied>()) {
      out.status = 403;
      code = "permission_denied";
    } else if (e.payload_as<Ambiguous>()) {
      out.status = 409;
      code = "ambiguous";
    }
    body["error"] = e.to_string();
    body["code"] = code;
  }
  out.body = std::move(body);
  return out;
}

}  // namespace halvorix::core
