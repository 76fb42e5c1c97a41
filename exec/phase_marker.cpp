/*
 * Walks the output line by line for the first phase marker and cuts it out. If none is found and
 * the run did not exit with 0, it sets the failure note instead.
 */
#include "exec/phase_marker.hpp"

#include <fmt/core.h>

#include "exec/job_meter.hpp"

namespace halvorix::exec {

void settle_phase(RunResult& run) {
  // The job's own "halvorix-res: " line never stays in its log.
  read_res_line(run.output, run.usage);
  std::string& out = run.output;
  size_t start = 0;
  while (start < out.size()) {
    const size_t nl = out.find('\n', start);
    const size_t end = nl == std::string::npos ? out.size() : nl;
    size_t text_end = end;
    while (text_end > start && (out[text_end - 1] == '\r' || out[text_end - 1] == '\n')) --text_end;
    const std::string_view text(out.data() + start, text_end - start);
    // The marker may follow output that had no newline: then only the marker goes and the text
    // before it stays, while a line of its own goes with its newline.
    if (text.ends_with(kPhaseMarker)) {
      if (text.size() == kPhaseMarker.size()) {
        out.erase(start, (nl == std::string::npos ? end : nl + 1) - start);
      } else {
        out.erase(text_end - kPhaseMarker.size(), kPhaseMarker.size());
      }
      // A run that got this far receives no note, whatever its exit code.
      return;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (run.exited && run.code == 0) return;
  const std::string status = run.exited ? fmt::format("exit {}", run.code) : std::string("no exit code");
  run.failure_note = fmt::format(
      "into a failure of the environment its backend makes for it, before its own command started ({})", status);
}

}  // namespace halvorix::exec
