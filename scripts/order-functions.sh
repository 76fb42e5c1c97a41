#!/usr/bin/env bash
# Writes cli/halvorix.order, the functions the link lays out first, from
# callgrind profiles of the daemon: every function of the program that ran in
# any of them, the most run first. Profile a daemon from its start through
# idle passes, hooked and polled (the idle benchmark with HALVORIX_BIN set to a
# script that runs halvorix under
#   valgrind --tool=callgrind --demangle=no --dump-instr=no
# with --callgrind-out-file), then:
#   scripts/order-functions.sh <callgrind.out>... > cli/halvorix.order
# Only the program's own functions count (the object a profile's command ran).
# A function missing from the list still links, after the listed ones.
set -euo pipefail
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
