#include "exec/lanes_script.hpp"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "exec/decimal.hpp"
#include "exec/env_name.hpp"
#include "exec/run_findings.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_lanes_script {

// The step file runs as a job of its own process group (monitor mode, on
// for the start alone, so that no job notice is printed; `timeout` makes one
// too), so that what it leaves behind when it
// exits (a server started in the background, holding the step's output
// open) is reaped then, TERM first and KILL 5 seconds later, as at the
// deadline: the step ends with its own exit, not with its last child.
constexpr std::string_view kDeadlineWrapper =
    "hvx_reap() {\n"
    "  kill -TERM -- \"-${1}\" 2>/dev/null || return 0\n"
    "  hvx_w=0; while [ $hvx_w -lt 50 ] && kill -0 -- \"-${1}\" 2>/dev/null; do sleep 0.1; hvx_w=$((hvx_w + 1)); done\n"
    "  kill -KILL -- \"-${1}\" 2>/dev/null\n"
    "  return 0\n"
    "}\n"
    "hvx_exec() {\n"
    "  if [ \"${2}\" -gt 0 ] && command -v timeout >/dev/null 2>&1; then\n"
    "    hvx_a=${EPOCHSECONDS:-$(date +%s)}\n"
    "    { set -m; } 2>/dev/null\n"
    "    timeout -k 5 \"${2}\" bash -e -o pipefail \"$hvx_d/${1}.sh\" </dev/null & hvx_p=$!\n"
    "    { set +m; } 2>/dev/null\n"
    "    wait $hvx_p; hvx_r=$?\n"
    "    hvx_reap $hvx_p\n"
    "    if { [ \"$hvx_r\" = 124 ] || [ \"$hvx_r\" = 137 ]; } && [ $(( ${EPOCHSECONDS:-$(date +%s)} - hvx_a )) -ge \"${2}\" ]; then\n"
    "      echo \"halvorix: killed at the deadline (${2}s)\"\n"
    "      : > \"$hvx_d/${1}.over\"\n"
    "    fi\n"
    "    return $hvx_r\n"
    "  fi\n"
    "  { set -m; } 2>/dev/null\n"
    "  bash -e -o pipefail \"$hvx_d/${1}.sh\" </dev/null & hvx_p=$!\n"
    "  { set +m; } 2>/dev/null\n"
    "  wait $hvx_p; hvx_r=$?\n"
    "  hvx_reap $hvx_p\n"
    "  return $hvx_r\n"
    "}\n";

// The taggers: `hvx_tag {i}` copies its input with every line tagged
// "@@hvx:{i}@@ ", NUL bytes dropped and a last line without a line feed given
// one. The shell's own read takes a pipe a byte at a time (a system call a
// byte), so where perl is there the lines are read in blocks and written a
// few whole lines a time, each write at most a pipe's atomic size unless one
// line is longer: lines of steps running at once never cut into each other.
// Then awk (a write a line), and the shell's loop where neither is.
constexpr std::string_view kTagBlocks =
    "hvx_tag() { PERL5OPT= perl -C0 -e '"
    "my ($t, $b, $o) = (\"\\@\\@hvx:$ARGV[0]\\@\\@ \", \"\", \"\"); "
    "sub hvx_w { my $s = $_[0]; while (length $s) { my $w = syswrite STDOUT, $s; "
    "if (!defined $w) { next if $!{EINTR}; exit 1 } substr($s, 0, $w) = \"\" } } "
    "for (;;) { my $c; my $n = sysread STDIN, $c, 65536; "
    "if (!defined $n) { next if $!{EINTR}; last } last if !$n; $c =~ tr/\\0//d; "
    "my $e = rindex $c, \"\\n\"; if ($e < 0) { $b .= $c; next } "
    "my $l = $b . substr($c, 0, $e + 1); $b = substr $c, $e + 1; "
    "for my $x (split /^/, $l) { if (length $o && length($o) + length($t) + length($x) > 4096) "
    "{ hvx_w $o; $o = \"\" } $o .= $t . $x } hvx_w $o; $o = \"\" } "
    "hvx_w \"$t$b\\n\" if length $b;' \"${1}\"; }\n";
constexpr std::string_view kTagAwk =
    "hvx_tag() { tr -d '\\000' | LC_ALL=C awk -v t=\"@@hvx:${1}@@ \" '{ print t $0; fflush() }'; }\n";
