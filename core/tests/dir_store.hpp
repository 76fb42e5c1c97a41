/*
 * Maps store keys straight onto files below one root directory, so a test can look at or damage
 * the very files that the store calls leave behind. tenant_store wraps a DirStore for one tenant,
 * and for the default tenant its keys land under t/acme in the root. The TempDir that supplies the
 * root must outlive the store calls, since its destructor deletes the whole tree.
 */
#pragma once
// A plain folder behind the store seam, for the tests of the day files (the
// data store proper lives a layer up).

#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include <fmt/core.h>

#include "seam/durable.hpp"
#include "seam/store.hpp"

namespace halvorix::core::test_support {

namespace fs = std::filesystem;

class DirStore : public seam::Store {
 public:
  explicit DirStore(fs::path root) : root_(std::move(root)) {}
  Result<std::optional<seam::Bytes>> read(std::string_view key) override {
    std::ifstream in(root_ / key, std::ios::binary | std::ios::ate);
    // A file that cannot be opened reads as an empty optional, not as an error.
    if (!in) return std::optional<seam::Bytes>{};
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    // The file was opened at its end so that tellg gives its size; without this seek the read
    // would find no bytes.
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return std::optional<seam::Bytes>{std::move(bytes)};
  }
  Status write(std::string_view key, std::string_view bytes) override {
    return seam::write_file_atomic_unsynced(root_ / key, bytes);
  }
  Status append(std::string_view key, std::string_view line) override {
    return seam::append_line(root_ / key, line, false);
  }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    std::vector<std::string> out;
    std::error_code ec;
    fs::path dir = root_ / prefix;
    // A prefix with no directory lists as empty, which is how a tenant that has written nothing
    // looks.
    if (!fs::is_directory(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root_).string());
    // Directory iteration has no fixed order, so the keys are sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
  Status remove(std::string_view key) override {
    std::error_code ec;
    fs::remove(root_ / key, ec);
    return ok();
  }
  Result<bool> exists(std::string_view key) override { return fs::exists(root_ / key); }

 private:
  fs::path root_;
};

// A fresh temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / fmt::format("halvorix-core-{:x}", rd());
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The overload with an error code keeps the destructor from throwing when the folder cannot be
    // removed.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline seam::TenantStore tenant_store(const fs::path& root, std::string_view tenant = "acme") {
  return seam::TenantStore{*seam::parse_tenant_id(tenant), std::make_shared<DirStore>(root)};
}

}  // namespace halvorix::core::test_support
