// The health agent's texts: the integrated management log's event decoder,
// the memory-location rules and the ROM memory logs' descriptions.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "server/agents/zaghealthd/health_event_text.h"
#include "server/agents/zaghealthd/health_memtext.h"

namespace zaghealthd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Makes the head exactly `at` bytes long, padding with zeros or cutting, so the name lands at the
// offset the decoder expects. {7} with at = 3 becomes 7, 0, 0 and then the name. nul = false
// builds a name that only the end of the data stops.
Bytes with_name(Bytes head, std::size_t at, const std::string& name, bool nul = true) {
  if (head.size() < at) head.resize(at, 0);
  head.resize(at);
  head.insert(head.end(), name.begin(), name.end());
  if (nul) head.push_back(0);
  return head;
}

// Decodes into a buffer of the given size and returns the text up to its first NUL; result
// receives the decoder's return value if the caller wants it.
std::string text_of(int cls, int code, const Bytes& data, int* result = nullptr, std::size_t size = 256) {
  // Filled with a visible character, so a missing terminator cannot be hidden by a zero that was
  // there before.
  std::vector<char> text(size, 'X');
  const int r = decode_event(static_cast<std::uint16_t>(cls), static_cast<std::uint16_t>(code), data.data(),
                             data.size(), text.data(), size);
  if (result) *result = r;
  // Checks the very last byte, also for a short text such as "Empty": the decoder has to leave a
  // NUL there whatever the length of the text.
  EXPECT_EQ(text[size - 1], '\0') << "the text and its NUL fit";
  return std::string(text.data());
}

