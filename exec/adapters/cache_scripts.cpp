/*
 * Puts together the shell scripts that unpack, pack and promote cache layers from fixed text
 * pieces; nothing is run here, callers get text. A head sets the shell variables and does the work
 * that is alike for both kinds of store, then store_part appends the piece for a local directory
 * or for an object store, the latter after the prelude with its transfer functions. The order
 * matters because later pieces use what earlier ones set: `D`, `fix` and `mark` from a restore
 * head, the packed `$T/layer.tar` from a save head.
 */
#include "exec/adapters/cache_scripts.hpp"

#include <fmt/core.h>

#include "base/text.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_cache_scripts {

// The restore head of a directory cache: `fix` makes the tree the user's,
// drops links that lead outside it and hands it to the owner when that is
// another user; `cold` empties it.
constexpr std::string_view kDirRestoreHead = R"SH(set +e
D={dir}; X={owner}
t0=$(date +%s%N 2>/dev/null)
mark() {
  ms=$( (echo $(( ($(date +%s%N) - t0) / 1000000 ))) 2>/dev/null )
  echo "halvorix-cache: $* (${ms:-0}ms)"
}
fix() {
  [ -d "$D" ] || return 0
  chmod -R u+rwX "$D" 2>/dev/null
  O=$(cd "$D" && pwd -P)
  find "$D" -type l 2>/dev/null | while IFS= read -r l; do
    t=$(readlink "$l")
    case "$t" in
      /*) rm -f "$l";;
      *) r=$(realpath -m "$(dirname "$l")/$t" 2>/dev/null); case "$r" in "$O"|"$O"/*) ;; *) rm -f "$l";; esac;;
    esac
  done
  if [ -n "$X" ] && [ "$X" != "$(id -u)" ]; then chown -hR "$X" "$D" 2>/dev/null || chmod -R a+rwX "$D" 2>/dev/null; fi
}
cold() { chmod -R u+w "$D" 2>/dev/null; rm -rf "$D"; mkdir -p "$D"; }
mkdir -p "$D" 2>/dev/null || { mark miss; exit 0; }
)SH";

// Without a layer to look for, only what the directory already holds decides between warm and
// miss. `fix` runs in both cases, so an empty directory is handed to the owner too.
constexpr std::string_view kDirRestoreNoLayer = R"SH(if [ -n "$(ls -A "$D" 2>/dev/null)" ]; then fix; mark warm; else fix; mark miss; fi
exit 0
)SH";

// A directory with content is kept and never unpacked over. Otherwise the exact layer is a hit,
// and failing that the family's most recently touched one is partial: with `F-9f` absent and
// `F-2a` newest, the line says `partial F-2a`. Touching the layer's directory marks it as used,
// which is the order the save goes by when it drops old layers. When tar fails, `cold` empties the
// directory, since a half-unpacked tree would count as warm next time.
constexpr std::string_view kDirRestoreLocal = R"SH(R={root}; F={family}; N={layer}
if [ -n "$(ls -A "$D" 2>/dev/null)" ]; then
  fix
  if [ -f "$R/$N/layer.tar" ]; then mark warm; else mark warm "(no layer)"; fi
  exit 0
fi
L=; st=hit
if [ -f "$R/$N/layer.tar" ]; then L="$R/$N"
else
  st=partial
  for d in $(ls -dt "$R/$F"-* 2>/dev/null); do [ -f "$d/layer.tar" ] && { L=$d; break; }; done
fi
if [ -z "$L" ]; then fix; mark miss; exit 0; fi
touch "$L" "$L/.halvorix-busy"
if tar -xf "$L/layer.tar" -C "$D" --no-same-owner 2>/dev/null; then
  fix; mark $st "${L##*/}"
else
  cold; fix; mark miss "(layer ${L##*/} unreadable)"
fi
rm -f "$L/.halvorix-busy"
exit 0
)SH";

