#pragma once
// A change judged from a checkout by the command line (`halvorix ci --from`),
// in this process, the way the daemon judges one: the home's store under the
// tenant "self", this machine's own backends, the change request opened and
// its `ci` status posted through the forge client the command made. Calls
// the checkout road of ci_status.hpp; called by the command line only.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/service/judging/move_judge.hpp"

namespace halvorix::forge {
class Forge;
}

namespace halvorix::daemon {

// The tenant a local judgement keeps its state under.
inline constexpr std::string_view kLocalTenant = "self";

// "no machine is set up to run checks: ..." naming the backends file.
std::string no_local_machine_text(const std::filesystem::path& backends_file);

struct LocalChange {
  std::filesystem::path dir;  // the checkout
  std::string repo;           // "owner/name"
  std::string from;           // the branch judged
  std::optional<std::string> config_branch;
  std::map<std::string, config::Backend> backends;  // the enabled ones
  std::optional<std::string> backend;               // the one named: a name, "auto" or none
  forge::Forge* forge = nullptr;                    // none: judged only
  // In place of the judge that runs the checks on the backends (tests).
  MoveJudge judge;
};

// Whether the change was judged green; the judging's failure otherwise.
Result<bool> judge_local_change(const Home& home, const LocalChange& change, const LogSink& sink);

}  // namespace halvorix::daemon
