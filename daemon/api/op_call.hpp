#pragma once
// The op call path: the one road of every tenant op, whichever way it comes
// in (the router's /api/{op} and MCP tools/call, the web and live pages, the
// cloud console relay, account pages, the command line on the host).
//
// call_op narrows a project-limited token's call to its reach, runs
// run_op_checked (scope, op class, compute view), whose tenant-op dispatcher
// checks and rewrites the arguments and runs the op's arm; then it narrows
// and shapes the answer. Host ops go to dispatch_host_op (host_ops.hpp), hub
// ops to call_hub_op. The path keeps no state between calls and takes no
// lock of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

struct OpSpec;
struct TokenHolder;
struct TenantService;
struct Home;

// How the caller came in. The call path treats them alike; the arms that
// only a person may use look at the token itself (is_person_token).
enum class CallerVia : uint8_t {
  token,    // a bearer token of the API or MCP
  session,  // a web sign-in session, standing as its session token
  host,     // the host's own call on this machine (the caller `host`)
};

// What every call of a tenant op is given: the tenant's service and its
// secret operations (the sealed store, used only for the calling tenant).
struct OpContext {
  std::shared_ptr<TenantService> service;
  std::shared_ptr<store::SecretStore> secrets;
  CallerVia via = CallerVia::token;
};

// The compute a tenant's answers may name: its configured backends and the
// hosts its agents work on. Taken once per call.
struct ComputeView {
  std::vector<std::string> backends;
  std::vector<std::string> hosts;
};

struct ComputeNames;
// The gate before every tenant answer: the names of the compute the answers
// may show, or, while they cannot be read, the refusal 503 `unavailable`
// (each distinct reason is written once to standard error for the operator).
Result<ComputeNames> tenant_answer_gate(TenantService& service);

// What an op's arm receives.
struct OpCall {
  const OpContext& ctx;
  const TokenHolder& caller;  // the token, or the token standing for a named agent
  const OpSpec& op;
  const nlohmann::json& args;  // checked and rewritten
  const seam::TenantStore& store;
  const ComputeView& compute;
  // The names of the compute the caller may see, when the answer is shown
  // through them (a tenant's caller); none for the host.
  const ComputeNames* viewer = nullptr;
};

// The handler of one tenant op.
using OpHandler = Result<nlohmann::json> (*)(const OpCall& call);

// The entry of every tenant op: the shaped answer or the error (op_answer.hpp
// gives its status and body).
Result<nlohmann::json> call_op(const OpContext& ctx, const TokenHolder& token, std::string_view op,
                               const nlohmann::json& args);

// The same answer as JSON text (`pretty`: base::json_pretty's form, else
// base::json_compact's), byte for byte what writing call_op's answer gives.
// An op whose arm writes its list as text (a long answer such as `jobs`)
// skips the tree: the view and the shaping are applied while it is written.
Result<std::string> call_op_text(const OpContext& ctx, const TokenHolder& token, std::string_view op,
                                 const nlohmann::json& args, bool pretty);

// The handler of a tenant op that writes its answer, a list of objects, as
// text (answer_text.hpp); it answers exactly what its OpHandler answers.
class AnswerText;
using OpTextHandler = Status (*)(const OpCall& call, AnswerText& out);
// The text arm of a tenant op by name; nullptr when it has none.
OpTextHandler find_tenant_text_arm(std::string_view op);
// Scope, op class, compute view, then the dispatcher; called by call_op.
Result<nlohmann::json> run_op_checked(const OpContext& ctx, const TokenHolder& token, std::string_view op,
                                      const nlohmann::json& args);
// A failed op as its caller is answered it: refusals, API errors and plain
// messages unchanged; a step that had to wait, an I/O error, a failed program
// or an HTTP request without an answer as a 500 `internal` naming the op,
// with the cause written to the journal under a fresh id.
Error wrap_op_failure(std::string_view tenant, std::string_view op, Error error);
// Whether the token may call the op as a tenant op.
Status check_op_scope(const TokenHolder& token, std::string_view op);
// The preamble (scope, change resolution, argument check, `agent`), then the
// arm; `viewer` the names the answer is shown through, when it is.
Result<nlohmann::json> dispatch_tenant_op(const OpContext& ctx, const TokenHolder& token, std::string_view op,
                                          const nlohmann::json& args, const ComputeView& compute,
                                          const ComputeNames* viewer = nullptr);

// The kept outputs of a measured check as a file: its name
// ("{branch}-{check}-{sha's first 12}.tgz") and its bytes. `artifact`'s
// checks (scope, reach, change, arguments, repo) come first; the answer of
// GET /api/artifact with `raw`.
struct RawArtifact {
  std::string name;
  std::string bytes;
};
Result<RawArtifact> fetch_raw_artifact(const OpContext& ctx, const TokenHolder& token, const nlohmann::json& args);

// The hub, as the op layer asks it: holder name, op, arguments, now.
using HubAnswer = std::function<Result<nlohmann::json>(std::string_view who, std::string_view op,
                                                       const nlohmann::json& args, uint64_t now)>;
Result<nlohmann::json> call_hub_op(const HubAnswer& hub, const TokenHolder& token, std::string_view op,
                                   const nlohmann::json& args);

// The tenant's name and its store, for the router.
seam::TenantStore store_handle_api(const TenantService& service);

// The arm of a tenant op by name; nullptr when none is wired.
OpHandler find_tenant_arm(std::string_view op);

}  // namespace halvorix::daemon
