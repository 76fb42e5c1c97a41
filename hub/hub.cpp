/*
 * Keeps the hub's orgs, link claims, fleet reports, usage and sessions as files in one store
 * tenant, while live links and sign-in providers stay in memory. A relayed request goes through
 * the registry to a daemon's channel; the link's handler polls it out, and the reply sender
 * travelling with it wakes the waiter by answering or by being dropped. Messages from a daemon
 * come in through one handler that updates its report or usage log. Opening a daemon's own host
 * trades a short-lived handoff code for a session. Sequences that read a record and then write by
 * what they found run under the hub lock.
 */
#include "hub/hub.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "exec/remote/host_wire.hpp"

namespace halvorix::hub {

namespace detail_hub {

std::string text_of(const seam::Bytes& bytes) { return std::string(bytes); }

// Guards text that becomes part of a store key: letters and digits alone leave no room for a slash
// or a dot. The ranges are spelled out so that the answer does not hang on the locale.
bool is_origin_text(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Yields two hex digits per byte, so 12 bytes become 24 characters and 24 become 48.
Result<std::string> random_hex(size_t bytes) {
  HX_ASSIGN(std::string raw, exec::random_bytes(bytes));
  return base::lower_hex(raw);
}

// A failed read, a missing record and one that does not parse all come back as none, so callers
// cannot tell them apart. The key holds the SHA-256 of the code instead of the code, which also
// gives it a fixed length and plain characters whatever the caller passed. Expiry is left to the
// callers.
std::optional<Held> read_held(const Hub& hub, std::string_view kind, std::string_view code) {
  auto bytes = seam::store_read(hub.store(), fmt::format("origins/{}/{}.json", kind, base::sha256_hex(code)));
  if (!bytes || !*bytes) return std::nullopt;
  auto held = read_held_record(**bytes);
  if (!held) return std::nullopt;
  return *held;
}

// Must build the same key as read_held; kind keeps handoff codes and sessions in separate
// directories, so one cannot be found as the other.
Status write_held(const Hub& hub, std::string_view kind, std::string_view code, const Held& held) {
  return seam::store_write(hub.store(), fmt::format("origins/{}/{}.json", kind, base::sha256_hex(code)),
                           write_held_record(held));
}

// The store keys directly under `prefix` ending in `.json`.
Result<std::vector<std::string>> json_keys_under(const Hub& hub, std::string_view prefix) {
  // The prefix has to end in a slash, because the search for a deeper one starts right after it:
  // under "orgs/", "orgs/acme.json" stays and "orgs/a/b.json" goes, but with "orgs" the slash at
  // index 4 would drop both.
  HX_ASSIGN(std::vector<std::string> keys, seam::store_list(hub.store(), prefix));
  std::vector<std::string> out;
  for (auto& k : keys)
    if (k.ends_with(".json") && k.find('/', prefix.size()) == std::string::npos) out.push_back(std::move(k));
  return out;
}

}  // namespace detail_hub

// The empty payload marks the error's kind, so is_refused can recognise it without looking at the
// message.
Error refused(std::string message) {
  Error e(std::move(message));
  e.set_payload(Refused{});
  return e;
}

bool is_refused(const Error& e) { return e.payload_as<Refused>() != nullptr; }

// ---- channels -------------------------------------------------------------

void ReplySlot::put(std::string text) {
  auto s = state_.lock();
  // The first text wins, and a text that arrives after the close is dropped.
  if (s->closed || s->text) return;
  s->text = std::move(text);
  ready_.notify_all();
}

void ReplySlot::close() {
  auto s = state_.lock();
  s->closed = true;
  ready_.notify_all();
}

// Returns whatever text is there once the wait ends, so a text put before the close still reaches
// the waiter. It is copied out and stays in the slot, so a second wait would find it again.
std::optional<std::string> ReplySlot::wait(std::chrono::nanoseconds limit) {
  auto s = state_.lock();
  ready_.wait_timeout_while(s.guard(), limit, [&] { return !s->text && !s->closed; });
  return s->text;
}

ReplySender& ReplySender::operator=(ReplySender&& o) noexcept {
  if (this != &o) {
    // The slot being replaced will get no answer from this sender, so its waiter is released now
    // instead of sitting out its time limit. The self-assignment test keeps a sender from closing
    // the slot it is about to keep.
    if (slot_) slot_->close();
    slot_ = std::move(o.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (slot_) slot_->close();
}

void ReplySender::send(std::string text) {
  if (!slot_) return;
  slot_->put(std::move(text));
  // Letting go of the slot makes a second send do nothing and keeps the destructor from closing a
  // slot that was answered.
  slot_.reset();
}

// On false the item is destroyed with its reply sender, which closes the slot, so whoever waits on
// that reply is released without further work by the caller.
bool LinkChannel::send(Item item) {
  auto s = state_.lock();
  if (s->receiving_closed) return false;
  s->items.push_back(std::move(item));
  return true;
}

LinkChannel::Taken LinkChannel::try_take() {
  auto s = state_.lock();
  Taken out;
  if (!s->items.empty()) {
    out.item.emplace(std::move(s->items.front()));
    s->items.pop_front();
    return out;
  }
  // Closed is reported only once the queue is empty, so requests queued before a newer link took
  // over are still handed out. An empty result with closed unset just means nothing is waiting
  // now.
  out.closed = s->sending_closed;
  return out;
}

void LinkChannel::close_sending() { state_.lock()->sending_closed = true; }

void LinkChannel::close_receiving() {
  std::deque<Item> dropped;
  {
    // The flag and the swap share one lock hold: a send gets in before it and is dropped here, or
    // comes after it and is turned away. Split in two, an item could slip in between and leave its
    // waiter hanging until the time limit.
    auto s = state_.lock();
    s->receiving_closed = true;
    dropped.swap(s->items);
  }
  // The reply senders close their slots as they go, outside the lock.
}

bool LinkChannel::receiving_closed() { return state_.lock()->receiving_closed; }

LinkReceiver::~LinkReceiver() {
  if (channel_) channel_->close_receiving();
}

// The newest link of a daemon takes the entry at once. The earlier channel is told after the
// registry lock is released, and its handler learns of it from try_take when its queue has run
// dry.
LinkReceiver DaemonLinkRegistry::register_link(const std::string& org, const std::string& daemon) {
  auto channel = std::make_shared<LinkChannel>();
  std::shared_ptr<LinkChannel> earlier;
  {
    auto links = links_.lock();
    auto& slot = (*links)[{org, daemon}];
    earlier = std::move(slot);
    slot = channel;
  }
  if (earlier) earlier->close_sending();
  return LinkReceiver(std::move(channel));
}

// The caller shares ownership, so the channel outlives its removal from the registry; a send on it
// may still fail if the receiver has gone.
std::shared_ptr<LinkChannel> DaemonLinkRegistry::find(const std::string& org, const std::string& daemon) {
  auto links = links_.lock();
  auto it = links->find({org, daemon});
  return it == links->end() ? nullptr : it->second;
}

void DaemonLinkRegistry::remove_if(const std::string& org, const std::string& daemon,
                                   const std::shared_ptr<LinkChannel>& dead) {
  auto links = links_.lock();
  auto it = links->find({org, daemon});
  // Comparing the channel itself matters: a caller that found a dead link may get here after the
  // daemon has linked again, and erasing by name would cut off the new link.
  if (it != links->end() && it->second == dead) links->erase(it);
}

// ---- the hub ----------------------------------------------------------------

Hub::Hub(std::shared_ptr<seam::Store> store) : store_{seam::parse_tenant_id("hub").value(), std::move(store)} {}

std::shared_ptr<Hub> open_hub(std::shared_ptr<seam::Store> store) { return std::make_shared<Hub>(std::move(store)); }

void register_signin_provider(const Hub& hub, std::string_view name, forge::SignInProviderHandle provider) {
  auto list = hub.providers().lock();
  // Registering a known name moves it to the end: with a and b listed, a new a leaves b, a. Both
  // steps run under one lock, so readers do not see the list without it.
  std::erase_if(*list, [&](const auto& entry) { return entry.first == name; });
  list->emplace_back(std::string(name), std::move(provider));
}

std::vector<std::string> signin_provider_names(const Hub& hub) {
  auto list = hub.providers().lock();
  std::vector<std::string> names;
  for (const auto& [name, _] : *list) names.push_back(name);
  return names;
}

forge::SignInProviderHandle find_signin_provider(const Hub& hub, std::string_view name) {
  auto list = hub.providers().lock();
  for (const auto& [n, provider] : *list)
    if (n == name) return provider;
  return nullptr;
}

// Upper case is refused rather than folded, and hyphens inside may repeat: "a--b" passes, while
// "-a" and "Acme" do not.
bool is_dns_label(std::string_view name) {
  if (name.empty() || name.size() > 40 || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// A missing org is a success holding none; a store failure or a file that does not parse is an
// error. Callers need to check both layers.
Result<std::optional<Org>> load_org(const Hub& hub, std::string_view name) {
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(hub.store(), fmt::format("orgs/{}.json", name)));
  if (!bytes) return std::optional<Org>();
  auto org = read_org(*bytes);
  if (!org) return fail(std::move(org.error()).context("an org file"));
  return std::optional<Org>(std::move(*org));
}

Status save_org(const Hub& hub, const Org& org) {
  return seam::store_write(hub.store(), fmt::format("orgs/{}.json", org.name), write_org(org));
}

Result<std::pair<Org, Role>> load_org_for_member(const Hub& hub, std::string_view user, std::string_view name) {
  HX_ASSIGN(std::optional<Org> org, load_org(hub, name));
  if (org) {
    auto it = org->members.find(std::string(user));
    if (it != org->members.end()) {
      // The role is copied out before the org is moved, since the iterator points into the org's
      // own member map.
      const Role role = it->second;
      return std::pair<Org, Role>{std::move(*org), role};
    }
  }
  // A missing org and one the person is not in get the same message, so the reply does not reveal
  // whether the name exists.
  return fail(refused(fmt::format("{} is not an org you are in", name)));
}

// Membership is stored in the org files alone, so this reads each of them, and the cost grows with
// all orgs, not with the person's own.
Result<std::vector<std::pair<std::string, Role>>> orgs_of_member(const Hub& hub, std::string_view user) {
  HX_ASSIGN(std::vector<std::string> keys, detail_hub::json_keys_under(hub, "orgs/"));
  std::vector<std::pair<std::string, Role>> out;
  for (const auto& key : keys) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(hub.store(), key));
    if (!bytes) continue;
    auto org = read_org(*bytes);
    // One damaged org file is passed over so that it does not hide the person's other orgs,
    // whereas load_org reports it. A store error still fails the whole call.
    if (!org) continue;
    auto it = org->members.find(std::string(user));
    if (it != org->members.end()) out.emplace_back(org->name, it->second);
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

// ---- daemon links and fleet -----------------------------------------------------

std::optional<LinkRec> find_link_by_token(const Hub& hub, std::string_view token) {
  auto bytes = seam::store_read(hub.store(), fmt::format("links/{}.json", base::sha256_hex(token)));
  if (!bytes || !*bytes) return std::nullopt;
  auto rec = read_link_rec(**bytes);
  if (!rec) return std::nullopt;
  return *rec;
}

// The id up to which the daemon's usage has been logged; none makes handle_daemon_message treat
// all entries as new.
std::optional<std::string> held_usage_id(const Hub& hub, std::string_view org, std::string_view daemon) {
  auto bytes = seam::store_read(hub.store(), fmt::format("usage-held/{}/{}.json", org, daemon));
  if (!bytes || !*bytes) return std::nullopt;
  auto doc = base::json_value_from_bytes(**bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("id");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// There is one file per daemon and each report replaces the last, so no history of states builds
// up here.
Status write_fleet_report(const Hub& hub, std::string_view org, std::string_view daemon, std::string_view state_json,
                          uint64_t at) {
  return seam::store_write(hub.store(), fmt::format("fleet/{}/{}.json", org, daemon),
                           write_reported(Reported{std::string(daemon), at, std::string(state_json)}));
}

Result<std::vector<Reported>> read_org_fleet(const Hub& hub, std::string_view org) {
  // The closing slash keeps the reports of an org named "acme2" out of the list for "acme".
  const std::string prefix = fmt::format("fleet/{}/", org);
  HX_ASSIGN(std::vector<std::string> keys, detail_hub::json_keys_under(hub, prefix));
  std::vector<Reported> out;
  for (const auto& key : keys) {
    HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(hub.store(), key));
    if (!bytes) continue;
    auto rec = read_reported(*bytes);
    if (rec) out.push_back(std::move(*rec));
  }
  return out;
}

// Text that is not a JSON object, or has neither part, gets no answer and no error. When a message
// holds both a state object and usage, the state is stored and the usage is left unread and
// unacknowledged.
Result<std::optional<std::string>> handle_daemon_message(Hub& hub, const LinkRec& link, std::string_view text,
                                                         uint64_t now) {
  using Answer = std::optional<std::string>;
  if (text == "ping") return Answer("pong");
  auto doc = base::json_value_from_str(text);
  if (!doc || !doc->is_object()) return Answer();
  if (auto state = doc->find("state"); state != doc->end() && state->is_object()) {
    bound::CheckedGuard guard = hub.lock().lock();
    HX_TRY(write_fleet_report(hub, link.org, link.daemon, base::json_compact(*state), now));
    return Answer();
  }
  auto usage = doc->find("usage");
  if (usage == doc->end() || !usage->is_array()) return Answer();
  // Held from reading the mark to writing it, so two messages of one daemon cannot both find the
  // same mark and log the same entries.
  bound::CheckedGuard guard = hub.lock().lock();
  const std::optional<std::string> held = held_usage_id(hub, link.org, link.daemon);
  const std::string log = fmt::format("usage/{}/{}.jsonl", link.org, link.daemon);
  std::optional<std::string> last;
  size_t seen = 0;
  for (const auto& entry : *usage) {
    // Skipped entries count towards the 1000 too. Of 1200 good entries the ack names the 1000th,
    // which tells the sender where the rest begin.
    if (seen++ == 1000) break;
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    const std::string& text_id = id->get_ref<const std::string&>();
    if (text_id.empty() || text_id.size() > 64) continue;
    // Ids are compared as text, so they must sort in the order they were made: "9" ranks above
    // "10", "09" does not. With the mark at "u05", a batch of u04, u05 and u06 logs u06 alone.
    if (!held || text_id > *held) HX_TRY(seam::store_append(hub.store(), log, base::json_compact(entry)));
    // Set for entries already logged as well, so a daemon that missed an ack and sends the batch
    // again gets one.
    last = text_id;
  }
  if (!last) return Answer();
  // The mark moves after the log is written, so a failure in between can repeat entries on the
  // next try but not lose them. It does not move back when an old batch arrives.
  if (!held || *last > *held)
    HX_TRY(seam::store_write(hub.store(), fmt::format("usage-held/{}/{}.json", link.org, link.daemon),
                             base::json_compact(nlohmann::json{{"id", *last}})));
  return Answer(base::json_compact(nlohmann::json{{"ack", *last}}));
}

// ---- origins and sessions ----------------------------------------------------------

Result<std::string> origin_id_for_daemon(const Hub& hub, std::string_view org, std::string_view daemon) {
  // A stored id is reused, so a daemon's host stays the same between calls. Two callers without
  // the lock could each make an id and overwrite the other's.
  const std::string by_name = fmt::format("origins/by-name/{}/{}.json", org, daemon);
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(hub.store(), by_name));
  if (bytes) {
    HX_ASSIGN(nlohmann::json doc, base::json_value_from_bytes(*bytes));
    if (doc.is_object() && doc.contains("id") && doc["id"].is_string()) return doc["id"].get<std::string>();
  }
  HX_ASSIGN(std::string hex, detail_hub::random_hex(12));
  // The letter in front and 24 lower-case hex digits make a 25-character id that passes
  // is_origin_text.
  const std::string id = "d" + hex;
  HX_TRY(seam::store_write(hub.store(), by_name, base::json_compact(nlohmann::json{{"id", id}})));
  HX_TRY(seam::store_write(hub.store(), fmt::format("origins/by-id/{}.json", id),
                           write_named(Named{std::string(org), std::string(daemon)})));
  return id;
}

Result<std::string> daemon_origin_id(Hub& hub, std::string_view org, std::string_view daemon) {
  bound::CheckedGuard guard = hub.lock().lock();
  return origin_id_for_daemon(hub, org, daemon);
}

std::optional<Named> origin_by_id(const Hub& hub, std::string_view id) {
  // The id comes from outside and goes into a store key, so its characters are checked before the
  // read.
  if (!detail_hub::is_origin_text(id)) return std::nullopt;
  auto bytes = seam::store_read(hub.store(), fmt::format("origins/by-id/{}.json", id));
  if (!bytes || !*bytes) return std::nullopt;
  auto named = read_named(**bytes);
  if (!named) return std::nullopt;
  return *named;
}

Result<std::string> make_handoff(Hub& hub, std::string_view user, std::string_view org, std::string_view origin_id,
                                 uint64_t now) {
  HX_ASSIGN(std::string hex, detail_hub::random_hex(24));
  const std::string code = "hhc_" + hex;
  bound::CheckedGuard guard = hub.lock().lock();
  // The code is tied to one origin and runs out 60 past now: made at 1000, it still works at 1060
  // and fails at 1061.
  HX_TRY(detail_hub::write_held(hub, "handoff", code,
                                Held{std::string(user), std::string(org), std::string(origin_id), now + 60}));
  return code;
}

std::optional<std::pair<std::string, Held>> redeem_handoff(Hub& hub, std::string_view code, std::string_view origin_id,
                                                           uint64_t now) {
  // Reading and removing the code under one lock keeps two simultaneous requests from both turning
  // it into a session.
  bound::CheckedGuard guard = hub.lock().lock();
  std::optional<Held> held = detail_hub::read_held(hub, "handoff", code);
  if (!held) return std::nullopt;
  (void)seam::store_remove(hub.store(), fmt::format("origins/handoff/{}.json", base::sha256_hex(code)));
  if (held->expires < now || held->daemon_id != origin_id) return std::nullopt;
  auto hex = detail_hub::random_hex(24);
  if (!hex) return std::nullopt;
  const std::string session = "hds_" + *hex;
  // The session takes user, org and daemon from the handoff record, not from the request, and gets
  // its own, longer expiry.
  Held kept{held->user, held->org, held->daemon_id, now + 43200};
  if (!detail_hub::write_held(hub, "session", session, kept)) return std::nullopt;
  return std::pair<std::string, Held>{session, std::move(kept)};
}

// Reads without changing anything: use does not extend a session, and an expired one is refused
// but left in the store. The origin must match, so a session made for one daemon does not open
// another.
std::optional<Held> find_origin_session(const Hub& hub, std::string_view session, std::string_view origin_id,
                                        uint64_t now) {
  if (session.size() < 4 || !session.starts_with("hds_")) return std::nullopt;
  std::optional<Held> held = detail_hub::read_held(hub, "session", session);
  if (!held || held->expires < now || held->daemon_id != origin_id) return std::nullopt;
  return held;
}

}  // namespace halvorix::hub
