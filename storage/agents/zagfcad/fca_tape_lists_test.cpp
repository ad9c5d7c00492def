// The tape lists behind fibre-channel tape bridges, driven through a stand-in
// route (the shipped routes offer no bridge): a bridge with its LUN map, a
// drive and a library with element status and log pages. The lists' build
// and rebuild, the controller, drive and library refresh, the host
// controller's tape-controller list and attachment, the commands' blocks and
// retries, and every row of the tape trap table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/agents/zagfcad/fca_lists.h"
#include "storage/agents/zagfcad/fca_traps.h"

namespace {

std::vector<uint8_t> text_bytes(const std::string& s, std::size_t n) {
  // Fixed-width device text: short strings are filled up with blanks, long ones are cut, and no
  // terminator is added.
  std::vector<uint8_t> b(n, ' ');
  std::memcpy(b.data(), s.data(), std::min(n, s.size()));
  return b;
}

// A log page: {code, 0, length}, then parameters {code, 0, length, value}.
std::vector<uint8_t> log_page(uint8_t code, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& params) {
  std::vector<uint8_t> p = {code, 0, 0, 0};
  for (const auto& [c, v] : params) {
    // The code goes out high byte first. The value's length has a single byte, so a value may have
    // at most 255 bytes.
    p.insert(p.end(), {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c), 0, static_cast<uint8_t>(v.size())});
    p.insert(p.end(), v.begin(), v.end());
  }
  // The length leaves out the 4-byte page header and can be filled in only once all parameters are
  // there. Three parameters with 2-byte values make 3 * 6 = 18, on a page of 22 bytes.
  p[2] = static_cast<uint8_t>((p.size() - 4) >> 8);
  p[3] = static_cast<uint8_t>(p.size() - 4);
  return p;
}

// A device behind the bridge.
struct Device {
  // Decides which of the two walks finds the device and which type byte its inquiry reports, 8 for
  // a library and 1 for a drive.
  bool library = false;
  uint8_t fibre_lun = 0;
  std::string vendor = "OTHER", product = "PRODUCT", revision = "0100", serial;
  std::map<uint8_t, std::vector<uint8_t>> log_pages;
  std::vector<uint8_t> element_status;
  bool gone = false;  // every command fails with "not supported" (5/25)
};

// The stand-in route: one bridge with its LUN map and the devices behind it,
// seen through every host controller. A handle's ulCntlr is 0 for the bridge,
// else the device's place + 1.
class StandIn {
 public:
  // The route's callbacks are given by position: next drive, next library, open the bridge, online
  // check, send a command. Each holds this object's address, so the object must stay where it is
  // until the destructor resets the route.
  StandIn() {
    FcSetTapeRoute({[this](UW_FCA_HANDLE*, UW_FCA_HANDLE* prev, UW_FCA_HANDLE** out, uint8_t* lun) {
                      return next(false, prev, out, lun);
                    },
                    [this](UW_FCA_HANDLE*, UW_FCA_HANDLE* prev, UW_FCA_HANDLE** out, uint8_t* lun) {
                      return next(true, prev, out, lun);
                    },
                    [this](UW_FCA_HANDLE*, UW_FCA_HANDLE** out) { return open(0, out); },
                    [this](UW_FCA_HANDLE* h) { return h != nullptr && online ? 1 : 0; },
                    [this](UW_FCA_HANDLE* h, FC_TAPE_PASS* p, uint32_t* size, void* data) {
                      return command(h, p, size, data);
                    }});
  }
  ~StandIn() { FcSetTapeRoute({}); }

  // The tests expect these eight bytes as the 16 digits 50001FE100007701; changing one byte makes
  // it another bridge to the lists.
  std::vector<uint8_t> wwn = {0x50, 0x00, 0x1f, 0xe1, 0x00, 0x00, 0x77, 0x01};
  std::string bridge_vendor = "TORVEX", bridge_product = "FCB2", bridge_fw = "3.20";
  // Each record is fibre LUN, bus, target, LUN: the second one places fibre LUN 1 at bus 2, target
  // 6, LUN 0.
  std::vector<FC_LUN_MAP> lun_map = {{0, 1, 4, 0}, {1, 2, 6, 0}};
  std::vector<Device> devices;
  bool online = true;
  // Holds every block that reached the route, refused ones included; a test clears it before
  // counting.
  std::vector<std::vector<uint8_t>> cdbs;
  int unit_attentions = 0;  // the next commands that answer "unit attention"

