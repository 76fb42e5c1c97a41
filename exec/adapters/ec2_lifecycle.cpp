/*
 * Starts, adopts, stops and terminates the EC2 machines of a backend, and keeps the shared machine
 * table in step with what the provider reports. A launch reserves a slot, walks the ranked pool
 * candidates until one is accepted, and records the machine. tend_machines is the periodic pass:
 * it refreshes the facts, syncs the table with the provider, decides what to do under the table's
 * lock and carries it out afterwards. Instance calls to the provider are made with that lock
 * released, so the table may change around them. Messages for the user collect per backend in a
 * process-wide store that the tend pass empties.
 */
#include "exec/adapters/ec2_lifecycle.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "exec/adapters/ec2_facts_file.hpp"
#include "exec/adapters/ec2_pricing.hpp"
#include "exec/adapters/ec2_refresh.hpp"
#include "exec/adapters/ec2_tend.hpp"
#include "exec/adapters/ec2_scripts.hpp"
#include "exec/adapters/ec2_ssh.hpp"
#include "exec/machine_backend.hpp"

namespace halvorix::exec {

namespace detail_ec2_lifecycle {

// The mutex guards the map. It may be taken while a table's mutex is held, as sync_with_provider
// does when it notes an adoption, so nothing running under it may take a table's mutex. The
// transparent comparator lets a string_view be looked up without building a string.
struct Notes {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>, std::less<>> by_backend;
};
// Never destroyed: a warm machine's bring-up thread may still note at exit.
Notes& notes() {
  static Notes* n = new Notes;
  return *n;
}

// Tells apart client tokens made within the same second. It starts from 0 in each process, which
// is why the token also carries the time and a hash.
std::atomic<uint64_t> launch_counter{0};

// 64-bit FNV-1a, with the multiplication wrapping modulo 2^64 as unsigned arithmetic does.
// Iterating as unsigned char keeps the result the same on platforms where char is signed.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

const char* market_word(bool spot) { return spot ? "spot" : "on-demand"; }

bool any_of_codes(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace detail_ec2_lifecycle

namespace life_detail = detail_ec2_lifecycle;

// The single region setting wins, then the first of the listed regions, then a fixed default, so
// the result is not empty unless the list's first entry is.
std::string home_region(const config::Settings& s) {
  if (!s.region.empty()) return s.region;
  if (s.regions && !s.regions->list.empty()) return s.regions->list.front();
  return "us-east-1";
}

// Fills in what follows from the configuration. The hooks and secrets that other methods test for,
// such as own_address, rtt_probe, secrets and key_pair_name, are not set here.
Ec2Fleet ec2_fleet(std::string_view name, const config::Backend& entry) {
  Ec2Fleet f;
  f.name = std::string(name);
  f.entry = entry;
  f.settings = ec2_settings_of(entry);
  f.client = Ec2Api{home_region(f.settings), fmt::format("backend `{}` has no key", name), entry.api_key,
                    f.settings.endpoint};
  f.state_dir = machines_dir();
  return f;
}

std::shared_ptr<MachineTable> fleet_table(const Ec2Fleet& f) { return machine_table(f.name, f.entry, f.state_dir); }
std::string install_of(const Ec2Fleet& f) { return install_id(f.settings, f.state_dir); }

void note(std::string_view backend, std::string text) {
  std::lock_guard g(life_detail::notes().mu);
  life_detail::notes().by_backend[std::string(backend)].push_back(std::move(text));
}

// Moves the notes out and erases the entry, so each note is handed out once, even when several
// threads ask.
std::vector<std::string> take_notes(std::string_view backend) {
  std::lock_guard g(life_detail::notes().mu);
  auto it = life_detail::notes().by_backend.find(backend);
  if (it == life_detail::notes().by_backend.end()) return {};
  std::vector<std::string> out = std::move(it->second);
  life_detail::notes().by_backend.erase(it);
  return out;
}

std::string machine_region(const Ec2Fleet& f, std::string_view id) {
  auto t = fleet_table(f);
  std::lock_guard g(t->mu);
  auto it = t->machines.find(std::string(id));
  if (it != t->machines.end() && !it->second.region.empty()) return it->second.region;
  // A machine the table does not know, or knows without a region, is looked for in the home
  // region.
  return home_region(f.settings);
}

// There is no fallback from one kind of address to the other: the result stays empty until the
// machine has the kind that the settings connect by.
std::optional<std::string> machine_address(config::Connect connect, const Ec2Instance& d) {
  return connect == config::Connect::public_ip ? d.public_ip : d.private_ip;
}

// Reads a decimal number of seconds and refuses anything else: "+12" gives 12, while "+", "" and
// "1 2" give nullopt.
std::optional<uint64_t> launched_tag_value(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before it happens. With v at 1844674407370955161 a next digit 5 gives
    // exactly UINT64_MAX and passes, while for 6 the bound drops to 1844674407370955160 and the
    // text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace detail_ec2_lifecycle {

std::optional<std::string> tag_of(const Ec2Instance& d, const std::string& key) {
  auto it = d.tags.find(key);
  if (it == d.tags.end()) return std::nullopt;
  return it->second;
}

// Network pieces for a region: the security groups to launch into, the
// kept group's ssh ingress and the machines' key pair.
Result<std::vector<std::string>> network_for(const Ec2Fleet& f, MachineTable& t, std::string_view region) {
  // The key is read before the cached network is considered, so a key that cannot be read fails
  // the launch even when the groups are already known.
  std::optional<MachinesSshKey> key;
  if (f.secrets) {
    HX_ASSIGN(auto k, machines_ssh_key(f));
    key = std::move(k);
  }
  const uint64_t now = now_secs();
  {
    std::lock_guard g(t.mu);
    auto it = t.networks.find(std::string(region));
    // A region's groups are reused for an hour. The min keeps the age from wrapping when the clock
    // has gone back: stamped 5000 and read at 4000, the age is 0. A clock that reads 0 accepts the
    // cached entry whatever its age.
    if (it != t.networks.end() && (now == 0 || now - std::min(now, it->second.second) < 3600)) return it->second.first;
  }
  const Ec2Api api = api_for_region(f.client, region);
  const std::string install = install_of(f);
  const std::vector<std::pair<std::string, std::string>> tags{{"halvorix:install", install}, {"Name", "halvorix-" + install}};
  std::vector<std::string> groups = f.settings.security_groups;
  // Groups named in the settings are used as they are, with no rule of theirs read or changed. The
  // rest of this block applies to the group kept for the install.
  if (groups.empty()) {
    HX_ASSIGN(auto subnets, f.settings.subnets.empty() ? describe_install_subnets(api, "halvorix:install", install)
                                                       : describe_subnets_by_id(api, f.settings.subnets));
    if (subnets.empty()) return fail("no subnet to find its network by");
    // Only the first subnet's VPC is looked at, and the kept group belongs to that VPC.
    const std::string vpc = subnets.front().vpc;
    HX_ASSIGN(auto kept, describe_kept_group(api, vpc, "halvorix:install", install));
    if (!kept) {
      HX_ASSIGN(std::string id, create_security_group(api, "halvorix-" + install, vpc, tags));
      note(f.name, fmt::format("made security group {} in {}", id, region));
      // A new group starts without ingress blocks, so the loop below admits each wanted block.
      kept = SecurityGroup{id, {}};
    }
    std::vector<std::string> wanted;
    if (f.settings.ssh_from && !f.settings.ssh_from->automatic) wanted = f.settings.ssh_from->blocks;
    if (f.settings.ssh_from && f.settings.ssh_from->automatic) {
      if (!f.own_address) return fail("this host's own address could not be read");
      auto own = (*f.own_address)();
      if (!own) return fail(Error(own.error()).context("this host's own address could not be read"));
      // The full prefix length narrows the block to this one address, 128 bits for IPv6 and 32 for
      // IPv4.
      wanted.push_back(*own + (own->find(':') != std::string::npos ? "/128" : "/32"));
    }
    // New blocks are admitted before old ones are revoked, so a changed address does not leave the
    // group closed in between. Blocks are compared as text. A failure returns before the region is
    // cached, so the next launch goes through the steps again and skips what is already done.
    for (const std::string& block : wanted) {
      if (std::find(kept->ssh_cidrs.begin(), kept->ssh_cidrs.end(), block) != kept->ssh_cidrs.end()) continue;
      HX_TRY(authorize_ssh(api, kept->id, block));
      note(f.name, fmt::format("{} in {} admits ssh from {}", kept->id, region, block));
    }
    // Whatever is not wanted any more is withdrawn; with no ssh_from setting, wanted is empty and
    // that means each block the group admits.
    for (const std::string& block : kept->ssh_cidrs) {
      if (std::find(wanted.begin(), wanted.end(), block) != wanted.end()) continue;
      HX_TRY(revoke_ssh(api, kept->id, block));
      note(f.name, fmt::format("{} in {} no longer admits ssh from {}", kept->id, region, block));
    }
    groups = {kept->id};
  }
  if (key) {
    // Key pairs belong to a region, so each region launched into needs its own import.
    HX_ASSIGN(bool there, describe_key_pair(api, key->key_pair_name));
    if (!there) {
      HX_TRY(import_key_pair(api, key->key_pair_name, key->public_key, tags));
      note(f.name, fmt::format("imported key pair {} in {}", key->key_pair_name, region));
    }
  }
  std::lock_guard g(t.mu);
  // The stamp is the time read at the start, so the hour also covers the calls made above. Two
  // launches that did this work at once simply overwrite each other's entry.
  t.networks[std::string(region)] = {groups, now};
  return groups;
}

}  // namespace detail_ec2_lifecycle

// Checks the key and the machine count, reserves a slot, then tries the candidates in rank order
// until the provider accepts one. A refusal decides how much is skipped: one pool, one market or a
// whole region. must_finish rules out spot, and size and work_secs feed the ranking.
Result<Ec2Machine> launch_machine(const Ec2Fleet& f, const std::optional<std::string>& tenant, bool must_finish,
                                  const std::optional<Need>& size, double work_secs) {
  const std::string& name = f.name;
  if (auto k = api_key(f.client); !k) return fail("{}: {}", name, k.error().to_string());
  auto table = fleet_table(f);
  MachineTable& t = *table;
  bool listed;
  {
    std::lock_guard g(t.mu);
    listed = t.listed_everywhere;
  }
  // Until each region has been listed once, the table may lack machines left by an earlier
  // process, and the capacity check below would let too many start.
  if (!listed && !sync_with_provider(f))
    return fail("{}: waiting to count its machines at the provider (a region's could not be listed)", name);

  const uint64_t start = now_secs();
  const CapacityView view = capacity_view(name, f.entry, start);
  std::vector<PoolCandidate> candidates;
  {
    std::lock_guard g(t.mu);
    uint64_t up = t.launches_in_flight;
    // States 0 and 1 are machines starting or running. Launches still under way count too: with a
    // capacity of 4, three machines up and one in flight refuse another.
    for (const auto& [id, m] : t.machines) up += (m.state == 0 || m.state == 1) && !m.loss;
    if (up >= view.capacity)
      return fail("{}: {} machines up, its most ({}{})", name, up, view.capacity,
                  view.capped_by ? ", " + *view.capped_by : std::string());
    // Reserved under the same lock as the check above, so two threads cannot both take the last
    // slot.
    ++t.launches_in_flight;
    FleetPlaces places;
    places.regions = t.regions;
    for (const auto& [region, subnets] : t.subnets_by_region)
      for (const auto& [id, zone] : subnets) places.subnets_by_region[region].push_back({id, zone});
    candidates = zazo_for(f.entry, places, t.facts, must_finish, size, work_secs);
  }
  // Gives the slot back on each way out of the method. The destructor takes the table's mutex,
  // which is not recursive, so no return below may leave an outer lock held. On success the
  // machine is already in the table by then, so for a moment it counts twice rather than not at
  // all.
  struct InFlight {
    MachineTable& t;
    ~InFlight() {
      std::lock_guard g(t.mu);
      if (t.launches_in_flight > 0) --t.launches_in_flight;
    }
  } in_flight{t};

  if (candidates.empty()) {
    // The reasons are tried from the most specific to the most general, so that the message names
    // the setting to change where it can.
    if (candidate_markets(f.settings, must_finish).empty())
      return fail("{} buys only machines that may be taken back, and this work must run to its end", name);
    if (size) {
      bool some = false;
      std::lock_guard g(t.mu);
      // A type whose size is not known yet does not count as large enough. The lock here sits in
      // an inner scope, so it is released before in_flight is destroyed on the return below.
      for (const std::string& type : backend_instance_types(f.entry, t.facts))
        if (auto ts = type_size(t.facts, type); ts && ts->second >= size->vcpus && ts->first >= size->memory) some = true;
      if (!some) return fail("{}: {}", name, no_type_text(size->vcpus, size->memory));
    }
    return fail("{}: no pool to launch in (none under its price cap, or no network read)", name);
  }
  const size_t n = candidates.size();
  std::set<std::string> distinct;
  for (const auto& c : candidates) distinct.insert(c.region);

  const std::string install = install_of(f);
  // These tags let a later process rebuild the table: the sync finds machines by install and
  // backend, and adopt_machine reads back the launch time and the tenant.
  std::vector<std::pair<std::string, std::string>> tags{{"halvorix:install", install},
                                                        {"halvorix:backend", name},
                                                        {"halvorix:launched", std::to_string(start)},
                                                        {"Name", "halvorix-" + name}};
  if (tenant) tags.emplace_back("halvorix:tenant", *tenant);
  LaunchSpec shared;
  shared.tags = tags;
  shared.image = f.settings.ami;
  shared.launch_template = f.settings.launch_template;
  shared.instance_profile = f.settings.instance_profile;
  shared.root_device = f.settings.root_device;
  // Volumes come in whole units, so a fraction is rounded up: 20.2 asks for 21. With a size of 0
  // or less the field keeps its default.
  if (f.entry.disk_gb > 0) shared.volume_gib = static_cast<uint64_t>(std::ceil(f.entry.disk_gb));
  shared.key_name = f.key_pair_name;
  if (!shared.key_name && f.secrets)
    if (auto key = machines_ssh_key(f)) shared.key_name = key->key_pair_name;
  // User data has to begin with an interpreter line to be run as a script at boot.
  shared.user_data = "#!/bin/sh\n" + deadman_script(f.settings.deadman_secs);
  const std::string table_key = machine_table_key(name, f.settings, install);
  // The number is padded to 16 hex digits first, so the cut yields 8 characters even when the hash
  // starts with zeros.
  const std::string hash8 = fmt::format("{:016x}", life_detail::fnv1a(table_key)).substr(0, 8);

  std::vector<std::string> walk_notes;
  std::set<std::string> excluded_regions;
  // Holds the market to skip, spot when true and on-demand when false; empty while neither is
  // ruled out.
  std::optional<bool> excluded_spot;
  const bool several_regions = f.settings.regions.has_value();
  for (size_t i = 0; i < n; ++i) {
    const PoolCandidate& c = candidates[i];
    if ((excluded_spot && *excluded_spot == c.spot) || excluded_regions.contains(c.region)) continue;
    auto groups = life_detail::network_for(f, t, c.region);
    if (!groups) {
      walk_notes.push_back(fmt::format("{}: its network: {}", c.region, groups.error().to_string()));
      // Without its network no pool of the region can be launched in, so its remaining candidates
      // are skipped.
      excluded_regions.insert(c.region);
      continue;
    }
    LaunchSpec r = shared;
    const uint64_t counted = life_detail::launch_counter.fetch_add(1);
    // Each attempt gets a fresh token, because EC2 rejects a token it has seen with other
    // parameters, and the candidates differ in type or subnet. The counter separates attempts made
    // within one second.
    r.client_token = fmt::format("hvx-{}-{}-{}", now_secs(), counted, hash8);
    r.instance_type = c.instance_type;
    r.subnet = c.subnet;
    r.security_groups = *groups;
    r.spot = c.spot;
    if (c.spot) r.max_price = f.settings.max_spot_price.price;
    auto launched = run_instances(api_for_region(f.client, c.region), r);
    if (!launched) {
      const Ec2Refused* refused = ec2_refusal(launched.error());
      const std::string code = refused ? refused->code : std::string();
      // These codes concern one pool or subnet, so the walk just goes on to the next candidate.
      if (refused && life_detail::any_of_codes(code, {"InsufficientInstanceCapacity", "InsufficientHostCapacity",
                                         "InsufficientCapacity", "InsufficientFreeAddressesInSubnet",
                                         "SpotMaxPriceTooLow", "Unsupported"})) {
        // The refusal is remembered for spot pools only, where it affects later rankings. Indexing
        // creates the pool's entry if there was none. A later spot launch that succeeds there
        // clears the mark.
        if (c.spot) {
          std::lock_guard g(t.mu);
          t.facts.pools[pool_key(c.instance_type, c.zone)].no_capacity = true;
        }
        walk_notes.push_back(fmt::format("{} in {}: {}", c.instance_type, c.subnet, code));
        continue;
      }
      if (refused && life_detail::any_of_codes(code, {"MaxSpotInstanceCountExceeded", "InstanceLimitExceeded",
                                         "RequestLimitExceeded", "VcpuLimitExceeded"})) {
        // RequestLimitExceeded means calls came too fast and says nothing about how many machines
        // are allowed, so no limit is learned from it.
        if (code != "RequestLimitExceeded") {
          const auto quota = quota_of(c.instance_type, c.spot);
          const std::string key = fmt::format("{}|{}", c.region, quota ? quota->first : "none");
          std::lock_guard g(t.mu);
          // A limit is inferred only when neither a read quota nor an earlier inferred limit
          // exists. The machines in use now are taken as the most allowed: with two live ones
          // sharing the region, market and quota code, the limit becomes 2.
          if (!t.facts.quotas.contains(key) && !t.facts.limits.contains(key)) {
            uint32_t in_use = 0;
            for (const auto& [id, m] : t.machines) {
              if (m.loss || m.region != c.region || m.spot != c.spot) continue;
              const auto q = quota_of(m.instance_type, m.spot);
              // Two types that both lack a quota code compare equal, and so count together under
              // the key "none".
              if ((q ? std::optional(q->first) : std::nullopt) == (quota ? std::optional(quota->first) : std::nullopt))
                ++in_use;
            }
            t.facts.limits[key] = {in_use, code, now_secs()};
          }
        }
        walk_notes.push_back(fmt::format("{} at its limit in {}: {}", life_detail::market_word(c.spot), c.region, code));
        // With several regions configured the whole region is left, in both markets. With one
        // region only the refused market is skipped, so the other one can still be tried.
        if (several_regions) excluded_regions.insert(c.region);
        else excluded_spot = c.spot;
        continue;
      }
      // A refusal of another kind, or a failed call, would likely repeat for each pool of the
      // region. With a single region that ends the launch; otherwise the walk moves to the next
      // region.
      if (!several_regions) return fail("{}: launching failed: {}", name, launched.error().to_string());
      walk_notes.push_back(fmt::format("{}: launching failed: {}", c.region, launched.error().to_string()));
      excluded_regions.insert(c.region);
      continue;
    }
    const Ec2Instance& d = *launched;
    const uint64_t now = now_secs();
    Ec2Machine m;
    m.id = d.id;
    m.region = c.region;
    m.instance_type = c.instance_type;
    m.subnet = c.subnet;
    // The zone in the answer is preferred, since the price and the pool entry below are looked up
    // by it.
    m.zone = d.zone.empty() ? c.zone : d.zone;
    m.tenant = tenant;
    m.address = machine_address(f.settings.connect, d);
    // When the settings connect by public address, one is expected even if the answer does not
    // show it yet.
    m.public_address = d.public_ip ? true : f.settings.connect == config::Connect::public_ip;
    m.launched = m.ready_at = m.last_used = m.idle_since = now;
    m.spot = c.spot;
    {
      std::lock_guard g(t.mu);
      t.subnet_zones[c.subnet] = m.zone;
      if (c.spot) t.facts.pools[pool_key(c.instance_type, m.zone)].no_capacity = false;
      m.price_per_hour = hourly_price(f.entry, t.facts, c.spot, c.instance_type, m.zone, c.region);
      t.machines[m.id] = m;
      // Charges for the machine are booked from this moment on.
      open_booking(t.facts, m.id, now);
      t.launched.push_back(now);
      while (t.launched.size() > kMachineTimesKept) t.launched.pop_front();
    }
    std::string next;
    // For the message only: the next candidate of the same market with a known price. A price of 0
    // means unknown and is passed over.
    for (size_t j = i + 1; j < n; ++j)
      if (candidates[j].spot == c.spot && candidates[j].price_per_hour > 0) {
        next = fmt::format("; next {} in {} at ${:.4f}/h", candidates[j].instance_type, candidates[j].zone,
                           candidates[j].price_per_hour);
        break;
      }
    std::string passed;
    if (!walk_notes.empty()) {
      passed = "; passed over: ";
      for (size_t k = 0; k < walk_notes.size(); ++k) passed += (k ? "; " : "") + walk_notes[k];
    }
    note(name, fmt::format("launched {} ({} {} in {}, ${:.4f}/h, start ~{} s, {:.3f} interruptions/h; pool {} of {} in "
                           "{} regions, by expected cost ${:.4f} for {} s of work{}{})",
                           m.id, life_detail::market_word(c.spot), c.instance_type, m.zone, m.price_per_hour, c.start_secs,
                           c.interruptions_per_hour, i + 1, n, distinct.size(), c.expected_cost, work_secs, next,
                           passed));
    return m;
  }
  std::string joined;
  for (size_t k = 0; k < walk_notes.size(); ++k) joined += (k ? "; " : "") + walk_notes[k];
  // Reached when each candidate was refused or skipped; the message carries the reason for each
  // refusal.
  return fail("{}: no capacity now ({})", name, joined);
}

// Makes a table record from what the provider tells of a machine this process did not launch or no
// longer remembers. Both callers hold the table's lock, which guards the facts passed in.
Ec2Machine adopt_machine(const Ec2Fleet& f, const FleetFacts& facts, const Ec2Instance& d,
                         std::string_view region, uint64_t now) {
  Ec2Machine m;
  m.id = d.id;
  m.instance_type = d.instance_type;
  m.subnet = d.subnet;
  m.zone = d.zone;
  m.region = std::string(region);
  // The state codes are 1 running, 2 stopping and 3 stopped; anything else, pending included,
  // becomes 0.
  m.state = d.state == "running" ? 1 : d.state == "stopped" ? 3 : d.state == "stopping" ? 2 : 0;
  m.tenant = life_detail::tag_of(d, "halvorix:tenant");
  const auto tag = life_detail::tag_of(d, "halvorix:launched");
  const auto when = tag ? launched_tag_value(*tag) : std::nullopt;
  // The tag keeps the machine's real age across restarts. A missing or unreadable tag makes it
  // look launched now.
  m.launched = when.value_or(now);
  if (d.state == "running") m.ready_since = now;
  // How long it has been idle is not known, so its idle time starts over at the adoption.
  m.ready_at = m.last_used = m.idle_since = m.stopped_at = now;
  m.address = machine_address(f.settings.connect, d);
  m.public_address = d.public_ip ? true : f.settings.connect == config::Connect::public_ip;
  m.spot = d.spot;
  m.price_per_hour = hourly_price(f.entry, facts, d.spot, d.instance_type, d.zone, region);
  return m;
}

// Lists the backend's machines region by region and brings the table in line. Returns true only if
// each region answered; what the others told is applied all the same.
bool sync_with_provider(const Ec2Fleet& f) {
  auto table = fleet_table(f);
  MachineTable& t = *table;
  const std::string install = install_of(f);
  std::vector<std::string> regions = regions_to_list(f.entry, t);
  {
    std::lock_guard g(t.mu);
    // Regions of machines already in the table are added, so a machine is still followed after its
    // region has left the settings.
    for (const auto& [id, m] : t.machines) regions.push_back(m.region);
  }
  if (regions.empty()) regions.push_back(home_region(f.settings));
  std::sort(regions.begin(), regions.end());
  // unique drops only neighbouring duplicates, hence the sort. Without it a region could be listed
  // twice.
  regions.erase(std::unique(regions.begin(), regions.end()), regions.end());

  // One slot per region, made before the threads start. Each thread writes its own element and the
  // vector does not grow, so no lock is needed.
  std::vector<Result<std::vector<Ec2Instance>>> listed(regions.size(), std::vector<Ec2Instance>{});
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < regions.size(); ++i)
      threads.emplace_back([&, i] {
        // i is captured by value because the loop moves on while the threads run; the rest is by
        // reference and stays alive until the joins.
        listed[i] = describe_instances(api_for_region(f.client, regions[i]),
                                       {{"halvorix:install", install}, {"halvorix:backend", f.name}}, {});
      });
    for (auto& th : threads) th.join();
  }
  bool all = true;
  std::set<std::string> ok_regions, seen;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (!listed[i]) {
      note(f.name, fmt::format("listing its machines in {}: {}", regions[i], listed[i].error().to_string()));
      all = false;
    } else {
      // Only regions that answered can prove a machine absent. Otherwise one failed listing would
      // make its machines look gone.
      ok_regions.insert(regions[i]);
    }
  }
  const uint64_t now = now_secs();
  std::lock_guard g(t.mu);
  for (size_t i = 0; i < regions.size(); ++i) {
    if (!listed[i]) continue;
    for (const Ec2Instance& d : *listed[i]) {
      seen.insert(d.id);
      auto it = t.machines.find(d.id);
      if (it != t.machines.end()) {
        Ec2Machine& m = it->second;
        // Stamped on the change of state only, so repeated syncs do not push the time stopped
        // forward. This has to come before the state is updated below.
        if (d.state == "stopped" && m.state != 3) m.stopped_at = now;
        if (d.state == "running") m.state = 1;
        else if (d.state == "stopped") m.state = 3;
        else if (d.state == "stopping") m.state = 2;
        if (!m.address) m.address = machine_address(f.settings.connect, d);
        if (d.public_ip) m.public_address = true;
      } else {
        Ec2Machine m = adopt_machine(f, t.facts, d, regions[i], now);
        ensure_booking(t.facts, m.id, now);
        note(f.name, fmt::format("adopted {} ({} in {})", m.id, m.instance_type, m.region));
        t.machines[m.id] = std::move(m);
      }
    }
  }
  for (auto it = t.machines.begin(); it != t.machines.end();) {
    Ec2Machine& m = it->second;
    if (!machine_gone(m.region, m.id, m.launched, ok_regions, seen, now)) {
      ++it;
      continue;
    }
    // A held machine stays in the table with its loss recorded, so that its holder can still find
    // it; an earlier reason is kept. One without a holder is dropped together with its bookings.
    if (m.holder) {
      if (!m.loss) m.loss = "gone at the provider";
      ++it;
    } else {
      t.facts.booked.erase(m.id);
      it = t.machines.erase(it);
    }
  }
  t.listed_at = now;
  // Set but not cleared here: one complete listing is enough to let launches go ahead, even if a
  // later sync fails in some region.
  if (all) t.listed_everywhere = true;
  return all;
}