// The exact layer is tried as zst, only where zstd is installed, then as gz. Failing both,
// `F.latest` names the object to take instead; its text is cut to 200 bytes and to digits,
// lower-case letters, dots and dashes before it becomes part of a url. `N` is then set to the
// layer really fetched, so `F-2a.tar.zst` is reported as `partial F-2a`.
constexpr std::string_view kDirRestoreStore = R"SH(F={family}; N={layer}
if [ -n "$(ls -A "$D" 2>/dev/null)" ]; then fix; mark warm; exit 0; fi
T=$(mktemp -d); st=hit; got=
for x in zst gz; do
  [ $x = zst ] && ! command -v zstd >/dev/null && continue
  mget "$N.tar.$x" "$T/l" && { got=$x; break; }
done
if [ -z "$got" ] && mget "$F.latest" "$T/p"; then
  st=partial; p=$(head -c 200 "$T/p" | tr -cd '0-9a-z.-')
  case "$p" in *.tar.zst) command -v zstd >/dev/null && mget "$p" "$T/l" && got=zst;; *.tar.gz) mget "$p" "$T/l" && got=gz;; esac
  N=${p%.tar.*}
fi
if [ -z "$got" ]; then rm -rf "$T"; fix; mark miss; exit 0; fi
if [ $got = zst ]; then zstd -dc "$T/l" | tar -xf - -C "$D" --no-same-owner; else tar -xzf "$T/l" -C "$D" --no-same-owner; fi
if [ $? -eq 0 ]; then fix; mark $st "$N"; else cold; fix; mark miss "(layer $N unreadable)"; fi
rm -rf "$T"
exit 0
)SH";

// The archive is packed in a temporary directory outside `D`, so it cannot contain itself, and a
// tar failure ends the script before the store is touched. An empty directory is not saved: as a
// layer it would be restored as a hit with nothing in it.
constexpr std::string_view kDirSaveHead = R"SH(set +e
D={dir}
if [ -z "$(ls -A "$D" 2>/dev/null)" ]; then echo "halvorix-cache: not saved (nothing in it)"; exit 0; fi
T=$(mktemp -d)
printf '%s' {patterns} > "$T/x"
( cd "$D" && tar -cf "$T/layer.tar" -X "$T/x" . ) 2>/dev/null || { rm -rf "$T"; echo "halvorix-cache: not saved (tar failed)"; exit 0; }
)SH";

// The archive is first moved into `.tmp-$$` below the root, because `$T` may be on another file
// system; the last `mv` is then a plain rename within the root. Stage directories older than 360
// minutes are removed as leftovers of saves that did not finish. The rename also renews the time
// of the key's directory, so it sorts first; `tail -n +4` then passes on the fourth and later, and
// of five layers the two oldest go.
constexpr std::string_view kSaveTailLocal = R"SH(R={root}; F={family}; N={layer}
mkdir -p "$R"
find "$R" -maxdepth 1 -name '.tmp-*' -mmin +360 -exec rm -rf {} + 2>/dev/null
W="$R/.tmp-$$"; rm -rf "$W"
mkdir -p "$W" && mv "$T/layer.tar" "$W/layer.tar" || { rm -rf "$W" "$T"; echo "halvorix-cache: not saved (could not stage it)"; exit 0; }
rm -rf "$T"
# The layer file is renamed over the key's: a restore always finds one, and two saves of one key
# at once each replace it whole (a dir moved onto the key's would land inside it). A `.old` is
# what a save that moved the key's dir aside left.
rm -rf "$R/$N.old"; mkdir -p "$R/$N" 2>/dev/null
if mv -f "$W/layer.tar" "$R/$N/layer.tar"; then
  rm -rf "$W"
  # At most three layers of one family (the newest by use).
  ls -dt "$R/$F"-* 2>/dev/null | grep -v '\.old$' | tail -n +4 | while read -r d; do rm -rf "$d"; done
  echo "halvorix-cache: saved $N $(du -sk "$R/$N/layer.tar" | cut -f1)KiB"
