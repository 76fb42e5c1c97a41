/*
 * Turns the hang record in watchdog.json into a fact and a work item, then marks the record
 * booked. report_daemon_hang first checks that the record is complete, not yet booked and meant
 * for this tenant; each of these checks ends the call quietly. The fact is noted before
 * raise_hang_work runs, so a hang is still on record when no work item can be raised. The booked
 * mark is written last, after both attempts.
 */
#include "daemon/service/work/daemon_hang.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/file_read.hpp"
#include "core/clock.hpp"
#include "core/engine_stamp.hpp"
#include "core/fact.hpp"
#include "core/text_helpers.hpp"
#include "daemon/boot/notes.hpp"
#include "daemon/registry.hpp"
#include "daemon/release/update_channel.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/raise.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_daemon_hang {

using json = nlohmann::json;

std::string hang_text(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Raises the hang's work on the engine's repo.
Status raise_hang_work(TenantService& service, const std::string& subject, const std::string& why,
                       const std::string& summary, const std::string& file, uint64_t now) {
  HX_ASSIGN(std::optional<Channel> channel, read_update_channel(service.home));
  // Goes on only when the channel follows a repo, not a url, and that repo belongs to this tenant.
  // Otherwise the caller books the returned error as a failed heal.
  if (!channel || channel->url || channel->repo.empty() || channel->tenant != service.tenant)
    return fail("no release channel names the engine's repo for this tenant: the hang is an alarm and a fact only");
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(std::optional<Repo> repo, find_repo(store, channel->repo));
  if (!repo) return fail("{} is not registered", channel->repo);
  // Evidence that is absent or cannot be read does not stop the work item; the excerpt then holds
  // only why and summary.
  auto evidence = base::read_file_if_exists(file);
  const std::string evidence_text = evidence && *evidence ? **evidence : std::string();
  const std::string to = repo->targets.empty() ? std::string() : repo->targets.front();

  core::WorkItem item;
  item.repo = repo->repo;
  item.branch = subject;
  item.to = to;
  item.check = "daemon hang";
  item.repro = fmt::format("the hang's evidence on the install: {}", file);
  // Why and summary stand ahead of the evidence, so the cut at 8192 takes the end of a long
  // evidence text first.
  item.excerpt = core::first_chars(fmt::format("{}\n{}\n\n{}", why, summary, evidence_text), 8192);
  item.failed = {summary};

  Work work;
  work.whose = core::Whose::us;
  work.kind = core::WorkKind::fix;
  work.repo = repo->repo;
  work.from = subject;
  work.to = to;
  work.items = {std::move(item)};
  work.at = now;
  // The work is stored before it is raised, and a failed write returns here, so no item is raised
  // without its record.
  HX_TRY(write_open_work(store, work));
  raise_work_item(service, work.repo, work.from, work.head, std::nullopt, std::nullopt, std::nullopt);
  return ok();
}

}  // namespace detail_daemon_hang

void report_daemon_hang(TenantService& service) {
  namespace d = detail_daemon_hang;
  using json = nlohmann::json;
  const std::filesystem::path path = service.home / "watchdog.json";
  auto bytes = base::read_file_if_exists(path);
  if (!bytes || !*bytes) return;
  // Bytes that do not parse become a discarded value, which is not an object, so the next check
  // ends the call and leaves the file as it was.
  json record = base::json_value_from_bytes(**bytes).value_or(nlohmann::json::value_t::discarded);
  if (!record.is_object()) return;
  auto evidence = record.find("evidence");
  if (evidence == record.end() || !evidence->is_object()) return;
  if (auto booked = record.find("booked"); booked != record.end() && *booked == true) return;
  // Matched before anything is written: a tenant the channel does not name returns here and leaves
  // the record unbooked for the one it does name.
  const std::optional<std::string> named = channel_tenant(service.home);
  if (!named || *named != service.tenant) return;

  const uint64_t now = core::now_unix_secs();
  // The recorded time is used when it is an unsigned number; a missing, negative or textual one
  // falls back to now.
  uint64_t at = now;
  if (auto a = record.find("at"); a != record.end() && a->is_number_unsigned()) at = a->get<uint64_t>();
  const std::string why = d::hang_text(record, "why");
  const std::string summary = d::hang_text(*evidence, "summary");
  const std::string file = d::hang_text(*evidence, "file");
  const auto restarts = record.find("restarts");

  core::Fact fact = core::new_fact("daemon.hang", at);
  // The id comes from the time of the hang and not from the time of reporting: a record with at
  // 1000 gives hang:1000, and the work item's subject becomes hang/1000.
  fact.id = fmt::format("hang:{}", at);
  fact = core::fact_with_actor(std::move(fact), "engine");
  fact = core::fact_with_provenance(std::move(fact), "live", "exact");
  fact = core::fact_with_data(std::move(fact), json{{"why", why},
                                                    {"summary", summary},
                                                    {"file", file},
                                                    {"restarts", restarts == record.end() ? json() : *restarts},
                                                    {"engine", std::string(core::kProgramVersion)}});
  note_fact(service, std::move(fact));

  const std::string subject = fmt::format("hang/{}", at);
  if (Status raised = d::raise_hang_work(service, subject, why, summary, file, now); !raised)
    service_failed_heal(service, "hang.item", subject, raised.error().to_string());

  // Set even when the work item failed, since the failure is already booked as hang.item. The
  // whole record is written back, so its other fields survive, and a later call stops at the
  // booked check.
  record["booked"] = true;
  (void)seam::write_file_atomic(path, record.dump());
}

}  // namespace halvorix::daemon
