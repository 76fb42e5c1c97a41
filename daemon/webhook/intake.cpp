#include "daemon/webhook/intake.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/touch_facts.hpp"
#include "daemon/service/booking/push_deliveries.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/webhook/webhook_state.hpp"
#include "forge/forge_helpers.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_intake {

constexpr uint64_t kReplayWindow = 300;

// A key of this process's own, never given to anyone: a request that names
// no repo with a secret is checked against it, so that its refusal costs what
// a wrong signature on a hooked repo costs. (Should the random source fail,
// the key is zeros: it guards nothing, only its cost counts.)
const std::string& stand_in_key() {
  static const std::string key = [] {
    std::array<unsigned char, 32> raw{};
    (void)RAND_bytes(raw.data(), int(raw.size()));
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
  }();
  return key;
}

// The one answer to a request whose signature cannot be checked good.
DeliveryRefused unchecked() { return {401, "a bad signature"}; }

// The same answer after the work of a signature check that fails.
DeliveryRefused unchecked_at_a_cost(std::string_view body) {
  (void)forge::check_webhook_hmac(stand_in_key(), body, "");
  return unchecked();
}

// A fault that kept the signature from being checked: the operator reads it
// here; the caller gets the one refusal, at the same cost.
DeliveryRefused unchecked_after(const TenantService& service, std::string_view what, std::string_view why,
                                std::string_view body) {
  std::fprintf(stderr, "halvorix: %s: a webhook delivery was refused, %s: %s\n", service.tenant.c_str(),
               std::string(what).c_str(), std::string(why).c_str());
  return unchecked_at_a_cost(body);
}
DeliveryRefused unchecked_after(const TenantService& service, std::string_view what, const Error& error,
                                std::string_view body) {
  return unchecked_after(service, what, error.to_string(), body);
}

bool all_looked_up(const HookSecrets& kept, const std::vector<Repo>& repos) {
  return std::ranges::all_of(repos, [&](const Repo& r) { return kept.looked_up.contains(r.repo); });
}

std::string_view due_reason(const forge::ForgeEvent& event) {
  if (std::holds_alternative<forge::event::Push>(event)) return "push";
  if (std::holds_alternative<forge::event::OwnStatus>(event) || std::holds_alternative<forge::event::ChecksChanged>(event))
    return "check";
  return "change";
}

// The repository a delivery names (`repository.full_name`), read as the
// body streams past: no copy of a large body is built to find it. None when
// the body is not a JSON object naming one.
std::optional<std::string> named_repository(std::string_view body) {
  base::JsonIn in(body, true);
  std::optional<std::string> named;
  auto read = in.read_object("a map", [&](std::string_view key) -> Status {
    if (key != "repository") return in.skip_value();
    // A member given twice counts as its last value.
    named.reset();
    HX_ASSIGN(std::optional<char> next, in.peek());
    if (next != '{') return in.skip_value();
    return in.read_object("a map", [&](std::string_view inner) -> Status {
      if (inner != "full_name") return in.skip_value();
      named.reset();
      HX_ASSIGN(std::optional<char> at, in.peek());
      if (at != '"') return in.skip_value();
      std::string text;
      HX_TRY(in.read_string(text));
      named = std::move(text);
      return ok();
    });
  });
  if (!read || !in.end()) return std::nullopt;
  return named;
}

