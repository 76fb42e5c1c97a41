#include "seam/store.hpp"

#include "base/short_join.hpp"
#include "seam/timing_writes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>

namespace halvorix::seam {

namespace detail_store {

constexpr bool key_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::atomic<uint64_t>& timing_writes() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// The full key a tenant view on this thread checked and is handing to its
// store right now.
thread_local std::string_view checked_key;

// Marks the key checked while the store's call lasts.
struct CheckedKeyMark {
  explicit CheckedKeyMark(std::string_view key) : before(checked_key) { checked_key = key; }
  ~CheckedKeyMark() { checked_key = before; }
  CheckedKeyMark(const CheckedKeyMark&) = delete;
  CheckedKeyMark& operator=(const CheckedKeyMark&) = delete;
  std::string_view before;
};

std::atomic<uint64_t>& all_writes() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// Whether this thread's writes are outputs (OutputWrites).
thread_local bool writing_outputs = false;

void note_write(std::string_view key) {
  if (writing_outputs) return;
  all_writes().fetch_add(1, std::memory_order_acq_rel);
  if (key.starts_with("durations/") || key.starts_with("cpus/")) timing_writes().fetch_add(1);
  if (const StoreWriteProbe p = store_write_probe().load(std::memory_order_acquire)) p(key);
}

}  // namespace detail_store

Result<std::optional<KeyStamp>> Store::stamp(std::string_view) { return std::optional<KeyStamp>{}; }

uint64_t timing_series_writes() { return detail_store::timing_writes().load(); }

OutputWrites::OutputWrites() : before_(detail_store::writing_outputs) { detail_store::writing_outputs = true; }
OutputWrites::~OutputWrites() { detail_store::writing_outputs = before_; }

uint64_t tenant_store_writes() { return detail_store::all_writes().load(std::memory_order_acquire); }

std::atomic<StoreWriteProbe>& store_write_probe() {
  static std::atomic<StoreWriteProbe> p{nullptr};
  return p;
}

bool is_store_key(std::string_view key) {
  if (key.empty()) return false;
  // One pass: each part (between slashes) is of key characters, not empty
  // and neither "." nor "..".
  static constexpr auto kind = [] {
    std::array<uint8_t, 256> k{};  // 0: not in a key, 1: a key character, 2: a slash
    for (int c = 0; c < 256; ++c) k[static_cast<size_t>(c)] = detail_store::key_char_ok(static_cast<char>(c)) ? 1 : 0;
    k['/'] = 2;
    return k;
  }();
  size_t start = 0;
  const size_t n = key.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t k = kind[static_cast<unsigned char>(key[i])];
    if (k == 1) continue;
    if (k == 0) return false;
    const size_t len = i - start;
    if (len == 0 || (len <= 2 && key[start] == '.' && key[i - 1] == '.')) return false;
    start = i + 1;
  }
  const size_t len = n - start;
  return !(len == 0 || (len <= 2 && key[start] == '.' && key[n - 1] == '.'));
}

// A key is kept as a file's path: a part (a file's name) holds 255 bytes,
// less what the temporary file a value is first written to adds ("." before,
// ".{pid}.{n}.tmp" after: at most 34 bytes); the whole key leaves room under
// a path's 4096 bytes for the home it lies in. A key longer is refused by
// its length, not its whole text.
inline constexpr size_t kStoreKeyPartMax = 221;
inline constexpr size_t kStoreKeyMax = 3072;

Status check_store_key(std::string_view key) {
  if (!is_store_key(key)) return fail("`{}` is not a store key", key);
  size_t longest = 0;
  for (size_t start = 0; start <= key.size();) {
    const size_t slash = std::min(key.find('/', start), key.size());
    longest = std::max(longest, slash - start);
    start = slash + 1;
  }
  if (longest > kStoreKeyPartMax || key.size() > kStoreKeyMax)
    return fail("a name of {} bytes is too long to be kept (`{}…`): a key holds at most {} bytes, {} between slashes",
                longest > kStoreKeyPartMax ? longest : key.size(), key.substr(0, 40), kStoreKeyMax, kStoreKeyPartMax);
  return ok();
}

