// The fibre-channel plug-in against the simulated adapters, fabric and array
// controllers of sim/profiles/fc.profile, served in this process (private IPC
// namespace: the adapter database's semaphore).
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "InfoMgr/HWModules/FC/QLogic/plugin.h"
#include "InfoMgr/HWModules/FC/QLogic/qlapi.h"
#include "InfoMgr/HWModules/FC/QLogic/vqxfc.h"
#include "platform/testing/child.h"
#include "platform/testing/temp_root.h"
#include "sim/simulator.h"

namespace qlsdm {
namespace {

const std::string kProfile = std::string(TORVEX_SOURCE_DIR) + "/sim/profiles/fc.profile";
// Port names as the profile gives them. On adapter 1 the switch is discovered port 0, controller A
// port 1 and controller B port 2. A is the active controller, which the chassis cases rely on.
const std::uint8_t kCtlA[8] = {0x50, 0x00, 0x1f, 0xe1, 0x50, 0x00, 0xa0, 0x01};
const std::uint8_t kCtlB[8] = {0x50, 0x00, 0x1f, 0xe1, 0x50, 0x00, 0xa0, 0x02};
const std::uint8_t kSwitch[8] = {0x20, 0x00, 0x00, 0x60, 0x69, 0x51, 0x0e, 0x8b};

// Gives each case a fresh simulator and sends requests through IM_service_request, just as the
// information manager would. The plug-in's table and walk state are globals that outlive a case,
// so cases that need them call Detect first.
class Plugin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the adapter nodes belong to root";
    // Drops whatever an earlier case left loaded, so that the adapter layer is loaded anew against
    // this simulator.
    VQXFC_FreeLibrary();
    sim_ = std::make_unique<torvex::sim::Simulator>(torvex::sim::Profile::load(kProfile));
    sim_->start();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when no simulator was made.
    if (sim_) sim_->stop();
  }

