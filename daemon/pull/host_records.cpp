#include "daemon/pull/host_records.hpp"

#include <atomic>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "base/yaml_json.hpp"
#include "config/backends_file.hpp"
#include "exec/host_link.hpp"
#include "exec/install_backends.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_host_records {


bound::CheckedMutex& hosts_mutex() {
  static auto* m = new bound::CheckedMutex(60000);
  return *m;
}

struct CacheEntry {
  std::optional<int64_t> mtime;
  std::vector<Host> hosts;
};
bound::Guarded<std::map<std::string, CacheEntry>>& cache() {
  static auto* c = new bound::Guarded<std::map<std::string, CacheEntry>>(bound::leaf_lock_level);
  return *c;
}

std::optional<int64_t> dir_mtime(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool valid_id(std::string_view id) {
  if (!id.starts_with("h_") || id.size() == 2) return false;
  for (char c : id.substr(2))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}


std::map<std::string, std::string> string_map(const nlohmann::json& v, std::string_view field) {
  std::map<std::string, std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, x] : v.items())
    if (x.is_string()) out[k] = x.get<std::string>();
  (void)field;
  return out;
}

// The text with control characters removed, cut to 64 bytes at a character
// boundary.
std::string clean_fact_text(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > text.size()) n = 1;
    const std::string_view ch = text.substr(i, n);
    i += n;
    if (n == 1 && (c < 0x20 || c == 0x7f)) continue;
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(ch[1]) >= 0x80 && static_cast<unsigned char>(ch[1]) <= 0x9f)
      continue;
    if (out.size() + ch.size() > 64) break;
    out.append(ch);
  }
  return out;
}

std::string host_status(const Host& h, const std::shared_ptr<exec::HostLink>& link, const exec::Report& facts) {
  if (!link) return "offline";
  switch (h.state) {
    case HostState::active: return facts.why ? "outdated" : "online";
    case HostState::pending: return "awaiting approval";
    case HostState::paused: return "paused";
    case HostState::draining: return facts.running == 0 ? "drained" : "draining";
  }
  return "offline";
}

// Joined hosts as the backends placement sees.
exec::BackendMap backends_of_hosts(const fs::path& home, const std::optional<std::string>& tenant) {
  exec::BackendMap out;
  for (const Host& h : list_hosts(home)) {
    if (tenant ? h.tenant != tenant : h.tenant.has_value()) continue;
    const std::string run_as = h.tenant ? config::check_user_name(*h.tenant) : std::string("halvorix-check-{tenant}");
    nlohmann::json entry{{"kind", "host"},
                         {"enabled", h.state == HostState::active},
                         {"host", h.id},
                         {"run_as", run_as},
                         {"workdir", h.workdir},
                         {"billing", "sunk"}};
    if (h.capacity && *h.capacity != 0) entry["capacity"] = *h.capacity;
    const std::string name = "host-" + h.name;
    // Read as an entry of a backends file is, from the value itself.
    auto read = base::from_json_value<config::Backend>(entry);
    Status checked = read ? config::check_backend(name, *read) : Status(std::unexpected(read.error()));
    if (!checked) {
      std::fprintf(stderr, "halvorix: host %s: %s\n", h.name.c_str(), checked.error().to_string().c_str());
      continue;
    }
    if (h.tenant) read->bound_tenant = *h.tenant;
    out.insert_or_assign(name, std::move(*read));
  }
  return out;
}

}  // namespace detail_host_records

Result<fs::path> hosts_dir(const fs::path& home) {
  const fs::path dir = home / "hosts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("making {}: {}", dir.string(), ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail("setting the mode of {}: {}", dir.string(), ec.message());
  return dir;
}

HostsLock::HostsLock(fs::path home, bound::CheckedGuard guard, int fd)
    : home_(std::move(home)), guard_(std::move(guard)), fd_(fd) {}

HostsLock::HostsLock(HostsLock&& o) noexcept
    : home_(std::move(o.home_)), guard_(std::move(o.guard_)), fd_(std::exchange(o.fd_, -1)) {}

