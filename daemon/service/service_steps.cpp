/*
 * Helpers that other daemon modules call from their own walks and views. Those that return a value
 * turn trouble into zero, false, null or none instead of an error the caller must handle.
 * `dir_size` and `dir_size_add` call each other to cover a tree, while the rest stand alone.
 * `pause_point` differs in that it changes the shared count of work in flight.
 */
#include "daemon/service/service_steps.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "daemon/accounts.hpp"
#include "daemon/boot/work_in_flight.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

uint64_t dir_size(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  struct stat st {};
  // `lstat` measures a link itself, so a link back to a parent directory cannot make the recursion
  // endless.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return uint64_t(st.st_size);
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (const fs::directory_iterator end; it != end;) {
    total = dir_size_add(total, &*it, {});
    it.increment(ec);
    // A failed step ends this directory's walk but keeps the sum gathered so far.
    if (ec) break;
  }
  return total;
}

uint64_t dir_size_add(uint64_t total, const std::filesystem::directory_entry* entry, std::error_code read_error) {
  if (read_error || !entry) return total;
  return total + dir_size(entry->path());
}

bool is_account_name(const seam::TenantStore& store, std::string_view name) {
  auto accounts = load_accounts(store);
  if (!accounts) return false;
  for (const Account& a : *accounts)
    if (a.name == name) return true;
  return false;
}

std::optional<std::pair<std::string, uint64_t>> numeric_entry(std::string_view key, const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    // Tested before multiplying, so `n` never wraps: after 1844674407370955161 a digit 5 still
    // fits and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and the entry
    // is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return std::pair<std::string, uint64_t>{std::string(key), n};
}

void pause_point(bool& counted, const std::filesystem::path& home) {
  const bool was = counted;
  // The flag is down for as long as the work is outside the count, so code that looks at it during
  // the wait does not count the work out twice.
  counted = false;
  if (was) leave_work();
  enter_work_after_pause(home);
  counted = true;
}

nlohmann::json keeps_word(std::optional<StagedKeeps> keeps) {
  if (!keeps) return nullptr;
  switch (*keeps) {
    case StagedKeeps::all: return "all";
    case StagedKeeps::greens: return "greens";
    case StagedKeeps::none: return "none";
  }
  return nullptr;
}

std::optional<MoveView> landed_contains_move(const std::filesystem::path& mirror, const MoveView& move,
                                             std::string_view landed) {
  if (!move.head) return std::nullopt;
  auto run = zazo::run_git(mirror, {"merge-base", "--is-ancestor", *move.head, std::string(landed)});
  if (!run) return std::nullopt;
  return move;
}

std::optional<std::string> keep_or_replace_text(const std::optional<std::string>& kept, bool unchanged,
                                                std::string_view a, std::string_view b) {
  if (kept) return kept;
  if (unchanged || b == a) return std::nullopt;
  return std::string(b);
}

bool dir_has_entries(std::filesystem::directory_iterator* opened, std::error_code open_error) {
  // A default-constructed iterator is the end position, which an empty directory's iterator equals
  // from the start.
  if (open_error || !opened) return false;
  return *opened != std::filesystem::directory_iterator();
}

}  // namespace halvorix::daemon