std::string tenant_key(const TenantId& tenant, std::string_view key) {
  const std::string_view id = tenant.view();
  std::string out;
  out.reserve(3 + id.size() + key.size());
  out.append("t/").append(id).append("/").append(key);
  return out;
}

std::string tenant_root(const TenantId& tenant) {
  const std::string_view id = tenant.view();
  std::string out;
  out.reserve(3 + id.size());
  out.append("t/").append(id).append("/");
  return out;
}

bool key_checked_here(std::string_view key) {
  const std::string_view checked = detail_store::checked_key;
  return !checked.empty() && key.data() == checked.data() && key.size() == checked.size();
}

Result<std::optional<Bytes>> store_read(const TenantStore& s, std::string_view key) {
  HX_TRY(check_store_key(key));
  // The tenant's prefix is a checked id: the whole key is a store key too.
  const base::ShortJoin full{"t/", s.tenant.view(), "/", key};  // as `tenant_key` joins it
  const detail_store::CheckedKeyMark mark(full.view());
  return s.store->read(full.view());
}

Status store_write(const TenantStore& s, std::string_view key, std::string_view bytes) {
  HX_TRY(check_store_key(key));
  Status written = s.store->write(tenant_key(s.tenant, key), bytes);
  detail_store::note_write(key);
  return written;
}

Status store_append(const TenantStore& s, std::string_view key, std::string_view line) {
  HX_TRY(check_store_key(key));
  Status written = s.store->append(tenant_key(s.tenant, key), line);
  detail_store::note_write(key);
  return written;
}

Result<std::vector<std::string>> store_list(const TenantStore& s, std::string_view prefix) {
  std::string root = tenant_root(s.tenant);
  std::string full;
  if (prefix.empty()) {
    full = root;
  } else {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    HX_TRY(check_store_key(prefix));
    full = tenant_key(s.tenant, prefix);
  }
  HX_ASSIGN(std::vector<std::string> keys, s.store->list(full));
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (auto& k : keys)
    if (k.starts_with(root)) out.push_back(k.substr(root.size()));
  return out;
}

Status store_remove(const TenantStore& s, std::string_view key) {
  HX_TRY(check_store_key(key));
  Status removed = s.store->remove(tenant_key(s.tenant, key));
  detail_store::note_write(key);
  return removed;
}

Result<bool> store_exists(const TenantStore& s, std::string_view key) {
  HX_TRY(check_store_key(key));
  return s.store->exists(tenant_key(s.tenant, key));
}

Result<std::optional<KeyStamp>> store_stamp(const TenantStore& s, std::string_view key) {
  HX_TRY(check_store_key(key));
  const base::ShortJoin full{"t/", s.tenant.view(), "/", key};  // as `tenant_key` joins it
  const detail_store::CheckedKeyMark mark(full.view());
  return s.store->stamp(full.view());
}

bool stamp_settled(const KeyStamp& stamp, int64_t taken_ns) {
  // File times come from a clock that lags by up to a tick, and some file
  // systems keep whole seconds: a value written in the last few seconds may
  // be written again without its time moving.
  constexpr int64_t kGranularityNs = 3'000'000'000;
  return !stamp.present || stamp.modified_ns < taken_ns - kGranularityNs;
}

int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<bool> stamps_stood(const TenantStore& s, std::string_view key_a, const KeyStamp& a, std::string_view key_b,
                          const KeyStamp& b, int64_t taken_ns) {
  HX_ASSIGN(std::optional<KeyStamp> a_after, store_stamp(s, key_a));
  HX_ASSIGN(std::optional<KeyStamp> b_after, store_stamp(s, key_b));
  return a_after == a && b_after == b && stamp_settled(a, taken_ns) && stamp_settled(b, taken_ns);
}

}  // namespace halvorix::seam
