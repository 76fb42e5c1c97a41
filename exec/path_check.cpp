#include "exec/path_check.hpp"

#include "exec/run_findings.hpp"

namespace halvorix::exec {

namespace detail_path_check {

// `__hvx_ck` lists a tested path with every directory above it, "/" first,
// in one `ls -ldn`, and says what is wrong with each entry; below a
// directory closed to the group and others nothing but the owners counts.
// The loop tests each PATH entry (its nearest existing ancestor when it is
// not there) as written and as its physical path.
constexpr std::string_view kHead = R"HVX(__hvx_ck() {
  local l m o i=0 shut=
  while IFS= read -r l; do
    i=$((i+1))
    m=${l%% *}; read -r _ _ o _ <<<"$l"
    case $l in *" ${!i}"|*" ${!i} -> "*) ;; *) echo "cannot check ${!i}: $l"; return;; esac
    case $m in [-dl]?????????*) ;; *) echo "cannot check it: $l"; return;; esac
    case " )HVX";
constexpr std::string_view kMiddle = R"HVX( " in *" $o "*) ;; *) echo "$l: owned by uid $o"; continue;; esac
    case $m in l*) continue;; esac
    [ -z "$shut" ] || continue
    if [ "${m:10:1}" = + ] && [ "$o" != "$EUID" ]; then echo "$l: has an ACL"; continue; fi
    if [ "${m:5:1}" = w ] || [ "${m:8:1}" = w ]; then
      case ${m:9:1} in t|T) [ "$i" -lt $# ] || echo "$l: another user may add to it";; *) echo "$l: another user may write it";; esac
    fi
    case ${m:6:1}${m:9:1} in [-S][-T]) shut=1;; esac
  done <<<"$(command -p ls -ldn -- "$@" 2>&1)"
  [ "$i" -eq $# ] || echo "cannot check $*"
}
__hvx_why=
IFS=: read -r -a __hvx_d <<<"$PATH"
for __hvx_p in "${__hvx_d[@]}"; do
  case $__hvx_p in /*) ;; *) __hvx_why="$__hvx_why'$__hvx_p' is not absolute"$'\n'; continue;; esac
  while [ "$__hvx_p" != / ] && [ "${__hvx_p%/}" != "$__hvx_p" ]; do __hvx_p=${__hvx_p%/}; done
  while [ "$__hvx_p" != / ] && [ ! -e "$__hvx_p" ] && [ ! -L "$__hvx_p" ]; do __hvx_p=${__hvx_p%/*}; __hvx_p=${__hvx_p:-/}; done
  __hvx_r=$(cd -P -- "$__hvx_p" 2>/dev/null && pwd -P)
  [ "$__hvx_r" != "$__hvx_p" ] || __hvx_r=
  for __hvx_q in "$__hvx_p" ${__hvx_r:+"$__hvx_r"}; do
    __hvx_c=("$__hvx_q")
    while [ "$__hvx_q" != / ]; do __hvx_q=${__hvx_q%/*}; __hvx_q=${__hvx_q:-/}; __hvx_c=("$__hvx_q" "${__hvx_c[@]}"); done
    __hvx_w=$(__hvx_ck "${__hvx_c[@]}")
    [ -z "$__hvx_w" ] || __hvx_why="$__hvx_why$__hvx_w"$'\n'
  done
done
if [ -n "$__hvx_why" ]; then __hvx_why=${__hvx_why%$'\n'}; printf '%s%s\n' ')HVX";
constexpr std::string_view kTail = R"HVX(' "${__hvx_why//$'\n'/; }"; exit 97; fi
unset -f __hvx_ck; unset __hvx_why __hvx_d __hvx_p __hvx_r __hvx_q __hvx_c __hvx_w
)HVX";

}  // namespace detail_path_check

std::string unsafe_path_fragment(std::optional<uint32_t> extra) {
  using namespace detail_path_check;
  std::string owners = "0 $EUID";
  if (extra) owners += " " + std::to_string(*extra);
  std::string s(kHead);
  s += owners;
  s += kMiddle;
  s += kUnsafePathPrefix;
  s += kTail;
  return s;
}

}  // namespace halvorix::exec
