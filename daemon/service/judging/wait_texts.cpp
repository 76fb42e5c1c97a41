/*
 * Builds the sentences and waits for a move that cannot get its compute yet. A wait carries two
 * texts, the full reason and the one shown; most builders here pass both to waiting_for_backend,
 * which replaces the shown text by the reason unless the backend is the install's own. The
 * capability texts are plain strings instead, computed from what a check needs and what each
 * backend's probe found.
 */
#include "daemon/service/judging/wait_texts.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/text_helpers.hpp"
#include "daemon/service/judging/judgement_tests.hpp"
#include "daemon/service/judging/run_keys.hpp"

namespace halvorix::daemon {

// The prefix has 9 characters, so the bare prefix already counts.
bool is_install_compute(std::string_view backend) { return backend.size() > 8 && backend.starts_with("halvorix-"); }

core::Waiting waiting_for_backend(std::string_view backend, std::string why, std::string shown) {
  // Must copy the reason before the next line moves it away.
  if (!is_install_compute(backend)) shown = why;
  return core::Waiting{std::move(why), std::move(shown), {}};
}

std::string disk_note(std::string_view note, std::string_view why) {
  // The blanks make it match a word: "disk 91% full" counts, "diskette lost" does not.
  const bool about_disk = note.starts_with("disk ") || note.find(" disk ") != std::string_view::npos;
  // A note the sentence already holds is not added again, so applying the same note twice changes
  // nothing.
  if (!about_disk || why.find(note) != std::string_view::npos) return std::string(why);
  return why.empty() ? fmt::format("waiting: {}", note) : fmt::format("waiting: {}; {}", note, why);
}

std::string names_text(const std::set<std::string>& names) {
  if (names.empty()) return "nothing named";
  // The set is sorted, so the same names give the same text each time.
  return core::joined(std::vector<std::string>(names.begin(), names.end()), ", ");
}

std::pair<std::string, std::string> lacking_capabilities_wait(const CapabilityView& view, std::string_view check,
                                                              std::string_view backend,
                                                              std::optional<std::string_view> further) {
  std::set<std::string> needed;
  // A check without an entry needs nothing; its lack then reads "nothing named".
  if (auto it = view.needed.find(std::string(check)); it != view.needed.end()) needed = it->second;
  std::set<std::string> lacking;
  auto probed = view.probed.find(std::string(backend));
  // A backend that was never probed is taken to lack everything the check needs.
  for (const std::string& n : needed)
    if (probed == view.probed.end() || !probed->second.contains(n)) lacking.insert(n);
  const std::string lack = names_text(lacking);
  std::string short_text = fmt::format("a backend with {}", lack);
  std::vector<std::string> providers;
  for (const auto& [name, caps] : view.probed) {
    if (name == backend) continue;
    // A provider must have every needed capability, not just the lacking ones, because the whole
    // check would run there.
    if (std::all_of(needed.begin(), needed.end(), [&](const std::string& n) { return caps.contains(n); }))
      providers.push_back(name);
  }
  if (!providers.empty()) {
    std::string suffix;
    if (further) {
      // The prefix is 20 characters long and is removed as often as it repeats, so nested waits do
      // not stack it: "waiting on compute: waiting on compute: b is full" leaves "b is full".
      std::string_view rest = *further;
      while (rest.starts_with("waiting on compute: ")) rest.remove_prefix(20);
      suffix = fmt::format(": {}", rest);
    }
    // If check sim needs gpu, backend a lacks it and b and c provide it, this reads "waiting on
    // compute: sim needs gpu, which a lacks; b and c have it".
    return {fmt::format("waiting on compute: {} needs {}, which {} lacks; {} {} it{}", check, lack, backend,
                        core::joined(providers, " and "), providers.size() == 1 ? "has" : "have", suffix),
            std::move(short_text)};
  }
  // Reached when no other probed backend can take the check. The further text is not used here,
  // and an unset callback counts as having no answer.
  std::optional<std::string> made = view.artifacts ? view.artifacts(lacking) : std::nullopt;
  const std::string text = made ? *made : fmt::format("placement: no backend provides {}", lack);
  return {fmt::format("{} (check {})", text, check), std::move(short_text)};
}

std::string red_on_target_wait(std::string_view check, std::string_view target, std::string_view needs,
                               std::string_view backend) {
  return fmt::format("waiting on compute: {} is red, and judging it on {} too needs {}, which {} lacks", check, target,
                     needs, backend);
}

core::Waiting all_backends_busy(const BusyView& view) {
  std::vector<std::string> candidates;
  for (const std::string& b : view.backends)
    if (backend_admitted(view.allow, view.deny, b)) candidates.push_back(b);
  // Called for its effect alone, once for each admitted backend; nothing it does is read back
  // here.
  if (view.fair_usage)
    for (const std::string& b : candidates) view.fair_usage(b);
  std::string why = core::joined(view.details, "; ");
  std::vector<std::string> shown_parts{fmt::format("every backend it can run on is busy now ({}); it starts as room frees",
                                                   core::joined(candidates, ", "))};
  // The notes go into the shown text only; the full reason is made of the detail lines.
  shown_parts.insert(shown_parts.end(), view.notes.begin(), view.notes.end());
  // One install backend among the candidates is enough to show the friendlier text. With no
  // candidates, the reason itself is shown.
  const bool own = std::any_of(candidates.begin(), candidates.end(), [](const std::string& b) { return is_install_compute(b); });
  std::string shown = own ? core::joined(shown_parts, "; ") : why;
  return core::Waiting{std::move(why), std::move(shown), {}};
}

core::Waiting backend_unavailable_wait(std::string_view backend, std::string reason) {
  return waiting_for_backend(backend, std::move(reason),
                             fmt::format("{} is unavailable now; it waits (the operator is told)", backend_label(backend)));
}

bool is_plain_text_error(const Error& error) { return !error.has_payload() && error.os_errno() == 0; }

Error backend_busy_wait(std::string_view backend, Error error) {
  // A typed error or one with an errno must keep its kind, so only a bare message is turned into a
  // wait.
  if (!is_plain_text_error(error)) return error;
  core::Waiting w = waiting_for_backend(backend, error.to_string(), fmt::format("{} is busy now; it waits", backend_label(backend)));
  return core::error_from(std::move(w));
}

core::Waiting making_room_wait(std::string_view backend, std::string reason) {
  return waiting_for_backend(backend, std::move(reason), fmt::format("{}: making room for it", backend_label(backend)));
}

}  // namespace halvorix::daemon
