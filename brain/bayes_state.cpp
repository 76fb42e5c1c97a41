/*
 * Turns a Bayes record into JSON and back by two routes that must agree byte for byte. The tree
 * route hands whole records to the form helpers, and the readers likewise take a parsed tree and
 * return a Result. The text route starts at write_bayes_text, which sorts the member keys, sends
 * the large maps to hand-written writers and lets the remaining members go through a tree. Cells,
 * decisions and jobs reuse the text kept in each entry, so whoever changes an entry must empty
 * that text before the next save, or the old bytes are written again.
 */
#include "brain/bayes_state.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <string>
#include <vector>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "brain/json_text.hpp"
#include "brain/laws.hpp"
#include "brain/record_form.hpp"

namespace halvorix::brain {

nlohmann::json write_bayes_state(const Bayes& b) { return form::to_value(b); }
// The tree is taken by value and moved on, so a caller that no longer needs it can move it in and
// avoid a copy.
Result<Bayes> read_bayes_state(nlohmann::json v) { return form::read_value<Bayes>(std::move(v)); }

Result<Runs> read_runs(nlohmann::json v) { return form::read_value<Runs>(std::move(v)); }
Result<Part> read_part(nlohmann::json v) { return form::read_value<Part>(std::move(v)); }
Result<JobState> read_job_state(nlohmann::json v) { return form::read_value<JobState>(std::move(v)); }
Result<Shape> read_shape(nlohmann::json v) { return form::read_value<Shape>(std::move(v)); }
Result<Pooled> read_pooled(nlohmann::json v) { return form::read_value<Pooled>(std::move(v)); }
Result<Mix> read_mix(nlohmann::json v) { return form::read_value<Mix>(std::move(v)); }
Result<Greens> read_greens(nlohmann::json v) { return form::read_value<Greens>(std::move(v)); }
Result<BayesDecided> read_decided(nlohmann::json v) { return form::read_value<BayesDecided>(std::move(v)); }
Result<Seen> read_seen(nlohmann::json v) { return form::read_value<Seen>(std::move(v)); }
Result<Value> read_value_record(nlohmann::json v) { return form::read_value<Value>(std::move(v)); }
Result<Kit> read_kit(nlohmann::json v) { return form::read_value<Kit>(std::move(v)); }
Result<Spreads> read_spreads(nlohmann::json v) { return form::read_value<Spreads>(std::move(v)); }
Result<Stats> read_stats(nlohmann::json v) { return form::read_value<Stats>(std::move(v)); }
Result<Normal> read_normal(nlohmann::json v) { return form::read_value<Normal>(std::move(v)); }
Result<Beta> read_beta(nlohmann::json v) { return form::read_value<Beta>(std::move(v)); }
nlohmann::json spreads_to_value(const Spreads& s) { return form::to_value(s); }

namespace detail_bayes_state {

// A cell's text written straight from the record, the same bytes as its
// value tree's text: objects with their keys in byte order (numbers as
// their decimal texts), reals as the value tree writes them.
void write_real(std::string& buf, double v) {
  // JSON has no literal for NaN or infinity, so both become null.
  if (!std::isfinite(v)) buf += "null";
  else write_f64_text(buf, v);
}

// Keys are ordered as text, not as numbers: 9, 10 and 100 come out as "10", "100", "9". The map's
// own numeric order therefore can't be used as it stands.
template <class Map>
void write_number_keyed(std::string& buf, const Map& m) {
  // Kept per thread so that its storage is reused from call to call; it must be cleared first,
  // since it still holds the previous map's entries.
  thread_local std::vector<std::pair<std::string, double>> entries;
  entries.clear();
  for (const auto& [k, v] : m) entries.emplace_back(std::to_string(k), v);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  buf.push_back('{');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) buf.push_back(',');
    base::json_write_str(buf, entries[i].first);
    buf.push_back(':');
    write_real(buf, entries[i].second);
  }
  buf.push_back('}');
}

// A shape's bins from -kBinsAtMost to kBinsAtMost in the byte order of
// their decimal texts, made once: a shape's counts are written by walking
// it, without sorting their texts each time.
constexpr int64_t kBinsAtMost = 160;
// The extra one is bin 0: 160 negative bins, zero and 160 positive ones make 321.
constexpr size_t kBinTexts = 2 * kBinsAtMost + 1;
struct BinOrder {
  std::array<std::string, kBinTexts> text;       // by rank
  std::array<uint16_t, kBinTexts> rank_of_bin{};  // by bin + kBinsAtMost
};

