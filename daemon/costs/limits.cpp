#include "daemon/costs/limits.hpp"

#include <algorithm>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/yaml_read.hpp"

namespace halvorix::daemon {

Result<Standards> standards_from_json(std::string_view text) { return base::from_json<Standards>(text); }

Result<Overrides> read_overrides_yaml(std::string_view text) { return base::from_yaml<Overrides>(text); }

Result<std::vector<Override>> parse_limit_overrides(std::string_view text, const Standards& standards) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
    return std::vector<Override>{};
  HX_ASSIGN(Overrides read, with_context(read_overrides_yaml(text), "limits file"));
  for (const Override& o : read.limits) {
    auto provider = std::find_if(standards.providers.begin(), standards.providers.end(),
                                 [&](const Provider& p) { return p.id == o.provider; });
    const bool known = provider != standards.providers.end() &&
                       std::any_of(provider->limits.begin(), provider->limits.end(),
                                   [&](const Standard& s) { return s.kind == o.kind; });
    if (!known) return fail("no limit `{}` of provider `{}`", o.kind, o.provider);
  }
  return std::move(read.limits);
}

}  // namespace halvorix::daemon
