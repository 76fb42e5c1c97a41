/*
 * Caps an output in memory: a head that fills once, a ring with the newest bytes, and a count of
 * what fell out between them. A line watcher sees the whole stream in order and notes test
 * sections and panic lines with their byte offsets, as it cannot know yet what will be cut. finish
 * puts back those that start inside the cut range. read_log_capped drives the same steps over a
 * file, but only scans its middle.
 */
#include "exec/output_cap.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace halvorix::exec {

namespace detail_output_cap {

// The watcher tests at most this much of a line; text further along is not searched. Of a line it
// keeps, at most kLineKept bytes are stored.
constexpr size_t kLineHeld = 8192;
constexpr size_t kLineKept = 2048;
// From here on no new section is opened. It is a soft bound: open sections and panic lines may
// still add to the sum.
constexpr uint64_t kKeptBudget = 2u << 20;
// Once this much is kept, the limit of a section falls from 64 KiB to 4 KiB, which leaves room for
// later ones.
constexpr uint64_t kKeptRoomy = 3u << 19;  // 1.5 MiB
constexpr size_t kSectionLimit = 65536;
constexpr size_t kSectionSqueezed = 4096;
constexpr size_t kPanicLines = 200;

bool starts_section(std::string_view t) {
  if (t.starts_with("--- STDOUT:") || t.starts_with("--- STDERR:")) return true;
  return t.starts_with("---- ") &&
         (t.find(" stdout ") != std::string_view::npos || t.find(" stderr ") != std::string_view::npos);
}

// A line of a lanes job carries its step's tag ("@@hvx:{i}@@ ") before the
// step's own text: the section tests look past it.
std::string_view past_lane_tag(std::string_view t) {
  constexpr std::string_view tag = "@@hvx:";
  if (!t.starts_with(tag)) return t;
  // "@@hvx:12@@ ---- t stdout ----" becomes "---- t stdout ----"; a tag that is empty or not all
  // digits leaves the line as it is.
  const size_t close = t.find("@@ ", tag.size());
  if (close == std::string_view::npos || close == tag.size()) return t;
  for (size_t i = tag.size(); i < close; ++i)
    if (t[i] < '0' || t[i] > '9') return t;
  return t.substr(close + 3);
}

std::string with_newline(std::string s) {
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;
}

}  // namespace detail_output_cap

void CappedOutput::push(std::string_view bytes) {
  if (sink_) sink_(bytes);
  watch(bytes);
  // With 6 bytes of room, a chunk of 10 gives 6 to the head and 4 to the tail. Once full, the head
  // does not change, so the cut range begins right behind it.
  const size_t room = head_.size() < kOutputHeadBytes ? kOutputHeadBytes - head_.size() : 0;
  const size_t to_head = std::min(room, bytes.size());
  head_.append(bytes.substr(0, to_head));
  if (to_head < bytes.size()) append_tail(bytes.substr(to_head));
}

void CappedOutput::scan_only(std::string_view bytes) { watch(bytes); }

void CappedOutput::append_tail(std::string_view rest) {
  // Allocated on first use, so an output that fits the head does not pay for the tail.
  if (ring_.empty()) ring_.resize(kOutputTailBytes);
  // A chunk this large replaces the ring: all it held, and the front of the chunk, count as cut.
  if (rest.size() >= kOutputTailBytes) {
    cut_ += ring_size_ + (rest.size() - kOutputTailBytes);
    std::memcpy(ring_.data(), rest.data() + rest.size() - kOutputTailBytes, kOutputTailBytes);
    ring_start_ = 0;
    ring_size_ = kOutputTailBytes;
    return;
  }
  // Drops the oldest bytes by moving the start. When the ring is full, 100 new bytes move it on by
  // 100 and then overwrite the freed place.
  if (ring_size_ + rest.size() > kOutputTailBytes) {
    const size_t drop = ring_size_ + rest.size() - kOutputTailBytes;
    cut_ += drop;
    ring_start_ = (ring_start_ + drop) % kOutputTailBytes;
    ring_size_ -= drop;
  }
  size_t at = (ring_start_ + ring_size_) % kOutputTailBytes;
  while (!rest.empty()) {
    const size_t n = std::min(rest.size(), kOutputTailBytes - at);
    std::memcpy(ring_.data() + at, rest.data(), n);
    rest.remove_prefix(n);
    ring_size_ += n;
    at = (at + n) % kOutputTailBytes;
  }
}

std::string CappedOutput::tail_text() const {
  std::string raw;
  raw.reserve(ring_size_);
  // The ring's text is in up to two pieces: from the start to the buffer's end, then from index 0.
  // They are joined before decoding, so a character split by the wrap stays whole.
  const size_t first = std::min(ring_size_, kOutputTailBytes - ring_start_);
  if (ring_size_) {
    raw.append(ring_.data() + ring_start_, first);
    raw.append(ring_.data(), ring_size_ - first);
  }
  return base::utf8_lossy(raw);
}

