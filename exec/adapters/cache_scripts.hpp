#pragma once
// The shell texts that move cache layers: restore and save scripts of the
// directory caches and of the cargo adapter, over a local root (layers as
// "{root}/{layer}/layer.tar", at most three a family) or an object store
// ("{layer}.tar.zst" or ".tar.gz" with "{family}.latest" and "latest"
// pointers), and the cargo promotion of staged layers into a landed store.
// Every script ends with status 0 and reports its outcome as one line
// beginning "halvorix-cache:" ("halvorix-cache-promoted:" per promoted
// layer): a cache never fails a check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/cache_adapters.hpp"

namespace halvorix::exec {

// Fills "{word}" placeholders (lower-case words in braces with no "$" just
// before the brace) from the table; anything else is left as it stands.
std::string fill_script(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values);

// The object store's prelude: takes the credential out of the environment
// and defines `mcurl`, `mget` and `mput`.
std::string store_prelude(const ObjectStore& store);

std::string dir_restore_script(std::string_view dir, const std::optional<CacheStore>& store,
                               const std::optional<CacheKeys>& keys, std::optional<uint32_t> owner);
std::string dir_save_script(std::string_view dir, const CacheStore& store, const CacheKeys& keys,
                            const std::vector<std::string_view>& prune);

std::string cargo_restore_script(std::string_view slot, const std::optional<CacheStore>& store,
                                 const std::optional<CacheKeys>& keys);
std::string cargo_save_script(std::string_view slot, const CacheStore& store, const CacheKeys& keys,
                              const std::vector<std::string>& own_packages);
std::string cargo_promote_script(const std::vector<CacheStore>& sources, const CacheStore& target);

}  // namespace halvorix::exec
