/*
 * Builds the shell scripts that prepare a machine for checks, and the folder names that go with
 * them. The dead-man script is filled in first and then passed, as one quoted word, into the check
 * user script, so a single run over ssh installs both. Nothing is executed here: the functions
 * return text, and the caller feeds it to a shell. Both scripts are written so that they can be
 * run again on the same machine.
 */
#include "exec/adapters/ec2_scripts.hpp"

#include <fmt/core.h>

#include "exec/shell_quote.hpp"

namespace halvorix::exec {

namespace detail_ec2_scripts {

// The installed checker counts from the later of boot time and the alive file's modification time.
// With now at 1000 and an uptime of 50, a ping at 600 is ignored and counting starts at 950, so a
// machine that was stopped for long is not shut down right after it boots. The quoted heredoc
// marker keeps $R and the other variables unexpanded until the checker runs. The closing touch
// restarts the count on each install, and a non-empty root skips the systemctl calls.
constexpr std::string_view kDeadman = R"DM(R="${HALVORIX_DEADMAN_ROOT:-}"
mkdir -p "$R/var/lib/halvorix-deadman" "$R/etc/systemd/system" "$R/usr/local/sbin"
echo __SECS__ > "$R/etc/halvorix-deadman.conf"
cat > "$R/usr/local/sbin/halvorix-deadman" <<'HALVORIX_DEADMAN'
#!/bin/sh
# Halvorix's dead-man switch: no ping for the conf's seconds, and this machine is no longer
# wanted: it shuts down (it was launched to terminate on shutdown).
R="${HALVORIX_DEADMAN_ROOT:-}"
n=$(cat "$R/etc/halvorix-deadman.conf" 2>/dev/null) || exit 0
a="$R/var/lib/halvorix-deadman/alive"
now=$(date +%s)
up=${HALVORIX_DEADMAN_UPTIME:-$(cut -d. -f1 /proc/uptime)}
last=$((now - up))
if [ -f "$a" ]; then
  m=$(stat -c %Y "$a" 2>/dev/null || stat -f %m "$a")
  [ "$m" -gt "$last" ] && last=$m
fi
if [ $((now - last)) -gt "$n" ]; then
  logger -t halvorix-deadman "no ping from Halvorix for $((now - last)) s (most $n s): shutting down" 2>/dev/null
  ${HALVORIX_DEADMAN_POWEROFF:-systemctl poweroff}
fi
HALVORIX_DEADMAN
chmod 755 "$R/usr/local/sbin/halvorix-deadman"
cat > "$R/etc/systemd/system/halvorix-deadman.service" <<'HALVORIX_DEADMAN'
[Unit]
Description=Halvorix dead-man switch: shut down when Halvorix stops pinging
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/halvorix-deadman
HALVORIX_DEADMAN
cat > "$R/etc/systemd/system/halvorix-deadman.timer" <<'HALVORIX_DEADMAN'
[Unit]
Description=Halvorix dead-man switch, every minute
[Timer]
OnBootSec=60s
OnUnitActiveSec=60s
AccuracySec=10s
[Install]
WantedBy=timers.target
HALVORIX_DEADMAN
touch "$R/var/lib/halvorix-deadman/alive"
if [ -z "$R" ]; then systemctl daemon-reload && systemctl enable --now halvorix-deadman.timer; fi
)DM";

// The metadata service answers on one IPv4 and one IPv6 address; both are
// closed to the check account.
constexpr std::string_view kCheckUserScript = R"CU(set -e
U={}; W={}
id -u "$U" >/dev/null 2>&1 || sudo useradd -m -s /bin/bash "$U"
command -v git >/dev/null 2>&1 || sudo dnf -y -q install git >/dev/null 2>&1 || {{ sudo apt-get -y -qq update && sudo apt-get -y -qq install git; }} >/dev/null 2>&1 || {{ echo "halvorix: infra: git is not on the machine and could not be installed"; exit 97; }}
# The metadata service (and any role's credentials) is closed to checks: a firewall first, where
# the image has none (a minimal image).
command -v iptables >/dev/null 2>&1 || command -v nft >/dev/null 2>&1 || sudo dnf -y -q install nftables >/dev/null 2>&1 || {{ sudo apt-get -y -qq update && sudo apt-get -y -qq install nftables; }} >/dev/null 2>&1 || true
if command -v iptables >/dev/null 2>&1; then
  sudo iptables -C OUTPUT -d 169.254.169.254 -m owner --uid-owner "$U" -j REJECT 2>/dev/null || sudo iptables -I OUTPUT -d 169.254.169.254 -m owner --uid-owner "$U" -j REJECT
  if command -v ip6tables >/dev/null 2>&1; then
    sudo ip6tables -C OUTPUT -d fd00:ec2::254 -m owner --uid-owner "$U" -j REJECT 2>/dev/null || sudo ip6tables -I OUTPUT -d fd00:ec2::254 -m owner --uid-owner "$U" -j REJECT
  fi
elif command -v nft >/dev/null 2>&1; then
  sudo nft list table inet halvorix >/dev/null 2>&1 || {{ sudo nft add table inet halvorix && sudo nft add chain inet halvorix out '{{ type filter hook output priority 0; }}' && sudo nft add rule inet halvorix out meta skuid "$U" ip daddr 169.254.169.254 reject && sudo nft add rule inet halvorix out meta skuid "$U" ip6 daddr fd00:ec2::254 reject; }}
else
  echo "halvorix: infra: neither iptables nor nft is there to close the metadata service to checks"; exit 97
fi
if sudo -n -u "$U" -- curl -s -m 2 -o /dev/null http://169.254.169.254/; then
  echo "halvorix: infra: checks still reach the metadata service"; exit 97
fi
sudo mkdir -p "$W" "$W.bin" && sudo chown -R "$U": "$W" && sudo chmod 700 "$W" && sudo chmod 0755 "$W.bin"
# Its dead-man switch (again, if its first boot installed it): no ping, and it is gone.
sudo -n env HALVORIX_DEADMAN_ROOT="${{HALVORIX_DEADMAN_ROOT:-}}" sh -c {}
echo halvorix-ready
)CU";

}  // namespace detail_ec2_scripts

