#pragma once
// How the command line reaches an install: one operation of its HTTP API
// posted with a login's bearer token, the answer given back as JSON or as an
// error a person can act on. Owns the address rule that keeps a token off
// plain http, the trust of a call (system roots plus the pinned authority),
// the error mapping and the once-per-process version warning.
// Calls bound/http. Called by the command arms, login choice and check, the
// agent bridge.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "bound/fault_marks.hpp"
#include "bound/http.hpp"
#include "cli/client/login.hpp"

namespace halvorix::cli {

// Runs `op` of the install with `args`: the answer body, or an error whose
// text can be printed after "halvorix: " (an error answer carries a
// core::ApiFailure).
Result<nlohmann::json> call_install_op(const Login& login, std::string_view op, const nlohmann::json& args);
// The same call, the answer written again as the generic value's JSON text
// (two-space indentation, or one line for `indent` -1) without building it.
Result<std::string> call_install_op_text(const Login& login, std::string_view op, const nlohmann::json& args,
                                         int indent);

// No version warning from here on in this process (a command that must
// print nothing).
void silence_version_warning();

// The failure of an exchange before it is mapped: the answer's status and
// text when there was one (status 0: no answer), what the HTTP client said,
// and what it said of the certificate.
struct CallFailure {
  long status = 0;
  std::string body;
  std::string description;
  bound::TlsFault tls = bound::TlsFault::none;
};

// GET {url}/api/ops with the token; a failure carries a CallFailure for
// map_call_error.
Result<nlohmann::json> fetch_ops(const Login& login);
// The answer's `tenant` when it is a text.
std::optional<std::string> ops_answer_tenant(const nlohmann::json& answer);
Result<std::optional<std::string>> login_tenant(const Login& login);

// A JSON-RPC tools/call posted to {url}/mcp: the whole answer object.
Result<nlohmann::json> call_tool_over_http(const Login& login, std::string_view name, const nlohmann::json& arguments);

// A JSON-RPC message posted as it is to {url}/mcp over `agent` (the
// login's, made by agent_for_login): the answer below status 400, else an
// error carrying a CallFailure (no answer, or the error answer's status and
// body), unmapped.
Result<bound::HttpResponse> post_mcp_text(const Login& login, const bound::HttpAgent& agent, std::string_view body);

// The same request as call_install_op for a caller that holds an address
// and a credential but no login (this host's own daemon).
Result<nlohmann::json> call_op_with_credential(std::string_view credential, std::string_view url, std::string_view op,
                                               const nlohmann::json& body);

// The connection settings of a call with this login.
Result<bound::HttpAgent> agent_for_login(const Login& login);

// The address rule: https, or http to this machine's loopback only.
Status check_token_url(std::string_view url);
// The host of an address, lower case; none when it has none.
std::optional<std::string> url_host(std::string_view url);

// The install's own authority from {url}/ca.crt, fetched without trusting
// anything: its PEM text as served and its fingerprint.
struct FetchedCa {
  std::string pem;
  std::string fingerprint;
};
Result<FetchedCa> fetch_install_ca(std::string_view url);
// Where a developer reads the install's CA fingerprint out of reach of
// anyone in the middle: the daemon's start, and the daemon's own machine.
inline constexpr const char* kWhereTheFingerprintIs =
    "the daemon printed it when it started; on its machine `halvorix call ui_status`, or /healthz "
    "`ui.ca_fingerprint`";

// The error of a failed exchange (one carrying a CallFailure) for a person.
Error map_call_error(const Login& login, const Error& error);
Error boxed_call_error(const Login& login, const Error& error);

// The certificates of a PEM text as DER, in order; "{reason}" on a PEM error.
Result<std::vector<std::string>> pem_certificates_der(std::string_view pem);
// 32 upper-case hexadecimal pairs joined by ":" of the DER's SHA-256.
std::string certificate_fingerprint(std::string_view der);

}  // namespace halvorix::cli
