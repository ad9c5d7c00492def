// Fibre-channel switches: the slot and text decoders, the switch list over a
// scripted fabric (indexes kept by node name across rebuilds and never
// reused, a switch inside a box, a switch that stops answering, an address or
// name change requesting a rebuild) and the switch object's layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "storage/agents/zagfcad/fca_access.h"
#include "storage/agents/zagfcad/fca_box.h"
#include "storage/agents/zagfcad/fca_lists.h"
#include "storage/agents/zagfcad/fca_objects.h"
#include "storage/agents/zagfcad/fca_switch.h"

namespace {

// Runs the switch decoders on hand-made bytes, then the switch list against a fabric held in
// memory. The fixture puts two callbacks in place of the real source: one walks the scripted
// switches of a host port, the other fills the information buffer for one of them. Tests edit the
// script, call CreateFcSwitchList or LlUpdateFcSwitch, and read the records under the shared list
// head. A change to the script shows in the records only after such a call.
TEST(FcSwitchDecode, SlotFromTheLastDigitOfThePortName) {
  // Only the last digit counts: C is 1100, with bits 2 and 3 set, so slot 2; 4 is 0100, so slot 1;
  // 8 is 1000 with bit 2 clear, so 255. Lower case counts like upper case, and a character that is
  // no hexadecimal digit or an empty name gives 255.
  const struct {
    const char* port;
    int slot;
  } cases[] = {{"100000E00200001C", 2}, {"100000E00200001c", 2}, {"100000E00200001F", 2},
               {"100000E002000014", 1}, {"100000E002000017", 1}, {"100000E002000010", 255},
               {"100000E002000018", 255}, {"100000E00200001G", 255}, {"", 255}};
  for (const auto& c : cases) EXPECT_EQ(FcSwitchSlot(c.port), c.slot) << c.port;
}

TEST(FcSwitchDecode, AddressesAndBoundedName) {
  std::vector<uint8_t> info(kFcSwitchInfoSize, 0);
  // The link bit is 0x80 of byte 2; the address lies at 4 to 7, the gateway at 8 to 11 and the
  // mask at 12 to 15. An address of four 255s gives the longest text, 15 characters and the
  // terminator, which fills the 16-byte field.
  const uint8_t fixed[16] = {0, 0, 0x80, 0, 255, 255, 255, 255, 10, 0, 0, 1, 255, 255, 252, 0};
  std::memcpy(info.data(), fixed, 16);
  std::memset(info.data() + 32, 'n', kFcSwitchInfoSize - 32);  // no terminator in the reply
  VQX_FC_SWITCH r{};
  // The field starts without a zero byte, so the terminator found below must have been written by
  // the decoder. 320 name bytes are on offer for a field of 256, hence a length of 255.
  std::memset(r.switchName, 'x', sizeof r.switchName);
  FcSwitchApplyInfo(&r, info.data(), kFcSwitchInfoSize);
  EXPECT_STREQ(r.switchIpAddress, "255.255.255.255");
  EXPECT_STREQ(r.switchIpGateway, "10.0.0.1");
  EXPECT_STREQ(r.switchIpSubnet, "255.255.252.0");
  EXPECT_EQ(std::strlen(r.switchName), 255u);
  // A short reply: the name stops at the bytes received, the missing
  // address bytes read as zero.
  FcSwitchApplyInfo(&r, info.data(), 40);
  // 40 bytes received less the name's offset of 32 leave 8 characters.
  EXPECT_EQ(std::string(r.switchName), std::string(8, 'n'));
  // Six bytes hold only the first two address bytes, and the name's offset lies beyond them, so
  // the name must become empty instead of keeping the earlier text.
  FcSwitchApplyInfo(&r, info.data(), 6);
  EXPECT_STREQ(r.switchIpAddress, "255.255.0.0");
  EXPECT_STREQ(r.switchName, "");
}

// A scripted fabric: switches per host port in walk order.
struct FakeSwitch {
  // The tests fill this struct by position, so the order of the fields matters: node, port,
  // address, name, then link and answers.
  std::string node, port;
  uint8_t address[4];
  std::string name;
  bool link = true;
  bool answers = true;
  bool empty = false;  // success with nothing moved
};

// Two host controllers with ports 0 and 1; the port number is the key into fabric_, so a test
// scripts each controller's switches separately.
class FcSwitchList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The box list outlives a single test, so it is emptied here and again in TearDown; a box left
    // behind could otherwise claim a switch of the next test.
    LlResetSs2List();
    for (uint32_t port = 0; port < 2; ++port) {
      auto host = std::make_unique<FCA_LL_HOST_CNTLR>();
      void* mem = nullptr;
      ASSERT_EQ(FcaGetMemory(sizeof(UW_FCA_HANDLE), &mem), 0);
      host->hCntlr = static_cast<UW_FCA_HANDLE*>(mem);
      host->hCntlr->type = FCA_ROUTE_IM;
      host->hCntlr->ulPort = port;
      host->ulCntlrNum = port;
      host->HostCntlrReg.hostCntlrIndex = port;
      head_.HostCntlrList.push_back(std::move(host));
    }
    FcSetSwitchSource({[this](UW_FCA_HANDLE* host, UW_FCA_HANDLE* prev, UW_FCA_HANDLE** out, char* node, char* port,
                              int*) {
                         *out = nullptr;
                         const auto& list = fabric_[host->ulPort];
                         // The handle carries its place in the walk: null starts at 0, and the
                         // handle of switch 0 leads to switch 1. Past the end the call still
                         // returns 0, and the null already put in *out ends the walk.
                         const uint32_t i = prev != nullptr ? prev->ulImRdIndex + 1 : 0;
                         if (i >= list.size()) return 0;
                         void* mem = nullptr;
                         FcaGetMemory(sizeof(UW_FCA_HANDLE), &mem);
                         *out = static_cast<UW_FCA_HANDLE*>(mem);
                         (*out)->type = FCA_ROUTE_IM;
                         (*out)->ulPort = host->ulPort;
                         (*out)->ulImRdIndex = i;
                         // The receiving buffers hold 17 bytes, so a scripted name may have at
                         // most 16 characters.
                         std::strcpy(node, list[i].node.c_str());
                         std::strcpy(port, list[i].port.c_str());
                         return 0;
                       },
                       [this](UW_FCA_HANDLE* h, uint32_t* length, void* buffer) {
                         ++reads_;
                         const FakeSwitch& s = fabric_[h->ulPort][h->ulImRdIndex];
                         // Fails before the buffer or the length is touched, as a switch that
                         // sends nothing would.
                         if (!s.answers) return -1;
                         if (s.empty) {
                           *length = 0;
                           return 0;
                         }
                         auto* b = static_cast<uint8_t*>(buffer);
                         // *length stays at the size asked, which tells the caller that the whole
                         // buffer arrived.
                         std::memset(b, 0, *length);
                         b[2] = s.link ? 0x80 : 0;
                         std::memcpy(b + 4, s.address, 4);
                         std::memcpy(b + 8, "\x0a\x00\x00\x01\xff\xff\xff\x00", 8);
                         std::memcpy(b + 32, s.name.c_str(), s.name.size() + 1);
                         return 0;
                       }});
  }
  void TearDown() override {
    // The callbacks hold this fixture's address, so they are dropped before the fixture goes away.
    FcSetSwitchSource({});
    LlFreeSwitchList(&head_.SwitchData);
    for (auto& h : head_.HostCntlrList) CloseFcaHandle(h->hCntlr);
    LlResetSs2List();
  }
  // The pointers lead into the list's own entries: they show later refreshes, but the map must be
  // taken again after a rebuild, which can drop entries.
  std::map<std::string, const VQX_FC_SWITCH*> by_node() const {
    std::map<std::string, const VQX_FC_SWITCH*> m;
    for (const auto& s : head_.SwitchData.switches) m[s->SwitchReg.switchWorldWideNodeName] = &s->SwitchReg;
    return m;
  }

  FCA_LL_HEAD head_;
  std::map<uint32_t, std::vector<FakeSwitch>> fabric_;
  int reads_ = 0;
};

