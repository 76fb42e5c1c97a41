// The host ops of backups: where they go (`backup_set`) and one at once
// (`backup_now`); the body of both is daemon/backup.
#include <nlohmann/json.hpp>

#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/backup/backup.hpp"
#include "daemon/boot/home.hpp"

namespace halvorix::daemon {

namespace detail_backup_ops {

Result<nlohmann::json> backup_set_op(const HostCall& call) {
  HX_ASSIGN(auto every, arg_count(call.args, "every"));
  return set_backup_target(call.ctx.home.path, arg_str(call.args, "url"), every);
}

Result<nlohmann::json> backup_now_op(const HostCall& call) { return run_backup(call.ctx.home, call.now); }

constexpr HostArmRow kArms[] = {
    {"backup_set", backup_set_op},
    {"backup_now", backup_now_op},
};

}  // namespace detail_backup_ops

std::span<const HostArmRow> backup_host_arms() { return detail_backup_ops::kArms; }

}  // namespace halvorix::daemon
