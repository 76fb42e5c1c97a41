/*
 * Turns parsed EC2 answers and the text output of runs into plain values for callers to use. The
 * answer walks go down fixed element paths with text_at and items_at, which read a missing element
 * as empty text or an empty list, so a sparse answer gives fewer or emptier records and no error.
 * The line scanners pass a lambda to each_line, and lines that do not fit their pattern are
 * dropped. Only the run names keep state between calls: a counter and a set, both guarded by
 * names_lock.
 */
#include "exec/adapters/ec2_scan.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/redact.hpp"

namespace halvorix::exec {

namespace detail_ec2_scan {

std::string text_at(const XmlElement& e, std::string_view path) {
  const XmlElement* f = xml_find_path(e, path);
  return f ? f->text : std::string();
}

// The result holds pointers and not copies, so the parsed answer has to stay alive while they are
// used.
std::vector<const XmlElement*> items_at(const XmlElement& e, std::string_view path) {
  const XmlElement* f = xml_find_path(e, path);
  return f ? xml_items(f->children) : std::vector<const XmlElement*>{};
}

template <class F>
void each_line(std::string_view text, F f) {
  // An empty line in the middle is passed on, but a final newline does not add one: "a\n\nb\n"
  // gives "a", "" and "b". The views point into the caller's text, so f must copy what it wants to
  // keep.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    const size_t from = i;
    while (i < s.size() && !space(s[i])) ++i;
    // Runs of spaces count as one separator, and trailing space leaves i equal to from, so no
    // empty word is ever added.
    if (i > from) out.push_back(s.substr(from, i - from));
  }
  return out;
}

std::mutex names_lock;
uint64_t names_made = 0;
// Hold names_lock for as long as the returned reference is in use; the function itself takes no
// lock. The counter above follows the same rule.
std::set<std::string>& names() {
  static std::set<std::string> n;
  return n;
}

}  // namespace detail_ec2_scan

std::vector<Ec2Instance> instances_of_answer(const std::vector<XmlElement>& pages) {
  std::vector<Ec2Instance> out;
  for (const XmlElement& page : pages)
    for (const XmlElement* r : detail_ec2_scan::items_at(page, "reservationSet"))
      for (const XmlElement* i : detail_ec2_scan::items_at(*r, "instancesSet")) out.push_back(instance_from_xml(*i));
  return out;
}

std::vector<InstanceTypeInfo> instance_types_of_answer(const std::vector<XmlElement>& pages) {
  std::vector<InstanceTypeInfo> out;
  for (const XmlElement& page : pages)
    for (const XmlElement* i : detail_ec2_scan::items_at(page, "instanceTypeSet"))
      if (auto info = instance_type_from_xml(*i)) out.push_back(std::move(*info));
  return out;
}

std::vector<Subnet> subnets_of_answer(const XmlElement& answer) {
  using detail_ec2_scan::text_at;
  std::vector<Subnet> out;
  for (const XmlElement* i : detail_ec2_scan::items_at(answer, "subnetSet"))
    out.push_back({text_at(*i, "subnetId"), text_at(*i, "availabilityZone"), text_at(*i, "vpcId")});
  return out;
}

std::vector<std::pair<std::string, std::string>> tags_of(const XmlElement& tag_set) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const XmlElement* i : xml_items(tag_set.children))
    out.emplace_back(detail_ec2_scan::text_at(*i, "key"), detail_ec2_scan::text_at(*i, "value"));
  return out;
}

std::vector<std::string> ssh_sources(const XmlElement& ip_permissions) {
  std::vector<std::string> out;
  for (const XmlElement* perm : xml_items(ip_permissions.children)) {
    // The comparison is on text, so a permission without a fromPort reads as "" and is passed
    // over.
    if (detail_ec2_scan::text_at(*perm, "fromPort") != "22") continue;
    for (const XmlElement* range : detail_ec2_scan::items_at(*perm, "ipRanges"))
      if (const XmlElement* cidr = xml_find_path(*range, "cidrIp"); cidr && !cidr->text.empty()) out.push_back(cidr->text);
  }
  return out;
}

std::vector<std::pair<std::string, Ec2Instance>> instances_by_region(std::string_view region,
                                                                     std::vector<Ec2Instance> instances) {
  std::vector<std::pair<std::string, Ec2Instance>> out;
  for (Ec2Instance& i : instances) out.emplace_back(std::string(region), std::move(i));
  return out;
}

std::vector<Dated<uint32_t>> known_sizes(const FleetFacts& facts) {
  std::vector<Dated<uint32_t>> out;
  for (const auto& [type, v] : facts.vcpus) out.push_back(v);
  return out;
}

// The list is taken by value so that the chosen candidate can be moved out of it without touching
// the caller's copy.
std::optional<PoolCandidate> first_spot_candidate(std::vector<PoolCandidate> candidates) {
  for (PoolCandidate& c : candidates)
    if (c.spot) return std::move(c);
  return std::nullopt;
}

