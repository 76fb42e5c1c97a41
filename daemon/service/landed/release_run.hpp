#pragma once
// The release step of `on.landed`: numbers the landed commit in the step's
// series, gets one build per target (the build the step's check kept, a
// file already attached to a draft or already downloadable, else a fresh
// build on a backend that can make it), signs each, publishes them to the
// downloads bucket when the step names one, and creates or completes the
// forge release with the builds and their signatures attached. Every piece
// that exists already (a tag, a draft, an attached file, a published
// manifest) is found and reused, so a run cut off anywhere is completed by
// the next and nothing published is published twice. Called by the steps
// runner (landed_steps.cpp).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/steps.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::daemon {

struct LandedRun;

// "{tag} published; {notes}", "{short commit} is already released as {tag};
// nothing published", or an error (a `Waiting` makes the landing wait).
Result<std::string> publish_release(LandedRun& run, const config::Release& release);

// The forge release's change list: the subjects of the commits since the
// release before this one (the published release with the highest version
// below `version`, other than `tag`), up to the landed commit; the landed
// commit alone when there is none or its commit is not in the mirror;
// "- (no commits listed)" when git lists nothing.
std::string release_change_list(const std::filesystem::path& mirror, const std::vector<forge::ForgeRelease>& releases,
                                std::string_view tag, std::string_view version, std::string_view commit);


}  // namespace halvorix::daemon
