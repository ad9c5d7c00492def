// The intelligent power supplies against simulated supplies on the ASIC's IIC
// bus: the configuration read at start, the poll (readings, a silent supply,
// 0xFF status bytes, input power lost and back, overload, insertion and
// removal), the status codes' events and the load-based redundancy, the
// settings and the fan speed, and the power switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "driver/common/asic.h"
#include "driver/common/asmdata.h"
#include "driver/common/dt.h"
#include "driver/common/features.h"
#include "driver/common/iic.h"
#include "driver/common/osc.h"
#include "driver/common/shaft.h"
#include "driver/include/vqxlunv_regs.h"
#include "driver/testing/fixture.h"
#include "sim/health/asic_model.h"
#include "sim/health/intelligent_supply.h"
#include "sim/health/shaft_image.h"

namespace vqxasm {
namespace {

namespace lv = vqxlunv;
using torvex::sim::health::IicDevice;

// Of each log entry only what the tests compare is kept. data5 is byte 5 of the entry's data,
// where the tests expect the status code of a failure (13 or 1) or the whole volts of an
// overloaded output (3).
struct Logged {
  std::uint16_t cls, code;
  std::uint8_t severity, data5;
};
// Everything the driver hands to the OS hooks, in the order it came. A test can therefore take
// events.size() as a mark and count from there, or assign a fresh Seen to start over.
struct Seen {
  std::vector<Logged> events;
  std::vector<std::uint32_t> shutdowns;
  std::vector<std::string> shown;
};
// The hooks are plain function pointers without a context argument, so they reach the running
// fixture's log through this pointer. They use it unchecked: it must be set before driver code can
// log, display or schedule anything.
Seen* seen = nullptr;
// Numbers each entry by its place in the log, from 1, and reports success with 0.
std::int32_t iml_log(EventLogEntry* e, std::uint16_t) {
  seen->events.push_back({e->event_class, e->code, e->severity, e->data[5]});
  e->number = static_cast<std::uint32_t>(seen->events.size());
  return 0;
}
// Returns -1 and records nothing, so a repair shows up in the tests only as an entry of its own
// through iml_log, which they look for with severity 6.
std::int32_t iml_modify(EventLogEntry*) { return -1; }
void schedule(std::uint32_t, std::uint32_t reason) { seen->shutdowns.push_back(reason); }
// Takes exactly n characters, trailing blanks included. The comparisons of padded lines and the
// column offsets in the switch tests depend on that.
void display(const char* text, std::uint32_t n, std::uint32_t) { seen->shown.emplace_back(text, n); }

constexpr std::uint8_t kA = 0xB0, kB = 0xB2;        // the supplies' addresses
constexpr unsigned kDetectA = 10, kDetectB = 11;    // their detect lines
constexpr std::uint32_t kLunvIdentity = 0x0A4C31;  // a recognised Lunvexador

// A supply record: the ROM's type 2 (with the supplies' own switch) or 5,
// polled (an interrupt group without lines starts it).
std::string supply(int id, int type, std::uint8_t address, unsigned detect) {
  // The text comes to about 340 characters. snprintf would cut a longer one without notice, so the
  // buffer has to grow with the lines below. Detect line and address go in as two hex digits: 10
  // becomes 0a, 0xB0 becomes b0.
  char t[512];
  std::snprintf(t, sizeof t,
                "[shaft power_supply]\nid = %d\ndevice = %d\nflags = 0x01\nlocation = 0x0041\nredundancy = 0x0085\n"
                "reaction = 0x0001 0x0008\nfields = 01 00\nmechanism = detect 20 02 %02x 20 00 00 00\n"
                "mechanism = interrupt 20 01 40 00\nmechanism = enable 20 01 40 00\n"
                "mechanism = extra4 22 02 %02x 00 00 00 00\nmechanism = polling 20 05 0a 00 00\n"
                "mechanism = blowout 20 06 00\n",
                id, type, detect, address);
  return t;
}

// A test adds its simulated supplies, loads the records and then polls, in that order, because
// loading already reads the supplies' configuration. After that it alters a supply with change(),
// polls again and compares the driver's table, its status codes and the log.
class LunvSupplies : public ::testing::Test {
 protected:
  // The hooks are in place before any records are loaded, so events raised during the start are
  // caught as well.
  LunvSupplies() {
    seen = &log;
    OSPtrs.ImlLog = iml_log;
    OSPtrs.ImlModify = iml_modify;
    OSPtrs.ScheduleOSShutdown = schedule;
    OSPtrs.DisplayText = display;
  }
  ~LunvSupplies() override {
    OSPtrs.DisplayText = nullptr;
    seen = nullptr;
  }

