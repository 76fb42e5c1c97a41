/*
 * Keeps the webhooks that the forge holds for a tenant's repos in line with its settings, and
 * reports how that went. A sweep walks the registered repos, brings the hook of each into shape
 * and notes the outcome in the shared WebhookState, from which the status view and the alarms are
 * built. The two operator calls change a setting or a secret first and then run the same sweep, so
 * the forge learns of it at once. Hook and secret changes run under the state's sync_lock; the
 * sync of a repo takes it itself, so a caller must have let go of it.
 */
#include "daemon/webhook/registration.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_member.hpp"
#include "base/json_read.hpp"
#include "base/utf8.hpp"
#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/cloud/link_file.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/train/landing_rules.hpp"
#include "daemon/webhook/intake.hpp"
#include "daemon/webhook/webhook_settings.hpp"
#include "seam/why.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_registration {

constexpr std::string_view kPollingNoAddress = "polling (no public URL and no cloud link)";
constexpr std::string_view kPollingRelayOff =
    "polling (no public URL; relay delivery turned off: `webhook_sync via=relay` turns it on)";

// What the state file of a repo holds.
struct KeptHook {
  // The forge's own id of the hook, by which it is found again when its URL no longer matches.
  std::string id;
  std::string url;
  std::string secret;  // the secret's fingerprint
};

std::string state_key(std::string_view repo) { return fmt::format("webhooks/{}.json", repo_file_key(repo)); }

// A file that does not read counts as absent; a store error is an error.
Result<std::optional<KeptHook>> read_kept(const seam::TenantStore& store, std::string_view repo) {
  HX_ASSIGN(auto bytes, seam::store_read(store, state_key(repo)));
  if (!bytes) return std::optional<KeptHook>();
  auto doc = base::json_value_from_bytes(*bytes);
  if (!doc || !doc->is_object()) return std::optional<KeptHook>();
  KeptHook kept;
  for (auto [field, name] : {std::pair{&kept.id, "id"}, std::pair{&kept.url, "url"}, std::pair{&kept.secret, "secret"}}) {
    auto it = doc->find(name);
    // One missing or non-text field makes the whole record absent. The next sync then cannot prove
    // the hook unchanged and puts it again, which also rewrites this file.
    if (it == doc->end() || !it->is_string()) return std::optional<KeptHook>();
    *field = it->get<std::string>();
  }
  return std::optional<KeptHook>(std::move(kept));
}

// Call it only once the forge has accepted the hook: the next sync takes the fingerprint here as
// the secret the forge holds.
Status write_kept(const seam::TenantStore& store, std::string_view repo, const KeptHook& kept) {
  nlohmann::ordered_json doc;
  doc["id"] = kept.id;
  doc["url"] = kept.url;
  doc["secret"] = kept.secret;
  return seam::store_write(store, state_key(repo), doc.dump());
}

// The first 8 bytes of the secret's SHA-256, as hex.
std::string fingerprint(std::string_view secret) { return base::sha256_hex(secret).substr(0, 16); }