TEST_F(FcSwitchList, BuildsKeepsIndexesAndPlacesSwitchesInBoxes) {
  LL_SS2_BOX box{};
  box.ChassisReg.chassisIndex = 7;
  DefaultSs2Box(&box);
  std::strcpy(box.ChassisReg.chassisWorldWideNodeName, "50000000000000A0");
  LlInsertSs2Box(1, &box);
  // The port names ending in AC and A4 differ from the box's node name, ending in A0, only in the
  // last digit, which gives the slot: C is slot 2 and 4 is slot 1.
  fabric_[0] = {{"1000000000000001", "2000000000000001", {192, 168, 1, 10}, "edge-a"},
                {"1000000000000002", "50000000000000AC", {192, 168, 1, 11}, "shelf-sw"}};
  // The last value scripts the link as down, which the refresh below must report as 3.
  fabric_[1] = {{"1000000000000003", "50000000000000A4", {192, 168, 2, 12}, "shelf-sw-2", false}};
  ASSERT_EQ(CreateFcSwitchList(&head_), 0);
  auto m = by_node();
  ASSERT_EQ(m.size(), 3u);
  const VQX_FC_SWITCH& a = *m["1000000000000001"];
  EXPECT_EQ(a.switchIndex, 1);
  EXPECT_EQ(a.switchLocation, 1);
  EXPECT_EQ(a.switchChassisIndex, 0xFFFF);
  EXPECT_EQ(a.switchChassisSlot, 255);
  EXPECT_STREQ(a.switchIpAddress, "192.168.1.10");
  EXPECT_STREQ(a.switchIpGateway, "10.0.0.1");
  EXPECT_STREQ(a.switchIpSubnet, "255.255.255.0");
  EXPECT_STREQ(a.switchName, "edge-a");
  EXPECT_EQ(a.switchFibreConnectStatus, 1) << "unknown until the first refresh";
  const VQX_FC_SWITCH& in_box = *m["1000000000000002"];
  EXPECT_EQ(in_box.switchIndex, 2);
  EXPECT_EQ(in_box.switchLocation, 2);
  EXPECT_EQ(in_box.switchChassisIndex, 7);
  EXPECT_EQ(in_box.switchChassisSlot, 2);
  EXPECT_EQ(m["1000000000000003"]->switchIndex, 3);
  EXPECT_EQ(m["1000000000000003"]->switchChassisSlot, 1);

  // A refresh: link bits, answering; nothing changed, so no rebuild.
  for (auto& s : head_.SwitchData.switches) LlUpdateFcSwitch(&head_, s.get());
  EXPECT_EQ(head_.bForceRecreate, 0);
  EXPECT_EQ(m["1000000000000001"]->switchFibreConnectStatus, 2);
  EXPECT_EQ(m["1000000000000001"]->switchNetworkLinkStatus, 2);
  EXPECT_EQ(m["1000000000000003"]->switchNetworkLinkStatus, 3);

  // The second switch moves to another address: a rebuild, which keeps its
  // index; the first leaves the fabric and a new one comes: a new index.
  fabric_[0][1].address[3] = 99;
  for (auto& s : head_.SwitchData.switches) LlUpdateFcSwitch(&head_, s.get());
  EXPECT_EQ(head_.bForceRecreate, 1);
  // Cleared by hand because the test itself carries out the rebuild that was requested.
  head_.bForceRecreate = 0;
  fabric_[0][0] = {"1000000000000009", "2000000000000009", {192, 168, 1, 20}, "edge-b"};
  ASSERT_EQ(CreateFcSwitchList(&head_), 0);
  m = by_node();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.count("1000000000000001"), 0u);
  EXPECT_EQ(m["1000000000000002"]->switchIndex, 2);
  EXPECT_STREQ(m["1000000000000002"]->switchIpAddress, "192.168.1.99");
  // Index 1 is free again, yet the newcomer gets 4, since the count of indexes given only rises.
  EXPECT_EQ(m["1000000000000009"]->switchIndex, 4);
  std::vector<int> order;
  for (const auto& s : head_.SwitchData.switches) order.push_back(s->SwitchReg.switchIndex);
  // The walk meets the switches as 4, 2, 3; the list must still be ascending by index.
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));

  // A renamed switch requests a rebuild too.
  fabric_[1][0].name = "renamed";
  for (auto& s : head_.SwitchData.switches) LlUpdateFcSwitch(&head_, s.get());
  EXPECT_EQ(head_.bForceRecreate, 1);
  LlRemoveSs2Box(1, &box);
}

