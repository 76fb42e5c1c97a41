#include "exec/path_check.hpp"

#include <fmt/core.h>

namespace halvorix::exec {

namespace detail_path_check {

// One directory at a time, from "/" down. `__hvx_closed` holds once a
// directory above is closed to others: who may write below it then is the
// owner's business.
constexpr std::string_view kCheck = R"HVX(__hvx_r=
__hvx_add() { __hvx_r="${__hvx_r:+$__hvx_r; }${1}"; }
__hvx_one() {
  local l m o g w t
  l=$(command -p ls -ldn -- "${1}" 2>&1) || { __hvx_add "cannot check ${1}: $l"; return 0; }
  set -f; set -- "${1}" "${2}" $l; set +f
  m=${3}; o=${5}
  case $o in ''|*[!0-9]*) __hvx_add "cannot check it: $l"; return 0;; esac
  case $m in ??????????*) ;; *) __hvx_add "cannot check it: $l"; return 0;; esac
  if [ "$o" != 0 ] && [ "$o" != "$EUID" ] && [ "$o" != "$__hvx_u" ]; then __hvx_add "$l: owned by uid $o"; fi
  case $m in *+) [ "$o" != "$EUID" ] && __hvx_add "$l: has an ACL";; esac
  case $m in l*) return 0;; esac
  if [ -z "$__hvx_closed" ]; then
    g=${m:5:1}; w=${m:8:1}; t=${m:9:1}
    if [ "$g" = w ] || [ "$w" = w ]; then
      case $t in
        t|T) [ "${2}" = 1 ] && __hvx_add "$l: another user may add to it";;
        *) __hvx_add "$l: another user may write it";;
      esac
    fi
  fi
  case ${m:6:1}${m:9:1} in [-S][-T]) __hvx_closed=1;; esac
  return 0
}
__hvx_walk() {
  local p= rest=${1#/} c
  __hvx_closed=
  if [ -z "$rest" ]; then __hvx_one / 1; return 0; fi
  __hvx_one / 0
  while [ -n "$rest" ]; do
    c=${rest%%/*}
    case $rest in */*) rest=${rest#*/};; *) rest=;; esac
    [ -n "$c" ] || continue
    p=$p/$c
    if [ -n "$rest" ]; then __hvx_one "$p" 0; else __hvx_one "$p" 1; fi
  done
}
__hvx_ifs=$IFS; IFS=:; set -f
for __hvx_d in $PATH; do
  IFS=$__hvx_ifs; set +f
  case $__hvx_d in /*) ;; *) __hvx_add "'$__hvx_d' is not absolute"; continue;; esac
  while [ "$__hvx_d" != / ] && [ "${__hvx_d%/}" != "$__hvx_d" ]; do __hvx_d=${__hvx_d%/}; done
  while [ "$__hvx_d" != / ] && [ ! -e "$__hvx_d" ]; do __hvx_d=${__hvx_d%/*}; [ -n "$__hvx_d" ] || __hvx_d=/; done
  __hvx_walk "$__hvx_d"
  __hvx_p=$(cd "$__hvx_d" 2>/dev/null && pwd -P) && [ -n "$__hvx_p" ] && [ "$__hvx_p" != "$__hvx_d" ] && __hvx_walk "$__hvx_p"
done
IFS=$__hvx_ifs; set +f
if [ -n "$__hvx_r" ]; then echo "halvorix: unsafe PATH: $__hvx_r"; exit 97; fi
unset -f __hvx_add __hvx_one __hvx_walk
unset __hvx_r __hvx_u __hvx_d __hvx_p __hvx_ifs __hvx_closed
)HVX";

}  // namespace detail_path_check

std::string path_check_script(std::optional<uint32_t> uid) {
  return fmt::format("__hvx_u={}\n{}", uid ? std::to_string(*uid) : std::string(), detail_path_check::kCheck);
}

}  // namespace halvorix::exec