// Looks the machine up in the given region or, without one, in each known region until one reports
// it alive.
Status adopt_by_id(const Ec2Fleet& f, std::string_view id, const std::optional<std::string>& region) {
  auto table = fleet_table(f);
  std::vector<std::string> regions = region ? std::vector<std::string>{*region} : regions_to_list(f.entry, *table);
  if (regions.empty()) regions.push_back(home_region(f.settings));
  for (const std::string& r : regions) {
    // Asked by ID the provider tells ended instances too: those are gone.
    auto found = describe_instances(api_for_region(f.client, r), {}, {std::string(id)});
    if (!found || found->empty() || found->front().state == "terminated" || found->front().state == "shutting-down")
      continue;
    std::lock_guard g(table->mu);
    // An existing record is left alone, since it may hold state, such as its holder, that the
    // provider does not know.
    if (!table->machines.contains(std::string(id))) {
      table->machines[std::string(id)] = adopt_machine(f, table->facts, found->front(), r, now_secs());
      ensure_booking(table->facts, id, now_secs());
    }
    return ok();
  }
  return fail("{}: machine {} is gone", f.name, id);
}

std::vector<std::string> reap_orphans(const Ec2Fleet& f, const std::vector<std::string>& configured) {
  auto table = fleet_table(f);
  std::vector<std::string> regions = regions_to_list(f.entry, *table);
  if (regions.empty()) regions.push_back(home_region(f.settings));
  std::vector<std::string> out;
  for (const std::string& r : regions) {
    const Ec2Api api = api_for_region(f.client, r);
    // Searches by install without the backend tag, because the machines looked for belong to
    // backends other than those with a fleet to list them.
    auto found = describe_instances(api, {{"halvorix:install", install_of(f)}}, {});
    if (!found) continue;
    for (const Ec2Instance& d : *found) {
      const std::string backend = life_detail::tag_of(d, "halvorix:backend").value_or("");
      if (!configured.empty() && std::find(configured.begin(), configured.end(), backend) != configured.end())
        continue;
      if (auto done = ec2_instance_action(api, "terminate-instances", {d.id}); done)
        out.push_back(fmt::format("terminated {} in {}: an orphan of backend `{}`, no longer configured", d.id, r, backend));
      else
        out.push_back(fmt::format("terminating orphan {} failed: {}", d.id, done.error().to_string()));
    }
  }
  return out;
}

