// The information manager's client over a scripted device tree that stands
// in for the library: discovery, status texts, the box and switch walks over
// remote devices in both orders, BMIC and tape commands, and every handle
// closed after each operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "storage/agents/zagfcad/fca_im.h"

namespace {

struct Remote {
  uint8_t type;  // peripheral device type
  std::string vendor, product;
  uint8_t node[8], port[8];
  bool inquiry_fails = false;
};
struct Host {
  uint16_t slot, vendor, device;
  std::vector<Remote> remotes;
};
// The scripted library's whole state: tests fill hosts and the bmic_ answers, the InfoMgr
// functions below read them and note the last call. Being global, it is put back to defaults
// before each FcIm test.
struct Tree {
  bool manager_opens = true;
  INFOMGR_OBJECT_TYPE opened_type = 0;  // of the last open of the device manager
  std::vector<Host> hosts;
  std::set<void*> open;
  // The last control call.
  IM_LONG code = 0;
  IM_DWORD rw = 0, record_size = 0;
  INFOMGR_BMIC_PASSTHRU bmic{};
  // How the controller answers a BMIC command: its device status and sense.
  uint8_t bmic_status = 0;
  std::vector<uint8_t> bmic_sense;
  INFOMGR_STATUS bmic_result = 0;
  std::vector<uint8_t> cdb;
} tree;

// What a handle points to. hc and rd are indices into tree, -1 where the level has none, so a test
// must not shrink the tree while handles are open.
struct Obj {
  int level;  // 0 manager, 1 host, 2 remote
  int hc, rd;
};

INFOMGR_HANDLE make(int level, int hc, int rd) {
  auto* o = new Obj{level, hc, rd};
  tree.open.insert(o);
  return o;
}

}  // namespace