// What the push facts read of a push delivery, and no more: the large
// parts (each commit's record) are counted, not kept.
nlohmann::json push_outline(std::string_view body) {
  using nlohmann::json;
  base::JsonIn in(body, true);
  json out = json::object();
  // An object's members of these names, whole; other members skipped.
  auto members = [&](json& into, std::initializer_list<std::string_view> kept) -> Status {
    return in.read_object("a map", [&](std::string_view key) -> Status {
      if (std::find(kept.begin(), kept.end(), key) == kept.end()) return in.skip_value();
      json v;
      HX_TRY(in.read_value(v));
      into[std::string(key)] = std::move(v);
      return ok();
    });
  };
  auto read = in.read_object("a map", [&](std::string_view key) -> Status {
    HX_ASSIGN(std::optional<char> next, in.peek());
    const std::string name(key);
    if ((key == "repository" || key == "head_commit") && next == '{') {
      json part = json::object();
      HX_TRY(members(part, {key == "repository" ? "pushed_at" : "timestamp"}));
      out[name] = std::move(part);
      return ok();
    }
    if (key == "commits" && next == '[') {
      json list = json::array();
      HX_TRY(in.read_array("a sequence", [&]() -> Status {
        list.push_back(nullptr);
        return in.skip_value();
      }));
      out[name] = std::move(list);
      return ok();
    }
    if (key == "before" || key == "forced" || key == "created" || key == "deleted" || key == "total_commits" ||
        key == "pusher" || key == "repository" || key == "head_commit" || key == "commits") {
      json v;
      HX_TRY(in.read_value(v));
      out[name] = std::move(v);
      return ok();
    }
    return in.skip_value();
  });
  if (!read || !in.end()) return json();
  return out;
}

}  // namespace detail_intake

std::string_view outcome_word(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::delivered: return "delivered";
    case DeliveryOutcome::duplicate: return "duplicate";
    case DeliveryOutcome::ignored: return "ignored";
  }
  return "ignored";
}

uint16_t outcome_status(DeliveryOutcome outcome) { return outcome == DeliveryOutcome::delivered ? 202 : 200; }

std::string webhook_secret_name(std::string_view repo) {
  const std::string digest = base::sha256_hex(base::ascii_lower(repo));
  std::string out = "HALVORIX_HOOK_";
  for (char c : std::string_view(digest).substr(0, 16)) out += (c >= 'a' && c <= 'f') ? char(c - 'a' + 'A') : c;
  return out;
}

Status refresh_hook_secrets(TenantService& service, store::SecretStore& secrets, const std::vector<Repo>& repos) {
  WebhookState& state = webhook_state_of(service);
  // The stamp first: a write that lands while the secrets are read changes
  // it again, and the next call reads them again.
  HX_ASSIGN(std::string stamp, secrets.secrets_stamp(service.tenant_id));
  {
    auto kept = state.hook_secrets.lock();
    if (kept->stamp == stamp && detail_intake::all_looked_up(*kept, repos)) return ok();
  }
  HookSecrets fresh;
  fresh.stamp = std::move(stamp);
  for (const Repo& r : repos) {
    // A secret that does not read refuses its own repo's deliveries only; it
    // is read again with the others once the store's stamp moves.
    auto stored = secrets.get_secret(service.tenant_id, webhook_secret_name(r.repo));
    fresh.looked_up.insert(r.repo);
    if (!stored) {
      fresh.unreadable.emplace(r.repo, stored.error().to_string());
      continue;
    }
    // An empty secret is no secret: anyone could sign with it.
    if (*stored && !(*stored)->first.empty()) fresh.by_repo.emplace(r.repo, base::utf8_lossy((*stored)->first));
  }
  *state.hook_secrets.lock() = std::move(fresh);
  return ok();
}

