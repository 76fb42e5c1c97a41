/*
 * Turns a login into HTTP exchanges with its install, and what comes back into JSON or a readable
 * error. The op and tool calls go through exchange: the address rule, then agent_for_login for
 * timeouts and the pinned CA, then login_request and send, then answered, which makes an error
 * status or silence into an Error carrying a CallFailure. Those calls give that to map_call_error,
 * while fetch_ops and post_mcp_text hand it over unmapped. call_op_with_credential and
 * fetch_install_ca stand outside this path and build their own agent. The state shared between
 * calls is one process-wide flag, version_warned.
 */
#include "cli/client/install_client.hpp"
#include "base/json_reprint.hpp"
#include "cli/client/text_cut.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/deadlines.hpp"
#include "bound/fault_marks.hpp"
#include "core/error_records.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/ui_certificate.hpp"

namespace halvorix::cli {

namespace detail_install_client {

// Set once the version warning was printed or silenced. Atomic because calls on several threads
// may reach warn_on_version together.
std::atomic<bool> version_warned{false};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool is_ipv4_loopback(std::string_view host) {
  // Four decimal numbers of 0..255, the first 127.
  int parts = 0;
  size_t i = 0;
  int first = -1;
  // The bound is <= so that a trailing dot is seen as an empty last part: for "127.0.0.1." the
  // fifth round starts at the end of the text, finds nothing there and refuses it.
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view n = host.substr(i, dot - i);
    // At most three digits, checked before std::stoi, so the conversion can neither throw nor
    // overflow.
    if (n.empty() || n.size() > 3 || !std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; })) return false;
    const int v = std::stoi(std::string(n));
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = dot + 1;
    if (dot == host.size()) break;
  }
  return parts == 4 && first == 127;
}

// The failure of an exchange, kept for map_call_error.
Error call_failure(CallFailure failure, std::string text) {
  Error e(std::move(text));
  e.set_payload(std::move(failure));
  return e;
}

// Status stays 0 here, which is how map_call_error tells silence from an error answer.
Error unanswered(const Error& http_error) {
  CallFailure f;
  f.description = http_error.to_string();
  // Without an HttpUnanswered payload the tls mark stays none, and the failure later reads as a
  // plain "did not answer" instead of a certificate problem.
  if (const auto* u = http_error.payload_as<bound::HttpUnanswered>()) f.tls = u->tls;
  return call_failure(std::move(f), http_error.to_string());
}

Error error_status(const bound::HttpResponse& r) {
  CallFailure f;
  f.status = r.status;
  f.body = r.body;
  f.description = fmt::format("HTTP status {}", r.status);
  return call_failure(std::move(f), f.description);
}

// An answer that is an object with a string `error` is kept whole, so its other members survive.
// Whatever else came is wrapped: the text "Bad Gateway" becomes {"error": "Bad Gateway"}. Readers
// of the failure can therefore count on a string `error`.
core::ApiFailure api_failure_from_answer(long status, std::string_view text) {
  core::ApiFailure failure;
  failure.status = static_cast<uint16_t>(status);
  auto value = base::json_value_from_str(text);
  if (value && value->is_object() && value->contains("error") && (*value)["error"].is_string())
    failure.body = std::move(*value);
  else
    failure.body = nlohmann::json{{"error", std::string(text)}};
  return failure;
}

Result<nlohmann::json> read_answer_json(const bound::HttpResponse& r) {
  auto value = base::json_value_from_bytes(r.body);
  if (!value) return fail("Failed to read JSON: {}", value.error().to_string());
  return std::move(*value);
}

void warn_on_version(const bound::HttpResponse& r) {
  auto theirs = r.header("X-Halvorix-Engine");
  // An install that sends no version header gives no warning, the same as one with an equal
  // version.
  if (!theirs || *theirs == HALVORIX_VERSION) return;
  bool expected = false;
  // The exchange succeeds for one caller alone, so two threads that see a mismatch at once still
  // print a single warning.
  if (!version_warned.compare_exchange_strong(expected, true)) return;
  fmt::print(stderr,
             "warning: this CLI is {} but the daemon is {}; operations and arguments may differ (install the CLI the "
             "daemon serves)\n",
             HALVORIX_VERSION, *theirs);
}

