#pragma once
// The build-cache adapters: the two interfaces behind which every kind of
// build cache sits (`CacheAdapter`, a toolchain's output directory, and
// `DirCache`, a package manager's or build tool's directory), what they take
// and give (`CacheInputs`, `CacheKeys`, `CacheStore`), the text helpers they
// share (`hash_texts`, command and word splitting) and the registries of the
// adapters in use. Implementations live in exec/adapters/; move judging
// drives them (exec/build_cache*.hpp), the job script asks for the lane
// variables and script pieces, the room lists for the adapters' names.
//
// Every operation is a pure function of its arguments: nothing touches the
// disk or the network; scripts come back as texts for the caller to place.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvorix::exec {

// The caller's view of the tree under test: a path's bytes, or nothing when
// the tree has no such file.
using FileReader = std::function<std::optional<std::string>(std::string_view path)>;
// An environment by name, in byte order of the names.
using EnvMap = std::map<std::string, std::string>;
using NameValues = std::vector<std::pair<std::string, std::string>>;

// The key files of one tree.
struct CacheInputs {
  std::vector<std::string> own_packages;     // the tree's own packages (cargo only), sorted, no repeats
  std::map<std::string, std::string> settings;   // path -> contents: files that change how the tool behaves
  std::map<std::string, std::string> manifests;  // path -> contents: lock files and manifests
  friend bool operator==(const CacheInputs&, const CacheInputs&) = default;
};

// A layer's name: "{family}-{key}". A restore that misses its layer falls
// back to the newest one named "{family}-" and more (a partial restore).
std::string cache_layer_name(std::string_view family, std::string_view key);

// The two halves of a layer's name: layers of one family differ only in
// their manifests, so a restore may fall back to the family's newest layer.
struct CacheKeys {
  std::string family;
  std::string files;
  std::string layer() const { return cache_layer_name(family, files); }
  friend bool operator==(const CacheKeys&, const CacheKeys&) = default;
};

// A directory on the machine that runs the check (the tenant's own, 0700).
struct LocalRoot {
  std::string path;
  friend bool operator==(const LocalRoot&, const LocalRoot&) = default;
};
// An object store; the check's environment carries its credential ("key
// id:secret") under `credential_var`, which the scripts read and unset.
struct ObjectStore {
  std::string url;
  std::string region;
  std::string credential_var;
  friend bool operator==(const ObjectStore&, const ObjectStore&) = default;
};
using CacheStore = std::variant<LocalRoot, ObjectStore>;

// The location with "/{segment}" after its path or URL, less the trailing
// "/" characters that had; a store keeps its region and credential variable.
CacheStore join_path_segment(const CacheStore& location, std::string_view segment);

// A toolchain adapter: a build tool's output directory, its build
// environment (the slot) and its logs. Operations in their fixed order.
class CacheAdapter {
 public:
  virtual ~CacheAdapter() = default;
  virtual std::string_view name() const = 0;
  // None when the tree is not this tool's.
  virtual std::optional<CacheInputs> inputs(const std::vector<std::string>& paths, const FileReader& read) const = 0;
  // Whether the script runs the tool in a way that builds.
  virtual bool uses(std::string_view script) const = 0;
  virtual EnvMap build_env(std::string_view script, const EnvMap& env) const = 0;
  virtual bool target_dir_overridden(const EnvMap& env) const = 0;
  // 16 lower-case hex digits.
  virtual std::string slot_of(const EnvMap& build_env) const = 0;
  virtual const std::string& probe_script() const = 0;
  virtual CacheKeys keys(std::string_view probe_output, const EnvMap& build_env, const CacheInputs& inputs) const = 0;
  // `family` is a shell expression evaluated on the machine.
  virtual CacheKeys keys_on_machine(const EnvMap& build_env, const CacheInputs& inputs) const = 0;
  virtual std::string restore_script(std::string_view slot, const std::optional<CacheStore>& store,
                                     const std::optional<CacheKeys>& keys) const = 0;
  virtual std::string save_script(std::string_view slot, const CacheStore& store, const CacheKeys& keys,
                                  const std::vector<std::string>& own_packages) const = 0;
  virtual std::string promote_script(const std::vector<CacheStore>& sources, const CacheStore& target) const = 0;
  virtual double compile_secs(std::string_view log) const = 0;
  virtual uint32_t deps_built(std::string_view log) const = 0;
  virtual NameValues lane_env(uint32_t lanes) const = 0;
  virtual const std::string& sccache_socket_script() const = 0;
};

// A directory cache of one ecosystem. Operations in their fixed order.
class DirCache {
 public:
  virtual ~DirCache() = default;
  virtual std::string_view name() const = 0;
  // The layer kind is "output" when true, "package" when false.
  virtual bool holds_output() const = 0;
  // None when no lock file of the ecosystem was read.
  virtual std::optional<CacheInputs> inputs(const std::vector<std::string>& paths, const FileReader& read) const = 0;
  virtual bool uses(std::string_view script) const = 0;
  virtual std::string_view version_command() const = 0;
  // The variables that point the tool at the directory, given as a shell word.
  virtual NameValues env(std::string_view dir_word) const = 0;
  virtual CacheKeys keys(std::string_view host, std::string_view version, const CacheInputs& inputs) const = 0;
  virtual std::string restore_script(std::string_view dir, const std::optional<CacheStore>& store,
                                     const std::optional<CacheKeys>& keys, std::optional<uint32_t> owner) const = 0;
  virtual std::string save_script(std::string_view dir, const CacheStore& store, const CacheKeys& keys) const = 0;
};

// "package" or "output".
std::string_view dir_cache_class(const DirCache& cache);

// SHA-256 over the texts, each fed as its length (8 bytes, little-endian)
// then its bytes; the digest's lower-case hex cut to `digits` (16, 32, 64).
std::string hash_texts(const std::vector<std::string>& texts, size_t digits);

// The commands of a script: lines without comments, split at "&&", "||",
// ";" and "|" (quotes are not honoured here), trimmed, none empty.
std::vector<std::string> split_commands(std::string_view script);
// The words of a command: white space separates, single and double quotes
// group (and are dropped), no escapes; a quoted empty run is an empty word.
std::vector<std::string> split_words(std::string_view command);
// NAME=VALUE with a name of ASCII letters, digits and "_" not beginning
// with a digit; none for any other word.
std::optional<std::pair<std::string, std::string>> parse_assignment(std::string_view word);
// The text after the last "/" (all of it without one).
std::string_view base_name(std::string_view path);

// The toolchain adapters: the cargo adapter alone.
std::vector<std::shared_ptr<const CacheAdapter>> default_cache_adapters();
// The directory caches: pnpm, npm, yarn, python, gomod, gobuild, gradle, maven.
std::vector<std::shared_ptr<const DirCache>> default_dir_caches();

// The toolchain adapters' names; a machine keeps their local roots under its
// work directory as ".cache/build/{name}/{user}".
std::vector<std::string_view> cache_adapter_names();
// Every toolchain adapter's lane pairs for a job of `cpus` processors.
NameValues cache_lane_env(uint32_t cpus);
// The toolchain adapters' script pieces (placed after the job's work-dir
// line), joined.
std::string cache_script_pieces();

}  // namespace halvorix::exec
