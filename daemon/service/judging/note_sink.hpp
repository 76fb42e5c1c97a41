#pragma once
// The judgement's note lines and the preparation of its backend. Every line
// the judging says goes to the caller's sink; the lines that matter for the
// verdict ("✗ " a failure, "~ " a remark) are also kept, and become the
// judgement's notes. Before a check first runs on a backend the judging
// makes room there, checks the judged commit out and stages the tools, once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bound/checked_lock.hpp"

namespace halvorix::daemon {

// The judgement's line sink: every line to `inner` (which may be shared, as
// the channel below is), the kept ones also to `kept`.
// Units of a move note lines from their own threads: the kept lines are
// added under `kept_lock`; they are read once those threads have ended.
struct NoteSink {
  std::function<void(std::string_view)> inner;
  std::shared_ptr<std::vector<std::string>> kept = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<bound::CheckedMutex> kept_lock = std::make_shared<bound::CheckedMutex>(bound::leaf_lock_level);
};

// The watching end of a channel of note lines: each line a sink sent, in
// the order sent. Its end closes the channel, and lines sent after that are
// dropped without a word.
struct NoteChannelState;
class NoteReceiver {
 public:
  explicit NoteReceiver(std::shared_ptr<NoteChannelState> state) : state_(std::move(state)) {}
  NoteReceiver(NoteReceiver&&) = default;
  NoteReceiver& operator=(NoteReceiver&&) = default;
  ~NoteReceiver();

  // The next line, waiting for one up to `limit`; none when none came.
  std::optional<std::string> receive(std::chrono::nanoseconds limit);
  void close();

 private:
  std::shared_ptr<NoteChannelState> state_;
};

// An inner sink whose lines go onto a new channel (any number of threads may
// send), and the channel's receiving end.
std::pair<std::function<void(std::string_view)>, NoteReceiver> note_channel();

// A line the verdict keeps: it begins "✗ " or "~ ".
bool is_kept_note(std::string_view line);

void note_line(const NoteSink& sink, std::string_view line);

using PhaseCallback = std::function<void(std::string_view)>;

// "… preparing: {phase}" through note_line, then the phase callback.
void note_phase(const PhaseCallback& phase, const NoteSink& sink, std::string_view phase_text);

// The preparation's steps on the chosen backend.
struct BackendPreparation {
  std::string backend;  // its name, for the wait's shown text
  // Makes room on the backend's disk: nothing when there is room, the
  // backend's reason when it could not make enough, or a hard failure.
  std::function<Result<std::optional<std::string>>()> prune_disk;
  // Checks the judged commit out in the workspace.
  std::function<Status()> prepare_workspace;
  // The tools to stage, and the staging.
  std::vector<std::string> tools;
  std::function<Status(const std::vector<std::string>&)> stage_more;
  PhaseCallback phase;
};

// Prepares the backend unless `prepared` already holds; a failed phase
// leaves it false, so the next check starts again from the first phase. A
// backend that cannot make room is a wait, shown for the install's own
// compute as "{label}: making room for it".
Status prepare_backend_once(const BackendPreparation& prep, bool& prepared, const NoteSink& sink);

}  // namespace halvorix::daemon
