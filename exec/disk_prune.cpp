#include "exec/disk_prune.hpp"
#include "exec/this_machine.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "base/utf8.hpp"
#include "bound/guarded.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"
#include "exec/disk_readings.hpp"
#include "exec/list_builders.hpp"
#include "exec/machine_script.hpp"
#include "exec/shell_quote.hpp"
#include "exec/tenant_rooms.hpp"

namespace halvorix::exec {

namespace detail_disk_prune {

// Taken inside the run tables' lock.
constexpr bound::LockLevel kPruningLevel = 64610;

// The paths a prune handles now: two prunes never remove the same path.
bound::Guarded<std::set<std::string>>& pruning() {
  static auto* p = new bound::Guarded<std::set<std::string>>(kPruningLevel);  // lives as long as the process
  return *p;
}

// The slot directories' glob: right under a tenant's room, else a tenant's
// directory below the work dir (the layout of `base_slot_dir`).
std::string glob_of(const MachineBackend& m) { return m.slots_in_room() ? "\"$W\"/*" : "\"$W\"/*/*"; }

// Whether removing `candidate` takes `dir` with it, or lies inside it.
bool overlaps(std::string_view candidate, std::string_view dir) {
  if (candidate.empty() || dir.empty()) return false;
  const auto within = [](std::string_view inner, std::string_view outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return candidate == dir || within(dir, candidate) || within(candidate, dir);
}

std::string trimmed(std::string_view s) { return std::string(base::trim_unicode_space(s)); }

bool has_line(std::string_view output, std::string_view want) {
  for (std::string_view line : core::output_lines(output, true))
    if (line == want) return true;
  return false;
}

struct Want {
  std::string dir;
  uint64_t bytes = 0;
};
uint64_t want_kib(const Want& w) { return (w.bytes + 1023) / 1024; }

struct NeedReading {
  uint64_t need = 0, own = 0, others = 0, free = 0;
  bool over = false;
};

std::string need_script(const MachineBackend& m, std::string_view keep, const std::vector<Want>& wants,
                        uint64_t total) {
  const std::string k = keep.empty() ? std::string("''") : shell_quote(keep);
  const std::string g = glob_of(m);
  std::string s = prune_head(m);
  s += fmt::format("KEEP={}\n", k);
  if (!keep.empty()) s += fmt::format("mkdir -p \"$W\" {0} && touch {0}.halvorix-lease\n", k);
  s += "OWN=0; OTHERS=0; NEED=0\n";
  s += "want() { s=$(du -sk \"${1}\" 2>/dev/null | awk -v f=1 '{ print $f }'); s=${s:-0}; o=$(( ${2} - s )); [ \"$o\" -lt 0 ] "
       "&& o=0; if [ \"${1}\" = \"$KEEP\" ]; then OWN=$s; else OTHERS=$(( OTHERS + o )); fi; NEED=$(( NEED + o )); }\n";
  if (std::any_of(wants.begin(), wants.end(), [](const Want& w) { return w.bytes > 0; })) {
    s += fmt::format("if [ \"$(avail)\" -lt {} ]; then\n", total);
    for (const Want& w : wants)
      if (w.bytes > 0) s += fmt::format("  want {} {}\n", shell_quote(w.dir), want_kib(w));
    s += "fi\n";
  }
  s += "echo \"need $NEED $OWN $OTHERS\"\n";
  s += "# What an interrupted prune left.\n";
  s += fmt::format(
      "for g in {0}.halvorix-trash.* {0}/target.halvorix-trash.* {0}/.git/halvorix-targets/*.halvorix-trash.* "
      "\"$W\"/.cache/build/*/*/*/*.halvorix-trash.* \"$W\"/.tools/*/*.halvorix-trash.*; do\n",
      g);
  s += "  [ -e \"$g\" ] && rm -rf \"$g\" 2>/dev/null\n";
  s += "done\n";
  s += "over && echo over\n";
  s += "echo \"free $(avail)\"\n";
  return s;
}

Result<NeedReading> need_check(const MachineBackend& m, std::string_view keep, const std::vector<Want>& wants,
                               uint64_t total) {
  HX_ASSIGN(RunResult r, run_script_on_machine(m, need_script(m, keep, wants, total), 1800, seam::new_cancel()));
  NeedReading n;
  for (std::string_view line : core::output_lines(r.output, true)) {
    if (!line.starts_with("need ")) continue;
    const auto words = base::unicode_words(line.substr(5));
    if (words.size() != 3) continue;
    const auto a = read_u64(words[0]), b = read_u64(words[1]), c = read_u64(words[2]);
    if (!a || !b || !c) continue;
    n.need = *a;
    n.own = *b;
    n.others = *c;
    break;
  }
  HX_ASSIGN(n.free, no_disk_reading(m.name, free_reading(r.output), r.output));
  n.over = has_line(r.output, "over");
  return n;
}

std::string listing_script(const MachineBackend& m, std::string_view keep) {
  const std::string g = glob_of(m);
  std::string s = prune_head(m);
  s += fmt::format("KEEP={}\n", keep.empty() ? std::string("''") : shell_quote(keep));
  s += "mt() { date -r \"${1}\" +%s 2>/dev/null || echo 0; }\n";
  s += "newest() { n=0; for f in \"$@\"; do [ -e \"$f\" ] || continue; m=$(mt \"$f\"); [ \"$m\" -gt \"$n\" ] && n=$m; done; "
       "echo \"$n\"; }\n";
  s += "T='\t'\n";
  s += "NL='\n'\n";
  s += fmt::format("for t in {0}/target {0}/.git/halvorix-targets/*; do\n", g);
  s += "  [ -d \"$t\" ] || continue\n";
  s += "  # A check names dirs in its own checkout: one named with a newline or a tab could forge a line.\n";
  s += "  case \"$t\" in *\"$NL\"*|*\"$T\"*) continue;; esac\n";
  s += "  case \"$t\" in *.halvorix-trash.*|*.artifacts/*) continue;; esac\n";
  s += "  case \"$t\" in */target) d=\"${t%/target}\";; *) d=\"${t%/.git/halvorix-targets/*}\";; esac\n";
  s += "  echo \"build$T$(newest \"$t\" \"$d.halvorix-used\" \"$d.halvorix-lease\")$T$d$T$t\"\n";
  s += "done\n";
  s += "for t in \"$W\"/.cache/build/*/*/*/* \"$W\"/.cache/build/*/*/*/landed/* \"$W\"/.cache/build/*/*/*/stage/* "
       "\"$W\"/.tools/*/*; do\n";
  s += "  [ -d \"$t\" ] || continue\n";
  s += "  case \"$t\" in *\"$NL\"*|*\"$T\"*) continue;; esac\n";
  s += "  # Halvorix's own tools dir, on every check's PATH, is never pruned.\n";
  s += "  case \"$t\" in \"$W\"/.tools/bin|\"$W\"/.tools/bin/*|*.halvorix-trash.*) continue;; esac\n";
  s += "  # A repo's promoted layers and stages go one by one, never whole.\n";
  s += "  case \"$t\" in \"$W\"/.cache/build/*/landed|\"$W\"/.cache/build/*/stage) continue;; esac\n";
  s += "  echo \"cache$T$(newest \"$t\")$T$t$T$t\"\n";
  s += "done\n";
  s += "# Whole work dirs no job holds: a checkout is kept between jobs as well as its build.\n";
  s += fmt::format("for d in {}; do\n", g);
  s += "  [ -d \"$d\" ] || continue\n";
  s += "  case \"$d\" in *\"$NL\"*|*\"$T\"*|*.halvorix-*) continue;; esac\n";
  s += "  [ \"$d\" = \"$KEEP\" ] && continue\n";
  s += "  echo \"dir$T$(newest \"$d\" \"$d.halvorix-used\" \"$d.halvorix-lease\")$T$d$T$d\"\n";
  s += "done\n";
  s += "echo \"free $(avail)\"\n";
  return s;
}

std::string removal_script(const PruneCandidate& c) {
  const std::string d = shell_quote(c.dir), p = shell_quote(c.path);
  const std::string r = c.kind == PruneKind::dir ? fmt::format(" && rm -f {0}.halvorix-used {0}.halvorix-oom", d) : "";
  std::string s = "cd / || exit 97\n";
  s += "fresh() { [ -n \"$(find \"${1}\" -maxdepth 0 -mmin -360 2>/dev/null)\" ]; }\n";
  s += fmt::format("if fresh {0}.halvorix-lease || fresh {0}/.halvorix-busy; then echo held; exit 0; fi\n", d);
  s += fmt::format("[ -e {0} ] && mv {0} {0}.halvorix-trash.$${1} && echo \"moved $$\"\n", p, r);
  return s;
}

std::string freeing_script(const MachineBackend& m, const PruneCandidate& c, std::string_view pid) {
  const std::string t = shell_quote(fmt::format("{}.halvorix-trash.{}", c.path, pid));
  std::string s = prune_head(m);
  s += fmt::format("k=$(du -sk {} 2>/dev/null | awk -v f=1 '{{ print $f }}')\n", t);
  s += fmt::format("rm -rf {}\n", t);
  s += "echo \"freed ${k:-0}\"\n";
  s += "over && echo over\n";
  s += "echo \"free $(avail)\"\n";
  return s;
}

std::string own_build_script(const MachineBackend& m, std::string_view keep) {
  std::string s = prune_head(m);
  s += fmt::format("KEEP={}\n", shell_quote(keep));
  s += "if over; then\n";
  s += "  for t in \"$KEEP/target\" \"$KEEP\"/.git/halvorix-targets/*; do\n";
  s += "    [ -d \"$t\" ] || continue\n";
  s += "    k=$(du -sk \"$t\" 2>/dev/null | awk -v f=1 '{ print $f }')\n";
  s += "    rm -rf \"$t\" && echo \"pruned $t\" && echo \"freed ${k:-0}\"\n";
  s += "  done\n";
  s += "fi\n";
  s += "echo \"free $(avail)\"\n";
  return s;
}

// The pid of a "moved {N}" line.
std::optional<std::string> moved_pid(std::string_view output) {
  for (std::string_view line : core::output_lines(output, true)) {
    if (!line.starts_with("moved ")) continue;
    std::string_view n = base::trim_unicode_space(line.substr(6));
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos) return std::string(n);
  }
  return std::nullopt;
}

// The reserved work dirs of the runs the job queue expects on the machine.
std::set<std::string> reserved_dirs(const MachineBackend& m, std::string_view keep, const std::vector<std::string>& held) {
  std::set<std::string> out;
  std::string root = m.entry.workdir;
  for (const auto& [key, n] : expected_runs_by_repo()) {
    const size_t slash = key.find('/');
    if (slash == std::string::npos) continue;
    const std::string tenant = key.substr(0, slash);
    std::string repo;
    for (char c : key.substr(slash + 1)) repo += c == '/' ? std::string("__") : std::string(1, c);
    std::string base;
    if (m.slots_in_room()) {
      if (m.entry.bound_tenant && tenant != *m.entry.bound_tenant) continue;
      base = fmt::format("{}/{}", root, repo);
    } else {
      base = fmt::format("{}/{}/{}", root, tenant, repo);
    }
    unique_names(base, 1, held, keep, n, out);
  }
  return out;
}

}  // namespace detail_disk_prune

namespace detail_disk_prune {

// The output's lines: split at line feeds, one carriage return before a feed
// dropped, a last piece without a feed kept; not trimmed.
std::vector<std::string_view> listing_lines(std::string_view output) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < output.size()) {
    const size_t nl = output.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(output.substr(at));
      break;
    }
    std::string_view line = output.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    at = nl + 1;
  }
  return out;
}

