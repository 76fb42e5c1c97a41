/*
 * Forms record keys from free-form names, closes and lists a tenant's records, and tells whether a
 * value, text or key belongs to a repo. Names pass a quick table check first and are rewritten
 * character by character when that fails. Closing falls back to a tombstone, which the reader
 * templates in the header recognise through the same test used here. Two pieces of state outlive a
 * call: a per-thread copy of the last repo's folder, and a locked process-wide set of the records
 * already warned about.
 */
#include "store/record_files.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace halvorix::store {

namespace detail_record_files {

constexpr bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A character a safe file name keeps as it is.
constexpr bool kept_in_file_name(unsigned char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

// A name of kept characters alone that starts with no dot is its own safe
// name: most are (commits, branches, keys, repo folders). Every verdict and
// record key is made through this, so each character is one table look.
bool safe_as_it_is(std::string_view name) {
  // Built at compile time with one entry per byte value. Lookups must cast to unsigned char, since
  // a plain char may be negative and would index outside the table.
  static constexpr auto kept = [] {
    std::array<bool, 256> k{};
    for (int c = 0; c < 256; ++c) k[static_cast<size_t>(c)] = kept_in_file_name(static_cast<unsigned char>(c));
    return k;
  }();
  if (name.empty() || name.front() == '.') return false;
  for (char c : name)
    if (!kept[static_cast<unsigned char>(c)]) return false;
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters fold; bytes of other characters must match exactly.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

struct Unreadable {
  std::mutex mu;
  std::set<std::string, std::less<>> seen;
};

// The object is never freed, so a warning given while the process is shutting down still finds it
// alive.
Unreadable& unreadable() {
  static Unreadable* u = new Unreadable();
  return *u;
}

// The current name matches in any ASCII case, a former name only exactly.
bool string_names_repo(const RepoNames& names, const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (ascii_ieq(s, names.current)) return true;
  for (const auto& f : names.former)
    if (s == f) return true;
  return false;
}

bool object_repo_names(const RepoNames& names, const nlohmann::json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("repo");
  return it != v.end() && string_names_repo(names, *it);
}

// Empty parts are kept: "a//b" gives "a", "" and "b", and empty text gives one empty part. The
// parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace detail_record_files

std::string safe_file_name(std::string_view name) {
  if (detail_record_files::safe_as_it_is(name)) return std::string(name);
  std::string text = base::utf8_lossy(name);
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // The lead byte has already become one "_", so a two-byte "é" gives "_" and not "__".
    if ((c & 0xC0) == 0x80) continue;  // the rest of a multi-byte character
    out.push_back(detail_record_files::kept_in_file_name(c) ? static_cast<char>(c) : '_');
  }
  // Dots go last, after the replacing: "..a.b" becomes "a.b", and "..." becomes empty.
  size_t dots = out.find_first_not_of('.');
  out.erase(0, dots == std::string::npos ? out.size() : dots);
  return out;
}

void append_safe_file_name(std::string& out, std::string_view name) {
  if (detail_record_files::safe_as_it_is(name)) out.append(name);
  else out.append(safe_file_name(name));
}

std::string replace_slashes(std::string_view text, char from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == from) out += to;
    else out.push_back(c);
  }
  return out;
}

std::string repo_record_dir(std::string_view repo) {
  // A step makes the keys of one repo thousands of times: the thread keeps
  // the last repo's folder.
  thread_local std::string last_repo;
  thread_local std::string last_dir;
  // Tells an empty `repo` on the first call from the cache's initial empty string.
  thread_local bool have_last = false;
  if (have_last && repo == last_repo) return last_dir;
  // Slashes are doubled into "__" before the safe-name step, which would turn each into a single
  // "_": "a/b" gives "a__b". The mapping is not unique, as a repo named "a__b" gets the same
  // folder.
  std::string dir = replace_slashes(repo, '/', "__");
  if (!detail_record_files::safe_as_it_is(dir)) dir = safe_file_name(dir);
  last_repo.assign(repo);
  last_dir = dir;
  have_last = true;
  return dir;
}

std::string escape_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // "_" is itself escaped, which keeps results distinct: "a_b" becomes "a_5fb". A leading dot
    // becomes "_2e", so no result starts with a dot.
    bool keep = detail_record_files::ascii_alnum(c) || c == '-' || (i > 0 && c == '.');
    if (keep) out.push_back(static_cast<char>(c));
    else out += fmt::format("_{:02x}", c);
  }
  return out;
}