// Built on the first call and only read afterwards; the language makes that first initialization
// safe across threads. The minus sign sorts before the digits, so "-1", "-10", "-100" take ranks
// 0, 1, 2, and "0" follows all 160 negatives at rank 160.
const BinOrder& bin_order() {
  static const BinOrder order = [] {
    std::vector<std::pair<std::string, int64_t>> bins;
    for (int64_t b = -kBinsAtMost; b <= kBinsAtMost; ++b) bins.emplace_back(std::to_string(b), b);
    std::sort(bins.begin(), bins.end());
    BinOrder o;
    for (size_t rank = 0; rank < bins.size(); ++rank) {
      o.text[rank] = bins[rank].first;
      // Adding kBinsAtMost turns a bin into an index: -160 goes to 0 and 160 to 320.
      o.rank_of_bin[static_cast<size_t>(bins[rank].second + kBinsAtMost)] = static_cast<uint16_t>(rank);
    }
    return o;
  }();
  return order;
}

// The same text as write_number_keyed's.
void write_bins(std::string& buf, const BinCounts& m) {
  // Must come before the range test, which reads the first and last elements.
  if (m.empty()) {
    buf += "{}";
    return;
  }
  // The list is sorted by bin, so its two ends bound all the others. A bin of 161 would index slot
  // 321, one past the table, so such a map takes the sorting route instead.
  if (m.begin()->first < -kBinsAtMost || std::prev(m.end())->first > kBinsAtMost) return write_number_keyed(buf, m);
  const BinOrder& order = bin_order();
  // One slot per rank, pointing at the count inside m. All slots are null between calls, which is
  // what lets the walk below tell present bins from absent ones.
  thread_local std::array<const double*, kBinTexts> at{};
  for (const auto& [bin, count] : m) at[order.rank_of_bin[static_cast<size_t>(bin + kBinsAtMost)]] = &count;
  buf.push_back('{');
  bool first = true;
  for (size_t rank = 0; rank < kBinTexts; ++rank) {
    if (!at[rank]) continue;
    if (!first) buf.push_back(',');
    first = false;
    // Bin texts hold only digits and a minus sign, so they need no escaping.
    buf.push_back('"');
    buf += order.text[rank];
    buf += "\":";
    write_real(buf, *at[rank]);
    // Resets the slot for this thread's next call; a pointer left here would show up as a bin of
    // another shape.
    at[rank] = nullptr;
  }
  buf.push_back('}');
}

void write_reals(std::string& buf, const std::vector<double>& v) {
  buf.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) buf.push_back(',');
    write_real(buf, v[i]);
  }
  buf.push_back(']');
}

// The keys are spelled out in byte order, so "memories" precedes "rates" although the struct
// declares them the other way round.
void write_mix_text(std::string& buf, const Mix& m) {
  buf += "{\"memories\":";
  write_reals(buf, m.memories);
  buf += ",\"rates\":[";
  for (size_t i = 0; i < m.rates.size(); ++i) {
    if (i > 0) buf.push_back(',');
    write_reals(buf, m.rates[i]);
  }
  buf += "]}";
}

// A field added to Runs, Part or Shape has to be added here too, at its sorted place, or this text
// would differ from the tree's. The kept text is left out because it is not a field of the record.
void write_runs_text(std::string& buf, const Runs& r) {
  buf += "{\"by\":[";
  for (size_t i = 0; i < r.by.size(); ++i) {
    const Part& p = r.by[i];
    if (i > 0) buf.push_back(',');
    buf += "{\"above\":";
    // These keys are bit patterns of doubles, far too widely spread for a rank table like the
    // bins', so they are sorted on each call.
    write_number_keyed(buf, p.above);
    buf += ",\"exact\":{\"n\":";
    write_real(buf, p.exact.n);
    buf += ",\"sum\":";
    write_real(buf, p.exact.sum);
    buf += ",\"sumsq\":";
    write_real(buf, p.exact.sumsq);
    buf += "},\"minutes\":";
    write_number_keyed(buf, p.minutes);
    buf.push_back('}');
  }
  buf += "],\"mix\":";
  write_mix_text(buf, r.mix);
  buf += ",\"shape\":{\"done\":";
  write_bins(buf, r.shape.done);
  buf += ",\"stopped\":";
  write_bins(buf, r.shape.stopped);
  buf += "}}";
}

void write_decided_text(std::string& buf, const BayesDecided& d) {
  buf += "{\"acted\":";
  // The position and the time are written as integers and don't pass through write_real.
  base::json_write_u64(buf, static_cast<uint64_t>(d.acted.n));
  buf += ",\"at\":";
  base::json_write_u64(buf, d.at);
  buf += ",\"project\":";
  base::json_write_str(buf, d.project);
  buf += ",\"repo\":";
  base::json_write_str(buf, d.repo);
  buf += ",\"seen\":[";
  for (size_t i = 0; i < d.seen.size(); ++i) {
    const Seen& e = d.seen[i];
    if (i > 0) buf.push_back(',');
    buf += "{\"backend\":";
    base::json_write_str(buf, e.backend);
    buf += ",\"cost\":";
    write_real(buf, e.cost);
    buf += ",\"est\":";
    write_real(buf, e.est);
    buf += ",\"secs\":";
    write_real(buf, e.secs);
    buf += ",\"wait\":";
    write_real(buf, e.wait);
    buf.push_back('}');
  }
  buf += "]}";
}