else
  rm -rf "$W"; rmdir "$R/$N" 2>/dev/null; echo "halvorix-cache: not saved (could not place it)"
fi
exit 0
)SH";

// The extension records which tool packed the layer, and a restore chooses its unpacker by it. The
// layer goes up before the pointers, so a failed upload leaves no pointer to an absent object.
// `latest` holds the object's name and the family, parted by a space, which is what kPromoteStore
// reads.
constexpr std::string_view kSaveTailStore = R"SH(F={family}; N={layer}
if command -v zstd >/dev/null; then x=zst; zstd -q -T0 -3 "$T/layer.tar" -o "$T/l"; else x=gz; gzip -1 -c "$T/layer.tar" > "$T/l"; fi || { rm -rf "$T"; echo "halvorix-cache: not saved (could not compress it)"; exit 0; }
printf '%s' "$N.tar.$x" > "$T/p"
printf '%s %s' "$N.tar.$x" "$F" > "$T/s"
if mput "$T/l" "$N.tar.$x" && mput "$T/p" "$F.latest" && mput "$T/s" latest; then
  echo "halvorix-cache: saved $N $(du -sk "$T/l" | cut -f1)KiB"
else
  echo "halvorix-cache: not saved (upload failed)"
fi
rm -rf "$T"
exit 0
)SH";

constexpr std::string_view kStorePrelude = R"SH(HVC="${{credential_var}:-}"; unset {credential_var}
U={url}; REG={region}
mcurl() {
  case "$U" in
    http://*|https://*) printf 'user = "%s"\n' "$HVC" | curl -fsS --retry 2 --aws-sigv4 "aws:amz:$REG:s3" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -K - "$@";;
    *) curl -fsS "$@";;
  esac
}
mget() { mcurl -o "${2}" "$U/${1}" 2>/dev/null; }
mput() {
  case "$U" in file://*) mkdir -p "$(dirname "${U#file://}/${2}")";; esac
  mcurl -T "${1}" "$U/${2}" >/dev/null 2>&1
}
)SH";

// The cargo restore head: parks the current slot's `target` and takes the
// wanted slot's back, then defines `mark`, which also records the start word.
constexpr std::string_view kCargoRestoreHead = R"SH(set +e
S={slot}; P=.git/halvorix-targets
mkdir -p "$P"
cur=$(cat .git/halvorix-slot 2>/dev/null)
case "$cur" in *[!0-9a-f]*|'') cur=;; esac
[ -z "$cur" ] && [ -d target ] && cur=$S
if [ "$cur" != "$S" ]; then
  if [ -d target ]; then rm -rf "$P/$cur"; mv target "$P/$cur"; fi
  [ -d "$P/$S" ] && mv "$P/$S" target
fi
printf %s "$S" > .git/halvorix-slot
t0=$(date +%s%N 2>/dev/null)
mark() {
  printf %s "${1}" > .git/halvorix-start
  ms=$( (echo $(( ($(date +%s%N) - t0) / 1000000 ))) 2>/dev/null )
  echo "halvorix-cache: $* (${ms:-0}ms)"
}
)SH";

// Runs after the head has swapped slots, so a filled `target` here belongs to the wanted slot.
constexpr std::string_view kCargoRestoreNoLayer = R"SH(if [ -n "$(ls -A target 2>/dev/null)" ]; then mark warm; else mark miss; fi
exit 0
)SH";

// Chooses a layer as kDirRestoreLocal does, but always works on `target` in the current directory.
// A failed unpack removes `target` whole, so that the next run does not take the remains for a
// warm build.
constexpr std::string_view kCargoRestoreLocal = R"SH(R={root}; F={family}; N={layer}
if [ -n "$(ls -A target 2>/dev/null)" ]; then
  if [ -f "$R/$N/layer.tar" ]; then mark warm; else mark warm "(no layer)"; fi
  exit 0
