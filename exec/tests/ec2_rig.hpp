#pragma once
// An EC2 backend entry of one region and one instance type on the fake EC2
// fleet, whose machines are stand-ins reached by the stand-in ssh in a
// folder of their own (removed with the rig); the install's home is made
// there too.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/core.h>

#include "exec/adapters/ec2_ssh.hpp"
#include "testing/fake_ec2.hpp"
#include "testing/fake_ec2_fleet.hpp"

namespace halvorix::exec::ec2_rig {

struct Ec2Rig {
  std::filesystem::path dir;
  testing::FakeEc2 ec2;
  testing::FakeEc2Fleet provider{ec2, "127.0.0.1"};
  Ec2Fleet f;
  // `kind` and `name` name the folder; `name` is the backend's name too.
  Ec2Rig(std::string_view kind, const std::string& name,
         std::optional<std::chrono::milliseconds> watch_interval = std::nullopt) {
    namespace fs = std::filesystem;
    dir = fs::temp_directory_path() / fmt::format("hvx-ec2-{}-{}-{}", kind, name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("HALVORIX_HOME", (dir / "home").c_str(), 1);
    config::Settings s;
    s.region = "us-east-1";
    s.instance_types.value = std::vector<std::string>{"m5.large"};
    s.security_groups = {"sg-1"};
    s.endpoint = ec2.url();
    s.on_demand_prices["m5.large"] = 0.1;
    s.ssh = testing::machine_stand_in((dir / "machine").string());
    config::Backend b;
    b.kind = config::Kind::ec2;
    b.api_key = ec2.key();
    b.workdir = (dir / "machine" / "work").string();
    b.provider = s;
    f = ec2_fleet(name, b);
    if (watch_interval) f.watch_interval = *watch_interval;
    auto t = fleet_table(f);
    std::lock_guard g(t->mu);
    t->regions = {"us-east-1"};
    t->subnets_by_region["us-east-1"] = {{"subnet-a", "us-east-1a"}};
  }
  ~Ec2Rig() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Ec2Rig(const Ec2Rig&) = delete;
  Ec2Rig& operator=(const Ec2Rig&) = delete;
  // What the stand-in ssh logged of the commands it ran.
  std::string ssh_log() const {
    std::ifstream in(dir / "machine" / "ssh.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace halvorix::exec::ec2_rig
