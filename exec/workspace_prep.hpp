#pragma once
// Preparing a work directory on a backend to hold exactly the commit to test:
// one script that reuses or initialises the git repository there, fetches
// the commits, re-makes the tested merge locally, checks the commit out and
// cleans the tree (the build output under `target` survives). Every git
// command runs with hooks off, so that nothing a check left in a kept work
// directory runs at the next job's checkout. Called by the jobs that run on
// a backend (checks, post-merge steps); they choose the backend, the place
// and the time limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::exec {

// What the work directory must hold. With `commit` equal to `head` no merge
// is made; otherwise `commit` is the merge of `head` onto `base` made with
// `commit_env` and `message`, as the daemon made it.
struct WorkspaceSpec {
  std::string base;
  std::string head;
  std::string commit;
  std::vector<std::pair<std::string, std::string>> commit_env;
  std::string message;
  std::vector<std::string> extra_refs;
  bool base_bundles = false;
};

// Every git command of a preparation: hooks of the work directory never run.
inline constexpr std::string_view kPrepareGit = "git -c core.hooksPath=/dev/null";
// The line a failed preparation step prints before the script exits.
inline constexpr std::string_view kPrepareMarker = "halvorix-prepare-failed: ";

// "{command} || { __c=$?; printf '%s%s exited %s\n' 'halvorix-prepare-failed: '
// {label} "$__c"; exit "$__c"; }" and a newline, the label quoted.
std::string prepare_step(std::string_view label, std::string_view command);

// The local path of a source: what follows "file://", or the source itself
// when it begins with "/"; none otherwise.
std::optional<std::string> local_path_of(std::string_view source);

// The preparation script run in the work directory for a source (the
// source as `prepare_clone` left it).
std::string workspace_script(const WorkspaceSpec& spec, std::string_view source);

// "preparing {commit} on {name}: {reason}" of a preparation that did not
// exit 0, naming the step that failed when its marker line is there.
std::string preparation_error(std::string_view commit, std::string_view name, const RunResult& outcome);

// Prepares the place's work directory on the backend. Errors of the backend
// are given back unchanged; a script that did not exit 0 gives the
// preparation error. An ephemeral backend gets the commits packed from the
// local clone and staged with the script that unpacks them.
Status prepare_workspace(ComputeBackend& backend, const RunRequest& place, const WorkspaceSpec& spec,
                         std::string_view source, uint64_t limit_secs);

}  // namespace halvorix::exec
