#pragma once
// The run resource sampler: a job script wrapped so that a sampler, running
// beside it in the same shell session, measures what the run used and prints
// one "halvorix-res: " line when the run ends (read back by the job meter).
// It needs a Linux /proc; elsewhere the script runs unmeasured. The sampler
// never changes the job's exit status.

#include <string>
#include <string_view>

namespace halvorix::exec {

// The sampler's prelude, the script with its trailing newlines removed, and
// the epilogue that stops the sampler and keeps the script's status.
std::string wrap_with_sampler(std::string_view script);

}  // namespace halvorix::exec