TEST(EventText, OneRowPerClassAndCodeForm) {
  // In the environment rows byte 3 is the zone, byte 4 the location and byte 5 the temperature,
  // with 255 shown as Unknown. Multi-byte numbers have the low byte first: 0, 4, 0, 0 is 1024 MB
  // and E8 03 is 1000 mV. Banks are given as characters (66 is B). A name in the data replaces the
  // chassis number, and the POST error row expects runs of blanks and tabs to shrink to one space.
  struct Case {
    int cls, code;
    Bytes data;
    const char* text;
  } cases[] = {
      {0, 9, {}, "Empty"},
      {1, 3, {}, "Reserved"},
      // Environment: the six chassis forms.
      {2, 1, {1, 0, 0, 2, 8, 40}, "System Overheating (Zone 2, Location Ambient, Temperature 40C)"},
      {2, 1, {1, 0, 0, 2, 8, 255}, "System Overheating (Zone 2, Location Ambient, Temperature Unknown)"},
      {2, 1, {1, 3, 0, 2, 8, 40, 0}, "External Chassis Overheating (Chassis 3, Zone 2, Location Ambient, Temperature 40C)"},
      {2, 1, with_name({1, 3, 0, 2, 8, 40}, 6, "Rack1"),
       "External Chassis Overheating (Chassis Rack1, Zone 2, Location Ambient, Temperature 40C)"},
      {2, 2, {2, 4, 0, 1, 7, 0}, "External Storage System Fan Failure (Slot 4, Fan 1, Location Power Supply)"},
      {2, 2, with_name({3, 4, 0, 1, 7}, 5, "Box"), "Internal Storage System Fan Failure (Chassis Box, Slot 4, Fan 1, Location Power Supply)"},
      {2, 3, {4, 0, 0, 0, 0, 0}, "Server Blade Enclosure side panel removed or improperly installed"},
      {2, 6, with_name({5, 0, 0, 20}, 4, "PE1"), "Power Enclosure Fans Not Redundant (Location Unknown, Enclosure Serial Number PE1)"},
      {2, 1, {6, 0, 0, 2, 8, 40}, "Unknown Event (Class 2, Code 1)"},
      {2, 7, {9, 0, 0, 0, 3}, "System Fans Not Redundant (Shared Location CPU)"},
      // Memory.
      {3, 1, {255, 255, 0}, "Corrected Memory Error threshold exceeded (Memory Module Unknown)"},
      {3, 1, with_name({0, 255}, 2, "SN9"), "Corrected Memory Error threshold exceeded (System Memory, Serial Number SN9)"},
      {3, 2, {0, 4, 0}, "Uncorrectable Memory Error (System Memory, Memory Module 4)"},
      {3, 2, {2, 1, 0}, "Uncorrectable Memory Error (Slot 2, Memory Module 1)"},
      {3, 3, with_name({2, 3, 1, 255, 255}, 9, "SN1, SN2"),
       "Uncorrectable Memory Error (Slot 1, Memory Module 3, Serial Number SN1) or (Module Unknown, Serial Number SN2)"},
      {3, 4, {3, 1, 1}, "Memory Cartridge Inserted (Slot 3)"},
      {3, 4, {3, 0, 2}, "Unknown Event (Class 3, Code 4)"},
      {3, 7, {0, 1, 0, 4, 0, 0}, "Memory Removed (Size 1024 MB)"},
      {3, 10, {0, 66, 0}, "Corrected Memory Error threshold exceeded (System Memory, Bank B)"},
      {3, 11, {2, 67}, "Online Spare Memory Engaged for Faulty Module (Slot 2, Bank C)"},
      {3, 13, {}, "Memory Subsystem Not Mirrored"},
      // Classes 4 to 10.
      {4, 1, {1}, "Accelerator Cache Memory Parity Error (Socket 1)"},
      {5, 1, {1, 2}, "Processor Correctable error threshold exceeded (Slot 2, Socket 1)"},
      {6, 1, {2}, "Unknown Event (Class 6, Code 1)"},
      {6, 2, {255, 255, 255, 255}, "Unrecoverable Intermodule Bus error (Error code Unknown)"},
      {8, 1, {0, 2, 0, 3, 4, 5, 6}, "PCI Bus Error (Chassis 2, Slot 3, Bus 4, Device 5, Function 6)"},
      {9, 7, {0, 0, 0, 5}, "Unexpected Slot Power Loss (Slot 5)"},
      {10, 1, with_name({0}, 1, "  1785-  Drive  Array\tnot Configured  "), "POST Error: 1785- Drive Array not Configured"},
      // Power.
      {11, 1, with_name({4, 0, 0, 2, 2}, 5, "ABC123"),
       "Server Blade Enclosure Power Supply: Fan Failure (Power Supply 2, Enclosure Serial Number ABC123)"},
      {11, 1, with_name({4, 1, 10, 2, 2}, 5, " x"),
       "Server Blade Enclosure Power Supply: Fan Failure (Power Supply 2, Enclosure Address 010A)"},
      {11, 2, {0, 3}, "Real-Time Clock Battery Failing (Chassis 3)"},
      {11, 3, {1, 0, 0, 0, 2, 1}, "A CPU Power Module has Failed (System Board, Socket 2)"},
      {11, 6, with_name({5, 0, 0, 4}, 4, "PWR7"), "Power Enclosure Power Supplies Not Redundant (in Breaker, Enclosure Serial Number PWR7)"},
      {11, 8, with_name({4, 0, 0, 1, 5}, 5, "E1"), "Server Blade Enclosure AC Power Problem (Power Supply 1, Reason: AC Power Loss, Enclosure Serial Number E1)"},
      {11, 10, {2, 6, 0, 1}, "External Storage System Power Supply Powered Up (Slot 6, Power Supply 1)"},
      {11, 11, {1, 2, 0, 1}, "External Chassis System Power Supply Powered Down (Chassis 2, Power Supply 1)"},
      {11, 12, {4, 0, 0, 3}, "Server Blade Enclosure Power Module Failure (Power Module 3)"},
      {11, 15, {1, 0, 0}, "System Power Modules Not Redundant"},
      // Classes 13, 14, 17-20, 33, 34.
      {13, 2, with_name({}, 0, "kernel"), "ASR Lockup Detected: kernel"},
      {14, 2, {132}, "Unknown Event (Class 14, Code 2)"},
      {14, 3, with_name({14}, 1, "page fault"), "Fatal Exception (Number 14, Cause page fault)"},
      {17, 2, with_name({0, 2, 1, 3}, 4, "Rack2"), "Network Adapter Link Down (Chassis Rack2, Slot 3, Port 1)"},
      {18, 2, {0, 1, 2, 3, 0}, "SCSI Device Failure (Slot 1, Bus 2, Bay 3)"},
      {19, 3, {0, 0, 1, 4}, "Drive Array Accelerator Battery Failure (Bus 1, Slot 4)"},
      {20, 2, {}, "An Unrecoverable System Error (BINIT) has occurred"},
      {33, 1, with_name({}, 0, "by admin"), "IML Cleared (by admin)"},
      {34, 3, with_name({7, 0, 0, 0x13, 14}, 5, "SBE1"), "Server Blade Enclosure Blade Fuse or Breaker Tripped (Enclosure Serial Number SBE1, Slot 3, Fuse B)"},
      {34, 7, with_name({5, 0, 0, 0, 0xE8, 0x03}, 6, "P1"), "Power Enclosure DC Power Out Of Tolerance (Enclosure Serial Number P1, Power Bus A, 1000 mV)"},
      {34, 14, with_name({7}, 3, "Q"), "Server Blade Enclosure Status Change (Enclosure Serial Number Q)"},
      {34, 2, {5, 0, 0, 1}, "Unknown Event (Class 34, Code 2)"},
      {12, 5, {}, "Unknown Event (Class 12, Code 5)"},
  };
  for (const auto& c : cases) {
    // Starts at a value that no row expects, so a result that was never stored fails the check
    // below.
    int result = -1;
    EXPECT_EQ(text_of(c.cls, c.code, c.data, &result), c.text) << c.cls << "." << c.code;
    // The expected return follows from the text: 0 for the "Unknown Event" fallback (13
    // characters), 1 for a decoded event.
    EXPECT_EQ(result, std::strncmp(c.text, "Unknown Event", 13) == 0 ? 0 : 1) << c.cls << "." << c.code;
  }
}

