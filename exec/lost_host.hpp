#pragma once
// Telling a run lost with its ssh host from a check that failed: an ssh run
// ends with status 255 both when its connection broke and when the check
// itself exited so. The last line of the ssh client, and a fresh probe of
// the host, decide; the machine's run then ends as an infrastructure failure
// that runs again, never as the check's red.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/compute_backend.hpp"

namespace halvorix::exec {

class MachineBackend;

struct LostHost {
  enum class Kind : uint8_t { dropped, silent };
  Kind kind = Kind::silent;
  std::optional<std::string> line;  // the ssh client's line
};

// The last line that is neither empty nor the program's own ("halvorix..."),
// when it is one of the ssh client's connection-loss lines.
std::optional<std::string> connection_loss_line(std::string_view output);
// Whether a word of the line, stripped of punctuation at both ends, is one
// of the (non-empty) names.
bool line_names_host(std::string_view line, const std::vector<std::string>& names);
// None unless the run exited 255: dropped when the host answers now and the
// line names it, silent when it does not answer.
std::optional<LostHost> lost_host_verdict(bool exited, int32_t code, std::string_view output,
                                          const std::vector<std::string>& names,
                                          const std::function<bool()>& host_answers);
std::string lost_host_reason(const LostHost& lost);

// Whether the machine's host answers a plain `true` over ssh now; false for
// a machine that names no host.
bool host_answers(const MachineBackend& machine);
// The names the machine's host is known by: its `host` without a user, and
// the name ssh resolves it to.
std::vector<std::string> ssh_host_names(const MachineBackend& machine);
// A run on an ssh machine that lost its host: its output says so and it ends
// as an infrastructure failure, to run again.
void dropped_host_note(const MachineBackend& machine, RunResult& r);

}  // namespace halvorix::exec