// 32 random bytes, given as 64 lower-case hex digits.
Result<std::string> new_secret() {
  unsigned char raw[32];
  // RAND_bytes answers 1 on success alone; on any other answer the buffer must not be used as a
  // secret.
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("random: the system's random source failed");
  return base::lower_hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Used for a secret made here and for one the operator gives, so both are stored under the same
// scope.
store::Scope webhook_secret_scope() {
  store::Scope scope;
  scope.repos = {"-"};
  return scope;
}

// The repo's hook secret, made and kept when there is none. An empty secret
// is none: the intake refuses every delivery signed with it.
Result<std::string> kept_or_new_secret(TenantService& service, store::SecretStore& secrets, std::string_view repo) {
  // The caller holds sync_lock. Without it two callers could both find no secret and store
  // different ones, and the forge could be left with the one that was overwritten.
  const std::string name = webhook_secret_name(repo);
  HX_ASSIGN(auto stored, secrets.get_secret(service.tenant_id, name));
  if (stored && !stored->first.empty()) return base::utf8_lossy(stored->first);
  HX_ASSIGN(std::string secret, new_secret());
  // Stored before it is returned: when the store fails, the forge is not given a secret that the
  // intake could not look up.
  HX_TRY(secrets.put_secret(service.tenant_id, name, secret, webhook_secret_scope()));
  return secret;
}

// An error wins over permissions; with neither recorded the answer is null.
nlohmann::json access_json(const RepoAccess& access) {
  if (access.error) return {{"at", access.at}, {"error", *access.error}};
  if (!access.permissions) return nullptr;
  return {{"admin", access.permissions->admin},
          {"at", access.at},
          {"pull", access.permissions->pull},
          {"push", access.permissions->push}};
}

// Drops the entries of repos no longer registered. The list is read while the
// entries are held: a sweep of another repo that ran beside this one, and
// inserted the entry of a repo registered after this sweep began, keeps it.
template <class Map>
void prune(bound::Guarded<Map>& guarded, const seam::TenantStore& store) {
  auto map = guarded.lock();
  auto repos = load_repos(store);
  // A repo list that does not read drops nothing; taking it as empty would wipe the entries of
  // every repo.
  if (!repos) return;
  std::erase_if(*map, [&](const auto& entry) {
    return std::ranges::none_of(*repos, [&](const Repo& r) { return r.repo == entry.first; });
  });
}

// The body of both threads. An exception is recorded with the service instead of leaving the
// thread's function, which would end the process.
void sweep(const std::shared_ptr<TenantService>& service, const std::shared_ptr<store::SecretStore>& secrets,
           const std::optional<std::string>& repo) {
  bound::ThreadLabelScope label(fmt::format("{} webhooks", service->tenant));
  try {
    (void)sync_forge_webhooks(*service, *secrets, repo);
  } catch (...) {
    service_caught_panic(*service, std::current_exception());
  }
}

}  // namespace detail_registration

// The address the forge should deliver to. A public URL wins: base B and tenant "acme" give
// "B/hook/acme". Without one, the relay address is used if the relay is enabled and a cloud link
// is kept. No value means there is nowhere to deliver and the repo is polled; an error means a
// setting did not read.
Result<std::optional<std::string>> hook_url_for_tenant(TenantService& service) {
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(std::optional<std::string> base, read_public_url(store));
  if (base) return std::optional<std::string>(fmt::format("{}/hook/{}", *base, service.tenant));
  HX_ASSIGN(bool relay, read_relay_enabled(store));
  if (!relay) return std::optional<std::string>();
  HX_ASSIGN(std::optional<std::string> link, read_cloud_link(store));
  if (!link) return std::optional<std::string>();
  std::optional<std::string> hook = relay_hook_url(*link);
  // An empty relay address becomes no value, so callers need to test only for presence.
  if (hook && hook->empty()) hook.reset();
  return hook;
}