// The host of the login's address as the certificate texts name it.
std::string named_host(std::string_view url) {
  size_t s = url.find("://");
  std::string_view rest = s == std::string_view::npos ? url : url.substr(s + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// A null pointer means a request without a body. A JSON null behind a valid pointer is still
// handed over as a body.
Result<bound::HttpResponse> send(const bound::HttpRequest& request, const nlohmann::json* body) {
  return body ? bound::bounded_http_request_with_body(request, *body) : bound::bounded_http_request(request);
}

// A request to the login's install, with its token and this program's version.
bound::HttpRequest login_request(const bound::HttpAgent& agent, const Login& login, std::string_view method,
                                 std::string_view path) {
  // Plain joining: it relies on the login's url having no trailing slash and on `path` starting
  // with one.
  auto request = bound::http_request(agent, method, login.url + std::string(path));
  request.headers.emplace_back("Authorization", "Bearer " + login.token);
  request.headers.emplace_back("X-Halvorix-Engine", HALVORIX_VERSION);
  return request;
}

// Error statuses and no answer become CallFailure errors, unmapped.
Result<bound::HttpResponse> answered(Result<bound::HttpResponse> answer) {
  if (!answer) return fail(unanswered(answer.error()));
  if (answer->status >= 400) return fail(error_status(*answer));
  return std::move(*answer);
}

// One exchange with the login.
Result<bound::HttpResponse> exchange(const Login& login, std::string_view method, std::string_view path,
                                     const nlohmann::json* body) {
  // Both steps can fail before a byte is sent, and their errors carry no CallFailure. Callers use
  // that difference to decide whether an error still needs map_call_error.
  HX_TRY(check_token_url(login.url));
  HX_ASSIGN(bound::HttpAgent agent, agent_for_login(login));
  return answered(send(login_request(agent, login, method, path), body));
}

}  // namespace detail_install_client

using namespace detail_install_client;

// Reads certificates until the PEM reader finds no further start line. A text with no certificate
// at all therefore gives an empty list and no error, so callers check for emptiness themselves.
Result<std::vector<std::string>> pem_certificates_der(std::string_view pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio) return fail("out of memory");
  // The error queue belongs to the thread and may hold leftovers of earlier OpenSSL calls; one of
  // them would be taken below for a fault in this text.
  ERR_clear_error();
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) {
      const unsigned long err = ERR_peek_last_error();
      // "No start line" is the normal end of the input. Other errors mean a damaged block, and the
      // certificates read before it are dropped with the failure.
      if (err && !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
        char text[256];
        ERR_error_string_n(err, text, sizeof text);
        ERR_clear_error();
        BIO_free(bio);
        return fail(std::string(text));
      }
      ERR_clear_error();
      break;
    }
    // With a null pointer i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len > 0) out.emplace_back(reinterpret_cast<char*>(der), size_t(len));
    OPENSSL_free(der);
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

// Marks the warning as already given, so warn_on_version finds the flag taken and stays quiet.
void silence_version_warning() { version_warned.store(true); }

std::string certificate_fingerprint(std::string_view der) { return daemon::ca_fingerprint(der); }