constexpr std::string_view kTagLoop =
    "hvx_tag() { while IFS= read -r l || [ -n \"$l\" ]; do printf '@@hvx:%s@@ %s\\n' \"${1}\" \"$l\"; done; }\n";

// The step runs in the pipeline's own subshell (its exports stay there), and
// the tagger from the runner's process itself (lastpipe, where the bash has
// it).
constexpr std::string_view kStepRunner =
    "hvx_go() {\n"
    "  shopt -s lastpipe 2>/dev/null\n"
    "  { hvx_step_${1} 2>&1; echo $? > \"$hvx_d/${1}.rc\"; } | hvx_tag \"${1}\"\n"
    "  echo \"${EPOCHSECONDS:-$(date +%s)}\" > \"$hvx_d/${1}.end\"\n"
    "}\n";

constexpr std::string_view kLoop =
    "hvx_left=$hvx_n; hvx_run=0; hvx_bad=0; hvx_one=-1; hvx_doom=-1\n"
    "while [ $hvx_left -gt 0 ]; do\n"
    "  hvx_moved=0\n"
    "  for ((i = 0; i < hvx_n; i++)); do\n"
    "    [ \"${hvx_st[$i]}\" = 1 ] && [ -e \"$hvx_d/$i.end\" ] || continue\n"
    "    wait \"${hvx_pid[$i]}\" 2>/dev/null\n"
    "    r=; { read -r r < \"$hvx_d/$i.rc\"; } 2>/dev/null; [ -n \"$r\" ] || r=97\n"
    // The work dir moved or removed while the step ran (a prune): its
    // result says nothing of the tree.
    "    [ . -ef \"$hvx_wd\" ] || { printf '@@hvx:%s@@ %s\\n' \"$i\" \"$hvx_gone\"; r=97; }\n"
    "    hvx_rc[$i]=$r; hvx_st[$i]=2; hvx_run=$((hvx_run - 1)); hvx_left=$((hvx_left - 1)); hvx_moved=1\n"
    "    d=0; git diff --quiet HEAD -- 2>/dev/null || d=1\n"
    "    o=0; [ -e \"$hvx_d/$i.over\" ] && o=1\n"
    "    e=; { read -r e < \"$hvx_d/$i.end\"; } 2>/dev/null\n"
    "    hvx_end[$i]=\"$i $r $(( e - ${hvx_t[$i]} )) $d $o\"\n"
    "    echo \"::halvorix-runner:: end ${hvx_end[$i]}\"\n"
    "    [ \"$r\" = 0 ] || hvx_bad=1\n"
    "    if [ \"$r\" != 0 ] && [ \"${hvx_dooms[$i]}\" = 1 ] && [ \"$hvx_doom\" = -1 ]; then\n"
    "      hvx_doom=$i; echo \"::halvorix-runner:: doom $i\"\n"
    "    fi\n"
    "    [ \"$hvx_one\" = \"$i\" ] && hvx_one=-1\n"
    "  done\n"
    "  for ((i = 0; i < hvx_n; i++)); do\n"
    "    [ \"${hvx_st[$i]}\" = 0 ] || continue\n"
    "    if [ \"$hvx_doom\" != -1 ] && [ \"${hvx_always[$i]}\" != 1 ]; then\n"
    "      hvx_st[$i]=4; hvx_left=$((hvx_left - 1)); hvx_bad=1; hvx_moved=1; echo \"::halvorix-runner:: stop $i "
    "$hvx_doom\"; continue\n"
    "    fi\n"
    "    ok=1; skip=0\n"
    "    for j in ${hvx_needs[$i]}; do\n"
    "      case \"${hvx_st[$j]}\" in 2) [ \"${hvx_rc[$j]}\" = 0 ] || skip=1 ;; 3|4) skip=1 ;; *) ok=0 ;; esac\n"
    "    done\n"
    "    for j in ${hvx_after[$i]}; do\n"
    "      case \"${hvx_st[$j]}\" in 2|3|4) ;; *) ok=0 ;; esac\n"
    "    done\n"
    "    [ $ok = 1 ] || continue\n"
    "    if [ $skip = 1 ]; then\n"
    "      hvx_st[$i]=3; hvx_left=$((hvx_left - 1)); hvx_bad=1; hvx_moved=1; echo \"::halvorix-runner:: skip $i\"; "
    "continue\n"
    "    fi\n"
    "    [ \"$hvx_one\" = -1 ] || break\n"
    "    [ $hvx_run -lt $hvx_s ] || break\n"
    "    [ \"${hvx_alone[$i]}\" = 1 ] && [ $hvx_run -gt 0 ] && continue\n"
    "    if [ $hvx_run = 0 ]; then\n"
    "      git reset -q --hard 2>/dev/null || { echo 'halvorix: infra: the tree could not be reset to the commit "
    "judged'; exit 97; }\n"
    "    elif ! git diff --quiet HEAD -- 2>/dev/null; then\n"
    "      break\n"
    "    fi\n"
    "    w=\"\"; for ((j = 0; j < hvx_n; j++)); do [ \"${hvx_st[$j]}\" = 1 ] && w=\"$w,$j\"; done\n"
    "    echo \"::halvorix-runner:: start $i ${w#,}\"\n"
    "    hvx_t[$i]=${EPOCHSECONDS:-$(date +%s)}\n"
    "    hvx_go $i & hvx_pid[$i]=$!\n"
    "    hvx_st[$i]=1; hvx_run=$((hvx_run + 1)); hvx_moved=1\n"
    "    [ \"${hvx_alone[$i]}\" = 1 ] && hvx_one=$i\n"
    "  done\n"
    "  [ $hvx_moved = 1 ] || wait -n 2>/dev/null || sleep 0.2\n"
    "done\n";

