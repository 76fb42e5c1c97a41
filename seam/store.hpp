#pragma once
// The store seam: one small interface over relative keys, and a tenant's view
// of it in which every key lives under t/<tenant>/.
//
// A store key is one or more /-separated parts of ASCII letters, digits, -, .
// and _, none of them empty, "." or "..". Every operation that takes a key
// refuses any other with "`{}` is not a store key".

#include <atomic>
#include <cstdint>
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

// How a key's value stands where it is kept, told without reading it: for a
// file, its device, inode, size and modification time. A store's writers
// only append to a value (its size grows) or replace it whole (a new file
// renamed into place), so a value whose stamp matches an earlier one holds
// the same bytes unless it was modified within the time's granularity of
// that earlier look (see `stamp_settled`).
struct KeyStamp {
  bool present = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;  // since the epoch
  bool operator==(const KeyStamp&) const = default;
};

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
  // The value's stamp, or nothing when this store cannot tell one without
  // reading the value.
  virtual Result<std::optional<KeyStamp>> stamp(std::string_view key);
};

bool is_store_key(std::string_view key);
Status check_store_key(std::string_view key);
// True while a tenant view's read or stamp on this thread hands its store
// `key`, the very text it checked (the same bytes at the same address): the
// store need not check it again. Any other text, even an equal one, is not.
bool key_checked_here(std::string_view key);

// A tenant's view of the shared store.
struct TenantStore {
  TenantId tenant;
  std::shared_ptr<Store> store;
};

// "t/<tenant>/<key>".
std::string tenant_key(const TenantId& tenant, std::string_view key);
// "t/<tenant>/".
std::string tenant_root(const TenantId& tenant);

// How many writes, appends and removes the tenant views of this process
// have made, of any tenant: a count that moves with every change of a stored
// value made here (each counted once its call returns, whether it succeeded or not).
uint64_t tenant_store_writes();
// While one lasts, the store writes of this thread are outputs, worked out
// from what the count covers (such as a pass's moves file): they do not
// count in tenant_store_writes().
class [[nodiscard]] OutputWrites {
 public:
  OutputWrites();
  ~OutputWrites();
  OutputWrites(const OutputWrites&) = delete;
  OutputWrites& operator=(const OutputWrites&) = delete;

 private:
  bool before_;
};
// Called with the key (under the tenant root) of every write counted there;
// none by default. For finding who writes while nothing should.
using StoreWriteProbe = void (*)(std::string_view key);
std::atomic<StoreWriteProbe>& store_write_probe();

Result<std::optional<Bytes>> store_read(const TenantStore& s, std::string_view key);
Status store_write(const TenantStore& s, std::string_view key, std::string_view bytes);
Status store_append(const TenantStore& s, std::string_view key, std::string_view line);
// Keys relative to the tenant root (the prefix itself included), sorted by
// bytes; the empty prefix lists every key of the tenant.
Result<std::vector<std::string>> store_list(const TenantStore& s, std::string_view prefix);
Status store_remove(const TenantStore& s, std::string_view key);
Result<bool> store_exists(const TenantStore& s, std::string_view key);
Result<std::optional<KeyStamp>> store_stamp(const TenantStore& s, std::string_view key);

// True when a stamp taken at `taken_ns` (the wall clock, before the look)
// was of a value left alone for long enough that any later write changes its
// modification time: a later stamp equal to it means the same bytes. An
// absent value is settled.
bool stamp_settled(const KeyStamp& stamp, int64_t taken_ns);

// The wall clock in nanoseconds, as stamps are compared against it.
int64_t wall_clock_ns();

// Whether two keys read after their stamps `a` and `b` were taken (at
// `taken_ns`) hold the bytes those stamps stand for: the stamps did not
// move while they were read, and both had settled.
Result<bool> stamps_stood(const TenantStore& s, std::string_view key_a, const KeyStamp& a, std::string_view key_b,
                          const KeyStamp& b, int64_t taken_ns);

}  // namespace halvorix::seam