TEST(EventText, NamesEndAtTheDataAndTextsFitTheBuffer) {
  // A name without NUL ends where the free data ends.
  Bytes data = with_name({1, 3, 0, 2, 8, 40}, 6, "RackWithoutEnd", false);
  // No NUL follows the name here, so the decoder must stop at the data size it was given.
  EXPECT_EQ(text_of(2, 1, data), "External Chassis Overheating (Chassis RackWithoutEnd, Zone 2, Location Ambient, Temperature 40C)");
  // Only the data given is read: a name cut by the data's end.
  EXPECT_EQ(text_of(2, 1, Bytes(data.begin(), data.begin() + 9)),
            "External Chassis Overheating (Chassis Rac, Zone 2, Location Ambient, Temperature 40C)");
  // An over-long free text is cut to the buffer.
  const std::string long_text(400, 'a');
  // 400 characters plus the prefix overflow the default 256 bytes, leaving 255 characters and the
  // NUL.
  const std::string t = text_of(14, 1, with_name({}, 0, long_text));
  EXPECT_EQ(t.size(), 255u);
  // In 16 bytes the text keeps 15 characters, so the cut may fall inside the fixed words as well
  // as inside the data.
  EXPECT_EQ(text_of(14, 1, with_name({}, 0, long_text), nullptr, 16), "Abnormal Progra");
  // An entry: class and code from its head, the free data bounded by its length word.
  Bytes entry(34, 0);  // head, then the free data 01 00 00 02 08 28
  // Byte 0 is the low byte of the entry's length, 28 bytes of head plus 6 of free data. Class 2
  // goes to byte 8, code 1 to byte 10, and the free data starts at 28.
  entry[0] = 34;
  entry[8] = 2;
  entry[10] = 1;
  entry[28] = 1;
  entry[31] = 2;
  entry[32] = 8;
  entry[33] = 40;
  char text[256];
  // The size passed is 100 bytes larger than the buffer; the length word of 34 has to keep the
  // decoder inside it.
  EXPECT_EQ(decode_event_entry(entry.data(), entry.size() + 100, text, sizeof text), 1);
  EXPECT_STREQ(text, "System Overheating (Zone 2, Location Ambient, Temperature 40C)");
  // 30 - 28 leaves two data bytes, 1 and 0. Zone, location and temperature are still in the buffer
  // but lie outside the entry, so they must read as 0 instead of 2, 8 and 40.
  entry[0] = 30;  // the length word cuts the data after two bytes
  decode_event_entry(entry.data(), entry.size(), text, sizeof text);
  EXPECT_STREQ(text, "System Overheating (Zone 0, Location System, Temperature 0C)");
}

