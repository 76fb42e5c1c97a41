#pragma once
// `halvorix call`: any operation of the op table from a shell, its arguments
// read from flags or one JSON object, filled in from the checkout and the
// environment, sent to this machine's install (host mode) or through the
// login, and the answer printed as indented JSON.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "cli/outcome.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_table.hpp"

namespace halvorix::cli {

Outcome cli_call_op(const std::optional<std::string>& tenant, const std::optional<std::string>& op,
                    std::vector<std::string> rest);

Result<bool> parse_bool_value(std::string_view flag, std::string_view value);
Status apply_change_ref(nlohmann::json& args, const daemon::ChangeRef& ref);

// The help block of a known operation.
std::string op_help_text(const daemon::OpSpec& op);
// What a parameter's help says its default is ("none", "off" when not said).
std::string param_default_text(const daemon::OpParam& param);

// Where the arguments' secret comes from: standard input, or nothing when
// it is a terminal and was not asked for.
using StdinReader = std::function<std::optional<std::string>(bool even_from_terminal)>;
// The arguments of a known operation from the words after its name.
Result<nlohmann::json> typed_call_args(const daemon::OpSpec& op, const std::vector<std::string>& words,
                                       const StdinReader& stdin_text);
// The arguments of an operation this build does not know.
Result<nlohmann::json> untyped_call_args(const std::vector<std::string>& words, const StdinReader& stdin_text);

}  // namespace halvorix::cli
