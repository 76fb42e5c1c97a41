#pragma once
// The verdict index: per repo, one small entry per verdict under its head,
// under its source branch and on a repo-wide time line, named so that a
// directory's key order is newest first, each holding its verdict file's
// key. Booking writes the entries; the first query of a repo in a process
// adds what is missing from the verdict files, and queries close the stale
// entries they meet. The verdict files stay the truth.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/move_verdict.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

enum class IndexKind : uint8_t { head, from, at };
inline constexpr IndexKind kIndexKinds[] = {IndexKind::head, IndexKind::from, IndexKind::at};

// "vindex/{repo dir}/head/{head}", "vindex/{repo dir}/from/{branch}" (file-safe,
// "_" when that comes out empty), "vindex/{repo dir}/at".
std::string verdict_index_dir(std::string_view repo, IndexKind kind, std::string_view text);
// "{dir}/{complement of at, 20 digits}-{verdict file stem}".
std::string verdict_index_entry(const core::MoveVerdict& v, std::string_view verdict_key, IndexKind kind);
// "vindex/{repo dir}/built".
std::string verdict_index_marker(std::string_view repo);
// This process's stamp: "{pid} {nanoseconds at first use}".
const std::string& verdict_index_stamp();

Status ensure_verdict_index(const seam::TenantStore& store, std::string_view repo);

inline constexpr uint64_t kAllVerdicts = std::numeric_limits<uint64_t>::max();

Result<std::optional<core::MoveVerdict>> latest_branch_verdict(const seam::TenantStore& store, std::string_view repo,
                                                               std::string_view from,
                                                               std::optional<std::string_view> head_prefix);
Result<std::vector<core::MoveVerdict>> branch_verdicts(const seam::TenantStore& store, std::string_view repo,
                                                       std::string_view from, uint64_t limit);
Result<std::vector<core::MoveVerdict>> recent_verdicts(const seam::TenantStore& store, std::string_view repo,
                                                       uint64_t limit);
Result<std::optional<core::MoveVerdict>> latest_head_verdict(const seam::TenantStore& store, std::string_view repo,
                                                             std::string_view head, std::string_view config);

Status drop_verdict_index_entries(const seam::TenantStore& store, const core::MoveVerdict& v,
                                  std::string_view verdict_key);

}  // namespace halvorix::daemon