// Brings one repo's hook at the forge to the wanted state: at most one hook of ours, at the
// current address, with the current secret. Settings, client, listing and state file are read
// first, so a failure there has changed nothing.
Result<HookRegistration> sync_repo_webhook(TenantService& service, store::SecretStore& secrets, const Repo& repo) {
  namespace d = detail_registration;
  WebhookState& state = webhook_state_of(service);
  // Held across the forge calls as well: two syncs side by side could both list no hook and each
  // create one.
  auto one_at_a_time = state.sync_lock.lock();
  seam::WhyGuard why = seam::push_why("hooks", repo.repo, "");
  const seam::TenantStore store = service.tenant_store();

  const uint64_t now = core::now_unix_secs();
  const std::string path = fmt::format("/hook/{}", service.tenant);
  HX_ASSIGN(std::optional<std::string> address, hook_url_for_tenant(service));
  HX_ASSIGN(ForgeConnection conn, cached_forge_client(service, repo, repo.shadow));
  forge::Forge& client = *conn.forge;
  HX_ASSIGN(std::optional<std::vector<forge::ForgeHook>> listing, client.list_hooks(repo.repo));
  HookRegistration reg;
  reg.registered_at = now;
  // No listing is not the same as an empty one. The forge offers no hooks to manage, so the state
  // file is left as it is and the repo stays unregistered.
  if (!listing) {
    reg.result = "this forge has no webhook API here";
    return reg;
  }
  const std::vector<forge::ForgeHook>& listed = *listing;
  HX_ASSIGN(std::optional<d::KeptHook> kept_file, d::read_kept(store, repo.repo));

  // A hook is ours on any of three signs. The path ending finds one left under an earlier public
  // host, the full address finds a relay address that need not end in this path, and the kept id
  // finds one whose URL matches neither. The pointers lead into `listed`, which must outlive them.
  std::vector<const forge::ForgeHook*> ours;
  for (const auto& hook : listed)
    if (hook.url.ends_with(path) || (address && hook.url == *address) || (kept_file && hook.id == kept_file->id))
      ours.push_back(&hook);

  // The repo's own setting decides; when it is unset, a shadow repo gets no hook and any other
  // repo does. A shadow repo with the setting on therefore still gets one.
  const bool wanted = repo.webhook.value_or(!repo.shadow);
  if (wanted && address) {
    HX_ASSIGN(const std::string secret, d::kept_or_new_secret(service, secrets, repo.repo));
    const std::string print = d::fingerprint(secret);
    std::string id;
    if (!ours.empty()) {
      // One hook is kept, by preference one already at the address, else the first found. The
      // others are deleted, as each would deliver the same event again.
      auto at_address = std::ranges::find_if(ours, [&](const auto* h) { return h->url == *address; });
      const forge::ForgeHook& kept = at_address != ours.end() ? **at_address : *ours.front();
      for (const auto* other : ours)
        if (other->id != kept.id) HX_TRY(client.delete_hook(repo.repo, other->id));
      // The events as the forge lists them: a forge may list more than it
      // was asked for (Gitea spreads "pull_request" into its kinds).
      const bool unchanged = kept.url == *address && kept.active && client.hook_events_match(kept.events) &&
                             kept_file && kept_file->id == kept.id && kept_file->secret == print;
      // The secret is compared through the fingerprint in the state file, not through the listing.
      // After webhook_secret_op stores a new secret the prints differ, so a hook that looks right
      // is still put again and reported "repaired". A lost state file has the same effect.
      if (unchanged) {
        id = kept.id;
        reg.result = "unchanged";
      } else {
        // The id the forge answers with is the one recorded, not the one that was sent.
        HX_ASSIGN(id, client.put_hook(repo.repo, kept.id, *address, secret));
        reg.result = "repaired";
      }
    } else {
      HX_ASSIGN(id, client.put_hook(repo.repo, std::nullopt, *address, secret));
      reg.result = "created";
    }
    // Written after the forge call. If that call fails, the old fingerprint stays and the next
    // sync tries again; if this write fails, the next sync finds the hook by its address and
    // repairs it.
    HX_TRY(d::write_kept(store, repo.repo, d::KeptHook{id, *address, print}));
    reg.hook_id = id;
    reg.url = *address;
    for (const auto& hook : listed)
      if (hook.id == id) reg.forge_last_response = hook.last_response;
    // The listing was read before the hook was made, so nothing in it can speak for a new hook.
    if (reg.result == "created") reg.forge_last_response.reset();
    reg.registered = true;
    return reg;
  }

  // Reached when no hook is wanted or there is no address for one: whatever is ours at the forge
  // goes.
  for (const auto* hook : ours) HX_TRY(client.delete_hook(repo.repo, hook->id));
  // Removed last, so that after a failed delete the kept id is still there to find the hook by.
  HX_TRY(seam::store_remove(store, d::state_key(repo.repo)));
  // Wanted with nothing to delete means that the address is missing. With no public URL and the
  // relay off, the text names the switch; with the relay on but no link, it says only that there
  // is no address. If hooks were deleted just now the result is "removed", and the polling text
  // comes with the next sync.
  if (wanted && ours.empty()) {
    HX_ASSIGN(std::optional<std::string> base, read_public_url(store));
    HX_ASSIGN(bool relay, read_relay_enabled(store));
    reg.result = std::string(!base && !relay ? d::kPollingRelayOff : d::kPollingNoAddress);
  } else {
    reg.result = ours.empty() ? "none" : "removed";
  }
  return reg;
}

