/*
 * Keeps captured build metadata per commit in the tenant's store and lets the caller's reader
 * judge the text both before it is written and each time it is loaded. A load that gives none
 * means the caller has to capture the text and pass it to keep_workspace_metadata.
 */
#include "daemon/service/judging/workspace_metadata.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/error_records.hpp"
#include "daemon/service/jobs/backends.hpp"

namespace halvorix::daemon {

std::string workspace_metadata_key(std::string_view commit) { return fmt::format("meta/{}.json", commit); }

Result<std::optional<std::string>> load_workspace_metadata(const seam::TenantStore& store, std::string_view commit,
                                                           const MetadataReader& reader) {
  const std::string key = workspace_metadata_key(commit);
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, key));
  if (!bytes) return std::optional<std::string>();
  std::string text = base::utf8_lossy(*bytes);
  if (reader(text)) return std::optional<std::string>(std::move(text));
  // A text the reader no longer accepts is dropped here; if the removal fails, the caller gets
  // that error instead of none.
  HX_TRY(seam::store_remove(store, key));
  return std::optional<std::string>();
}

Result<std::string> keep_workspace_metadata(const seam::TenantStore& store, std::string_view commit,
                                            std::string captured, std::string_view backend,
                                            std::string_view backend_label, const MetadataReader& reader) {
  Status read = reader(captured);
  if (!read) {
    auto sentence = [&](std::string_view on) {
      return fmt::format(
          "infra: the workspace metadata captured on {} is not the build tool's metadata ({}); it is captured again", on,
          read.error().to_string());
    };
    const std::string why = sentence(backend);
    // The full reason names the backend itself; the shown text switches to the label only when the
    // backend is the install's own compute.
    return core::fail_with(core::Waiting{why, is_own_compute_name(backend) ? sentence(backend_label) : why, {}});
  }
  HX_TRY(seam::store_write(store, workspace_metadata_key(commit), captured));
  return captured;
}

}  // namespace halvorix::daemon
