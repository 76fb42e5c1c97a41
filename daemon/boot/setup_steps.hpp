#pragma once
// The fixed list of first-run setup steps, the marking of a step as done or
// skipped in `install.json` (under the install's lock), and the setup status
// built from the record: what each step is, how it stands, which comes next.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

struct OpSpec;

struct SetupStep {
  std::string_view id;
  std::string_view title;
  std::string_view about;
  bool optional = true;
  // The op the step stands for: the step exists only while the op table
  // holds it. Empty: none.
  std::string_view op;
};

// The steps, in the order the status lists them.
std::span<const SetupStep> setup_steps();
// The known step of that id: none when no step has it, or when its op is
// not in the op table.
const SetupStep* find_setup_step(std::string_view id);
// The ids of the steps that exist, in list order: a step that names no op,
// or one whose op the table holds under exactly that name.
std::vector<std::string_view> known_setup_steps(std::span<const SetupStep> steps, std::span<const OpSpec> table);

// A note is kept to its first 200 characters.
inline constexpr size_t kStepNoteMax = 200;

// Records the step as "done" or "skipped" now, with the note; a step done
// already is never turned into a skipped one. Refusals (checked before the
// lock): "no setup step `{}` ({})", "a step is `done` or `skipped`, not
// `{}`", "the {} step cannot be skipped"; then the lock's and the write's
// errors.
Status mark_setup_step(const std::filesystem::path& home, std::string_view id, std::string_view state,
                       std::string_view note);
// The same at a given time (seconds since the epoch).
Status mark_setup_step_at(const std::filesystem::path& home, std::string_view id, std::string_view state,
                          std::string_view note, uint64_t now);

// {claimed, steps: [{id, title, about, optional, state, at, note}], next,
// complete}, read under no lock; never fails.
nlohmann::json setup_status_view(const std::filesystem::path& home);

}  // namespace halvorix::daemon
