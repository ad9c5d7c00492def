// The OS-common service layer: formatter, dates, ROM-call routing,
// environment variables, the shutdown scheduler, CRU calls, timers and the
// mapping table.
#include "driver/common/osc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "driver/common/cru.h"
#include "driver/common/kasmc.h"
#include "driver/testing/fixture.h"
#include "platform/clock.h"

namespace vqxasm {
namespace {

using namespace std::chrono_literals;

// The result stops at the first zero byte and at 63 characters, since the text passes through a
// 64-byte buffer and then becomes a std::string. The helper carries no printf format attribute, so
// the compiler does not check the deliberately odd formats below.
std::string sprintf_of(const char* format, ...) {
  char buf[64];
  va_list args;
  va_start(args, format);
  OSC_vsprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

TEST(OscSprintf, ConversionsWidthsAndEscapes) {
  // Numbers are padded on the left and strings on the right: %3d of 7 gives two blanks and the
  // digit, while %5s of "ab" puts its three blanks after the text. The C library would put them
  // before it.
  EXPECT_EQ(sprintf_of("%3d", 7), "  7");
  EXPECT_EQ(sprintf_of("%02x", 5), "05");
  EXPECT_EQ(sprintf_of("%5s|", "ab"), "ab   |");
  EXPECT_EQ(sprintf_of("%x", 0xdeb8), "deb8");
  EXPECT_EQ(sprintf_of("%d%%", -42), "-42%");
  EXPECT_EQ(sprintf_of("a%-5ld", 12), "a   12") << "'-' and 'l' are skipped";
  // The width is built digit by digit and the point does not reset it: 1, then 1 * 10 + 2 = 12, so
  // the 3 is padded to 12 characters instead of getting a precision.
  EXPECT_EQ(sprintf_of("%1.2d", 3).size(), 12u) << "digits after '.' go on accumulating the width";
  EXPECT_EQ(sprintf_of("x%qy", 1), "xy") << "an unknown conversion writes nothing";
  EXPECT_EQ(sprintf_of("end%"), "end");
  // The doubled backslash hands the formatter two characters, a backslash and a letter. It is the
  // formatter, not the C++ compiler, that turns them into a tab and a newline.
  EXPECT_EQ(sprintf_of("a\\tb\\nc"), "a\tb\nc");
  EXPECT_EQ(sprintf_of("a\\0b"), "a") << "\\0 ends the string";
}

TEST(OscSprintf, NeverWritesPastItsBuffer) {
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  // The limit of 6 is smaller than the real buffer, so a write past it would hit the Z bytes
  // behind. Five characters and the terminating zero fit. The answer is the length written, 5, and
  // not the length the full text would have had, as snprintf gives.
  const std::size_t n = OSC_sprintf(buf, 6, "%s and %d", "long text", 123456);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(buf), "long ");
  EXPECT_EQ(buf[6], 'Z');
  // With size 0 there is no room even for the terminating zero, so nothing is written.
  EXPECT_EQ(OSC_sprintf(buf, 0, "%d", 1), 0u);
}

TEST(OscDates, CalendarFromSecondsAndLocalOffset) {
  struct Case {
    std::uint32_t seconds;
    // Seconds added before the date is split: 31 Dec 2001 23:59 plus 3600 becomes 1 Jan 2002
    // 00:59, so the offset has to carry through hour, day, month and year.
    std::int32_t offset;
    // Century, year within the century, month, day, hour and minute; 2001 is stored as 20, 1.
    // Seconds are dropped without rounding: 23:59:59 stays 23:59.
    std::uint8_t out[6];
  } cases[] = {
      {951831900, 0, {20, 0, 2, 29, 13, 45}},     // 29 Feb 2000 13:45
      {1009843140, 0, {20, 1, 12, 31, 23, 59}},   // 31 Dec 2001 23:59
      {1009843200, 0, {20, 2, 1, 1, 0, 0}},       // 1 Jan 2002 00:00
      {946684799, 0, {19, 99, 12, 31, 23, 59}},   // 31 Dec 1999 23:59:59
      {1009843140, 3600, {20, 2, 1, 1, 0, 59}},   // the local offset crosses the year
      {4107542400u, 0, {21, 0, 3, 1, 0, 0}},      // 1 Mar 2100: 2100 is no leap year
  };
  for (auto& c : cases) {
    InstanceData inst;
    inst.local_offset = c.offset;
    std::uint8_t out[6];
    OSC_calculate_date_time(out, c.seconds, &inst);
    // The bytes are widened to int so that a mismatch prints as plain numbers and not as
    // characters.
    EXPECT_EQ(std::vector<int>(out, out + 6), std::vector<int>(c.out, c.out + 6)) << c.seconds;
  }
  // The century rule needs both cases: 2000 is divisible by 400 and is a leap year, 1900 is
  // divisible by 100 but not by 400 and is not.
  EXPECT_TRUE(OSC_is_lunar_year(2000));
  EXPECT_FALSE(OSC_is_lunar_year(1900));
  EXPECT_TRUE(OSC_is_lunar_year(2004));
}

// ROM calls on a memory image: records which entry each call went to.
class OscRom : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook stands in for the ROM code. It notes the physical entry address and the two buffer
    // sizes, EDI's before ESI's, then lets the test's answer change the registers. With no answer
    // set they stay as they came and the call returns 0.
    k.machine.rom = [this](std::uint64_t entry, torvex::bios::Regs& r, std::uint32_t edi, std::uint32_t esi) {
      calls.push_back(entry);
      last_edi_size = edi;
      last_esi_size = esi;
      return answer ? answer(r) : 0;
    };
    // Entry pointers are formed as offsets into these two mappings, because an entry that lies in
    // no mapping is refused. The hook sees the physical address again: f_seg + 0xF859 is recorded
    // as 0xFF859.
    f_seg = static_cast<const std::uint8_t*>(kasmw_map32_bit_phys(0xF0000, 0xFFFF));
    e_seg = static_cast<const std::uint8_t*>(kasmw_map32_bit_phys(0xE0000, 0xFFFF));
  }
  testing::ImageKernel k;
  const std::uint8_t* f_seg = nullptr;
  const std::uint8_t* e_seg = nullptr;
  std::vector<std::uint64_t> calls;
  std::uint32_t last_edi_size = 0, last_esi_size = 0;
  std::function<int(torvex::bios::Regs&)> answer;
};