TEST(MemoryText, LocationAndSyndromePerMemoryType) {
  EXPECT_EQ(memtext::syndrome_module(0x0e, 1), 2) << "position 32 of the data bits";
  EXPECT_EQ(memtext::syndrome_module(0x40, 2), 3) << "check bit 0";
  EXPECT_EQ(memtext::syndrome_module(0x10, 7), 8) << "check bit 4";
  // The two -1 cases differ: a low byte of 0 is in neither list, while 16 hex fails because group
  // 8 is out of range.
  EXPECT_EQ(memtext::syndrome_module(0x00, 0), -1);
  EXPECT_EQ(memtext::syndrome_module(0x16, 8), -1);
  // Types 2 and 3 take the place from the DDR word. Types 4 and 7 take it from the syndrome, high
  // byte module and low byte slot: 0203 is module 2 in slot 3. Type 1 yields no location. has_code
  // with ok false means a code was obtained but could not be turned into a place.
  struct Case {
    int type;
    std::uint16_t ddr, syndrome;
    bool has_code, ok;
    int board, module, slot;
  } cases[] = {
      {1, 0x0003, 0x0016, false, false, 0, 255, 255},
      {2, 0x0000, 0x0016, true, true, 255, 255, 255},
      {2, 0x0003, 0x0016, true, true, 2, 1, 255},
      {2, 0x0001, 0x0016, true, false, 0, 255, 255},
      {3, 0x0005, 0x000e, true, true, 2, 6, 255},
      {6, 0x0008, 0x000e, true, false, 0, 255, 255},
      {4, 0x0000, 0x0203, true, true, 3, 2, 3},
      {7, 0x0000, 0x0200, true, true, 0, 2, 0},
      {4, 0x0000, 0x0005, true, true, 255, 0, 5},
      {4, 0x0000, 0x02ff, true, false, 0, 2, 255},
  };
  for (const auto& c : cases) {
    const memtext::Location l = memtext::memory_location(c.type, c.ddr, c.syndrome);
    // Puts type and syndrome into one number, shown in decimal: type 4 with 0203 prints 262659.
    // The DDR word is not in it, so the three type 2 rows share 131094.
    SCOPED_TRACE(c.type * 0x10000 + c.syndrome);
    EXPECT_EQ(l.has_code, c.has_code);
    EXPECT_EQ(l.ok, c.ok);
    // After a failed decoding the other fields are not compared; the values in those rows only
    // fill the columns.
    if (c.ok) {
      EXPECT_EQ(l.board, c.board);
      EXPECT_EQ(l.module, c.module);
      // The slot is compared for memory boards only, so the slot column of the other rows has no
      // effect.
      if (c.board == 3) {
        EXPECT_EQ(l.slot, c.slot);
      }
    }
  }
}

// Packed time bytes: hour, day, month, year (byte1 bits 0-4 hour, 5-7 day low;
// byte2 bits 0-1 day high, 2-5 month, 6-7 year low; byte3 bits 0-4 year high).
std::array<std::uint8_t, 3> packed(int hour, int day, int month, int year) {
  return {static_cast<std::uint8_t>(hour | (day & 7) << 5),
          static_cast<std::uint8_t>((day >> 3) | month << 2 | (year & 3) << 6),
          static_cast<std::uint8_t>(year >> 2)};
}

TEST(MemoryText, TimesAndYears) {
  // Hour 0 stays " 0am" in this function, and hours of one digit keep a leading blank so that the
  // columns line up.
  EXPECT_EQ(memtext::hour_text(0), " 0am");
  EXPECT_EQ(memtext::hour_text(12), "12pm");
  EXPECT_EQ(memtext::hour_text(13), " 1pm");
  auto t = packed(13, 25, 12, 99);
  // 99 falls in the 1900s and 5, below, in the 2000s; the year at which the century changes is not
  // tested here.
  EXPECT_EQ(memtext::unpack_time(t.data()).year, 1999);
  EXPECT_EQ(memtext::unpack_time(t.data()).day, 25);
  t = packed(0, 1, 3, 5);
  EXPECT_EQ(memtext::unpack_time(t.data()).year, 2005);
  // 105 is how a count from 1900 stores 2005; taken modulo 100 it becomes 5 and then 2005.
  t = packed(0, 1, 3, 105);
  EXPECT_EQ(memtext::unpack_time(t.data(), true).year, 2005) << "the critical log takes the year modulo 100";
}

// Lays out the eight bytes of a ROM log entry. The first is the error count in the correctable log
// and the type in the critical log; for memory errors b4 and b5 are the syndrome and b6 and b7 the
// DDR word, low byte first.
std::array<std::uint8_t, 8> entry(std::uint8_t first, std::array<std::uint8_t, 3> t, std::uint8_t b4, std::uint8_t b5,
                                  std::uint8_t b6, std::uint8_t b7) {
  return {first, t[0], t[1], t[2], b4, b5, b6, b7};
}