std::string deadman_script(uint64_t secs) {
  std::string s(detail_ec2_scripts::kDeadman);
  const std::string n = std::to_string(secs);
  // The 8 is the length of "__SECS__". The search goes on after the inserted digits, so replaced
  // text is not scanned again.
  for (size_t at = s.find("__SECS__"); at != std::string::npos; at = s.find("__SECS__", at + n.size()))
    s.replace(at, 8, n);
  return s;
}

// Fills the template's three placeholders in order: account, work folder, dead-man script. Literal
// shell braces in the template have to be doubled, but those in the dead-man script do not, since
// it is an argument and not the format. With fmt::runtime a mismatch shows up as an exception at
// run time, not as a compile error. The script tests for each iptables rule before inserting it,
// probes the metadata address as the check account, and exits with 97 if that still answers.
// "halvorix-ready" is printed last, so it stands for the whole script having run.
std::string check_user_script(std::string_view work_dir, uint64_t deadman_secs) {
  return fmt::format(fmt::runtime(detail_ec2_scripts::kCheckUserScript), shell_quote(kCheckUser), shell_quote(work_dir),
                     shell_quote(deadman_script(deadman_secs)));
}

std::string machine_work_dir(std::string_view workdir) {
  bool blank = true;
  for (char c : workdir)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') blank = false;
  // Only a workdir that is empty or all whitespace takes the default; spaces around or inside a
  // real path are kept.
  if (blank) return "/opt/halvorix";
  while (!workdir.empty() && workdir.back() == '/') workdir.remove_suffix(1);
  return std::string(workdir);
}

// The suffix has to agree with "$W.bin" in the check user script, which creates that folder. For
// "/data/hx/" the result is "/data/hx.bin", beside the work folder and not inside it.
std::string machine_bin_dir(std::string_view workdir) { return machine_work_dir(workdir) + ".bin"; }

}  // namespace halvorix::exec