  // One request; `reply` is the reply buffer (its size the request's length).
  int Send(IM_WORD code, const IM_DEVICEPATH& path, std::vector<std::uint8_t>& reply) {
    IM_REQUEST r{};
    r.stDevPath = path;
    r.stCmdBuf.wCommand = code;
    r.stCmdBuf.pBuffer = reply.data();
    r.stCmdBuf.dwBufferLength = static_cast<IM_DWORD>(reply.size());
    return IM_service_request(&r);
  }
  template <typename T>
  int Send(IM_WORD code, const IM_DEVICEPATH& path, T* record, std::size_t size = sizeof(T)) {
    // A size other than sizeof(T) lets a case try the short and long buffer rules. Only the bytes
    // both sides have are copied, so with a short size the end of *record keeps its earlier
    // contents.
    std::vector<std::uint8_t> b(size);
    const int r = Send(code, path, b);
    std::memcpy(record, b.data(), std::min(size, sizeof(T)));
    return r;
  }
  static IM_DEVICEPATH Path(IM_WORD hc, const std::uint8_t* wwn = nullptr, IM_WORD object = 0) {
    IM_DEVICEPATH p{};
    p.wHostCtlrIndex = hc;
    if (wwn != nullptr) std::memcpy(p.abWorldWideName, wwn, 8);
    p.wRemoteAdapterObjectId = object;
    return p;
  }
  // Builds the adapter table and walks the remote controllers of adapter hc
  // (the walk state the later detection requests rely on).
  void Detect(IM_WORD hc) {
    // Index 0 makes the plug-in rebuild its table, and the remote request below loads siTotalRc
    // for adapter hc. An ASSERT that fails here leaves only this helper, not the calling case.
    IM_HC_DETAILS d{};
    ASSERT_EQ(Send(IM_CMD_DETECT_HOST_CONTROLLER, Path(0), &d), 0);
    IM_RC_DETAILS rc{};
    ASSERT_EQ(Send(IM_CMD_DETECT_REMOTE_CONTROLLER, Path(hc), &rc), 0);
  }
  // Reads the simulator's log of commands. Cases compare its length or its last line to prove what
  // was sent, or that nothing was.
  std::vector<std::string> FcLog() const {
    std::istringstream in(root_.read_file("/var/log/torvexsim/fc.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Changes the simulated fabric while a case runs; the words after "fc" name the object and its
  // new state.
  std::string Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "fc");
    return sim_->run_command(args);
  }

  // Members are destroyed in reverse order, so the simulator goes before the temporary root it
  // works in.
  torvex::testing::TempRoot root_;
  std::unique_ptr<torvex::sim::Simulator> sim_;
};

// Checks the answer for equal, short and long buffers, the end of the adapter walk, and codes that
// are not served. The first request has index 0 and so builds the table that the rest of the case
// uses.
TEST_F(Plugin, HostControllersAndTheReplySizeRule) {
  IM_DEVICEPATH p = Path(0);
  std::vector<std::uint8_t> reply(28);
  ASSERT_EQ(Send(IM_CMD_DETECT_HOST_CONTROLLER, p, reply), 0);
  IM_HC_DETAILS d;
  std::memcpy(&d, reply.data(), sizeof d);
  // Drivers are searched qla2x00, qla2200, qla2300: the qla2200 comes first.
  EXPECT_EQ(d.dwBusType, 2u);
  EXPECT_EQ(d.wSlotNumber, 4) << "from the routing table";
  EXPECT_EQ(d.dwID, 0x01000E11u);
  EXPECT_EQ(d.wFunctionNumber, 0x50);
  EXPECT_EQ(d.wState, 1);

  // One request and its expected answer; zero says that the whole buffer must come back cleared.
  struct Case {
    IM_WORD code, hc;
    std::size_t size;
    int want;
    bool zero;
  };
  const Case cases[] = {
      {IM_CMD_DETECT_HOST_CONTROLLER, 1, 27, 1, false},
      {IM_CMD_DETECT_HOST_CONTROLLER, 1, 29, 2, false},
      {IM_CMD_DETECT_HOST_CONTROLLER, 2, 28, 0, true},   // past the last adapter
      {IM_CMD_GET_HOST_DEVICE_INFO, 2, 84, static_cast<int>(kInfoMgrStatusNotPresent), false},
      {IM_CMD_DETECT_HOST_CONTROLLER, 40, 28, 0, true},  // past the table
      {IM_CMD_GET_HOST_VERSION, 40, 8, static_cast<int>(kInfoMgrStatusNotPresent), false},
  };
  for (const auto& c : cases) {
    // Filled with 0xEE so that bytes the plug-in did not write can be told from zeros it did
    // write.
    std::vector<std::uint8_t> b(c.size, 0xEE);
    EXPECT_EQ(Send(c.code, Path(c.hc), b), c.want) << c.code << " " << c.hc << " " << c.size;
    if (c.zero) {
      EXPECT_EQ(b, std::vector<std::uint8_t>(c.size, 0)) << c.hc;
    }
    if (c.code == IM_CMD_DETECT_HOST_CONTROLLER && !c.zero) {
      // The low byte of dwBusType 2, which comes first on a little-endian host.
      EXPECT_EQ(b[0], 2) << "the record's start is copied";
      if (c.size == 29) {
        EXPECT_EQ(b[28], 0xEE) << "never past the record";
      }
    }
  }

  // Codes it does not serve leave the reply alone and answer no success.
  for (IM_WORD code : {0, 12, 22, 23, 24, 25, 26, 27, 29, 30, 31}) {
    std::vector<std::uint8_t> b(64, 0xEE);
    // The exact value is left open; what matters is that it is not 0 and that the buffer is
    // unchanged.
    EXPECT_NE(Send(code, Path(0), b), 0) << code;
    EXPECT_EQ(b, std::vector<std::uint8_t>(64, 0xEE)) << code;
  }
  // Relies on the five version codes being consecutive.
  for (IM_WORD code = IM_CMD_GET_HOST_VERSION; code <= IM_CMD_GET_LOGICAL_DRIVE_VERSION; ++code) {
    IM_VER_INFO v{};
    EXPECT_EQ(Send(code, Path(1), &v), 0);
    EXPECT_EQ(v.dwSOVersion, 0x01005201u);
    EXPECT_EQ(v.dwDrvInterfaceVersion, 0x01005200u);
  }
}

// Walks everything behind adapter 1 in the order a caller must use: remote controllers, chassis,
// physical drives, logical drives. Afterwards it looks up single addresses by path.
TEST_F(Plugin, RemoteControllersChassisAndDrives) {
  Detect(1);
  // The remote controllers of the qla2300 in port order; an unreadable port is passed over.
  Ctl({"disc", "fc0", "ctl-b", "unreadable"});
  std::vector<IM_WORD> ids;
  for (IM_DWORD i = 0;; ++i) {
    IM_DEVICEPATH p = Path(1);
    p.dwRemoteCtlrIndex = i;
    IM_RC_DETAILS rc{};
    ASSERT_EQ(Send(IM_CMD_DETECT_REMOTE_CONTROLLER, p, &rc), 0);
    // The zero record marks the end of the walk, as a found port has node state 1.
    if (rc.bNodeState == 0) break;
    ids.push_back(rc.wDeviceObjectId);
  }
  // Port 2 is the unreadable controller B. It takes no index of its own: the third request already
  // returns port 3.
  EXPECT_EQ(ids, (std::vector<IM_WORD>{0, 1, 3}));
  Ctl({"disc", "fc0", "ctl-b", "ok"});

  // A chassis only for the active controller and only at index 0.
  struct Chassis {
    const std::uint8_t* wwn;
    IM_DWORD index;
    std::string serial;
  };
  // Only controller A at index 0 has a serial. Index 1 is past the single chassis, B is not the
  // active controller, and the switch is no array controller; all three answer success with an
  // empty record.
  const Chassis chassis[] = {{kCtlA, 0, "D123ABCD1234"}, {kCtlA, 1, ""}, {kCtlB, 0, ""}, {kSwitch, 0, ""}};
  for (const auto& c : chassis) {
    IM_DEVICEPATH p = Path(1, c.wwn);
    p.dwChassisIndex = c.index;
    IM_CH_DETAILS ch{};
    EXPECT_EQ(Send(IM_CMD_DETECT_CHASSIS, p, &ch), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ch.abChassisSerialNumber), strnlen(reinterpret_cast<char*>(ch.abChassisSerialNumber), 32)), c.serial) << c.index;
  }

  // Drives of the per-bus map: bus word 0 empty, bus word 1 = 0x0005.
  const std::size_t before = FcLog().size();
  std::vector<std::string> serials;
  // Index 0 has to come first, because it loads the drive map the others use. Index 2 is one past
  // the two drives and gets the zero record, hence the eight zero bytes expected last.
  for (IM_DWORD i = 0; i < 3; ++i) {
    IM_DEVICEPATH p = Path(1, kCtlA, 1);
    p.dwPhyDrvIndex = i;
    IM_PHY_DRV_DETAILS d{};
    ASSERT_EQ(Send(IM_CMD_DETECT_PHYSICAL_DRIVE, p, &d), 0);
    serials.push_back(std::string(reinterpret_cast<char*>(d.abPDSerialNumber), 8));
    if (i < 2) {
      EXPECT_EQ(d.stScsiAddrInfo.bBusNumber, 1);
    }
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"3HY0FC10", "3HY0FC12", std::string(8, '\0')}));
  std::vector<std::string> identify;
  const auto log = FcLog();
  for (std::size_t i = before; i < log.size(); ++i) {
    if (log[i].find("identify physical drive") != std::string::npos) identify.push_back(log[i]);
  }
  // Two lines for three requests: the one past the end is answered from the stored count without
  // asking the controller.
  ASSERT_EQ(identify.size(), 2u);
  // Bus 1, target 0 under the per-bus maps: 1 x 16 + 0 with bit 7 set is 0x90. Target 2 gives
  // 0x92.
  EXPECT_NE(identify[0].find("drive 0x90"), std::string::npos) << identify[0];
  EXPECT_NE(identify[1].find("drive 0x92"), std::string::npos) << identify[1];

  std::vector<IM_DWORD> signatures;
  for (IM_DWORD i = 0; i < 3; ++i) {
    IM_DEVICEPATH p = Path(1, kCtlA, 1);
    p.dwLogDrvIndex = i;
    IM_LOG_DRV_DETAILS d{};
    ASSERT_EQ(Send(IM_CMD_DETECT_LOGICAL_DRIVE, p, &d), 0);
    signatures.push_back(d.dwLogicalVolumeNumber);
  }
  // The signatures come in the order of the drive numbers, and 0 stands for the end of the walk.
  EXPECT_EQ(signatures, (std::vector<IM_DWORD>{0x5a3c0101, 0x5a3c0102, 0}));

  // Addresses of a drive and a logical drive named by the path.
  IM_DEVICEPATH p = Path(1, kCtlA, 1);
  p.bBusNumber = 1;
  p.bScsiId = 2;
  IM_SCSI_ADDR_INFO a{};
  EXPECT_EQ(Send(IM_CMD_GET_PHYSICAL_DRIVE_ADDRESS, p, &a), 0);
  EXPECT_EQ(a.bTargetId, 2);
  // Bus 1 has only targets 0 and 2 (0x0005), so identifying target 5 fails and the answer is not
  // present.
  p.bScsiId = 5;
  EXPECT_EQ(Send(IM_CMD_GET_PHYSICAL_DRIVE_ADDRESS, p, &a), static_cast<int>(kInfoMgrStatusNotPresent));
  p.dwLogicalVolumeNumber = 0x5a3c0102;
  EXPECT_EQ(Send(IM_CMD_GET_LOGICAL_DRIVE_ADDRESS, p, &a), 0);
  // The signature belongs to logical drive 1, whose number is returned as both target and LUN.
  EXPECT_TRUE(a.bBusNumber == 0 && a.bTargetId == 1 && a.bLun == 1);
  p.dwLogicalVolumeNumber = 0x12345678;
  EXPECT_EQ(Send(IM_CMD_GET_LOGICAL_DRIVE_ADDRESS, p, &a), static_cast<int>(kInfoMgrStatusNotPresent));
}

