#pragma once
// The manifest of one snapshot of a tenant's store, written beside the blobs
// it names: its format version, the scope snapshotted, when, the engine that
// took it and its file list.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.hpp"

namespace halvorix::store {

struct SnapshotManifest {
  uint32_t v = 1;
  std::string scope;
  int64_t at = 0;  // seconds since the Unix epoch
  std::string engine;
  std::vector<std::string> files;
};

// The manifest as compact JSON, keys in the order above.
std::string snapshot_manifest_json(const SnapshotManifest& manifest);

}  // namespace halvorix::store

template <>
struct halvorix::base::Shape<halvorix::store::SnapshotManifest> {
  using M = halvorix::store::SnapshotManifest;
  static constexpr std::string_view name = "SnapshotManifest";
  static constexpr auto keys = KeyList{key("v", &M::v), key("scope", &M::scope), key("at", &M::at),
                                          key("engine", &M::engine), key("files", &M::files)};
};
