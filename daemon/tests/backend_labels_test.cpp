// How backend names show to a viewer, and the word that names a backend
// choice.

#include <gtest/gtest.h>

#include "daemon/service/jobs/backends.hpp"

namespace halvorix::daemon::backend_labels_test {

TEST(BackendLabels, TheInstallsComputeTheViewersOwnAndFormerBackends) {
  // The first list pairs each offered compute name with an optional size label. An empty label and
  // a missing one both show the plain name.
  const BackendViewer viewer{{{"halvorix-big-2", "large"}, {"halvorix-plain", ""}, {"halvorix-none", std::nullopt}},
                             {"mine", "old-but-mine"},
                             {"shared-host"}};
  struct Case {
    std::string name;
    std::string shown;
  };
  // An offered label wins over the name: `halvorix-big-2` shows "large", not "big". Without one,
  // the word after the prefix is used, with a trailing number dropped, so `halvorix-small-7` gives
  // "small", while `3xl` or an empty word gives no label. Other names must match a listed one
  // exactly, case included, or they show as a former backend.
  const Case cases[] = {
      {"", ""},
      {"halvorix-big-2", "Halvorix compute (large)"},
      {"halvorix-plain", "Halvorix compute"},
      {"halvorix-none", "Halvorix compute"},
      {"halvorix-", "Halvorix compute"},
      {"halvorix-3xl-1", "Halvorix compute"},
      {"halvorix-small-7", "Halvorix compute (small)"},
      {"halvorix-gpu", "Halvorix compute (gpu)"},
      {"halvorix--1", "Halvorix compute"},
      {"mine", "mine"},
      {"shared-host", "shared-host"},
      {"gone", "a former backend"},
      {"Mine", "a former backend"},
  };
  for (const Case& c : cases) EXPECT_EQ(backend_label_for_viewer(viewer, c.name), c.shown) << c.name;

  // A tenant's viewer: the offered compute, its own backends, its hosts.
  ComputeNames names;
  // The same rules are checked through `backend_viewer`, which builds the viewer from a tenant's
  // names.
  names.backends = {"mine"};
  names.hosts = {"lab-1"};
  names.offered = {{"halvorix-c1", "medium"}};
  const BackendViewer tenant = backend_viewer(names);
  EXPECT_EQ(backend_label_for_viewer(tenant, "halvorix-c1"), "Halvorix compute (medium)");
  EXPECT_EQ(backend_label_for_viewer(tenant, "lab-1"), "lab-1");
  EXPECT_EQ(backend_label_for_viewer(tenant, "lab-2"), "a former backend");
}

// Surrounding blanks and newlines are trimmed before matching, and empty text means off. The match
// is case-sensitive, so "All" names a backend called that instead of choosing all of them.
TEST(BackendLabels, TheChoiceWord) {
  EXPECT_EQ(parse_backend_choice(""), BackendChoice(BackendChoiceOff{}));
  EXPECT_EQ(parse_backend_choice(" off "), BackendChoice(BackendChoiceOff{}));
  EXPECT_EQ(parse_backend_choice(" all "), BackendChoice(BackendChoiceAll{}));
  EXPECT_EQ(parse_backend_choice("All"), BackendChoice(BackendChoiceNamed{"All"}));
  EXPECT_EQ(parse_backend_choice(" lab-1\n"), BackendChoice(BackendChoiceNamed{"lab-1"}));
}

}  // namespace halvorix::daemon::backend_labels_test
