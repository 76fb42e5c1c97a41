#pragma once
// The source a task runs from: a bare mirror of the source repo under the
// home (`task-sources/<key>.git`, one per repo), holding the task's commit
// pinned under refs/halvorix/c/<rev>, from which the run's machine checks it
// out.

#include <filesystem>

#include "base/error.hpp"
#include "config/tasks.hpp"

namespace halvorix::daemon {

// The mirror's folder of a source repo: the first 8 bytes of SHA-256 of the
// trimmed repo text, as 16 hex digits.
std::filesystem::path task_source_mirror(const std::filesystem::path& home, const config::Source& source);

// Makes sure the mirror holds the source's commit, fetching it when it does
// not; the mirror's path. One fetch at a time in the process.
Result<std::filesystem::path> fetch_task_source(const std::filesystem::path& home, const config::Source& source);

}  // namespace halvorix::daemon