 private:
  // Each call makes a new handle, which belongs to the caller from then on.
  int open(uint32_t which, UW_FCA_HANDLE** out) {
    void* m = nullptr;
    if (FcaGetMemory(sizeof(UW_FCA_HANDLE), &m) != 0) return -1;
    *out = static_cast<UW_FCA_HANDLE*>(m);
    (*out)->ulCntlr = which;
    return 0;
  }
  int next(bool library, UW_FCA_HANDLE* prev, UW_FCA_HANDLE** out, uint8_t* lun) {
    // ulCntlr is the place plus one, so the previous handle's value is already the next place to
    // look at: after the device at place 0 the search goes on at 1. When no further device
    // matches, 0 is returned and *out is not written, so the end shows only if the caller set it
    // to null beforehand.
    for (std::size_t i = prev != nullptr ? prev->ulCntlr : 0; i < devices.size(); ++i)
      if (devices[i].library == library) {
        *lun = devices[i].fibre_lun;
        return open(static_cast<uint32_t>(i + 1), out);
      }
    return 0;
  }
  // Refuses a command with sense data in the fixed format (0x70) and a nonzero result; size and
  // data stay as the caller left them.
  static int fail(FC_TAPE_PASS* p, uint8_t key, uint8_t asc) {
    p->bIsSenseDataValid = 1;
    p->SenseData.ErrorCodeValid = 0x70;
    p->SenseData.SenseKeyFlags = key;
    p->SenseData.AdditionalSenseCode = asc;
    return 2;
  }
  static int reply(const std::vector<uint8_t>& bytes, uint32_t* size, void* data) {
    // Moves no more than was asked for and reports the count through *size, so the same variable
    // is both request and result.
    const uint32_t n = std::min<uint32_t>(*size, static_cast<uint32_t>(bytes.size()));
    std::memcpy(data, bytes.data(), n);
    *size = n;
    return 0;
  }
  int command(UW_FCA_HANDLE* h, FC_TAPE_PASS* p, uint32_t* size, void* data) {
    const uint8_t* c = p->bCdb;
    // Recorded before anything can refuse the command, so each retry counts as a block of its own.
    cdbs.emplace_back(c, c + p->bCdbLength);
    // Comes ahead of any look at the device, so bridge commands and device commands meet unit
    // attentions alike.
    if (unit_attentions > 0) {
      --unit_attentions;
      return fail(p, 6, 0x29);
    }
    // A null device stands for the bridge, whose handle holds 0; a place beyond the list also
    // gives null instead of reading past its end.
    const Device* d = h->ulCntlr > 0 && h->ulCntlr <= devices.size() ? &devices[h->ulCntlr - 1] : nullptr;
    if (d != nullptr && d->gone) return fail(p, 5, 0x25);
    switch (c[0]) {
      case 0x3C: {
        // READ BUFFER with buffer 0x0A returns the bridge's identity, any other buffer the LUN
        // map. The identity's fields follow one another without gaps: vendor at 2 for 7 bytes,
        // product at 9 for 4, firmware at 13 for 6, world wide name at 19 for 8.
        if (c[2] == 0x0A) {
          std::vector<uint8_t> b(36, 0);
          const auto v = text_bytes(bridge_vendor, 7), pr = text_bytes(bridge_product, 4), fw = text_bytes(bridge_fw, 6);
          std::copy(v.begin(), v.end(), b.begin() + 2);
          std::copy(pr.begin(), pr.end(), b.begin() + 9);
          std::copy(fw.begin(), fw.end(), b.begin() + 13);
          std::copy(wwn.begin(), wwn.end(), b.begin() + 19);
          return reply(b, size, data);
        }
        std::vector<uint8_t> b(324, 0);
        // One count byte, then records of 4 bytes copied as they lie in memory. The 324 bytes have
        // room for 80 of them (1 + 320 = 321).
        b[0] = static_cast<uint8_t>(lun_map.size());
        std::memcpy(b.data() + 1, lun_map.data(), 4 * lun_map.size());
        return reply(b, size, data);
      }
      case 0x12: {
        if (d == nullptr) return fail(p, 5, 0x24);
        // With this bit set, INQUIRY asks for a vital product data page; the serial number page
        // 0x80 is the answer whichever page was named.
        if (c[1] & 1) {
          std::vector<uint8_t> b = {static_cast<uint8_t>(d->library ? 8 : 1), 0x80, 0,
                                    static_cast<uint8_t>(d->serial.size())};
          b.insert(b.end(), d->serial.begin(), d->serial.end());
          return reply(b, size, data);
        }
        std::vector<uint8_t> b(96, 0);
        b[0] = d->library ? 8 : 1;
        const auto v = text_bytes(d->vendor, 8), pr = text_bytes(d->product, 16), r = text_bytes(d->revision, 4);
        std::copy(v.begin(), v.end(), b.begin() + 8);
        std::copy(pr.begin(), pr.end(), b.begin() + 16);
        std::copy(r.begin(), r.end(), b.begin() + 32);
        // Comes back as the drive's firmware subtype, which the build test expects to be 7.
        b[43] = 7;
        return reply(b, size, data);
      }
      case 0x4D: {
        // The low six bits of the byte are the page code, the upper two select the kind of values.
        // The empty iterator gives the bridge case a value of the same type, and the null check on
        // the next step keeps it from being used.
        const auto it = d != nullptr ? d->log_pages.find(c[2] & 0x3F) : std::map<uint8_t, std::vector<uint8_t>>::const_iterator{};
        if (d == nullptr || it == d->log_pages.end()) return fail(p, 5, 0x24);
        return reply(it->second, size, data);
      }
      case 0xB8:
        // Only a device given an element status answers, so the drive refuses this command.
        if (d == nullptr || d->element_status.empty()) return fail(p, 5, 0x24);
        return reply(d->element_status, size, data);
      // Test unit ready, medium removal and the like succeed without moving data.
      default:
        return 0;
    }
  }
};