bool is_tombstone(std::string_view bytes) {
  constexpr std::string_view ws = " \t\n\r";
  size_t a = bytes.find_first_not_of(ws);
  // Empty or all-white-space bytes are no tombstone; past this point the second search must find a
  // character.
  if (a == std::string_view::npos) return false;
  size_t b = bytes.find_last_not_of(ws);
  return bytes.substr(a, b - a + 1) == "null";
}

Status close_record(const TenantStore& s, std::string_view key) {
  // The removal's error is dropped; the caller sees a failure only when writing the tombstone
  // fails too.
  if (seam::store_remove(s, key)) return ok();
  return seam::store_write(s, key, "null");
}

bool warn_unreadable_once(const TenantStore& s, std::string_view key, const Error& error) {
  std::string path = seam::tenant_key(s.tenant, key);
  auto& u = detail_record_files::unreadable();
  bool fresh;
  {
    // The insert both tests and records under the lock, so of several threads meeting the same
    // record exactly one prints. The printing itself happens outside the lock.
    std::lock_guard lock(u.mu);
    fresh = u.seen.insert(path).second;
  }
  if (!fresh) return false;
  std::string line = fmt::format("halvorix: {} does not read, so it is skipped where it is listed: {}\n", path,
                                 error.to_string());
  std::fwrite(line.data(), 1, line.size(), stderr);
  return true;
}

Result<std::vector<std::string>> list_record_keys(const TenantStore& s, std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // The closing slash keeps neighbours out: "runs/" does not match "runs2/x".
  std::string prefix = fmt::format("{}/", dir);
  HX_ASSIGN(auto keys, seam::store_list(s, prefix));
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (auto& k : keys)
    if (k.starts_with(prefix)) out.push_back(std::move(k));
  return out;
}

bool json_names_repo(const RepoNames& names, const nlohmann::json& value) {
  using detail_record_files::object_repo_names;
  using detail_record_files::string_names_repo;
  // An object is searched at two depths, its own "repo" and that of each direct value, and no
  // deeper. An array counts by its first element, or by the first element of that one, as in
  // [["o/n", 1]].
  if (value.is_object()) {
    if (object_repo_names(names, value)) return true;
    for (const auto& [k, v] : value.items())
      if (object_repo_names(names, v)) return true;
    return false;
  }
  if (value.is_array() && !value.empty()) {
    const auto& first = value.front();
    if (string_names_repo(names, first)) return true;
    if (first.is_array() && !first.empty() && string_names_repo(names, first.front())) return true;
  }
  return false;
}

bool text_names_repo(const RepoNames& names, std::string_view text) {
  const std::string& cur = names.current;
  if (detail_record_files::ascii_ieq(text, cur)) return true;
  for (const auto& f : names.former)
    if (text == f) return true;
  // Inside a longer text the current name must stand between slashes or at an end, in exact case:
  // "o/n" is found in "x/o/n/y" but not in "x/o/n2".
  if (text.starts_with(cur + "/")) return true;
  if (text.ends_with("/" + cur)) return true;
  if (text.find("/" + cur + "/") != std::string_view::npos) return true;
  for (auto part : detail_record_files::split_slash(text))
    for (const auto& f : names.former)
      if (part == f) return true;
  return false;
}

// Former names are not consulted here, so a folder made from one must be among `dirs`.
bool key_names_repo(const RepoNames& names, std::string_view key, std::span<const std::string> dirs) {
  static constexpr std::string_view kSuffixes[] = {".txt", ".log", ".git", ".json", ".jsonl", ".ndjson", ".landed"};
  auto parts = detail_record_files::split_slash(key);
  for (auto part : parts) {
    for (const auto& d : dirs) {
      if (part == d) return true;
      if (part.starts_with(d))
        for (auto suf : kSuffixes)
          if (part.size() == d.size() + suf.size() && part.ends_with(suf)) return true;
    }
  }
  std::string_view cur = names.current;
  size_t slash = cur.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view owner = cur.substr(0, slash), name = cur.substr(slash + 1);
  // Keys that keep the repo's slash hold owner and name as two neighbouring parts. The bound is
  // written `i + 1 < size` so that the last part is never paired with one past the end.
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == owner && parts[i + 1] == name) return true;
  return false;
}

}  // namespace halvorix::store
