/*
 * Decides where toolchain layers live and builds the shell scripts that guard and tidy those
 * places. Preparing picks an adapter, sets the layer root (an object store for ephemeral backends,
 * a directory under the work directory for others) and lists staged trees left by earlier
 * judgings. Landed trees are recorded in the tenant's store, and a later prepare finds those
 * records and writes a promotion script. Once that script's output comes back, the store keys
 * waiting for removal are deleted. Scripts answer through marker lines, which are searched for in
 * their output.
 */
#include "exec/build_cache_layers.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "exec/adapters/cache_scripts.hpp"
#include "exec/cache_mark.hpp"
#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_build_cache_layers {

constexpr std::string_view kRootMarker = "halvorix-cache-root:";
// One day, in seconds.
constexpr uint64_t kStageLife = 86'400;

constexpr std::string_view kRootCheck = R"SH(set +e
umask 077
me=$(id -u)
no() { echo "{marker} refused $*"; exit 0; }
# A path's owner (numeric) and mode, as `ls -lnd` prints them everywhere (an ACL as a `+` after
# the mode: refused, it may grant another user what the mode does not).
own() { ls -lnd "${1}" 2>/dev/null | awk '{ print $(3), substr($(1), 1, 11) }'; }
# A parent: a dir, root's or this user's, written by no one else unless sticky (this user's own
# is closed to others' writes here).
safe() {
  set -- $(own "${1}") "${1}"
  case "${2}" in d*) ;; *) no "${3} is not a directory";; esac
  case "${2}" in *+) no "${3} has an ACL";; esac
  [ "${1}" = 0 ] || [ "${1}" = "$me" ] || no "${3} is uid ${1}'s, another tenant's user ({hint})"
  case "${2}" in d????w*|d???????w*)
    case "${2}" in d????????[tT]*) ;; *)
      [ "${1}" = "$me" ] && chmod go-w "${3}" 2>/dev/null && return
      no "${3} is writable by others and not sticky";;
    esac;;
  esac
}
# The work dir: another tenant's user who could rename .cache could plant a whole tree.
safe {workdir}
for d in {workdir}/.cache {workdir}/.cache/build; do
  [ -e "$d" ] || mkdir -m 0711 "$d" 2>/dev/null
  safe "$d"
done
d={workdir}/.cache/build/{adapter}
[ -e "$d" ] || mkdir -m 1733 "$d" 2>/dev/null
safe "$d"
R="$d"/{tenant}
[ -e "$R" ] || mkdir -m 0700 "$R" 2>/dev/null
set -- $(own "$R")
case "${2}" in d*) ;; *) no "$R is not a directory";; esac
[ "${1}" = "$me" ] || no "$R is uid ${1:-none}'s, not this user's"
chmod -R go= "$R" 2>/dev/null
[ "$(own "$R")" = "$me drwx------" ] || [ "$(own "$R")" = "$me drwx------." ] || [ "$(own "$R")" = "$me drwx------@" ] || no "$R is not 0700 (or has an ACL)"
echo "{marker} ok"
)SH";

std::string path_of(const CacheStore& s) {
  if (const auto* local = std::get_if<LocalRoot>(&s)) return local->path;
  return std::get<ObjectStore>(s).url;
}

