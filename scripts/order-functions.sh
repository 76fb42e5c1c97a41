#!/usr/bin/env bash
# Writes cli/halvorix.order, the functions the link lays out first, from
# callgrind profiles of the daemon, in groups: every function of the program
# that ran in the first group's profiles, the most run first, then those of the
# next group that no earlier group named, the most run first there, and so on.
#
# The list is made from two groups:
#  1. the idle daemon from its start through idle passes, hooked and polled
#     (the idle benchmark), so that an idle daemon's code is one run of pages;
#  2. the 100-pull drain (the merge queue benchmark at scale), so that the
#     train's, judging's, landing's and the jobs' code follows right after it.
# Run each benchmark with HALVORIX_BIN set to a script that runs halvorix under
#   valgrind --tool=callgrind --demangle=no --dump-instr=no
# with --callgrind-out-file=<dir>/<name>.%p. The benchmarks end the daemon with
# SIGKILL, which leaves no profile: have callgrind dump its counts every few
# seconds while it runs (callgrind_control -d <pid>). Then:
#   scripts/order-functions.sh <idle profiles>... -- <drain profiles>... > cli/halvorix.order
# "--" ends a group. Only the program's own functions count (the object a
# profile's command ran). A function missing from the list still links, after
# the listed ones.
set -euo pipefail

# The program's functions that ran in the profiles named, most run first.
ranked() {
awk '
  # Names are given once in full, "(id) name", and then by "(id)" alone.
  function name(kind, rest,    id) {
    if (match(rest, /^\([0-9]+\)/)) {
      id = substr(rest, 2, RLENGTH - 2)
      rest = substr(rest, RLENGTH + 1)
      sub(/^ /, "", rest)
      if (rest != "") names[kind, FILENAME, id] = rest
      return names[kind, FILENAME, id]
    }
    return rest
  }
  FNR == 1 { prog = "" }
  /^cmd: / { split(substr($0, 6), w, " "); prog = w[1]; next }
  /^ob=/ { ob = name("ob", substr($0, 4)); next }
  /^fn=/ { fn = name("fn", substr($0, 4)); mine = (ob == prog); next }
  /^c(ob|fn|fi|fl)=/ {
    name(substr($0, 2, 2), substr($0, 5))
    next
  }
  /^(fl|fi|fe)=/ { next }
  /^calls=/ { skip = 1; next }
  /^[0-9*+-]/ {
    # The line after calls= is the call'"'"'s inclusive cost, not the function'"'"'s own.
    if (skip) { skip = 0; next }
    if (mine && fn != "") { n = split($0, cost, " "); self[fn] += cost[2] }
  }
  END { for (f in self) if (self[f] > 0) { g = f; sub(/'"'"'[0-9]+$/, "", g); print self[f], g } }
' "$@" | sort -k1,1nr -k2 | awk '$2 !~ /^(0x|\()/ && !seen[$2]++ { print $2 }'
}

listed=$(mktemp)
trap 'rm -f "$listed"' EXIT
group=()
flush() {
  if ((${#group[@]})); then
    ranked "${group[@]}" | awk 'FILENAME == ARGV[1] { had[$0] = 1; next } !had[$0]' "$listed" - | tee -a "$listed"
  fi
  group=()
}
for arg in "$@"; do
  if [[ $arg == -- ]]; then flush; else group+=("$arg"); fi
done
flush
