#pragma once
// The arms of the tenant-op dispatcher, one list per op family (one file
// each): the call path finds an op's arm by its name here.

#include <span>
#include <string_view>

#include "daemon/api/op_call.hpp"

namespace halvorix::daemon {

struct OpArm {
  std::string_view name;
  OpHandler handler;
};

struct OpTextArm {
  std::string_view name;
  OpTextHandler handler;
};

// The ops whose arms also write their answer as text.
std::span<const OpTextArm> queue_op_text_arms();      // queue_ops.cpp
std::span<const OpTextArm> move_view_op_text_arms();  // move_views_ops.cpp

std::span<const OpArm> registry_op_arms();  // registry_ops.cpp
std::span<const OpArm> member_op_arms();    // member_ops.cpp
std::span<const OpArm> secret_op_arms();    // secret_ops.cpp
std::span<const OpArm> work_op_arms();      // work_ops.cpp
std::span<const OpArm> move_view_op_arms(); // move_views_ops.cpp
std::span<const OpArm> queue_op_arms();     // queue_ops.cpp
std::span<const OpArm> log_op_arms();       // log_ops.cpp
std::span<const OpArm> webhook_op_arms();   // webhook_ops.cpp
std::span<const OpArm> conflict_op_arms();  // conflict_ops.cpp
std::span<const OpArm> approval_op_arms();  // approval_ops.cpp
std::span<const OpArm> touch_op_arms();     // touch_ops.cpp
std::span<const OpArm> ladder_op_arms();    // ladder_ops.cpp
std::span<const OpArm> agent_op_arms();     // agent_ops.cpp
std::span<const OpArm> health_op_arms();    // health_ops.cpp
std::span<const OpArm> forge_claim_op_arms();  // forge_claim_ops.cpp
std::span<const OpArm> backend_op_arms();      // backend_ops.cpp
std::span<const OpArm> joined_host_op_arms();  // joined_host_ops.cpp
std::span<const OpArm> brain_op_arms();  // brain_ops.cpp
std::span<const OpArm> facts_op_arms();        // facts_ops.cpp
std::span<const OpArm> hooks_op_arms();        // hooks_ops.cpp
std::span<const OpArm> notify_op_arms();       // notify_ops.cpp
std::span<const OpArm> cloud_op_arms();        // cloud_ops.cpp
std::span<const OpArm> task_op_arms();         // task_ops.cpp
std::span<const OpArm> checklist_op_arms();    // checklist_ops.cpp
std::span<const OpArm> flow_op_arms();         // flow_ops.cpp
std::span<const OpArm> cost_op_arms();         // cost_ops.cpp
std::span<const OpArm> branch_file_op_arms();  // branch_file_ops.cpp
std::span<const OpArm> autofix_op_arms();      // autofix_ops.cpp
std::span<const OpArm> import_op_arms();       // import_ops.cpp
std::span<const OpArm> measure_op_arms();      // measure_ops.cpp
std::span<const OpArm> shadow_op_arms();       // shadow_ops.cpp
std::span<const OpArm> run_op_arms();          // run_ops.cpp
std::span<const OpArm> limits_op_arms();       // limits_ops.cpp

// The answer of `alarms` to a tenant's own token (health_ops.cpp): the
// alarms report in its members' words when the tenant's compute is known,
// each alarm with the time it started.
Result<nlohmann::json> alarms_answer(TenantService& service);

}  // namespace halvorix::daemon
