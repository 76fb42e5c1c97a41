#pragma once
// The `run` operation's arguments, checked before anything is fetched or
// stored, and the name rules asked-for runs share: step and `.ci` file
// names, branch or commit names, and a command given its words. Every
// refusal names the argument in backticks and says what it must be.
//
// Calls nothing of the service; called by the run ops and the run starter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

// Neither `steps` nor `script`: every check of the `.ci` file.
struct EveryCheck {
  friend bool operator==(const EveryCheck&, const EveryCheck&) = default;
};
// `steps`: an optional file name and step names, in the order given.
struct NamedSteps {
  std::optional<std::string> file;
  std::vector<std::string> names;
  friend bool operator==(const NamedSteps&, const NamedSteps&) = default;
};
// `script`: the command text.
struct ScriptStep {
  std::string command;
  friend bool operator==(const ScriptStep&, const ScriptStep&) = default;
};
using RunSelection = std::variant<EveryCheck, NamedSteps, ScriptStep>;

// An uploaded working tree: the bundle's bytes and its commit in lower case.
struct RunUpload {
  std::string bundle;
  std::string commit;
  friend bool operator==(const RunUpload&, const RunUpload&) = default;
};

struct RunArgs {
  std::string repo;
  std::string ref;
  RunSelection steps;
  std::optional<std::string> backend;
  std::optional<uint64_t> timeout;
  std::vector<std::string> args;
  std::optional<RunUpload> upload;
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

// The largest uploaded bundle, decoded.
inline constexpr size_t kMostBundleBytes = 16777216;

// The checked arguments, or the first refusal met.
Result<RunArgs> read_run_args(const nlohmann::json& args);
// Not empty, not beginning with "-" or ".", only ASCII letters, digits,
// "-", "_" and ".".
bool is_step_name(std::string_view text);
// "`{}` is not a branch or a commit" unless the text may name one.
Status check_ref_name(std::string_view text);
// The command, or the command, one blank and the words each quoted for the
// shell, joined by single blanks.
std::string command_with_args(std::string_view command, const std::vector<std::string>& words);

}  // namespace halvorix::daemon