extern "C" {
INFOMGR_STATUS InfoMgrOpenObject(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE type, PINFOMGR_HANDLE out, IM_PVOID,
                                 IM_PDWORD) {
  if (parent != nullptr || (type != kInfoMgrObjectFibreChannel && type != kInfoMgrRediscoverFibreChannel) ||
      !tree.manager_opens)
    return kInfoMgrStatusNotPresent;
  tree.opened_type = type;
  *out = make(0, -1, -1);
  return 0;
}
INFOMGR_STATUS InfoMgrCloseObject(INFOMGR_HANDLE h) {
  // An unknown or already closed handle is not in the set and is refused before the delete, so
  // closing twice gives a status and not a double free.
  if (tree.open.erase(h) == 0) return kInfoMgrStatusInvalidHandle;
  delete static_cast<Obj*>(h);
  return 0;
}
INFOMGR_STATUS InfoMgrEnumObject(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE type, IM_LONG index, PINFOMGR_HANDLE out,
                                 IM_PVOID, IM_PDWORD) {
  // The parent's level decides which children exist, so skipping a step of the path, such as
  // asking the manager for a remote device, gives invalid parameter.
  const auto* p = static_cast<Obj*>(parent);
  if (p->level == 0 && type == kInfoMgrObjectHostController) {
    if (index < 0 || index >= static_cast<IM_LONG>(tree.hosts.size())) return kInfoMgrStatusNoMoreObjects;
    *out = make(1, index, -1);
    return 0;
  }
  if (p->level == 1 && (type == kInfoMgrObjectRemoteController || type == kInfoMgrObjectRemoteDevice)) {
    // The index just past the last entry is refused, which is how the client's walks learn that
    // they are done: two remotes answer 0 and 1, not 2.
    if (index < 0 || index >= static_cast<IM_LONG>(tree.hosts[p->hc].remotes.size()))
      return kInfoMgrStatusNoMoreObjects;
    *out = make(2, p->hc, index);
    return 0;
  }
  return kInfoMgrStatusInvalidParameter;
}
INFOMGR_STATUS InfoMgrGetObjectInfo(INFOMGR_HANDLE h, IM_LONG type, IM_LONG, IM_PVOID buffer, IM_PDWORD size) {
  const auto* o = static_cast<Obj*>(h);
  // The exact size is required, so a size wrongly chosen in IssueIMGetObjectInfo shows up as
  // unsupported.
  if (o->level == 1 && type == kInfoMgrInfoHostDevice && *size == sizeof(INFOMGR_HOST_DEVICE_INFO)) {
    auto* info = static_cast<INFOMGR_HOST_DEVICE_INFO*>(buffer);
    const Host& host = tree.hosts[o->hc];
    info->dwBusType = 2;
    info->wSlotNumber = host.slot;
    info->type.pci.wPCIVendorID = host.vendor;
    info->type.pci.wPCIDeviceID = host.device;
    info->type.pci.dwPCISubsystemID = 0x12345678;
    return 0;
  }
  if (o->level == 2 && type == kInfoMgrInfoFibreDevice && *size == sizeof(INFOMGR_FIBRE_DEVICE_INFO)) {
    auto* info = static_cast<INFOMGR_FIBRE_DEVICE_INFO*>(buffer);
    const Remote& r = tree.hosts[o->hc].remotes[o->rd];
    std::memcpy(info->abNodeName, r.node, 8);
    std::memcpy(info->abPortName, r.port, 8);
    return 0;
  }
  return kInfoMgrStatusUnsupported;
}
INFOMGR_STATUS InfoMgrControlObject(INFOMGR_HANDLE h, IM_LONG code, IM_DWORD rw, IM_PVOID record, IM_PDWORD size,
                                    IM_PVOID, IM_DWORD) {
  const auto* o = static_cast<Obj*>(h);
  if (o->level != 2) return kInfoMgrStatusInvalidHandle;
  const Remote& r = tree.hosts[o->hc].remotes[o->rd];
  // Inquiries are noted here too, so only the newest command can be checked. In the box walk the
  // BMIC command follows the inquiry and is what remains.
  tree.code = code;
  tree.rw = rw;
  tree.record_size = *size;
  if (code == kInfoMgrControlBmicPassthrough) {
    auto* b = static_cast<INFOMGR_BMIC_PASSTHRU*>(record);
    // Copied before the answer is written, so tests see the request as sent. Its pointers can
    // outlive their buffers and are only good for comparing with null.
    tree.bmic = *b;
    // Fills the whole length asked, so the last byte shows whether all 512 were requested.
    if (b->bCommand == 0x66) std::memset(b->pBuffer, 0x66, b->dwBufferLength);
    b->bDeviceStatus = tree.bmic_status;
    const std::size_t n = std::min<std::size_t>(tree.bmic_sense.size(), b->pSenseBuffer ? b->dwSenseLength : 0);
    if (n > 0) std::memcpy(b->pSenseBuffer, tree.bmic_sense.data(), n);
    b->dwSenseLength = static_cast<IM_DWORD>(n);
    return tree.bmic_result;
  }
  auto* s = static_cast<INFOMGR_SCSI_PASSTHRU*>(record);
  const auto* cdb = static_cast<const uint8_t*>(s->pCdb);
  tree.cdb.assign(cdb, cdb + s->bCdbLength);
  if (cdb[0] == 0x12) {
    if (r.inquiry_fails) return kInfoMgrStatusDriverError;
    auto* inq = static_cast<uint8_t*>(s->pBuffer);
    // Blanks pad short fields as in real inquiry data; longer strings are cut to 8 and 16 bytes,
    // so kSwitch's 17-character product loses its last letter.
    std::memset(inq, ' ', s->dwBufferLength);
    inq[0] = r.type;
    std::memcpy(inq + 8, r.vendor.data(), std::min<std::size_t>(r.vendor.size(), 8));
    std::memcpy(inq + 16, r.product.data(), std::min<std::size_t>(r.product.size(), 16));
    return 0;
  }
  // Any other command: not ready, with sense.
  auto* sense = static_cast<uint8_t*>(s->pSenseBuffer);
  std::memset(sense, 0, s->dwSenseLength);
  // Fixed format, key 2 (not ready), code 4/1. Together with the driver error returned below, this
  // makes FcImTapePassthrough mark the sense valid.
  sense[0] = 0x70, sense[2] = 2, sense[12] = 4, sense[13] = 1;
  s->bDeviceStatus = 2;
  s->dwBufferLength = 0;
  return kInfoMgrStatusDriverError;
}
}

