/*
 * Settles which of two sightings of one push came first and writes the facts that follow from it.
 * The two sides meet through a pair of files whose keys are built alike from repo, branch and
 * commit, so both must pass the same three texts. note_push_delivery looks for the pushed marker
 * and leaves a hooked record when there is none; record_push_seen writes that marker, then takes
 * the hooked record and merges it into its own payload. Store and log failures are dropped, so a
 * failed read counts as nothing found.
 */
#include "daemon/service/booking/push_deliveries.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/facts_log.hpp"
#include "core/touch_facts.hpp"
#include "store/record_files.hpp"
#include "zazo/touched_files.hpp"

namespace halvorix::daemon {

namespace detail_push_deliveries {

using json = nlohmann::json;

std::string push_key_of(std::string_view dir, std::string_view repo, std::string_view branch, std::string_view commit,
                    std::string_view ext) {
  return fmt::format("{}/{}/{}.{}.{}", dir, store::repo_record_dir(repo), store::safe_file_name(branch),
                     store::safe_file_name(commit), ext);
}

}  // namespace detail_push_deliveries

using namespace detail_push_deliveries;

std::string pushed_path(std::string_view repo, std::string_view branch, std::string_view commit) {
  return push_key_of("pushed", repo, branch, commit, "txt");
}

std::string hooked_path(std::string_view repo, std::string_view branch, std::string_view commit) {
  return push_key_of("hooked", repo, branch, commit, "json");
}

int note_push_delivery(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                       std::string_view commit, uint64_t at, const json& data_in) {
  const std::string seen = fmt::format("seen:{}:{}:{}", repo, branch, commit);
  json data = json::object();
  // Nulls are dropped, so an empty field of the delivery does not appear in the fact.
  if (data_in.is_object())
    for (auto it = data_in.begin(); it != data_in.end(); ++it)
      if (!it.value().is_null()) data[it.key()] = it.value();
  // Set after the copy, so a "branch" inside the delivery cannot replace the argument.
  data["branch"] = branch;
  auto marker = seam::store_read(store, pushed_path(repo, branch, commit));
  auto fact = [&](std::string_view kind, std::string id, json d) {
    core::Fact f = core::new_fact(kind, at);
    f.id = std::move(id);
    f.repo = repo;
    f.change = commit;
    f.actor = "webhook";
    f.data = std::move(d);
    (void)core::append_fact(store, f);
  };
  if (marker && *marker) {
    // "of" holds the id of the "push" fact this late delivery belongs to.
    data["of"] = seen;
    fact("push_forge", fmt::format("push-forge:{}:{}:{}", repo, branch, commit), std::move(data));
    return 1;
  }
  // The record copies `data` before "delivered" and "via" are added below; record_push_seen sets
  // those two itself.
  const json record{{"at", at}, {"branch", branch}, {"data", data}};
  (void)seam::store_write(store, hooked_path(repo, branch, commit), record.dump());
  data["delivered"] = at;
  data["via"] = "webhook";
  fact("push", seen, std::move(data));
  return 0;
}

std::optional<json> take_hooked(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                                std::string_view commit) {
  const std::string key = hooked_path(repo, branch, commit);
  auto bytes = seam::store_read(store, key);
  if (!bytes || !*bytes) return std::nullopt;
  // Parsing without exceptions gives a discarded value on bad text, which is no object; such a
  // record is left in the store.
  json v = json::parse(**bytes, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  (void)store::close_record(store, key);
  return v;
}

void append_touch_fact(const seam::TenantStore& store, std::string_view repo, std::string_view commit, uint64_t at,
                       const json& data) {
  // Without "paths" and a non-empty text "base" there is no fact, since the base is part of its
  // id.
  if (!data.is_object() || data.empty() || !data.contains("paths")) return;
  auto base = data.find("base");
  if (base == data.end() || !base->is_string() || base->get<std::string>().empty()) return;
  json kept = json::object();
  for (const char* key : {"base", "to", "paths", "touched"})
    if (auto it = data.find(key); it != data.end()) kept[key] = *it;
  core::Fact f = core::new_fact("touch", at);
  f.id = fmt::format("touch:{}:{}:{}", repo, commit, base->get<std::string>());
  f.repo = repo;
  f.change = commit;
  f.actor = "engine";
  f.data = std::move(kept);
  // The judging of the head on the same base makes this fact too.
  (void)core::append_fact_once(store, f);
}

json poll_push_data(const std::filesystem::path& mirror, std::string_view branch, std::string_view to,
                    std::string_view base, std::string_view head) {
  json data{{"base", base}, {"branch", branch}, {"to", to}, {"via", "poll"}};
  // Each part is merged only when git gave it, so the result is an object in any case.
  json times = zazo::commit_times(mirror, head);
  if (times.is_object()) data.update(times);
  if (auto files = zazo::touched_files(mirror, base, head)) data.update(core::touch_summary(*files));
  return data;
}

void record_push_seen(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                      std::string_view head, uint64_t at, const std::function<json()>& payload) {
  if (branch.empty()) return;
  const std::string marker = pushed_path(repo, branch, head);
  // Only a marker that was really read ends the call; after a store error the push is recorded.
  if (auto held = seam::store_read(store, marker); held && *held) return;
  (void)seam::store_write(store, marker, std::to_string(at));
  std::optional<json> delivery = take_hooked(store, repo, branch, head);
  // Called only past the marker check, because the payload can cost git work; an empty function
  // gives an empty object.
  json data = payload ? payload() : json::object();
  if (!data.is_object()) data = json::object();
  data["branch"] = branch;
  if (delivery) {
    // Must come before the merge below: the touch fact takes its base and paths from the daemon's
    // own payload, and its time is still the unadjusted `at`.
    append_touch_fact(store, repo, head, at, data);
    if (auto given = delivery->find("data"); given != delivery->end() && given->is_object())
      for (auto it = given->begin(); it != given->end(); ++it)
        if (!it.value().is_null()) data[it.key()] = it.value();
    auto delivered = delivery->find("at");
    data["delivered"] = delivered == delivery->end() ? json(nullptr) : *delivered;
    data["via"] = "webhook";
    // Only an earlier unsigned time moves the fact: seen at 1700 and delivered at 1650 gives 1650,
    // while delivered at 1720 keeps 1700.
    if (delivered != delivery->end() && delivered->is_number_unsigned() && delivered->get<uint64_t>() < at)
      at = delivered->get<uint64_t>();
  }
  core::Fact f = core::new_fact("push", at);
  // The same id that note_push_delivery gives its "push" fact, so both name one push.
  f.id = fmt::format("seen:{}:{}:{}", repo, branch, head);
  f.repo = repo;
  f.change = head;
  f.actor = "engine";
  f.data = std::move(data);
  (void)core::append_fact(store, f);
}

}  // namespace halvorix::daemon