// Syncs the registered repos, or just the one in `only`, and gives one row for each. A failed repo
// becomes a row with its error and does not stop the rest. A name that is not registered gives no
// rows.
std::vector<nlohmann::json> sync_forge_webhooks(TenantService& service, store::SecretStore& secrets,
                                                const std::optional<std::string>& only) {
  WebhookState& state = webhook_state_of(service);
  const seam::TenantStore store = service.tenant_store();
  std::vector<nlohmann::json> rows;
  auto repos = load_repos(store);
  if (!repos) {
    // This single row has no "repo" or "result", so readers of the rows must allow for their
    // absence.
    rows.push_back({{"error", repos.error().to_string()}});
    return rows;
  }
  for (const Repo& repo : *repos) {
    if (only && repo.repo != *only) continue;
    auto synced = sync_repo_webhook(service, secrets, repo);
    HookRegistration reg;
    if (synced) {
      reg = std::move(*synced);
    } else {
      reg.result = "failed";
      reg.error = synced.error().to_string();
      // The failed sync returned no registration, so the address is looked up again for the row;
      // it is left empty if that fails too.
      auto address = hook_url_for_tenant(service);
      reg.url = address && *address ? **address : std::string();
      reg.registered_at = core::now_unix_secs();
    }
    rows.push_back({{"error", reg.error ? nlohmann::json(*reg.error) : nlohmann::json(nullptr)},
                    {"repo", repo.repo},
                    {"result", reg.result},
                    {"url", reg.url}});
    // Read whether or not the sync went well, since the permissions may explain why it failed.
    RepoAccess access;
    access.at = core::now_unix_secs();
    if (auto conn = cached_forge_client(service, repo, repo.shadow); !conn) {
      access.error = conn.error().to_string();
    } else {
      seam::WhyGuard why = seam::push_why("hooks", repo.repo, "");
      if (auto perms = conn->forge->permissions(repo.repo)) access.permissions = *perms;
      else access.error = perms.error().to_string();
      // How the repo's landings must go, kept fresh for `health` to say.
      (void)forge_push_merge(service, repo, *conn->forge, true);
    }
    // The locks here last for one statement, so readers of the state do not wait on the forge
    // calls above. The entry is replaced whole, which also clears an earlier error.
    state.access.lock()->insert_or_assign(repo.repo, std::move(access));
    state.registrations.lock()->insert_or_assign(repo.repo, std::move(reg));
  }
  // Entries of repos no longer registered go, by the list as it stands now.
  detail_registration::prune(state.registrations, store);
  // A run for a single repo prunes these maps too.
  detail_registration::prune(state.last_delivery, store);
  detail_registration::prune(state.open_lists, store);
  detail_registration::prune(state.poll_saw_change, store);
  detail_registration::prune(state.access, store);
  return rows;
}

