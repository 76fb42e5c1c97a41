#pragma once
// The arms of the host-op dispatcher, one list per op family (one file
// each): the dispatcher finds an op's arm by its name's length, then by the
// name.

#include <span>
#include <string_view>

#include "daemon/api/host_ops.hpp"

namespace halvorix::daemon {

struct HostArmRow {
  std::string_view name;
  HostArm arm;
};

std::span<const HostArmRow> tenant_host_arms();  // tenant_host_ops.cpp: tenants and the install-wide views
std::span<const HostArmRow> cloud_host_arms();   // host_ops.cpp: the tenant's cloud link
std::span<const HostArmRow> token_host_arms();   // token_host_ops.cpp: the host's and tenants' tokens
std::span<const HostArmRow> incident_host_arms();  // incident_host_ops.cpp: the tripwire's incidents
std::span<const HostArmRow> setup_host_arms();   // setup_host_ops.cpp: the first run's setup steps
std::span<const HostArmRow> compute_host_arms();   // compute_host_ops.cpp: the install's compute, seams and UI
std::span<const HostArmRow> joined_host_arms();    // joined_host_ops.cpp: joined hosts and their join tokens
std::span<const HostArmRow> task_host_arms();    // task_ops.cpp: the install's own tasks and runs
std::span<const HostArmRow> brain_host_arms();   // brain_ops.cpp: every tenant's brain, pins and the slice
std::span<const HostArmRow> hooks_host_arms();   // hooks_ops.cpp: the host's hooks and a tenant's as the operator
std::span<const HostArmRow> checklist_host_arms();  // checklist_ops.cpp: the install's setup checklist
std::span<const HostArmRow> backup_host_arms();  // backup_ops.cpp: backups of the install
std::span<const HostArmRow> update_host_arms();  // update_host_ops.cpp: self-update's status, stage, mode, check, now
std::span<const HostArmRow> limits_host_arms();  // limits_ops.cpp: the install's limit overrides

}  // namespace halvorix::daemon
