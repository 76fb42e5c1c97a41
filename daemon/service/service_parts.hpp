#pragma once
// Parts of a tenant's service state that live beside the `TenantService`
// object rather than in it: each module that keeps tables for the service
// (the status tables, the lineage cache, the put-first set, ...) reaches its
// own part with `service_part<T>(service)`. A part is made on first use,
// default-constructed, and lives as long as the service: a part found for a
// service that has gone (another service later at the same address) is
// replaced by a fresh one.

#include <functional>
#include <memory>
#include <typeindex>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_service_parts {
// The part of type `type` of the service, made by `make` when missing.
std::shared_ptr<void> part_slot(TenantService& service, std::type_index type,
                                const std::function<std::shared_ptr<void>()>& make);
}  // namespace detail_service_parts

// The service's part of type T, as a shared handle (threads that outlive a
// call hold it with the service).
template <class T>
std::shared_ptr<T> service_part_handle(TenantService& service) {
  auto p = detail_service_parts::part_slot(service, std::type_index(typeid(T)),
                                           [] { return std::static_pointer_cast<void>(std::make_shared<T>()); });
  return std::static_pointer_cast<T>(p);
}

template <class T>
T& service_part(TenantService& service) {
  return *service_part_handle<T>(service);
}

}  // namespace halvorix::daemon