// Presence is 0 for present and 1 for absent, for the adapter's own port as well as for a remote
// one. The case then checks how port addresses and device data are taken apart.
TEST_F(Plugin, PresenceAndFibreInformation) {
  Detect(1);
  // Starts at 9, a value the plug-in does not return, so the 0 below must come from the reply.
  IM_PRESENCE_INFO pr{9};
  EXPECT_EQ(Send(IM_CMD_GET_PRESENCE, Path(1), &pr), 0);
  EXPECT_EQ(pr.bPresence, 0);
  Ctl({"port", "fc0", "offline"});
  EXPECT_EQ(Send(IM_CMD_GET_PRESENCE, Path(1), &pr), 0);
  EXPECT_EQ(pr.bPresence, 1) << "an offline port";
  Ctl({"port", "fc0", "online"});
  EXPECT_EQ(Send(IM_CMD_GET_PRESENCE, Path(1, kCtlA, 1), &pr), 0);
  EXPECT_EQ(pr.bPresence, 0) << "a discovered port that answers its query";
  // Port 7 is past the four discovered ports, so its query fails; the request still answers 0 and
  // reports the absence in the record.
  EXPECT_EQ(Send(IM_CMD_GET_PRESENCE, Path(1, kCtlA, 7), &pr), 0);
  EXPECT_EQ(pr.bPresence, 1);
  IM_REQUEST r{};
  r.stDevPath = Path(1);
  r.stCmdBuf.wCommand = IM_CMD_GET_PRESENCE;
  r.stCmdBuf.pBuffer = &pr;
  r.stCmdBuf.dwBufferLength = 0;
  // Nothing is copied, and the answer 1 is the one for a buffer too short.
  EXPECT_EQ(IM_service_request(&r), 1) << "a length of 0 receives nothing";

  IM_FIBRE_DEVICE_INFO f{};
  EXPECT_EQ(Send(IM_CMD_GET_HOST_FIBRE_INFO, Path(1), &f), 0);
  EXPECT_EQ(f.bRole, 2);
  EXPECT_EQ(f.bDomain, 0x02);
  EXPECT_EQ(f.bArea, 0x11);
  EXPECT_EQ(Send(IM_CMD_GET_REMOTE_FIBRE_INFO, Path(1, kCtlA, 1), &f), 0);
  EXPECT_EQ(f.bRole, 1);
  EXPECT_EQ(f.bArea, 0x13);
  EXPECT_EQ(f.abPortName[7], 0x01);

  IM_REMOTE_DEVICE_INFO rd{};
  // Reply would answer 1 or 2 for a size that differs from the record's; this request drops that
  // and answers 0.
  EXPECT_EQ(Send(IM_CMD_GET_REMOTE_DEVICE_INFO, Path(1, kSwitch, 0), &rd, 60), 0) << "28 answers 0 whatever the size";
  EXPECT_EQ(rd.wDeviceType, 0x0D);
  EXPECT_EQ(rd.bBusType, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rd.abProductID), 15), "VBX Fabric Sw 6");

  IM_HOST_DEVICE_INFO h{};
  EXPECT_EQ(Send(IM_CMD_GET_HOST_DEVICE_INFO, Path(1), &h), 0);
  EXPECT_EQ(h.type.stPciDevInfo.wPciVendorID, 0x1077);
  EXPECT_EQ(h.type.stPciDevInfo.dwPciSubsystemID, 0x01000E11u);
  EXPECT_STREQ(reinterpret_cast<char*>(h.abSerialNumber), "A70196");
}

