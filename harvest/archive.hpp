#pragma once
// A repo's harvest archive in the tenant's store ("history/<repo key>/"):
// raw pages de-duplicated by digest, spooled per archive stream as JSON
// lines and sealed into zstd frames under "raw/", compressed with a
// dictionary the tenant trains on its own pages ("history/dict/"); the
// resumable state of a run, the heads of the last finished run and the
// manifest. Also the tenant's salt and the pseudonyms made with it: no
// person's name or address is kept, only "a-" and twelve hex digits.
// Used by the harvest pass and the derivation; reaches only the store.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "core/fact.hpp"
#include "harvest/records.hpp"
#include "seam/store.hpp"

namespace halvorix::harvest {

// One location in a tenant's store: names are keys under the prefix.
struct ArchiveStore {
  seam::TenantStore store;
  std::string prefix;

  std::string key(std::string_view name) const;
  Result<std::optional<std::string>> read(std::string_view name) const;
  Status write(std::string_view name, std::string_view bytes) const;
  Status append(std::string_view name, std::string_view line) const;
  // Names (relative to the prefix) under "<prefix>/<name>".
  Result<std::vector<std::string>> list(std::string_view name) const;
  Status remove(std::string_view name) const;
};

// The repo name with every "/" as "__".
std::string harvest_repo_key(std::string_view repo);

// Where the derivation's facts go: batches to the tenant's facts log.
struct FactSink {
  virtual ~FactSink() = default;
  virtual Result<std::pair<uint64_t, uint64_t>> import(const std::vector<core::Fact>& facts) = 0;
  virtual Result<std::pair<uint64_t, uint64_t>> finish() = 0;
};

// What the harvest of one tenant works with.
struct HarvestHome {
  std::filesystem::path work_dir;
  std::string salt;
  ArchiveStore dict_store;
  std::function<ArchiveStore(std::string_view repo)> archive_store_for_repo;
  std::function<std::unique_ptr<FactSink>()> fact_sink_maker;
};

// Reads "history/salt" (making 32 random bytes there when missing).
Result<HarvestHome> make_history_dict(const seam::TenantStore& store, const std::filesystem::path& work_dir);

// "a-" and the first six bytes of HMAC-SHA-256 keyed by the salt over the
// trimmed, lower-cased text, in hex; empty for an empty text.
std::string pseudonymize(std::string_view salt, std::string_view text);

struct DictionaryEntry {
  std::string name;
  uint32_t id = 0;
  std::string content;
};

// The version a dictionary's file name carries ("<stem>-v<N>.zstd-dict"), 0 for none.
uint64_t dictionary_version(std::string_view name);
void sort_dictionaries(std::vector<DictionaryEntry>& list);
bool compare_raw_keys(std::string_view a, std::string_view b);
void sort_raw_keys(std::vector<std::string>& keys);
void keep_archive_files(std::vector<std::string>& names);
std::vector<std::string> json_text_lines(std::string_view text);

// The archive stream a page goes to: "graphql-pr", "git-meta", "rest-pr" or "rest-runs".
std::string archive_stream_of(const Entry& entry);

class HarvestArchive {
 public:
  HarvestArchive(std::string stamp, ArchiveStore store, ArchiveStore dict_store, std::set<std::string> seen);

  const std::string& stamp() const { return stamp_; }
  const ArchiveStore& store() const { return store_; }
  const ArchiveStore& dict_store() const { return dict_store_; }
  uint64_t sealed_bytes() const { return sealed_bytes_.load(); }

  // Records a page once (by digest over its stream and body); gives the
  // bytes of the line it spooled, 0 when the page was there already.
  Result<uint64_t> record_page(Entry entry, std::string_view body);
  // Seals every spool file into "raw/<stream>/<stamp>-<seq>.ndjson.zst".
  Status flush_spools();
  // Every page whose entry `want` accepts: the sealed files in key order,
  // then the spool; each body as compact text with sorted keys.
  Status replay(const std::function<bool(const Entry&)>& want,
                const std::function<Status(const Entry&, std::string_view)>& each) const;

  Result<std::vector<DictionaryEntry>> list_dictionaries(std::string_view stem) const;

 private:
  Status seal_spool_locked(std::string_view stream);
  Status feed_dictionary_samples(std::string_view stream, std::string_view spool);

  struct SpoolState {
    uint64_t bytes = 0;
    uint32_t seq = 0;
  };
  std::string stamp_;
  ArchiveStore store_;
  ArchiveStore dict_store_;
  std::mutex seen_lock_;
  std::set<std::string> seen_;
  std::mutex spool_lock_;
  std::map<std::string, SpoolState> spools_;
  std::atomic<uint64_t> sealed_bytes_{0};
};

// Opens a repo's archive for a pass at `now`, sealing what an interrupted
// pass left in its spool under "<stamp>-recovered".
Result<std::shared_ptr<HarvestArchive>> open_harvest_archive(const ArchiveStore& store, const ArchiveStore& dict_store,
                                                            uint64_t now);

Result<std::optional<State>> read_harvest_state(const HarvestArchive& archive);
Status save_harvest_state(const HarvestArchive& archive, const State& state);
// Writes "heads.json", then removes "state.json".
Status finish_harvest_state(const HarvestArchive& archive, const std::map<std::string, std::string>& heads);
Result<std::map<std::string, std::string>> read_harvest_heads(const HarvestArchive& archive);
// Adds files, bytes, harvester and schema to `base` and writes
// "MANIFEST.json"; gives its size.
Result<uint64_t> write_archive_manifest(const HarvestArchive& archive, nlohmann::json base);

}  // namespace halvorix::harvest
