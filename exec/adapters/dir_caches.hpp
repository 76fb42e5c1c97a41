#pragma once
// The directory caches: one generic `DirCache` driven by a static row per
// ecosystem (`DirCacheSpec`): which programs use it, which files are its
// lock and settings files, how its tool is pointed at a directory, what a
// saved layer leaves out. The rows: the package caches (pnpm, npm, yarn,
// python, gomod) and the build caches (gobuild, gradle, maven).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec/cache_adapters.hpp"

namespace halvorix::exec {

struct DirCacheSpec {
  std::string_view name;
  std::span<const std::string_view> tools;
  std::span<const std::string_view> module_tools;  // also counted after `python -m` or `corepack`
  bool (*is_lock_file)(std::string_view path) = nullptr;
  bool (*is_settings_file)(std::string_view path) = nullptr;
  std::string_view version_command;
  NameValues (*env)(std::string_view dir_word) = nullptr;
  std::span<const std::string_view> prune;  // tar exclusions of a saved layer
  bool holds_output = false;
};

// The rows, in list order.
std::span<const DirCacheSpec> package_cache_rows();
std::span<const DirCacheSpec> build_cache_rows();

class SpecDirCache final : public DirCache {
 public:
  explicit SpecDirCache(const DirCacheSpec& spec) : spec_(spec) {}
  const DirCacheSpec& spec() const { return spec_; }

  std::string_view name() const override { return spec_.name; }
  bool holds_output() const override { return spec_.holds_output; }
  std::optional<CacheInputs> inputs(const std::vector<std::string>& paths, const FileReader& read) const override;
  bool uses(std::string_view script) const override;
  std::string_view version_command() const override { return spec_.version_command; }
  NameValues env(std::string_view dir_word) const override { return spec_.env(dir_word); }
  CacheKeys keys(std::string_view host, std::string_view version, const CacheInputs& inputs) const override;
  std::string restore_script(std::string_view dir, const std::optional<CacheStore>& store,
                             const std::optional<CacheKeys>& keys, std::optional<uint32_t> owner) const override;
  std::string save_script(std::string_view dir, const CacheStore& store, const CacheKeys& keys) const override;

 private:
  DirCacheSpec spec_;
};

// The export lines of a cache for a directory relative to the checkout:
// "export {NAME}={VALUE}\n" for the word "$PWD/{dir}", in the row's order.
std::string dir_env_exports(const DirCache& cache, std::string_view dir);

}  // namespace halvorix::exec