// A pass-through request: the caller's records as the information manager
// builds them.
struct Pass {
  IM_BYTE cdb[16] = {};
  IM_SCSI_RETURN_DATA ret{};
  IM_ADDL_DATA addl{};
  IM_PASSTHRU_BUF buf{};
  std::vector<IM_BYTE> data;
  Pass(std::initializer_list<IM_BYTE> block, IM_BYTE flag, std::size_t length, bool with_data = true) {
    std::copy(block.begin(), block.end(), cdb);
    data.assign(length, 0);
    // Without data the pointer is null while the length stays set, the combination PassThrough
    // must refuse.
    ret.pBuf = with_data ? data.data() : nullptr;
    ret.wBufferLength = static_cast<IM_WORD>(length);
    ret.wSenseInfoLength = 40;
    addl.bReadWriteFlag = flag;
    // These pointers lead into this same object. A copied or moved Pass would still point at the
    // original, so each one is used where it was built.
    buf.pCDB = cdb;
    buf.bCdbSize = static_cast<IM_BYTE>(block.size());
    buf.pIoBuffer = &ret;
    buf.bIoBufferSize = sizeof ret;
    buf.pAddlIoBuffer = &addl;
    buf.bAddlIoBufferSize = sizeof addl;
  }
};

// Covers the four pass-through requests: what goes out on the wire, what returns in the caller's
// records, and which requests are refused before anything is sent.
TEST_F(Plugin, PassThroughRequests) {
  Detect(1);
  // The request's buffer is the IM_PASSTHRU_BUF itself; status, sense and data come back through
  // the pointers inside it.
  auto send = [&](IM_WORD code, const IM_DEVICEPATH& path, Pass& pass) {
    IM_REQUEST r{};
    r.stDevPath = path;
    r.stCmdBuf.wCommand = code;
    r.stCmdBuf.pBuffer = &pass.buf;
    r.stCmdBuf.dwBufferLength = sizeof pass.buf;
    return IM_service_request(&r);
  };
  auto last = [&] { return FcLog().back(); };

  // BMIC identify controller through the remote controller.
  Pass id({0x26, 0, 0, 0, 0, 0, 0x11, 0, 0, 0}, 1, 512);
  ASSERT_EQ(send(IM_CMD_REMOTE_BMIC_PASSTHRU, Path(1, kCtlA, 1), id), 0);
  EXPECT_EQ(id.ret.bDeviceStatus, 0);
  EXPECT_EQ(id.ret.wBufferLength, 512);
  EXPECT_EQ(id.data[0], 2) << "two logical drives";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id.data.data()) + 5, 4), "4.32");
  EXPECT_NE(last().find("0x11 identify controller length 512"), std::string::npos) << last();

  // A data buffer of 0 bytes: 512 go out (bytes 7 and 8 = 02 00), none come back.
  Pass zero({0x26, 0, 0, 0, 0, 0, 0x11, 0, 0, 0}, 1, 0);
  // With length 0 the object's own vector may have no storage and a null data(). Borrowing another
  // buffer gets past the null test, so the length rule is what is tested.
  zero.ret.pBuf = id.data.data();
  ASSERT_EQ(send(IM_CMD_REMOTE_BMIC_PASSTHRU, Path(1, kCtlA, 1), zero), 0);
  EXPECT_NE(last().find("length 512"), std::string::npos) << last();
  EXPECT_EQ(zero.ret.wBufferLength, 0);

  // Taken before the refused requests; the same count after them shows that none reached the
  // simulator.
  const std::size_t lines = FcLog().size();
  for (IM_BYTE refused : {0x90, 0x91}) {
    Pass p({0x26, 0, 0, 0, 0, 0, refused, 0, 0, 0}, 1, 512);
    EXPECT_EQ(send(IM_CMD_REMOTE_BMIC_PASSTHRU, Path(1, kCtlA, 1), p), static_cast<int>(kInfoMgrStatusUnsupported));
  }
  Pass nodata({0x12, 0, 0, 0, 36, 0}, 2, 36, false);
  EXPECT_EQ(send(IM_CMD_REMOTE_SCSI_PASSTHRU, Path(1, kCtlA, 1), nodata), static_cast<int>(kInfoMgrStatusInternal))
      << "a write without the caller's data is refused";
  // A command that moves no data is refused as well when it has no buffer, whatever its direction
  // flag.
  Pass other({0x00, 0, 0, 0, 0, 0}, 0, 0, false);
  EXPECT_EQ(send(IM_CMD_REMOTE_SCSI_PASSTHRU, Path(1, kCtlA, 1), other), static_cast<int>(kInfoMgrStatusInternal));
  Pass moved({0x12, 0, 0, 0, 36, 0}, 1, 36);
  EXPECT_EQ(send(IM_CMD_REMOTE_SCSI_PASSTHRU, Path(1, kCtlA, 2), moved), static_cast<int>(kInfoMgrStatusNotPresent))
      << "the port at index 2 has another name";
  EXPECT_EQ(FcLog().size(), lines) << "nothing was sent";

  // SCSI to a drive: a 10-byte block carries its length in byte 15.
  IM_DEVICEPATH drive = Path(1, kCtlA, 1);
  drive.bBusNumber = 1;
  drive.bScsiId = 0;
  // The serial is compared over all 40 bytes, so the rest of the field has to be zero as in the
  // drive's reply.
  std::memset(drive.abPDSerialNumber, 0, sizeof drive.abPDSerialNumber);
  std::memcpy(drive.abPDSerialNumber, "3HY0FC10", 8);
  Pass inquiry({0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0}, 1, 36);
  ASSERT_EQ(send(IM_CMD_PHYSICAL_DRIVE_SCSI_PASSTHRU, drive, inquiry), 0);
  // LUN 0200 is bus 1 + 1 in the high byte and target 0 in the low byte. The closing 0a is the CDB
  // size 10 in byte 15.
  EXPECT_NE(last().find("lun 0200: drive 1.0 cdb 1200000024000000000000000000000a"), std::string::npos) << last();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry.data.data()) + 16, 6), "TORVEX");
  // Target 2 exists, but the path still carries the serial of target 0, so the presence check
  // fails before the send.
  drive.bScsiId = 2;  // serial of another drive
  EXPECT_EQ(send(IM_CMD_PHYSICAL_DRIVE_SCSI_PASSTHRU, drive, inquiry), static_cast<int>(kInfoMgrStatusNotPresent));

  // SCSI to a logical drive by its signature; a failing command brings sense.
  IM_DEVICEPATH logical = Path(1, kCtlA, 1);
  logical.dwLogicalVolumeNumber = 0x5a3c0102;
  Pass bad({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1, 512);
  // Room for fewer sense bytes than the 40 that Pass sets by default, to show that the caller's
  // length limits the copy.
  bad.ret.wSenseInfoLength = 8;
  // The request answers 0 although the command fails: the SCSI status 2 and the sense are reported
  // in the record.
  ASSERT_EQ(send(IM_CMD_LOGICAL_DRIVE_SCSI_PASSTHRU, logical, bad), 0);
  EXPECT_NE(last().find("lun 4001: logical drive 1"), std::string::npos) << last();
  EXPECT_EQ(bad.ret.bDeviceStatus, 2);
  EXPECT_EQ(bad.ret.wSenseInfoLength, 8) << "no more than the caller's";
  // Byte 2 of fixed-format sense holds the sense key; 5 is illegal request.
  EXPECT_EQ(bad.ret.abSenseInfo[2], 0x05);
  logical.dwLogicalVolumeNumber = 0x77;
  EXPECT_EQ(send(IM_CMD_LOGICAL_DRIVE_SCSI_PASSTHRU, logical, bad), static_cast<int>(kInfoMgrStatusNotPresent));
}