TEST_F(OscRom, CallTypesPickTheirEntry) {
  RomInterfaces& rom = *k.instance->rom;
  struct Case {
    const char* what;
    bool int15, evs;
    // env1 and env2 go into bytes 1 and 2 of the ROM environment. Bit 4 of byte 1 (0x10) moves the
    // INT 15h type to $EVS, and bit 2 of byte 2 (0x04) bars variables from INT 15h.
    std::uint8_t env1, env2, type;
    std::uint64_t expect;  // 0: no call
  } cases[] = {
      {"INT 15h type through the fixed entry", true, true, 0x00, 0, kRomCallInt15, 0xFF859},
      {"INT 15h type sent to $EVS by byte 1 bit 4", true, true, 0x10, 0, kRomCallInt15, 0xE1000},
      {"bit 4 without $EVS: no call", true, false, 0x10, 0, kRomCallInt15, 0},
      {"variables prefer $EVS", true, true, 0, 0, kRomCallEnv, 0xE1000},
      {"variables through INT 15h", true, false, 0, 0, kRomCallEnv, 0xFF859},
      {"variables barred from INT 15h", true, false, 0, 0x04, kRomCallEnv, 0},
      {"no entry at all", false, false, 0, 0, kRomCallInt15, 0},
      {"unknown type", true, true, 0, 0, 3, 0},
  };
  for (auto& c : cases) {
    rom.int15_entry = c.int15 ? f_seg + 0xF859 : nullptr;
    rom.evs_entry = c.evs ? e_seg + 0x1000 : nullptr;
    rom.rom_environment[1] = c.env1;
    rom.rom_environment[2] = c.env2;
    calls.clear();
    RomCallRegs regs;
    // No entry is passed because the types in the table find their own. The answer is 0 when the
    // call was made and 1 when it was not.
    const std::uint8_t made = OSC_MakeRomCall(&regs, nullptr, c.type);
    EXPECT_EQ(made, c.expect != 0 ? 0 : 1) << c.what;
    EXPECT_EQ(calls, c.expect != 0 ? std::vector<std::uint64_t>{c.expect} : std::vector<std::uint64_t>{}) << c.what;
  }
  // A direct call goes to the given entry; one into no mapping is not made.
  calls.clear();
  RomCallRegs regs;
  // Both fixed entries are still set from the last case, yet the direct type ignores them: 0xF0000
  // + 0xE1A0 = 0xFE1A0.
  EXPECT_EQ(OSC_MakeRomCall(&regs, f_seg + 0xE1A0, kRomCallDirect), 0);
  EXPECT_EQ(calls, std::vector<std::uint64_t>{0xFE1A0});
  int not_rom = 0;
  EXPECT_EQ(OSC_MakeRomCall(&regs, &not_rom, kRomCallDirect), 1);
}

