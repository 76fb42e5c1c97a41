#pragma once
// A judged commit's workspace metadata as its build tool reported it (for a
// cargo workspace, "cargo metadata --format-version 1 --no-deps"), kept in
// the tenant's store as "meta/<commit>.json" so every later judging of the
// commit reuses it instead of running the command on a backend again. Text
// that the workspace's scope adapter does not read as metadata never stays.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The scope adapter's reading of a text as its build tool's metadata: ok,
// or why it is not.
using MetadataReader = std::function<Status(std::string_view text)>;

std::string workspace_metadata_key(std::string_view commit);

// The kept text, or none (no record, or one the adapter no longer reads,
// which is removed so the judging captures it again); a store error.
Result<std::optional<std::string>> load_workspace_metadata(const seam::TenantStore& store, std::string_view commit,
                                                           const MetadataReader& reader);

// Keeps freshly captured text and gives it back; text the adapter rejects
// is not kept and gives a waiting error (`shown` names the backend by
// `backend_label` for the install's own compute); a store error.
Result<std::string> keep_workspace_metadata(const seam::TenantStore& store, std::string_view commit,
                                            std::string captured, std::string_view backend,
                                            std::string_view backend_label, const MetadataReader& reader);

}  // namespace halvorix::daemon
