#include "daemon/pull/host_links.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "config/backend.hpp"
#include "forge/forge_helpers.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

namespace detail_host_links {

using Registry = std::map<std::string, std::shared_ptr<HostLinkState>, std::less<>>;

bound::Guarded<Registry>& registry() {
  static auto* r = new bound::Guarded<Registry>(65535);
  return *r;
}

bound::Guarded<std::string>& version_text() {
  static auto* v = new bound::Guarded<std::string>(65535, "0.0.0");
  return *v;
}

// "1.4" of a version text: surrounding blanks and leading "v" dropped; none
// when the first two numbers do not read.
// A run on a link, as the machine backend holds it.
class LinkJob : public exec::HostJob {
 public:
  LinkJob(std::shared_ptr<HostLinkState> link, uint64_t run) : link_(std::move(link)), run_(run) {
    std::lock_guard hold(link_->news_mu);
    seen_ = link_->news;
  }
  ~LinkJob() override { link_->runs.lock()->erase(run_); }

  Status write(std::string_view bytes) override {
    if (!link_->alive.load(std::memory_order_acquire)) return fail("the host is offline");
    if (bytes.empty()) return ok();
    for (size_t at = 0; at < bytes.size(); at += exec::kWireInputChunk) {
      const std::string_view piece = bytes.substr(at, exec::kWireInputChunk);
      push_to_outbox(*link_, nlohmann::json{{"t", "in"}, {"run", run_}, {"data", forge::base64_encode(piece)}});
    }
    return ok();
  }
  void finish_input() override { push_to_outbox(*link_, nlohmann::json{{"t", "eof"}, {"run", run_}}); }
  std::string take_output() override {
    auto runs = link_->runs.lock();
    auto it = runs->find(run_);
    if (it == runs->end()) return {};
    return std::exchange(it->second.output, std::string());
  }
  exec::HostJobState state() override {
    auto runs = link_->runs.lock();
    auto it = runs->find(run_);
    if (it == runs->end() || !it->second.ended) return exec::HostJobState{};
    return exec::HostJobState{false, it->second.code};
  }
  bool dropped() override { return !link_->alive.load(std::memory_order_acquire); }
  std::optional<std::string> refusal() override {
    auto runs = link_->runs.lock();
    auto it = runs->find(run_);
    if (it == runs->end()) return std::nullopt;
    return it->second.refusal;
  }
  void wait_for_news(std::chrono::milliseconds limit) override {
    std::unique_lock hold(link_->news_mu);
    link_->news_cv.wait_for(hold, limit, [&] { return link_->news != seen_; });
    seen_ = link_->news;
  }

 private:
  std::shared_ptr<HostLinkState> link_;
  uint64_t run_;
  uint64_t seen_ = 0;
};

class Link : public exec::HostLink {
 public:
  explicit Link(std::shared_ptr<HostLinkState> state) : state_(std::move(state)) {}

  Result<std::shared_ptr<exec::HostJob>> start(std::string_view tenant, std::string_view run_as, bool job) override {
    if (!state_->alive.load(std::memory_order_acquire)) return fail("the host is offline");
    if (auto why = check_tenant_user(state_->tenant, tenant, run_as)) return fail(*why);
    const uint64_t run = state_->next_run.fetch_add(1);
    state_->runs.lock()->emplace(run, HostRun{});
    push_to_outbox(*state_, nlohmann::json{{"t", "start"}, {"run", run}, {"tenant", tenant}, {"run_as", run_as}, {"job", job}});
    return std::shared_ptr<exec::HostJob>(std::make_shared<LinkJob>(state_, run));
  }

  exec::HostReport report() override {
    const exec::Report f = *state_->facts.lock();
    exec::HostReport r;
    r.cpus = f.cpus;
    r.memory = f.memory;
    r.memory_free = f.memory_free;
    r.load_per_cpu = f.pressure;
    r.running = f.running;
    r.state = f.why;
    r.draining = f.draining;
    return r;
  }

 private:
  std::shared_ptr<HostLinkState> state_;
};

}  // namespace detail_host_links

std::string_view host_state_word(HostState s) {
  switch (s) {
    case HostState::active: return "active";
    case HostState::pending: return "pending";
    case HostState::paused: return "paused";
    case HostState::draining: return "draining";
  }
  return "active";
}

std::optional<HostState> host_state_from_word(std::string_view w) {
  for (HostState s : {HostState::active, HostState::pending, HostState::paused, HostState::draining})
    if (host_state_word(s) == w) return s;
  return std::nullopt;
}