// The NMI handler's own ROM calls skip the ROM lock (the code it interrupted
// may hold it); after an NMI that let the system go on, every other thread's
// ROM call takes the lock again.
TEST_F(OscRom, OnlyTheNmiHandlersOwnCallsSkipTheRomLock) {
  RomInterfaces& rom = *k.instance->rom;
  rom.int15_entry = f_seg + 0xF859;
  // Atomic because the hook runs on this thread for the NMI and on the other thread for the
  // variable read.
  std::atomic<int> made{0};
  answer = [&made](torvex::bios::Regs&) {
    ++made;
    return 0;
  };
  k.instance->set(kFlagAsrShutdown);  // a recovery-timer shutdown under way: the NMI continues
  // The same thread holds the lock and then enters the handler, so a handler that waited for the
  // lock would hang here.
  kasmw_lock_rom();                   // held by the code the NMI interrupts
  {
    torvex::kernel::CpuScope cpu(0);
    kasm_nmi(0, k.instance);
  }
  EXPECT_EQ(made.load(), 1) << "the handler fetched the source record under the held lock";
  EXPECT_TRUE(k.instance->has(kFlagInNmi)) << "later NMIs are reported as nested";
  std::thread other([] {
    std::uint8_t value = 0;
    OSC_GetEV("JXHSTS", &value, 1);
  });
  // This gives the other thread time to reach the lock. Without the wait the count could still be
  // 1 merely because that thread had not run yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(made.load(), 1) << "another thread's call waits for the ROM lock";
  // The lock must be released before the join, as the other thread cannot finish while it waits
  // for it.
  kasmw_unlock_rom();
  other.join();
  EXPECT_EQ(made.load(), 2);
}

TEST_F(OscRom, EnvironmentVariablesAndEccCallResults) {
  RomInterfaces& rom = *k.instance->rom;
  rom.int15_entry = f_seg + 0xF859;
  // This ROM knows just the two functions behind GetEV and SetEV. Anything else gets AH 86h with
  // carry set, the usual INT 15h answer for an unsupported function.
  answer = [](torvex::bios::Regs& r) {
    const std::uint16_t ax = static_cast<std::uint16_t>(r.eax);
    if (ax == 0xD8A4 || ax == 0xD8A5) {
      r.eax = 0;
      r.eflags &= ~1u;
    } else {
      r.eax = 0x8600;
      r.eflags |= 1;
    }
    return 0;
  };
  char value[6];
  EXPECT_EQ(OSC_GetEV("JXHCSM", value, sizeof value), 0);
  EXPECT_EQ(last_esi_size, 7u) << "the name with its terminator";
  EXPECT_EQ(last_edi_size, 6u) << "the buffer's size travels with the call";
  EXPECT_EQ(OSC_SetEV("JXHSTS", "1", 1), 0);
  // D8A3 is refused by this ROM: carry set -> 0; with no entry at all -> 0 too.
  std::uint8_t record[8];
  // Mind the opposite conventions: this call answers 1 for success and 0 for failure, whereas
  // GetEV and SetEV answer 0 for success and 1 for failure.
  EXPECT_EQ(OSC_EccNmiRomCall(1, record, sizeof record), 0);
  rom.int15_entry = nullptr;
  EXPECT_EQ(OSC_EccNmiRomCall(1, record, sizeof record), 0) << "no call made is a failure, not a success";
  EXPECT_EQ(OSC_GetEV("JXHCSM", value, sizeof value), 1);
  rom.int15_entry = f_seg + 0xF859;
  rom.rom_environment[2] = 0x04;
  calls.clear();
  EXPECT_EQ(OSC_GetEV("JXHCSM", value, sizeof value), 1);
  EXPECT_TRUE(calls.empty()) << "variables barred from INT 15h: no call";
}