std::expected<DeliveryOutcome, DeliveryRefused> check_forge_delivery(TenantService& service,
                                                                     store::SecretStore& secrets,
                                                                     const forge::DeliveryHeaders& headers,
                                                                     std::string_view body, uint64_t at) {
  namespace d = detail_intake;
  using Refused = std::unexpected<DeliveryRefused>;

  // 1. Replay window.
  const uint64_t now = core::now_unix_secs();
  if ((now > at ? now - at : at - now) > d::kReplayWindow)
    return Refused({408, "a delivery outside the replay window"});

  // 2 to 8: everything up to a good signature gives the one refusal.
  const std::optional<std::string> named = d::named_repository(body);
  if (!named) return Refused(d::unchecked());
  const std::string& full_name = *named;

  auto repos = load_repos(service.tenant_store());
  if (!repos) return Refused(d::unchecked_after(service, "the registry does not read", repos.error(), body));
  const Repo* repo = nullptr;
  for (const Repo& r : *repos)
    if (base::ascii_iequals(r.repo, full_name)) {
      repo = &r;
      break;
    }
  // The secrets are brought up to date whichever repo is named, so that no
  // answer waits longer for a repo that exists.
  if (auto fresh = refresh_hook_secrets(service, secrets, *repos); !fresh)
    return Refused(d::unchecked_after(service, "the webhook secrets do not read", fresh.error(), body));
  std::optional<std::string> secret;
  std::optional<std::string> unreadable;
  if (repo) {
    auto kept = webhook_state_of(service).hook_secrets.lock();
    if (auto it = kept->by_repo.find(repo->repo); it != kept->by_repo.end()) secret = it->second;
    else if (auto bad = kept->unreadable.find(repo->repo); bad != kept->unreadable.end()) unreadable = bad->second;
  }
  if (unreadable) return Refused(d::unchecked_after(service, "the webhook secrets do not read", *unreadable, body));
  if (!secret) return Refused(d::unchecked_at_a_cost(body));

  auto conn = cached_forge_client(service, *repo, repo->shadow);
  if (!conn) return Refused(d::unchecked_after(service, "no forge client", conn.error(), body));
  forge::Forge& client = *conn->forge;

  // The signature is over the body's bytes as they came.
  auto parsed = client.parse_webhook(headers, body, *secret);
  if (!parsed) return Refused(d::unchecked());

  // From here the sender is the forge.
  const auto delivery = client.delivery_headers(headers);
  if (!delivery || delivery->first.empty() || delivery->first.size() > 100) return Refused({400, "no delivery id"});
  const auto& [id, kind] = *delivery;

  WebhookState& state = webhook_state_of(service);
  // 9. Replay memory.
  if (state.seen_ids.lock()->seen_again(id, now)) return DeliveryOutcome::duplicate;
  // 10. Last delivery.
  state.last_delivery.lock()->insert_or_assign(repo->repo, DeliveryNote{now, kind, id});
  // 11. No event.
  if (!*parsed) return DeliveryOutcome::ignored;
  const forge::ForgeEvent& event = **parsed;
  // 12. Open change list.
  const std::optional<std::string> head = open_list_event_for(state, repo->repo, event);
  // 13. Status memory.
  if (head) note_new_head(service, repo->repo, *head);
  if (const auto* own = std::get_if<forge::event::OwnStatus>(&event)) forget_forge_state(service, repo->repo, own->sha);
  // 14. Push facts: who pushed, when, how many commits, forced or deleted,
  // noted against the daemon's own sighting of the same push.
  if (const auto* push = std::get_if<forge::event::Push>(&event)) {
    (void)note_push_delivery(service.tenant_store(), repo->repo, push->branch, push->after, now,
                             core::push_summary(d::push_outline(body)));
  }
  // 15. Wake the repo.
  events::mark_repo_due(service, repo->repo, d::due_reason(event));
  return DeliveryOutcome::delivered;
}

nlohmann::json take_relayed_delivery(TenantService& service, store::SecretStore& secrets,
                                     const nlohmann::json& message) {
  using nlohmann::json;
  const json malformed = {{"error", "a malformed delivery"}, {"ok", false}, {"status", 400}};
  if (!message.is_object()) return malformed;
  auto body = message.find("body");
  auto at = message.find("at");
  if (body == message.end() || !body->is_string() || at == message.end() || !at->is_number_unsigned())
    return malformed;
  const auto bytes = forge::base64_decode(body->get_ref<const std::string&>());
  if (!bytes) return malformed;
  forge::DeliveryHeaders headers;
  if (auto h = message.find("headers"); h != message.end() && h->is_object())
    for (const auto& [name, value] : h->items())
      if (value.is_string()) headers.emplace(name, value.get<std::string>());
  const auto outcome = check_forge_delivery(service, secrets, headers, *bytes, at->get<uint64_t>());
  if (!outcome) return {{"error", outcome.error().text}, {"ok", false}, {"status", outcome.error().status}};
  return {{"ok", true}, {"result", outcome_word(*outcome)}, {"status", outcome_status(*outcome)}};
}

}  // namespace halvorix::daemon