HostsLock::~HostsLock() {
  if (fd_ < 0) return;
  forget_hosts_cache(home_);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

Result<HostsLock> lock_hosts(const fs::path& home) {
  bound::CheckedGuard guard = detail_host_records::hosts_mutex().lock();
  HX_ASSIGN(fs::path dir, hosts_dir(home));
  const fs::path lock = dir / ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail("opening {}: {}", lock.string(), std::strerror(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return fail("locking {}: {}", lock.string(), std::strerror(e));
  }
  forget_hosts_cache(home);
  return HostsLock(home, std::move(guard), fd);
}

void forget_hosts_cache(const fs::path& home) {
  detail_host_records::cache().lock()->erase((home / "hosts").string());
}

std::string host_json_text(const Host& h) {
  nlohmann::ordered_json o;
  o["id"] = h.id;
  o["name"] = h.name;
  o["key"] = h.key;
  if (h.tenant) o["tenant"] = *h.tenant;
  o["labels"] = h.labels;
  if (!h.reported.empty()) o["reported"] = h.reported;
  o["joined"] = h.joined;
  o["token"] = h.token;
  o["state"] = std::string(host_state_word(h.state));
  o["workdir"] = h.workdir;
  o["address"] = h.address;
  o["facts"] = exec::report_ordered_json(h.facts);
  o["last_seen"] = h.last_seen;
  if (h.capacity) o["capacity"] = *h.capacity;
  return o.dump(2);
}

Result<Host> read_host_json(std::string_view text) { return base::from_json<Host>(text); }

size_t count_tenant_hosts(const std::vector<Host>& hosts, std::string_view tenant) {
  return static_cast<size_t>(
      std::count_if(hosts.begin(), hosts.end(), [&](const Host& h) { return h.tenant && *h.tenant == tenant; }));
}

std::vector<Host> list_hosts(const fs::path& home) {
  namespace d = detail_host_records;
  const fs::path dir = home / "hosts";
  const auto mtime = d::dir_mtime(dir);
  {
    auto c = d::cache().lock();
    auto it = c->find(dir.string());
    if (mtime && it != c->end() && it->second.mtime == mtime) return it->second.hosts;
  }
  std::vector<Host> hosts;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with("h_") || !file.ends_with(".json")) continue;
    auto text = base::read_file_if_exists(it->path());
    std::optional<Host> host;
    if (text && *text) {
      if (auto h = read_host_json(**text)) host = std::move(*h);
    }
    if (!host) {
      std::fprintf(stderr, "halvorix: hosts/%s does not read; that host is offline\n", file.c_str());
      continue;
    }
    hosts.push_back(std::move(*host));
  }
  std::sort(hosts.begin(), hosts.end(), [](const Host& a, const Host& b) { return a.name < b.name; });
  (*d::cache().lock())[dir.string()] = d::CacheEntry{mtime, hosts};
  return hosts;
}

Result<std::optional<Host>> load_host(const fs::path& home, std::string_view id) {
  if (!detail_host_records::valid_id(id)) return std::optional<Host>();
  const fs::path path = home / "hosts" / (std::string(id) + ".json");
  HX_ASSIGN(std::optional<std::string> text, base::read_file_if_exists(path));
  if (!text) return std::optional<Host>();
  auto host = read_host_json(*text);
  if (!host) return fail(std::move(host.error()).context("hosts/{}.json", id));
  return std::optional<Host>(std::move(*host));
}

Status save_host(const fs::path& home, const Host& host) {
  HX_ASSIGN(fs::path dir, hosts_dir(home));
  return seam::write_file_atomic_mode(dir / (host.id + ".json"), host_json_text(host), 0600);
}

Result<Host> set_host_state(const fs::path& home, std::string_view id, HostState state,
                            const std::optional<std::string>& tenant) {
  Host host;
  {
    HX_ASSIGN(HostsLock lock, lock_hosts(home));
    HX_ASSIGN(std::optional<Host> found, load_host(home, id));
    if (!found || (tenant && found->tenant != tenant)) return fail("no host `{}`", id);
    host = std::move(*found);
    host.state = state;
    HX_TRY(save_host(home, host));
  }
  tell_host_state(host.id, host.state);
  return host;
}

Result<Host> remove_host(const fs::path& home, std::string_view id, const std::optional<std::string>& tenant) {
  Host host;
  {
    HX_ASSIGN(HostsLock lock, lock_hosts(home));
    HX_ASSIGN(std::optional<Host> found, load_host(home, id));
    if (!found || (tenant && found->tenant != tenant)) return fail("no host `{}`", id);
    host = std::move(*found);
    std::error_code ec;
    fs::remove(home / "hosts" / (host.id + ".json"), ec);
    if (ec) return fail("removing hosts/{}.json: {}", host.id, ec.message());
  }
  tell_host_removed(host.id);
  return host;
}

Result<std::vector<Host>> remove_token_hosts(const fs::path& home, std::string_view token_id,
                                             const std::optional<std::string>& tenant) {
  std::vector<Host> removed;
  for (const Host& h : list_hosts(home)) {
    if (h.token != token_id || (tenant && h.tenant != tenant)) continue;
    HX_ASSIGN(Host gone, remove_host(home, h.id, tenant));
    removed.push_back(std::move(gone));
  }
  return removed;
}

Status note_host_connect(const fs::path& home, std::string_view id, const exec::Report& facts, uint64_t now) {
  HX_ASSIGN(HostsLock lock, lock_hosts(home));
  HX_ASSIGN(std::optional<Host> found, load_host(home, id));
  if (!found) return ok();
  found->facts = clean_host_facts(facts);
  found->last_seen = now;
  return save_host(home, *found);
}

namespace detail_host_records {
std::atomic<int64_t> loss_secs{45};
// Whether this process serves host links: only then does it know which
// hosts have one.
std::atomic<bool> serves_links{false};
}  // namespace detail_host_records