constexpr std::string_view kSummary =
    "for ((i = 0; i < hvx_n; i++)); do\n"
    "  case \"${hvx_st[$i]}\" in 2) echo \"::halvorix-runner:: end ${hvx_end[$i]}\" ;; 3) echo "
    "\"::halvorix-runner:: skip $i\" ;; 4) echo \"::halvorix-runner:: stop $i $hvx_doom\" ;; esac\n"
    "done\n"
    "echo \"::halvorix-runner:: took $(( ${EPOCHSECONDS:-$(date +%s)} - hvx_t0 ))\"\n"
    "rm -rf \"$hvx_d\"\n"
    "exit $hvx_bad\n";

// The longest step script the shell writes to its file itself.
constexpr size_t kShortStep = 1024;

std::string step_delimiter(uint64_t index, std::string_view script) {
  std::string delimiter = fmt::format("HALVORIX_STEP_{}", index);
  for (uint64_t n = 1; script.find(delimiter) != std::string_view::npos; ++n)
    delimiter = fmt::format("HALVORIX_STEP_{}_{}", index, n);
  return delimiter;
}

std::string earlier_indices(const std::vector<uint64_t>& indices, uint64_t own) {
  std::string out;
  for (uint64_t j : indices) {
    if (j >= own) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}", j);
  }
  return out;
}

// A step index as the markers and tags write it.
std::optional<uint64_t> read_index(std::string_view text, uint64_t count) {
  auto n = read_u64(text);
  if (!n || *n >= count) return std::nullopt;
  return n;
}

std::optional<double> read_secs(std::string_view text) { return core::read_real(text); }

constexpr std::string_view kCutNote = " bytes of output cut here (a log keeps its first";
constexpr std::string_view kNoteStart = "\xE2\x80\xA6 halvorix: ";
constexpr std::string_view kKeptBlock = "\xE2\x80\xA6 halvorix: kept from the cut part: ";
constexpr std::string_view kKeptBlockEnd = "\xE2\x80\xA6 halvorix: the log goes on \xE2\x80\xA6";

// The cut line with its count raised by the bytes dropped after it.
std::string cut_note_with(std::string_view note, uint64_t more) {
  if (more == 0 || !note.starts_with(kNoteStart)) return std::string(note);
  std::string_view rest = note.substr(kNoteStart.size());
  const size_t digits = rest.find(' ');
  auto n = read_u64(rest.substr(0, digits));
  if (!n || digits == std::string_view::npos) return std::string(note);
  return fmt::format("{}{}{}", kNoteStart, *n + more, rest.substr(digits));
}

}  // namespace detail_lanes_script

