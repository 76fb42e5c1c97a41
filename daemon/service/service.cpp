#include "daemon/service/service.hpp"

#include "daemon/service/pass_progress.hpp"

namespace halvorix::daemon {

TenantService::TenantService(seam::TenantId tenant_id_in, std::filesystem::path home_in,
                             std::shared_ptr<seam::Store> store_in, ForgeClientFactory forge_factory_in)
    : tenant_id(std::move(tenant_id_in)),
      tenant(tenant_id.str()),
      home(std::move(home_in)),
      store(std::move(store_in)),
      forge_factory(std::move(forge_factory_in)),
      probe_cache(std::make_shared<bound::Guarded<ProbeCache>>(65535)),
      pass_clock(65535, std::chrono::steady_clock::now()) {}

TenantService::~TenantService() = default;

void stamp_pass_clock(TenantService& service) {
  *service.pass_clock.lock() = std::chrono::steady_clock::now();
}

std::chrono::nanoseconds since_pass_clock(TenantService& service) {
  const SteadyTime stamp = *service.pass_clock.lock();
  return std::chrono::steady_clock::now() - stamp;
}

}  // namespace halvorix::daemon
