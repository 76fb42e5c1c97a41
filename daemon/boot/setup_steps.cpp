#include "daemon/boot/setup_steps.hpp"

#include <array>
#include <variant>

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/install_record.hpp"

namespace halvorix::daemon {

namespace detail_setup_steps {

// The order matters: the status offers the first unmarked step as `next`. `address` and `tenants`
// are the two that cannot be skipped, and `updates` alone depends on an op.
constexpr std::array<SetupStep, 9> kSteps{{
    {"address", "Address", "Where the UI is reached: the address clients use, its port and its certificate.", false,
     {}},
    {"tenants", "Tenants", "The organisations this install serves. A self-hosted install usually has one.", false, {}},
    {"backends", "Compute",
     "Where checks run: this machine, and any providers. Tenants see them as Halvorix compute.", true, {}},
    {"forge", "Forge", "The token Halvorix acts on a tenant's forge with.", true, {}},
    {"repos", "Repos", "The repos Halvorix judges.", true, {}},
    {"webhooks", "Webhooks", "How a push is noticed in seconds: webhooks to a public address, or polling alone.", true,
     {}},
    {"updates", "Updates", "The release channel this install follows.", true, "update_channel"},
    {"cloud", "Cloud",
     "Link to halvorix.dev to watch this install from the browser. Never required.",
     true, {}},
    {"agent", "Your agent", "Connect your coding agent: the exact commands, with a token shown once.", true, {}},
}};

bool op_in_table(std::string_view name, std::span<const OpSpec> table) {
  for (const OpSpec& op : table)
    if (op.name == name) return true;
  return false;
}

bool step_listed(const SetupStep& step) { return step.op.empty() || op_in_table(step.op, op_table()); }

std::string known_ids() { return fmt::format("{}", fmt::join(known_setup_steps(kSteps, op_table()), ", ")); }

}  // namespace detail_setup_steps

std::span<const SetupStep> setup_steps() { return detail_setup_steps::kSteps; }

// The pointer leads into the constant table, so it stays valid for the life of the process.
const SetupStep* find_setup_step(std::string_view id) {
  for (const SetupStep& s : detail_setup_steps::kSteps)
    if (s.id == id) return detail_setup_steps::step_listed(s) ? &s : nullptr;
  return nullptr;
}

std::vector<std::string_view> known_setup_steps(std::span<const SetupStep> steps, std::span<const OpSpec> table) {
  std::vector<std::string_view> out;
  for (const SetupStep& s : steps)
    if (s.op.empty() || detail_setup_steps::op_in_table(s.op, table)) out.push_back(s.id);
  return out;
}

Status mark_setup_step(const std::filesystem::path& home, std::string_view id, std::string_view state,
                       std::string_view note) {
  return mark_setup_step_at(home, id, state, note, core::now_unix_secs());
}

Status mark_setup_step_at(const std::filesystem::path& home, std::string_view id, std::string_view state,
                          std::string_view note, uint64_t now) {
  const SetupStep* step = find_setup_step(id);
  if (!step) return fail("no setup step `{}` ({})", id, detail_setup_steps::known_ids());
  if (state != "done" && state != "skipped") return fail("a step is `done` or `skipped`, not `{}`", state);
  if (state == "skipped" && !step->optional) return fail("the {} step cannot be skipped", id);
  // Taken before the read and held to the return, so that a second marker cannot read the old
  // record in between and write this step away.
  HX_ASSIGN(InstallLock lock, lock_install(home));
  InstallRecord record = read_install_json(home);
  auto& steps = record.steps;
  // A skip of a done step succeeds without a write, keeping the time and note of the done mark; a
  // `done` does replace an earlier skip.
  if (auto it = steps.find(std::string(id)); state == "skipped" && it != steps.end() && it->second.state == "done")
    return ok();
  steps[std::string(id)] = StepRecord{std::string(state), now, core::first_chars(note, kStepNoteMax)};
  return write_install_json(home, record);
}

nlohmann::json setup_status_view(const std::filesystem::path& home) {
  const InstallRecord record = read_install_json(home);
  nlohmann::json steps = nlohmann::json::array();
  nlohmann::json next = nullptr;
  bool complete = true;
  for (const SetupStep& s : detail_setup_steps::kSteps) {
    if (!detail_setup_steps::step_listed(s)) continue;
    nlohmann::json view = {{"id", s.id}, {"title", s.title}, {"about", s.about}, {"optional", s.optional}};
    if (auto it = record.steps.find(std::string(s.id)); it != record.steps.end()) {
      view["state"] = it->second.state;
      view["at"] = it->second.at;
      view["note"] = it->second.note;
    } else {
      view["state"] = "todo";
      view["at"] = nullptr;
      view["note"] = nullptr;
      // Skipped steps have a record too, so they do not become `next`. With `address` and
      // `tenants` marked and the rest not, `next` is `backends`.
      if (next.is_null()) next = s.id;
      // An optional step counts as well: it must be done or skipped before the setup is complete.
      complete = false;
    }
    steps.push_back(std::move(view));
  }
  return nlohmann::json{{"claimed", std::holds_alternative<ClaimClaimed>(record.claim)},
                        {"steps", std::move(steps)},
                        {"next", std::move(next)},
                        {"complete", complete}};
}

}  // namespace halvorix::daemon
