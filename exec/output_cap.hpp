#pragma once
// The cap on a run's output: the first 1 MiB and the last 7 MiB are kept,
// what lies between is counted and marked as cut. So that the reason of a
// red is not lost in the cut, the failing tests' outputs and the panic lines
// found there are put back under the cut line. Serves the output pumps of
// every run and the reading of a run's log file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::exec {

inline constexpr size_t kOutputHeadBytes = 1u << 20;
inline constexpr size_t kOutputTailBytes = 7u << 20;

class CappedOutput {
 public:
  using Sink = std::function<void(std::string_view)>;
  CappedOutput() = default;
  explicit CappedOutput(Sink sink) : sink_(std::move(sink)) {}

  // Adds a chunk: to the sink, the line watcher, the head, then the tail.
  void push(std::string_view bytes);
  // Runs only the line watcher over a chunk (a file's middle that is cut).
  void scan_only(std::string_view bytes);
  // Marks `n` bytes as cut between the head and the tail.
  void set_cut(uint64_t n) { cut_ = n; }
  // The final text: head, the cut line with what was kept from the cut, tail.
  std::string finish() const;

  uint64_t seen() const { return seen_; }
  uint64_t cut() const { return cut_; }

 private:
  struct Kept {
    std::string text;
    uint64_t start = 0;
    bool section = false;
  };
  void watch(std::string_view bytes);
  void end_line();
  void append_tail(std::string_view rest);
  std::string tail_text() const;

  Sink sink_;
  std::string head_;
  std::vector<char> ring_;  // kOutputTailBytes once used
  size_t ring_start_ = 0;
  size_t ring_size_ = 0;
  uint64_t cut_ = 0;
  uint64_t seen_ = 0;
  std::string line_;
  uint64_t line_start_ = 0;
  bool in_line_ = false;
  std::vector<Kept> sections_;
  bool in_section_ = false;
  std::vector<Kept> panic_lines_;
  uint64_t kept_ = 0;
  uint64_t not_fitted_ = 0;
};

// A file's text through a new capped buffer; empty when it cannot be read.
std::string read_log_capped(const std::filesystem::path& path);

// Whether a text carries the cut line's middle.
bool cut_marker_in_log(std::string_view text);

}  // namespace halvorix::exec
