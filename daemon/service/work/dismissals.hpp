#pragma once
// Dismissed work: a person dismissed a move's work item at one head, and
// that head raises no work item again. A file speaks for one head only, so
// a push makes it stale at once. Written by the `work_dismiss` operation;
// read by the judging of a move's red and by the conflict step.
// remove_dismissal is for the step that clears a move's dismissal; nothing
// calls it yet, and a stale file is harmless, since it names its head.

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "core/work_records.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The dismissal when one was written for `head`; none when absent, closed
// or written for another head; "{key} does not read" when it does not parse.
Result<std::optional<core::Dismissed>> read_dismissal(const seam::TenantStore& store, std::string_view repo,
                                                      std::string_view from, std::string_view head);
// Whether `head` of the move was dismissed: it raises no work item again.
Result<bool> head_dismissed(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                            std::string_view head);
// Removes the file (writing "null" when the removal fails).
Status remove_dismissal(const seam::TenantStore& store, std::string_view repo, std::string_view from);

}  // namespace halvorix::daemon