// The provider is asked first and the table changed only on success, so a failed stop leaves the
// record as it was and can be tried again.
Status stop_machine(const Ec2Fleet& f, std::string_view id, std::string_view reason) {
  const std::string region = machine_region(f, id);
  if (auto done = ec2_instance_action(api_for_region(f.client, region), "stop-instances", {std::string(id)}); !done) {
    note(f.name, fmt::format("stopping {} ({}) failed: {}", id, reason, done.error().to_string()));
    return done;
  }
  auto t = fleet_table(f);
  {
    std::lock_guard g(t->mu);
    // Idle time is charged while the record still shows the machine as it was before the stop.
    charge_idle(*t, id, now_secs(), "until it was stopped");
    // The lock was free during the provider call, so the record may have been removed in the
    // meantime.
    if (auto it = t->machines.find(std::string(id)); it != t->machines.end()) {
      it->second.state = 3;
      it->second.ready = false;
      it->second.stopped_at = now_secs();
    }
  }
  note(f.name, fmt::format("stopped {}: {}", id, reason));
  return ok();
}

// Ends the machine at the provider, settles its last charges and forgets it. After a failure the
// record stays, so a later pass can try again.
Status terminate_machine(const Ec2Fleet& f, std::string_view id, std::string_view reason) {
  const std::string region = machine_region(f, id);
  if (auto done = ec2_instance_action(api_for_region(f.client, region), "terminate-instances", {std::string(id)}); !done) {
    note(f.name, fmt::format("terminating {} ({}) failed: {}", id, reason, done.error().to_string()));
    return done;
  }
  auto t = fleet_table(f);
  {
    std::lock_guard g(t->mu);
    const uint64_t now = now_secs();
    auto price = t->facts.storage.find(region);
    // 0 stands for a storage price that is not known; the flag passed to charge_disk below tells
    // it so.
    const double per_gb_month = price == t->facts.storage.end() ? 0 : price->second.first;
    // Both charges come before the erasures, since they work from the machine's entry in the
    // table. The facts are saved under the same lock, so the file matches the table at that
    // moment.
    charge_idle(*t, id, now, "until it ended");
    charge_disk(*t, id, now, per_gb_month > 0, std::max(0.0, std::ceil(f.entry.disk_gb)), per_gb_month);
    t->facts.booked.erase(std::string(id));
    t->machines.erase(std::string(id));
    save_fleet_facts(*t);
  }
  std::error_code ec;
  // The error code form is used so that a file that is missing or cannot be removed does not
  // throw; the result is ignored.
  std::filesystem::remove(f.state_dir / "hosts" / std::string(id), ec);
  note(f.name, fmt::format("terminated {}: {}", id, reason));
  return ok();
}