// Calls the adapter layer directly, without the plug-in, and checks how driver data becomes
// attributes and how driver failures become status codes.
TEST_F(Plugin, AdapterInterfaceConversions) {
  ASSERT_EQ(VQXFC_LoadLibrary(), HBA_STATUS_OK);
  ASSERT_EQ(VQXFC_GetNumberOfAdapters(), 2u);
  char name[255];
  ASSERT_EQ(VQXFC_GetAdapterName(1, name), HBA_STATUS_OK);
  EXPECT_STREQ(name, "qlogic-qla2300-1");
  EXPECT_EQ(VQXFC_GetAdapterName(255, name), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  // Two adapters make indexes 0 and 1 the only valid ones, so 2 is the first to fail.
  EXPECT_EQ(VQXFC_GetAdapterName(2, name), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  const HBA_HANDLE h = VQXFC_OpenAdapter("qlogic-qla2300-1");
  ASSERT_NE(h, 0u);
  // The number in a name counts across all drivers. Number 0 belongs to the adapter of another
  // driver, so this name matches none.
  EXPECT_EQ(VQXFC_OpenAdapter("qlogic-qla2300-0"), 0u);

  VQXFC_ADAPTERATTRIBUTES a;
  ASSERT_EQ(VQXFC_GetAdapterAttributes(h, &a), HBA_STATUS_OK);
  EXPECT_STREQ(a.SerialNumber, "A70196");
  EXPECT_STREQ(a.Model, "QLA2340");
  EXPECT_STREQ(a.ModelDescription, "QLogic QLA2340");
  EXPECT_STREQ(a.NodeSymbolicName, "QLA2340 HBA Driver");
  EXPECT_STREQ(a.HardwareVersion, "FC2340-B");
  EXPECT_STREQ(a.DriverVersion, "v.6.04.02");
  EXPECT_STREQ(a.FirmwareVersion, "v.3.01.18");
  EXPECT_STREQ(a.OptionROMVersion, "v.1.34");
  EXPECT_STREQ(a.DriverName, "qla2300");
  // The PCI device id is in the upper half and the vendor id in the lower.
  EXPECT_EQ(a.VendorSpecificID, 0x23001077u);
  EXPECT_EQ(a.SubsystemID, 0x01000E11u);
  EXPECT_EQ(a.BusID, 0);
  EXPECT_EQ(a.DevFuncID, 0x48);
  EXPECT_EQ(a.NumberOfPorts, 1u);

  VQXFC_PORTATTRIBUTES p;
  ASSERT_EQ(VQXFC_GetAdapterPortAttributes(h, 0, &p), HBA_STATUS_OK);
  EXPECT_EQ(p.PortType, 5u);
  EXPECT_EQ(p.PortState, 2u);
  EXPECT_EQ(p.PortSupportedFc4Types[1], 1);
  EXPECT_EQ(p.PortSupportedSpeed, 2u);
  EXPECT_STREQ(p.OSDeviceName, "/proc/scsi/qla2300/2");
  EXPECT_EQ(p.NumberofDiscoveredPorts, 4u);
  EXPECT_EQ(p.PortMaxFrameSize, 2048u);
  // Pairs a simulated state with the port state expected; one the layer does not know, such as 7,
  // becomes 1.
  const std::pair<const char*, std::uint32_t> states[] = {{"offline", 3}, {"diagnostics", 6}, {"7", 1}};
  for (auto [state, want] : states) {
    Ctl({"port", "fc0", state});
    ASSERT_EQ(VQXFC_GetAdapterPortAttributes(h, 0, &p), HBA_STATUS_OK);
    EXPECT_EQ(p.PortState, want) << state;
  }

  // Driver statuses 7 and 8 still answer; any other fails the query.
  Ctl({"query", "fc0", "node", "8"});
  EXPECT_EQ(VQXFC_GetAdapterAttributes(h, &a), HBA_STATUS_OK);
  Ctl({"query", "fc0", "node", "1"});
  // The two calls report the same failed node query differently: an illegal index for the adapter,
  // a plain error for its port.
  EXPECT_EQ(VQXFC_GetAdapterAttributes(h, &a), HBA_STATUS_ERROR_ILLEGAL_INDEX);
  EXPECT_EQ(VQXFC_GetAdapterPortAttributes(h, 0, &p), HBA_STATUS_ERROR);
  Ctl({"query", "fc0", "node", "ok"});
  Ctl({"query", "fc0", "chip", "1"});
  EXPECT_EQ(VQXFC_GetAdapterAttributes(h, &a), HBA_STATUS_ERROR);
  Ctl({"query", "fc0", "chip", "ok"});
  Ctl({"query", "fc0", "nvram", "1"});
  ASSERT_EQ(VQXFC_GetAdapterAttributes(h, &a), HBA_STATUS_OK);
  EXPECT_STREQ(a.HardwareVersion, "") << "a failed NVRAM read leaves it empty";

  // A loop device's address gets the physical address of its loop id.
  const HBA_HANDLE h2 = VQXFC_OpenAdapter("qlogic-qla2200-0");
  ASSERT_NE(h2, 0u);
  ASSERT_EQ(VQXFC_GetDiscoveredPortAttributes(h2, 0, 1, &p), HBA_STATUS_OK);
  // The top byte of PortFcId carries the physical address, looked up here as entry 2 of the table.
  EXPECT_EQ(p.PortFcId >> 24, alpa_table[2]);
  ASSERT_EQ(VQXFC_GetDiscoveredPortAttributes(h2, 0, 0, &p), HBA_STATUS_OK);
  EXPECT_EQ(p.PortFcId >> 24, 0x00u) << "a fabric device keeps its address";
  EXPECT_EQ(VQXFC_GetDiscoveredPortAttributes(h2, 0, 2, &p), HBA_STATUS_ERROR_ILLEGAL_INDEX);

  // Left all zero, so the control byte that PassThrough sets to 1 or 2 names no direction.
  FCP_CMD cmd{};
  FCP_RSP rsp{};
  HBA_WWN port;
  std::memcpy(port.wwn, kCtlA, 8);
  std::uint32_t length = 0;
  EXPECT_EQ(VQXFC_SendScsiCommand(h, port, &cmd, nullptr, &length, &rsp), HBA_STATUS_ERROR_ARG)
      << "no direction: nothing sent";
  EXPECT_EQ(VQXFC_GetAdapterAttributes(0, &a), HBA_STATUS_ERROR_INVALID_HANDLE);
  VQXFC_CloseAdapter(h2);
  VQXFC_CloseAdapter(h);
  EXPECT_EQ(VQXFC_GetAdapterAttributes(h, &a), HBA_STATUS_ERROR_INVALID_HANDLE) << "closed";
}

// Each open adds one to a count kept in a database shared by processes, and each close takes one
// off. Two processes churn it at the same time, so an update lost between them would leave a wrong
// final count.
TEST_F(Plugin, OpenCountsStayExactAcrossProcesses) {
  ASSERT_EQ(VQXFC_LoadLibrary(), HBA_STATUS_OK);
  const std::string path = "/proc/scsi/qla2300/HbaApiNode";
  auto count = [&] { return database_open_count(api_state.api_shared_data, path); };
  ASSERT_EQ(count(), 0);
  // This process runs the simulator's threads: the other processes are new
  // programs (see child.h), each running OpensOneAndChurnsAnother.
  std::vector<std::unique_ptr<torvex::testing::Child>> children;
  for (int c = 0; c < 2; ++c) {
    children.push_back(torvex::testing::start_case("PluginChild.OpensOneAndChurnsAnother"));
    ASSERT_NE(children.back(), nullptr);
  }
  // Both must have ended before the count is read, or an open of the churning loop could still be
  // included.
  for (auto& child : children) EXPECT_EQ(child->wait(), 0);
  // Each process leaves one adapter open when it ends, and that open stays counted.
  EXPECT_EQ(count(), 2) << "one open kept by each process";
  const HBA_HANDLE h = VQXFC_OpenAdapter("qlogic-qla2300-1");
  EXPECT_EQ(count(), 3);
  VQXFC_CloseAdapter(h);
  EXPECT_EQ(count(), 2);
}

// One of OpenCountsStayExactAcrossProcesses's processes: keeps one open and
// opens and closes a second many times, against that case's simulator.
TEST(PluginChild, OpensOneAndChurnsAnother) {
  // Run on its own the case has no simulator to talk to, so it skips unless the parent case
  // started it.
  if (!torvex::testing::child_case()) GTEST_SKIP() << "started by Plugin.OpenCountsStayExactAcrossProcesses";
  ASSERT_EQ(VQXFC_LoadLibrary(), HBA_STATUS_OK);
  // The handle is dropped on purpose: this is the open that the parent expects to find counted.
  ASSERT_NE(VQXFC_OpenAdapter("qlogic-qla2300-1"), 0u);
  // Every round adds one and takes one off again, so the 200 rounds must leave the count as it
  // was.
  for (int i = 0; i < 200; ++i) {
    const HBA_HANDLE h = VQXFC_OpenAdapter("qlogic-qla2300-1");
    ASSERT_NE(h, 0u) << "open " << i;
    VQXFC_CloseAdapter(h);
  }
  // The kept open is left to the process's end, as the case counts it.
  std::fflush(nullptr);
  // Ends without running static destructors, and the exit code carries the result to the parent's
  // wait. Since _exit does not flush stdio, the output has to be flushed before it.
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The database's semaphore held by a process that never gives it back (or a
// set left at 0): every wait ends within its bound with the warning line, an
// open and a close leave the count, nothing not taken is given back, and a
// load opens no database and counts no adapters.
TEST_F(Plugin, AHeldDatabaseSemaphoreBoundsEveryWait) {
  // Shortens each wait to keep the case quick. The variable belongs to the whole process, so the
  // case removes it again at its end.
  setenv("TORVEX_FCDB_SEM_WAIT_MS", "200", 1);
  ASSERT_EQ(VQXFC_LoadLibrary(), HBA_STATUS_OK);
  auto count = [&](const char* driver) {
    return database_open_count(api_state.api_shared_data, std::string("/proc/scsi/") + driver + "/HbaApiNode");
  };
  // Opened while the semaphore can still be taken, so there is a count of 1 that a later close
  // could change.
  const HBA_HANDLE kept = VQXFC_OpenAdapter("qlogic-qla2300-1");
  ASSERT_NE(kept, 0u);
  ASSERT_EQ(count("qla2300"), 1);
  const int sem = api_state.api_dbupdate_sem_id;
  // A value of 0 looks to every waiter like a semaphore held by someone else.
  ASSERT_EQ(semctl(sem, 0, SETVAL, 0), 0);
  // Counts the warning lines; ++at steps past each match so that the next search does not find it
  // again.
  auto warnings = [](const std::string& said) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = said.find("libqlsdm: WARNING - semaphore wait operation failed.\n", at)) !=
                             std::string::npos;
         ++at)
      ++n;
    return n;
  };

  ::testing::internal::CaptureStderr();
  const HBA_HANDLE h = VQXFC_OpenAdapter("qlogic-qla2200-0");
  EXPECT_NE(h, 0u) << "the adapter opens; only its count is left";
  EXPECT_EQ(count("qla2200"), 0);
  VQXFC_CloseAdapter(h);
  VQXFC_CloseAdapter(kept);
  EXPECT_EQ(count("qla2300"), 1) << "a close leaves the count";
  VQXFC_FreeLibrary();
  // Four waits ran out: one for the open, two for the closes and one for closing the database. A
  // different count would mean a wait was missing or had been repeated.
  EXPECT_EQ(warnings(::testing::internal::GetCapturedStderr()), 4u) << "one open, two closes, the database's close";
  // Still 0: had a timed-out wait been followed by a release, the value would have risen.
  EXPECT_EQ(semctl(sem, 0, GETVAL), 0) << "nothing it did not take is given back";

  ::testing::internal::CaptureStderr();
  EXPECT_NE(VQXFC_LoadLibrary(), HBA_STATUS_OK);
  EXPECT_EQ(VQXFC_GetNumberOfAdapters(), 0u);
  EXPECT_EQ(warnings(::testing::internal::GetCapturedStderr()), 1u);
  EXPECT_EQ(semctl(sem, 0, GETVAL), 0);

  // Set back to 1 first, so that the cleanup below and the cases after this one can take the
  // semaphore.
  ASSERT_EQ(semctl(sem, 0, SETVAL, 1), 0);
  VQXFC_FreeLibrary();
  unsetenv("TORVEX_FCDB_SEM_WAIT_MS");
}

