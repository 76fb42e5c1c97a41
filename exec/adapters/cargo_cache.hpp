#pragma once
// The cargo adapter: the one toolchain adapter. It tells whether a check
// builds Rust code with cargo, which files and variables decide what a build
// makes (the build environment, hence the slot that keeps one `target` per
// environment), which outputs a layer may hold, and what a cargo log says
// about compile time and dependencies built.

#include <string>
#include <string_view>
#include <vector>

#include "exec/cache_adapters.hpp"

namespace halvorix::exec {

class CargoCache final : public CacheAdapter {
 public:
  std::string_view name() const override { return "cargo"; }
  std::optional<CacheInputs> inputs(const std::vector<std::string>& paths, const FileReader& read) const override;
  bool uses(std::string_view script) const override;
  EnvMap build_env(std::string_view script, const EnvMap& env) const override;
  bool target_dir_overridden(const EnvMap& env) const override;
  std::string slot_of(const EnvMap& build_env) const override;
  const std::string& probe_script() const override;
  CacheKeys keys(std::string_view probe_output, const EnvMap& build_env, const CacheInputs& inputs) const override;
  CacheKeys keys_on_machine(const EnvMap& build_env, const CacheInputs& inputs) const override;
  std::string restore_script(std::string_view slot, const std::optional<CacheStore>& store,
                             const std::optional<CacheKeys>& keys) const override;
  std::string save_script(std::string_view slot, const CacheStore& store, const CacheKeys& keys,
                          const std::vector<std::string>& own_packages) const override;
  std::string promote_script(const std::vector<CacheStore>& sources, const CacheStore& target) const override;
  double compile_secs(std::string_view log) const override;
  uint32_t deps_built(std::string_view log) const override;
  NameValues lane_env(uint32_t lanes) const override;
  const std::string& sccache_socket_script() const override;
};

// Whether a variable takes part in the cargo key and the slot.
bool affects_cargo_build(std::string_view name);
// The subcommand of every cargo invocation of the script ("" when cargo runs
// with none), in order.
std::vector<std::string> cargo_subcommands(std::string_view script);
// The alias names a tree's cargo configuration declares, in order of first
// appearance (".cargo/config.toml" first, then ".cargo/config").
std::vector<std::string> cargo_alias_names(const FileReader& read);

}  // namespace halvorix::exec
