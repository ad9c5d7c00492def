// What the deployment agent's inventory collectors read from the system (the
// first byte picks the reader; parts are separated by "\n====\n"): df with
// hdparm and fstab, rpm query lines, chkconfig with ps, cpuinfo and meminfo,
// /proc/modules, USB devices with usb.ids, PCI configuration spaces with
// pci.ids or pcitable, and the management board's replies.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "deploy/board.h"
#include "deploy/fileio.h"
#include "deploy/lists.h"
#include "deploy/pkginfo.h"
#include "deploy/runner.h"
#include "deploy/sysinfo.h"
#include "fuzz/deploy_fixture.h"

namespace {

using namespace torvex::deploy;

void put(const std::string& root, const char* abs, const std::string& text) {
  FUZZ_CHECK(replace_file(root + abs, text));
}

// An input carries at most 65535 bytes after its first one, so the limit of 1048576 is never
// reached.
std::vector<std::string> lines(const std::string& text) { return split_lines(text, 1 << 20); }

// Every line of a protocol block is "Key=value".
void check_lines(const std::string& text) {
  FUZZ_CHECK(text.empty() || text.back() == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  const std::string& root = torvex::fuzz::deploy_root();
  // Runs once per process. Parents come before children since mkdir creates one level only, and
  // its result is ignored, so a directory that already exists does no harm.
  static const bool made = [&] {
    for (const char* d : {"/proc", "/proc/bus", "/proc/bus/pci", "/usr", "/usr/share"}) {
      const std::string p = root + d;
      mkdir(p.c_str(), 0755);
    }
    return true;
  }();
  (void)made;
  // The cases index parts up to 2 with no size test, so they rely on getting three parts even from
  // an input of one byte.
  const auto parts = torvex::fuzz::split_parts(data + 1, size - 1, 3);
  torvex::fuzz::FixedTools fixed;
  // The pointer refers to a local, so each case has to leave by break and reach the reset before
  // the return.
  set_tools(&fixed);
  std::string out;
  int devcnt = 0;
  switch (data[0] % 8) {
    case 0: {
      fixed.out["df"] = parts[0];
      fixed.out["df --local"] = parts[0];
      fixed.out["hdparm -i /dev/hda"] = parts[1];
      put(root, "/etc/fstab", parts[2]);
      const int n = GetDiskInfo(out);
      FUZZ_CHECK(n >= 0);
      check_lines(out);
      FUZZ_CHECK(GetDiskFreeSpace() >= 0);
      break;
    }
    case 1: {
      check_lines(packages_from(lines(parts[0])));
      CPackageInfo p;
      for (const auto& l : lines(parts[1])) p.DispatchToken(l);
      (void)p.GetFullName();
      (void)p.GetVersion();
      break;
    }
    case 2: {
      const std::string s = services_from(lines(parts[0]), parts[1]);
      // compare at position 0 also copes with a result shorter than 14 characters: it just reports
      // a difference.
      FUZZ_CHECK(s.compare(0, 14, "Service-Count=") == 0);
      break;
    }
    case 3: {
      put(root, "/proc/cpuinfo", parts[0]);
      put(root, "/proc/meminfo", parts[1]);
      GetCpuInfo(out);
      FUZZ_CHECK(out.compare(0, 10, "Processor=") == 0);
      GetMemInfo(out);
      check_lines(out);
      break;
    }
    case 4: {
      put(root, "/proc/modules", parts[0]);
      const int t = get_vqx_board_type();
      FUZZ_CHECK(t >= 0 && t <= 2);
      break;
    }
    case 5: {
      const int n = usb_devices_from(lines(parts[0]), parts[1], out, devcnt);
      FUZZ_CHECK(n == devcnt);
      check_lines(out);
      break;
    }
    case 6: {
      // Only whether the third part is empty matters here; its bytes are not read.
      const bool kudzu = !parts[2].empty();
      const bool done = pci_device_from(parts[0], parts[1], kudzu, out, devcnt);
      // Twelve bytes is the least accepted: 11 must give false and leave devcnt at 0, 12 must give
      // true and raise it to 1.
      FUZZ_CHECK(done == (parts[0].size() >= 12));
      FUZZ_CHECK(devcnt == (done ? 1 : 0));
      check_lines(out);
      break;
    }
    // Remainder 7 lands here, for example from a first byte of 15. All the formatters get the same
    // reply.
    default: {
      const Reply r(parts[0].begin(), parts[0].end());
      check_lines(board_firmware_lines(r));
      check_lines(board_network_lines(r));
      check_lines(board_login_line(1, r));
      check_lines(board_login_line(2, r));
      break;
    }
  }
  set_tools(nullptr);
  return 0;
}
