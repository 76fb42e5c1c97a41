/*
 * Small helpers for folders, program branch refs and JSON answers. The JSON builders nest: a
 * backend's profile contains its billing terms, which in turn contain its limits, so a key added
 * to an inner one shows up in the outer answers too.
 */
#include "daemon/daemon_utils.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"

namespace halvorix::daemon {

// A folder that already exists is not an error, and its permissions are set to 0700 as well.
// Parents made on the way are left as they were created.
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
  // A ref with the prefix twice is tested by the bare name after both, and one without the prefix
  // is tested as it stands.
  const std::string name(ref);
  if (in_use.contains(name)) return false;
  return also_in_use.empty() || !also_in_use.contains(name);
}

namespace detail_daemon_utils {

// JSON has no form for infinity or NaN, so the value is made null here rather than left as a float
// that readers of the value would have to test.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

}  // namespace detail_daemon_utils

nlohmann::json outbound_op_value(const bound::OutboundCall& call) {
  return nlohmann::json{{"kind", call.kind},
                        {"what", call.target},
                        {"task", call.label ? nlohmann::json(*call.label) : nlohmann::json(nullptr)},
                        {"secs", call.secs}};
}

nlohmann::json backend_limits_json(const exec::ProfileLimits& l) {
  return nlohmann::json{
      {"concurrency", l.concurrency}, {"creations_per_hour", l.creations_per_hour}, {"clock_hour", l.clock_hour}};
}

nlohmann::json billing_terms_json(const exec::BackendProfile& p) {
  // Prices per minute in millionths, as `price_per_min` is.
  nlohmann::json prices = nlohmann::json::object();
  for (const auto& [size, per_min] : p.prices) {
    const double v = per_min * 1e6;
    // Written as !(v > 0) so that a NaN price becomes 0 together with zero and negative ones. A
    // price of 0.008 a minute becomes 8000.
    prices[size] = !(v > 0) ? uint64_t{0} : v >= 1.8e19 ? UINT64_MAX : uint64_t(std::llround(v));
  }
  nlohmann::json out{{"billing", base::to_word(p.billing)},
                     {"min_billed_secs", p.min_billed_secs},
                     {"prices", std::move(prices)},
                     {"lifecycle", base::to_word(p.ephemeral ? config::Lifecycle::ephemeral : config::Lifecycle::persistent)},
                     {"start_latency_secs", detail_daemon_utils::finite_or_null(p.start_latency_secs)},
                     {"max_job_secs", p.max_job_secs},
                     {"limits", backend_limits_json(p.limits)},
                     {"reference_price", p.reference_price_micros}};
  if (p.price_unknown) out["price_unknown"] = true;
  return out;
}

nlohmann::json backend_profile_json(std::optional<config::Kind> kind, const exec::BackendProfile& p) {
  // `price_per_min` is already in millionths and is copied, while the prices by size inside
  // `profile` are converted from floats.
  nlohmann::json out{{"name", p.name},
                     {"owner", p.install_wide ? "platform" : "tenant"},
                     {"size", exec::size_class_word(p.size_class)},
                     {"price_per_min", p.price_per_min_micros},
                     {"capacity", p.capacity},
                     {"slowness", detail_daemon_utils::finite_or_null(p.slowness)},
                     {"disk", p.disk_bytes},
                     {"memory", p.memory_bytes},
                     {"profile", billing_terms_json(p)}};
  if (kind) out["kind"] = config::kind_word(*kind);
  return out;
}

}  // namespace halvorix::daemon