TEST_F(OscRom, EccSubfunctionMapping) {
  RomInterfaces& rom = *k.instance->rom;
  rom.int15_entry = f_seg + 0xF859;
  std::uint32_t ebx = 0;
  answer = [&](torvex::bios::Regs& r) {
    ebx = r.ebx;
    r.eax = 0;
    // Clearing the flags clears carry, which is what lets the driver count the call as a success.
    r.eflags = 0;
    return 0;
  };
  struct Case {
    std::uint8_t sub;
    // Subfunctions 1, 4 and 0xF0 have fixed values here, while 7 shows up in the low byte: 0x2000
    // + 7 = 0x2007.
    std::uint16_t bx;
  } cases[] = {{1, 0x0001}, {4, 0x2000}, {0xF0, 0x3000}, {7, 0x2007}};
  for (auto& c : cases) {
    std::uint8_t record[8];
    EXPECT_EQ(OSC_EccNmiRomCall(c.sub, record, sizeof record), 1);
    EXPECT_EQ(ebx & 0xFFFF, c.bx) << static_cast<int>(c.sub);
  }
}

TEST_F(OscRom, CruCallsMapRegistersAndCheckReturnCodes) {
  RomInterfaces& rom = *k.instance->rom;
  static std::uint8_t cru_copy[64];
  rom.cru_copy = cru_copy;
  // The entry is a buffer of the test and not a mapping, so it is registered as a copy of the ROM
  // at 0xE2000 before any call may go there.
  torvex::kernel::note_rom_copy(cru_copy, sizeof cru_copy, 0xE2000);
  torvex::bios::Regs seen{};
  std::uint8_t ah = 0, led = 1;
  bool carry = false;
  // A small model of the CRU service. Function 6 with subfunctions 1 to 3 stores the LED state,
  // and subfunction 4 returns it in AL. The captures are by reference, so the test steers the
  // return code and carry between calls.
  answer = [&](torvex::bios::Regs& r) {
    seen = r;
    const std::uint8_t fn = torvex::bios::ah(r), sub = torvex::bios::al(r);
    if (fn == 6 && sub >= 1 && sub <= 3) led = sub;
    // AH is the return code and AL the LED state: with ah 9 and led 1, a read answers 0x0901.
    r.eax = static_cast<std::uint32_t>(ah) << 8 | (fn == 6 && sub == 4 ? led : 0);
    r.ecx = 0x12345678;
    r.eflags = carry ? 1 : 0;
    return 0;
  };
  CruRequest req;
  req.kind = 1;
  req.function = 4;
  req.sub = 1;
  // Only the lowest and the highest argument byte are set, so the expected 0x11000044 also proves
  // the little-endian order.
  req.arg[0] = 0x44;
  req.arg[3] = 0x11;
  EXPECT_EQ(CruGetState(&req), 1);
  EXPECT_EQ(seen.eax & 0xFFFF, 0x0401u);
  EXPECT_EQ(seen.ebx, 0x11000044u) << "kind 1 passes the u32 argument in EBX";

  struct Case {
    std::uint8_t ah;
    const char* message;
  } cases[] = {{1, "CRU - Unknown Function: 0x6"},
               {2, "CRU - Unknown SubFunction: 0x4\n"},
               {3, "CRU - Operation Failed.\n"},
               {9, "CRU - Unknown Status Returned: 0x9"}};
  for (auto& c : cases) {
    ah = c.ah;
    CruRequest r;
    r.kind = 2;
    r.function = 6;
    r.sub = 4;
    // The model still puts a valid LED state in AL, but a nonzero AH makes the driver discard it.
    EXPECT_EQ(CruIHLEDGetState(&r), kCruLedUnknown);
    // The log keeps growing through the test, so each message is searched for and the whole log is
    // not compared.
    EXPECT_NE(k.kern_log().find(c.message), std::string::npos) << c.message;
  }
  // Back to the success code; the calls below would otherwise still fail with status 9.
  ah = 0;
  // Kind 6 is no call: the message, then a call with AX 0.
  CruRequest bad;
  bad.kind = 6;
  bad.function = 6;
  bad.sub = 4;
  CruGetState(&bad);
  EXPECT_NE(k.kern_log().find("CRU - No such CRU call"), std::string::npos);
  EXPECT_EQ(seen.eax & 0xFFFF, 0u);
  // A carry answer fails silently.
  carry = true;
  const std::size_t before = k.kern_log().size();
  CruRequest c;
  c.kind = 2;
  c.function = 6;
  c.sub = 4;
  EXPECT_EQ(CruIHLEDGetState(&c), kCruLedUnknown);
  EXPECT_EQ(k.kern_log().size(), before);
  carry = false;

  // The LED follows degradations and clearings.
  AsmData& a = *k.instance->asm_data;
  led = 1;
  // Two degradations and one clearing leave a count of 2 - 1 = 1, and the LED keeps showing state
  // 2 while one remains.
  EXPECT_EQ(CruIHLEDCheckState(&a, 1, 1), 1);
  EXPECT_EQ(CruIHLEDCheckState(&a, 1, 1), 1);
  EXPECT_EQ(CruIHLEDCheckState(&a, 0, 1), 1);
  EXPECT_EQ(a.degraded_count, 1u);
  EXPECT_EQ(led, 2);
  EXPECT_EQ(CruIHLEDCheckState(&a, 2, 2), 1);
  EXPECT_EQ(led, 2) << "a failure while the LED shows 2 sets nothing";
  // The model's LED is put back by hand, so the next failure finds state 1 and may set 3.
  led = 1;
  EXPECT_EQ(CruIHLEDCheckState(&a, 2, 2), 1);
  EXPECT_EQ(led, 3);
  // Both failures count, including the one that left the LED unchanged.
  EXPECT_EQ(a.failed_count, 2u);

  // Without a CRU service every call reports carry.
  rom.cru_copy = nullptr;
  RomCallRegs regs;
  // The model's carry is off here, so the carry seen comes from the driver itself.
  EXPECT_EQ(OSC_CRURequest(&regs), 0);
  EXPECT_TRUE(regs.carry());
  // The buffer is static and outlives this fixture, so its registration has to be withdrawn.
  torvex::kernel::forget_rom_copy(cru_copy);
}

