#pragma once
// Carrying the commits to test to an EC2 machine: git on this host pushes
// them from the daemon's clone straight into a repository in the lease's
// work dir, over the machine's ssh access, received there as the check
// user with hooks off on both sides. The machine fetches nothing from the
// forge and nothing else is uploaded. Called by the backend's
// `prepare_clone`; the check's checkout then fetches from that work dir.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "exec/adapters/ec2_lifecycle.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::exec {

// The command git reaches the machine with: the settings' ssh program (or
// "ssh") and the machine's ssh options, each shell-quoted, then batch mode.
std::string transfer_ssh_command(const Ec2Fleet& f, std::string_view instance_id);
// "{id}:refs/halvorix/c/{id}" for each commit once, in the order given,
// then every tag.
std::vector<std::string> transfer_refspecs(const std::vector<std::string>& commits);
// "ssh://{ssh_user}@{address}{dir}"; the host part is empty without an address.
std::string transfer_url(const Ec2Fleet& f, const Ec2Machine& m, std::string_view dir);

// Brings the lease's machine up, makes its work dir a repository when it is
// not one, and pushes the commits (and the tags) from `repo` into it; the
// work dir on the machine, or why the commits are not there.
Result<std::string> deliver_to_machine(const Ec2Fleet& f, const Lease& lease, std::string_view repo,
                                       const std::vector<std::string>& commits);

}  // namespace halvorix::exec
