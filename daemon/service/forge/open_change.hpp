#pragma once
// Opening a change request on the forge from one branch into another: a
// repo in shadow mode only records that it would have; otherwise the repo's
// cached forge client opens it. Used by the tenant operations (a flaky
// test's fix reported by an agent) and by the asks step (a branch `done`
// asked for).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// The words a change is opened with; each optional.
struct ChangeTexts {
  std::optional<std::string> title;
  std::optional<std::string> body;
};

// Title "{from} → {to}" and body "Opened by Halvorix: {reason}." unless the
// texts give their own.
Status open_change(TenantService& service, const Repo& repo, std::string_view from, std::string_view to,
                   std::string_view reason, const ChangeTexts& texts);
inline Status open_change_default(TenantService& service, const Repo& repo, std::string_view from,
                                  std::string_view to, std::string_view reason) {
  return open_change(service, repo, from, to, reason, {});
}

}  // namespace halvorix::daemon
