// The access layer against the simulated host-adapter and command-interface
// drivers and ROM, served in the test process: discovery and port numbering,
// command blocks per route, event addressing, outcome rules, KASA, the ROM
// variable reader and the driver check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/array/bmic.h"
#include "platform/devseam/bios.h"
#include "platform/testing/temp_root.h"
#include "sim/array/drivers.h"
#include "sim/simulator.h"
#include "storage/agents/zagfcad/fca_access.h"
#include "storage/agents/zagfcad/fca_shared.h"

namespace {

namespace fs = std::filesystem;

const char* kProfile = R"(
[system]
name = fc access test
devmem_size = 0x1000000
bios32 = 0xFD6A0
pcibios_base = 0xF0000
pcibios_length = 0x10000
pcibios_offset = 0xE1A0

[pci 00:09.0]
vendor = 0x1077
device = 0x2300
class = 0x0c0400
subvendor = 0x0e11
subdevice = 0x0100
slot = 3
link = 0x61

[pci 00:0b.0]
vendor = 0x1077
device = 0x2312
class = 0x0c0400
subvendor = 0xa0fc
subdevice = 0x0e11
slot = 5
link = 0x62

[pci 00:0b.5]
vendor = 0x1077
device = 0x2312
class = 0x0c0400
subvendor = 0xa0fc
subdevice = 0x0e11

[pci 00:0c.0]
vendor = 0x0e11
device = 0x0046
class = 0x010400
subvendor = 0x7200
subdevice = 0x0e11
slot = 6
link = 0x63

[array boxa]
driver = vqxfc
sd = a
pci = 00:09.0
chassis_serial = CHASSIS-A

[array-unit boxa.1]
drives = 0.0 0.1 0.2
size_mb = 1000

[array boxc]
driver = vqxfc
sd = c
pci = 00:09.0
chassis_serial = CHASSIS-C

[array boxd]
driver = vqxfc
sd = d
pci = 00:0b.5
chassis_serial = CHASSIS-D

[vqxfc]
plain = b
driver_version = 2.1.3

[array cmd0]
driver = kdxis
pci = 00:0c.0
boxes = bx1 bx2
chassis_serial = CMD0-OWN
driver_version = 1.4.2

[array bx1]
driver = none
chassis_serial = BOX-ONE
box_name = Shelf one
temp_levels = 61 71 56
large_map = yes
buses = 2
drives_per_bus = 14
wwnn = 50:00:1f:e1:50:00:c0:00
wwpn = 50:00:1f:e1:50:00:c0:01

[array-unit bx1.1]
drives = 0.0 0.1 1.3
size_mb = 2000

[array bx2]
driver = none
chassis_serial = BOX-TWO
surface_delay = 90

[array-box bx1.0]
model = VBX1000
id = 1XEE DT
new_style = yes
serial = BP-ONE

[array-box bx2.0]
model = VBX700
id = 1X7E DB
serial = BP-TWO
supplies = ok absent
temperatures = 20 21 22

[array-box boxa.0]
model = VBX700
id = 1X7E
serial = BP-A

[rom]
signature = yes

[nvram]
ev = RHMAFW 01 02 03
)";

class FcaAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::parse(kProfile),
                                                    std::vector<std::string>{"array", "pci", "health"});
    sim_->start();
    d_ = torvex::sim::array::array_drivers(*sim_);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    FcaResetAccess();
    sim_.reset();
  }

  void discover() {
    ASSERT_EQ(GetNumBox(), 3);
    ASSERT_EQ(GetSlotInfo(), 0);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(GetDxisSlotInfo(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }

  // Lines of the drivers' request log that contain the text.
  std::vector<std::string> log_with(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : d_->log.lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  std::string run(std::vector<std::string> argv) { return sim_->run_command(argv); }

  torvex::testing::TempRoot root_;
  std::unique_ptr<torvex::sim::Simulator> sim_;
  torvex::sim::array::ArrayDrivers* d_ = nullptr;
};

std::string chassis(const std::uint8_t* ssi) { return std::string(reinterpret_cast<const char*>(ssi) + 4, strnlen(reinterpret_cast<const char*>(ssi) + 4, 32)); }

TEST_F(FcaAccess, DiscoveryNumbersPortsAndWalksBoxesOfBothRoutes) {
  discover();
  EXPECT_EQ(nHostPorts(), 2);  // /dev/sda and /dev/sdc share 00:09.0; /dev/sdd is 00:0b.5
  EXPECT_EQ(nDxisPorts(), 3);
  std::ostringstream walk;
  UW_FCA_HANDLE* host = nullptr;
  uint32_t port = 0;
  uint8_t slot = 0;
  ASSERT_EQ(FcaGetNextHostController(nullptr, &host, &port, &slot), 0);
  while (host != nullptr) {
    walk << "port " << port << " route " << host->type << " slot " << int(slot) << ":";
    UW_FCA_HANDLE* box = nullptr;
    uint32_t index = 0;
    std::uint8_t ssi[512];
    int recreate = 0;
    InitFcaBoxNumber();
    ASSERT_EQ(FcaGetNextBox(host, nullptr, &box, &index, ssi, &recreate), 0);
    while (box != nullptr) {
      walk << " " << std::hex << index << std::dec << "=" << chassis(ssi);
      UW_FCA_HANDLE* next = nullptr;
      ASSERT_EQ(FcaGetNextBox(host, box, &next, &index, ssi, &recreate), 0);
      CloseFcaHandle(box);
      box = next;
    }
    EXPECT_EQ(recreate, 0);
    walk << "\n";
    UW_FCA_HANDLE* next = nullptr;
    ASSERT_EQ(FcaGetNextHostController(host, &next, &port, &slot), 0);
    CloseFcaHandle(host);
    host = next;
  }
  EXPECT_EQ(walk.str(),
            "port 0 route 1 slot 3: 0=CHASSIS-A 1=CHASSIS-C\n"
            "port 1 route 1 slot 5: 0=CHASSIS-D\n"
            "port 2 route 2 slot 6: c0000001=BOX-ONE c0000002=BOX-TWO\n");
  // The plain disk was asked once and closed; the command-interface walk
  // passed over the entry that is no box.
  EXPECT_EQ(log_with("sdb: plain disk").size(), 1u);
  EXPECT_EQ(log_with("box 0.63").size(), 0u);

  // Host-controller identity: board ids from the functions' subsystems.
  struct {
    uint32_t port;
    int model, hidden;
  } ids[] = {{0, 8, 0}, {1, 4, 0}, {2, 3, 0}};
  ::testing::internal::CaptureStdout();
  for (const auto& id : ids) {
    UW_FCA_HANDLE* h = nullptr;
    ASSERT_EQ(OpenFcaHostCntlrHandle(id.port, &h), 0);
    FcaHostIdentity rec;
    ASSERT_EQ(GetHostCntlrData(h, &rec, 1), 0);
    EXPECT_EQ(rec.model, id.model) << id.port;
    EXPECT_EQ(rec.is_hidden, id.hidden) << id.port;
    EXPECT_EQ(rec.status, 2);
    CloseFcaHandle(h);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Torvex FCP-SCSI Driver version = 2.1.3\nTorvex DXIS Driver version 1.4.2\n");
  UW_FCA_HANDLE* none = nullptr;
  EXPECT_EQ(OpenFcaHostCntlrHandle(3, &none), -1);
  EXPECT_EQ(none, nullptr);
}

TEST_F(FcaAccess, CommandBlocksPerRoute) {
  discover();
  std::uint8_t buf[2048] = {};
  // Host-adapter route: sense configuration is preceded by the logical
  // drive's status through KASA, unit in byte 1 and in pdrive.
  UW_FCA_HANDLE* box = nullptr;
  ASSERT_EQ(OpenFcaBoxHandle(0, 0, &box), 0);
  d_->log.clear();
  ASSERT_EQ(SenseLogDrvConfig(box, 0, buf), 0);
  auto lines = log_with("sda: cdb");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("cdb 26 00 00 00 00 00 12 04 00 bus 0 pdrive 0 len 1024 rw 26"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("cdb 26 00 00 00 00 00 50 02 00 bus 0 pdrive 0 len 512 rw 26"), std::string::npos) << lines[1];
  // A logical drive that is not configured ends the command before it goes out.
  d_->log.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(SenseLogDrvConfig(box, 5, buf), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ioctl: No Logical Drives configured\n");
  EXPECT_EQ(log_with(" 50 02 00").size(), 0u);
  // The blink record goes out as a write with the caller's bytes.
  std::uint8_t blink[512] = {};
  bmic::put32(blink, 0, 30);
  blink[8 + 2] = 1;
  ASSERT_EQ(SetBlinkStatus(box, blink), 0);
  lines = log_with("cdb 27 00 00 00 00 00 16 02 00");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("rw 27"), std::string::npos);
  EXPECT_NE(lines[0].find("duration 30"), std::string::npos);
  std::uint8_t got[512] = {};
  ASSERT_EQ(GetBlinkStatus(box, got), 0);
  EXPECT_LE(bmic::get32(got, 0), 30u);  // the time left
  EXPECT_EQ(got[10], 1);
  CloseFcaHandle(box);

  // Command-interface route: a box's blink record goes with direction write
  // and the address's mode bits cleared; other commands read.
  UW_FCA_HANDLE* host = nullptr;
  ASSERT_EQ(OpenFcaHostCntlrHandle(2, &host), 0);
  ASSERT_EQ(OpenFcaBoxHandle2(host, 0xC0000001, &box), 0);
  d_->log.clear();
  ASSERT_EQ(SetBlinkStatus(box, blink), 0);
  ASSERT_EQ(IdentifyController(box, buf), 0);
  lines = log_with("box 0.1 cdb");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("cdb 27 00 00 00 00 00 16 02 00 00 type 60"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("cdb 26 00 00 00 00 00 11 02 00 00 type a0"), std::string::npos) << lines[1];
  EXPECT_EQ(dxis_word0(box->Scsi3Lun), 0xC0000001u);
  ASSERT_EQ(GetBlinkStatus(box, got), 0);
  EXPECT_LE(bmic::get32(got, 0), 30u);  // the time left

  // Inquiry byte 1: EVPD for a page, none for page 0; the names of page 0xC0.
  d_->log.clear();
  std::uint32_t size = 96;
  ASSERT_EQ(FcDxisInquiry(box, &box->Scsi3Lun, 0x80, &size, buf, nullptr), 0);
  size = 96;
  ASSERT_EQ(FcDxisInquiry(box, &box->Scsi3Lun, 0, &size, buf, nullptr), 0);
  lines = log_with("cdb 12");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("cdb 12 01 80 00 60 00"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("cdb 12 00 00 00 60 00"), std::string::npos) << lines[1];
  char wwnn[20] = {}, wwpn[20] = {};
  ASSERT_EQ(FcDxisGetWWName(box, &box->Scsi3Lun, wwnn, wwpn), 0);
  EXPECT_STREQ(wwnn, "50001FE15000C000");
  EXPECT_STREQ(wwpn, "50001FE15000C001");
  EXPECT_EQ(IsDxisDeviceOnline(box, &box->Scsi3Lun), 1);

  // The chassis serial of the controller's own subsystem.
  char serial[33] = {};
  ASSERT_EQ(FcGetQorinSerialNumber(host, serial), 0);
  EXPECT_STREQ(serial, "CMD0-OWN");
  CloseFcaHandle(box);
  CloseFcaHandle(host);

  // Report LUNs: the list length is the byte count, most significant first.
  ASSERT_EQ(OpenFcaHostCntlrHandle(2, &host), 0);
  std::vector<std::uint8_t> luns(8008);
  std::uint32_t bytes = 0;
  ASSERT_EQ(FcDxisReportPhysicalLuns(host, 8008, luns.data(), &bytes), 0);
  EXPECT_EQ((std::vector<std::uint8_t>(luns.begin(), luns.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 24}));
  EXPECT_EQ(luns[8 + 3], 0xC0);  // mode 3
  EXPECT_EQ(luns[24 + 3], 0x00);  // the entry that is no box
  CloseFcaHandle(host);
}

TEST_F(FcaAccess, EventsAndOutcomeRules) {
  discover();
  // Notify-on-event to a box handle of a command-interface controller
  // addresses the controller; the box keeps its address.
  run({"array", "cmd0", "event", "1", "2", "3", "logical drive added"});
  run({"array", "bx1", "event", "9", "9", "9", "the box's own"});
  UW_FCA_HANDLE* host = nullptr;
  UW_FCA_HANDLE* box = nullptr;
  ASSERT_EQ(OpenFcaHostCntlrHandle(2, &host), 0);
  ASSERT_EQ(OpenFcaBoxHandle2(host, 0xC0000001, &box), 0);
  ID_NOTIFY_EVENT_DATA ev{};
  ASSERT_EQ(NotifyOnEvent(box, &ev), 0);
  EXPECT_EQ(ev.usEventClass, 1);
  EXPECT_EQ(ev.usEventSubClass, 2);
  EXPECT_EQ(ev.usEventDetail, 3);
  EXPECT_STREQ(ev.szMessage, "logical drive added");
  EXPECT_EQ(dxis_word0(box->Scsi3Lun), 0xC0000001u);
  ASSERT_EQ(NotifyOnEvent(box, &ev), 0);  // none left: all zero
  EXPECT_EQ(ev.usEventClass | ev.usEventSubClass | ev.usEventDetail, 0);

  // Empty bay: identify and the first statistics page succeed, the second fails.
  std::uint8_t buf[512];
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(IdentifyPhysicalDrive(box, 0x95, buf), 0);
  EXPECT_EQ(GetPhysicalStats(box, 0x95, 0, buf), 0);
  EXPECT_NE(GetPhysicalStats(box, 0x95, 1, buf), 0);
  EXPECT_EQ(GetPhysThresholds(box, 0x95, buf), 0);
  // A present drive answers its identity.
  ASSERT_EQ(IdentifyPhysicalDrive(box, 0x93, buf), 0);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 3);

  // Not ready: the subsystem information fails with the flag set; the box
  // walk passes the box over and asks for a rebuild.
  run({"array", "bx1", "not-ready", "on"});
  int not_ready = 0;
  EXPECT_NE(GetSubSystemInfo(box, buf, &not_ready), 0);
  EXPECT_EQ(not_ready, 1);
  UW_FCA_HANDLE* found = nullptr;
  uint32_t index = 0;
  int recreate = 0;
  ASSERT_EQ(FcaGetNextBox(host, nullptr, &found, &index, buf, &recreate), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(index, 0xC0000002u);
  EXPECT_EQ(recreate, 1);
  CloseFcaHandle(found);
  run({"array", "bx1", "not-ready", "off"});
  run({"array", "bx1", "reset"});
  EXPECT_NE(GetSubSystemInfo(box, buf, &not_ready), 0);
  EXPECT_EQ(not_ready, 1);
  EXPECT_EQ(GetSubSystemInfo(box, buf, &not_ready), 0);  // a reset reports once
  EXPECT_EQ(not_ready, 0);
  CloseFcaHandle(box);
  CloseFcaHandle(host);

  // Host-adapter route: notify-on-event carries detail byte 5 = 1; a failing
  // command is reported once per command and box.
  run({"array", "boxa", "event", "4", "5", "6"});
  ASSERT_EQ(OpenFcaBoxHandle(0, 0, &box), 0);
  d_->log.clear();
  ASSERT_EQ(NotifyOnEvent(box, &ev), 0);
  EXPECT_EQ(ev.usEventClass, 4);
  EXPECT_EQ(log_with("cdb 26 00 00 00 00 01 d0 02 00").size(), 1u);
  run({"array", "boxa", "fail", "0x11"});
  run({"array", "boxa", "fail", "0x82"});
  ::testing::internal::CaptureStderr();
  EXPECT_NE(IdentifyController(box, buf), 0);
  EXPECT_NE(IdentifyController(box, buf), 0);
  EXPECT_NE(GetRedundantParameters(box, buf), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("FcaPassthrough: kasa_ioctl error: cmd = x11 fd="), std::string::npos) << err;
  EXPECT_NE(err.find("cmd = x82"), std::string::npos) << err;
  // An enclosure page the box does not have (of a second backplane, page
  // 134): reported once per page and bus, however often a poll asks for it.
  std::uint8_t page[252];
  ::testing::internal::CaptureStderr();
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_NE(GetSsPage(box, 2, 132, sizeof page, page), 0);
    EXPECT_NE(GetSsPage(box, 1, 134, sizeof page, page), 0);
  }
  const std::string pages = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(pages.begin(), pages.end(), '\n'), 2) << pages;
  EXPECT_NE(pages.find("FcaScsiPassthrough: kasa_ioctl call error"), std::string::npos) << pages;
  CloseFcaHandle(box);
}

// The replies the agent's refresh reads, through both routes: controller
// parameters, surface status, storage-system information per bus,
// threshold and flag words, and the enclosure pages at target 7 of a bus;
// control commands change what they report.
TEST_F(FcaAccess, RefreshRepliesAndEnclosurePages) {
  discover();
  UW_FCA_HANDLE* host = nullptr;
  ASSERT_EQ(OpenFcaHostCntlrHandle(2, &host), 0);
  UW_FCA_HANDLE *bx1 = nullptr, *bx2 = nullptr, *boxa = nullptr;
  ASSERT_EQ(OpenFcaBoxHandle2(host, 0xC0000001, &bx1), 0);
  ASSERT_EQ(OpenFcaBoxHandle2(host, 0xC0000002, &bx2), 0);
  ASSERT_EQ(OpenFcaBoxHandle(0, 0, &boxa), 0);
  auto text = [](const std::uint8_t* b, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), n));
  };
  struct Want {
    const char* name;
    UW_FCA_HANDLE* h;
    std::string box_name;
    int temps[3], surface_delay;
    int new_style;
    std::string serial;
    int fan, supply1, supply2, sensor1_flags, sensor1, bays, duplex;
  } wants[] = {
      {"bx1", bx1, "Shelf one", {61, 71, 56}, 150, 4, "BP-ONE", 0x41, 0x42, 0x40, 0x44, 30, 14, 0x44},
      {"bx2", bx2, "", {60, 70, 55}, 90, 0, "BP-TWO", 0x41, 0x42, 0x00, 0x44, 20, 7, 0x48},
      {"boxa", boxa, "", {60, 70, 55}, 150, 0, "BP-A", 0x41, 0x42, 0x40, 0x44, 30, 7, 0x00},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    std::uint8_t b[1536];
    std::memset(b, 0xEE, sizeof b);
    ASSERT_EQ(SenseControllerParameters(w.h, b), 0);
    EXPECT_EQ(text(b + bmic::cp::kHardwareName, 32), w.box_name);
    EXPECT_EQ(b[128], w.temps[0]);
    EXPECT_EQ(b[129], w.temps[1]);
    EXPECT_EQ(b[130], w.temps[2]);
    ASSERT_EQ(GetSurfaceStatus(w.h, 0, b), 0);
    EXPECT_EQ(bmic::get16(b, 100), w.surface_delay);
    ASSERT_EQ(GetStorageSystemInfo(w.h, 0, b), 0);
    EXPECT_EQ(b[36], 1);
    EXPECT_EQ(b[265] & 0x04, w.new_style);
    EXPECT_EQ(text(b + 268, 40), w.serial);
    std::uint8_t page[252];
    ASSERT_EQ(GetSsPage(w.h, 1, 131, 252, page), 0);
    EXPECT_EQ(page[4], w.fan);
    ASSERT_EQ(GetSsPage(w.h, 1, 132, 252, page), 0);
    EXPECT_EQ(page[2], w.supply1);
    EXPECT_EQ(page[4], w.supply2);
    ASSERT_EQ(GetSsPage(w.h, 1, 133, 252, page), 0);
    EXPECT_EQ(page[2], w.sensor1_flags);
    EXPECT_EQ(page[3], w.sensor1);
    EXPECT_EQ(page[4], 55);  // limit
    EXPECT_EQ(page[5], 50);  // hysteresis
    ASSERT_EQ(GetSsPage(w.h, 1, 135, 252, page), 0);
    EXPECT_EQ(page[4], w.bays);
    EXPECT_EQ(page[6], w.duplex);
    // No box on the second bus, no page 134.
    EXPECT_NE(GetSsPage(w.h, 2, 131, 252, page), 0);
    EXPECT_NE(GetSsPage(w.h, 1, 134, 252, page), 0);
  }

  // Threshold and flag words of a drive (bx1 0.0 and 1.3 are members).
  std::uint8_t b[256] = {};
  ASSERT_EQ(GetPhysThresholds(bx1, 0x80, b), 0);
  EXPECT_EQ(bmic::get16(b, 42), 142);
  EXPECT_EQ(bmic::get16(b, 46), 146);
  EXPECT_EQ(bmic::get16(b, 50), 150);
  EXPECT_EQ(bmic::get32(b, 52), 1052u);
  ASSERT_EQ(GetControlData(bx1, 0x93, b), 0);
  for (int byte : {29, 33, 35, 37, 41}) EXPECT_EQ(b[byte] & 0x30, 0x20) << byte;  // supported, not exceeded

  // Control commands.
  run({"array", "bx1", "drive", "1.3", "exceeded", "40", "32"});
  run({"array", "bx1", "box-name", "Shelf", "nine"});
  run({"array", "bx1", "box", "0", "fan", "failed"});
  run({"array", "bx1", "box", "0", "supply", "1", "failed"});
  run({"array", "bx1", "box", "0", "temp", "1", "52"});
  run({"array", "bx2", "box", "0", "temperature", "degraded"});
  ASSERT_EQ(GetControlData(bx1, 0x93, b), 0);
  EXPECT_EQ(b[41] & 0x30, 0x30);
  EXPECT_EQ(b[33] & 0x30, 0x30);
  EXPECT_EQ(b[35] & 0x30, 0x20);
  std::uint8_t big[512];
  ASSERT_EQ(SenseControllerParameters(bx1, big), 0);
  EXPECT_EQ(text(big + 82, 32), "Shelf nine");
  std::uint8_t page[252];
  ASSERT_EQ(GetSsPage(bx1, 1, 131, 252, page), 0);
  EXPECT_EQ(page[4], 0xC9);
  ASSERT_EQ(GetSsPage(bx1, 1, 132, 252, page), 0);
  EXPECT_EQ(page[2], 0xC2);
  ASSERT_EQ(GetSsPage(bx1, 1, 133, 252, page), 0);
  EXPECT_EQ(page[3], 52);
  ASSERT_EQ(GetSsPage(bx2, 1, 133, 252, page), 0);
  EXPECT_EQ(page[3], 50) << "a warm sensor reads at least the hysteresis";
  EXPECT_THROW(run({"array", "bx1", "box", "0", "supply", "3", "failed"}), torvex::sim::CommandError);
  CloseFcaHandle(bx1);
  CloseFcaHandle(bx2);
  CloseFcaHandle(boxa);
  CloseFcaHandle(host);
}

