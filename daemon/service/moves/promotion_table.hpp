#pragma once
// The repo's promotion branches: the branches its moves land in (its listed
// targets and the target each of its branch files names), renewed by every
// repo step. A move whose own branch is one of them promotes one target into
// another: it is judged even into a branch the repo does not list, goes
// first, and is judged with the promotion flags of its budget.

#include <set>
#include <string>
#include <string_view>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Replaces the repo's promotion branches.
void set_promotion_branches(TenantService& service, std::string_view repo, std::set<std::string> branches);
// The repo's promotion branches (empty before its first step).
std::set<std::string> promotion_branches(TenantService& service, std::string_view repo);
// Whether the branch is a promotion branch of the repo: in the table, or so
// said by the queue's promotion hook.
bool promotion_has(TenantService& service, std::string_view repo, std::string_view branch);
// The same with the ordering's hooks the caller read.
bool promotion_has(TenantService& service, std::string_view repo, std::string_view branch, const OrderHooks& hooks);

}  // namespace halvorix::daemon
