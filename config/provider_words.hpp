#pragma once
// The words that identify a backend's EC2 provider block: what a text must
// not show a tenant of the install's own compute. Cannot fail.

#include <string>
#include <vector>

#include "config/ec2_settings.hpp"

namespace halvorix::config {

// "aws", "ec2", "spot", "on-demand"; the region; the regions (all known EC2
// regions when any is allowed); subnets; security groups; instance types;
// then each of ami, launch_template, instance_profile, tag, ssh, endpoint
// and setup that is set.
std::vector<std::string> provider_words(const Settings& settings);

}  // namespace halvorix::config