Result<std::string> build_lanes_script(const std::vector<LaneStep>& steps, std::optional<uint32_t> slots) {
  using namespace detail_lanes_script;
  for (const auto& step : steps)
    for (const auto& [name, value] : step.env) HX_TRY(check_env_name(name));

  std::string s;
  s += "set +e +o pipefail\n";
  // The work dir the job started in, which every step's end is checked
  // against.
  s += fmt::format("hvx_wd=$PWD; hvx_gone={}\n", shell_quote(kWorkdirGoneLine));
  // A command substitution of one plain command starts that command alone;
  // a list or a redirection inside it costs a shell more.
  s += "{ hvx_d=$(mktemp -d); } 2>/dev/null || hvx_d=$(mktemp -d -t halvorix) || { echo 'halvorix: infra: no temp "
       "dir for the runner'; exit 97; }\n";
  if (slots) {
    s += fmt::format("hvx_s={}\n", std::max<uint32_t>(*slots, 1));
  } else {
    s += "{ hvx_s=$(nproc); } 2>/dev/null || { hvx_s=$(getconf _NPROCESSORS_ONLN); } 2>/dev/null || hvx_s=1\n";
    s += "[ \"$hvx_s\" -ge 1 ] 2>/dev/null || hvx_s=1\n";
  }
  s += "echo \"::halvorix-runner:: slots $hvx_s\"\n";
  s += fmt::format("hvx_n={}\n", steps.size());
  s += "hvx_t0=${EPOCHSECONDS:-$(date +%s)}\n";
  s += kDeadlineWrapper;
  for (uint64_t i = 0; i < steps.size(); ++i) {
    const LaneStep& step = steps[i];
    const std::string delimiter = step_delimiter(i, step.script);
    // A short script is written by the shell itself (its here-document read
    // a byte at a time costs less than a program); a long one by cat.
    if (step.script.size() <= kShortStep)
      s += fmt::format("IFS= read -r -d '' hvx_x <<'{1}'; printf %s \"$hvx_x\" > \"$hvx_d/{0}.sh\"; hvx_x=\n", i,
                       delimiter);
    else
      s += fmt::format("cat > \"$hvx_d/{}.sh\" <<'{}'\n", i, delimiter);
    s += step.script;
    // The closing delimiter must stand on a line of its own.
    if (!step.script.empty() && step.script.back() != '\n') s += '\n';
    s += delimiter;
    s += '\n';
    s += fmt::format("hvx_step_{}() {{\n", i);
    for (const auto& [name, value] : step.env) s += fmt::format("export {}={}\n", name, shell_quote(value));
    s += fmt::format("hvx_exec {} {}\n", i, step.deadline.value_or(0));
    s += "}\n";
    s += fmt::format("hvx_st[{0}]=0; hvx_needs[{0}]='{1}'; hvx_after[{0}]='{2}'; hvx_alone[{0}]={3}; "
                     "hvx_dooms[{0}]={4}; hvx_always[{0}]={5}\n",
                     i, earlier_indices(step.needs, i), earlier_indices(step.after, i), step.alone ? "1" : "0",
                     step.dooms ? "1" : "0", step.always ? "1" : "0");
  }
  s += lanes_line_tagger(LineTagger::chosen);
  s += kStepRunner;
  s += kLoop;
  s += kSummary;
  return s;
}

std::string lanes_line_tagger(LineTagger form) {
  using namespace detail_lanes_script;
  switch (form) {
    case LineTagger::blocks: return std::string(kTagBlocks);
    case LineTagger::awk: return std::string(kTagAwk);
    case LineTagger::loop: return std::string(kTagLoop);
    case LineTagger::chosen: break;
  }
  return fmt::format(
      "if command -v perl >/dev/null 2>&1; then\n{}"
      "elif command -v awk >/dev/null 2>&1 && command -v tr >/dev/null 2>&1; then\n{}"
      "else\n{}fi\n",
      kTagBlocks, kTagAwk, kTagLoop);
}