std::vector<std::string_view> tab_fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  return f;
}

// A "free {kib}" line's number, or none.
std::optional<uint64_t> free_of(std::string_view line) {
  if (!line.starts_with("free ")) return std::nullopt;
  return read_u64(base::trim_unicode_space(line.substr(5)));
}

// A whole work dir below the root: one or two parts, none empty, hidden or
// one of the program's own.
bool plain_work_dir(std::string_view rest) {
  size_t parts = 0;
  size_t at = 0;
  for (;;) {
    const size_t slash = rest.find('/', at);
    const std::string_view part = rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part.starts_with('.') || part.find(".halvorix-") != std::string_view::npos) return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts <= 2;
}

bool of_its_shape(PruneKind kind, std::string_view dir, std::string_view path, std::string_view root) {
  if (!dir.starts_with(root) || !path.starts_with(root)) return false;
  const std::string_view rest = path.substr(root.size());
  switch (kind) {
    case PruneKind::cache:
      return dir == path && (rest.starts_with(".cache/build/") || rest.starts_with(".tools/"));
    case PruneKind::dir:
      return dir == path && plain_work_dir(rest);
    case PruneKind::build: {
      if (!path.starts_with(dir)) return false;
      const std::string_view tail = path.substr(dir.size());
      if (tail == "/target") return true;
      constexpr std::string_view kTargets = "/.git/halvorix-targets/";
      if (!tail.starts_with(kTargets)) return false;
      const std::string_view name = tail.substr(kTargets.size());
      return !name.empty() && name.find('/') == std::string_view::npos;
    }
  }
  return false;
}

}  // namespace detail_disk_prune