TEST_F(FcSwitchList, UnreachableSwitchKeepsItsValues) {
  fabric_[0] = {{"1000000000000001", "2000000000000001", {192, 168, 1, 10}, "edge-a"}};
  ASSERT_EQ(CreateFcSwitchList(&head_), 0);
  auto& s = *head_.SwitchData.switches.front();
  LlUpdateFcSwitch(&head_, &s);
  fabric_[0][0].answers = false;
  LlUpdateFcSwitch(&head_, &s);
  EXPECT_EQ(s.SwitchReg.switchFibreConnectStatus, 3);
  EXPECT_EQ(s.bState, 4);
  EXPECT_STREQ(s.SwitchReg.switchIpAddress, "192.168.1.10");
  EXPECT_STREQ(s.SwitchReg.switchName, "edge-a");
  EXPECT_EQ(head_.bForceRecreate, 0);
  // A reply that moved nothing is no answer either (not an address 0.0.0.0).
  fabric_[0][0].answers = true;
  // Brings the status back to 2, so that the 3 expected next can come only from the empty reply
  // and not from the earlier failure.
  LlUpdateFcSwitch(&head_, &s);
  EXPECT_EQ(s.SwitchReg.switchFibreConnectStatus, 2);
  fabric_[0][0].empty = true;
  LlUpdateFcSwitch(&head_, &s);
  EXPECT_EQ(s.SwitchReg.switchFibreConnectStatus, 3);
  EXPECT_STREQ(s.SwitchReg.switchIpAddress, "192.168.1.10");
  EXPECT_EQ(head_.bForceRecreate, 0);
}

