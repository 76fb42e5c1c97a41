#pragma once
// The opened home of an install: its folder, the record store under `store`,
// the sealed secret store under `secrets` with the key `master.key`, and two
// caches shared by every copy. A Home is copied (sharing everything) into
// every thread that needs the install's files.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "bound/guarded.hpp"
#include "daemon/service/upkeep/record_keys.hpp"
#include "seam/store.hpp"

namespace halvorix::store {
class FileSecretStore;
}

namespace halvorix::daemon {

namespace fs = std::filesystem;

// The two caches the parts that receive the Home share.
struct HomeCaches {
  bound::Guarded<std::unordered_map<std::string, std::string>> map{bound::leaf_lock_level};
  bound::Guarded<std::vector<std::string>> list{bound::leaf_lock_level};
};

struct Home {
  fs::path path;
  std::shared_ptr<seam::Store> store;
  std::shared_ptr<store::FileSecretStore> secrets;
  std::shared_ptr<HomeCaches> caches;
};

// Makes the home (mode 0700) and its private folders, loads the deadlines
// (a bad `deadlines.yaml` is reported and the defaults stand), and opens the
// record store and the sealed secret store (its key made when missing),
// registers the secret store as the install's secret source, and moves the
// tenants' records to their own keys and writes the compute switch; then
// stamps the home with this build's format. A home that cannot be made, one
// a newer build opened (left untouched), a home, `store` or `secrets` that
// stays open to group or other users, or a secret store that cannot be
// opened fails.
Result<Home> open_home_store(const fs::path& path);

// What the open says of a tenant's records moved to their own keys: a
// failure, or the count and a line for each note; nothing when none moved.
std::vector<std::string> records_moved_lines(std::string_view tenant, const Result<RecordMoves>& moves);

// Makes the folder when missing and closes it to other users (mode 0700); a
// failure is printed as "halvorix: {} stays open to other users: {}".
void close_to_others(const fs::path& dir);

// Fails when the folder still grants group or other users any access (the
// chmod of `close_to_others` did not take: another owner, a file system that
// ignores modes), saying how to close it.
Status still_open_to_others(const fs::path& dir);

}  // namespace halvorix::daemon
