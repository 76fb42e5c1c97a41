/*
 * Wraps a job script in bash text that measures it while it runs. The prelude starts a background
 * sampler that reads from a pipe, the script then runs inside a brace group, and the epilogue
 * closes the pipe and waits for the sampler's line. In the sampler, sample reads CPU time and
 * memory from the cgroup or else from /proc, tick turns two readings into a rate and keeps the
 * peaks, and end takes one last tick before it prints. The prelude's open brace and the epilogue's
 * closing one belong together, so the two texts must change as a pair.
 */
#include "exec/run_sampler.hpp"

namespace halvorix::exec {

namespace detail_run_sampler {

// Samples every 2 s: the run's own cgroup when nothing else is in it, else
// the processes of the run's tree (through their `children` files) or, when
// those cannot be walked, of the shell's process group.
// The run's end reaches the sampler as the end of a pipe (fd 9) that only the
// shell holds: a state, not a signal, so it cannot come before the sampler is
// ready for it, and it comes all the same when the shell dies. The body runs
// with the pipe closed, so nothing it leaves behind holds it open.
constexpr std::string_view kPrelude = R"HVX(__hvx_rp=
if [ -r /proc/self/stat ]; then
  exec 9> >(
    # A stop of the whole run (the runner's TERM to its group) that comes
    # before the sampler is ready is kept for then: the line still comes.
    trap '__hvx_term=1' TERM
    # When the run started, before anything the sampler sets up.
    __t0=${EPOCHREALTIME/[.,]/}
    pg=$(sed 's/.*) //' /proc/$$/stat | cut -d' ' -f3)
    g=$(sed -n 's/^0:://p' /proc/self/cgroup 2>/dev/null)
    if [ -n "$g" ] && [ -r "/sys/fs/cgroup$g/cpu.stat" ]; then g="/sys/fs/cgroup$g"; how=cgroup; else g=; how=proc; fi
    me=$BASHPID
    # The run's processes: the shell and what it started, found through each one's `children`
    # (a few files, never a scan of every process on the machine), the sampler's own left out.
    tree() {
      [ "${1}" = "$me" ] && return
      echo "${1}"
      local __c
      for __c in $(cat /proc/"${1}"/task/*/children 2>/dev/null); do tree "$__c"; done
    }
    [ -r /proc/$$/task/$$/children ] && walk=1 || walk=
    # Its cgroup is the run's only if nothing else is in it: a cgroup shared with other work (a
    # machine's, a container's running more than this run) would measure that work too. Counted,
    # not read process by process: more processes there than the run and its sampler is shared.
    if [ -n "$g" ]; then
      __n=0; while read -r __p; do __n=$((__n + 1)); done < "$g/cgroup.procs"
      if [ -n "$walk" ]; then
        __r=$(tree $$ | wc -l)
        [ "$__n" -gt $((__r + 2)) ] && { g=; how=proc; }
      else
        g=; how=proc
      fi
    fi
    hz=$(getconf CLK_TCK 2>/dev/null) || hz=100
    pz=$(getconf PAGESIZE 2>/dev/null) || pz=4096
    now() {
      if [ -n "$EPOCHREALTIME" ]; then t=${EPOCHREALTIME/[.,]/}; else read -r t _ < /proc/uptime; t=${t/./}0000; fi
      t=$((10#$t))
    }
    key() {
      __v=
      while read -r __k __x; do [ "$__k" = "${2}" ] && { __v=$__x; break; }; done < "${1}" 2>/dev/null
    }
    sample() {
      c=; m=
      if [ -n "$g" ]; then
        key "$g/cpu.stat" usage_usec; c=$__v
        read -r m < "$g/memory.current" 2>/dev/null || m=
      fi
      if [ -z "$c" ] || [ -z "$m" ]; then
        if [ -n "$walk" ]; then
          __f=; for __p in $(tree $$); do __f="$__f /proc/$__p/stat"; done
          [ -n "$__f" ] && set -- $(cat $__f 2>/dev/null | awk -v hz="$hz" -v pz="$pz" '{ sub(/^.*\) /, ""); t += $(12) + $(13) + $(14) + $(15); m += $(22) } END { printf "%.0f %.0f\n", t * 1000000 / hz, m * pz }')
        else
          set -- $(cat /proc/[0-9]*/stat 2>/dev/null | awk -v g="$pg" -v hz="$hz" -v pz="$pz" '{ sub(/^.*\) /, ""); if ($(3) == g) { t += $(12) + $(13) + $(14) + $(15); m += $(22) } } END { printf "%.0f %.0f\n", t * 1000000 / hz, m * pz }')
        fi
        c=${c:-${1}}; m=${m:-${2}}
      fi
    }
    tick() {
      now; sample
      [ "${c:-0}" -ge "$lc" ] 2>/dev/null || c=$lc
      d=$((t - lt))
      if [ "$d" -gt 0 ]; then
        r=$(((c - lc) * 1000 / d))
        if [ -z "$pk" ] || [ "$r" -gt "$pk" ]; then pk=$r; fi
        lt=$t; lc=$c
      fi
      if [ "${m:-0}" -gt "$rp" ] 2>/dev/null; then rp=$m; fi
      n=$((n + 1))
    }
    end() {
      tick
      o=
      if [ -n "$g" ]; then
        read -r x < "$g/memory.peak" 2>/dev/null || x=
        if [ "${x:-0}" -gt "$rp" ] 2>/dev/null; then rp=$x; fi
        key "$g/memory.events" oom_kill; o=$__v
        [ -n "$o" ] && o=$((o - ${o0:-0}))
      fi
      v=$(nproc 2>/dev/null)
      # A quota on its cgroup holds it to fewer CPUs than the machine has: those are the ones it had.
      if [ -n "$g" ] && read -r q p < "$g/cpu.max" 2>/dev/null && [ "$q" != max ] && [ "${p:-0}" -gt 0 ] 2>/dev/null; then
        q=$(((q + p - 1) / p))
        if [ -z "$v" ] || [ "$q" -lt "$v" ]; then v=$q; fi
      fi
      k=$(sed -n 's/^MemTotal: *\([0-9]*\) kB$/\1/p' /proc/meminfo 2>/dev/null)
      echo "halvorix-res: how=$how wall_usec=$((t - t0)) cpu_usec=$((lc - c0)) peak_mcpu=$pk rss_peak=$rp samples=$n oom_kill=$o vcpus=$v memory_total=${k:+$((k * 1024))}"
      exit 0
    }
    now; t0=$t; [ -n "$__t0" ] && t0=$((10#$__t0)); lt=$t; sample; c0=${c:-0}
    # Its processes' counters run from their own start: all of it is the run's.
    [ "$how" = proc ] && { c0=0; lt=$t0; }
    lc=$c0; rp=${m:-0}; n=1; pk=
    o0=; [ -n "$g" ] && key "$g/memory.events" oom_kill && o0=$__v
    trap end TERM
    [ -n "$__hvx_term" ] && end
    # A tick every 2 s until the pipe ends (a status of 128 or more is the wait timing out).
    while read -r -t 2 _; [ $? -gt 128 ]; do tick; done
    end
  )
  __hvx_rp=$!
fi
{
)HVX";

// The redirection on the brace closes fd 9 for the script alone; the shell's own copy stays open
// until exec 9>&-, and that close is what ends the sampler's read loop. The status is saved first
// because exec and wait set $? themselves. The wait lets the sampler's line come out before the
// shell goes on, and is skipped when the prelude started no sampler and left __hvx_rp empty. The
// last subshell only sets $?: a script that ended with 3 leaves 3 behind.
constexpr std::string_view kEpilogue =
    "} 9>&-\n"
    "__hvx_rc=$?\n"
    "exec 9>&-\n"
    "if [ -n \"$__hvx_rp\" ]; then wait \"$__hvx_rp\" 2>/dev/null; fi\n"
    "(exit $__hvx_rc)\n";

}  // namespace detail_run_sampler

// The script is pasted in as it is and runs in the wrapper's own shell, so it must leave __hvx_rp
// alone, which the epilogue reads. An exit in the script ends that shell before the epilogue; the
// status is then the script's own.
std::string wrap_with_sampler(std::string_view script) {
  while (script.ends_with('\n')) script.remove_suffix(1);
  // The sampler's rate is CPU microseconds times 1000 over clock microseconds: 3000000 used in a
  // step of 2000000 is 1500 thousandths of a processor. A total lower than the last one, as when a
  // process has left the tree, is raised to the last, so the sum never falls. A quota of 150000
  // per period of 100000 rounds up to 2 CPUs.
  std::string out(detail_run_sampler::kPrelude);
  out += script;
  // Puts the closing brace at the start of a line: bash takes it as the end of the group only
  // where a command may begin, and a script ending in a comment would swallow it.
  out += '\n';
  out += detail_run_sampler::kEpilogue;
  return out;
}

}  // namespace halvorix::exec