fi
L=; st=hit
if [ -f "$R/$N/layer.tar" ]; then L="$R/$N"
else
  st=partial
  for d in $(ls -dt "$R/$F"-* 2>/dev/null); do [ -f "$d/layer.tar" ] && { L=$d; break; }; done
fi
if [ -z "$L" ]; then mark miss; exit 0; fi
touch "$L" "$L/.halvorix-busy"
rm -rf target; mkdir -p target
if tar -xf "$L/layer.tar" -C target 2>/dev/null; then
  mark $st "${L##*/}" "bytes=$(wc -c < "$L/layer.tar" | tr -d ' ')"
else
  rm -rf target; mark miss "(layer ${L##*/} unreadable)"
fi
rm -f "$L/.halvorix-busy"
exit 0
)SH";

// `bytes` is the size of the compressed download here, while the local variant gives that of the
// plain tar.
constexpr std::string_view kCargoRestoreStore = R"SH(F={family}; N={layer}
if [ -n "$(ls -A target 2>/dev/null)" ]; then mark warm; exit 0; fi
T=$(mktemp -d); st=hit; got=
for x in zst gz; do
  [ $x = zst ] && ! command -v zstd >/dev/null && continue
  mget "$N.tar.$x" "$T/l" && { got=$x; break; }
done
if [ -z "$got" ] && mget "$F.latest" "$T/p"; then
  st=partial; p=$(head -c 200 "$T/p" | tr -cd '0-9a-z.-')
  case "$p" in *.tar.zst) command -v zstd >/dev/null && mget "$p" "$T/l" && got=zst;; *.tar.gz) mget "$p" "$T/l" && got=gz;; esac
  N=${p%.tar.*}
fi
if [ -z "$got" ]; then rm -rf "$T"; mark miss; exit 0; fi
rm -rf target; mkdir -p target
if [ $got = zst ]; then zstd -dc "$T/l" | tar -xf - -C target; else tar -xzf "$T/l" -C target; fi
if [ $? -eq 0 ]; then mark $st "$N" "bytes=$(wc -c < "$T/l" | tr -d ' ')"; else rm -rf target; mark miss "(layer $N unreadable)"; fi
rm -rf "$T"
exit 0
)SH";

// The cargo save head: the slot's fingerprint, build and deps directories,
// without the files of the tree's own packages.
constexpr std::string_view kCargoSaveHead = R"SH(set +e
# What is saved is this user's alone, in the tenant's own root (the daemon readied it, 0700).
umask 077
S={slot}
cur=$(cat .git/halvorix-slot 2>/dev/null)
if [ "$cur" = "$S" ] || [ -z "$cur" ]; then src=target; else src=.git/halvorix-targets/$S; fi
if [ ! -d "$src" ]; then echo "halvorix-cache: not saved (no build for slot $S)"; exit 0; fi
T=$(mktemp -d)
src=$(cd "$src" && pwd)
( cd "$src" && find . -mindepth 2 -maxdepth 3 -type d \( -name .fingerprint -o -name build -o -name deps \) ) > "$T/dirs"
: > "$T/x"
for m in {names}; do
  for f in "$src"/*/.fingerprint/"$m"-* "$src"/*/*/.fingerprint/"$m"-* "$src"/*/build/"$m"-* "$src"/*/*/build/"$m"-*; do
    [ -e "$f" ] || continue
    h=${f##*-}
    printf '%s\n' "*-$h" "*-$h.*" "lib*-$h.*" >> "$T/x"
  done
done
if [ ! -s "$T/dirs" ]; then rm -rf "$T"; echo "halvorix-cache: not saved (nothing built)"; exit 0; fi
( cd "$src" && tar -cf "$T/layer.tar" -X "$T/x" -T "$T/dirs" ) 2>/dev/null || { rm -rf "$T"; echo "halvorix-cache: not saved (tar failed)"; exit 0; }
)SH";

constexpr std::string_view kPromoteHead = "set +e\numask 077\n";

