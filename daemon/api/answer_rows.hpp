#pragma once
// Small fixed-shape rows and texts the tenant ops write into their answers
// from figures other modules own: the compute size profiles of `backends`.
// (The savings and waste rows of `costs` are the cost report's, the rungs of
// `ladders` ladder_ops', the seams `seams`', the lines of `import_workflow`
// import_ops'.)

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::daemon {

// "{size} (${price_per_min:.2}/min)": "?" for a profile without a `size`
// text, 0.00 for one without a numeric `price_per_min`.
std::string compute_profile_text(const nlohmann::json& profile);
// The profiles' texts joined by ", ", or "none".
std::string compute_profiles_summary(const nlohmann::json& profiles);

}  // namespace halvorix::daemon
