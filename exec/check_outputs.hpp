#pragma once
// The outputs a check declares: packed on the machine it ran on into one
// gzip-compressed tar file, fetched into the tenant's store in chunks and
// recorded under the check's result key, laid back into another tree, and
// pruned once their result is gone.
//
// Runs its scripts through a backend's `run` with the caller's run settings;
// reads and writes the tenant's store. Called by move judging and upkeep.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "exec/compute_backend.hpp"
#include "seam/store.hpp"

namespace halvorix::exec {

// The most bytes a packed tar file of outputs may hold.
inline constexpr uint64_t kPackedOutputsLimit = 268435456;
// Bytes moved per round between the machine and the store, either way.
inline constexpr uint64_t kOutputsChunk = 3145728;

// The record of a check's packed outputs, kept at "artifacts/{key}.json".
struct Manifest {
  std::vector<std::string> outputs;  // as the check declared them
  std::vector<std::string> missing;  // declared, not there after the run
  std::string sha;                   // of the tar file; empty: nothing packed
  uint64_t size = 0;
  std::string digest;  // of the listing of what was packed
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Outputs whose tar file is over the limit: nothing is kept.
struct OutputsTooLarge {
  uint64_t size = 0;
};
using PackedOutputs = std::variant<Manifest, OutputsTooLarge>;

// "artifacts/{key}.json", "artifacts/blob/{sha}".
std::string artifacts_record_key(std::string_view key);
std::string artifact_blob_key(std::string_view sha);

// The script that packs the outputs in the workspace (the run's working
// directory) into "{workspace}.artifacts/{sha}.tgz" and says what it made.
std::string packing_script(std::string_view workspace, const std::vector<std::string>& outputs);

// Packs the declared outputs where the check ran (`place` gives the run's
// settings; its script is replaced), fetches the file into the store unless
// its blob is there already, and writes the record under the result key.
Result<PackedOutputs> pack_outputs(const seam::TenantStore& store, ComputeBackend& backend, const RunRequest& place,
                                   std::string_view workspace, std::string_view key,
                                   const std::vector<std::string>& outputs);

// The record, or none when it is missing or does not read.
Result<std::optional<Manifest>> read_artifacts_record(const seam::TenantStore& store, std::string_view key);

// The stored bytes of a sha, or none for an empty sha, one that is not
// hexadecimal digits, or a blob not stored.
Result<std::optional<seam::Bytes>> artifact_blob(const seam::TenantStore& store, std::string_view sha);

// Lays the record's outputs into the workspace on the machine, sending the
// packed file from the store first when the machine no longer holds it.
Status lay_out_outputs(const seam::TenantStore& store, ComputeBackend& backend, const RunRequest& place,
                       std::string_view workspace, const Manifest& record);

// Removes records whose result is gone and blobs no record names, each only
// when the previous prune found it orphaned too; the count removed.
Result<uint64_t> prune_artifacts(const seam::TenantStore& store);

}  // namespace halvorix::exec

template <>
struct halvorix::base::Shape<halvorix::exec::Manifest> {
  using M = halvorix::exec::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("outputs", &M::outputs, must), key("missing", &M::missing, must),
                                       key("sha", &M::sha, must), key("size", &M::size, must),
                                       key("digest", &M::digest, must)};
};
