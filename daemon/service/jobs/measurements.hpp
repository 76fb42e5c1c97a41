#pragma once
// Measurements: one check of a branch run alone at the branch's head, kept
// as a record that is shown and never counted as a check result. Here are
// the record, its store key and the listing of a branch's measurements that
// `move` and `log` show.
//
// Reads the tenant's store. Called by the op layer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// One kept set of a check's declared outputs.
struct KeptOutputs {
  std::string sha;  // of the .tgz, kept at artifacts/blob/<sha>
  uint64_t size = 0;
  std::vector<std::string> outputs;
  std::vector<std::string> missing;
  std::string get;
  friend bool operator==(const KeptOutputs&, const KeptOutputs&) = default;
};

struct Measured {
  std::string repo;
  std::string from;
  std::optional<uint64_t> change;
  std::string check;
  std::string head;
  std::string state;  // measuring, then green, red, error or conflict
  std::string by;
  uint64_t at = 0;
  uint64_t secs = 0;
  std::string backend;
  std::string why;
  std::optional<std::string> log;  // the last 40 lines of the check's log
  std::string key;                 // the job key
  bool counted = false;
  std::string to;
  std::optional<std::string> onto;
  std::string file;
  std::optional<KeptOutputs> artifacts;  // none when nothing was kept
};

// "measure:{from}:{check}", or "measure:{from}>{onto}:{check}".
std::string measure_key(std::string_view from, const std::optional<std::string>& onto, std::string_view check);
// "measure/{repo}/{from}/{onto/<onto>/}{check}.json", each part made safe.
std::string measure_store_key(std::string_view repo, std::string_view from, const std::optional<std::string>& onto,
                              std::string_view check);
// "/api/artifact?repo=..&from=..[&onto=..]&check=..&raw=true", each value
// percent-encoded: where the .tgz of a measurement's outputs is fetched.
std::string artifact_url(std::string_view repo, std::string_view from, const std::optional<std::string>& onto,
                         std::string_view check);
// The branch's measurements, newest first; a record that does not read is
// passed over.
Result<std::vector<Measured>> move_measurements(const seam::TenantStore& store, std::string_view repo,
                                                std::string_view from);

// The note a measurement left "measuring" by a job that is gone answers.
inline constexpr std::string_view kMeasureEndedNote = "it ended without a result; `measure` runs it again";

// `move_measurements` as the views answer it: a listing that fails gives
// none, and a record still "measuring" whose job `running` (given the
// record's job key) says is gone is answered as "error" with
// `kMeasureEndedNote` (the stored record stays as it is).
std::vector<Measured> list_measurements(const seam::TenantStore& store, std::string_view repo, std::string_view from,
                                        const std::function<bool(std::string_view)>& running);

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::KeptOutputs> {
  using K = halvorix::daemon::KeptOutputs;
  static constexpr std::string_view name = "Kept";
  static constexpr auto keys = KeyList{key("outputs", &K::outputs, must), key("missing", &K::missing),
                                       key("sha", &K::sha, must), key("size", &K::size, must),
                                       key("get", &K::get, must)};
};

// The kept outputs of a measurement: null or absent is none, an object (or
// the record's array form) the one kept set. Measurements earlier builds
// wrote hold a list of at most one set: [] reads as none, [{...}] as its
// set.
template <>
struct halvorix::base::Codec<std::optional<halvorix::daemon::KeptOutputs>> {
  static halvorix::Result<std::optional<halvorix::daemon::KeptOutputs>> read_json(JsonIn& in);
};

// `change` and `log` may be null but stand in the array form; `key`, `to`,
// `onto`, `file` and `artifacts` may be left out.
template <>
struct halvorix::base::Shape<halvorix::daemon::Measured> {
  using M = halvorix::daemon::Measured;
  static constexpr std::string_view name = "Measured";
  static constexpr KeyRule in_array{.array_default = false};
  static constexpr auto keys = KeyList{
      key("repo", &M::repo, must),       key("from", &M::from, must),       key("change", &M::change, in_array),
      key("check", &M::check, must),     key("head", &M::head, must),       key("state", &M::state, must),
      key("by", &M::by, must),           key("at", &M::at, must),           key("secs", &M::secs, must),
      key("backend", &M::backend, must), key("why", &M::why, must),         key("log", &M::log, in_array),
      key("key", &M::key, omit_empty),   key("counted", &M::counted, must), key("to", &M::to),
      key("onto", &M::onto, omit_empty), key("file", &M::file),             key("artifacts", &M::artifacts, omit_empty)};
};
