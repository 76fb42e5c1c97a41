#pragma once
// What the rest of the system asks of a backend's EC2 settings once they are
// read and checked: the regions it may launch in, the one region to use
// where a single one is needed, its instance types and families for a size,
// and the words its setup is recognised by. Pure; none fails.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ec2_settings.hpp"

namespace halvorix::config {

// The region codes `regions: any` stands for, in this order.
inline constexpr std::array<std::string_view, 32> ec2_region_codes{
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",      "af-south-1",     "ap-east-1",
    "ap-south-1",     "ap-south-2",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3", "ap-southeast-4",
    "ap-southeast-5", "ap-southeast-7", "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ca-central-1",
    "ca-west-1",      "eu-central-1",   "eu-central-2",   "eu-west-1",      "eu-west-2",      "eu-west-3",
    "eu-south-1",     "eu-south-2",     "eu-north-1",     "il-central-1",   "me-south-1",     "me-central-1",
    "mx-central-1",   "sa-east-1"};

// The regions without every one `exclude_regions` names, in their order.
std::vector<std::string> drop_excluded_regions(const std::vector<std::string>& regions, const Settings& s);

// None for any region (`exclude_regions` not applied); else `region`, or the
// `regions` list, less the excluded ones (possibly empty).
std::optional<std::vector<std::string>> ec2_regions(const Settings& s);
// `region`; else the first of a `regions` list; else "us-east-1".
std::string default_ec2_region(const Settings& s);

// An entry with a "." is a type ("c7g.2xlarge"), one without a family.
std::vector<std::string> instance_types_with_dot(const std::vector<std::string>& entries);
std::vector<std::string> instance_families_without_dot(const std::vector<std::string>& entries);
// Every list's entries, the map's keys in order.
std::vector<std::string> flatten_size_lists(const std::map<std::string, std::vector<std::string>>& sizes);

// The list form's types whatever the size, or the per-size list of exactly
// that size (empty when there is none).
std::vector<std::string> instance_types_for_size(const InstanceTypes& types, std::string_view size);
// The list form's families; none for the per-size form.
std::vector<std::string> instance_type_families(const InstanceTypes& types);

// "aws", "ec2", "spot", "on-demand", then the settings' region, regions
// (every code for `any`), subnets, groups, instance types, and ami,
// launch_template, instance_profile, tag, ssh, endpoint and setup when given.
std::vector<std::string> ec2_settings_words(const Settings& s);

}  // namespace halvorix::config
