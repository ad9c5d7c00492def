// rivinvprobe: prints what every inventory collector of the deployment agent
// gives on this machine (under TORVEX_ROOT), one "== name" heading each. A
// test program: it only reads.
#include <cstdio>
#include <ctime>
#include <string>

#include "deploy/board.h"
#include "deploy/lists.h"
#include "deploy/pkginfo.h"
#include "deploy/sysinfo.h"
#include "deploy/syscfg.h"

namespace {

// An empty text leaves just the heading; a line end is added when a text lacks one, so the next
// heading starts on its own line.
void section(const char* name, const std::string& text) {
  std::printf("== %s\n%s", name, text.c_str());
  if (!text.empty() && text.back() != '\n') std::printf("\n");
}

std::string yes_no(bool b) { return b ? "Yes" : "No"; }

}  // namespace

// Runs the collectors in turn, many of them filling the same string, and returns 0 whatever they
// report; failures show up as placeholders in the output.
int main() {
  using namespace torvex::deploy;
  // A std::string must not be built from a null pointer, hence the placeholder.
  const char* os = GetOSVersion();
  section("OS", os != nullptr ? os : "(none)");
  section("IsValidOS", yes_no(IsValidOS()));
  std::string out;
  GetCpuInfo(out);
  section("CPU", out);
  section("Memory", GetMemInfo(out) ? out : "(none)");
  GetWakeOnLAN(out);
  section("Wake-on-LAN", out);
  section("Version", std::string(GetClientVersion()) + " " + GetNodeType());
  section("Computer name", GetComputerName());
  section("DNS servers", GetDNSServerInfo(out) ? out : "(none)");
  GetDomainName(out);
  section("Domain", out);
  // The string still holds the domain here; clearing it keeps that text out of the next section
  // should the call add to it or leave it alone.
  out.clear();
  // Success is 0 here, unlike the collectors tested as true or false.
  section("SMBIOS", GetSMBiosInfo(out) == 0 ? out : "(off)");
  out.clear();
  const int drives = GetDiskInfo(out);
  // A negative count selects the placeholder; a count of 0 still prints the string.
  section("Disks", drives < 0 ? "(no df)" : out);
  char free_space[64];
  // Rounds to a whole number, so 1234.6 prints as 1235.
  std::snprintf(free_space, sizeof free_space, "%.0f", GetDiskFreeSpace());
  section("Disk free space", free_space);
  section("Have-PXE", yes_no(IsPXE()));
  section("DHCP", "eth0 " + yes_no(UsesDHCP("eth0")) + ", eth1 " + yes_no(UsesDHCP("eth1")));
  CPackageInfo pkg("tellano-rivagent");
  const std::time_t date = GetFileDate("tellano-rivagent");
  section("Package", std::string(pkg.GetFullName()) + " date " + std::to_string(static_cast<long long>(date)) +
                         " size " + std::to_string(My_GetFileSize("tellano-rivagent")) + " skip-update " +
                         yes_no(bDontUpdate));
  // With these starting values, a call that sets nothing prints as 0:0.0 and no description.
  int bus = 0, dev = 0, fn = 0;
  std::string desc;
  GetPciInfoForNic(1, bus, dev, fn, desc);
  section("NIC 1", std::to_string(bus) + ":" + std::to_string(dev) + "." + std::to_string(fn) + " " + desc);
  section("Applications", get_pkgs(out) ? out : "(none)");
  section("Services", get_services(out) ? out : "(none)");
  section("Devices", get_devices());
  section("Board type", std::to_string(get_vqx_board_type()));
  section("Board", board_lines());
  return 0;
}