  // Puts the supply on the bus and raises its detect line; the driver takes a supply as present by
  // that line, not by its answers.
  void add(std::uint8_t address, unsigned detect, bool tressal, std::uint32_t identity, std::uint8_t major,
           std::uint8_t minor) {
    model.add_iic_device(address, torvex::sim::health::make_lunv(tressal, identity, major, minor));
    model.set_gpi(detect, true);
  }
  // Two supplies: A a recognised Lunvexador of 6.22 (record 0, type 2), B an
  // unknown Tressal of 6.21 read whole (record 1, type 5).
  void two(const std::string& extra = "") {
    add(kA, kDetectA, false, kLunvIdentity, 6, 22);
    add(kB, kDetectB, true, 0x123456, 6, 21);
    load(supply(1, 2, kA, kDetectA) + supply(2, 5, kB, kDetectB) + extra);
  }
  // Changes to a supply's memory that the start should see must be made before this call. The
  // assertion leaves only this function on failure, not the calling test.
  void load(const std::string& sections) {
    bool parsed = false;
    polled = testing::start_polled(a, sections, HandlerReadStatusLunvPS, &parsed);
    ASSERT_TRUE(parsed) << k.kern_log();
  }
  // One dispatch pass of the first supply's entry: it reads, processes and
  // sets every supply.
  void poll() {
    // The entry is needed by index below, so an empty list ends the pass here. The dispatch record
    // and the work buffer are new for each pass, so nothing in them carries over from the pass
    // before.
    ASSERT_FALSE(polled.empty());
    FtrDispatchRecord r;
    r.entry = polled[0];
    r.data = &a;
    a.work = FtrWorkBuffer();
    r.work = &a.work;
    FtrRunPass(&r, NEW_FTR_STATE);
  }
  // Alters the simulated supply only. The driver's table and status codes follow at the next poll,
  // which is why the tests poll between a change and its checks.
  void change(std::uint8_t address, const std::vector<std::string>& words) {
    model.iic_device(address, [&](IicDevice& d) { EXPECT_EQ(torvex::sim::health::lunv_change(d, words), ""); });
  }
  // Hands out a copy, so a result held across a poll shows the old state; call it again to see
  // what the driver has written since.
  IicDevice device(std::uint8_t address) {
    IicDevice out;
    model.iic_device(address, [&](IicDevice& d) { out = d; });
    return out;
  }
  // Offset of power record n in the driver's table. n counts records from 0 while the ids in the
  // records start at 1: supply B is id 2 but record 1.
  std::size_t r(int n) const { return kDtPowerRecords + static_cast<std::size_t>(n) * kDtPowerRecordSize; }
  std::uint32_t u32(int n, std::size_t at) const { return a.table.u32(r(n) + at); }
  // Offset of output j within a power record, so it is added to r(n) or passed to u32. Blocks are
  // 46 bytes: out(0) is 193, out(1) is 239, and a fourth would end at 377, where the sensor's
  // fields begin. Within a block the tests read presence at +0, nominal value at +1, measured
  // value at +5, rating at +25, the out-of-range mark at +29 and the limits at +30 and +34.
  std::size_t out(unsigned j) const { return 193 + 46 * j; }
  // Events of class 11 with this code logged from `from` on.
  int count(std::uint16_t code, std::size_t from = 0, int severity = -1) const {
    // A negative severity matches every entry. The tests pass 9 for a loss and 6 for its repair,
    // since both carry the same code.
    int n = 0;
    for (std::size_t k = from; k < log.events.size(); ++k)
      if (log.events[k].cls == 11 && log.events[k].code == code && (severity < 0 || log.events[k].severity == severity))
        ++n;
    return n;
  }
  std::string events() const {
    std::string out;
    for (const Logged& e : log.events)
      out += "class " + std::to_string(e.cls) + " code " + std::to_string(e.code) + " severity " +
             std::to_string(e.severity) + " data5 " + std::to_string(e.data5) + "\n";
    return out;
  }
  // The kdt 156 block of supply `id`.
  std::vector<std::uint8_t> kdt156(std::uint8_t id) {
    // The id goes in byte 8 and the block length, 136, in byte 2. The block starts at byte 2 of
    // the reply, so b[17] in a test is reply[19].
    std::uint8_t request[10] = {156, 0, 136, 0, 0, 0, 0, 0, id, 0};
    std::vector<std::uint8_t> reply(140);
    EXPECT_EQ(DtAcquireBuffer(&a, request, sizeof request, reply.data(), reply.size()), 0);
    return std::vector<std::uint8_t>(reply.begin() + 2, reply.begin() + 138);
  }