// Runs one upkeep pass and returns the notes gathered since the last one, those of launches and
// background threads included. The order matters: facts and listing come first because the
// decisions rest on them, and the actions run without the lock because each takes it itself.
std::vector<std::string> tend_machines(const Ec2Fleet& f) {
  auto table = fleet_table(f);
  MachineTable& t = *table;
  {
    RefreshContext ctx;
    ctx.backend = f.name;
    ctx.api = f.client;
    ctx.entry = &f.entry;
    ctx.install_id = install_of(f);
    ctx.rtt_probe = f.rtt_probe ? *f.rtt_probe : std::function<std::optional<double>(std::string_view)>(
                                                     [](std::string_view) { return std::optional<double>(); });
    ctx.note = [name = f.name](std::string text) { note(name, std::move(text)); };
    // A clock that reads 0 is passed on as no time at all, so it is not used as a date.
    ctx.clock = []() -> std::optional<uint64_t> {
      const uint64_t n = now_secs();
      return n == 0 ? std::nullopt : std::optional<uint64_t>(n);
    };
    refresh_catalog(ctx, table);
  }
  // The result is not needed: after a partial listing the pass goes on with what the table holds.
  sync_with_provider(f);
  const double disk_gb = f.entry.disk_gb > 0 ? std::ceil(f.entry.disk_gb) : 0;
  std::vector<TendAction> actions;
  // Copies, because the ssh commands below run after the lock is released, when the table's own
  // records may change or vanish.
  std::vector<Ec2Machine> keep;
  {
    std::lock_guard g(t.mu);
    const uint64_t now = now_secs();
    note_exposure(t, now);
    const double start_secs = expected_start_secs(f.entry, table_places(t), t.facts);
    while (!t.asked.empty() && now - std::min(now, t.asked.front()) >= 3600) t.asked.pop_front();
    while (!t.launched.empty() && now - std::min(now, t.launched.front()) >= 3600) t.launched.pop_front();
    cut_at_midnight(t, now, disk_gb);
    actions = decide_actions(t, f.settings, now, 600, start_secs);
  }
  {
    std::lock_guard g(t.mu);
    const uint64_t now = now_secs();
    const double start_secs = expected_start_secs(f.entry, table_places(t), t.facts);
    const uint32_t target = warm_target(f.settings, requests_last_hour(t, now), start_secs);
    const std::vector<std::string> warm = warm_set(t, now, target);
    for (const auto& [id, m] : t.machines) {
      // Only a running machine with an address that has not been lost can be reached over ssh.
      if (m.state != 1 || !m.address || m.loss) continue;
      const bool in_warm = std::find(warm.begin(), warm.end(), id) != warm.end();
      // With idle_shutdown_secs at 300, a machine idle for 300 seconds is still kept and one idle
      // for 301 is not, unless it is held, in use or in the warm set. A machine with a notice does
      // not count as freshly idle.
      const bool fresh_idle = !m.notice && now - std::min(now, m.idle_since) <= f.settings.idle_shutdown_secs;
      if (m.holder || m.runs > 0 || in_warm || fresh_idle) keep.push_back(m);
    }
  }
  // Done before the actions, so that slow launches or stops do not delay the machines that are to
  // stay up.
  touch_deadman_all(keep, [&](const Ec2Machine& m, std::string_view command, std::chrono::seconds limit) {
    (void)ssh_run(f, m, command, "", static_cast<uint64_t>(limit.count()));
  });
  for (const TendAction& a : actions) {
    // Kind 0 stops, kind 1 terminates and any other kind launches count machines. The results are
    // dropped because stop_machine and terminate_machine note their own failures.
    if (a.kind == 0) {
      (void)stop_machine(f, a.id, a.reason);
    } else if (a.kind == 1) {
      (void)terminate_machine(f, a.id, a.reason);
    } else {
      std::optional<Need> size;
      const auto* listed = f.settings.instance_types.list();
      const auto* by_size = f.settings.instance_types.sizes();
      // With neither types nor sizes configured, the memory setting alone picks the type: 3.5
      // becomes 3500000000 bytes, with no demand on vCPUs.
      if ((!listed || listed->empty()) && (!by_size || by_size->empty()))
        size = Need{static_cast<uint64_t>(std::llround(std::max(0.0, f.entry.memory_gb) * 1e9)), 0};
      for (int32_t i = 0; i < a.count; ++i) {
        // A warm machine has no tenant and no job yet, so it may be a spot machine and its work is
        // taken as 0 seconds.
        auto launched = launch_machine(f, std::nullopt, false, size, 0);
        if (!launched) {
          note(f.name, fmt::format("warm pool: {}", launched.error().to_string()));
          // The launch has already tried each candidate it could, so asking again at once would
          // most likely fail the same way.
          break;
        }
        // A machine that never comes up is retired by a later pass.
        std::thread([copy = f, id = launched->id] { (void)bring_up_machine(copy, id); }).detach();
      }
    }
  }
  {
    // Saved once more because the launches above changed the facts after the earlier steps.
    std::lock_guard g(t.mu);
    save_fleet_facts(t);
  }
  for (const std::string& n : capacity_view(f.name, f.entry, now_secs()).notes) note(f.name, n);
  return take_notes(f.name);
}

}  // namespace halvorix::exec