void push_to_outbox(HostLinkState& link, nlohmann::json message) {
  link.outbox.lock()->push_back(std::move(message));
  link.wake.ring();
}

void stop_link(HostLinkState& link) {
  link.stop.store(true, std::memory_order_release);
  link.wake.ring();
}

void note_link_news(HostLinkState& link) {
  {
    std::lock_guard hold(link.news_mu);
    ++link.news;
  }
  link.news_cv.notify_all();
}

std::shared_ptr<exec::HostLink> make_host_link(std::shared_ptr<HostLinkState> state) {
  return std::make_shared<detail_host_links::Link>(std::move(state));
}

std::shared_ptr<HostLinkState> host_link_by_id(std::string_view host_id) {
  auto r = detail_host_links::registry().lock();
  auto it = r->find(host_id);
  return it == r->end() ? nullptr : it->second;
}

void register_live_link(std::string_view host_id, std::shared_ptr<HostLinkState> link) {
  std::shared_ptr<HostLinkState> old;
  {
    auto r = detail_host_links::registry().lock();
    old = std::exchange((*r)[std::string(host_id)], std::move(link));
  }
  if (old) stop_link(*old);
}

void unregister_live_link(std::string_view host_id, const std::shared_ptr<HostLinkState>& link) {
  std::shared_ptr<HostLinkState> gone;
  auto r = detail_host_links::registry().lock();
  auto it = r->find(host_id);
  if (it != r->end() && it->second == link) {
    gone = std::move(it->second);
    r->erase(it);
  }
}

size_t live_link_count() { return detail_host_links::registry().lock()->size(); }

std::optional<Series> read_series(std::string_view version) {
  std::string_view t = base::trim_unicode_space(version);
  while (t.starts_with('v')) t.remove_prefix(1);
  const auto number = [](std::string_view part) -> std::optional<uint64_t> {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const uint64_t digit = uint64_t(c - '0');
      if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    return n;
  };
  const size_t dot = t.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view rest = t.substr(dot + 1);
  auto major = number(t.substr(0, dot));
  auto minor = number(rest.substr(0, rest.find('.')));
  if (!major || !minor) return std::nullopt;
  return Series{*major, *minor};
}

std::optional<std::string> host_version_problem(std::string_view host_version, std::string_view install_version) {
  const auto host = read_series(host_version);
  const auto install = read_series(install_version);
  if (!host || !install)
    return fmt::format("runs version `{}`, which the install ({}) cannot place work on", host_version, install_version);
  const bool outdated = host->major < install->major ||
                        (host->major == install->major && host->minor < install->minor &&
                         install->minor - host->minor > 1);
  if (outdated)
    return fmt::format("is outdated: it runs {}, the install {} serves hosts one series behind at most; upgrade it",
                       host_version, install_version);
  return std::nullopt;
}

std::string install_version_text() { return *detail_host_links::version_text().lock(); }

void set_install_version_text(std::string version) { *detail_host_links::version_text().lock() = std::move(version); }

std::optional<std::string> host_why_idle(HostState state, std::string_view host_version) {
  if (auto gap = host_version_problem(host_version, install_version_text())) return gap;
  switch (state) {
    case HostState::active: return std::nullopt;
    case HostState::pending: return std::string("awaits its owner's approval");
    case HostState::paused: return std::string("is paused");
    case HostState::draining: return std::string("is draining");
  }
  return std::nullopt;
}

void tell_host_state(std::string_view host_id, HostState state) {
  auto link = host_link_by_id(host_id);
  if (!link) return;
  {
    auto facts = link->facts.lock();
    const std::string version = facts->version;
    facts->why = host_why_idle(state, version);
    facts->draining = state == HostState::draining;
  }
  push_to_outbox(*link, nlohmann::json{{"t", state == HostState::draining ? "drain" : "resume"}});
}

void tell_host_removed(std::string_view host_id) {
  auto link = host_link_by_id(host_id);
  if (!link) return;
  push_to_outbox(*link, nlohmann::json{{"t", "remove"}});
  stop_link(*link);
}

std::optional<std::string> check_tenant_user(const std::optional<std::string>& host_tenant, std::string_view tenant,
                                             std::string_view account) {
  if (!seam::parse_tenant_id(tenant)) return fmt::format("`{}` is not a tenant", tenant);
  if (host_tenant && *host_tenant != tenant)
    return fmt::format("this host is tenant {}'s own: it never runs tenant {}'s work", *host_tenant, tenant);
  const std::string user = config::check_user_name(tenant);
  if (account != user) return fmt::format("`{}` is not tenant {}'s check user ({})", account, tenant, user);
  return std::nullopt;
}

}  // namespace halvorix::daemon
