#pragma once
// Small walks and scanners the EC2 backend and the check runner share: the
// records of EC2 answers, the known sizes of the fleet facts, the first
// candidate of a market, the lines of run outputs (excluded commits, missing
// outputs, reaped processes, path tokens, keyed sizes), unique run names,
// the redaction texts of secrets and the compact CPU grant file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/usage_parts.hpp"
#include "exec/adapters/ec2_fleet.hpp"
#include "exec/adapters/ec2_ops.hpp"

namespace halvorix::exec {

// EC2 answer walks, in document order.
std::vector<Ec2Instance> instances_of_answer(const std::vector<XmlElement>& pages);
std::vector<InstanceTypeInfo> instance_types_of_answer(const std::vector<XmlElement>& pages);
std::vector<Subnet> subnets_of_answer(const XmlElement& answer);
std::vector<std::pair<std::string, std::string>> tags_of(const XmlElement& tag_set);
// The CIDRs of the items of a group's `ipPermissions` whose `fromPort` is "22".
std::vector<std::string> ssh_sources(const XmlElement& ip_permissions);
std::vector<std::pair<std::string, Ec2Instance>> instances_by_region(std::string_view region,
                                                                     std::vector<Ec2Instance> instances);

// (vCPUs, time read) of the facts' `vcpus`, in type order.
std::vector<Dated<uint32_t>> known_sizes(const FleetFacts& facts);
std::optional<PoolCandidate> first_spot_candidate(std::vector<PoolCandidate> candidates);
std::optional<PoolCandidate> first_candidate_of_market(std::vector<PoolCandidate> candidates, Ec2Market market);

// Output scanners; a line's final "\r" is dropped.
std::vector<std::string> excluded_commits(std::string_view text);
std::vector<std::string> missing_outputs(std::string_view text);
std::vector<std::string> reaped_processes(std::string_view text);
std::vector<std::string> path_tokens(std::string_view text);
// The first "{key} {KiB}" line's number in bytes; 0 when none reads.
uint64_t keyed_size(std::string_view text, std::string_view key);

// "{base}.{pid}.{n}", n counting from 1 in the process; every name made is kept.
std::string unique_run_name(std::string_view base);
bool run_name_made(std::string_view name);

// The redaction texts of secrets of 4 bytes or more, in order (not sorted).
std::vector<std::string> redaction_texts(const std::vector<std::string>& secrets);

// {"cpus":..,"weight":..,"held":..,"used_secs":..}, used_secs left out when absent.
std::string compact_cpu(const core::Cpu& cpu);

}  // namespace halvorix::exec
