#pragma once
// Dismissed work: a person dismissed a move's work item at one head, and
// that head raises no work item again. A file speaks for one head only, so
// a push makes it stale at once. Written by the `work_dismiss` operation;
// read by the no-work verdicts and the conflict step; removed by the repo
// pass when it retires the move's work.

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "core/work_records.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// Writes "work-dismissed/{repo dir}/{file-safe from}.json" from the record's
// own repo and from (indented JSON), replacing the file.
Status write_dismissal(const seam::TenantStore& store, const core::Dismissed& dismissed);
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
