#pragma once
// Keeping an EC2 backend's catalogue fresh: per region its subnets, spot
// and on-demand prices, round-trip time, quotas and disk and address prices
// (`refresh_region`), and for the backend its regions, its families' types
// and each type's size (`refresh_catalog`), every fact read again only when
// older than its limit. Failures become notes; nothing here fails. Also the
// fan-outs that run one thread per region or machine, all at once.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "exec/adapters/ec2_api.hpp"
#include "exec/adapters/ec2_machines.hpp"
#include "exec/adapters/ec2_ops.hpp"

namespace halvorix::exec {

// What a refresh needs of its backend.
struct RefreshContext {
  std::string backend;  // the backend's name
  Ec2Api api;           // its client (home region)
  const config::Backend* entry = nullptr;
  std::string install_id;
  // Seconds to the region, or none (no note).
  std::function<std::optional<double>(std::string_view region)> rtt_probe;
  // Adds a text to the backend's EC2 notes.
  std::function<void(std::string)> note;
  // The clock: none when it cannot be read.
  std::function<std::optional<uint64_t>()> clock;
};

// A fact's freshness: present and at most `limit` old, or present while the
// clock cannot be read.
bool fact_fresh(std::optional<uint64_t> stored_at, std::optional<uint64_t> now, uint64_t limit);

void refresh_region(const RefreshContext& ctx, std::string_view region, const std::shared_ptr<MachineTable>& table,
                    const std::vector<std::string>& instance_types);
void refresh_catalog(const RefreshContext& ctx, const std::shared_ptr<MachineTable>& table);
// `ec2_regions` joined by ",", or "any".
std::string regions_text(const config::Settings& s);

// One thread per item, all at once; returns when every one has ended. A
// failure that escapes a thread is raised again once all have ended.
template <class Item, class F>
void fan_out(const std::vector<Item>& items, F body) {
  std::vector<std::exception_ptr> failed(items.size());
  std::vector<std::thread> threads;
  threads.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        body(items[i]);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    });
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

// Each region's machines that carry both tags, or the error; a region whose
// thread failed has no entry. In the order of the regions.
std::vector<std::pair<std::string, Result<std::vector<Ec2Instance>>>> list_regions_parallel(
    const std::vector<std::string>& regions, const Ec2Api& api, std::string_view install_id,
    std::string_view backend_name);
// Touches the dead-man file of every machine at once through `run` (an ssh
// run of the command with no input and the limit); failures are ignored.
inline constexpr std::string_view kDeadmanTouch =
    "sudo -n touch \"${HALVORIX_DEADMAN_ROOT:-}/var/lib/halvorix-deadman/alive\"";
using MachineRun = std::function<void(const Ec2Machine& m, std::string_view command, std::chrono::seconds limit)>;
void touch_deadman_all(const std::vector<Ec2Machine>& machines, const MachineRun& run);

// Whether the table has listed its machines in every region: once per table
// (under its own sync lock), refreshing the catalogue first when no subnets
// are known; `sync` lists the machines and says whether every region listed.
bool ensure_listed(const RefreshContext& ctx, const std::shared_ptr<MachineTable>& table, std::string_view table_key,
                   const std::function<bool()>& sync);

void refresh_regions_parallel(const std::vector<std::string>& regions, const RefreshContext& ctx,
                              const std::shared_ptr<MachineTable>& table,
                              const std::vector<std::string>& instance_types);

}  // namespace halvorix::exec
