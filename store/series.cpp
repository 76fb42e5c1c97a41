/*
 * Keeps small per-key number series and stored check results in a tenant's store, and reduces the
 * series to medians, peaks and percentiles. A series writer turns its number into text, and the
 * capped families go through append_capped, which appends, rereads and cuts under one shared lock.
 * Readers load the text, parse each line on its own, drop those that do not parse and reduce the
 * last values, so a damaged line costs one sample and not the series. A result is spread over
 * three files under the same key: outcome, log and confirmation mark, which are written and
 * removed together.
 */
#include "store/series.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <mutex>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"

namespace halvorix::store {

namespace detail_series {

// The mutex is allocated once and never deleted, so threads that still append while the process
// shuts down do not lock a destroyed object.
std::mutex& series_lock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// A failed read and an absent series both give empty text, which is why the readers built on this
// report no values instead of an error.
std::string series_text(const TenantStore& s, std::string_view key) {
  auto r = seam::store_read(s, key);
  if (!r || !*r) return {};
  return base::utf8_lossy(**r);
}

// The series' last kSeriesRecent non-blank lines, one per line, once it holds
// more than kSeriesCap of them; none while it is within the cap.
std::optional<std::string> cut_to_recent(std::string_view text) {
  // The views point into the caller's text, so the kept lines are copied into an owned string
  // before returning; append_capped passes a temporary.
  std::vector<std::string_view> kept;
  for (auto l : core::output_lines(text))
    if (!base::trim_unicode_space(l).empty()) kept.push_back(l);
  if (kept.size() <= kSeriesCap) return std::nullopt;
  std::string cut;
  // With 41 kept lines this copies indexes 21 to 40, the newest 20. The next cut then comes only
  // after 21 more appends, so most appends rewrite nothing.
  for (size_t i = kept.size() - kSeriesRecent; i < kept.size(); ++i) {
    cut.append(kept[i]);
    cut.push_back('\n');
  }
  return cut;
}

// The IEEE 754 total order, as a key of a signed integer.
int64_t total_order_key(double v) {
  // For a negative number the arithmetic shift gives all ones and the unsigned shift clears the
  // top bit, so the XOR flips every bit but the sign. That reverses the order of negatives, whose
  // raw bits grow with magnitude. -0.0 becomes -1 and +0.0 stays 0, so -0.0 sorts first.
  auto bits = std::bit_cast<int64_t>(v);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// The window is taken while the values are still in file order, since sorting first would keep the
// 20 largest and not the 20 newest.
std::vector<double> recent_sorted(std::span<const double> values) {
  size_t from = values.size() > kSeriesRecent ? values.size() - kSeriesRecent : 0;
  std::vector<double> v(values.begin() + static_cast<ptrdiff_t>(from), values.end());
  // Plain < is no valid ordering for std::sort once a NaN is present, and format_decimal and
  // parse_decimal do let NaN through. By key, a positive NaN sorts after inf and a negative one
  // before -inf.
  std::sort(v.begin(), v.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  return v;
}

// Only a is lowered, so b must be given in lower case.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The key goes into these three names unchanged, which lets result_keys cut it back out of a
// listed name; the series names from family_key are made file-safe instead.
std::string result_key(std::string_view key) { return fmt::format("results/{}.json", key); }
std::string log_key(std::string_view key) { return fmt::format("logs/{}.log", key); }
std::string confirmed_key(std::string_view key) { return fmt::format("confirmed/{}", key); }
std::string family_key(std::string_view family, std::string_view key) {
  return fmt::format("{}/{}.jsonl", family, file_safe_name(key));
}

// The keys of every results/<key>.json under results/.
Result<std::vector<std::string>> result_keys(const TenantStore& s) {
  HX_ASSIGN(auto names, seam::store_list(s, "results/"));
  std::vector<std::string> keys;
  for (auto& n : names) {
    std::string_view v = n;
    if (!v.starts_with("results/") || !v.ends_with(".json")) continue;
    if (v.size() < 13) continue;  // the prefix and suffix overlap nothing
    // results/a.json has 14 characters, so this takes 1 character from position 8 and gives a.
    keys.emplace_back(v.substr(8, v.size() - 13));
  }
  return keys;
}

// The result goes first, so the key stops being listed and readable as a result before its log and
// mark are taken away.
Status remove_result_files(const TenantStore& s, std::string_view key) {
  HX_TRY(seam::store_remove(s, result_key(key)));
  HX_TRY(seam::store_remove(s, log_key(key)));
  HX_TRY(seam::store_remove(s, confirmed_key(key)));
  return ok();
}

}  // namespace detail_series

// Skipping continuation bytes makes a multi-byte character count once, through its lead byte:
// a/é.c becomes a___c. A name that is already safe comes out unchanged, which typical_cpu relies
// on.
std::string file_safe_name(std::string_view key) {
  std::string text = base::utf8_lossy(key);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // the rest of a multi-byte character
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

std::string format_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation is longest for tiny values: 5e-324 takes 326 characters, so the buffer has room
  // for every finite double and its sign.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The sign is taken off by hand because from_chars refuses a leading +, and it is put back at the
// end, so -0 stays negative zero. The shape is checked before converting: 5. and .5 pass, while a
// lone point, 1e, a second sign or trailing text give nullopt.
std::optional<double> parse_decimal(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (detail_series::ascii_ieq(body, "inf") || detail_series::ascii_ieq(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (detail_series::ascii_ieq(body, "nan")) return negative ? -NAN : NAN;
  // digits [. digits] [e [sign] digits], with a digit before or after the point
  size_t i = 0, mant = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
  }
  if (mant == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
    if (digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the nearest value (inf, 0).
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<uint64_t> parse_whole(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit of 5 still fits
    // and gives UINT64_MAX, while for 6 the limit drops to 1844674407370955160 and the text is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Status append_capped(const TenantStore& s, std::string_view key, std::string_view line) {
  // The lock spans append, read and rewrite. Without it, a line another thread appended between
  // the read and the write would be lost when the cut text replaces the file.
  std::lock_guard lock(detail_series::series_lock());
  HX_TRY(seam::store_append(s, key, line));
  HX_ASSIGN(auto bytes, seam::store_read(s, key));
  if (!bytes) return ok();
  auto cut = detail_series::cut_to_recent(base::utf8_lossy(*bytes));
  if (!cut) return ok();
  return seam::store_write(s, key, *cut);
}

// Works on text alone, with no store and no lock. An unfinished last line is closed first so two
// numbers cannot run together: 1 without a newline, plus 2, gives two lines. Blank lines stay
// until a cut drops them.
std::string capped_append(std::string_view current, std::string_view line) {
  std::string text = base::utf8_lossy(current);
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text.append(line);
  text.push_back('\n');
  auto cut = detail_series::cut_to_recent(text);
  return cut ? std::move(*cut) : text;
}

std::string durations_key(std::string_view key) { return detail_series::family_key("durations", key); }

std::vector<double> read_decimal_series(const TenantStore& s, std::string_view key) {
  std::string text = detail_series::series_text(s, key);
  std::vector<double> out;
  for (auto l : core::output_lines(text))
    if (auto v = parse_decimal(base::trim_unicode_space(l))) out.push_back(*v);
  return out;
}

std::vector<uint64_t> read_whole_series(const TenantStore& s, std::string_view key) {
  std::string text = detail_series::series_text(s, key);
  std::vector<uint64_t> out;
  for (auto l : core::output_lines(text))
    if (auto v = parse_whole(base::trim_unicode_space(l))) out.push_back(*v);
  return out;
}

Status record_duration(const TenantStore& s, std::string_view key, double secs) {
  return append_capped(s, detail_series::family_key("durations", key), format_decimal(secs));
}

Status record_count(const TenantStore& s, std::string_view key, uint64_t n) {
  return append_capped(s, detail_series::family_key("counts", key), std::to_string(n));
}

Status record_cpu_sample(const TenantStore& s, std::string_view key, double v) {
  return append_capped(s, detail_series::family_key("cpus", key), format_decimal(v));
}

Status record_quiet_sample(const TenantStore& s, std::string_view key, double v) {
  return append_capped(s, detail_series::family_key("quiet", key), format_decimal(v));
}

Status record_disk_samples(const TenantStore& s, std::string_view key, std::string_view repo_key, uint64_t v) {
  HX_TRY(append_capped(s, detail_series::family_key("disk", key), std::to_string(v)));
  return append_capped(s, detail_series::family_key("disk-repo", repo_key), std::to_string(v));
}

Status record_memory_samples(const TenantStore& s, std::string_view key, std::string_view repo_key, uint64_t v) {
  HX_TRY(append_capped(s, detail_series::family_key("memory", key), std::to_string(v)));
  return append_capped(s, detail_series::family_key("memory-repo", repo_key), std::to_string(v));
}

// Flips are appended directly, outside the lock and the cap, so this series keeps its whole
// history and read_flips returns all of it.
Status record_flip(const TenantStore& s, std::string_view key, double v) {
  return seam::store_append(s, detail_series::family_key("flips", key), format_decimal(v));
}

std::vector<double> read_durations(const TenantStore& s, std::string_view key) {
  return read_decimal_series(s, detail_series::family_key("durations", key));
}

std::optional<double> median_recent_duration(const TenantStore& s, std::string_view key) {
  return median_of_recent(read_durations(s, key));
}

std::optional<uint64_t> latest_count(const TenantStore& s, std::string_view key) {
  std::string text = detail_series::series_text(s, detail_series::family_key("counts", key));
  auto lines = core::output_lines(text);
  // Walks back from the newest line, so a blank or unparsable last line falls back to the count
  // before it.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (auto v = parse_whole(base::trim_unicode_space(*it))) return v;
  return std::nullopt;
}

std::optional<double> read_cpu_samples(const TenantStore& s, std::string_view key) {
  return median_of_recent(read_decimal_series(s, detail_series::family_key("cpus", key)));
}

// Takes the median of each key's own median, so a key with many samples weighs no more than a key
// with one. All keys count here, as the 20-value window applies only within a key.
std::optional<double> typical_cpu(const TenantStore& s) {
  auto names = seam::store_list(s, "cpus/");
  if (!names) return std::nullopt;
  std::vector<double> medians;
  for (auto& n : *names) {
    std::string_view v = n;
    if (!v.starts_with("cpus/") || !v.ends_with(".jsonl") || v.size() < 11) continue;
    // cpus/a-b.jsonl has 14 characters, so 3 are taken from position 5, giving a-b. This is the
    // file-safe form, and building the store key from it again leads to the same file.
    if (auto m = read_cpu_samples(s, v.substr(5, v.size() - 11))) medians.push_back(*m);
  }
  if (medians.empty()) return std::nullopt;
  std::sort(medians.begin(), medians.end(), [](double a, double b) {
    return detail_series::total_order_key(a) < detail_series::total_order_key(b);
  });
  return medians[medians.size() / 2];
}

std::optional<uint64_t> peak_of_recent(const TenantStore& s, std::string_view key) {
  auto values = read_whole_series(s, key);
  if (values.empty()) return std::nullopt;
  // With 25 values the window starts at index 5, so an old peak stops counting once 20 newer
  // values follow it.
  size_t from = values.size() > kSeriesRecent ? values.size() - kSeriesRecent : 0;
  return *std::max_element(values.begin() + static_cast<ptrdiff_t>(from), values.end());
}

std::optional<uint64_t> read_disk_samples(const TenantStore& s, std::string_view key) {
  return peak_of_recent(s, detail_series::family_key("disk", key));
}

std::optional<uint64_t> disk_repo_peak(const TenantStore& s, std::string_view repo_key) {
  return peak_of_recent(s, detail_series::family_key("disk-repo", repo_key));
}

std::optional<uint64_t> read_memory_samples(const TenantStore& s, std::string_view key) {
  return peak_of_recent(s, detail_series::family_key("memory", key));
}

std::optional<uint64_t> memory_repo_peak(const TenantStore& s, std::string_view repo_key) {
  return peak_of_recent(s, detail_series::family_key("memory-repo", repo_key));
}

std::vector<double> read_flips(const TenantStore& s, std::string_view key) {
  return read_decimal_series(s, detail_series::family_key("flips", key));
}

// Unusable samples are dropped before the window is taken, so they use up none of its 20 places.
// Filtering out NaN also keeps the comparisons in max_element meaningful.
std::optional<double> read_quiet_samples(const TenantStore& s, std::string_view key) {
  std::vector<double> kept;
  for (double v : read_decimal_series(s, detail_series::family_key("quiet", key)))
    if (std::isfinite(v) && v >= 0) kept.push_back(v);
  if (kept.empty()) return std::nullopt;
  size_t from = kept.size() > kSeriesRecent ? kept.size() - kSeriesRecent : 0;
  return *std::max_element(kept.begin() + static_cast<ptrdiff_t>(from), kept.end());
}

std::optional<double> median_of_recent(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  auto v = detail_series::recent_sorted(values);
  // For an even count this is the upper of the two middle values, not their mean: with 20 values
  // it is index 10, the 11th smallest.
  return v[v.size() / 2];
}

std::optional<double> p90_of_recent(std::span<const double> values) {
  if (values.empty()) return std::nullopt;
  auto v = detail_series::recent_sorted(values);
  size_t n = v.size();
  // The rank is nine tenths of n rounded up, less one for the index: 20 values give index 17, 10
  // give 8 and a single value gives 0.
  return v[(9 * n + 9) / 10 - 1];
}

Status write_result(const TenantStore& s, std::string_view key, const Outcome& outcome, std::string_view log) {
  // A duration that JSON cannot hold would be stored as null and never read
  // back: refuse it before anything is written.
  if (!std::isfinite(outcome.secs))
    return fail("the result of `{}` has no finite duration ({}), so it is not stored", key,
                format_decimal(outcome.secs));
  // The log is stored before the result, so by the time the new outcome can be read its log is
  // already in place.
  HX_TRY(seam::store_write(s, detail_series::log_key(key), log));
  (void)seam::store_remove(s, detail_series::confirmed_key(key));
  return seam::store_write(s, detail_series::result_key(key), encode_outcome(outcome));
}

// A failed read, a missing file and an outcome that does not decode all look the same to the
// caller.
std::optional<Outcome> read_result(const TenantStore& s, std::string_view key) {
  auto r = seam::store_read(s, detail_series::result_key(key));
  if (!r || !*r) return std::nullopt;
  auto o = decode_outcome(**r);
  if (!o) return std::nullopt;
  return std::move(*o);
}

std::optional<std::string> read_run_log(const TenantStore& s, std::string_view key) {
  auto r = seam::store_read(s, detail_series::log_key(key));
  if (!r || !*r) return std::nullopt;
  return base::utf8_lossy(**r);
}

bool has_run_log(const TenantStore& s, std::string_view key) {
  auto r = seam::store_exists(s, detail_series::log_key(key));
  return r && *r;
}

Status confirm_result(const TenantStore& s, std::string_view key) {
  return seam::store_write(s, detail_series::confirmed_key(key), "1");
}

// The presence of the mark is what counts; its content is not looked at.
bool is_confirmed(const TenantStore& s, std::string_view key) {
  auto r = seam::store_read(s, detail_series::confirmed_key(key));
  return r && *r;
}

Result<bool> forget_result(const TenantStore& s, std::string_view key) {
  // Existence has to be asked before the removal, since afterwards the answer would be lost.
  HX_ASSIGN(bool existed, seam::store_exists(s, detail_series::result_key(key)));
  HX_TRY(detail_series::remove_result_files(s, key));
  return existed;
}

Result<size_t> prune_results(const TenantStore& s, uint64_t cutoff) {
  HX_ASSIGN(auto keys, detail_series::result_keys(s));
  size_t removed = 0;
  for (const auto& key : keys) {
    // The file is read here and not through read_result, which would make a failed read look like
    // a broken result and so one to delete.
    HX_ASSIGN(auto bytes, seam::store_read(s, detail_series::result_key(key)));
    if (bytes) {
      auto o = decode_outcome(*bytes);
      // A result stamped exactly at the cutoff is kept: with a cutoff of 1000, 1000 stays and 999
      // goes. A result that does not decode falls through to removal.
      if (o && o->stamp.at >= cutoff) continue;
    }
    HX_TRY(detail_series::remove_result_files(s, key));
    ++removed;
  }
  return removed;
}

Result<std::vector<std::string>> forget_failed_results(const TenantStore& s, std::string_view text) {
  HX_ASSIGN(auto keys, detail_series::result_keys(s));
  std::vector<std::string> forgotten;
  for (const auto& key : keys) {
    auto o = read_result(s, key);
    // Outcomes that cannot be read are passed over along with green ones, because nothing shows
    // that they failed; prune_results deals with the broken ones.
    if (!o || o->green) continue;
    auto log = read_run_log(s, key);
    if (!log) continue;
    // An empty text matches every red result that has a readable log.
    if (!text.empty() && log->find(text) == std::string::npos) continue;
    HX_ASSIGN(bool existed, forget_result(s, key));
    if (existed) forgotten.push_back(key);
  }
  return forgotten;
}

}  // namespace halvorix::store
