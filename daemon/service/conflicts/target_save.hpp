#pragma once
// Saving a branch file (or the repo file) of a `config: target` repo: its
// `.ci/` is guarded there, so the save becomes a change into the target,
// judged like any change, that merges once a person approves its head; a
// person's own save is that approval. Called by the `save_branch_file` op.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon::conflicts {

// "halvorix/ci-{name}-into-{target}", the name being the path without
// ".ci/" and ".yaml".
std::string config_change_branch(std::string_view path, std::string_view target);

// Pushes the target's tip to the change branch, writes the file there
// through the forge and opens the change into the target; a person's save
// is recorded as its approval. Answers {from, to, commit, change, url,
// approved, takes_effect}; a shadowed repo changes nothing and answers
// {at, would: "propose", from, to, path}. Steps done before a failure stay
// done.
Result<nlohmann::json> save_branch_into_target(TenantService& service, const Repo& repo, std::string_view target,
                                               std::string_view path, std::string_view text,
                                               std::string_view message, const TokenHolder& saver);

// The default branch of the repo's mirror (`symbolic-ref --short HEAD`).
Result<std::string> repo_default_branch(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon::conflicts