void write_beta_text(std::string& buf, const Beta& v) {
  buf += "{\"a\":";
  write_real(buf, v.a);
  buf += ",\"b\":";
  write_real(buf, v.b);
  buf.push_back('}');
}

void write_greens_text(std::string& buf, const Greens& g) {
  buf += "{\"by\":[";
  for (size_t i = 0; i < g.by.size(); ++i) {
    if (i > 0) buf.push_back(',');
    write_beta_text(buf, g.by[i]);
  }
  buf += "],\"mix\":";
  write_mix_text(buf, g.mix);
  buf.push_back('}');
}

// The branch is chosen at compile time, so each type is compiled only against its own writer.
// Types without one, such as JobState, fall back to building a tree.
template <class V>
void write_entry_value(std::string& buf, const V& v) {
  if constexpr (std::is_same_v<V, Runs>) write_runs_text(buf, v);
  else if constexpr (std::is_same_v<V, BayesDecided>) write_decided_text(buf, v);
  else if constexpr (std::is_same_v<V, Beta>) write_beta_text(buf, v);
  else if constexpr (std::is_same_v<V, Greens>) write_greens_text(buf, v);
  else write_value_text(buf, form::to_value(v));
}

// The object of a map written whole, entry by entry.
template <class V>
void write_entries(std::string& buf, const std::map<std::string, V>& live) {
  buf.push_back('{');
  bool first = true;
  // A std::map with string keys already iterates in byte order, so no sorting is needed.
  for (const auto& [key, value] : live) {
    if (!first) buf.push_back(',');
    first = false;
    base::json_write_str(buf, key);
    buf.push_back(':');
    write_entry_value(buf, value);
  }
  buf.push_back('}');
}

// The object of a map whose entries keep their texts: an entry's text is
// made when it holds none (new, or changed since the last save).
template <class V>
void write_kept_entries(std::string& buf, const std::map<std::string, V>& live) {
  buf.push_back('{');
  bool first = true;
  for (const auto& [key, value] : live) {
    // The text is mutable, so saving fills it in even though the map is const. A written entry has
    // at least its quoted key and colon, so empty can only mean not yet made.
    std::string& entry = value.kept.text;
    if (entry.empty()) {
      base::json_write_str(entry, key);
      entry.push_back(':');
      write_entry_value(entry, value);
    }
    // The comma stays outside the kept text, because which entry comes first can change as others
    // are added or removed.
    if (!first) buf.push_back(',');
    first = false;
    buf += entry;
  }
  buf.push_back('}');
}

}  // namespace detail_bayes_state

// The members in their key order, as the value tree orders them.
void write_bayes_text(std::string& buf, const Bayes& b) {
  // First pass: collect the keys to be written, leaving out those marked never to be written and
  // empty members whose rule omits them.
  std::vector<std::string_view> names;
  base::for_each_key<Bayes>([&](const auto& k) {
    if (k.rule.never_write) return;
    if (k.rule.omit_empty && form::empty_member(b.*(k.member))) return;
    names.push_back(k.name);
  });
  sort_texts(names);
  buf.push_back('{');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) buf.push_back(',');
    base::json_write_str(buf, names[i]);
    buf.push_back(':');
    // The members differ in type and can't be picked by a runtime index, so every key is visited
    // for each name and all but the matching one return at once.
    base::for_each_key<Bayes>([&](const auto& k) {
      if (k.name != names[i]) return;
      const auto& m = b.*(k.member);
      using M = std::remove_cvref_t<decltype(m)>;
      // The branch goes by the member's type, not its name, so a new member of one of these map
      // types would be written the same way.
      if constexpr (std::is_same_v<M, decltype(Bayes::cells)> || std::is_same_v<M, decltype(Bayes::decisions)> ||
                    std::is_same_v<M, decltype(Bayes::jobs)>)
        detail_bayes_state::write_kept_entries(buf, m);
      else if constexpr (std::is_same_v<M, decltype(Bayes::ok)> || std::is_same_v<M, decltype(Bayes::green)>)
        detail_bayes_state::write_entries(buf, m);
      else write_value_text(buf, form::to_value(m));
    });
  }
  buf.push_back('}');
}

}  // namespace halvorix::brain
