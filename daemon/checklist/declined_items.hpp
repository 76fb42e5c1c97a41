#pragma once
// The setup items an operator or a tenant chose to leave off, so that the
// setup checklists show them "Off by choice" instead of needing attention:
// the install's (`setup-choices.json` in the home, pretty) and each
// tenant's (the store key `config/setup-choices.json`, compact). Called by
// the ops `host_setup_choose` and `setup_choose` and by the checklists.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// One decision to leave an item off.
struct Choice {
  std::string by;    // the caller's name, or "the setup wizard"
  uint64_t at = 0;   // seconds since the epoch
  std::string note;  // one line, trimmed; written only when not empty
  friend bool operator==(const Choice&, const Choice&) = default;
};

// Item name -> decision, in byte order of the names.
using SetupChoices = std::map<std::string, Choice>;

// The items each checklist lets be declined.
inline constexpr std::string_view kInstallChoiceItems[] = {"cloud", "backups", "updates", "alarms"};
inline constexpr std::string_view kTenantChoiceItems[] = {"webhooks", "notifications"};

inline constexpr std::string_view kInstallChoicesFile = "setup-choices.json";
inline constexpr std::string_view kTenantChoicesKey = "config/setup-choices.json";

// Declines `item` (replacing an earlier decision) or takes it back; an item
// not among `allowed` is refused and nothing changes.
Result<SetupChoices> apply_setup_choice(SetupChoices choices, std::span<const std::string_view> allowed,
                                        std::string_view item, bool declined, std::string_view by, uint64_t at,
                                        std::string_view note);

// Read, apply, write whole; the new map. Nothing is written when a step
// before fails.
Result<SetupChoices> record_host_setup_choice(const std::filesystem::path& home, std::string_view item, bool declined,
                                              std::string_view by, uint64_t at, std::string_view note);
Result<SetupChoices> record_tenant_setup_choice(const seam::TenantStore& store, std::string_view item, bool declined,
                                                std::string_view by, uint64_t at, std::string_view note);

// A missing file is no choice; one that does not read is an error.
Result<SetupChoices> read_host_setup_choices_file(const std::filesystem::path& home);
Result<SetupChoices> read_tenant_setup_choices(const seam::TenantStore& store);

// The install's choices as its checklist sees them: the file's, and each
// first-run step of an install item skipped in the setup wizard that the
// file does not hold, as declined by "the setup wizard".
Result<SetupChoices> host_setup_choices(const std::filesystem::path& home);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Choice> {
  using T = daemon::Choice;
  static constexpr std::string_view name = "Choice";
  static constexpr bool strict = false;
  static constexpr auto keys =
      KeyList{key("by", &T::by, must), key("at", &T::at, must), key("note", &T::note, omit_empty)};
};

}  // namespace halvorix::base