// Text placed inside double quotes of a script: the characters the shell
// reads there are escaped, so a path shows as it is and runs nothing.
std::string in_double_quotes(std::string_view text) {
  std::string out;
  // For example `/srv/a$b` becomes `/srv/a\$b`.
  for (char c : text) {
    if (c == '\\' || c == '$' || c == '`' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace detail_build_cache_layers

// Makes the repo a single path segment: "acme/app" becomes "acme__app".
std::string cache_repo_key(std::string_view repo) { return replace_char(repo, '/', "__"); }

// Tree ids become parts of paths, store keys and an `rm -rf` argument, so anything but hex digits
// is turned away, slashes and dots included. An empty id, meaning unknown, is turned away too.
bool is_hex_tree(std::string_view tree) {
  if (tree.empty()) return false;
  for (char c : tree)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<StageRecord> read_stage_record(std::string_view bytes) {
  // Parsing without exceptions: broken text comes back as discarded. Below, a field that is
  // missing or has the wrong type is left at its default, and slots that are not strings are
  // dropped.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  StageRecord r;
  if (auto s = j.find("slots"); s != j.end() && s->is_array())
    for (const auto& v : *s)
      if (v.is_string()) r.slots.push_back(v.get<std::string>());
  if (auto a = j.find("at"); a != j.end() && a->is_number_unsigned()) r.at = a->get<uint64_t>();
  return r;
}

std::string write_stage_record(const StageRecord& r) {
  std::vector<std::string> slots = r.slots;
  // `std::unique` drops only neighbouring repeats, so the sort must come first: b, a, b is written
  // as a, b.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  nlohmann::json j = nlohmann::json::object();
  j["slots"] = slots;
  j["at"] = r.at;
  return j.dump();
}

std::string cache_root_check_script(std::string_view workdir, std::string_view adapter, std::string_view tenant) {
  namespace d = detail_build_cache_layers;
  const std::string dir = base::without_trailing_slashes(workdir);
  const std::string hint = fmt::format(
      "as root: install -d -o root -g 0 -m 0711 {0}/.cache {0}/.cache/build && install -d -o root -g 0 -m 1733 "
      "{0}/.cache/build/{1}",
      dir, adapter);
  // The hint lands inside a double-quoted message and is escaped for that; the other values stand
  // as words of their own and are quoted whole. The hint's command makes the parents root's, which
  // the script accepts for any user.
  return fill_script(d::kRootCheck, {{"marker", std::string(d::kRootMarker)},
                                     {"hint", d::in_double_quotes(hint)},
                                     {"workdir", shell_quote(dir)},
                                     {"adapter", shell_quote(adapter)},
                                     {"tenant", shell_quote(tenant)}});
}

Result<std::string> run_cache_root_check(const CacheBackend& backend, std::string_view script, const EnvPairs& env,
                                         uint64_t limit_secs) {
  // A script that could not run is an error, while one that ran without giving the marker line
  // counts as refused, so silence does not pass for "ok".
  HX_ASSIGN(ScriptRun run, backend.run(script, env, cache_script_secs(limit_secs, kCacheRootCheckCapSecs)));
  return marker_rest(run.output, detail_build_cache_layers::kRootMarker).value_or("refused (no answer)");
}

std::string layer_save_word(std::string_view output) { return marker_rest(output, "halvorix-cache:").value_or("no result"); }

std::optional<CacheStore> stage_layer_dir(const BuildCacheSetup& setup, std::string_view slot) {
  // Staged layers are filed by tree, so without a usable tree id there is nowhere to stage.
  if (!setup.root || !is_hex_tree(setup.tree)) return std::nullopt;
  return join_path_segment(*setup.root, fmt::format("stage/{}/{}", setup.tree, slot));
}

std::optional<CacheStore> landed_layer_dir(const BuildCacheSetup& setup) {
  if (!setup.root) return std::nullopt;
  return join_path_segment(*setup.root, "landed");
}

std::optional<BuildCacheSetup> prepare_build_cache(const std::vector<std::shared_ptr<const CacheAdapter>>& adapters,
                                                   const config::BuildCacheOpts& opts, const config::Backend& backend,
                                                   const seam::TenantStore& store, const LayerInputs& in,
                                                   uint64_t now_secs) {
  namespace d = detail_build_cache_layers;
  BuildCacheSetup setup(store);
  // The first adapter with inputs in the tree wins, so the order of the list is the order of
  // preference.
  for (const auto& a : adapters) {
    if (auto inputs = a->inputs(in.files, in.read)) {
      setup.adapter = a;
      setup.inputs = std::move(*inputs);
      break;
    }
  }
  if (!setup.adapter) return std::nullopt;
  const std::string name(setup.adapter->name());
  const std::string tenant = store.tenant.str();
  setup.repo_key = cache_repo_key(in.repo);
  setup.tree = in.tree;
  setup.backend_env = backend.env;
  setup.slots_on = opts.slots;

  if (config::is_ephemeral(backend)) {
    const std::optional<config::Cache> cache = config::backend_cache(backend);
    // Without a configured cache or with layers off, an ephemeral backend gets no setup at all.
    // Other backends with layers off still get one, only without a root.
    if (!cache || !opts.layers) return std::nullopt;
    setup.root = ObjectStore{fmt::format("{}/build/{}/{}/{}", base::without_trailing_slashes(cache->url), name, tenant,
                                         setup.repo_key),
                             cache->region, std::string(kCacheCredVar)};
    setup.store_root = true;
  } else if (opts.layers) {
    const std::string workdir = base::without_trailing_slashes(backend.workdir);
    setup.root = LocalRoot{fmt::format("{}/.cache/build/{}/{}/{}", workdir, name, tenant, setup.repo_key)};
    // Only a root on the backend's disk needs the check of owners and modes.
    setup.root_check = cache_root_check_script(workdir, name, tenant);
  }

  // These two are keys in the tenant's store, not paths under the layer root.
  setup.cold_key = fmt::format("build/cold/{}/{}", name, setup.repo_key);
  setup.stage_prefix = fmt::format("build/stage/{}/{}", in.backend_name, setup.repo_key);

  // Housekeeping: the staged layers of landed trees are promoted, those
  // staged more than a day ago without a landing are dropped.
  if (!setup.root) return setup;
  std::string script;
  auto keys = seam::store_list(store, setup.stage_prefix);
  // A listing that fails is treated as empty, so housekeeping trouble does not stop the judging.
  for (const std::string& key : keys ? *keys : std::vector<std::string>{}) {
    const size_t slash = key.rfind('/');
    const std::string tree = slash == std::string::npos ? key : key.substr(slash + 1);
    // The tree goes into script paths below, so a key with any other ending is passed over.
    if (!is_hex_tree(tree)) continue;
    StageRecord record;
    if (auto bytes = seam::store_read(store, key); bytes && *bytes)
      record = read_stage_record(**bytes).value_or(StageRecord{});
    const auto landed = seam::store_exists(store, fmt::format("build/landed/{}/{}", setup.repo_key, tree));
    const CacheStore tree_stage = join_path_segment(*setup.root, fmt::format("stage/{}", tree));
    // Landing is looked at before age, so a landed tree is promoted even when it was staged more
    // than a day ago.
    if (landed && *landed) {
      std::vector<CacheStore> sources;
      for (const std::string& slot : record.slots) sources.push_back(join_path_segment(tree_stage, slot));
      // The parentheses run each promotion in a subshell, so an `exit` or `cd` inside it does not
      // affect the commands that follow.
      script += fmt::format("(\n{}\n)\n", setup.adapter->promote_script(sources, join_path_segment(*setup.root, "landed")));
      setup.promotion_keys.push_back(key);
    } else if ((now_secs > record.at ? now_secs - record.at : 0) > d::kStageLife) {
      script += fmt::format("rm -rf {}\n", shell_quote(d::path_of(tree_stage)));
      setup.promotion_keys.push_back(key);
    }
  }
  if (!setup.promotion_keys.empty()) {
    // Printed last, so that its line shows that the shell got to the end of the script.
    script += fmt::format("echo '{}'\n", kPromotionDone);
    setup.promotion = std::move(script);
  }
  return setup;
}

Status mark_tree_landed(const seam::TenantStore& store, std::string_view repo, std::string_view tree,
                        uint64_t now_secs) {
  // An unknown tree has no staged layers, so skipping it counts as success. The time written is
  // informative here: prepare_build_cache asks only whether the key exists.
  if (!is_hex_tree(tree)) return ok();
  return seam::store_write(store, fmt::format("build/landed/{}/{}", cache_repo_key(repo), tree),
                           fmt::format("{}", now_secs));
}

void finish_promotion(BuildCacheSetup& setup, std::string_view output) {
  if (setup.pending_removal.empty()) return;
  bool done = false;
  size_t at = 0;
  for (;;) {
    const size_t nl = output.find('\n', at);
    // The last line is examined even without a newline at its end. A trailing carriage return is
    // cut, as a terminal may add one.
    std::string_view line = output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (base::trim_unicode_space(line) == kPromotionDone) done = true;
    if (nl == std::string_view::npos || done) break;
    at = nl + 1;
  }
  // Without the closing line the keys stay in the store, so a later prepare finds the same trees
  // and tries again.
  if (!done) return;
  // A removal that fails is ignored, since the key left behind is simply listed again next time.
  for (const std::string& key : setup.pending_removal) (void)seam::store_remove(setup.store, key);
  setup.pending_removal.clear();
}

}  // namespace halvorix::exec