// Element status naming the drives' serial numbers (20 characters each).
std::vector<uint8_t> element_status(const std::vector<std::string>& serials, uint16_t count, uint16_t descriptor = 24) {
  std::vector<uint8_t> b(16 + serials.size() * descriptor, 0);
  // The count is the caller's and need not match the serial numbers given, which lets a test
  // announce 17 elements while supplying one.
  b[2] = static_cast<uint8_t>(count >> 8);
  b[3] = static_cast<uint8_t>(count);
  b[8] = 4;
  b[10] = static_cast<uint8_t>(descriptor >> 8);
  b[11] = static_cast<uint8_t>(descriptor);
  for (std::size_t i = 0; i < serials.size(); ++i) {
    // The first 4 bytes of a descriptor come before the text: 24 leaves 20 characters, 14 leaves
    // 10, and a longer serial number is cut.
    const auto s = text_bytes(serials[i], descriptor - 4);
    std::copy(s.begin(), s.end(), b.begin() + 16 + static_cast<long>(i * descriptor) + 4);
  }
  return b;
}

// Every test starts from one host controller numbered 5 and one bridge with a drive and a library;
// nothing is listed until the test calls CreateFcTapeList.
class FcTapeListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the place of the real wait, so retries cost no time; only pauses of exactly one second
    // are counted.
    FcSetTapeDelay([this](unsigned ms) { pauses += ms == 1000; });
    auto host = std::make_unique<FCA_LL_HOST_CNTLR>();
    host->ulCntlrNum = 5;
    host->HostCntlrReg.hostCntlrIndex = 5;
    head.HostCntlrList.push_back(std::move(host));
    Device drive;
    drive.fibre_lun = 1;
    drive.serial = "DRV0001";
    drive.vendor = "TORVEX";
    drive.product = "DLT 40/80";
    // Parameter 2 of this page gives the 3 rewrites expected after a refresh. The total of 10
    // errors is 7 from its parameter 3 plus 1 and 2 from parameters 3 and 6 of the next page.
    drive.log_pages[0x02] = log_page(0x02, {{2, {0, 3}}, {3, {0, 7}}, {5, {0x10, 0}}});
    drive.log_pages[0x03] = log_page(0x03, {{2, {0, 4}}, {3, {0, 1}}, {6, {0, 2}}});
    // Parameter 1 holds the drive's flags, all clear here; parameter 3 is the cleaning tape count
    // of 9.
    drive.log_pages[0x3E] = log_page(0x3E, {{1, {0, 0, 0, 0}}, {3, {0, 0, 0, 9}}});
    route.devices.push_back(drive);
    Device lib;
    lib.library = true;
    lib.fibre_lun = 7;  // not in the bridge's LUN map
    lib.serial = "LIB0001";
    lib.product = "LIBRARY 10";
    // The second serial number belongs to no listed drive, so the library must end up with one
    // drive, not two.
    lib.element_status = element_status({"DRV0001", "NOT-HERE"}, 2);
    // Parameter 0x1000 is 0x0100, the 256 hours, and 0x1001 the 42 moves that the refresh test
    // expects.
    lib.log_pages[0x3E] = log_page(0x3E, {{1, {2, 2, 0, 0, 0}}, {0x1000, {0, 0, 1, 0}}, {0x1001, {0, 0, 0, 42}}});
    lib.log_pages[0x30] = {0x30, 0, 0, 4, 0, 0, 0, 0x1C};  // byte 7: the last error
    // The tests rely on this order: devices[0] is the drive and devices[1] the library.
    route.devices.push_back(lib);
  }
  void TearDown() override {
    FreeFcaLists(&head);
    FcSetTapeDelay(nullptr);
  }
  FC_LL_TAPE_HEAD& tapes() { return head.TapeData; }
  // Looks the entry up afresh at each call, so it is right after a rebuild too; at() throws on an
  // empty list instead of reading past it.
  FC_LL_TAPE_DRIVE& drive() { return *tapes().drives.at(0); }
  FC_LL_TAPE_LIBRARY& library() { return *tapes().libraries.at(0); }
  FC_LL_TAPE_CNTLR& cntlr() { return *tapes().cntlrs.at(0); }

  // Declared before head and so destroyed after it: the route is there for as long as the lists
  // are.
  StandIn route;
  FCA_LL_HEAD head;
  int pauses = 0;
};