std::optional<std::string> url_host(std::string_view url) {
  url = trim_blank(url);
  size_t s = url.find("://");
  if (s == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(s + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host;
  if (rest.starts_with("[")) {
    size_t close = rest.find(']', 1);
    host = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return base::ascii_lower(host);
}

// The scheme is compared without regard to case, and plain http is judged by the host that
// url_host extracts, not by how the text begins. An address with no scheme matches neither branch
// and is refused.
Status check_token_url(std::string_view url) {
  url = trim_blank(url);
  if (starts_with_nocase(url, "https://")) return ok();
  if (starts_with_nocase(url, "http://")) {
    auto host = url_host(url);
    if (host && (*host == "localhost" || *host == "::1" || is_ipv4_loopback(*host))) return ok();
  }
  return fail(
      "{} is not https: a token is never sent in clear. Use the install's https address (plain http is for this "
      "machine's own loopback alone: 127.0.0.1, ::1, localhost)",
      url);
}

Result<bound::HttpAgent> agent_for_login(const Login& login) {
  HX_TRY(check_token_url(login.url));
  const bound::Deadlines d = bound::current_deadlines();
  // The longer of the two limits bounds the whole call, and the single steps are capped by it:
  // with total 30, cli 120 and connect 10 the call has 120 seconds and connecting 10, while a
  // connect setting of 200 would be cut to 120.
  const auto whole = bound::seconds_as_duration(std::max(d.total, d.cli));
  bound::HttpAgent agent;
  agent.timeouts.overall = whole;
  agent.timeouts.connect = std::min(whole, bound::seconds_as_duration(d.connect));
  agent.timeouts.read = std::min(whole, bound::seconds_as_duration(d.read));
  agent.timeouts.write = agent.timeouts.read;
  agent.tls12_min = true;
  // A redirect would post the body, which can hold a secret, somewhere else.
  agent.follow_redirects = false;
  // The pinned text is parsed here although the agent takes it as PEM, so a damaged or empty pin
  // fails with its own message before a connection is tried.
  if (login.ca) {
    auto certs = pem_certificates_der(*login.ca);
    if (!certs) return fail("the pinned CA does not parse: {}", certs.error().to_string());
    if (certs->empty()) return fail(Error("no certificate in it").context("the pinned CA"));
    agent.extra_ca_pem = *login.ca;
  }
  return agent;
}

namespace detail_install_client {
Result<bound::HttpResponse> op_exchange(const Login& login, std::string_view op, const nlohmann::json& args) {
  // An admin op is refused locally, before the token travels. An op this program's table does not
  // know passes on to the install, which may be of another version.
  if (const auto* spec = daemon::lookup_op(op); spec && spec->scope == daemon::TokenScope::admin)
    return fail("`{}` is the host's: the host operator runs it with `halvorix call`", op);
  // The exchange checks the address and the pinned CA before anything is sent.
  auto answer = exchange(login, "POST", fmt::format("/api/{}", op), &args);
  if (!answer) {
    if (answer.error().payload_as<CallFailure>()) return fail(map_call_error(login, answer.error()));
    return fail(std::move(answer).error());
  }
  // Reached on success alone; a failed call returns above, so its error is not mixed with a
  // version warning.
  warn_on_version(*answer);
  return answer;
}
}  // namespace detail_install_client

Result<nlohmann::json> call_install_op(const Login& login, std::string_view op, const nlohmann::json& args) {
  HX_ASSIGN(bound::HttpResponse answer, op_exchange(login, op, args));
  return read_answer_json(answer);
}

// Shares op_exchange with call_install_op, so scope check, mapping and warning are the same; what
// differs is that the body is reprinted from its text.
Result<std::string> call_install_op_text(const Login& login, std::string_view op, const nlohmann::json& args,
                                         int indent) {
  HX_ASSIGN(bound::HttpResponse answer, op_exchange(login, op, args));
  auto text = base::json_reprint(answer.body, indent);
  if (!text) return fail("Failed to read JSON: {}", text.error().to_string());
  return std::move(*text);
}

Result<nlohmann::json> fetch_ops(const Login& login) {
  auto answer = exchange(login, "GET", "/api/ops", nullptr);
  if (!answer) {
    if (answer.error().payload_as<CallFailure>()) return fail(std::move(answer).error());
    // An address or settings failure reads as no answer.
    CallFailure f;
    // Wrapped so that callers can rely on a CallFailure in each failed exchange. With status 0 and
    // no tls mark, map_call_error words it as "did not answer" followed by this description. A
    // body that is not JSON still fails without one.
    f.description = answer.error().to_string();
    return fail(call_failure(std::move(f), answer.error().to_string()));
  }
  return read_answer_json(*answer);
}

std::optional<std::string> ops_answer_tenant(const nlohmann::json& answer) {
  const nlohmann::json& tenant = base::json_member(answer, "tenant");
  if (!tenant.is_string()) return std::nullopt;
  return base::json_text(tenant);
}

// Two levels: an error when the install could not be asked, and an empty optional when it answered
// without a tenant text.
Result<std::optional<std::string>> login_tenant(const Login& login) {
  auto ops = fetch_ops(login);
  if (!ops) return fail(map_call_error(login, ops.error()));
  return ops_answer_tenant(*ops);
}

Result<nlohmann::json> call_tool_over_http(const Login& login, std::string_view name, const nlohmann::json& arguments) {
  // A fixed id is enough, as one exchange carries one request. A JSON-RPC `error` member in an
  // answer below status 400 is not treated as a failure here; the caller gets the object and must
  // look.
  nlohmann::json rpc = {{"id", 1},
                        {"jsonrpc", "2.0"},
                        {"method", "tools/call"},
                        {"params", {{"arguments", arguments}, {"name", std::string(name)}}}};
  auto answer = exchange(login, "POST", "/mcp", &rpc);
  if (!answer) {
    if (answer.error().payload_as<CallFailure>()) return fail(map_call_error(login, answer.error()));
    return fail(std::move(answer).error());
  }
  return read_answer_json(*answer);
}

// The address rule is not repeated here. It holds because agent_for_login, which must have made
// `agent` for this same login, fails on a refused address.
Result<bound::HttpResponse> post_mcp_text(const Login& login, const bound::HttpAgent& agent, std::string_view body) {
  auto request = login_request(agent, login, "POST", "/mcp");
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Accept", "application/json, text/event-stream");
  return answered(bound::bounded_http_request_text(request, body));
}

Result<nlohmann::json> call_op_with_credential(std::string_view credential, std::string_view url, std::string_view op,
                                               const nlohmann::json& body) {
  // The body can hold a secret: no redirect takes it elsewhere.
  bound::HttpAgent agent = bound::bounded_http_agent_default();
  agent.follow_redirects = false;
  auto request = bound::http_request(agent, "POST", fmt::format("{}/api/{}", cut_slashes(url), op));
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", credential));
  auto answer = bound::bounded_http_request_with_body(request, body);
  if (!answer) return fail("the daemon did not answer: {}", answer.error().to_string());
  // The daemon's own error text is kept for 401 too, unlike map_call_error, which replaces it with
  // a sentence about the token.
  if (answer->status >= 400) return fail(core::error_from(api_failure_from_answer(answer->status, answer->body)));
  return read_answer_json(*answer);
}

Result<FetchedCa> fetch_install_ca(std::string_view url) {
  // The authority is not known yet: the handshake is let through whatever
  // the server's chain, name or dates (the library still checks the
  // handshake's signatures against the certificate's key); the one
  // certificate fetched is what the caller then pins by its fingerprint.
  bound::HttpAgent agent = bound::bounded_http_agent(std::chrono::seconds(15));
  agent.verify_peer = false;
  agent.tls12_min = true;
  auto request = bound::http_request(agent, "GET", fmt::format("{}/ca.crt", cut_slashes(trim_blank(url))));
  auto answer = bound::bounded_http_request(request);
  if (!answer) return fail(std::move(answer).error());
  if (answer->status >= 400) return fail("HTTP status {} for {}", answer->status, request.url);
  // The body is kept as the pinned CA's text: bytes that are not text are refused.
  if (!base::utf8_valid(answer->body)) return fail("/ca.crt is not text: its body is not UTF-8");
  auto certs = pem_certificates_der(answer->body);
  if (!certs) return fail("/ca.crt does not parse: {}", certs.error().to_string());
  // Zero is refused as well, so front() below has an element and the fingerprint stands for the
  // complete pinned text.
  if (certs->size() != 1) return fail("/ca.crt holds {} certificates, not one", certs->size());
  return FetchedCa{answer->body, certificate_fingerprint(certs->front())};
}

// The order of the tests matters: an answer's status comes first, since an answer means the
// connection itself worked; then the certificate marks with a message of their own; what is left
// is a chain this machine does not trust. An error without a CallFailure passes through unchanged.
Error map_call_error(const Login& login, const Error& error) {
  const auto* failure = error.payload_as<CallFailure>();
  if (!failure) return error;
  if (failure->status == 401) return Error::make("{} did not accept that token", login.url);
  if (failure->status >= 400) return core::error_from(api_failure_from_answer(failure->status, failure->body));
  if (failure->tls == bound::TlsFault::ca_refused) return Error(failure->description).context("the pinned CA");
  if (failure->tls == bound::TlsFault::none) return Error::make("{} did not answer: {}", login.url, failure->description);
  if (failure->tls == bound::TlsFault::name_mismatch) {
    // The host appears twice in the message, the second time inside a JSON argument, where the
    // doubled braces print as single ones.
    const std::string host = named_host(login.url);
    return Error::make(
        "{}'s certificate does not name {} ({}). The install's operator adds it, keeping the UI's reach and port: "
        "halvorix call ui_setup '{{\"host\":\"{}\",\"port\":<its port>}}' (the certificate is re-issued at once), or "
        "use an address it names",
        login.url, host, failure->description, host);
  }
  // Names the CA pinned earlier, so a person can compare it with the one the install serves now. A
  // pin that does not parse leaves the suffix empty and does not hide the real failure.
  std::string suffix;
  if (login.ca) {
    if (auto certs = pem_certificates_der(*login.ca); certs && !certs->empty())
      suffix = fmt::format("; the CA pinned at init is {}", certificate_fingerprint(certs->front()));
  }
  // Mapping this one case makes a second request, which can take up to its 15-second limit. Its
  // result is used for the text alone: nothing is pinned, and the person is asked to compare the
  // fingerprint first.
  auto fetched = fetch_install_ca(login.url);
  if (fetched)
    return Error::make(
        "{} has a certificate this machine does not trust ({}). Its install's CA has SHA-256 fingerprint {}{}. Check "
        "that fingerprint with the install's operator ({}), then trust it for this login: halvorix init {} {} < "
        "token-file",
        login.url, failure->description, fetched->fingerprint, suffix, kWhereTheFingerprintIs, login.url,
        fetched->fingerprint);
  return Error::make(
      "{} has a certificate this machine does not trust ({}){}, and serves no CA of its own at /ca.crt ({}): its "
      "certificate must chain to a root this machine trusts",
      login.url, failure->description, suffix, fetched.error().to_string());
}

Error boxed_call_error(const Login& login, const Error& error) { return map_call_error(login, error); }

}  // namespace halvorix::cli
