#include "core/signature_stats.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

namespace halvorix::core {

namespace detail_signature_stats {

using Key = std::pair<std::string, std::string>;

uint64_t add_capped(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::optional<FailureClass> class_of(const Fact& f) {
  if (!f.data.is_object()) return std::nullopt;
  auto it = f.data.find("class");
  if (it == f.data.end() || !it->is_string()) return std::nullopt;
  return base::from_word<FailureClass>(it->get_ref<const std::string&>());
}

std::optional<std::string> text_or_none(const Fact& f, std::string_view key) {
  if (!f.data.is_object()) return std::nullopt;
  auto it = f.data.find(key);
  if (it == f.data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The times at which each (alarm name, subject) was cleared.
std::map<Key, std::vector<uint64_t>> cleared_alarms(const std::vector<Fact>& facts) {
  std::map<Key, std::vector<uint64_t>> out;
  for (const Fact& f : facts)
    if (f.kind == "alarm" && fact_data_str(f, "state") == "cleared")
      out[{fact_data_str(f, "name"), fact_data_str(f, "subject")}].push_back(f.at);
  return out;
}

// Adds to `skip` the stall signatures that repeat an open episode: a stall
// of one (check, subject) counts once until its alarm clears.
void skip_stall_repeats(const std::vector<Fact>& facts, std::set<std::string>& skip) {
  const std::map<Key, std::vector<uint64_t>> cleared = cleared_alarms(facts);
  std::vector<const Fact*> stalls;
  for (const Fact& f : facts)
    if (f.kind == "signature" && fact_data_str(f, "failure") == "stall" && !fact_data_str(f, "subject").empty())
      stalls.push_back(&f);
  std::stable_sort(stalls.begin(), stalls.end(),
                   [](const Fact* a, const Fact* b) { return std::tie(a->at, a->id) < std::tie(b->at, b->id); });
  std::map<Key, uint64_t> open;
  // A fact met again under its id is the same occurrence, not a repeat of
  // its episode: it must not put its own id out of the count.
  std::set<std::string_view> seen;
  for (const Fact* f : stalls) {
    if (!seen.insert(f->id).second) continue;
    Key key{fact_data_str(*f, "check"), fact_data_str(*f, "subject")};
    auto it = open.find(key);
    if (it == open.end()) {
      open.emplace(std::move(key), f->at);
      continue;
    }
    const uint64_t start = it->second;
    bool ended = false;
    if (auto c = cleared.find(it->first); c != cleared.end())
      ended = std::any_of(c->second.begin(), c->second.end(), [&](uint64_t t) { return start <= t && t <= f->at; });
    if (ended) it->second = f->at;
    else skip.insert(f->id);
  }
}

// The latest green verdict of a (repo, branch), and the latest one of
// another change than that one's: enough to find the latest green of any
// change but a given one.
struct Greens {
  std::optional<std::pair<uint64_t, std::string>> best, other;
  void add(uint64_t at, const std::string& change) {
    if (!best || at > best->first) {
      if (best && best->second != change) other = std::move(best);
      best = {{at, change}};
    } else if (change != best->second && (!other || at > other->first)) {
      other = {{at, change}};
    }
  }
  // The latest green of a change other than `change`.
  std::optional<uint64_t> latest_besides(const std::string& change) const {
    if (best && best->second != change) return best->first;
    if (other) return other->first;
    return std::nullopt;
  }
};

// The ids of red signatures whose change was judged on a branch into which
// another change went green strictly later.
std::set<std::string> caught_reds(const std::vector<Fact>& facts) {
  std::map<Key, std::string> branch_of;  // (repo, change) -> branch of its first verdict
  std::map<Key, Greens> greens;          // (repo, branch)
  for (const Fact& f : facts) {
    if (f.kind != "verdict") continue;
    const std::string branch = fact_data_str(f, "branch");
    branch_of.try_emplace({f.repo, f.change}, branch);
    if (fact_data_str(f, "result") == "green") greens[{f.repo, branch}].add(f.at, f.change);
  }
  std::set<std::string> out;
  for (const Fact& f : facts) {
    if (f.kind != "signature" || fact_data_str(f, "failure") != "red") continue;
    auto b = branch_of.find({f.repo, f.change});
    if (b == branch_of.end() || b->second.empty()) continue;
    auto g = greens.find({f.repo, b->second});
    if (g == greens.end()) continue;
    if (auto latest = g->second.latest_besides(f.change); latest && *latest > f.at) out.insert(f.id);
  }
  return out;
}

void count_signature(const Fact& f, SignatureStats& s, bool caught, const std::string& fingerprint) {
  s.failure_class = class_of(f);
  const std::string fix = fact_data_str(f, "fix");
  s.fix = fix;
  s.line = text_or_none(f, "line");
  s.occurrences = add_capped(s.occurrences, 1);
  const uint64_t m = fact_data_u64(f, "minutes_lost").value_or(0);
  s.minutes_lost = add_capped(s.minutes_lost, m);

  const bool yours = !s.failure_class || *s.failure_class == FailureClass::yours;
  const bool plain_red = fact_data_str(f, "failure") == "red" && yours && fix == "none";
  if (plain_red && fingerprint != "standing-red-on-target" && !fingerprint.starts_with("flaky:")) {
    if (caught) s.minutes_caught = add_capped(s.minutes_caught, m);
    else s.minutes_open = add_capped(s.minutes_open, m);
  } else {
    s.minutes_wasted = add_capped(s.minutes_wasted, m);
    if (fix == "none") s.minutes_avoidable = add_capped(s.minutes_avoidable, m);
  }

  if (!f.change.empty()) s.changes.insert(f.change);
  if (s.samples.size() < 3) {
    std::string sample = fact_data_str(f, "sample");
    if (!sample.empty()) s.samples.push_back(std::move(sample));
  }
}

}  // namespace detail_signature_stats

std::map<std::string, SignatureStats> signature_stats(const std::vector<Fact>& facts) {
  using namespace detail_signature_stats;
  std::set<std::string> skip;
  skip_stall_repeats(facts, skip);
  const std::set<std::string> caught = caught_reds(facts);

  std::map<std::string, SignatureStats> out;
  for (const Fact& f : facts) {
    if (!skip.insert(f.id).second) continue;
    if (f.kind == "fix_feedback") {
      SignatureStats& s = out[fact_data_str(f, "signature")];
      const std::string verdict = fact_data_str(f, "verdict");
      if (verdict == "right") s.right = add_capped(s.right, 1);
      else if (verdict == "wrong") s.wrong = add_capped(s.wrong, 1);
    } else if (f.kind == "signature") {
      const std::string fingerprint = fact_data_str(f, "fingerprint");
      count_signature(f, out[fingerprint], caught.contains(f.id), fingerprint);
    }
  }
  std::erase_if(out, [](const auto& entry) { return entry.second.occurrences == 0; });
  return out;
}

}  // namespace halvorix::core
