/*
 * Sets aside the bytes of stored files that do not read and words the report about them. Tenant
 * keys go through unreadable_key and keep_unreadable into the tenant's store, while files of the
 * home go through keep_unreadable_file. report_unreadable_home_file ties the steps together: it
 * asks first_unreadable_sight whether these bytes are news, keeps them, then prints. The record of
 * sights is shared by the whole process and is read and changed under its lock.
 */
#include "seam/unreadable.hpp"

#include <cstdio>
#include <functional>
#include <map>

#include <fmt/core.h>

#include "bound/guarded.hpp"
#include "seam/durable.hpp"

namespace halvorix::seam {

namespace detail_unreadable {

constexpr size_t kRememberedFiles = 4096;

// where -> hash of the bytes met
using Sights = bound::Guarded<std::map<std::string, size_t, std::less<>>>;

// The map is allocated once and not destroyed, so it can still be used while other static objects
// are torn down at exit.
Sights& sights() {
  static Sights* s = new Sights(bound::leaf_lock_level);  // lives for the whole process
  return *s;
}

}  // namespace detail_unreadable

std::string unreadable_key(std::string_view key) {
  if (key.starts_with("state/")) key.remove_prefix(6);
  return fmt::format("state/unreadable/{}", key);
}

Result<std::string> keep_unreadable(const TenantStore& store, std::string_view key, std::string_view bytes) {
  std::string kept = unreadable_key(key);
  HX_TRY(store_write(store, kept, bytes));
  return kept;
}

Result<std::filesystem::path> keep_unreadable_file(const std::filesystem::path& root,
                                                   const std::filesystem::path& file, std::string_view bytes) {
  // The relation is worked out from the path text alone. A file outside root gives an empty path
  // or one that starts with "..", which would lead out of the unreadable folder, so only its file
  // name is used: with root /h, /etc/x.json is kept as /h/state/unreadable/x.json.
  std::filesystem::path under = file.lexically_relative(root);
  if (under.empty() || under.begin()->native() == "..") under = file.filename();
  std::filesystem::path kept = root / "state" / "unreadable" / under;
  if (auto written = write_file_atomic_mode(kept, bytes, 0600); !written)
    return fail(std::move(written.error()).context(fmt::format("writing {}", kept.string())));
  return kept;
}

std::string unreadable_text(std::string_view file, std::string_view then, const Result<std::string>& kept,
                            const Error& error) {
  const std::string where = kept ? fmt::format("its bytes are kept in {}", *kept)
                                 : fmt::format("its bytes could not be kept aside: {}", kept.error().to_string());
  return fmt::format("{} does not read, so {} ({}): {}", file, then, where, error.to_string());
}

// Holds one hash for each file, that of the latest bytes met, so bytes A, then B, then A again
// count as new three times.
bool first_unreadable_sight(std::string_view where, std::string_view bytes) {
  const size_t hash = std::hash<std::string_view>{}(bytes);
  auto last = detail_unreadable::sights().lock();
  auto it = last->find(where);
  if (it != last->end()) {
    if (it->second == hash) return false;
    it->second = hash;
    return true;
  }
  // Only a file not yet held can empty the map; afterwards the files met before count as new once
  // more.
  if (last->size() >= detail_unreadable::kRememberedFiles) last->clear();
  last->emplace(std::string(where), hash);
  return true;
}

bool report_unreadable_home_file(const std::filesystem::path& home, const std::filesystem::path& file,
                                 std::string_view bytes, const Error& error, std::string_view then) {
  // The sight is recorded before the copy is tried, so a failed copy is reported too, and the same
  // bytes are not tried again on the next call.
  if (!first_unreadable_sight(file.native(), bytes)) return false;
  auto kept = keep_unreadable_file(home, file, bytes);
  // unreadable_text takes a Result of a string, so the path is turned into text and a failure is
  // carried over to be named in the report.
  const Result<std::string> kept_text =
      kept ? Result<std::string>(kept->string()) : Result<std::string>(std::unexpected(kept.error()));
  const std::string line = fmt::format("halvorix: {}\n", unreadable_text(file.string(), then, kept_text, error));
  std::fwrite(line.data(), 1, line.size(), stderr);
  return true;
}

}  // namespace halvorix::seam
