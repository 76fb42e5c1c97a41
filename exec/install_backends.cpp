/*
 * Loads the install's backends and replaces the file that declares them. Loading goes from the
 * file's text through a cache of parsed texts, then adds joined hosts from a reader installed at
 * run time, then fills missing disk sizes from the setup. Replacing parses the new text first,
 * reads the old backends, writes the file, and turns the difference between the two maps into
 * notes for the recorder. The reader and the cache are process-wide, each behind its own lock, and
 * neither lock is held while a file is parsed or the reader runs.
 */
#include "exec/install_backends.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "config/backends_file.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "exec/compute_ids.hpp"
#include "seam/durable.hpp"

namespace halvorix::exec {

namespace detail_install_backends {

// Allocated once and not freed, so code still running during static destruction at exit can use
// it.
bound::Guarded<JoinedHostsReader>& hosts_reader() {
  static auto* reader = new bound::Guarded<JoinedHostsReader>(bound::leaf_lock_level);
  return *reader;
}

// A backend with run_as set but unsafe_same_user on counts as not isolated.
bool isolated(const config::Backend& b) { return b.run_as.has_value() && !b.unsafe_same_user; }

// The entry less what the other notes already say.
config::Backend without_offer(config::Backend b) {
  // Both sides of a comparison get the same neutral values here, so a difference that remains lies
  // in fields without a note of their own.
  b.enabled = true;
  b.run_as.reset();
  b.unsafe_same_user = false;
  b.size.reset();
  b.prices.clear();
  b.price_per_min = 0;
  b.capacity = 0;
  return b;
}

}  // namespace detail_install_backends

fs::path install_backends_path(const fs::path& home) { return home / "backends.yaml"; }

std::string read_backends_text(const fs::path& home) {
  auto text = base::read_file_if_exists(install_backends_path(home));
  if (!text || !*text) return {};
  return std::move(**text);
}

namespace detail_install_backends {

// Files parsed lately, by their text: the file is read at every admission of
// a check and changes seldom. Emptied whole once it holds 16 texts.
bound::Guarded<std::map<std::string, BackendMap, std::less<>>>& parsed_texts() {
  static auto* parsed = new bound::Guarded<std::map<std::string, BackendMap, std::less<>>>(bound::leaf_lock_level);
  return *parsed;
}

}  // namespace detail_install_backends

// The cache key is the whole text, not a file time, so an edit takes effect on the next call.
// Parse errors are not kept: a bad file is parsed again each time.
Result<BackendMap> read_backends_yaml(const fs::path& home) {
  std::string text = read_backends_text(home);
  if (base::trim_unicode_space(text).empty()) return BackendMap{};
  {
    // The inner scope frees the lock before parsing. Two threads may then parse the same text at
    // once, and the later insert_or_assign just replaces the earlier result.
    auto kept = detail_install_backends::parsed_texts().lock();
    if (auto it = kept->find(text); it != kept->end()) return it->second;
  }
  auto parsed = config::parse_backends_file(text);
  if (!parsed) return fail(std::move(parsed.error()).context("backends.yaml"));
  auto kept = detail_install_backends::parsed_texts().lock();
  if (kept->size() >= 16) kept->clear();
  kept->insert_or_assign(std::move(text), *parsed);
  return parsed;
}

void set_joined_hosts_reader(JoinedHostsReader reader) {
  *detail_install_backends::hosts_reader().lock() = std::move(reader);
}

BackendMap backends_from_hosts(const fs::path& home, const std::optional<std::string>& tenant) {
  // The reader is copied out and the lock ends with this statement, so a slow reader does not hold
  // up others, and one that calls set_joined_hosts_reader does not deadlock.
  JoinedHostsReader reader = *detail_install_backends::hosts_reader().lock();
  if (!reader) return {};
  return reader(home, tenant);
}

void apply_setup_disks(const fs::path& home, BackendMap& backends) {
  auto text = base::read_file_if_exists(home / "setup.json");
  if (!text || !*text) return;
  // Malformed JSON becomes a discarded value and counts as no recorded setup, not as an error.
  nlohmann::json setup = base::json_value_from_bytes(**text).value_or(nlohmann::json::value_t::discarded);
  if (setup.is_discarded() || !setup.is_object()) return;
  auto disks = setup.find("disks");
  if (disks == setup.end() || !disks->is_object()) return;
  for (auto& [name, backend] : backends) {
    // A positive size of the backend's own wins. A recorded size that is zero, negative or not a
    // number changes nothing.
    if (backend.disk_gb > 0) continue;
    auto entry = disks->find(name);
    if (entry == disks->end() || !entry->is_object()) continue;
    auto gb = entry->find("disk_gb");
    if (gb == entry->end() || !gb->is_number()) continue;
    const double size = gb->get<double>();
    if (size > 0) backend.disk_gb = size;
  }
}

Result<BackendMap> load_backends(const fs::path& home) {
  HX_ASSIGN(BackendMap backends, read_backends_yaml(home));
  // try_emplace leaves an existing entry alone, so the file wins over a joined host of the same
  // name.
  for (auto& [name, backend] : backends_from_hosts(home, std::nullopt)) backends.try_emplace(name, std::move(backend));
  apply_setup_disks(home, backends);
  return backends;
}

std::vector<ChangeNote> backend_change_notes(const BackendMap& old_backends, const BackendMap& new_backends,
                                             const std::map<std::string, std::string>& old_ids,
                                             const std::map<std::string, std::string>& new_ids) {
  using detail_install_backends::isolated;
  std::vector<ChangeNote> notes;
  for (const auto& [name, now] : new_backends) {
    auto id = new_ids.find(name);
    // Notes are filed by id, so a backend without one is passed over.
    if (id == new_ids.end()) continue;
    auto before = old_backends.find(name);
    if (before == old_backends.end()) {
      notes.push_back(ChangeNote{id->second, {"was added"}});
      continue;
    }
    const config::Backend& then = before->second;
    if (then == now) continue;
    std::vector<std::string> texts;
    if (then.enabled != now.enabled) texts.emplace_back(now.enabled ? "is now on" : "is now off: work places elsewhere");
    if (isolated(then) != isolated(now))
      texts.emplace_back(isolated(now) ? "now runs your jobs as an isolated user"
                                       : "no longer runs your jobs as an isolated user");
    // Compares the derived size class, not the raw field: setting a size explicitly to what was
    // already derived gives no note here.
    const std::string size = config::backend_size(now);
    if (config::backend_size(then) != size) texts.push_back(fmt::format("is now size class {}", size));
    const double price = config::backend_price_per_min(now);
    if (config::backend_price_per_min(then) != price)
      texts.push_back(fmt::format("now costs {} per minute", core::real_text(price)));
    if (then.capacity != now.capacity) texts.emplace_back("takes a different number of jobs at once");
    if (detail_install_backends::without_offer(then) != detail_install_backends::without_offer(now))
      texts.emplace_back("its environment or configuration changed");
    // Reached when entries differ in a way no test above shows, such as run_as going from one user
    // to another while both count as isolated.
    if (texts.empty()) texts.emplace_back("its configuration changed");
    notes.push_back(ChangeNote{id->second, std::move(texts)});
  }
  for (const auto& [name, then] : old_backends) {
    if (new_backends.contains(name)) continue;
    auto id = old_ids.find(name);
    if (id == old_ids.end()) continue;
    notes.push_back(ChangeNote{id->second, {"was removed"}});
  }
  return notes;
}

Result<BackendMap> set_install_backends(const fs::path& home, std::string_view text,
                                        const BackendChangeRecorder& record) {
  HX_ASSIGN(BackendMap now, config::parse_backends_file(text));
  // Must come before the write, or old and new would be the same. An old file that does not parse
  // counts as empty, so its backends are noted as added if the new text has them.
  BackendMap then = read_backends_yaml(home).value_or(BackendMap{});
  HX_TRY(seam::write_file_atomic(install_backends_path(home), text));
  const uint64_t at = core::now_unix_secs();
  // The file is already replaced here, so failing to assign ids does not fail the call: the empty
  // map stands in and the notes that need those ids are left out.
  auto old_ids = assign_compute_ids(home, then);
  auto new_ids = assign_compute_ids(home, now);
  static const std::map<std::string, std::string> none;
  auto notes = backend_change_notes(then, now, old_ids ? old_ids->ids : none, new_ids ? new_ids->ids : none);
  if (record)
    for (auto& note : notes) record(home, note.id, at, std::move(note.texts));
  return now;
}

}  // namespace halvorix::exec