// Stores the address settings that were given, then sweeps and answers with the rows. Arguments
// that are not an object count as none given, which is a plain sweep of the registered repos.
Result<nlohmann::json> webhook_sync_op(TenantService& service, store::SecretStore& secrets,
                                       const nlohmann::json& args) {
  const seam::TenantStore store = service.tenant_store();
  // Absent or null: not given; any other value than a text is refused
  // before anything is written or synced.
  auto text_arg = [&](std::string_view name) -> Result<std::optional<std::string>> {
    if (!args.is_object()) return std::optional<std::string>();
    auto it = args.find(std::string(name));
    if (it == args.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail("`{}` is a string", name);
    return std::optional<std::string>(it->get<std::string>());
  };
  HX_ASSIGN(std::optional<std::string> url, text_arg("url"));
  HX_ASSIGN(std::optional<std::string> via, text_arg("via"));
  HX_ASSIGN(std::optional<std::string> only, text_arg("repo"));
  if (url) HX_TRY(write_public_url(store, *url));
  if (via) {
    // An empty text turns the relay off just as "none" does, while leaving `via` out keeps the
    // setting as it is.
    if (*via == "none" || via->empty()) HX_TRY(write_relay_enabled(store, false));
    else if (*via == "relay") HX_TRY(write_relay_enabled(store, true));
    else return fail("`via` is `relay` or `none`, not `{}`", *via);
  }
  // Made an array up front: a default JSON value is null, and a sweep without rows must answer an
  // empty list.
  nlohmann::json rows = nlohmann::json::array();
  for (auto& row : sync_forge_webhooks(service, secrets, only)) rows.push_back(std::move(row));
  return rows;
}

namespace detail_registration {

// The fingerprint of the secret last shown, one key a repo.
std::string shown_key(std::string_view repo) { return fmt::format("hook-secret-shown/{}", repo_file_key(repo)); }

}  // namespace detail_registration

// Works in two ways. With `given`, that secret is stored and handed to the forge, and it is not
// echoed. Without it, the current secret is shown, made first if there is none, and only once for
// each secret. A missing address adds a note but stops neither.
Result<nlohmann::json> webhook_secret_op(TenantService& service, store::SecretStore& secrets, const Repo& repo,
                                         const std::optional<std::string>& given) {
  namespace d = detail_registration;
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(std::optional<std::string> address, hook_url_for_tenant(service));
  nlohmann::json answer = nlohmann::json::object();
  answer["repo"] = repo.repo;
  answer["url"] = address ? nlohmann::json(*address) : nlohmann::json(nullptr);
  answer["content_type"] = "application/json";
  if (!address)
    answer["note"] =
        "no address the forge can deliver to: set the daemon's public address first (`halvorix call webhook_sync "
        "--url https://<this install's address>`)";
  const std::string name = webhook_secret_name(repo.repo);
  WebhookState& state = webhook_state_of(service);
  if (given) {
    // Space around the text is cut, so the newline at the end of a file does not become part of
    // the secret. The length is checked after that: 14 characters and two trailing spaces are
    // refused.
    const std::string secret(base::trim_unicode_space(*given));
    if (secret.size() < 16) return fail("a hook secret is 16 characters or more");
    {
      // The block releases the lock before the sweep below, which takes the same lock for the
      // repo.
      auto one_at_a_time = state.sync_lock.lock();
      HX_TRY(secrets.put_secret(service.tenant_id, name, secret, d::webhook_secret_scope()));
      // The operator knows it: it is not shown.
      HX_TRY(seam::store_write(store, d::shown_key(repo.repo), d::fingerprint(secret)));
    }
    answer["secret"] = nullptr;
    answer["set"] = true;
    // The forge's hook takes the new secret now, not at the next sweep: until
    // it does, every delivery it sends is refused.
    const std::vector<nlohmann::json> rows = sync_forge_webhooks(service, secrets, repo.repo);
    // There are no rows when the repo is no longer registered; "hook" is then an empty text.
    const nlohmann::json row = rows.empty() ? nlohmann::json::object() : rows.front();
    answer["hook"] = row.value("result", "");
    // The note on the missing address, if there is one, is kept over this one.
    if (const auto& error = base::json_member(row, "error"); error.is_string() && !answer.contains("note"))
      answer["note"] = fmt::format("the forge's hook could not be given the new secret ({}): give it the same secret "
                                   "by hand",
                                   error.get<std::string>());
    return answer;
  }
  // Held from the read to the note of what was shown, so that two callers at once cannot both be
  // given the secret.
  auto one_at_a_time = state.sync_lock.lock();
  HX_ASSIGN(const std::string secret, d::kept_or_new_secret(service, secrets, repo.repo));
  HX_ASSIGN(auto shown, seam::store_read(store, d::shown_key(repo.repo)));
  // The fingerprints are compared, not just the presence of the note, so a secret that has changed
  // since the last showing can be shown once itself.
  if (shown && std::string_view(*shown) == d::fingerprint(secret))
    return fail("the hook secret of {} was shown once already: set a new one from a file of 16 characters or more "
                "(`halvorix call webhook_secret --repo {} --secret - < file`)",
                repo.repo, repo.repo);
  // Noted before the answer is built: if this write fails the secret is not given out, as it could
  // then be shown a second time.
  HX_TRY(seam::store_write(store, d::shown_key(repo.repo), d::fingerprint(secret)));
  answer["secret"] = secret;
  answer["set"] = false;
  return answer;
}

// Runs one sweep on its own thread, for one repo or, with no value, for the registered ones. The
// shared pointers move into the thread and keep the service and the store alive until it is done.
Status start_webhook_sync_thread(std::shared_ptr<TenantService> service, std::shared_ptr<store::SecretStore> secrets,
                                 std::optional<std::string> repo) {
  return spawn_errand_thread("webhook-sync", [service = std::move(service), secrets = std::move(secrets),
                                             repo = std::move(repo)] {
    bound::ThreadLabelScope label(fmt::format("{} webhooks", service->tenant));
    detail_registration::sweep(service, secrets, repo);
  });
}

Status start_webhooks_thread(std::shared_ptr<TenantService> service, std::shared_ptr<store::SecretStore> secrets,
                             std::chrono::milliseconds every) {
  // Built before the lambda moves `service` away; after that the pointer is empty.
  const std::string name = fmt::format("webhooks-{}", service->tenant);
  return spawn_named_thread(name, [service = std::move(service), secrets = std::move(secrets), every] {
    bound::ThreadLabelScope label(fmt::format("{} webhooks", service->tenant));
    // The first sweep runs at once. The loop has no exit, so the thread holds the service and the
    // store for as long as it runs.
    while (true) {
      // A sweep that panics is kept with the tenant's panics; the next
      // runs after the same pause.
      try {
        // sweep records a panic of the sync itself; the catch here is for one thrown while it sets
        // its label or records that panic.
        detail_registration::sweep(service, secrets, std::nullopt);
      } catch (...) {
        (void)service_caught_panic(*service, std::current_exception());
      }
      // The pause counts from the end of a sweep: with a pause of 10 minutes, sweeps that take 2
      // start 12 minutes apart.
      std::this_thread::sleep_for(every);
    }
  });
}

// One row a repo, sorted by name. The three maps are copied one after another, each under its own
// lock, so they may differ by a sweep or delivery that lands in between.
nlohmann::ordered_json webhook_status_view(WebhookState& state, uint64_t now) {
  using nlohmann::json;
  std::map<std::string, HookRegistration> regs = *state.registrations.lock();
  std::map<std::string, DeliveryNote> last = *state.last_delivery.lock();
  std::map<std::string, RepoAccess> access = *state.access.lock();
  // A repo gets a row once it has a registration or a delivery; an access entry or open list alone
  // does not give it one.
  std::set<std::string> names;
  for (const auto& [repo, _] : regs) names.insert(repo);
  for (const auto& [repo, _] : last) names.insert(repo);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const std::string& repo : names) {
    nlohmann::ordered_json row;
    auto reg = regs.find(repo);
    // Stands in for a repo that has had a delivery but no sync yet, so its row shows the default
    // values.
    const HookRegistration none;
    const HookRegistration& r = reg != regs.end() ? reg->second : none;
    row["registered"] = r.registered;
    row["url"] = r.url;
    row["result"] = r.result;
    row["error"] = r.error ? json(*r.error) : json(nullptr);
    row["registered_at"] = r.registered_at;
    // Told from the URL: a registered hook whose address contains "/cloud/hook/" comes over the
    // relay.
    row["via"] = !r.registered ? "none" : r.url.find("/cloud/hook/") != std::string::npos ? "relay" : "direct";
    row["forge_last_response"] = r.forge_last_response ? json(*r.forge_last_response) : json(nullptr);
    if (auto l = last.find(repo); l != last.end()) {
      nlohmann::ordered_json note;
      note["at"] = l->second.at;
      note["kind"] = l->second.kind;
      note["id"] = l->second.id;
      row["last_delivery"] = note;
      // A delivery stamped later than `now` counts as 0 s ago: with now 100 and at 105 the
      // unsigned difference would wrap to a huge number.
      row["last_delivery_ago"] = now > l->second.at ? now - l->second.at : 0;
    } else {
      row["last_delivery"] = nullptr;
      row["last_delivery_ago"] = nullptr;
    }
    row["silent"] = webhook_silent_for(state, repo, now).has_value();
    auto a = access.find(repo);
    if (a != access.end()) row["access"] = detail_registration::access_json(a->second);
    else row["access"] = nullptr;
    {
      // Not copied like the maps above: the lock is taken for each repo and held just while three
      // fields are read.
      auto lists = state.open_lists.lock();
      auto o = lists->find(repo);
      if (o != lists->end()) {
        nlohmann::ordered_json open;
        open["listed_at"] = o->second.listed_at;
        open["read_again_after"] = o->second.read_again_after;
        open["missed"] = o->second.missed;
        row["open_list"] = open;
      } else {
        row["open_list"] = nullptr;
      }
    }
    out[repo] = std::move(row);
  }
  return out;
}