TEST_F(FcTapeListsTest, ABridgeItsDriveAndLibraryAreListedAndFoundAgain) {
  ASSERT_EQ(CreateFcTapeList(&head), 0);
  ASSERT_EQ(tapes().cntlrs.size(), 1u);
  ASSERT_EQ(tapes().drives.size(), 1u);
  ASSERT_EQ(tapes().libraries.size(), 1u);
  const VQX_FC_TAPE_CNTLR& c = cntlr().TapeCntlrReg;
  // The plus sign makes a temporary copy of the number, so the check binds its reference to that
  // copy and not to the record's field, which may not be aligned.
  EXPECT_EQ(+c.tapeCntlrIndex, 0x8001);
  EXPECT_STREQ(c.tapeCntlrWWN, "50001FE100007701");
  EXPECT_STREQ(c.tapeCntlrFWRev, "3.20");
  EXPECT_EQ(c.tapeCntlrType, 3) << "the maker's second bridge model";
  EXPECT_EQ(c.tapeCntlrStatus, 2);
  EXPECT_EQ(cntlr().ulHostCntrlNum, 5u);
  EXPECT_NE(cntlr().hTapeCntlr, nullptr);

  // The drive's address is its fibre LUN's record in the bridge's map.
  const VQX_FC_TAPE_DRIVE& d = drive().TapeDriveReg;
  EXPECT_EQ(+d.driveCntlrIndex, 0x8001);
  EXPECT_EQ(d.driveScsiBus, 2);
  EXPECT_EQ(d.driveScsiTarget, 6);
  EXPECT_STREQ(d.driveSerialNumber, "DRV0001");
  EXPECT_STREQ(d.driveModel, "TORVEX DLT 40/80");
  EXPECT_STREQ(d.driveFWRev, "0100");
  EXPECT_EQ(d.driveType, 2);
  EXPECT_EQ(d.driveFWSubtype, 7);
  EXPECT_EQ(d.driveHotPlug, 1);
  EXPECT_EQ(d.driveBay, 255);
  // A drive starts at 1 and its counts at the unknown value; the build alone does not fill them,
  // the first refresh does.
  EXPECT_EQ(d.driveStatus, 1);
  EXPECT_EQ(+d.driveCleanTapeCount, kFcTapeUnknown);
  EXPECT_STREQ(d.driveCntlrWWN, "50001FE100007701");
  EXPECT_STREQ(d.driveLocation, "Tape controller 50001FE100007701, SCSI bus 2, Target 6, Lun 0");
  EXPECT_EQ(d.driveLibraryDrive, 2) << "the library's element status names it";
  EXPECT_EQ(+drive().TapeCountersReg.tapeCountersTotalBytes, kFcTapeUnknown);
  EXPECT_EQ(drive().pTapeCntlr, &cntlr());

  // A LUN the map lacks: bus and target 255, lun = the fibre LUN.
  const VQX_FC_TAPE_LIBRARY& l = library().LibraryReg;
  EXPECT_EQ(l.libraryScsiBus, 255);
  EXPECT_EQ(l.libraryScsiTarget, 255);
  EXPECT_EQ(l.libraryScsiLun, 7);
  EXPECT_STREQ(l.libraryModel, "OTHER LIBRARY 10");
  ASSERT_EQ(l.libraryDriveCount, 1) << "only serial numbers of listed drives";
  EXPECT_EQ(l.libraryDriveList[0].bScsiTarget, 6);
  EXPECT_EQ(cntlr().pLibList[0], &library());
  EXPECT_EQ(cntlr().pLibList[1], nullptr);
  // The first element is the number of controllers, their indexes follow. The pointer leads into
  // the host controller's record, which a tape rebuild leaves in place, so it is read again
  // further down.
  const uint16_t* list = head.HostCntlrList[0]->HostCntlrReg.hostCntlrTapeCntlrList;
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(list[1], 0x8001);

  // A rebuild finds the same bridge, drive and library: their entries, index
  // and history stay.
  FC_LL_TAPE_DRIVE* kept = &drive();
  // Values a fresh entry would not have: if they are still there after the rebuild, the entry was
  // carried over and not made anew.
  drive().TapeDriveReg.driveOldStatus = 2;
  drive().TapeDriveReg.driveStatusTrapCount = 3;
  library().LibraryReg.libraryOldStatus = 2;
  ASSERT_EQ(CreateFcTapeList(&head), 0);
  ASSERT_EQ(tapes().cntlrs.size(), 1u);
  EXPECT_EQ(+cntlr().TapeCntlrReg.tapeCntlrIndex, 0x8001);
  EXPECT_EQ(&drive(), kept);
  EXPECT_EQ(drive().TapeDriveReg.driveStatusTrapCount, 3);
  EXPECT_EQ(library().LibraryReg.libraryOldStatus, 2);
  EXPECT_EQ(drive().pTapeCntlr, &cntlr());

  // Another bridge takes the next index; a library whose address is already
  // listed is dropped; the lists stay sorted.
  route.wwn[7] = 0x02;
  route.devices[1].serial = "LIB0002";
  // The copy keeps fibre LUN 7, so both libraries come out at bus 255, target 255, LUN 7, and the
  // one met second is dropped despite its different serial number.
  route.devices.push_back(route.devices[1]);
  route.devices.back().serial = "LIB0003";
  ASSERT_EQ(CreateFcTapeList(&head), 0);
  ASSERT_EQ(tapes().cntlrs.size(), 1u) << "the first bridge is gone";
  EXPECT_EQ(+cntlr().TapeCntlrReg.tapeCntlrIndex, 0x8002);
  ASSERT_EQ(tapes().libraries.size(), 1u);
  EXPECT_STREQ(library().LibraryReg.librarySerialNumber, "LIB0002");
  EXPECT_EQ(list[1], 0x8002);
}

