/*
 * Finds the brain that serves a tenant, lets it learn in each pass, and turns the champion swaps
 * it reports into hook notices. brain_pass_step rebuilds first and then calls brain_step, so swaps
 * are collected after the learning. brain_step builds each notice with champion_change_notice and
 * queues them all under one hold of the hooks lock; delivery starts once that lock is released.
 * brain_view answers status questions apart from this path and has a fixed reply for when no brain
 * is there.
 */
#include "daemon/service/work/brain_step.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/json_text.hpp"
#include "core/clock.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/hooks/hook_delivery.hpp"
#include "daemon/hooks/outbox.hpp"

namespace halvorix::daemon {

namespace detail_brain_step {

constexpr size_t kFactsAPass = 5000;

// A question without a phrase here is returned as it came. That result points into the caller's
// string, so the string must outlive it.
std::string_view meaning(std::string_view question) {
  if (question == "place") return "where checks run";
  if (question == "duration") return "how long checks take";
  if (question == "green") return "whether checks pass";
  if (question == "class") return "whose fault a failure is";
  if (question == "value") return "what a project's time is worth";
  return question;
}

// Evidence is free-form JSON: a value that is not an object, a missing key and a non-numeric entry
// all give none instead of throwing.
std::optional<double> number(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace detail_brain_step

std::shared_ptr<BrainDriver> service_brain(TenantService& service) {
  // The service's own driver wins over the process-wide one. The result may still be null, so both
  // callers in this code test it.
  if (auto own = *service.brain.read()) return own;
  return current_brain_driver();
}

events::HookNotice champion_change_notice(std::string_view tenant, const SwapNote& c) {
  using detail_brain_step::number;
  events::HookNotice n;
  n.event = "brain.champion_changed";
  n.tenant = std::string(tenant);
  n.repo = c.repo;
  n.title = fmt::format("The brain now decides {}{} with {} (was {})", detail_brain_step::meaning(c.question),
                        c.repo ? fmt::format(" in {}", *c.repo) : std::string(), c.to, c.from);
  const std::optional<double> units = number(c.evidence, "units");
  const std::optional<double> from = number(c.evidence, "mean_loss_from");
  const std::optional<double> to = number(c.evidence, "mean_loss_to");
  // The detailed body needs all three figures and more than zero units; otherwise the short one is
  // used. The new champion's loss comes first: 40 units, from 0.31, to 0.25 reads "over 40
  // measured units (mean loss 0.250 against 0.310)".
  if (units && *units > 0 && from && to)
    n.body = fmt::format(
        "{} predicted better than {} over {:.0f} measured units (mean loss {:.3f} against {:.3f}); the evidence "
        "passed the bar ({}).",
        c.to, c.from, *units, *to, *from, c.reason);
  else
    n.body = fmt::format("{} took over from {} ({}).", c.to, c.from, c.reason);
  n.second = "/brain";
  n.payload = nlohmann::json{{"question", c.question},
                             {"repo", c.repo ? nlohmann::json(*c.repo) : nlohmann::json(nullptr)},
                             {"from", c.from},
                             {"to", c.to},
                             {"reason", c.reason},
                             {"at", c.at},
                             {"evidence", c.evidence},
                             {"urgency", "normal"}};
  return n;
}

void brain_step(TenantService& service, BrainDriver& brain) {
  const std::vector<SwapNote> changes = brain.take_swaps(service.tenant);
  // With no swaps, neither the hooks file nor the outbox lock is touched.
  if (changes.empty()) return;
  // The hooks file is read once, before the outbox lock; one that does not
  // read or parse drops this pass's changes with one record.
  auto parsed = hooks::read_tenant_hooks(service);
  if (!parsed) {
    record_failed_heal(service, "hook.queue", "brain.champion_changed", parsed.error().to_string());
    return;
  }
  // The notices of one pass enter the outbox together, in the brain's order.
  std::vector<std::string> failed;
  size_t queued = 0;
  {
    // The lock covers only the queueing. Error texts are collected inside and recorded after the
    // block ends, and one failed notice does not stop the rest.
    bound::CheckedGuard g = hooks::hooks_lock_of(service.home, service.tenant).lock();
    const uint64_t now = core::now_unix_secs();
    for (const SwapNote& c : changes) {
      auto put = hooks::enqueue_hook_notice(service.tenant_store(), *parsed,
                                            hooks::notice_of(champion_change_notice(service.tenant, c)), now);
      if (put) queued += *put;
      else failed.push_back(put.error().to_string());
    }
  }
  for (const std::string& text : failed) record_failed_heal(service, "hook.queue", "brain.champion_changed", text);
  // Delivery starts only if something was queued, even when other notices failed. shared_from_this
  // needs the service to be owned by a shared_ptr.
  if (queued > 0) hooks::start_hook_delivery(service.shared_from_this());
}

void brain_pass_step(TenantService& service) {
  std::shared_ptr<BrainDriver> brain = service_brain(service);
  if (!brain) return;
  brain->rebuild(service.tenant, detail_brain_step::kFactsAPass);
  brain_step(service, *brain);
}

nlohmann::json brain_view(TenantService& service, const std::optional<std::string>& repo,
                          const std::optional<std::string>& check) {
  std::shared_ptr<BrainDriver> brain = service_brain(service);
  if (!brain) {
    nlohmann::json v = nlohmann::json::object();
    v["champion"] = "baseline";
    v["models"] = nlohmann::json::array({nlohmann::json{{"name", "baseline"}, {"role", "champion"}}});
    v["decisions"] = nlohmann::json::object();
    v["note"] = "no learned model runs in this process";
    return v;
  }
  nlohmann::json v = brain->status(service.tenant);
  // Without both names the `estimate` key is absent; with both but no estimate from the brain it
  // is null, so a reader can tell the two apart.
  if (repo && check) {
    const std::optional<brain::Estimate> e = brain->duration(service.tenant, *repo, *check);
    if (!e) {
      v["estimate"] = nullptr;
    } else {
      // The estimate is written as text and parsed back so that it sits in the answer as JSON and
      // not as a quoted string.
      std::string buf;
      brain::TextOut o(buf);
      brain::estimate_write_json(o, *e);
      v["estimate"] = nlohmann::json::parse(buf);
    }
  }
  return v;
}

}  // namespace halvorix::daemon
