/*
 * Settles which of a branch file's checks run, in what sequence and for how long. The checks are
 * first sorted by speed, then cut down to one requested check with its needs, then rearranged so
 * that none comes before a check it waits for. Limits are looked up last, just for the checks that
 * remain.
 */
#include "daemon/service/judging/check_run_order.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "config/branch_queries.hpp"
#include "config/check_speed_order.hpp"
#include "core/error_records.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "store/series.hpp"
#include "zazo/hardened.hpp"

namespace halvorix::daemon {

Result<CheckRunOrder> check_run_order(config::BranchFile& file, const seam::TenantStore& store,
                                      const CheckRunOrderInputs& in) {
  auto run_key = [&](std::string_view name) { return hashed_run_key(in.repo, file.to, name); };
  const config::DurationLookup recorded = [&](std::string_view name) {
    return recent_speed_lookup(store, run_key(name));
  };
  // The probe has to join `file.checks` before order_checks reads the file, or it would get no
  // place in the order.
  if (!in.only && in.has_cargo_toml)
    if (auto probe = config::implicit_compile_probe(file, true, in.has_cargo_lock, recorded))
      file.checks.insert(std::move(*probe));

  HX_ASSIGN(std::vector<config::OrderEntry> order, config::order_checks(file, recorded));
  if (in.only) {
    const std::vector<std::string> wanted = config::close_over_needs(file, {*in.only});
    std::erase_if(order, [&](const config::OrderEntry& e) {
      return std::find(wanted.begin(), wanted.end(), e.name) == wanted.end();
    });
  }
  std::vector<config::OrderEntry> placed;
  while (!order.empty()) {
    // The first check in speed order none of whose needs and `after` are
    // still to place.
    auto free = std::find_if(order.begin(), order.end(), [&](const config::OrderEntry& e) {
      auto pending = [&](const std::string& n) {
        // Only names still in `order` hold a check back, so an `after` check that the `only`
        // filter dropped does not block it.
        return std::any_of(order.begin(), order.end(), [&](const config::OrderEntry& o) { return o.name == n; });
      };
      const config::Check& c = file.checks.at(e.name);
      return std::none_of(c.needs.begin(), c.needs.end(), pending) &&
             std::none_of(c.after.begin(), c.after.end(), pending);
    });
    // Every remaining check waits for another remaining one, or for itself, so no later pass could
    // place any.
    if (free == order.end()) return core::fail_with(core::Config{"the checks' `needs` and `after` form a cycle"});
    placed.push_back(std::move(*free));
    order.erase(free);
  }

  CheckRunOrder out;
  for (size_t i = 0; i < placed.size(); ++i) {
    const std::string& name = placed[i].name;
    out.names.push_back(name);
    if (placed.size() >= 2) out.lines.push_back("order " + config::explain_order_entry(placed[i], i + 1));
    LearnedLimit limit = learned_limit(store::read_durations(store, run_key(name)), in.deadline_secs);
    // The sum stops at kNoDeadline instead of overflowing; as the total never exceeds it, the
    // subtraction cannot wrap.
    out.limits_total = limit.secs > kNoDeadline - out.limits_total ? kNoDeadline : out.limits_total + limit.secs;
    out.limits.emplace(name, std::move(limit));
  }
  return out;
}

bool tree_has_file(const std::filesystem::path& dir, std::string_view commit, std::string_view path) {
  // A git command that could not be run gives false, just as an absent path does.
  auto has = zazo::hardened_git_command(dir, {"cat-file", "-e", fmt::format("{}:{}", commit, path)});
  return has && has->ok;
}

}  // namespace halvorix::daemon
