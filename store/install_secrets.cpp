/*
 * Keeps one process-wide pair of secret store and install tenant behind a lock. Setting replaces
 * the pair whole and reading hands out a copy, whose shared pointer keeps its store alive even
 * after a later replacement.
 */
#include "store/install_secrets.hpp"

#include "bound/guarded.hpp"
#include "store/secret_store.hpp"

namespace halvorix::store {

namespace detail_install_secrets {

bound::Guarded<std::optional<ScopedSecrets>>& slot() {
  static bound::Guarded<std::optional<ScopedSecrets>> value{bound::leaf_lock_level};
  return value;
}

}  // namespace detail_install_secrets

void set_install_secrets(std::shared_ptr<SecretStore> store) {
  ScopedSecrets scoped{std::move(store), seam::install_tenant()};
  *detail_install_secrets::slot().lock() = std::move(scoped);
}

std::optional<ScopedSecrets> install_secrets() { return *detail_install_secrets::slot().lock(); }

}  // namespace halvorix::store
