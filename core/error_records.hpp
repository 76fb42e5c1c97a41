#pragma once
// Failures that callers recognise by type. Each record travels as the payload
// of a halvorix::Error (error_from builds one; Error::payload_as<T>() finds it
// again under any context added later), shows one line in a context chain
// (message_of) and one line for debugging (debug_text).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace halvorix::core {

enum class ApiErrorKind : uint8_t { NotFound, Invalid, Conflict, Gone, Unavailable, Internal, NotImplemented };

// The HTTP status an answer of that kind gets: 404, 400, 409, 410, 503, 500,
// 501 (an operation this build does not answer yet).
uint16_t api_status(ApiErrorKind kind);
std::string_view api_kind_word(ApiErrorKind kind);

// The API's own error record.
struct ApiError {
  ApiErrorKind kind = ApiErrorKind::Internal;
  std::string code;
  std::string msg;
  std::optional<std::string> hint;
  std::optional<nlohmann::json> details;

  ApiError& with_hint(std::string h) { hint = std::move(h); return *this; }
  ApiError& with_code(std::string c) { code = std::move(c); return *this; }
  ApiError& with_details(nlohmann::json d) { details = std::move(d); return *this; }
};

ApiError api_error(ApiErrorKind kind, std::string code, std::string msg);

// Another daemon answered a call with an error; kept as it came.
struct ApiFailure {
  uint16_t status = 0;
  nlohmann::json body;
};

// A step cannot go on until something is there or ready; it runs again later.
struct Waiting {
  struct Cause {
    std::string cause;                // one thing that is waited for
    std::vector<std::string> checks;  // the checks that wait on it
    friend bool operator==(const Cause&, const Cause&) = default;
  };
  std::string why;
  std::string shown;
  std::vector<Cause> causes;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};

// A step failed for a stated reason, with a form for people.
struct Failed {
  std::string why;
  std::string shown;
};

// Refused on the grounds of scope, reach or role.
struct Denied { std::string text; };
// An argument names more than one object.
struct Ambiguous { std::string text; };
// A step would break the isolation between tenants, or a tenant and the operator.
struct Isolation { std::string text; };
// A run or job was cancelled; the text says by whom or why.
struct Cancelled { std::string text; };
// A configuration a step needs is wrong or missing.
struct Config { std::string text; };
// A remote service asked to be called again later.
struct RetryAfter {
  uint64_t secs = 0;
  std::string why;
};
// A staged release was refused by the supervisor.
struct Unverified { std::string text; };
// A joined host's connection closed while a message was awaited.
struct Closed {};

// Why a claim of an unclaimed install with its setup code was refused.
struct AlreadyClaimed {};
struct WrongCode {};
struct TooManyTries { uint64_t secs = 0; };
using ClaimRefusal = std::variant<AlreadyClaimed, WrongCode, TooManyTries>;

// The one-line text each record shows as a link of a context chain.
std::string message_of(const ApiError& e);
std::string message_of(const ApiFailure& e);
std::string message_of(const Waiting& e);
std::string message_of(const Failed& e);
std::string message_of(const Denied& e);
std::string message_of(const Ambiguous& e);
std::string message_of(const Isolation& e);
std::string message_of(const Cancelled& e);
std::string message_of(const Config& e);
std::string message_of(const RetryAfter& e);
std::string message_of(const Unverified& e);
std::string message_of(const Closed& e);
std::string message_of(const ClaimRefusal& e);

// The record's name and fields, for printing an error while debugging:
// Waiting { why: "..", shown: "..", causes: [..] }, Denied(".."), Closed.
std::string debug_text(const ApiError& e);
std::string debug_text(const ApiFailure& e);
std::string debug_text(const Waiting& e);
std::string debug_text(const Failed& e);
std::string debug_text(const Denied& e);
std::string debug_text(const Ambiguous& e);
std::string debug_text(const Isolation& e);
std::string debug_text(const Cancelled& e);
std::string debug_text(const Config& e);
std::string debug_text(const RetryAfter& e);
std::string debug_text(const Unverified& e);
std::string debug_text(const Closed& e);
std::string debug_text(const ClaimRefusal& e);
std::string_view debug_text(ApiErrorKind kind);

// A general error value holding the record, with its message form as the
// error's one link; callers add context as usual and find the record with
// error.payload_as<T>().
template <class T>
Error error_from(T record) {
  Error e(message_of(record));
  e.set_payload(std::move(record));
  return e;
}

// fail(...) for a record: return fail_with(Denied{"..."});
template <class T>
std::unexpected<Error> fail_with(T record) {
  return std::unexpected(error_from(std::move(record)));
}

// How an error is answered over the API: a relayed failure passes on with its
// own status and body; an ApiError answers its kind's status with its code,
// message, hint and details; Denied answers 403 "permission_denied",
// Ambiguous 409 "ambiguous", anything else 400 "invalid_argument", those
// three with the whole context chain as the message.
struct ErrorAnswer {
  uint16_t status = 400;
  nlohmann::json body;  // {"error", "code", "hint"?, "details"?}
};
ErrorAnswer error_answer(const Error& e);

}  // namespace halvorix::core