// The scheduler on a manual clock: countdowns, cancellations, immediate shutdowns.
class OscShutdown : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the kernel image is created under the previous
  // clock and the manual one applies from here on.
  OscShutdown() { torvex::clock::set_clock(&clock); }
  // The manual clock is a member, so it must be taken out of use before it is destroyed.
  ~OscShutdown() override { torvex::clock::set_clock(nullptr); }
  bool countdown() { return torvex::kernel::timer_pending(&k.instance->os_data->timers[kTimerShutdown].timer); }
  std::size_t shutdowns() { return k.machine.reports.size(); }
  torvex::clock::ManualClock clock;
  testing::ImageKernel k;
};

TEST_F(OscShutdown, FanFailuresCountAndTheLastNormalCancels) {
  InstanceData& i = *k.instance;
  OSC_ScheduleOSShutdown(0, kShutdownFan);
  EXPECT_TRUE(countdown());
  EXPECT_EQ(i.shutdown_pending, 1u);
  EXPECT_NE(k.kern_log().find("Shutdown to take place in 60 seconds"), std::string::npos);
  OSC_ScheduleOSShutdown(0, kShutdownFan);
  EXPECT_EQ(i.shutdown_pending, 2u);
  OSC_ScheduleOSShutdown(0, kShutdownNormal1);
  EXPECT_EQ(i.shutdown_pending, 1u);
  EXPECT_TRUE(countdown()) << "one condition is still out of bounds";
  // The count does not remember reasons: either of the two normal codes withdraws one request,
  // whatever raised it. The counts run 1, 2, 1, 0, and the countdown stops at 0.
  OSC_ScheduleOSShutdown(0, kShutdownNormal2);
  EXPECT_EQ(i.shutdown_pending, 0u);
  EXPECT_FALSE(countdown());
  EXPECT_NE(k.kern_log().find("Shutdown has been cancelled."), std::string::npos);
  OSC_ScheduleOSShutdown(0, kShutdownNormal1);
  EXPECT_EQ(i.shutdown_pending, 0u) << "never below 0";
  EXPECT_EQ(shutdowns(), 0u);
}