// Three adapters on two drivers, with the profile listing the driver that is searched first last.
// The order found must follow the driver search, not the profile.
TEST(PluginInstances, DriversAreSearchedInOrderAndNumberedAcross) {
  if (geteuid() != 0) GTEST_SKIP();
  torvex::testing::TempRoot root;
  VQXFC_FreeLibrary();
  const std::string profile = R"([pci 00:09.0]
vendor = 0x1077
device = 0x2300
[pci 00:0a.0]
vendor = 0x1077
device = 0x2300
[pci 00:0b.0]
vendor = 0x1077
device = 0x2200
[fc-adapter a]
driver = qla2300
pci = 00:09.0
wwnn = 2000000000000001
wwpn = 2100000000000001
[fc-adapter b]
driver = qla2300
pci = 00:0a.0
wwnn = 2000000000000002
wwpn = 2100000000000002
[fc-adapter c]
driver = qla2200
pci = 00:0b.0
wwnn = 2000000000000003
wwpn = 2100000000000003
)";
  torvex::sim::Simulator sim(torvex::sim::Profile::parse(profile), {"fc", "pci"});
  sim.start();
  ASSERT_EQ(VQXFC_LoadLibrary(), HBA_STATUS_OK);
  ASSERT_EQ(VQXFC_GetNumberOfAdapters(), 3u);
  const char* want[] = {"qlogic-qla2200-0", "qlogic-qla2300-1", "qlogic-qla2300-2"};
  // The instance restarts for each driver while the number in the name runs on: the third adapter
  // is number 2 by name but instance 1 of its driver.
  const std::uint8_t instance[] = {0, 0, 1};
  for (std::uint32_t i = 0; i < 3; ++i) {
    char name[255];
    ASSERT_EQ(VQXFC_GetAdapterName(i, name), HBA_STATUS_OK);
    EXPECT_STREQ(name, want[i]);
    EXPECT_EQ(api_priv_data[i].drvr_inst, instance[i]);
  }
  const std::string rows = root.read_file(kDatabasePath);
  ASSERT_EQ(rows.size(), kDatabaseSize);
  EXPECT_STREQ(rows.data(), "/proc/scsi/qla2200/HbaApiNode");
  // Rows are 258 bytes apart, so the third starts at 516. Each adapter has its own row, and two
  // adapters of one driver repeat the same path.
  EXPECT_STREQ(rows.data() + 258, "/proc/scsi/qla2300/HbaApiNode");
  EXPECT_STREQ(rows.data() + 516, "/proc/scsi/qla2300/HbaApiNode");
  VQXFC_FreeLibrary();
  sim.stop();
}

}  // namespace
}  // namespace qlsdm