// A layer already in place under the same name is set aside as `.old` and put back if the move
// fails. The `'*'` case catches the unexpanded pattern of an empty source. `${n%-*}` cuts the key
// off to get the family, `F-2a` giving `F`, and the `touch` makes the promoted layer the newest
// before old ones are dropped.
constexpr std::string_view kPromoteLocal = R"SH(L={root}; mkdir -p "$L"
for S in {sources}; do
  [ -n "$S" ] || continue
  for d in "$S"/*; do
    n=${d##*/}
    case "$n" in .tmp-*|*.old|'*') continue;; esac
    [ -f "$d/layer.tar" ] || continue
    rm -rf "$L/$n.old"; [ -d "$L/$n" ] && mv "$L/$n" "$L/$n.old"
    if mv "$d" "$L/$n"; then
      rm -rf "$L/$n.old"; touch "$L/$n"
      echo "halvorix-cache-promoted: $n"
      # At most three layers of one family (the newest by use).
      ls -dt "$L/${n%-*}"-* 2>/dev/null | grep -v '\.old$' | tail -n +4 | while read -r x; do rm -rf "$x"; done
    else
      rm -rf "$L/$n"; [ -d "$L/$n.old" ] && mv "$L/$n.old" "$L/$n"
    fi
  done
  # Only what was promoted leaves: another move's save of the same tree may be in flight there.
  rmdir "$S" "${S%/*}" 2>/dev/null
done
exit 0
)SH";

// The pointer has no line feed at its end, so `read` returns nonzero yet still fills `o` and `f`;
// its status is therefore not tested. The object is copied as packed, and `f.latest` is written
// only once it is there. `mcurl` goes by the target's url, region and credential for the sources
// too, so these must work for both.
constexpr std::string_view kPromoteStore = R"SH(T=$(mktemp -d)
for S in {sources}; do
  [ -n "$S" ] || continue
  mcurl -o "$T/p" "$S/latest" 2>/dev/null || continue
  read -r o f < "$T/p"
  o=$(printf %s "$o" | tr -cd '0-9a-z.-'); f=$(printf %s "$f" | tr -cd '0-9a-z.-')
  [ -n "$o" ] && [ -n "$f" ] || continue
  printf %s "$o" > "$T/q"
  if mcurl -o "$T/l" "$S/$o" 2>/dev/null && mput "$T/l" "$o" && mput "$T/q" "$f.latest"; then
    echo "halvorix-cache-promoted: ${o%.tar.*}"
  fi
  rm -f "$T/l" "$T/p"
done
rm -rf "$T"
exit 0
)SH";

// The part of a script that works on the store: `local` filled with `values`
// and the quoted "root" for a root on this host, or the store's prelude and
// `remote` filled with `values` for an object store.
std::string store_part(const CacheStore& store, std::string_view local, std::string_view remote,
                       std::vector<std::pair<std::string_view, std::string>> values) {
  if (const auto* root = std::get_if<LocalRoot>(&store)) {
    values.emplace_back("root", shell_quote(root->path));
    return fill_script(local, values);
  }
  return store_prelude(std::get<ObjectStore>(store)) + fill_script(remote, values);
}

// The part of a script that moves the key's layer (store_part).
std::string layer_part(const CacheStore& store, const CacheKeys& keys, std::string_view local, std::string_view remote) {
  // Family and layer go into the shell text unquoted, so they must be plain words; digits,
  // lower-case letters, dots and dashes also survive the filtering of the pointers.
  return store_part(store, local, remote, {{"family", keys.family}, {"layer", keys.layer()}});
}

// The save tail of the store (a save always has one).
std::string save_tail(const CacheStore& store, const CacheKeys& keys) {
  return layer_part(store, keys, kSaveTailLocal, kSaveTailStore);
}

std::string source_word(const CacheStore& store) {
  if (const auto* local = std::get_if<LocalRoot>(&store)) return shell_quote(local->path);
  return shell_quote(base::without_trailing_slashes(std::get<ObjectStore>(store).url));
}

}  // namespace detail_cache_scripts

