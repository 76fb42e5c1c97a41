#pragma once
// Whole files replaced in one step (a temporary file beside the target, then a
// rename), line appends, the durable rename and the folder sync.
//
// Temporary files are named ".{name}.{pid}.{counter}.tmp" in the target's
// folder; the leading dot keeps them out of store listings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvorix::seam {

namespace fs = std::filesystem;

// The next temporary file name for a target (its file name, or "x" when it
// has none that is valid UTF-8); takes one value of the process-wide counter.
std::string next_temp_name(const fs::path& target);

// Durable: the file and its folder are flushed.
Status write_file_atomic(const fs::path& target, std::string_view bytes);
// Durable, the new file created with the mode (reduced by the umask).
Status write_file_atomic_mode(const fs::path& target, std::string_view bytes, uint32_t mode);
// Not flushed: for callers that sync later in batches.
Status write_file_atomic_unsynced(const fs::path& target, std::string_view bytes);
// Through the caller's temporary path (created or truncated), then a rename;
// durable.
Status write_file_via_temp(const fs::path& temp, const fs::path& target, std::string_view bytes);

// The worker behind the three whole-file writes.
Status write_atomic_with(const fs::path& target, std::string_view bytes,
                         std::optional<uint32_t> mode, bool sync);
Status write_temp_and_rename(const fs::path& temp, const fs::path& target, std::string_view bytes,
                             std::optional<uint32_t> mode, bool sync, bool exclusive);

// Appends the bytes and one newline, on a line of their own: after a last
// line left without its end (a cut write), a newline first. With sync on,
// the data is flushed, and the folder too when the append made the file.
// A file the append makes gets the mode (reduced by the umask), 0666 when none.
Status append_line(const fs::path& path, std::string_view bytes, bool sync,
                   std::optional<uint32_t> mode = std::nullopt);

// Rename, then flush the destination's folder.
Status rename_durable(const fs::path& from, const fs::path& to);

// Opens the folder and flushes it.
Status sync_dir(const fs::path& dir);

}  // namespace halvorix::seam
