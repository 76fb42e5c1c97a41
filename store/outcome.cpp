/*
 * Turns outcomes and uses into JSON and back through the key lists declared beside the types:
 * outcomes pretty, uses compact, with decoding failures returned as errors.
 */
#include "store/outcome.hpp"

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::store {

std::string encode_outcome(const Outcome& o) { return base::to_json_pretty(o); }

Result<Outcome> decode_outcome(std::string_view bytes) { return base::from_json_bytes<Outcome>(bytes); }

std::string encode_use(const Use& u) { return base::to_json(u); }

Result<Use> decode_use(std::string_view bytes) { return base::from_json_bytes<Use>(bytes); }

}  // namespace halvorix::store