TEST_F(FcTapeListsTest, RefreshOfControllersDrivesAndLibraries) {
  ASSERT_EQ(CreateFcTapeList(&head), 0);
  ASSERT_EQ(UpdateAllFcTapeData(&head), 0);
  // References into the listed records: no rebuild happens in this test, so they show the result
  // of each refresh.
  const VQX_FC_TAPE_DRIVE& d = drive().TapeDriveReg;
  EXPECT_EQ(d.driveStatus, 2);
  EXPECT_EQ(d.driveCondition, 2);
  EXPECT_EQ(d.driveCleanReq, 3);
  EXPECT_EQ(+d.driveCleanTapeCount, 9u);
  EXPECT_EQ(+drive().TapeCountersReg.tapeCountersReWrites, 3u);
  EXPECT_EQ(+drive().TapeCountersReg.tapeCountersTotalErrors, 7u + 1 + 2);
  const VQX_FC_TAPE_LIBRARY& l = library().LibraryReg;
  EXPECT_EQ(l.libraryStatus, 2);
  EXPECT_EQ(l.libraryDoorStatus, 2);
  EXPECT_EQ(+l.libraryStatHours, 256u);
  EXPECT_EQ(+l.libraryStatMoves, 42u);
  EXPECT_EQ(+l.libraryLastError, 0x1C);
  EXPECT_EQ(l.libraryCondition, 2);
  EXPECT_EQ(cntlr().TapeCntlrReg.tapeCntlrCondition, 2);
  EXPECT_EQ(tapes().bTapeOverallCondition, 2);

  // The library's drive needs cleaning: the library and its controller take
  // in the drive's condition; the host controller takes in its bridge's, with
  // a fibre attachment of type 3.
  route.devices[0].log_pages[0x3E] = log_page(0x3E, {{1, {0x04, 0, 0, 0}}});
  // The full refresh is needed here, because the host controller's condition and the attachment
  // list are checked along with the tape records.
  ASSERT_EQ(UpdateFcaData(&head), 0);
  EXPECT_EQ(d.driveCondition, 3);
  EXPECT_EQ(l.libraryOverallCondition, 3);
  EXPECT_EQ(cntlr().TapeCntlrReg.tapeCntlrOverallCondition, 3);
  EXPECT_EQ(head.HostCntlrList[0]->HostCntlrReg.hostCntlrOverallCondition, 3);
  ASSERT_EQ(head.FibreAttachList.size(), 1u);
  EXPECT_EQ(head.FibreAttachList[0].fibreAttachmentDeviceType, 3);
  EXPECT_EQ(+head.FibreAttachList[0].fibreAttachmentDeviceIndex, 0x8001);

  // A library page that fails: the first failure is the refresh's result; a
  // library that is not there: state 5, condition 4.
  route.devices[1].log_pages.erase(0x3E);
  EXPECT_NE(UpdateAllFcTapeData(&head), 0);
  // Now every command is refused with 5/25, which is taken as a state of the library and not as a
  // failure, so the refresh returns 0.
  route.devices[1].gone = true;
  EXPECT_EQ(UpdateAllFcTapeData(&head), 0);
  EXPECT_EQ(l.libraryStatus, 5);
  EXPECT_EQ(l.libraryCondition, 4);
  // Put back so that the 5 expected below does not hang on refused commands; the empty command
  // record confirms that none was sent.
  route.devices[1].gone = false;

  // The bridge offline: itself 3 (condition 4), its drive 5 and its library 5
  // without a command to either.
  route.online = false;
  route.cdbs.clear();
  ASSERT_EQ(UpdateAllFcTapeData(&head), 0);
  EXPECT_TRUE(route.cdbs.empty());
  EXPECT_EQ(cntlr().TapeCntlrReg.tapeCntlrStatus, 3);
  EXPECT_EQ(cntlr().TapeCntlrReg.tapeCntlrCondition, 4);
  EXPECT_EQ(d.driveStatus, 5);
  EXPECT_EQ(d.driveCondition, 4);
  EXPECT_EQ(l.libraryStatus, 5);
  EXPECT_EQ(tapes().bTapeOverallCondition, 4);
}

