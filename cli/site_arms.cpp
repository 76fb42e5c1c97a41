// `halvorix site build|deploy|smoke`: the public site written out as a
// static site, published as a deployment of a Pages project, and its sign-in
// path checked on the live site.

#include <fmt/core.h>

#include "cli/arms.hpp"
#include "cli/site_builder.hpp"

namespace halvorix::cli {

namespace detail_site_arms {

Outcome site_arm(const Cli& cli) {
  const auto& site = std::get<cmd::Site>(cli.command);
  if (const auto* b = std::get_if<cmd::SiteBuild>(&site.sub)) {
    HX_ASSIGN(size_t written, write_site_files(site_files(), b->out));
    fmt::print("{} files written to {}\n", written, b->out.string());
    return true;
  }
  if (const auto* d = std::get_if<cmd::SiteDeploy>(&site.sub)) {
    HX_ASSIGN(std::string text, site_build_deploy(d->project, d->keep));
    fmt::print("{}\n", text);
    return true;
  }
  const auto& s = std::get<cmd::SiteSmoke>(site.sub);
  HX_ASSIGN(std::vector<std::string> report, site_smoke_test(s.home));
  for (const std::string& line : report) fmt::print("{}\n", line);
  return true;
}

}  // namespace detail_site_arms

void add_site_arms(HandlerTable& table) {
  for (const char* path : {"site build", "site deploy", "site smoke"}) table[path] = detail_site_arms::site_arm;
}

}  // namespace halvorix::cli