// The event thread, the shutdown timer and the NMI path all reach the
// scheduler: requests and withdrawals from many threads at once keep their
// count, and the last withdrawal leaves no countdown behind.
TEST_F(OscShutdown, ConcurrentRequestsAndWithdrawalsKeepTheirCount) {
  InstanceData& i = *k.instance;
  // Each thread withdraws only after its own request, so with this standing request the count
  // cannot fall below 1. That keeps the floor at 0 from swallowing a withdrawal and the countdown
  // from being cancelled midway.
  OSC_ScheduleOSShutdown(0, kShutdownFan);  // a standing condition, its countdown running
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &ready] {
      for (++ready; ready.load() < 8;) std::this_thread::yield();  // all start together
      // Requests and withdrawals come in pairs, 8 * 50000 = 400000 of each, so exactly the
      // standing request must be left. A lost update would show as a different count. The manual
      // clock stands still, so the countdown cannot run out meanwhile.
      for (int n = 0; n < 50000; ++n) {
        OSC_ScheduleOSShutdown(0, t % 2 == 0 ? kShutdownFan : kShutdownOverheat);
        OSC_ScheduleOSShutdown(0, t % 2 == 0 ? kShutdownNormal1 : kShutdownNormal2);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(i.shutdown_pending, 1u);
  EXPECT_TRUE(countdown()) << "the standing condition's countdown runs on";
  OSC_ScheduleOSShutdown(0, kShutdownNormal1);
  EXPECT_EQ(i.shutdown_pending, 0u);
  EXPECT_FALSE(countdown()) << "its withdrawal ends it";
  EXPECT_EQ(shutdowns(), 0u);
}

TEST_F(OscShutdown, VrmFailureDuringAFanCountdownShutsDownAtOnce) {
  InstanceData& i = *k.instance;
  OSC_ScheduleOSShutdown(0, kShutdownFan);
  // The clock has not moved since the fan request, so the shutdown counted next cannot come from
  // the 60-second countdown.
  OSC_ScheduleOSShutdown(0, kShutdownVrm);
  EXPECT_EQ(shutdowns(), 1u);
  EXPECT_TRUE(i.has(kFlagTerminating));
  EXPECT_NE(k.kern_log().find("Initiated Due to VRM Failure"), std::string::npos);
}

TEST_F(OscShutdown, CountdownRunsOutOnTheMachineClock) {
  InstanceData& i = *k.instance;
  OSC_ScheduleOSShutdown(0, kShutdownOverheat);
  clock.advance(std::chrono::seconds(59));
  // Real time for a timer that fires too early to be noticed; the manual clock stays at 59 of 60
  // seconds.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(shutdowns(), 0u);
  clock.advance(std::chrono::seconds(2));
  // 59 + 2 = 61 seconds is past the limit, but the expiry may be handled on another thread, so the
  // test polls for up to 200 * 5 ms, about one second.
  for (int n = 0; n < 200 && shutdowns() == 0; ++n) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(shutdowns(), 1u);
  EXPECT_NE(k.kern_log().find("Due to Overheat Condition"), std::string::npos);
  EXPECT_TRUE(i.has(kFlagTerminating));
}

TEST_F(OscShutdown, ReasonsSetTheirFlags) {
  struct Case {
    std::uint32_t reason;
    // The three known reasons share bit 0x04 and each adds a bit of its own: 0x10, 0x08 or 0x20.
    // The unknown reason 0x33 sets no flag and shuts nothing down.
    std::uint32_t flags;
    std::size_t reports;
  } cases[] = {{kShutdownPowerSwitch, 0x14, 1}, {kShutdownImmediate, 0x0C, 1}, {kShutdownAsr, 0x24, 1}, {0x33, 0, 0}};
  for (auto& c : cases) {
    InstanceData& i = *k.instance;
    i.flags = 0;
    i.shutdown_pending = 0;
    k.machine.reports.clear();
    // The reason is stored directly and the decision function called by hand, which bypasses the
    // scheduler and its countdown.
    i.shutdown_reason = c.reason;
    OSC_ShutdownRequiredNow(&i);
    EXPECT_EQ(i.flags.load(), c.flags) << c.reason;
    EXPECT_EQ(shutdowns(), c.reports) << c.reason;
  }
  // Reason 0x85 takes the power-switch entry's countdown as its delay: 0 is at once.
  InstanceData& i = *k.instance;
  i.flags = 0;
  k.machine.reports.clear();
  // The delay is the 32-bit value at byte 5 of the power-switch entry.
  k.instance->asm_data->table.set_u32(kDtPowerSwitchEntry + 5, 0);
  OSC_ScheduleOSShutdown(0, kShutdownPowerSwitch);
  EXPECT_EQ(shutdowns(), 1u);
  EXPECT_EQ(i.flags.load(), 0x14u);
}

TEST_F(OscShutdown, TimerSlotsRoundToWholeSeconds) {
  EXPECT_EQ(kasmw_timeout_ticks(500000), 1u) << "below a second: the next tick";
  // Microseconds are cut to whole seconds and counted at 100 ticks a second: 2500000 gives 2
  // seconds, or 200 ticks. Half a second would give 0 and is raised to 1.
  EXPECT_EQ(kasmw_timeout_ticks(2500000), 200u) << "two and a half seconds fire after two";
  EXPECT_EQ(kasmw_timeout_ticks(60000000), 6000u);
  // The callback is a lambda without captures, so its counter has to be static, and it is reset in
  // case the test runs more than once in a process.
  static std::atomic<int> fired{0};
  fired = 0;
  kasmw_timeout([](void*) { ++fired; }, nullptr, 2500000, 0);
  // 1990 ms is one 10 ms tick short of the 200 ticks; the 20 ms added below bring it to 2010 ms.
  clock.advance(std::chrono::milliseconds(1990));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired.load(), 0);
  clock.advance(std::chrono::milliseconds(20));
  for (int n = 0; n < 200 && fired == 0; ++n) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired.load(), 1);
}