namespace {

// The box walk looks only at type 0x0C, not at these strings.
const Remote kArray{0x0C, "TORVEX", "RA4000", {}, {}};
// The lower-case vendor and the product suffix check that the match ignores case and takes
// prefixes; the names carry 0A and AC to check leading zeros and capital digits.
const Remote kSwitch{0x0D, "torvex", "VBX Fabric Sw 6-x", {0x10, 0, 0, 0, 0, 0, 0, 0x0A},
                     {0x20, 0, 0, 0, 0, 0, 0, 0xAC}};

// Starts each test on an empty tree and ends it by checking for handles left open, even after a
// fatal assertion, since TearDown still runs then.
class FcIm : public ::testing::Test {
 protected:
  void SetUp() override { tree = Tree{}; }
  void TearDown() override { EXPECT_TRUE(tree.open.empty()) << "handles left open"; }
  static UW_FCA_HANDLE host(uint32_t port, uint32_t hc) {
    UW_FCA_HANDLE h{};
    h.type = FCA_ROUTE_IM;
    h.ulPort = port;
    h.ulSlot = 5;
    h.ulImHcIndex = hc;
    return h;
  }
};

TEST(FcImStatus, Texts) {
  const struct {
    INFOMGR_STATUS status;
    const char* text;
  } cases[] = {
      {1, "ERROR: Buffer size too small\n"},
      {3, "ERROR: No More Objects\n"},
      {kInfoMgrStatusInvalidParameter, "ERROR: Invalid Paramater\n"},
      {kInfoMgrStatusInsufficientRights, "ERROR: Insufficient Rights\n"},
      {0, "ERROR: Error 0x0 not defined!                               This should not be seen\n"},
      {0xABCD, "ERROR: Error 0xabcd not defined!                               This should not be seen\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FcImErrorText(c.status), c.text) << c.status;
}

// Takes one head through an empty tree, two controllers, one controller and a failed open; the
// counts follow from the last node's index.
TEST_F(FcIm, DiscoveryListsHostControllers) {
  HOST_CNTLR_NODE head;
  InitializeHC(&head);
  EXPECT_EQ(LlGetTotalHc(&head), 0);
  EXPECT_EQ(IMHardwareDiscovery(&head, kInfoMgrObjectFibreChannel), 0);
  EXPECT_EQ(LlGetTotalHc(&head), 0) << "no host controller";
  EXPECT_EQ(head.vendor, 0xFFFF);

  tree.hosts = {{3, 0x1077, 0x2300, {}}, {4, 0x1077, 0x2312, {}}};
  ASSERT_EQ(IMHardwareDiscovery(&head, kInfoMgrObjectFibreChannel), 0);
  EXPECT_EQ(LlGetTotalHc(&head), 2);
  EXPECT_EQ(head.slot, 3u);
  EXPECT_EQ(head.im_index, 0);
  ASSERT_NE(head.next, nullptr);
  EXPECT_EQ(head.next->device, 0x2312);
  EXPECT_EQ(head.next->subsystem, 0x12345678u);
  EXPECT_EQ(head.next->index, 1);
  FreeHcList(&head);

  // The library's re-discovery (0x4001) is asked for as such.
  tree.hosts.pop_back();
  ASSERT_EQ(IMHardwareDiscovery(&head, kInfoMgrRediscoverFibreChannel), 0);
  EXPECT_EQ(tree.opened_type, kInfoMgrRediscoverFibreChannel);
  EXPECT_EQ(LlGetTotalHc(&head), 1);
  FreeHcList(&head);

  tree.manager_opens = false;
  // Discovery empties the head before it opens anything, so nothing needs freeing after this
  // failure.
  EXPECT_EQ(IMHardwareDiscovery(&head, kInfoMgrObjectFibreChannel), -1);
  // The type is refused before out is used, which is why a null out is fine here.
  EXPECT_EQ(GetIMHandle(nullptr, kInfoMgrObjectHostController, nullptr, 0), -1) << "only the manager without a parent";
}

// Runs both walks with the switch before the array and after it: each must step over the other's
// device and report the device's true index, not its rank among matches.
TEST_F(FcIm, BoxAndSwitchWalksInBothOrders) {
  for (bool switch_first : {true, false}) {
    // The first controller has no remotes, so a walk that ignored ulImHcIndex would find nothing.
    tree.hosts = {{3, 0x1077, 0x2300, {}}, {4, 0x1077, 0x2300, {}}};
    tree.hosts[1].remotes = switch_first ? std::vector<Remote>{kSwitch, kArray} : std::vector<Remote>{kArray, kSwitch};
    const uint32_t array_at = switch_first ? 1 : 0, switch_at = switch_first ? 0 : 1;
    UW_FCA_HANDLE h = host(7, 1);

    UW_FCA_HANDLE* box = nullptr;
    uint32_t index = 99;
    uint8_t info[512] = {};
    ASSERT_EQ(GetNextFcaBoxFromIM(&h, nullptr, &box, &index, info, false), 0);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(index, array_at);
    EXPECT_EQ(box->type, FCA_ROUTE_IM);
    EXPECT_EQ(box->ulPort, 7u);
    EXPECT_EQ(box->ulImHcIndex, 1u);
    EXPECT_EQ(box->ulImRdIndex, array_at);
    EXPECT_EQ(info[511], 0x66);
    EXPECT_EQ(tree.rw, kInfoMgrRead);
    EXPECT_EQ(tree.record_size, sizeof(INFOMGR_BMIC_PASSTHRU));
    UW_FCA_HANDLE* next = nullptr;
    // Goes on from array_at + 1: with the array at 0 it skips the switch at 1 and ends at 2; with
    // the array at 1 it ends at once.
    EXPECT_EQ(GetNextFcaBoxFromIM(&h, box, &next, &index, info, false), 0);
    EXPECT_EQ(next, nullptr) << "one box";
    next = nullptr;
    EXPECT_EQ(GetNextFcaBoxFromIM(&h, box, &next, &index, info, true), 0) << "a restart walks from the first";
    ASSERT_NE(next, nullptr);
    std::free(next);
    std::free(box);

    UW_FCA_HANDLE* sw = nullptr;
    char node[17] = {}, port[17] = {};
    ASSERT_EQ(FcImGetNextSwitch(&h, nullptr, &sw, node, port), 0);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->ulImRdIndex, switch_at);
    EXPECT_STREQ(node, "100000000000000A");
    EXPECT_STREQ(port, "20000000000000AC");
    UW_FCA_HANDLE* after = nullptr;
    EXPECT_EQ(FcImGetNextSwitch(&h, sw, &after, node, port), 0);
    EXPECT_EQ(after, nullptr);
    std::free(sw);
  }
}

TEST_F(FcIm, ForeignSwitchEndsTheWalk) {
  // Same device type as kSwitch but another vendor; the matching switch behind it must stay
  // unfound because the walk ends here instead of skipping.
  Remote foreign = kSwitch;
  foreign.vendor = "OTHER";
  tree.hosts = {{3, 0x1077, 0x2300, {foreign, kSwitch}}};
  UW_FCA_HANDLE h = host(0, 0);
  UW_FCA_HANDLE* sw = nullptr;
  EXPECT_EQ(FcImGetNextSwitch(&h, nullptr, &sw, nullptr, nullptr), 0);
  EXPECT_EQ(sw, nullptr);
  // A host controller of another route has no switches here.
  h.type = FCA_ROUTE_DXIS;
  // The matching switch now comes first, so the handle's type alone explains the null result.
  tree.hosts[0].remotes = {kSwitch};
  EXPECT_EQ(FcImGetNextSwitch(&h, nullptr, &sw, nullptr, nullptr), 0);
  EXPECT_EQ(sw, nullptr);
}

TEST_F(FcIm, BmicAndTapeCommands) {
  tree.hosts = {{3, 0x1077, 0x2300, {kArray}}};
  UW_FCA_HANDLE h = host(0, 0);
  FCA_PARAMS p{};
  p.bCommand = 0x11;
  p.bLogDrv = 3;
  p.bWriteData = 1;
  p.bDetail2 = 0x12, p.bDetail3 = 0x34, p.bDetail4 = 0x56, p.bDetail5 = 0x78;
  p.ulBuffSize = 64;
  uint8_t data[64] = {};
  EXPECT_EQ(FcaImBmicPassthrough(&h, &p, data), 0);
  EXPECT_EQ(tree.code, kInfoMgrControlBmicPassthrough);
  EXPECT_EQ(tree.rw, kInfoMgrWrite);
  EXPECT_EQ(tree.bmic.dwBlockNumber, 0x12345678u);
  EXPECT_EQ(tree.bmic.bUnit, 3);
  EXPECT_EQ(tree.bmic.dwBufferLength, 64u);
  EXPECT_EQ(p.bIsSenseDataValid, 0);

  // The controller's answer: a command it refused fails with its sense, as on
  // the other routes (an empty bay is 5/3A); the library's own failure is its status.
  const std::vector<uint8_t> empty_bay = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0};
  // The columns split two levels of failure: status and sense are the controller's, library is the
  // manager's. The sense starting with 72 also has 3A at byte 12 but must not be taken.
  const struct {
    const char* what;
    uint8_t status;
    std::vector<uint8_t> sense;
    INFOMGR_STATUS library;
    int result;
    uint8_t valid, key, code;
  } answers[] = {
      {"done", 0, {}, 0, 0, 0, 0, 0},
      {"empty bay", 2, empty_bay, 0, -1, 1, 0x05, 0x3A},
      {"refused without sense", 2, {}, 0, -1, 0, 0, 0},
      {"refused, sense of another format", 2, {0x72, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0}, 0, -1, 0, 0, 0},
      {"the library failed", 0, {}, kInfoMgrStatusDriverError, static_cast<int>(kInfoMgrStatusDriverError), 0, 0, 0},
  };
  // Each case takes a fresh q because the passthrough sets the sense flag but does not clear it.
  for (const auto& a : answers) {
    tree.bmic_status = a.status;
    tree.bmic_sense = a.sense;
    tree.bmic_result = a.library;
    FCA_PARAMS q{};
    q.bCommand = 0x15;
    q.bDetail5 = 1;
    q.ulBuffSize = 64;
    EXPECT_EQ(FcaImBmicPassthrough(&h, &q, data), a.result) << a.what;
    EXPECT_NE(tree.bmic.pSenseBuffer, nullptr) << a.what;
    EXPECT_EQ(q.bIsSenseDataValid, a.valid) << a.what;
    EXPECT_EQ(q.SenseData.SenseKeyFlags & 0x0F, a.key) << a.what;
    EXPECT_EQ(q.SenseData.AdditionalSenseCode, a.code) << a.what;
  }
  tree.bmic_status = 0;
  tree.bmic_sense.clear();
  tree.bmic_result = 0;

  FC_TAPE_PASS t{};
  // Any operation code other than 0x12 gets the scripted not-ready answer; the 10 below must reach
  // the library as the command length.
  t.bCdb[0] = 0x4D;
  t.bCdbLength = 10;
  uint32_t size = 64;
  EXPECT_EQ(FcImTapePassthrough(&h, &t, &size, data), kInfoMgrStatusDriverError);
  EXPECT_EQ(tree.cdb.size(), 10u);
  EXPECT_EQ(tree.rw, kInfoMgrRead);
  EXPECT_EQ(t.SenseData.AdditionalSenseCode, 4);
  EXPECT_EQ(t.bIsSenseDataValid, 1);
  EXPECT_EQ(size, 0u) << "nothing came back";

  h.ulImRdIndex = 5;  // not there: nothing sent
  // Opening fails at the remote device, after the manager and host controller were opened;
  // TearDown confirms that those two are closed as well.
  EXPECT_EQ(FcaImBmicPassthrough(&h, &p, data), -1);
  EXPECT_EQ(FcImTapePassthrough(&h, &t, &size, data), 0);
}

}  // namespace