PruneListing read_prune_listing(std::string_view output, std::string_view root) {
  using namespace detail_disk_prune;
  PruneListing out;
  for (std::string_view line : listing_lines(output)) {
    const std::vector<std::string_view> f = tab_fields(line);
    std::optional<PruneKind> kind;
    if (f.size() == 4) {
      if (f[0] == "build") kind = PruneKind::build;
      else if (f[0] == "cache") kind = PruneKind::cache;
      else if (f[0] == "dir") kind = PruneKind::dir;
    }
    if (!kind) {
      if (auto free = free_of(line)) out.free = *free;
      continue;
    }
    if (!of_its_shape(*kind, f[2], f[3], root)) {
      ++out.dropped;
      continue;
    }
    PruneCandidate c;
    c.kind = *kind;
    c.newest = read_u64(base::trim_unicode_space(f[1])).value_or(0);
    c.dir = std::string(f[2]);
    c.path = std::string(f[3]);
    out.candidates.push_back(std::move(c));
  }
  return out;
}

std::optional<uint64_t> read_free_kib(std::string_view output) {
  for (std::string_view line : detail_disk_prune::listing_lines(output))
    if (auto free = detail_disk_prune::free_of(line)) return free;
  return std::nullopt;
}

std::string pruned_summary(std::string_view root, const std::vector<std::pair<std::string, uint64_t>>& pruned) {
  if (pruned.empty()) return {};
  uint64_t bytes = 0;
  std::vector<std::string> shown;
  for (const auto& [path, b] : pruned) {
    bytes = b > UINT64_MAX - bytes ? UINT64_MAX : bytes + b;
    std::string_view p = path;
    if (p.starts_with(root)) p.remove_prefix(root.size());
    while (p.starts_with('/')) p.remove_prefix(1);
    shown.emplace_back(p);
  }
  return fmt::format("; pruned {} ({} freed): {}", pruned.size(), disk_size_text(bytes), core::joined(shown, ", "));
}

