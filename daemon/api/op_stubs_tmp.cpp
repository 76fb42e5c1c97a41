// Temporary bodies: the op layer's shapes compile while their bodies land.
#include <nlohmann/json.hpp>

#include "daemon/api/api_helpers.hpp"
#include "daemon/api/host_ops.hpp"
#include "daemon/api/list_args.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/api/op_reach.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/host_answers.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

// The table is empty here, so a loop over it does nothing, which agrees with lookup_op finding no
// op.
std::span<const OpSpec> op_table() { return {}; }
const OpSpec* lookup_op(std::string_view) { return nullptr; }
// Fails for every name, with the error that call_op gives too.
Result<const OpSpec*> find_op(std::string_view name) { return fail(unknown_op_error(name)); }
Error unknown_op_error(std::string_view name) { return Error::make("no operation `{}`", name); }
// Context, token and arguments are left unnamed because none is read; the answer depends on `op`
// alone.
Result<nlohmann::json> call_op(const OpContext&, const TokenHolder&, std::string_view op, const nlohmann::json&) {
  return fail(unknown_op_error(op));
}

}  // namespace halvorix::daemon