std::optional<PoolCandidate> first_candidate_of_market(std::vector<PoolCandidate> candidates, Ec2Market market) {
  for (PoolCandidate& c : candidates)
    if (c.spot == (market == Ec2Market::spot)) return std::move(c);
  return std::nullopt;
}

std::vector<std::string> excluded_commits(std::string_view text) {
  std::vector<std::string> out;
  detail_ec2_scan::each_line(text, [&](std::string_view line) {
    const auto w = detail_ec2_scan::words(line);
    // The second word decides: "1f3a commit 210" gives "^1f3a", the form in which git is told to
    // leave out a commit and its ancestors, while "9c02 tree 40" is dropped.
    if (w.size() >= 2 && w[1] == "commit") out.push_back(fmt::format("^{}", w[0]));
  });
  return out;
}

std::vector<std::string> missing_outputs(std::string_view text) {
  constexpr std::string_view kMark = "halvorix-missing-output ";
  std::vector<std::string> out;
  detail_ec2_scan::each_line(text, [&](std::string_view line) {
    if (line.starts_with(kMark)) out.emplace_back(detail_ec2_scan::trim(line.substr(kMark.size())));
  });
  return out;
}

std::vector<std::string> reaped_processes(std::string_view text) {
  std::vector<std::string> out;
  detail_ec2_scan::each_line(text, [&](std::string_view line) {
    const std::string_view t = detail_ec2_scan::trim(line);
    if (!t.starts_with("reaped")) return;
    // The 6 skips the length of "reaped", so "reaped 12 34" gives "12" and "34", and a bare
    // "reaped" gives nothing.
    for (std::string_view w : detail_ec2_scan::words(t.substr(6))) out.emplace_back(w);
  });
  return out;
}

std::vector<std::string> path_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string run;
  for (char ch : text) {
    // Bytes of 0x80 and above fail each range test, so a UTF-8 letter outside ASCII splits a token
    // just as a space does.
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-' || c == '/';
    if (keep) {
      run += ch;
    } else if (!run.empty()) {
      out.push_back(std::move(run));
      // A moved-from string has no specified content, so it is cleared before the next token is
      // gathered in it.
      run.clear();
    }
  }
  if (!run.empty()) out.push_back(std::move(run));
  return out;
}

uint64_t keyed_size(std::string_view text, std::string_view key) {
  std::optional<uint64_t> found;
  detail_ec2_scan::each_line(text, [&](std::string_view line) {
    // each_line cannot be stopped early, so once a number is found the remaining lines are skipped
    // here. The space after the key is required, which keeps the key "Mem" from matching "MemFree
    // 12".
    if (found || !line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') return;
    std::string_view rest = detail_ec2_scan::trim(line.substr(key.size() + 1));
    if (rest.starts_with('+')) rest.remove_prefix(1);
    uint64_t v = 0;
    if (rest.empty()) return;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // The number must fill the rest of the line: "12 kB" and a value too large for 64 bits are
    // both refused, and a later line with the same key may still count.
    if (ec != std::errc() || end != rest.data() + rest.size()) return;
    found = v;
  });
  if (!found) return 0;
  // KiB become bytes, so "+2048" gives 2097152. A product that would not fit in 64 bits is held at
  // the maximum instead of wrapping round to a small size.
  return *found > std::numeric_limits<uint64_t>::max() / 1024 ? std::numeric_limits<uint64_t>::max() : *found * 1024;
}

std::string unique_run_name(std::string_view base) {
  std::lock_guard g(detail_ec2_scan::names_lock);
  // The counter step and the insert happen under one lock, so threads cannot get the same number,
  // and run_name_made knows a name by the time its maker receives it.
  std::string name = fmt::format("{}.{}.{}", base, ::getpid(), ++detail_ec2_scan::names_made);
  detail_ec2_scan::names().insert(name);
  return name;
}

bool run_name_made(std::string_view name) {
  std::lock_guard g(detail_ec2_scan::names_lock);
  return detail_ec2_scan::names().contains(std::string(name));
}

std::vector<std::string> redaction_texts(const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  for (const std::string& s : secrets) {
    if (s.size() < 4) continue;
    for (std::string& f : core::redactor_for_secret(s)) out.push_back(std::move(f));
  }
  return out;
}

std::string compact_cpu(const core::Cpu& cpu) {
  // JSON has no way to write infinity or NaN, so such a number becomes null and the file still
  // parses.
  auto number = [](double v) { return std::isfinite(v) ? nlohmann::json(v).dump() : std::string("null"); };
  // Doubled braces are fmt's escape for a literal one; the closing brace is added at the end,
  // after the optional field. The replace handler matters for text that is not valid UTF-8: the
  // default handler would throw, while this one puts in a substitute character.
  std::string out = fmt::format("{{\"cpus\":{},\"weight\":{},\"held\":{}", cpu.cpus, number(cpu.weight),
                                nlohmann::json(cpu.held).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (cpu.used_secs) out += fmt::format(",\"used_secs\":{}", number(*cpu.used_secs));
  return out + "}";
}

}  // namespace halvorix::exec