TEST_F(FcTapeListsTest, ElementStatusBeyondSixteenReadsNoneAndAsksForARebuild) {
  // One serial number is supplied, and it is that of a listed drive, yet the announced 17 must
  // keep even this one from being read.
  route.devices[1].element_status = element_status({"DRV0001"}, 17);
  ASSERT_EQ(CreateFcTapeList(&head), 0);
  EXPECT_EQ(library().LibraryReg.libraryDriveCount, 0);
  EXPECT_EQ(drive().TapeDriveReg.driveLibraryDrive, 3);
  EXPECT_EQ(head.bForceRecreate, 1);

  // Short descriptors carry 10 characters; a reply cut short ends the walk.
  bool too_many = true;
  auto es = element_status({"ABCDEFGHIJKLMN", "SECOND"}, 2, 14);
  EXPECT_EQ(FcElementSerials(es.data(), static_cast<uint32_t>(es.size()), &too_many),
            (std::vector<std::string>{"ABCDEFGHIJ", "SECOND"}));
  EXPECT_FALSE(too_many);
  // 35 bytes hold the 16-byte header, the first descriptor of 14 and only 5 bytes of the second,
  // which is therefore left out.
  EXPECT_EQ(FcElementSerials(es.data(), 16 + 14 + 5, &too_many), std::vector<std::string>{"ABCDEFGHIJ"});
}

