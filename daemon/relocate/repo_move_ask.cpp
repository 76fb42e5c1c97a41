/*
 * Finds the staged repo move, if there is one: the whole file is read as raw bytes, and the parse
 * goes by the key list in Ask's Shape.
 */
#include "daemon/relocate/repo_move_ask.hpp"

#include <fstream>
#include <sstream>

#include "base/json_read.hpp"

namespace halvorix::daemon::relocate {

Result<Ask> read_ask(std::string_view text) { return base::from_json<Ask>(text); }

std::optional<Ask> pending_repo_move(const std::filesystem::path& home) {
  std::ifstream in(home / kRepoMoveFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto ask = read_ask(bytes.str());
  if (!ask) return std::nullopt;
  return std::move(*ask);
}

}  // namespace halvorix::daemon::relocate