// The silent first switch hides the second one behind the same controller, though that one would
// answer. The other controller's walk goes on, and the build as a whole still returns 0.
TEST_F(FcSwitchList, SwitchThatDoesNotAnswerAtBuildEndsItsHostsWalk) {
  fabric_[0] = {{"1000000000000001", "2000000000000001", {1, 1, 1, 1}, "a", true, false},
                {"1000000000000002", "2000000000000002", {1, 1, 1, 2}, "b"}};
  fabric_[1] = {{"1000000000000003", "2000000000000003", {1, 1, 1, 3}, "c"}};
  ASSERT_EQ(CreateFcSwitchList(&head_), 0);
  const auto m = by_node();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "1000000000000003");
}

TEST_F(FcSwitchList, AttachmentsAndObjectOfASwitch) {
  fabric_[1] = {{"1000000000000003", "2000000000000003", {1, 2, 3, 4}, "core"}};
  ASSERT_EQ(CreateFcSwitchList(&head_), 0);
  // The full refresh both reads the switch and builds the attachment list; the switch is behind
  // the second controller only, so one attachment is expected.
  UpdateFcaData(&head_);
  ASSERT_EQ(head_.FibreAttachList.size(), 1u);
  const VQX_SS2_FIBRE_ATTACHMENT& a = head_.FibreAttachList.front();
  EXPECT_EQ(a.fibreAttachmentHostControllerIndex, 1u);
  EXPECT_EQ(a.fibreAttachmentDeviceType, 4);
  EXPECT_EQ(a.fibreAttachmentDeviceIndex, 1);
  EXPECT_EQ(a.fibreAttachmentIndex, LlCreateFibreAttachIndex(1, 1, 4, 1, 1));

  const FcaSource src = MoveSwitchData(head_.SwitchData.switches.front()->SwitchReg);
  // 16 bytes of leading numbers, six text fields of 256 bytes and two closing words: 16 + 1536 + 8
  // = 1560. The closing words therefore start at 1552.
  ASSERT_EQ(src.size(), 1560u);
  // Copies the four bytes out, so the offset needs no alignment for a 32-bit read.
  auto word = [&](std::size_t at) {
    uint32_t v;
    std::memcpy(&v, src.data() + at, 4);
    return v;
  };
  EXPECT_EQ(word(0), 1u);
  EXPECT_EQ(word(8), 0xFFFFu);
  EXPECT_STREQ(reinterpret_cast<const char*>(src.data() + 16), "1000000000000003");
  EXPECT_STREQ(reinterpret_cast<const char*>(src.data() + 16 + 2 * 256), "1.2.3.4");
  EXPECT_STREQ(reinterpret_cast<const char*>(src.data() + 16 + 5 * 256), "core");
  EXPECT_EQ(word(1552), 2u) << "link up";
  EXPECT_EQ(word(1556), 2u) << "answering";
}

}  // namespace