TEST_F(FcTapeListsTest, CommandBlocksAndRetries) {
  // A handle on the stack is enough: the commands are called directly, without any list, and the
  // handle is not closed.
  UW_FCA_HANDLE h{};
  h.ulCntlr = 1;
  uint8_t buf[1936];
  char gone = 0;
  struct Case {
    const char* what;
    std::function<int()> send;
    std::vector<uint8_t> cdb;
  };
  // These sizes appear in the blocks high byte first: 324 is 0x01 0x44 and 1936 is 0x07 0x90. They
  // are passed by address and can come back smaller.
  uint32_t n36 = 36, n324 = 324, n1936 = 1936;
  const Case cases[] = {
      {"bridge inquiry", [&] { return FcGetBridgeInquiryInfo(&h, &n36, buf); },
       {0x3C, 0x01, 0x0A, 'V', 'Q', 'X', 0, 0, 36, 0}},
      {"bridge LUN map", [&] { return FcGetBridgeMappingInfo(&h, &n324, buf); },
       {0x3C, 0x01, 0x0C, 'V', 'Q', 'X', 0, 0x01, 0x44, 0}},
      {"element status", [&] { return FcGetLibraryElementStatus(&h, &n1936, buf, &gone); },
       {0xB8, 0x14, 0, 0, 0, 16, 0, 0, 0x07, 0x90, 0, 0}},
      {"test unit ready", [&] { return FcTestUnitReady(&h, &gone); }, {0, 0, 0, 0, 0, 0}},
      {"prevent medium removal", [&] { return FcPreventAllowMediumRemoval(&h, 1, &gone); }, {0x1E, 0, 0, 0, 1, 0}},
  };
  h.ulCntlr = 2;  // the library
  for (const auto& c : cases) {
    route.cdbs.clear();
    // The result does not matter here; only the first block sent is compared.
    c.send();
    ASSERT_FALSE(route.cdbs.empty()) << c.what;
    EXPECT_EQ(route.cdbs[0], c.cdb) << c.what;
  }
  // Unit attentions: retried one second apart (three attempts) by the bridge
  // commands and test-unit-ready; element status and medium removal are sent
  // once, and a failed element status raises the out flag.
  struct Retry {
    const char* what;
    std::function<int()> send;
    std::size_t attempts;
    char gone;
  };
  const Retry retries[] = {
      {"bridge inquiry", [&] { return FcGetBridgeInquiryInfo(&h, &n36, buf); }, 3, 0},
      {"test unit ready", [&] { return FcTestUnitReady(&h, &gone); }, 3, 0},
      {"element status", [&] { return FcGetLibraryElementStatus(&h, &n1936, buf, &gone); }, 1, 1},
      {"medium removal", [&] { return FcPreventAllowMediumRemoval(&h, 0, &gone); }, 1, 0},
  };
  for (const auto& r : retries) {
    route.cdbs.clear();
    // Five refusals outlast the three attempts, so no command can succeed, and every row starts
    // from the same number whatever the row before used up.
    route.unit_attentions = 5;
    pauses = 0;
    gone = 0;
    EXPECT_NE(r.send(), 0) << r.what;
    EXPECT_EQ(route.cdbs.size(), r.attempts) << r.what;
    // A pause lies between two attempts and none follows the last: three attempts make two pauses,
    // one attempt makes none.
    EXPECT_EQ(static_cast<std::size_t>(pauses), r.attempts - 1) << r.what;
    EXPECT_EQ(gone, r.gone) << r.what;
  }
  route.unit_attentions = 0;
}

