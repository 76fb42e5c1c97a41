/*
 * Flattens a backend's EC2 settings into one list of words: four fixed ones, then the values the
 * settings hold. The list is neither sorted nor freed of duplicates, so the region appears twice
 * when `regions` names it too.
 */
#include "config/provider_words.hpp"

#include <array>
#include <string_view>

namespace halvorix::config {

namespace detail_provider_words {

constexpr std::array<std::string_view, 32> kKnownRegions{
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "af-south-1",     "ap-east-1",
    "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3", "ap-southeast-4",
    "ap-southeast-5", "ap-southeast-7", "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ca-central-1",
    "ca-west-1",      "eu-central-1",   "eu-central-2",   "eu-west-1",      "eu-west-2",      "eu-west-3",
    "eu-south-1",     "eu-south-2",     "eu-north-1",     "il-central-1",   "me-south-1",     "me-central-1",
    "mx-central-1",   "sa-east-1"};

}  // namespace detail_provider_words

std::vector<std::string> provider_words(const Settings& s) {
  std::vector<std::string> out{"aws", "ec2", "spot", "on-demand", s.region};
  if (s.regions) {
    // With any region allowed, the fixed table is added and the settings' own list is not read.
    if (s.regions->any)
      for (std::string_view r : detail_provider_words::kKnownRegions) out.emplace_back(r);
    else
      out.insert(out.end(), s.regions->list.begin(), s.regions->list.end());
  }
  out.insert(out.end(), s.subnets.begin(), s.subnets.end());
  out.insert(out.end(), s.security_groups.begin(), s.security_groups.end());
  if (const auto* list = s.instance_types.list()) out.insert(out.end(), list->begin(), list->end());
  // Only the instance types go in; the size names that key them are left out.
  if (const auto* sizes = s.instance_types.sizes())
    for (const auto& [size, types] : *sizes) out.insert(out.end(), types.begin(), types.end());
  // Walks pointers so that no setting is copied: `*set` tests whether it is set, `**set` is its
  // text.
  for (const auto* set : {&s.ami, &s.launch_template, &s.instance_profile, &s.tag, &s.ssh, &s.endpoint, &s.setup})
    if (*set) out.push_back(**set);
  return out;
}

}  // namespace halvorix::config