LanesRun parse_lanes_output(std::string_view output, uint64_t count) {
  using namespace detail_lanes_script;
  constexpr std::string_view tag = "@@hvx:";
  constexpr std::string_view marker = "::halvorix-runner:: ";
  std::vector<std::string> texts(count);
  std::vector<bool> skipped(count, false);
  std::map<uint64_t, uint64_t> stopped;  // step -> the step whose failure stopped it
  std::map<uint64_t, LaneEnd> ends;
  LanesRun run;
  run.beside.resize(count);
  // Where the middle of the output was cut: the cut line goes into each
  // step's log at that place (right after the head of a line cut short),
  // and the rest of a line that the tail begins with, untagged, goes to the
  // one step running then, or else is counted as cut too.
  std::optional<std::string> cut_note;
  std::vector<size_t> cut_at(count, 0);
  enum class AfterCut { no, note, kept, tail } after_cut = AfterCut::no;
  uint64_t cut_more = 0;
  std::set<uint64_t> running;         // started and not ended
  std::set<uint64_t> running_at_cut;  // as they were at the cut

  for (std::string_view line : core::output_lines(output)) {
    if (after_cut == AfterCut::note && line.starts_with(kKeptBlock)) {
      after_cut = AfterCut::kept;
    } else if (after_cut == AfterCut::kept && line == kKeptBlockEnd) {
      after_cut = AfterCut::tail;
      run.log.append(line);
      run.log += '\n';
      continue;
    } else if (after_cut == AfterCut::note || after_cut == AfterCut::tail) {
      after_cut = AfterCut::no;
      if (!line.starts_with(tag) && !line.starts_with(marker)) {
        // The one step that ran when the middle was cut printed it; with
        // several it is no step's, and counts as cut (its line end stands in
        // the log already, after the line's head).
        if (running_at_cut.size() == 1) {
          texts[*running_at_cut.begin()].append(line);
          texts[*running_at_cut.begin()] += '\n';
          continue;
        }
        cut_more = line.size();
      }
    }
    if (line.starts_with(tag)) {
      std::string_view rest = line.substr(tag.size());
      size_t close = rest.find("@@ ");
      if (close != std::string_view::npos) {
        if (close > 0)
          if (auto i = read_index(rest.substr(0, close), count)) {
            texts[*i].append(rest.substr(close + 3));
            texts[*i] += '\n';
            continue;
          }
      } else if (rest.ends_with("@@") && rest.size() > 2) {
        std::string_view index = rest.substr(0, rest.size() - 2);
        if (!base::has_unicode_space(index))
          if (auto i = read_index(index, count)) {
            texts[*i] += '\n';
            continue;
          }
      }
    } else if (line.starts_with(marker)) {
      auto words = base::unicode_words(line.substr(marker.size()));
      if (words.empty()) continue;
      std::string_view kind = words[0];
      if (kind == "took" && words.size() == 2) {
        run.took = read_secs(words[1]);
      } else if (kind == "skip" && words.size() == 2) {
        if (auto i = read_index(words[1], count)) skipped[*i] = true;
      } else if (kind == "stop" && words.size() == 3) {
        auto i = read_index(words[1], count);
        auto by = read_index(words[2], count);
        if (i && by) stopped[*i] = *by;
      } else if (kind == "doom" && words.size() == 2) {
        if (auto i = read_index(words[1], count); i && !run.doom) run.doom = *i;
      } else if (kind == "slots" && words.size() == 2) {
        run.slots = read_u32(words[1]);
      } else if (kind == "start" && words.size() >= 2) {
        auto i = read_index(words[1], count);
        if (i) running.insert(*i);
        for (size_t w = 2; i && w < words.size(); ++w) {
          std::string_view list = words[w];
          for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(',', at);
            if (comma == std::string_view::npos) comma = list.size();
            std::string_view piece = list.substr(at, comma - at);
            if (!piece.empty())
              if (auto j = read_index(piece, count)) {
                run.beside[*i].push_back(*j);
                run.beside[*j].push_back(*i);
              }
            at = comma + 1;
          }
        }
      } else if (kind == "end" && words.size() >= 5) {
        auto i = read_index(words[1], count);
        auto rc = read_i32(words[2]);
        auto secs = read_secs(words[3]);
        if (i) running.erase(*i);
        if (i && rc && secs)
          ends[*i] = LaneEnd{"", *secs, *rc, words[4] == "1", words.size() >= 6 && words[5] == "1"};
      }
      continue;
    }
    run.log.append(line);
    run.log += '\n';
    if (!cut_note && line.find(kCutNote) != std::string_view::npos) {
      cut_note = std::string(line);
      after_cut = AfterCut::note;
      for (uint64_t i = 0; i < count; ++i) cut_at[i] = texts[i].size();
      running_at_cut = running;
    }
  }
  if (cut_note) *cut_note = cut_note_with(*cut_note, cut_more);

  for (auto& list : run.beside) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  run.steps.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (auto it = ends.find(i); it != ends.end()) {
      LaneEnd end = std::move(it->second);
      end.output = std::move(texts[i]);
      if (cut_note) end.output.insert(cut_at[i], *cut_note + '\n');
      run.steps.emplace_back(std::move(end));
    } else if (skipped[i]) {
      run.steps.emplace_back(LaneSkipped{});
    } else if (auto st = stopped.find(i); st != stopped.end()) {
      run.steps.emplace_back(LaneStopped{st->second});
    } else {
      run.steps.emplace_back(LaneNeverEnded{});
    }
  }
  return run;
}

}  // namespace halvorix::exec
