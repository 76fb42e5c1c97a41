#pragma once
// The plans' part of the jobs' state: the zazo store (the remembered git
// answers of each repo's plans and the zazos of its moves, with their
// journals), the last `.ci/` listing asked of each repo, and the merge bases
// the repo step found for its changes, and the branch files parsed by blob. The refs record of each repo is the
// forge state's `mirror_refs`; the ancestry of open changes is the moves'
// `lineages`.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bound/guarded.hpp"
#include "core/aged_map.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::config {
struct BranchFile;
}

namespace halvorix::daemon {

// A commit's branch files: the name between ".ci/" and ".yaml" -> its blob id.
using CiListing = std::map<std::string, std::string>;

// (onto, head) -> the merge bases of head on onto.
using BasesTable = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

struct PlansState {
  zazo::ZazoStore zazo_store;
  // repo -> the commit last asked about and its listing (one per repo).
  bound::Guarded<std::map<std::string, std::pair<std::string, std::shared_ptr<const CiListing>>>> ci_listing_by_repo{
      65535};
  // repo -> its bases table, replaced whole by each repo step.
  bound::Guarded<std::map<std::string, std::shared_ptr<const BasesTable>>> bases_table{65535};
  // repo -> the answers (by the stack root's head) its latest bases table
  // was made from, and that table: the same answers make the same table.
  bound::Guarded<std::map<std::string, std::pair<std::map<std::string, std::string>, std::shared_ptr<const BasesTable>>>>
      bases_read{65535};
  // A branch file's blob id -> the file parsed (a blob never changes);
  // emptied whole past 10,000 entries.
  bound::Guarded<std::map<std::string, std::shared_ptr<const config::BranchFile>>> parsed_files{65535};
  // (repo, move, the mirror's HEAD commit) -> the move's branch file there
  // that sizes its work requests (none: no file); past 10,000 the oldest
  // are forgotten.
  bound::Guarded<core::AgedMap<std::tuple<std::string, std::string, std::string>, std::shared_ptr<const config::BranchFile>>>
      work_files{65535};
  // What a move's file and its checks' timing series asked of admission,
  // under the same key, with the count of timing-series writes it was
  // drawn at: it stands while that count does.
  struct WorkSize {
    uint64_t series_writes = 0;
    uint64_t secs = 0;
    std::optional<double> cpus;
    bool high = false;  // a check of `high` priority
  };
  bound::Guarded<core::AgedMap<std::tuple<std::string, std::string, std::string>, WorkSize>> work_sizes{65535};
  // (repo, target, the checks' names, each after its length) -> the sum of their
  // recorded durations' medians (`zazo_duration_estimate`), with the count of
  // timing-series writes it was drawn at: it stands while that count does.
  struct DurationSum {
    uint64_t series_writes = 0;
    bool known = false;
    double secs = 0;
  };
  bound::Guarded<core::AgedMap<std::tuple<std::string, std::string, std::string>, DurationSum>> duration_sums{65535};
};

}  // namespace halvorix::daemon