TEST(MemoryText, CorrectableDescriptions) {
  const auto t = packed(14, 5, 3, 1);  // 03/05/2001, 2pm
  // All rows use a threshold of 10. A count of 10 reaches it and asks for replacement, 0 reads as
  // already replaced, and 4 is a plain corrected event. The type 2 row shows the count and asks
  // for nothing even at 12. An entry that cannot be placed gives an empty description.
  struct Case {
    int type, count;
    std::uint16_t syndrome, ddr;
    const char* text;
    bool replace;
  } cases[] = {
      {4, 10, 0x0203, 0, "!\t03/05/2001  2pm\tMemory board slot 3, Replace Memory Module 2", true},
      {7, 10, 0x0203, 0, "!\t03/05/2001  2pm\tMemory board slot 3, Replace Memory Module in Pair 2", true},
      {4, 0, 0x0203, 0, " \t03/05/2001  2pm\tMemory board slot 3, Memory Module 2 Replaced", false},
      {3, 0, 0x000e, 0x0001, " \t03/05/2001  2pm\tProcessor board, Memory Module 2 Replaced", false},
      {3, 4, 0x000e, 0x0001, " \t03/05/2001  2pm\tCorrected Memory Event", false},
      {2, 12, 0x0016, 0x0000, " \t03/05/2001   2pm\tSystem board (Count = 012)", false},
      {1, 12, 0x0016, 0x0000, "", false},
      {3, 12, 0x0000, 0x0001, "", false},
  };
  for (const auto& c : cases) {
    // Starts false, so the rows that expect true prove that the function sets it; those that
    // expect false also pass if it leaves the flag alone.
    bool replace = false;
    const auto e = entry(static_cast<std::uint8_t>(c.count), t, c.syndrome & 0xFF, c.syndrome >> 8, c.ddr & 0xFF,
                         c.ddr >> 8);
    EXPECT_EQ(memtext::corr_description(e.data(), c.type, 10, &replace), c.text) << c.type << " " << c.count;
    EXPECT_EQ(replace, c.replace);
  }
}

TEST(MemoryText, CriticalDescriptions) {
  const auto t = packed(0, 7, 11, 102);  // 11/07/2002, 12am (year 102 modulo 100)
  // The last four bytes mean something different for each type. For type 32, 2B hex is 00101 011
  // in binary, device 5 and function 3, with the bus in the next byte. Type 37 has slot and CPU in
  // its first two bytes, and type 1 has a syndrome of 0203, slot 3 and module 2.
  struct Case {
    std::array<std::uint8_t, 8> e;
    const char* text;
  } cases[] = {
      {entry(9, t, 0, 0, 0, 0x91), "Processor failure on CPU 2 - built in self test failed"},
      {entry(12, t, 0, 1, 1, 0x0E), "Processor exception (CPU 2, Exception E)"},
      {entry(10, t, 0, 0, 1, 3), "Caution temperature exceeded (Sensor 3, Auto Shutdown initiated)"},
      {entry(32, t, 0, 0, 0x2B, 4), "PCI bus parity error detected (bus 4) (device 5) (function 3)"},
      {entry(36, t, 0, 1, 2, 3), "A CPU power module has failed  (slot 2, converter socket 3)"},
      {entry(37, t, 2, 1, 0, 0), "A CPU has passed an internal corrected error threshold (slot 2, cpu 1)."},
      {entry(1, t, 0x03, 0x02, 0, 0), "NMI - Uncorrectable memory error (Memory, Slot 3, Memory Module 2) "},
      {entry(99, t, 0, 0, 0, 0), "Unknown error (Type 99)"},
  };
  // Memory type 4 matters only to the type 1 row, which needs it to turn the syndrome into a board
  // location.
  for (const auto& c : cases) EXPECT_EQ(memtext::crit_error_text(c.e.data(), 4), c.text) << int(c.e[0]);
  // The same error with memory type 1 has no location, so the raw DDR and syndrome words are shown
  // in hex instead.
  EXPECT_EQ(memtext::crit_error_text(entry(1, t, 0x16, 0, 3, 0).data(), 1),
            "NMI - Uncorrectable memory error (DDR 3, Syndrome 16)");

  // Markers: "! " not repaired, "* " on the first shutdown cause only.
  bool cause = false;
  auto shutdown = entry(12, t, 0, 1, 1, 0x0E);
  shutdown[5] = 0x01;  // bit 8 of the information word
  // Hour 0 is expected as 12am here, not as the " 0am" of hour_text, so midnight has a form of its
  // own in this description.
  EXPECT_EQ(memtext::crit_description(shutdown.data(), 4, &cause), "! * 11/07/2002 12am Processor exception (CPU 2, Exception E)");
  EXPECT_TRUE(cause);
  // Bit 7 of the first byte marks the entry as repaired and the low bits are the type: 99 hex is a
  // repaired type 25.
  auto repaired = entry(0x80 | 25, packed(13, 7, 11, 2), 0, 0, 0, 1);
  // The spacing is part of the expected text: two blanks stand in for the "! " marker, the absent
  // star leaves no gap before the date, and three blanks come before the error text.
  EXPECT_EQ(memtext::crit_description(repaired.data(), 4, &cause), "  11/07/2002  1pm   Abnormal Program Termination");
}

}  // namespace
}  // namespace zaghealthd
