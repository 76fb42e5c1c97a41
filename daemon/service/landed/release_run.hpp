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

#include <string>

#include "base/error.hpp"
#include "config/steps.hpp"

namespace halvorix::daemon {

struct LandedRun;

// "{tag} published; {notes}", "{short commit} is already released as {tag};
// nothing published", or an error (a `Waiting` makes the landing wait).
Result<std::string> publish_release(LandedRun& run, const config::Release& release);

// Tells the install's update channel to look for a release at once. The
// channel is not in this build yet: nothing to tell.
void poke_channel();

}  // namespace halvorix::daemon