void CappedOutput::watch(std::string_view bytes) {
  while (!bytes.empty()) {
    // A line may span several chunks, so its state lives in members; it is judged only when its
    // newline arrives.
    if (!in_line_) {
      in_line_ = true;
      line_start_ = seen_;
      line_.clear();
    }
    const size_t nl = bytes.find('\n');
    const size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (line_.size() < detail_output_cap::kLineHeld)
      line_.append(bytes.substr(0, std::min(take, detail_output_cap::kLineHeld - line_.size())));
    // Counts the full length even where line_ stopped growing, otherwise later offsets would drift
    // from the stream.
    seen_ += take;
    bytes.remove_prefix(take);
    if (nl != std::string_view::npos) {
      end_line();
      in_line_ = false;
    }
  }
}

void CappedOutput::end_line() {
  using namespace detail_output_cap;
  const std::string line = base::utf8_lossy(line_);
  const std::string_view text = past_lane_tag(line);
  const size_t n = std::min(line_.size(), kLineKept);
  auto first_n = [&] { return with_newline(base::utf8_lossy(std::string_view(line_).substr(0, n))); };
  bool other = true;  // treated as a line outside any section
  if (starts_section(text)) {
    if (kept_ >= kKeptBudget) {
      ++not_fitted_;
    } else {
      // Starts empty; the header line itself is added below, as the section's first text.
      sections_.push_back(Kept{"", line_start_, true});
      in_section_ = true;
      other = false;
    }
  } else if (text.starts_with("failures:") || text.starts_with("test result:")) {
    in_section_ = false;
  } else if (in_section_) {
    other = false;
  }
  if (!other) {
    // There is a section here: in_section_ becomes true only after one was pushed.
    Kept& s = sections_.back();
    // Tested before adding, so a section can pass its limit by one kept line.
    const size_t limit = kept_ < kKeptRoomy ? kSectionLimit : kSectionSqueezed;
    if (s.text.size() < limit) {
      s.text += first_n();
      kept_ += n;
    }
    // A panic line within an open section belongs to that section and is not listed a second time.
    return;
  }
  if (text.find("panicked at") != std::string::npos && panic_lines_.size() < kPanicLines) {
    panic_lines_.push_back(Kept{first_n(), line_start_, false});
    kept_ += n;
  }
}

std::string CappedOutput::finish() const {
  std::string out = base::utf8_lossy(head_);
  if (cut_ != 0) {
    out += fmt::format("\n… halvorix: {} {} (a log keeps its first {} MiB and its last {} MiB) …\n", cut_,
                       "bytes of output cut here", 1, 7);
    // Offsets in the stream: a full head of 1048576 bytes and 500 cut give 1048576 up to, not
    // including, 1049076. What starts in the head or tail is left out, as it already shows there.
    const uint64_t from = head_.size(), to = head_.size() + cut_;
    std::vector<const Kept*> inside;
    for (const auto* list : {&sections_, &panic_lines_})
      for (const Kept& k : *list)
        if (k.start >= from && k.start < to) inside.push_back(&k);
    // Merges the two lists back into the order of the log.
    std::stable_sort(inside.begin(), inside.end(), [](const Kept* a, const Kept* b) { return a->start < b->start; });
    size_t tests = 0;
    bool any_text = false;
    for (const Kept* k : inside) {
      tests += k->section ? 1 : 0;
      any_text = any_text || !k->text.empty();
    }
    if (any_text || not_fitted_ != 0) {
      out += fmt::format("… halvorix: kept from the cut part: the output of {} failing test(s) and its panic lines …\n",
                         tests);
      for (const Kept* k : inside) out += k->text;
      if (not_fitted_ != 0)
        out += fmt::format("… halvorix: {} more failing test(s)' output did not fit …\n", not_fitted_);
      out += "… halvorix: the log goes on …\n";
    }
  }
  out += tail_text();
  return out;
}

std::string read_log_capped(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  CappedOutput buf;
  std::string chunk;
  auto read_n = [&](uint64_t n) -> bool {
    chunk.resize(size_t(n));
    in.read(chunk.data(), std::streamsize(n));
    // Trims the chunk to what was really read, so a short file adds no filler bytes.
    chunk.resize(size_t(in.gcount()));
    return !chunk.empty();
  };
  const uint64_t head = std::min<uint64_t>(size, kOutputHeadBytes);
  if (head && read_n(head)) buf.push(chunk);
  const uint64_t remaining = size - head;
  if (remaining > kOutputTailBytes) {
    uint64_t middle = remaining - kOutputTailBytes;
    // Set before the tail is pushed. A file of 10 MiB has 2 MiB cut here; its last 7 MiB just fill
    // the ring, and bytes the file gained meanwhile add to the count.
    buf.set_cut(middle);
    while (middle > 0) {
      const uint64_t n = std::min<uint64_t>(middle, 1u << 20);
      if (!read_n(n)) break;
      buf.scan_only(chunk);
      middle -= chunk.size();
    }
    // A short read leaves the stream failed, and seekg would then do nothing.
    in.clear();
    in.seekg(std::streamoff(size - kOutputTailBytes));
  }
  while (read_n(1u << 20)) buf.push(chunk);
  return buf.finish();
}

bool cut_marker_in_log(std::string_view text) {
  // Must match the wording of the cut line in finish; the number before it is left out, so any
  // count matches.
  return text.find(" bytes of output cut here (a log keeps its first") != std::string_view::npos;
}

}  // namespace halvorix::exec