TEST(KasmwMappings, SameAddressReusesAndFreedEntriesAreTakenAgain) {
  testing::ImageKernel k;
  auto* first = kasmw_map32_bit_phys(0xF0000, 0x100);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(kasmw_map32_bit_phys(0xF0000, 0x80), first) << "a shorter request of the same address reuses the entry";
  MappingEntry* entries = k.instance->os_data->mappings;
  EXPECT_EQ(entries[0].use_count, 2u);
  // Sixteen live mappings fill the table; the seventeenth fails.
  std::vector<void*> live;
  // Fifteen more addresses, 0x1000 to 0xF000, join the first mapping. They are all different, so
  // none shares an entry and the table is full.
  for (std::uint32_t i = 1; i < kMappingEntries; ++i) live.push_back(kasmw_map32_bit_phys(0x1000 * i, 0x100));
  EXPECT_EQ(kasmw_map32_bit_phys(0xE8000, 0x100), nullptr);
  // Once a mapping is given back, its entry serves a new address.
  kasmw_unmap32_bit_phys(live[3]);
  EXPECT_NE(kasmw_map32_bit_phys(0xE8000, 0x100), nullptr);
  EXPECT_EQ(kasmw_map32_bit_phys(0xE9000, 0x100), nullptr);
}

TEST(KasmwPrintf, LevelsLabelsAndTheBoundedLine) {
  testing::ImageKernel k;
  kasmw_printf(kPrintNotice, "one %d", 1);
  kasmw_printf(kPrintWarning, "two");
  kasmw_printf(kPrintEmergency, "three");
  // An unknown level does not lose the message: a complaint naming the level is logged first, then
  // the text itself as an error.
  kasmw_printf(9, "four");
  // A message that ends its line itself gets no second newline (no bare
  // prefix line after it); one spanning lines keeps the level on each.
  kasmw_printf(kPrintWarning, "five\n");
  kasmw_printf(kPrintNotice, "six\n       seven\n");
  EXPECT_EQ(k.kern_log(),
            "<5>NOTICE: kasm: one 1\n<1>WARNING: kasm: two\n<0>EMERGENCY! kasm: three\n"
            "<4>ERROR! kasm:  Invalid Error Level from Common Code:  9\n<4>ERROR: kasm: four\n"
            "<1>WARNING: kasm: five\n<5>NOTICE: kasm: six\n<5>       seven\n");
  const std::string longer(400, 'x');
  kasmw_printf(kPrintDebug, "%s", longer.c_str());
  const std::string log = k.kern_log();
  const std::string last = log.substr(log.rfind("<7>"));
  // The limit covers the prefix too: 16 characters of level and label, 238 of the 400 x and the
  // newline make 255, and the terminating zero is the 256th byte.
  EXPECT_EQ(last.size(), 255u) << "one 256-byte line with its newline";
  EXPECT_EQ(last.back(), '\n');
  // The comparison runs on past the zero byte to the differing last character and answers the
  // difference, here -1.
  EXPECT_EQ(kasmw_strncmp("ab\0c", "ab\0d", 4), 'c' - 'd') << "NUL is not special";
  // As signed bytes 0x90 is -112, so the answer is -112 - 16 = -128; unsigned bytes would give
  // +128.
  EXPECT_EQ(kasmw_strncmp("\x90", "\x10", 1), static_cast<signed char>(0x90) - 0x10) << "signed bytes";
}

