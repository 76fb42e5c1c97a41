#pragma once
// A staged move of one repo from one tenant into a project of another:
// written as `repo-move.json` in the install's home by `repo_move` (when it
// is not a dry run), applied by the daemon at the restart that follows, and
// shown by `repo_move` as the pending move.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::daemon::relocate {

inline constexpr std::string_view kRepoMoveFile = "repo-move.json";

struct Ask {
  std::string repo;  // owner/name
  std::string from;  // the tenant it is in now
  std::string to;    // the tenant it goes to
  // The project there, made when the destination has none of that name;
  // none: named like the one the repo is in now.
  std::optional<std::string> project;
  // The title of the project when it is made.
  std::optional<std::string> title;
  friend bool operator==(const Ask&, const Ask&) = default;
};

// The whole text of `repo-move.json` as an ask.
Result<Ask> read_ask(std::string_view text);

// The pending move of the home: none when the file cannot be read or does
// not hold an ask (a damaged file is no pending move; nothing is reported).
std::optional<Ask> pending_repo_move(const std::filesystem::path& home);

}  // namespace halvorix::daemon::relocate

namespace halvorix::base {

template <>
struct Shape<daemon::relocate::Ask> {
  using A = daemon::relocate::Ask;
  static constexpr std::string_view name = "Ask";
  static constexpr auto keys = KeyList{key("repo", &A::repo, must), key("from", &A::from, must),
                                       key("to", &A::to, must), key("project", &A::project),
                                       key("title", &A::title)};
};

}  // namespace halvorix::base