TEST_F(FcaAccess, KasaRequests) {
  discover();
  UW_FCA_HANDLE* box = nullptr;
  ASSERT_EQ(OpenFcaBoxHandle(0, 0, &box), 0);
  std::uint8_t buf[1024] = {};
  d_->log.clear();
  ASSERT_EQ(kasa, 1);
  ASSERT_EQ(qdx_ioctl(box->fd, 3u << 24 | 0x12, buf, 1024), 0);
  const auto lines = log_with("sda: cdb 26 03 00 00 00 00 12 04 00 bus 0 pdrive 3 len 1024");
  EXPECT_EQ(lines.size(), 1u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qdx_ioctl(box->fd, 0x99, buf, 512), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kasadiag: Unsupported bmic code [99]\n");

  std::uint8_t gen[57] = {};
  ASSERT_EQ(qdx_ioctl(box->fd, 0x201, gen, sizeof gen), 1);
  EXPECT_EQ(bmic::get32(gen, 7), 0x01000E11u);  // board id
  std::vector<std::uint8_t> drives(14 * 256, 0);
  d_->log.clear();
  ASSERT_EQ(qdx_ioctl(box->fd, 0xA0, drives.data(), static_cast<uint32_t>(drives.size())), 1);
  EXPECT_EQ(log_with("sda: drive cdb 26 00").size(), 3u);  // drives 0.0, 0.1, 0.2 of the map
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(kasa_drive_info(box->fd, 0xA3, drives.data(), 14), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "kasa_drive_info:: Unknown ioctl [a3]\n");
  CloseFcaHandle(box);
}

TEST_F(FcaAccess, RomVariableMakerAndDrivers) {
  std::uint8_t v[16] = {};
  std::uint32_t size = sizeof v;
  ASSERT_EQ(FcReadEv("RHMAFW", v, &size), 0);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(v[2], 3);
  EXPECT_EQ(FcReadEv(nullptr, v, &size), -1);
  EXPECT_EQ(isTorvex(), 1);

  // A variable the ROM entry does not have is asked of the "$EVS" service;
  // without one the reader answers -1.
  size = sizeof v;
  EXPECT_EQ(readev("NOSUCH", v, &size), -1);
  // With the service (an entry answering its own variable), the fallback gives the value.
  constexpr std::uint32_t kBase = 0xFA000;
  sim_->add_bios32_service(0x53564524, kBase, 0x100, 0x10);  // "$EVS"
  sim_->add_bios_service(kBase + 0x10, [](const torvex::devserve::UserMemory& mem, torvex::bios::Call& c) {
    torvex::sim::RomBuffers bufs(mem, c);
    std::string name;
    if ((c.regs.eax & 0xFFFF) != 0xD8A4 || !bufs.esi_string(name, 16) || name != "NOSUCH") {
      torvex::sim::rom_status(c.regs, 0x88);
      return 0;
    }
    const std::uint8_t value[2] = {0x5A, 0xA5};
    bufs.write_edi(value, 2);
    c.regs.ecx = 2;
    torvex::sim::rom_status(c.regs, 0);
    return 0;
  });
  size = sizeof v;
  ASSERT_EQ(readev("NOSUCH", v, &size), 0);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(v[0], 0x5A);
  ::testing::internal::CaptureStdout();
  size = sizeof v;
  EXPECT_EQ(readev("OTHER", v, &size), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Cant get JXHORD EV for Bios32 SD \n");

  // Drivers: kdxis from /proc/devices, vqxfc from its /proc file.
  EXPECT_EQ(IsDriverLoaded("kdxis"), 1);
  EXPECT_EQ(IsDriverLoaded("vqxfc"), 1);
  run({"array", "vqxfc", "unload"});
  EXPECT_EQ(IsDriverLoaded("vqxfc"), 0);
  EXPECT_EQ(GetNumBox(), 0);
  run({"array", "vqxfc", "load"});
  run({"array", "vqxfc", "remove", "c"});
  EXPECT_EQ(GetNumBox(), 2);
  FcaResetAccess();

  // Without the simulator nothing answers: -1 (with a log line), no exit.
  sim_.reset();
  size = sizeof v;
  EXPECT_EQ(readev("RHMAFW", v, &size), -1);
}

// Failures of the host-adapter route are reported once each, whatever other
// failure came first: a BMIC command and a SCSI command, or one command on two
// descriptors 256 apart, are each a failure of their own. The descriptors are
// pipes, on which the driver's pass-through fails.
TEST(FcaReportOnce, EachFailureOfTheHostAdapterRouteHasItsOwnFirstLine) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const int low = ends[0];
  ASSERT_LT(low, 256);
  // A descriptor at a chosen number (one this process does not use).
  std::vector<int> made;
  auto at = [&](int fd) {
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd << " is in use";
    EXPECT_EQ(dup2(ends[1], fd), fd);
    made.push_back(fd);
    return fd;
  };
  auto handle = [](int fd) {
    UW_FCA_HANDLE h{};
    h.fd = fd;
    h.type = FCA_ROUTE_HOST_ADAPTER;
    return h;
  };
  auto bmic = [&](int fd, std::uint8_t command) {
    return [&handle, fd, command] {
      UW_FCA_HANDLE h = handle(fd);
      FCA_PARAMS p{};
      p.bCommand = command;
      p.ulBuffSize = 512;
      std::uint8_t buf[512];
      EXPECT_NE(FcaPassthrough(&h, &p, buf), 0);
    };
  };
  auto page = [&](int fd, std::uint8_t bus, std::uint8_t number) {
    return [&handle, fd, bus, number] {
      UW_FCA_HANDLE h = handle(fd);
      std::uint8_t buf[252];
      EXPECT_NE(GetSsPage(&h, bus, number, sizeof buf, buf), 0);
    };
  };
  const int d256 = at(256), high = at(low + 256);
  struct {
    const char* what;
    std::function<void()> first, second;
  } cases[] = {
      {"a BMIC command, then a SCSI command of the same number", bmic(low, 0x08),
       page(d256, 0, static_cast<std::uint8_t>(low))},
      {"a BMIC command, then another on a descriptor 256 lower", bmic(high, 0x10), bmic(low, 0x11)},
      {"an enclosure page, then the same page of another box", page(low, 1, 132), page(high, 1, 132)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FcaClearReportOnce();
    for (const auto* f : {&c.first, &c.second}) {
      ::testing::internal::CaptureStderr();
      (*f)();
      (*f)();
      const std::string err = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "once, and only once: " << err;
    }
  }
  FcaClearReportOnce();
  for (int fd : made) close(fd);
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