// Lists failed registrations first and then silent webhooks; a repo can appear in both. Only repos
// with a registration entry are looked at.
std::vector<WebhookAlarm> webhook_alarms(WebhookState& state, uint64_t now) {
  std::vector<WebhookAlarm> out;
  // A copy, so that the registrations are not locked while webhook_silent_for reads the state.
  const std::map<std::string, HookRegistration> regs = *state.registrations.lock();
  for (const auto& [repo, reg] : regs)
    if (reg.error)
      out.push_back({"hook.register", repo,
                     fmt::format("its forge webhook could not be registered; polling covers it: {}", *reg.error)});
  for (const auto& [repo, reg] : regs) {
    // The forge's answer dates from the listing of the last sync and is added only when there was
    // one.
    auto silent = webhook_silent_for(state, repo, now);
    if (!silent) continue;
    const std::string said = reg.forge_last_response
                                 ? fmt::format("; the forge says its last delivery to {} got back: {}", reg.url,
                                               *reg.forge_last_response)
                                 : std::string();
    out.push_back({"hook.silent", repo,
                   fmt::format("the poll saw a change {} s ago and the forge has delivered nothing since: its webhook "
                               "is not reaching the daemon, so every change waits for the next poll{}",
                               *silent, said)});
  }
  return out;
}

}  // namespace halvorix::daemon