namespace detail_disk_prune {

// Plain leaf locks: each table is taken alone, for one operation.
bound::Guarded<std::map<std::string, uint32_t>>& running_table() {
  static auto* t = new bound::Guarded<std::map<std::string, uint32_t>>(bound::leaf_lock_level);  // lives as long as the process
  return *t;
}

bound::Guarded<std::map<std::string, uint64_t, std::less<>>>& peak_table() {
  static auto* t = new bound::Guarded<std::map<std::string, uint64_t, std::less<>>>(bound::leaf_lock_level);  // lives as long as the process
  return *t;
}

}  // namespace detail_disk_prune

void publish_running_jobs(std::string_view tenant, const std::map<std::string, uint32_t>& counts) {
  const std::string prefix = fmt::format("{}/", tenant);
  auto t = detail_disk_prune::running_table().lock();
  for (auto it = t->lower_bound(prefix); it != t->end() && it->first.starts_with(prefix);) it = t->erase(it);
  for (const auto& [key, n] : counts)
    if (n > 0) (*t)[prefix + key] = n;
}

std::map<std::string, uint32_t> running_jobs() { return *detail_disk_prune::running_table().lock(); }

void note_dir_peak(std::string_view key, uint64_t bytes) {
  auto t = detail_disk_prune::peak_table().lock();
  auto it = t->find(key);
  if (it == t->end()) t->emplace(std::string(key), bytes);
  else it->second = std::max(it->second, bytes);
}

uint64_t dir_peak(std::string_view key) {
  auto t = detail_disk_prune::peak_table().lock();
  auto it = t->find(key);
  return it == t->end() ? 0 : it->second;
}