  // Must stay ahead of k, a and model: they are references into it, and members are initialised in
  // the order of their declaration.
  testing::BusKernel bus;
  testing::ImageKernel& k = bus.k;
  AsmData& a = bus.a;
  torvex::sim::health::AsicModel& model = bus.model;
  Seen log;
  std::vector<FtrEntry*> polled;
};

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is widened before its shift because a value of 0x80 or more would reach the sign
  // bit of an int. Example: the bytes 00 17 11 00 give 0x00111700, which is 1120000.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST_F(LunvSupplies, StartReadsTheConfigurationAndThePollTheReadings) {
  two();
  ASSERT_EQ(polled.size(), 2u);
  poll();
  poll();
  for (int n : {0, 1}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(a.table.u8(r(n) + 16), 1) << "answering";
    EXPECT_EQ(a.table.u8(r(n) + 17), 2) << "line entries";
    EXPECT_EQ(a.table.u8(r(n) + 18), 3) << "outputs";
    EXPECT_EQ(a.table.u8(r(n) + 19), 1) << "temperature sensors";
    EXPECT_EQ(a.table.u8(r(n) + 20), 1) << "fans";
    EXPECT_NEAR(u32(n, 22), 230000.0, 2000.0) << "the line";
    EXPECT_EQ(u32(n, out(0) + 1), 3300u);
    EXPECT_EQ(u32(n, out(0) + 5), 3300u) << "output 1 measured";
    // 2 % of 3300 is 66, so the limits are 3300 - 66 = 3234 and 3300 + 66 = 3366.
    EXPECT_EQ(u32(n, out(0) + 30), 3234u) << "its limits: 2 %";
    EXPECT_EQ(u32(n, out(0) + 34), 3366u);
    EXPECT_EQ(a.table.u8(r(n) + 377), 1);
    EXPECT_NEAR(a.table.u8(r(n) + 378), 30, 1) << "its sensor";
    EXPECT_EQ(a.table.u8(r(n) + 379), 35);
    EXPECT_EQ(a.supply_status[n], 0u);
  }
  EXPECT_EQ(u32(0, 26), 720000u) << "a Lunvexador at 230 V";
  EXPECT_EQ(u32(1, 26), 1120000u) << "a Tressal at 230 V";
  EXPECT_EQ(u32(0, out(0) + 25), 37u) << "the built-in image's ratings";
  EXPECT_EQ(u32(1, out(0) + 25), 100u) << "the supply's own memory";
  EXPECT_EQ(a.table.u8(r(0) + 155), 6);
  EXPECT_EQ(a.table.u8(r(0) + 156), 22);
  char text[11] = {};
  // Ten characters are read into eleven zeroed bytes, so the text stays terminated for the
  // comparison.
  a.table.read(r(1) + 120, reinterpret_cast<std::uint8_t*>(text), 10);
  EXPECT_STREQ(text, "169125-001") << "the older part number corrected";
  a.table.read(r(1) + 88, reinterpret_cast<std::uint8_t*>(text), 10);
  EXPECT_EQ(std::string(text, 10), "TR1120-Q2B");
  EXPECT_EQ(a.table.u8(r(1) + 152), 1) << "the kind-14 record";
  EXPECT_EQ(a.table.u8(kDtPowerHeader + 2), 2) << "both alive";
  EXPECT_EQ(a.table.u8(kDtPowerHeader + 3), 1) << "and redundant at no load";
  EXPECT_TRUE(log.events.empty()) << events();
  EXPECT_EQ(k.kern_log().find("is recommended"), std::string::npos) << "6.21 and 6.22 draw no message";
  // The supplies were told their configuration was read, and kept quiet.
  const auto general = device(kA).lunv.general;
  EXPECT_NE(std::find(general.begin(), general.end(), lv::kCmdConfigured), general.end());
  EXPECT_NE(std::find(general.begin(), general.end(), lv::kCmdQuiet), general.end()) << "record 0 is intelligent";
  // kdt 156: line voltage, capacity, power, texts and firmware.
  const auto b = kdt156(2);
  EXPECT_EQ(le32(b, 1), u32(1, 22));
  EXPECT_EQ(le32(b, 5), 1120000u);
  EXPECT_EQ(le32(b, 9), u32(1, 30));
  EXPECT_EQ(std::string(b.begin() + 67, b.begin() + 74), "TR1120-");
  EXPECT_EQ(std::string(b.begin() + 99, b.begin() + 109), "169125-001");
  EXPECT_EQ(b[134], 6);
  EXPECT_EQ(b[135], 21);
}

TEST_F(LunvSupplies, OldFirmwareDrawsTheRecommendation) {
  // One minor step below the recommended 6.21. The message is looked for before the first poll
  // because the start itself draws it.
  add(kA, kDetectA, false, kLunvIdentity, 6, 20);
  load(supply(1, 5, kA, kDetectA));
  EXPECT_NE(k.kern_log().find("Power supply 1 revision is 6.20, 6.21 is recommended."), std::string::npos)
      << k.kern_log() << "|" << a.table.u8(r(0)) << a.table.u8(r(0)+3);
  poll();
  EXPECT_EQ(u32(0, out(0) + 25), 37u) << "read whole: its own memory";
}

TEST_F(LunvSupplies, UnreadableConfigurationIsStatus13AndAFailure) {
  add(kA, kDetectA, false, kLunvIdentity, 6, 22);
  add(kB, kDetectB, true, 0x123456, 6, 21);
  // B's configuration record claims more bytes than its memory holds.
  model.iic_device(kB, [](IicDevice& d) { d.lunv.memory[lv::kConfigRecordAt + 1] = 200; });
  load(supply(1, 2, kA, kDetectA) + supply(2, 5, kB, kDetectB));
  // The start already sets the status code; the event and the failed bit are checked only after
  // polls. Bit 1 of the word at offset 1 means failed, bit 0 present.
  EXPECT_EQ(a.supply_status[1], 13u);
  poll();
  poll();
  EXPECT_EQ(count(1), 1) << "a device 65 failure" << events();
  EXPECT_EQ(log.events.empty() ? 0 : log.events[0].data5, 13) << "carrying status 13";
  EXPECT_EQ(a.table.u16(r(1) + 1) & 2, 2) << "failed";
  EXPECT_EQ(a.table.u8(r(1) + 18), 0) << "no outputs taken from it";
  EXPECT_EQ(a.table.u8(r(0) + 16), 1) << "the other supply is read as before";
  poll();
  EXPECT_EQ(count(1), 1) << "reported once";
}

// Record 0 is here a plain supply with nothing but a detect line, so the one at kA becomes record
// 1. It is still polled and answers, yet must not get the quiet command.
TEST_F(LunvSupplies, QuietingNeedsAnIntelligentRecordZero) {
  add(kA, kDetectA, false, kLunvIdentity, 6, 22);
  load("[shaft power_supply]\nid = 1\ndevice = 1\nmechanism = detect 20 02 05 20 00 00 00\n" +
       supply(2, 5, kA, kDetectA));
  poll();
  EXPECT_EQ(a.table.u8(r(1) + 16), 1) << "the supply answers";
  const auto general = device(kA).lunv.general;
  EXPECT_EQ(std::find(general.begin(), general.end(), lv::kCmdQuiet), general.end());
}

TEST_F(LunvSupplies, InputPowerLostAndBack) {
  two();
  poll();
  poll();
  // Marks the end of the log so far, so that the counts below cover only what the loss and the
  // return of the input power add.
  const std::size_t from = log.events.size();
  change(kB, {"ac", "lose"});  // silent, still in its bay, no bus errors
  poll();
  EXPECT_EQ(count(8, from), 1) << "device 68: the power input";
  EXPECT_EQ(a.supply_status[1], 5u);
  EXPECT_EQ(u32(1, 22), 0u) << "readings cleared";
  EXPECT_EQ(u32(1, 26), 0u);
  EXPECT_EQ(u32(1, 30), 0u);
  EXPECT_EQ(a.table.u8(r(1) + out(0)), 0) << "outputs absent";
  EXPECT_EQ(a.table.u8(r(1) + 377), 0);
  EXPECT_EQ(a.table.u8(kDtPowerHeader + 3), 0) << "one supply left: not redundant";
  EXPECT_EQ(count(6, from, 9), 1) << "the lost redundancy";
  poll();
  EXPECT_EQ(count(8, from), 1) << "reported once";
  change(kB, {"ac", "restore"});
  poll();
  poll();
  EXPECT_EQ(count(8, from, 6), 1) << "the repair";
  EXPECT_EQ(a.supply_status[1], 0u);
  EXPECT_EQ(a.table.u8(r(1) + out(0)), 1);
  EXPECT_NE(u32(1, 26), 0u) << "its capacity read again";
  EXPECT_EQ(a.table.u8(kDtPowerHeader + 3), 1);
  EXPECT_EQ(count(6, from, 6), 1) << "redundant again";
}

TEST_F(LunvSupplies, StatusBytesOfFFAreNotTaken) {
  two();
  poll();
  // The words after "status" are the bytes S0 to S7. S1 would give code 1, but the 255 in S7 makes
  // the driver drop the whole set, S1 included. The same set with a 0 in S7 is taken further down.
  change(kA, {"raw", "status", "0", "1", "0", "0", "0", "0", "0", "255"});
  poll();
  EXPECT_EQ(a.lunv[0].s[1], 0) << "the stored bytes stay";
  EXPECT_EQ(a.supply_status[0], 0u);
  EXPECT_TRUE(log.events.empty());
  change(kA, {"raw", "status", "0", "1", "0", "0", "0", "0", "0", "0"});
  poll();
  EXPECT_EQ(a.supply_status[0], 1u);
  EXPECT_EQ(count(1), 1) << "device 65 failure";
  EXPECT_EQ(log.events[0].data5, 1) << "with its status code" << events();
  EXPECT_EQ(a.table.u16(r(0) + 1) & 2, 2) << "failed";
  EXPECT_EQ(a.table.u8(kDtPowerHeader + 3), 0) << "a reported supply is not alive";
  const auto b = kdt156(1);
  EXPECT_EQ(b[17], 9) << "the severity of its last event";
  EXPECT_EQ(b[22], 1) << "its status code";
}

TEST_F(LunvSupplies, OverloadReportsTheVoltsOfTheOutput) {
  two();
  poll();
  // 900 W is above the 720000 (720 W) read as this supply's capacity at 230 V.
  change(kA, {"load", "900"});
  poll();
  EXPECT_EQ(a.supply_status[0], 240u);
  ASSERT_EQ(count(9), 1) << "device 69";
  // Searched by code because the overload may log other events beside it. The assertion before
  // this guarantees a match, so the iterator can be dereferenced.
  const auto e69 = std::find_if(log.events.begin(), log.events.end(), [](const Logged& e) { return e.code == 9; });
  EXPECT_EQ(e69->data5, 3) << "3.3 V in whole volts";
  EXPECT_EQ(a.table.u8(r(0) + out(0) + 29), 1) << "output 1 out of range";
  poll();
  EXPECT_EQ(a.supply_status[0], 240u) << "still 240";
  EXPECT_EQ(count(9), 1);
}

TEST_F(LunvSupplies, InsertionAndRemoval) {
  two();
  poll();
  poll();
  // Line and bus are separate in the model: the cleared line tells the driver that the bay is
  // empty, "remove" silences the supply. Silent with the line still up, it would count as a supply
  // that lost its input power, event 8.
  model.set_gpi(kDetectB, false);
  change(kB, {"remove"});
  poll();
  poll();
  EXPECT_EQ(count(4), 1) << "removed";
  EXPECT_EQ(a.table.u16(r(1) + 1) & 1, 0);
  EXPECT_EQ(a.table.u8(r(1) + 16), 0) << "no longer answering";
  EXPECT_EQ(count(6, 0, 9), 1) << "redundancy lost";
  EXPECT_EQ(count(8), 0) << "a pulled supply has not lost its input power";
  model.set_gpi(kDetectB, true);
  change(kB, {"insert"});
  poll();
  poll();
  EXPECT_EQ(count(5), 1) << "inserted" << events();
  EXPECT_EQ(a.table.u16(r(1) + 1) & 1, 1);
  EXPECT_EQ(a.table.u8(r(1) + 16), 1);
  EXPECT_NE(u32(1, 26), 0u);
  EXPECT_EQ(count(6, 0, 6), 1) << "redundancy regained";
  EXPECT_EQ(count(8), 0) << "nor has an inserted one";
}

TEST_F(LunvSupplies, LoadRedundancyLostAndRegainedAfterAPresenceChange) {
  two();
  poll();
  poll();
  ASSERT_EQ(a.table.u8(kDtPowerHeader + 3), 1);
  // 400 W each is within what A can carry, so neither supply reports an overload; the sum of 800 W
  // is above A's 720 W, so the pair can't spare B.
  change(kA, {"load", "400"});
  change(kB, {"load", "400"});
  poll();
  EXPECT_EQ(a.table.u8(kDtPowerHeader + 3), 0) << "800 W is more than either supply carries";
  EXPECT_EQ(count(6, 0, 9), 1);
  EXPECT_EQ(a.supply_status[0], 0u) << "no supply overloaded";
  change(kA, {"load", "100"});
  change(kB, {"load", "100"});
  poll();
  EXPECT_EQ(count(6, 0, 6), 0) << "a loss by the load waits for a presence change";
  model.set_gpi(kDetectB, false);
  change(kB, {"remove"});
  poll();
  model.set_gpi(kDetectB, true);
  change(kB, {"insert"});
  poll();
  poll();
  EXPECT_EQ(a.table.u8(kDtPowerHeader + 3), 1);
  EXPECT_EQ(count(6, 0, 6), 1) << "the repair after it";
}

// Pulled and put back between two polls, the supply never went silent: the
// presence change alone releases the loss the load held, and its repair is
// reported once.
TEST_F(LunvSupplies, LoadRedundancyRegainedAfterAQuickReseat) {
  two();
  poll();
  poll();
  change(kA, {"load", "400"});
  change(kB, {"load", "400"});
  poll();
  ASSERT_EQ(count(6, 0, 9), 1) << events();
  change(kA, {"load", "100"});
  change(kB, {"load", "100"});
  poll();
  // Table and log part ways here: the header byte follows the load at once, while the repair event
  // is held back until a presence change.
  ASSERT_EQ(a.table.u8(kDtPowerHeader + 3), 1) << "redundant by the load, the loss still held";
  ASSERT_EQ(count(6, 0, 6), 0);
  model.set_gpi(kDetectB, false);  // out of its bay, still answering in this poll
  poll();
  EXPECT_EQ(count(4), 1) << "its removal";
  model.set_gpi(kDetectB, true);
  poll();
  poll();
  EXPECT_EQ(count(5), 1) << "its insertion";
  EXPECT_EQ(a.table.u8(kDtPowerHeader + 3), 1);
  EXPECT_EQ(count(6, 0, 6), 1) << "the repair\n" << events();
  poll();
  EXPECT_EQ(count(6, 0, 6), 1) << "reported once";
}

TEST_F(LunvSupplies, InputPowerCodeComesFirstInItsPass) {
  two();
  poll();
  // A: S1 bit 0 with S3 bit 0 (code 4, input power); B: S1 bit 0 (code 1).
  change(kA, {"raw", "status", "0", "1", "0", "1"});
  change(kB, {"raw", "status", "0", "1"});
  poll();
  EXPECT_EQ(a.supply_status[0], 4u);
  EXPECT_EQ(count(8), 1) << "the input-power event";
  EXPECT_EQ(count(1), 0) << "alone in its pass";
  poll();
  EXPECT_EQ(count(1), 1) << "the other follows";
  // Both polls since the change found the bit set, hence 2.
  EXPECT_EQ(a.table.u32(r(0) + 76), 2u) << "S3 bit 0 counted once per poll";
}

// The raw values are bit masks: irq 64 is bit 6 of I0, 16 is bit 4 of S2, 4 is bit 2 of S1. The
// first poll logs only B's failure and leaves 241 standing for A; the second logs A's and clears
// the code.
TEST_F(LunvSupplies, CodesOfTheSecondGroupAreReportedAlone) {
  two();
  poll();
  // A: I0 bit 6 with an S2 high bit (241); B: S1 bit 2 (code 6).
  change(kA, {"raw", "status", "0", "0", "16"});
  change(kA, {"raw", "irq", "64"});
  change(kB, {"raw", "status", "0", "4"});
  poll();
  EXPECT_EQ(count(1), 1) << "B's failure";
  EXPECT_EQ(a.supply_status[0], 241u) << "A waits";
  change(kA, {"raw", "irq", "64"});
  poll();
  EXPECT_EQ(count(1), 2) << "then A's, alone";
  EXPECT_EQ(a.supply_status[0], 0u) << "and its code reads 0";
}

TEST_F(LunvSupplies, SettingsAndTheFanSpeed) {
  two();
  poll();
  const IicDevice d = device(kA);
  // The mask is held low byte first, so 0x07FF reads as 0xFF and 0x07, and 0x0088 further down as
  // 0x88 and 0x00.
  EXPECT_EQ(d.lunv.mask[0], 0xFF) << "interrupt sources on: 0x07FF";
  EXPECT_EQ(d.lunv.mask[1], 0x07);
  EXPECT_GE(d.lunv.levels[0], 90) << "current levels written";
  EXPECT_EQ(d.lunv.duty, 0x80) << "the saved duty cycle";
  EXPECT_EQ(d.lunv.delay, 0) << "switch mode 1 with countdown 0: delay 0";
  a.blowout.active = 1;
  poll();
  EXPECT_EQ(device(kA).lunv.duty, 254);
  a.blowout.active = 0;
  poll();
  EXPECT_EQ(device(kA).lunv.duty, 0x80);
  // A failure masks the supply's interrupt sources down to 0x0088.
  change(kA, {"fail"});
  poll();
  EXPECT_EQ(device(kA).lunv.mask[0], 0x88);
  EXPECT_EQ(device(kA).lunv.mask[1], 0x00);
}

TEST_F(LunvSupplies, HotSupplyRaisesTheBlowoutDemandOnce) {
  two();
  poll();
  change(kB, {"temp", "45"});
  poll();
  poll();
  EXPECT_GT(a.table.u8(r(1) + 378), 33);
  // The demand is a count, not a flag: raising it in each hot poll would leave 2 here, and the
  // single lowering at 30 could not bring it back to 0.
  EXPECT_EQ(a.blowout.count, 1u) << "raised once";
  EXPECT_TRUE(log.events.empty()) << "device 50 with flag bit 7: nothing logged" << events();
  change(kB, {"temp", "30"});
  poll();
  EXPECT_EQ(a.blowout.count, 0u) << "lowered at 33 or less";
  // The blowout entry drives the fan at 254 while the blowout is on.
  FtrEntry* blow = nullptr;
  // The blowout entries of all supplies share one handler, so the index picks out record 1, supply
  // B. Unlike the polling entry, which sets every supply, this one drives only its own fan.
  for (FtrEntry* e = a.asic.blowout_list; e != nullptr; e = e->next)
    if (e->Blowout == HandlerBlowoutLunvPS && e->index == 1) blow = e;
  ASSERT_NE(blow, nullptr);
  a.blowout.active = 1;
  FtrDispatchRecord d;
  d.entry = blow;
  d.data = &a;
  d.work = &a.work;
  FtrRunPass(&d, BLOWOUT_NEW_FTR_STATE);
  EXPECT_EQ(device(kB).lunv.duty, 254);
  EXPECT_EQ(device(kA).lunv.duty, 0x80) << "each supply's own entry";
}

// ---- the power switch ----

TEST_F(LunvSupplies, SwitchShutdownCountdownAndAbort) {
  two();
  poll();
  // Mode at +1 and countdown at +5 of the switch entry have to be set before the switch goes off,
  // because the poll that finds it off acts on them at once.
  a.table.set_u32(kDtPowerSwitchEntry + 1, 3);  // mode 3: shutdown after a countdown
  a.table.set_u32(kDtPowerSwitchEntry + 5, 2);
  change(kA, {"switch", "off"});
  poll();
  // Comparing the whole list also proves that just one request was made.
  ASSERT_EQ(log.shutdowns, std::vector<std::uint32_t>{133});
  EXPECT_EQ(device(kA).lunv.delay, 180);
  ASSERT_GE(log.shown.size(), 4u);
  EXPECT_EQ(log.shown[0].substr(0, 22), "Power switch  pressed.");
  // The text under test starts at column 42. substr throws if the line is shorter than that, so a
  // changed layout fails here too.
  EXPECT_EQ(log.shown[1].substr(42), "Shutdown   2 ");
  EXPECT_EQ(log.shown[2].substr(42), "Shutdown   1 ");
  // A switch that stays off asks for nothing more (a second request would
  // restart the shutdown's delay).
  poll();
  EXPECT_EQ(log.shutdowns, std::vector<std::uint32_t>{133});
  // Returned during the countdown: aborted, no request.
  change(kA, {"switch", "on"});
  poll();
  // Assigns into the same object, so the hooks' pointer to it stays valid.
  log = Seen();
  a.table.set_u32(kDtPowerSwitchEntry + 1, 1);
  a.table.set_u32(kDtPowerSwitchEntry + 5, 3);
  // The stored byte says off while the simulated switch is already back on, as if it had been
  // returned during the countdown. The policy is called directly because a poll would first read
  // the byte afresh and find nothing to do.
  a.lunv[0].s[7] = 1;
  ASSERT_EQ(LunvProcessPowerSwitch(&a, 0), 0);
  EXPECT_TRUE(log.shutdowns.empty());
  EXPECT_NE(std::find(log.shown.begin(), log.shown.end(),
                      "Power off has been aborted.                            "),
            log.shown.end());
  const auto general = device(kA).lunv.general;
  EXPECT_EQ(std::find(general.begin(), general.end(), lv::kCmdAllOff), general.end());
}

// The countdown holds the event loop for all its steps (and restarts in
// full after an abort): each wait reloads a running recovery timer as a poll
// would, so a countdown longer than the timer's timeout does not let it run out.
TEST_F(LunvSupplies, SwitchCountdownKeepsTheRecoveryTimerAlive) {
  two();
  poll();
  HealthItem& timer = a.records[kClassAsr][0].item;
  timer.slot[kSlotEnable].b[0] = kKindAsic;  // driven through the ASIC
  timer.slot[kSlotEnable].b[1] = 1;
  timer.slot[kSlotEnable].b[7] = 0x40;
  a.table.set_u8(kDtAsrRecord + 3, 7);  // configured, initialised, enabled
  a.asr.ticks = 937;                    // two minutes
  struct Case {
    std::uint32_t mode, countdown;
    // One reload for each step of the countdown is the least that is accepted; the wait itself may
    // make more.
    std::uint64_t reloads;  // at least
  } cases[] = {{3, 6, 6}, {1, 4, 4}};
  for (const Case& c : cases) {
    log = Seen();
    a.table.set_u32(kDtPowerSwitchEntry + 1, c.mode);
    a.table.set_u32(kDtPowerSwitchEntry + 5, c.countdown);
    a.lunv[0].s[7] = 1;
    // Clears what the earlier call may have left behind, so that each case is treated as a first
    // press.
    a.lunv_shared.in_switch_policy = 0;
    a.lunv[0].switch_acted = 0;
    change(kA, {"switch", "off"});
    // Taken right before the call, so the difference counts only the reloads made during the
    // countdown.
    const std::uint64_t before = model.timer().starts;
    ASSERT_EQ(LunvProcessPowerSwitch(&a, 0), 0);
    EXPECT_GE(model.timer().starts - before, c.reloads) << "mode " << c.mode;
    EXPECT_EQ(model.timer().reload, 937) << "with its current ticks";
    change(kA, {"switch", "on"});
  }
  // A timer that is not running is left alone.
  a.table.set_u8(kDtAsrRecord + 3, 3);
  a.lunv[0].switch_acted = 0;
  // The countdown of 4 from the last case still stands, so the waits run as before; with the
  // enabled bit gone (3 instead of 7) none of them may start the timer.
  a.table.set_u32(kDtPowerSwitchEntry + 1, 3);
  change(kA, {"switch", "off"});
  const std::uint64_t before = model.timer().starts;
  ASSERT_EQ(LunvProcessPowerSwitch(&a, 0), 0);
  EXPECT_EQ(model.timer().starts, before);
}

TEST_F(LunvSupplies, SwitchPowerOffSendsTheGeneralCall) {
  two();
  poll();
  // Mode 1 switches the supplies off themselves, so no shutdown is asked of the OS. Only A's
  // switch is turned, yet B has to go off as well.
  a.table.set_u32(kDtPowerSwitchEntry + 1, 1);
  a.table.set_u32(kDtPowerSwitchEntry + 5, 3);
  change(kA, {"switch", "off"});
  poll();
  for (std::uint8_t addr : {kA, kB}) {
    const auto g = device(addr).lunv.general;
    EXPECT_NE(std::find(g.begin(), g.end(), lv::kCmdAllOff), g.end()) << "every supply took command 4";
    EXPECT_TRUE(device(addr).lunv.off);
    EXPECT_EQ(device(addr).lunv.off_delay, 2) << "the delay 2 before it";
    EXPECT_EQ(device(addr).lunv.delay, 6) << "then the pass's settings: twice the countdown";
  }
  EXPECT_TRUE(log.shutdowns.empty());
}

}  // namespace
}  // namespace vqxasm
