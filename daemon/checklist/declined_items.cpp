/*
 * Keeps the map of declined items for the install and for each tenant. Both record functions read
 * the stored map, pass it through apply_setup_choice, which checks the item against the list
 * allowed there, and write the whole map back. The install's is a file replaced atomically, a
 * tenant's a key in its store. host_setup_choices only reads: it lays the steps skipped in the
 * setup wizard over the file's map and saves nothing.
 */
#include "daemon/checklist/declined_items.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "daemon/boot/setup_steps.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {


// Works on its own copy of the map, so a refusal leaves the caller's stored choices as they were.
// Taking back an item that was never declined succeeds and changes nothing.
Result<SetupChoices> apply_setup_choice(SetupChoices choices, std::span<const std::string_view> allowed,
                                        std::string_view item, bool declined, std::string_view by, uint64_t at,
                                        std::string_view note) {
  bool known = false;
  for (std::string_view a : allowed) known = known || a == item;
  if (!known)
    return fail("`{}` is not an item to decline here: {}", item, fmt::join(allowed, ", "));
  if (declined)
    choices[std::string(item)] = Choice{std::string(by), at, std::string(base::trim_unicode_space(note))};
  else
    choices.erase(std::string(item));
  return choices;
}

Result<SetupChoices> read_host_setup_choices_file(const std::filesystem::path& home) {
  const std::filesystem::path path = home / kInstallChoicesFile;
  HX_ASSIGN(std::optional<std::string> text, base::read_file_if_exists(path));
  if (!text) return SetupChoices{};
  // The context puts the file's name on a parse error, so that whoever reads it knows which file
  // to mend.
  return with_context(base::from_json<SetupChoices>(*text), std::string(kInstallChoicesFile));
}

Result<SetupChoices> read_tenant_setup_choices(const seam::TenantStore& store) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, kTenantChoicesKey));
  if (!bytes) return SetupChoices{};
  return with_context(base::from_json<SetupChoices>(*bytes), std::string(kTenantChoicesKey));
}

Result<SetupChoices> record_host_setup_choice(const std::filesystem::path& home, std::string_view item, bool declined,
                                              std::string_view by, uint64_t at, std::string_view note) {
  HX_ASSIGN(SetupChoices choices, read_host_setup_choices_file(home));
  // The map is moved in and assigned again from the result; a refused item returns here, before
  // the write.
  HX_ASSIGN(choices, apply_setup_choice(std::move(choices), kInstallChoiceItems, item, declined, by, at, note));
  HX_TRY(seam::write_file_atomic(home / kInstallChoicesFile, base::to_json_pretty(choices)));
  return choices;
}

Result<SetupChoices> record_tenant_setup_choice(const seam::TenantStore& store, std::string_view item, bool declined,
                                                std::string_view by, uint64_t at, std::string_view note) {
  HX_ASSIGN(SetupChoices choices, read_tenant_setup_choices(store));
  HX_ASSIGN(choices, apply_setup_choice(std::move(choices), kTenantChoiceItems, item, declined, by, at, note));
  HX_TRY(seam::store_write(store, kTenantChoicesKey, base::to_json(choices)));
  return choices;
}

Result<SetupChoices> host_setup_choices(const std::filesystem::path& home) {
  HX_ASSIGN(SetupChoices choices, read_host_setup_choices_file(home));
  const nlohmann::json status = setup_status_view(home);
  // Indexing a const JSON object by a key it lacks is undefined, so each lookup here is preceded
  // by a `contains` check.
  const nlohmann::json* steps = status.is_object() && status.contains("steps") ? &status["steps"] : nullptr;
  // With no list of steps the file's choices are the whole answer, not an error.
  if (!steps || !steps->is_array()) return choices;
  for (const nlohmann::json& step : *steps) {
    if (!step.is_object() || !step.contains("id") || !step["id"].is_string()) continue;
    const std::string id = step["id"].get<std::string>();
    bool item = false;
    for (std::string_view i : kInstallChoiceItems) item = item || i == id;
    // The file's own decision wins over a skipped step, and steps that are not install items are
    // passed over.
    if (!item || !step.contains("state") || step["state"] != "skipped" || choices.contains(id)) continue;
    // The time stays 0 and the note empty when the step does not record them in the expected type.
    Choice skipped{"the setup wizard", 0, ""};
    if (step.contains("at") && step["at"].is_number_unsigned()) skipped.at = step["at"].get<uint64_t>();
    if (step.contains("note") && step["note"].is_string()) skipped.note = step["note"].get<std::string>();
    choices.emplace(id, std::move(skipped));
  }
  return choices;
}

}  // namespace halvorix::daemon
