#pragma once
// The store seam: one small interface over relative keys, and a tenant's view
// of it in which every key lives under t/<tenant>/.
//
// A store key is one or more /-separated parts of ASCII letters, digits, -, .
// and _, none of them empty, "." or "..". Every operation that takes a key
// refuses any other with "`{}` is not a store key".

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::seam {

// The bytes stored under one key.
using Bytes = std::string;

class Store {
 public:
  virtual ~Store() = default;
  // The stored bytes, or nothing when the key holds no value.
  virtual Result<std::optional<Bytes>> read(std::string_view key) = 0;
  // Replaces the whole value.
  virtual Status write(std::string_view key, std::string_view bytes) = 0;
  // Adds the line and one newline at the end (the value is made when missing).
  virtual Status append(std::string_view key, std::string_view line) = 0;
  // Whole keys at any depth under the prefix, sorted by bytes. The prefix is
  // taken as given: the tenant view checks it.
  virtual Result<std::vector<std::string>> list(std::string_view prefix) = 0;
  // A key with no value is success.
  virtual Status remove(std::string_view key) = 0;
  virtual Result<bool> exists(std::string_view key) = 0;
};

bool is_store_key(std::string_view key);
Status check_store_key(std::string_view key);

// A tenant's view of the shared store.
struct TenantStore {
  TenantId tenant;
  std::shared_ptr<Store> store;
};

// "t/<tenant>/<key>".
std::string tenant_key(const TenantId& tenant, std::string_view key);
// "t/<tenant>/".
std::string tenant_root(const TenantId& tenant);

Result<std::optional<Bytes>> store_read(const TenantStore& s, std::string_view key);
Status store_write(const TenantStore& s, std::string_view key, std::string_view bytes);
Status store_append(const TenantStore& s, std::string_view key, std::string_view line);
// Keys relative to the tenant root (the prefix itself included), sorted by
// bytes; the empty prefix lists every key of the tenant.
Result<std::vector<std::string>> store_list(const TenantStore& s, std::string_view prefix);
Status store_remove(const TenantStore& s, std::string_view key);
Result<bool> store_exists(const TenantStore& s, std::string_view key);

}  // namespace halvorix::seam