// Every line carries text after its level: newlines a message starts with or
// repeats leave no line of only the level and label (or only the level), at
// every level, the trace's too; a message of nothing but newlines writes
// nothing.
TEST(KasmwPrintf, NoLineWithoutText) {
  struct Case {
    const char* format;
    const char* line;  // after "<L>LABEL: kasm: "
  } cases[] = {
      {"\n******** REACTION %d *************", "******** REACTION 4 *************\n"},
      {"\n** HandlerInitDhf %d **\n", "** HandlerInitDhf 4 **\n"},
      {"one\n\ntwo %d\n\n", "one\n<L>two 4\n"},
      {"\n\n\n", ""},
      {"", ""},
  };
  const struct {
    int code;
    const char* level;
    const char* label;
  } levels[] = {{kPrintDebug, "<7>", "DEBUG: kasm: "},
                {kPrintNotice, "<5>", "NOTICE: kasm: "},
                {kPrintWarning, "<1>", "WARNING: kasm: "},
                {kPrintCritical, "<1>", "CRITICAL: kasm: "},
                {kPrintEmergency, "<0>", "EMERGENCY! kasm: "}};
  for (const auto& l : levels) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(l.label) + c.format);
      // A new kernel image for each case, so its log holds this message alone and can be compared
      // whole.
      testing::ImageKernel k;
      // Formats without %d simply ignore the extra argument.
      kasmw_printf(l.code, c.format, 4);
      std::string want = c.line;
      // Each <L> becomes the level of this round. The loop ends because no level text contains <L>
      // itself.
      for (std::size_t at; (at = want.find("<L>")) != std::string::npos;) want.replace(at, 3, l.level);
      EXPECT_EQ(k.kern_log(), want.empty() ? "" : std::string(l.level) + l.label + want);
    }
  }
}

TEST(OscOutErr, LevelsByCode) {
  testing::ImageKernel k;
  OSC_OutErr(0x30, "warning");
  // A low nibble of 4 or 5 is accepted as well as 0, and the high nibble alone picks the level.
  // 0x32 and 0x50 below write nothing.
  OSC_OutErr(0x24, "notice");
  OSC_OutErr(0x45, "critical");
  OSC_OutErr(0x10, "trace hidden");
  OSC_OutErr(0x32, "bad low nibble");
  OSC_OutErr(0x50, "bad level");
  OSC_OutErr(0x30, nullptr);
  // Trace codes need this option: 0x10 was dropped above without it, and 0x01 appears once it is
  // set.
  k.instance->options = kOptTrace;
  OSC_OutErr(0x01, "trace shown");
  EXPECT_EQ(k.kern_log(),
            "<1>WARNING: kasm: warning\n<5>NOTICE: kasm: notice\n<1>CRITICAL: kasm: critical\n"
            "<7>DEBUG: kasm: trace shown\n");
}

TEST(OscTable, SlotsInOrderAndTheEmptyOnes) {
  OSC_AbstractOSFuncs();
  EXPECT_EQ(OSPtrs.MicroDelay, &OSC_MicroDelay);
  EXPECT_EQ(OSPtrs.CRURequest, &OSC_CRURequest);
  EXPECT_EQ(OSPtrs.GetEV, &OSC_GetEV);
  EXPECT_EQ(OSPtrs.HealthRequestHook, nullptr);
  EXPECT_EQ(OSPtrs.DisplayText, nullptr);
  EXPECT_EQ(OSPtrs.DisplayOne, nullptr);
  EXPECT_EQ(OSPtrs.DisplayNone, nullptr);
  // The table is read as a plain array of 49 pointers, which the size assertion beside its
  // declaration supports. Four nulls in total mean that every slot other than the four checked
  // above is filled.
  auto slots = reinterpret_cast<void* const*>(&OSPtrs);
  int empty = 0;
  for (int s = 0; s < 49; ++s) empty += slots[s] == nullptr ? 1 : 0;
  EXPECT_EQ(empty, 4);
}

}  // namespace
}  // namespace vqxasm