void set_host_loss_time(std::chrono::seconds loss) {
  detail_host_records::loss_secs.store(std::max<int64_t>(loss.count(), 1), std::memory_order_relaxed);
  detail_host_records::serves_links.store(true, std::memory_order_relaxed);
}

std::chrono::seconds host_loss_time() {
  return std::chrono::seconds(detail_host_records::loss_secs.load(std::memory_order_relaxed));
}

std::vector<LostHost> lost_hosts(const fs::path& home, uint64_t now) {
  std::vector<LostHost> out;
  if (!detail_host_records::serves_links.load(std::memory_order_relaxed)) return out;
  const uint64_t loss = static_cast<uint64_t>(host_loss_time().count());
  for (Host& h : list_hosts(home)) {
    if (h.state != HostState::active && h.state != HostState::draining) continue;
    if (auto link = host_link_by_id(h.id); link && link->alive.load(std::memory_order_acquire)) continue;
    const uint64_t silent = now > h.last_seen ? now - h.last_seen : 0;
    if (silent >= loss) out.push_back(LostHost{std::move(h), silent});
  }
  return out;
}

exec::Report clean_host_facts(exec::Report facts) {
  facts.os = detail_host_records::clean_fact_text(facts.os);
  facts.arch = detail_host_records::clean_fact_text(facts.arch);
  facts.version = detail_host_records::clean_fact_text(facts.version);
  facts.why.reset();
  return facts;
}

nlohmann::json host_view(const Host& host) {
  auto link = exec::find_host_link(host.id);
  auto live = host_link_by_id(host.id);
  exec::Report facts = host.facts;
  if (link && live) facts = *live->facts.lock();
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return nlohmann::json{{"id", host.id},
                        {"name", host.name},
                        {"backend", "host-" + host.name},
                        {"tenant", opt(host.tenant)},
                        {"labels", host.labels},
                        {"reported", host.reported},
                        {"token", host.token},
                        {"state", host_state_word(host.state)},
                        {"status", detail_host_records::host_status(host, link, facts)},
                        {"joined", host.joined},
                        {"last_seen", host.last_seen},
                        {"address", host.address},
                        {"workdir", host.workdir},
                        {"version", facts.version},
                        {"os", facts.os},
                        {"arch", facts.arch},
                        {"cpus", facts.cpus},
                        {"memory", facts.memory},
                        {"memory_free", facts.memory_free},
                        {"pressure", facts.pressure},
                        {"running", facts.running},
                        {"why", opt(facts.why)}};
}

nlohmann::json hosts_list_view(const fs::path& home, const std::optional<std::string>& tenant,
                               const std::optional<std::string>& token_id) {
  nlohmann::json out = nlohmann::json::array();
  for (const Host& h : list_hosts(home)) {
    if (tenant && h.tenant != tenant) continue;
    if (token_id && h.token != *token_id) continue;
    out.push_back(host_view(h));
  }
  return out;
}

HostsConfig load_hosts_config(const fs::path& home) {
  auto text = base::read_file_if_exists(home / "hosts" / "settings.json");
  if (!text || !*text) return HostsConfig{};
  auto read = base::from_json<HostsConfig>(**text);
  return read ? std::move(*read) : HostsConfig{};
}

Result<HostsConfig> set_hosts_config(const fs::path& home, const std::optional<std::vector<std::string>>& proxies,
                                     const std::optional<std::pair<std::string, uint32_t>>& quota) {
  HX_ASSIGN(HostsLock lock, lock_hosts(home));
  HostsConfig c = load_hosts_config(home);
  if (proxies) {
    for (const std::string& p : *proxies) HX_TRY(parse_cidr(p));
    c.proxies = *proxies;
  }
  if (quota) c.quota[quota->first] = quota->second;
  HX_ASSIGN(fs::path dir, hosts_dir(home));
  HX_TRY(seam::write_file_atomic_mode(dir / "settings.json", base::to_json_pretty(c) + "\n", 0600));
  return c;
}

PeerAddress client_address(const fs::path& home, const IpAddress& peer, const HttpHeaders& headers) {
  const HostsConfig c = load_hosts_config(home);
  auto trusted = [&](const IpAddress& a) {
    return std::any_of(c.proxies.begin(), c.proxies.end(), [&](const std::string& p) { return addr_in_cidr(a, p); });
  };
  if (!trusted(peer)) return peer;
  auto it = headers.find("x-forwarded-for");
  if (it == headers.end()) return std::nullopt;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view entry =
        base::trim_unicode_space(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    auto a = parse_ip(entry);
    if (!a) return std::nullopt;
    if (trusted(*a)) continue;
    return *a;
  }
  return std::nullopt;
}

void install_joined_hosts_reader() { exec::set_joined_hosts_reader(detail_host_records::backends_of_hosts); }

}  // namespace halvorix::daemon
