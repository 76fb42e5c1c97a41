/*
 * Pins the questions asked of EC2 settings: which regions may be used, which one is the default,
 * which instance types serve a size, and which words the settings contain. Each test reads a small
 * YAML mapping through settings and compares whole lists, so order counts as well as content.
 */
#include "config/ec2_queries.hpp"

#include <gtest/gtest.h>

#include "base/yaml_read.hpp"

namespace halvorix::config::ec2_queries_test {

using Texts = std::vector<std::string>;

Settings settings(std::string_view yaml) {
  auto s = base::from_yaml<Settings>(yaml);
  EXPECT_TRUE(s) << yaml << "\n=> " << (s ? "" : s.error().to_string());
  return s ? *s : Settings{};
}

TEST(Ec2Queries, Regions) {
  const Settings any = settings("{regions: any, exclude_regions: [us-east-1, eu-west-1], instance_types: [c7g]}");
  // nullopt stands for `regions: any`, where no list is given; an empty list, as for `excluded`
  // below, means that every named region was excluded.
  EXPECT_EQ(ec2_regions(any), std::nullopt);
  // Exclusions do not affect the default: us-east-1 is excluded here and still returned.
  EXPECT_EQ(default_ec2_region(any), "us-east-1");
  const Texts words = ec2_settings_words(any);
  // Four fixed words, one region entry, all 32 region codes and one instance type. The two
  // excluded regions are not taken out.
  ASSERT_EQ(words.size(), 4u + 1 + 32 + 1);
  EXPECT_EQ(words[4], "");
  EXPECT_EQ(Texts(words.begin() + 5, words.begin() + 37), Texts(ec2_region_codes.begin(), ec2_region_codes.end()));

  const Settings excluded = settings("{region: eu-west-1, exclude_regions: [eu-west-1], instance_types: [c7g]}");
  EXPECT_EQ(ec2_regions(excluded), Texts{});
  EXPECT_EQ(default_ec2_region(excluded), "eu-west-1");

  const Settings two = settings("{regions: [us-west-2, eu-north-1], instance_types: [c7g]}");
  EXPECT_EQ(ec2_regions(two), (Texts{"us-west-2", "eu-north-1"}));
  EXPECT_EQ(default_ec2_region(two), "us-west-2");

  const Settings none = settings("{instance_types: [c7g]}");
  EXPECT_EQ(ec2_regions(none), Texts{""});
  EXPECT_EQ(default_ec2_region(none), "us-east-1");
}

TEST(Ec2Queries, InstanceTypesAndWords) {
  const Settings list = settings("{region: r, instance_types: [c7g, c7g.2xlarge, m7g], ami: ami-1, tag: t}");
  // With a plain list the size name plays no part: only full types, those with a dot, are
  // returned, and the bare entries are reported as families.
  EXPECT_EQ(instance_types_for_size(list.instance_types, "whatever"), Texts{"c7g.2xlarge"});
  EXPECT_EQ(instance_type_families(list.instance_types), (Texts{"c7g", "m7g"}));
  EXPECT_EQ(ec2_settings_words(list),
            (Texts{"aws", "ec2", "spot", "on-demand", "r", "c7g", "c7g.2xlarge", "m7g", "ami-1", "t"}));

  const Settings sized = settings("{region: r, instance_types: {large: [c7g.4xlarge], xlarge: [c7g.8xlarge, m7g]}, "
                                  "subnets: [s1], security_groups: [g1], endpoint: 'http://e'}");
  EXPECT_EQ(instance_types_for_size(sized.instance_types, "small"), Texts{});
  // Sizes are looked up by their exact key, so `Large` does not find `large`.
  EXPECT_EQ(instance_types_for_size(sized.instance_types, "Large"), Texts{});
  // Under a size, entries are returned as written, the bare `m7g` included, and such a mapping
  // reports no families.
  EXPECT_EQ(instance_types_for_size(sized.instance_types, "xlarge"), (Texts{"c7g.8xlarge", "m7g"}));
  EXPECT_EQ(instance_type_families(sized.instance_types), Texts{});
  EXPECT_EQ(ec2_settings_words(sized), (Texts{"aws", "ec2", "spot", "on-demand", "r", "s1", "g1", "c7g.4xlarge",
                                              "c7g.8xlarge", "m7g", "http://e"}));
}

}  // namespace halvorix::config::ec2_queries_test
