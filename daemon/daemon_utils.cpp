#include "daemon/daemon_utils.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"

namespace halvorix::daemon {

Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Error::from_errno(ec.value(), fmt::format("making {}", dir.string())));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(Error::from_errno(errno, fmt::format("closing {}", dir.string())));
  return ok();
}

bool is_unused_program_branch(std::string_view ref, const std::set<std::string>& in_use,
                              const std::set<std::string>& also_in_use) {
  while (ref.starts_with(kProgramBranchPrefix)) ref.remove_prefix(kProgramBranchPrefix.size());
  const std::string name(ref);
  if (in_use.contains(name)) return false;
  return also_in_use.empty() || !also_in_use.contains(name);
}

nlohmann::ordered_json backend_profile_json(std::optional<config::Kind> kind, const exec::BackendProfile& p) {
  if (!std::isfinite(p.slowness) || !std::isfinite(p.start_latency_secs)) return nullptr;
  nlohmann::ordered_json out{
      {"name", p.name},
      {"owner", p.install_wide ? "platform" : "tenant"},
      {"size", exec::size_class_word(p.size_class)},
      {"price_per_min", p.price_per_min_micros},
      {"capacity", p.capacity},
      {"slowness", p.slowness},
      {"disk", p.disk_bytes},
      {"memory", p.memory_bytes},
      {"profile",
       {{"billing", base::to_word(p.billing)},
        {"min_billed_secs", p.min_billed_secs},
        {"max_job_secs", p.max_job_secs},
        {"start_latency_secs", p.start_latency_secs},
        {"ephemeral", p.ephemeral}}}};
  if (kind) out["kind"] = config::kind_word(*kind);
  return out;
}

}  // namespace halvorix::daemon
