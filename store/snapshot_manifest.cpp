/*
 * Turns a snapshot manifest into JSON text with the base writer.
 */
#include "store/snapshot_manifest.hpp"

#include "base/json_write.hpp"

namespace halvorix::store {

std::string snapshot_manifest_json(const SnapshotManifest& manifest) { return base::to_json(manifest); }

}  // namespace halvorix::store