std::string fill_script(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(text.size() + 64);
  for (size_t i = 0; i < text.size(); ++i) {
    // In `${{credential_var}:-}` the first brace follows a `$` and is copied, while the second
    // opens a placeholder: with `TOK` the result is `${TOK:-}`. A brace that opens no known word
    // is copied alone and the scan goes on right behind it, so placeholders inside a shell block
    // are still found. Inserted values are not scanned again.
    if (text[i] == '{' && (i == 0 || text[i - 1] != '$')) {
      const size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        const std::string_view word = text.substr(i + 1, close - i - 1);
        bool matched = false;
        for (const auto& [name, value] : values)
          if (name == word) {
            out += value;
            matched = true;
            break;
          }
        if (matched) {
          i = close;
          continue;
        }
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string store_prelude(const ObjectStore& store) {
  return fill_script(detail_cache_scripts::kStorePrelude,
                     {{"credential_var", store.credential_var},
                      {"url", shell_quote(base::without_trailing_slashes(store.url))},
                      {"region", shell_quote(store.region)}});
}

std::string dir_restore_script(std::string_view dir, const std::optional<CacheStore>& store,
                               const std::optional<CacheKeys>& keys, std::optional<uint32_t> owner) {
  namespace d = detail_cache_scripts;
  // Without an owner `X` is empty, and `fix` then leaves ownership alone.
  std::string s = fill_script(d::kDirRestoreHead,
                              {{"dir", shell_quote(dir)}, {"owner", owner ? fmt::format("{}", *owner) : ""}});
  if (!store || !keys) return s + std::string(d::kDirRestoreNoLayer);
  return s + d::layer_part(*store, *keys, d::kDirRestoreLocal, d::kDirRestoreStore);
}

std::string dir_save_script(std::string_view dir, const CacheStore& store, const CacheKeys& keys,
                            const std::vector<std::string_view>& prune) {
  std::string patterns;
  for (std::string_view p : prune) patterns += std::string(p) + "\n";
  return fill_script(detail_cache_scripts::kDirSaveHead, {{"dir", shell_quote(dir)}, {"patterns", shell_quote(patterns)}}) +
         detail_cache_scripts::save_tail(store, keys);
}

std::string cargo_restore_script(std::string_view slot, const std::optional<CacheStore>& store,
                                 const std::optional<CacheKeys>& keys) {
  namespace d = detail_cache_scripts;
  std::string s = fill_script(d::kCargoRestoreHead, {{"slot", shell_quote(slot)}});
  if (!store || !keys) return s + std::string(d::kCargoRestoreNoLayer);
  return s + d::layer_part(*store, *keys, d::kCargoRestoreLocal, d::kCargoRestoreStore);
}

std::string cargo_save_script(std::string_view slot, const CacheStore& store, const CacheKeys& keys,
                              const std::vector<std::string>& own_packages) {
  std::string names;
  // Each name goes in as written and with underscores, `my-crate` and `my_crate`, to match either
  // spelling. The save head takes the hash behind the last dash of each match, `my-crate-1a2b`
  // giving `1a2b`, and leaves out the files that carry it.
  for (const std::string& n : own_packages) names += shell_quote(n) + " " + shell_quote(replace_char(n, '-', "_")) + " ";
  return fill_script(detail_cache_scripts::kCargoSaveHead, {{"slot", shell_quote(slot)}, {"names", names}}) +
         detail_cache_scripts::save_tail(store, keys);
}

std::string cargo_promote_script(const std::vector<CacheStore>& sources, const CacheStore& target) {
  namespace d = detail_cache_scripts;
  std::string words;
  for (const CacheStore& s : sources) {
    if (!words.empty()) words += " ";
    words += d::source_word(s);
  }
  // An empty word keeps the loop well formed, and the scripts skip it.
  if (words.empty()) words = "''";
  return std::string(d::kPromoteHead) + d::store_part(target, d::kPromoteLocal, d::kPromoteStore, {{"sources", words}});
}

}  // namespace halvorix::exec
