#pragma once
// Op answers and op errors: the shaping every successful answer gets (change
// references, readable times) and the error records with their HTTP status
// and JSON body.
//
// The error records themselves (ApiError, Denied, Ambiguous, ApiFailure) are
// core's (core/error_records.hpp); an error travels as a halvorix::Error that
// carries one of them as its payload.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::core {
enum class ApiErrorKind : uint8_t;  // core/error_records.hpp
}

namespace halvorix::daemon {

// The status and JSON body of a failed call.
struct OpErrorAnswer {
  uint16_t status = 400;
  std::string body;  // the JSON text {"error", "code", "hint"?, "details"?}
};
// The status and the body as a JSON value (`body` is written to `out`).
uint16_t op_error_json(const Error& error, nlohmann::json& body);
OpErrorAnswer op_error_answer(const Error& error);
// The Retry-After seconds of a 503 body: its details' `eta_secs` when a whole
// non-negative number, else 20.
uint64_t op_retry_after_secs(const nlohmann::json& body);

// 404 `unknown_op` "no operation `{}`", hint "`halvorix call` lists the operations".
Error unknown_op_error(std::string_view name);
// The error with its ApiError's hint set (an error without one becomes an
// ApiError of kind Invalid, code `invalid_argument`, keeping its text).
Error op_error_with_hint(Error error, std::string hint);
// 404 `not_found` "{} is not registered", hint "or your token can't see it: ...".
Error repo_not_registered_error(std::string_view repo);
// 404 `not_found` "the log of {} is no longer kept".
Error log_gone_error(std::string_view subject);
// A plain-message error (answered 400 `invalid_argument`) from a template:
// with arguments the template is formatted; without, it is the text as it
// stands, braces and all.
inline Error format_err_msg_api(std::string_view text) { return Error(std::string(text)); }
template <class A0, class... A>
Error format_err_msg_api(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
  return Error(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
}
// An ApiError of any kind and code.
Error op_api_error(core::ApiErrorKind kind, std::string code, std::string msg);
Error op_not_found(std::string code, std::string msg);
Error op_invalid(std::string msg);
Error op_conflict(std::string code, std::string msg);
Error op_unavailable(std::string msg);
Error op_internal(std::string msg);
Error op_denied(std::string text);
Error op_ambiguous(std::string text);

// Adds `ref` = "{repo}#{change}" to objects holding both, down to three
// objects below the answer.
void add_change_refs(nlohmann::json& answer, int depth = 0);
// Adds "<key>_iso" beside every time key holding a plausible unix second.
void add_iso_times(nlohmann::json& answer);
// Both, in that order: every answer's last step.
void shape_answer(nlohmann::json& answer);
// The same for a value found `depth` objects below the answer (refs stop
// below depth 3).
void shape_answer_at(nlohmann::json& value, int depth);
// Whether a member of this name holding a whole second gains a readable twin
// ("{key}_iso"), and whether this number is such a second.
bool is_iso_time_key(std::string_view key);
bool is_plausible_second(int64_t secs);
// "YYYY-MM-DDTHH:MM:SSZ"; out of the years -9999..9999 the text of second 0.
std::string format_utc_timestamp(int64_t secs);
// The same text appended to `out`.
void append_utc_timestamp(std::string& out, int64_t secs);

}  // namespace halvorix::daemon
