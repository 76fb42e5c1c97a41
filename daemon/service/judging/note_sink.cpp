/*
 * Carries the judging's lines to whoever watches and keeps the ones that count for the verdict,
 * and runs the backend's preparation while reporting each phase through the same path. A channel
 * is one shared state held by both its sending function and its receiver, so either end may go
 * first. Preparation stops at the first step that fails, and the caller's flag is what makes it
 * run once.
 */
#include "daemon/service/judging/note_sink.hpp"

#include <deque>

#include <fmt/core.h>

#include "bound/guarded.hpp"

#include "core/error_records.hpp"
#include "daemon/service/judging/wait_texts.hpp"

namespace halvorix::daemon {

struct NoteChannelState {
  struct Lines {
    std::deque<std::string> waiting;
    bool closed = false;
  };
  bound::Guarded<Lines> lines{bound::leaf_lock_level};
  bound::CheckedCondVar sent;
};

NoteReceiver::~NoteReceiver() { close(); }

void NoteReceiver::close() {
  // A receiver that was moved from holds no state, so its destructor has nothing to close.
  if (!state_) return;
  auto lines = state_->lines.lock();
  lines->closed = true;
  lines->waiting.clear();
}

std::optional<std::string> NoteReceiver::receive(std::chrono::nanoseconds limit) {
  if (!state_) return std::nullopt;
  auto lines = state_->lines.lock();
  // The wait ends when a line is there or the limit has passed, so the queue is looked at again
  // below to tell the two apart.
  state_->sent.wait_timeout_while(lines.guard(), limit, [&] { return lines->waiting.empty(); });
  if (lines->waiting.empty()) return std::nullopt;
  std::string line = std::move(lines->waiting.front());
  lines->waiting.pop_front();
  return line;
}

std::pair<std::function<void(std::string_view)>, NoteReceiver> note_channel() {
  auto state = std::make_shared<NoteChannelState>();
  auto send = [state](std::string_view line) {
    {
      auto lines = state->lines.lock();
      // Checked under the lock that `close` takes, so no line can enter the queue after it was
      // cleared.
      if (lines->closed) return;
      lines->waiting.emplace_back(line);
    }
    state->sent.notify_all();
  };
  return {std::move(send), NoteReceiver(state)};
}

bool is_kept_note(std::string_view line) { return line.starts_with("✗ ") || line.starts_with("~ "); }

void note_line(const NoteSink& sink, std::string_view line) {
  // Called before the lock is taken, so a slow inner sink does not hold up other threads that add
  // kept lines.
  if (sink.inner) sink.inner(line);
  if (!is_kept_note(line) || !sink.kept) return;
  if (!sink.kept_lock) {
    sink.kept->emplace_back(line);
    return;
  }
  auto held = sink.kept_lock->lock();
  sink.kept->emplace_back(line);
}

void note_phase(const PhaseCallback& phase, const NoteSink& sink, std::string_view phase_text) {
  note_line(sink, fmt::format("… preparing: {}", phase_text));
  if (phase) phase(phase_text);
}

Status prepare_backend_once(const BackendPreparation& prep, bool& prepared, const NoteSink& sink) {
  if (prepared) return ok();
  note_phase(prep.phase, sink, "making room on the backend");
  if (prep.prune_disk) {
    HX_ASSIGN(std::optional<std::string> reason, prep.prune_disk());
    // A reason becomes a wait, while an error from the pruning itself has already been returned as
    // it is.
    if (reason) return core::fail_with(making_room_wait(prep.backend, *reason));
  }
  note_phase(prep.phase, sink, "checking the judged commit out on the backend");
  if (prep.prepare_workspace) HX_TRY(prep.prepare_workspace());
  note_phase(prep.phase, sink, "staging the tools");
  if (!prep.tools.empty() && prep.stage_more) HX_TRY(prep.stage_more(prep.tools));
  prepared = true;
  return ok();
}

}  // namespace halvorix::daemon
