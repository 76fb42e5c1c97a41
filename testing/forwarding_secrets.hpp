#pragma once
// A secret store for tests that hands every call to another one; a test
// overrides the calls it wants to watch or make fail.

#include <memory>

#include "store/secret_store.hpp"

namespace halvorix::testing {

struct ForwardingSecrets : store::SecretStore {
  ForwardingSecrets() = default;
  explicit ForwardingSecrets(std::shared_ptr<store::SecretStore> s) : inner(std::move(s)) {}
  std::shared_ptr<store::SecretStore> inner;

  Status put_secret(const seam::TenantId& t, std::string_view n, std::string_view v, const store::Scope& s) override {
    return inner->put_secret(t, n, v, s);
  }
  Result<std::optional<std::pair<store::Scope, store::Scope>>> rescope_secret(const seam::TenantId& t,
                                                                               std::string_view n,
                                                                               const ScopeChange& c) override {
    return inner->rescope_secret(t, n, c);
  }
  Result<std::optional<std::pair<std::string, store::Scope>>> get_secret(const seam::TenantId& t,
                                                                         std::string_view n) override {
    return inner->get_secret(t, n);
  }
  Status note_secret_use(const seam::TenantId& t, std::string_view n, const store::Use& u) override {
    return inner->note_secret_use(t, n, u);
  }
  Result<std::vector<store::SecretInfo>> list_secrets(const seam::TenantId& t) override { return inner->list_secrets(t); }
  Result<bool> copy_secret(const seam::TenantId& f, const seam::TenantId& t, std::string_view n,
                           const store::Scope& s) override {
    return inner->copy_secret(f, t, n, s);
  }
  Status remove_secret(const seam::TenantId& t, std::string_view n) override { return inner->remove_secret(t, n); }
  Result<std::string> secrets_stamp(const seam::TenantId& t) override { return inner->secrets_stamp(t); }
};

}  // namespace halvorix::testing