// Every row of the tape trap table: the controller's 16008, the drive's
// 16023-16025, the library's 16026 and 16027. The controller's and library's
// numbers are refused by the sender (as is a drive trap without its object):
// the line on standard error shows each trap due.
TEST_F(FcTapeListsTest, TrapTable) {
  ASSERT_EQ(CreateFcTapeList(&head), 0);
  VQX_FC_TAPE_CNTLR& c = cntlr().TapeCntlrReg;
  VQX_FC_TAPE_DRIVE& d = drive().TapeDriveReg;
  VQX_FC_TAPE_LIBRARY& l = library().LibraryReg;
  // Each row's value and remembered value, all quiet.
  auto quiet = [&] {
    c.tapeCntlrStatus = c.tapeCntlrOldStatus = 2;
    d.driveStatus = d.driveOldStatus = 2;
    d.driveCleanReq = d.driveOldCleanReq = 3;
    d.driveCleanTapeRepl = d.driveCleanOldTapeRepl = 3;
    l.libraryStatus = l.libraryOldStatus = 2;
    l.libraryDoorStatus = l.libraryOldDoorStatus = 2;
    c.tapeCntlrStatusTrapCount = d.driveStatusTrapCount = l.libraryStatusTrapCount = l.libraryDoorStatusTrapCount = 0;
  };
  struct Row {
    const char* what;
    // These pointers lead into the listed records, so the lists must not be rebuilt while the rows
    // are in use.
    uint8_t* value;
    uint8_t* old;
    uint8_t old_value, new_value;
    int trap;            // 0: none due
    uint8_t* count;      // raised by a status trap
    uint8_t old_after;   // the remembered value after the check
  };
  // A remembered 0 marks a new entry: a good value is taken over quietly, a bad one is due a trap
  // at once. A new door may even stand at 3 without a trap, but not at 4. After "cleaning done"
  // the remembered value stays at 2, unlike the status rows, where it follows the new value.
  const Row rows[] = {
      {"controller offline", &c.tapeCntlrStatus, &c.tapeCntlrOldStatus, 2, 3, 16008, &c.tapeCntlrStatusTrapCount, 3},
      {"controller new, online", &c.tapeCntlrStatus, &c.tapeCntlrOldStatus, 0, 2, 0, &c.tapeCntlrStatusTrapCount, 2},
      {"controller new, offline", &c.tapeCntlrStatus, &c.tapeCntlrOldStatus, 0, 3, 16008, &c.tapeCntlrStatusTrapCount, 3},
      {"drive not answering", &d.driveStatus, &d.driveOldStatus, 2, 5, 16023, &d.driveStatusTrapCount, 5},
      {"drive new, answering", &d.driveStatus, &d.driveOldStatus, 0, 2, 0, &d.driveStatusTrapCount, 2},
      {"drive back", &d.driveStatus, &d.driveOldStatus, 5, 2, 16023, &d.driveStatusTrapCount, 2},
      {"cleaning required", &d.driveCleanReq, &d.driveOldCleanReq, 3, 2, 16024, nullptr, 2},
      {"cleaning done", &d.driveCleanReq, &d.driveOldCleanReq, 2, 3, 0, nullptr, 2},
      {"cleaning tape worn", &d.driveCleanTapeRepl, &d.driveCleanOldTapeRepl, 1, 2, 16025, nullptr, 2},
      {"library failed", &l.libraryStatus, &l.libraryOldStatus, 2, 4, 16026, &l.libraryStatusTrapCount, 4},
      {"library new, fine", &l.libraryStatus, &l.libraryOldStatus, 0, 2, 0, &l.libraryStatusTrapCount, 2},
      {"door opened", &l.libraryDoorStatus, &l.libraryOldDoorStatus, 2, 3, 16027, &l.libraryDoorStatusTrapCount, 3},
      {"door new at 3", &l.libraryDoorStatus, &l.libraryOldDoorStatus, 0, 3, 0, &l.libraryDoorStatusTrapCount, 3},
      {"door new at 4", &l.libraryDoorStatus, &l.libraryOldDoorStatus, 0, 4, 16027, &l.libraryDoorStatusTrapCount, 4},
  };
  // The second pass expects no message and no count, yet the same remembered values as the first,
  // so changes made while traps are off are not reported later.
  for (const bool disabled : {false, true}) {
    tapes().bDisableFcTapeTraps = disabled ? 1 : 0;
    for (const Row& r : rows) {
      quiet();
      *r.old = r.old_value;
      *r.value = r.new_value;
      ::testing::internal::CaptureStderr();
      CheckFctpTraps(&head);
      const std::string said = ::testing::internal::GetCapturedStderr();
      const bool due = r.trap != 0 && !disabled;
      // Compares the whole output, so a second trap or any other message fails the row as well.
      EXPECT_EQ(said, due ? "Unable to send a trap " + std::to_string(r.trap) + "\n" : "") << r.what << disabled;
      // The cleaning rows have no count to check.
      if (r.count != nullptr) {
        EXPECT_EQ(*r.count, due ? 1 : 0) << r.what << disabled;
      }
      EXPECT_EQ(*r.old, r.old_after) << r.what << disabled;
    }
  }
}

}  // namespace