std::string prune_head(const MachineBackend& m) {
  std::string s = fmt::format("W={}; CAP={}\n", shell_quote(m.entry.workdir), disk_cap_kib(m.entry));
  s += "cd / || exit 97\n";
  s += "avail() { df -Pk \"$W\" | awk -v f=4 'NR==2 { print $f }'; }\n";
  s += "size() { du -sk \"$W\" 2>/dev/null | awk -v f=1 '{ print $f }'; }\n";
  s += "over() { [ \"$CAP\" -gt 0 ] && [ \"$(size)\" -gt \"$CAP\" ]; }\n";
  s += "fresh() { [ -n \"$(find \"${1}\" -maxdepth 0 -mmin -360 2>/dev/null)\" ]; }\n";
  return s;
}

uint64_t work_dir_want(const MachineBackend& m, std::string_view dir) {
  const std::string key = m.machine_key();
  {
    auto needs = machine_tables().slot_disk_need.lock();
    auto it = needs->find(SlotKey{key, std::string(dir)});
    if (it != needs->end() && it->second != 0) return it->second;
  }
  return default_work_dir_bytes(key);
}

Result<std::optional<std::string>> prune_machine_disk(const MachineBackend& m, std::string_view keep) {
  using namespace detail_disk_prune;
  const std::string key = m.machine_key();
  // 1. The wants, the job's own first; split by the tenant of their dir.
  const std::vector<std::string> held = m.machine_runs_of();
  std::vector<Want> wants;
  if (!keep.empty()) wants.push_back(Want{std::string(keep), work_dir_want(m, keep)});
  for (const std::string& d : held)
    if (d != keep) wants.push_back(Want{d, work_dir_want(m, d)});
  uint64_t total = 0;
  for (const Want& w : wants) total += want_kib(w);
  std::vector<Want> mine;
  std::map<std::string, std::vector<Want>> theirs;
  for (const Want& w : wants) {
    const auto t = tenant_of_room_dir(m.entry, w.dir);
    if (!t || t == m.entry.bound_tenant) mine.push_back(w);
    else theirs[*t].push_back(w);
  }

  // 2, 3. What the work there still lacks, in this room and the others.
  HX_ASSIGN(NeedReading own, need_check(m, keep, mine, total));
  uint64_t need = own.need, others = own.others, free = own.free;
  bool over = own.over;
  for (const auto& [tenant, list] : theirs) {
    uint64_t kib = 0;
    for (const Want& w : list) kib += want_kib(w);
    std::optional<NeedReading> r;
    if (auto bound = machine_for_tenant(m, tenant))
      if (auto got = need_check(*bound, "", list, total)) r = *got;
    const uint64_t add = r ? r->need : kib;
    need += add;
    others += add;
  }

  auto is_short = [&] { return free == 0 || free < need; };
  std::set<std::string> kept;
  std::vector<std::pair<std::string, uint64_t>> removals;
  if (is_short() || over) {
    // 5. The candidates of this room, and of the others' when short.
    struct Listed {
      const MachineBackend* machine;
      PruneCandidate c;
      bool reserved = false;
    };
    std::vector<MachineBackend> rooms;
    if (is_short()) {
      const RoomScriptRunner run = [&m](const std::string& script, uint64_t limit) -> Result<RoomScriptRun> {
        HX_ASSIGN(RunResult r, run_script_on_machine(m, script, limit, seam::new_cancel()));
        return RoomScriptRun{r.exited, r.code, r.output};
      };
      rooms = list_tenant_rooms(m, run);
    }
    std::vector<Listed> listed;
    for (size_t i = 0; i <= rooms.size(); ++i) {
      const MachineBackend& room = i == 0 ? m : rooms[i - 1];
      auto ran = run_script_on_machine(room, listing_script(room, keep), 1800, seam::new_cancel());
      std::optional<PruneListing> l;
      if (ran) l = read_prune_listing(ran->output, fmt::format("{}/", room.entry.workdir));
      if (i == 0) {
        if (!ran) return fail(std::move(ran.error()));
        if (!l->free) return fail("{}", no_disk_reading_text(m.name, ran->output));
      } else if (!ran || !l->free) {
        fmt::print(stderr, "disk: {}: another tenant's dir unread: {}\n", room.name,
                   ran ? fmt::format("no disk reading: {}", trimmed(ran->output)) : ran.error().to_string());
        continue;
      }
      if (l->dropped)
        fmt::print(stderr, "disk: {}: {} listed candidate(s) not of the listing's shapes dropped\n", room.name,
                   l->dropped);
      // 6. The dirs of runs the queue expects here are reserved.
      const std::set<std::string> reserved = reserved_dirs(room, keep, held);
      for (PruneCandidate& c : l->candidates) {
        const bool r = reserved.contains(c.dir);
        listed.push_back(Listed{&room, std::move(c), r});
      }
    }
    // 7. Builds before whole dirs before caches, oldest first; reserved last.
    auto rank = [](PruneKind k) { return k == PruneKind::build ? 0 : k == PruneKind::dir ? 1 : 2; };
    std::stable_sort(listed.begin(), listed.end(), [&](const Listed& a, const Listed& b) {
      if (a.reserved != b.reserved) return !a.reserved;
      if (rank(a.c.kind) != rank(b.c.kind)) return rank(a.c.kind) < rank(b.c.kind);
      return a.c.newest < b.c.newest;
    });

    // 8. Prune while short.
    for (const Listed& item : listed) {
      if (!is_short()) break;
      const PruneCandidate& c = item.c;
      const bool ours = item.machine == &m;
      // Nothing that holds, or lies in, this job's dir or a running job's.
      if (overlaps(c.dir, keep)) continue;
      {
        auto runs = machine_tables().runs.lock();
        bool in_use = false;
        for (const auto& [k, list] : *runs)
          for (const std::string& held_dir : list) in_use = in_use || overlaps(c.dir, held_dir);
        if (in_use) {
          if (c.kind != PruneKind::dir) kept.insert(c.dir);
          continue;
        }
        if (!pruning().lock()->insert(c.path).second) continue;
      }
      auto moved = run_script_on_machine(*item.machine, removal_script(c), 300, seam::new_cancel());
      pruning().lock()->erase(c.path);
      if (!moved) return fail(std::move(moved.error()));
      if (has_line(moved->output, "held")) {
        if (c.kind != PruneKind::dir) kept.insert(c.dir);
        continue;
      }
      const auto pid = moved_pid(moved->output);
      if (!pid) continue;
      HX_ASSIGN(RunResult freed, run_script_on_machine(*item.machine, freeing_script(*item.machine, c, *pid), 1800,
                                                       seam::new_cancel()));
      fmt::print(stderr, "disk: {}: pruned {}, no job holds it\n", m.name, c.path);
      const std::string entry = ours ? c.path : std::string("another tenant's work");
      const uint64_t bytes = freed_in_output(freed.output);
      note_freed(item.machine->machine_key(), entry, bytes);
      removals.emplace_back(entry, bytes);
      if (auto f = free_reading(freed.output)) {
        free = *f;
        if (ours) over = has_line(freed.output, "over");
      }
    }
  }

  // 9. Over the cap: this job's own build goes.
  if (over && !keep.empty()) {
    HX_ASSIGN(RunResult r, run_script_on_machine(m, own_build_script(m, keep), 1800, seam::new_cancel()));
    for (std::string_view line : core::output_lines(r.output, true))
      if (line.starts_with("pruned ")) fmt::print(stderr, "disk: {}: pruned {}, this job's own build\n", m.name, line.substr(7));
    note_prune_output(key, r.output);
    HX_ASSIGN(free, no_disk_reading(m.name, free_reading(r.output), r.output));
  }

  // 10. The answer.
  if (free > 0 && need <= free) {
    machine_tables().free_disk.lock()->erase(key);
    return std::optional<std::string>();
  }
  const uint64_t room = free + own.own > others ? free + own.own - others : 0;
  machine_tables().free_disk.lock()->insert_or_assign(key, kib_bytes(room));
  const std::string kept_text = kept.empty() ? "" : fmt::format("; the builds of {} running jobs are kept", kept.size());
  std::string pruned = pruned_summary(fmt::format("{}/", m.entry.workdir), removals);
  if (pruned.empty()) pruned = "; nothing more could be pruned";
  if (need == 0) return std::optional<std::string>(fmt::format("{} has no disk free{}{}", m.name, kept_text, pruned));
  const uint64_t me = need > others ? need - others : 0;
  return std::optional<std::string>(fmt::format(
      "{} has {} of disk free, and the work there needs {}: {} more for this job's work dir, {} more for the {} running "
      "there{}{}",
      m.name, disk_size_text(kib_bytes(free)), disk_size_text(kib_bytes(need)), disk_size_text(kib_bytes(me)),
      disk_size_text(kib_bytes(others)), wants.empty() ? 0 : wants.size() - 1, kept_text, pruned));
}

}  // namespace halvorix::exec
