// The inventory walk's identity sections: the system identity (service
// number, product name, chassis serial and asset tag), the ROM date and flash
// support, the security features and the server system id.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/lib.h"
#include "framework/pcislot/pcislot.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"
#include "server/agents/zagstdeqd/stdeq_agent.h"
#include "server/agents/zagstdeqd/stdeq_inventory_internal.h"
#include "server/agents/zagstdeqd/stdeq_objects.h"
#include "server/rom/rom.h"

namespace zagstdeqd {
using namespace objects;
using namespace inventory;
namespace {

// Stands in when no source supplies a usable name: no SMBIOS type 1 structure, or a board lookup
// that returns an id-like text starting with VQX.
constexpr const char* kNoProductName = "Torvex Personal Computer";

}  // namespace

// ------------------------------------------------------------ identity

int Agent::identity_step() {
  char* si = sinfo_values_;
  // Results go straight into the sinfo object's value buffer, so without it the step fails before
  // any hardware is read.
  if (si == nullptr) return -1;
  // Service number.
  {
    char buffer[256] = {};
    // length goes in as the room available and comes back as the size found. Clamping it before
    // strnlen keeps a negative or oversized result inside the 256-byte buffer; a failed read
    // leaves text empty, which clears the field.
    int length = 255;
    std::string text;
    if (get_ev("JXHSRV", buffer, &length) == 0)
      text.assign(buffer, strnlen(buffer, static_cast<std::size_t>(std::clamp(length, 0, 255))));
    put_text(si, sinfo::kServiceNum, 256, text);
  }
  // Product name, product id, system id, serial number.
  std::string product;
  int id = 0;
  bool named = false;
  // A configured name skips the configuration memory read, so id stays 0 and the product id is
  // stored as 0 in that case.
  if (const auto name = appliance_.value("ProductName")) {
    product = name->substr(0, 255);
    named = true;
  }
  if (!named) {
    std::uint8_t machine;
    if (env_.read_cmos(0x24, &machine) != 0) {
      log("Machine ID From Configuration Memory\n");
      return -1;
    }
    // Bit 7 is dropped, so 0xFF and 0x7F both give 0x7F, the value that sends an EISA machine to
    // the board-name lookup by its system id.
    id = machine & 0x7F;
    // The model-name table holds no names here, so 2.1 falls through.
    if (id == 0x7F && not_eisa_ == 0 && sysid_status_ == 0) {
      // Three id characters and two bytes in hex form the lookup key: V, Q, X, 0x01, 0x23 gives
      // "VQX0123".
      char key[16];
      std::snprintf(key, sizeof key, "%c%c%c%02X%02X", system_id_[0], system_id_[1], system_id_[2], system_id_[3],
                    system_id_[4]);
      int found = 0;
      product = boardids_.name("BOARD", key, &found);
      if (product.rfind("VQX", 0) == 0) product = kNoProductName;
    } else if (auto s1 = smbios_.present() ? smbios_.find(1, 0) : std::nullopt) {
      // String 5 of the SMBIOS system structure is the product name and string 6 the version. A
      // version string number of 0 means there is none, and the test avoids a trailing space.
      product = smbios_.string_at(*s1, 5).value_or("").substr(0, 255);
      if (smbios_.u8(*s1, 6) != 0) product = (product + " " + smbios_.string_at(*s1, 6).value_or("")).substr(0, 255);
    } else {
      product = kNoProductName;
    }
  }
  put_text(si, sinfo::kProductName, 256, product);
  // The two bytes after the letters form the number, so 0x01, 0x23 becomes 0x0123, or 291.
  // security_step and board_memory_modules read this field back to choose their access method, so
  // this step has to run before them.
  put_int(si, sinfo::kSystemId, not_eisa_ == 0 && sysid_status_ == 0 ? system_id_[3] * 256 + system_id_[4] : 0);
  put_int(si, sinfo::kProductId, id == 0x7F ? 127 : id);
  // Serial number: SMBIOS's chassis strings, else the ROM's (EISA machines
  // with a ROM dated after 06/26/92).
  std::memset(si + sinfo::kSerialNum, 0, 256);
  std::memset(si + sinfo::kAssetTag, 0, 256);
  chassis_copied_ = false;
  if (const auto ids = smbios_.chassis_ids()) {
    put_text(si, sinfo::kSerialNum, 256, ids->first.substr(0, 255));
    put_text(si, sinfo::kAssetTag, 256, ids->second.substr(0, 255));
    chassis_copied_ = true;
  }
  // The ROM's serial number is a fallback for EISA machines whose SMBIOS gave no chassis strings;
  // leaving here keeps what was stored above.
  if ((smbios_.present() && chassis_copied_) || not_eisa_ != 0) return 0;
  char text[9] = {};
  // The PC ROM keeps its date as eight characters, mm/dd/yy, at physical FFFF5h. The ninth, zeroed
  // byte ends the string.
  if (!phys(0xFFFF5, 8, text)) return 0;
  const auto date = parse_rom_date(text);
  if (!date) return 0;
  // date_before is given the year as 92, so the century is removed first; 1992 and 92 then compare
  // alike.
  const Date two_digit{date->year % 100, date->month, date->day};
  if (date_before(two_digit, 6, 27, 92)) return 0;  // not later than 06/26/92
  char serial[17] = {};
  // A failed or empty read leaves the zeroed field as it is and the step still succeeds.
  if (get_system_serial(serial) == 0 && serial[0] != '\0') put_text(si, sinfo::kSerialNum, 256, serial);
  return 0;
}

// ------------------------------------------------------------ ROM date

std::optional<Date> Agent::rom_date_text() {
  std::uint8_t rec[4];
  unsigned size = sizeof rec;
  // Record 128 holds month, day and a little-endian year, while Date takes the year first. Bytes
  // 07 0F CE 07 give 0x07CE, which is 15 July 1998.
  if (rom_record_first(128, rec, &size) == 0) return Date{rec[2] | (rec[3] << 8), rec[0], rec[1]};
  char text[9] = {};
  if (!phys(0xFFFF5, 8, text)) return std::nullopt;
  return parse_rom_date(text);
}

// Takes the date from JXHCSM first and from rom_date_text when that yields none, then settles
// flash support, which partly depends on whether a year was found.
int Agent::rom_date_step() {
  char* si = sinfo_values_;
  if (si == nullptr) return -1;
  std::uint8_t csm[256] = {};
  int length = sizeof csm;
  const bool read = get_ev("JXHCSM", csm, &length) == 0;
  std::optional<Date> date = date_from_jxhcsm(read ? csm : nullptr, read ? length : 0);
  int year = 0, month = 0, day = 0;
  if (date) {
    // A decoded date with year and month both 0 stays 0/0/0. The ROM is not asked then, because
    // the fallback belongs to the case where no date was decoded.
    if (date->year != 0 || date->month != 0) {
      year = full_year(date->year);
      month = date->month;
      day = date->day;
    }
  } else if (const auto text = rom_date_text()) {
    year = full_year(text->year);
    month = text->month;
    day = text->day;
  }
  const auto bytes = quick_test_rom_date(year, month, day);
  std::memcpy(si + sinfo::kRomDate, bytes.data(), bytes.size());
  // Flash support.
  if (auto bios = smbios_.present() ? smbios_.find(0, 0) : std::nullopt) {
    // Byte 11 is the second byte of the SMBIOS BIOS characteristics, and its bit 3 says the BIOS
    // can be upgraded by flash. The field takes 3 for yes and 2 for no.
    put_int(si, sinfo::kFlashRom, (smbios_.u8(*bios, 11) & 0x08) ? 3 : 2);
  } else if (year == 0) {
    put_int(si, sinfo::kFlashRom, 2);
  } else {
    std::uint8_t rec[11];
    unsigned size = sizeof rec;
    // Without SMBIOS but with a known date, bit 2 of ROM record 7 decides. If the record is
    // missing or the bit is clear, the field keeps the value it had.
    if (rom_record_first(7, rec, &size) == 0 && (rec[0] & 0x04)) put_int(si, sinfo::kFlashRom, 3);
  }
  return 0;
}

// ------------------------------------------------------------ security features

int Agent::security_step() {
  char* si = sinfo_values_;
  if (si == nullptr) return -1;
  // Form factor.
  {
    int form = 1;
    std::uint8_t wqm[4] = {};
    int length = sizeof wqm;
    std::uint8_t rec[11];
    unsigned size = sizeof rec;
    if (auto s3 = smbios_.present() ? smbios_.find(3, 0) : std::nullopt) {
      // The top bit of the SMBIOS chassis type reports a chassis lock, so it is masked off before
      // the type is translated.
      form = chassis_form_factor(smbios_.u8(*s3, 5) & 0x7F);
    } else if (get_ev("JXHWQM", wqm, &length) == 0 && length != 0 && (wqm[0] & 1)) {
      form = 7;
    } else if (rom_record_first(7, rec, &size) == 0) {
      // Maps the record's third byte to the form factor: 2 gives 3, 3 gives 1, and a value of 8 or
      // more also gives 1 instead of reading past the table.
      static constexpr int kForms[8] = {1, 2, 3, 1, 4, 5, 6, 7};
      form = rec[2] < 8 ? kForms[rec[2]] : 1;
    }
    put_int(si, sinfo::kFormFactor, form);
  }
  std::uint8_t machine;
  // The form factor is already stored at this point and survives a failure here. The whole byte is
  // used below, unlike identity_step, which drops bit 7.
  if (env_.read_cmos(0x24, &machine) != 0) {
    log("Machine ID From Configuration Memory\n");
    return -1;
  }
  // Presets the run of 4-byte fields from power-on password to fixed disk to 1. A feature that no
  // later branch can determine keeps that value, so the loop must come before both groups and the
  // fields must stay adjacent.
  for (unsigned at = sinfo::kPowerOnPassword; at <= sinfo::kFixedDisk; at += 4) put_int(si, at, 1);
  // The machine's support mask.
  int mask;
  {
    std::uint8_t rec[4];
    unsigned size = sizeof rec;
    // Bits 0 to 4 of the mask stand for power-on password, network server mode, diskette boot,
    // quick lock and quick blank. The ROM's record 5 wins over the table by machine id.
    if (rom_record_first(5, rec, &size) == 0) {
      std::int32_t v;
      std::memcpy(&v, rec, 4);
      mask = v;
    } else if (const auto m = machine_support_mask(machine)) {
      mask = *m;
      // The table's mask is corrected by ROM date. An unknown date turns on every bit, while a ROM
      // from before 05/15/90 loses diskette boot, quick lock and quick blank, so 0x1F becomes
      // 0x03.
      const auto date = rom_date_text();
      if (!date)
        mask = -1;
      else if (date_before(*date, 5, 15, 90))
        mask &= ~0x1C;
    } else {
      mask = 0x1F;
    }
  }
  // First group.
  const auto s198 = smbios_.present() ? smbios_.find(198, 0) : std::nullopt;
  if (s198) {
    // Quick blank is bit 3 and quick lock bit 4 here, the reverse of their places in the support
    // mask, so the two sets of constants can't be swapped.
    const std::uint8_t b = smbios_.u8(*s198, 6);
    put_int(si, sinfo::kPowerOnPassword, feature_state(true, b & 0x01));
    put_int(si, sinfo::kNetServerMode, feature_state(true, b & 0x02));
    put_int(si, sinfo::kDisketteBoot, feature_state(true, b & 0x04));
    put_int(si, sinfo::kQuickLock, feature_state(true, b & 0x10));
    put_int(si, sinfo::kQuickBlank, feature_state(true, b & 0x08));
  } else {
    std::uint8_t b;
    if (env_.read_cmos(0x13, &b) != 0) return -1;
    put_int(si, sinfo::kPowerOnPassword, feature_state(mask & 0x01, b & 0x01));
    put_int(si, sinfo::kNetServerMode, feature_state(mask & 0x02, b & 0x02));
    // Without support, quick lock keeps its preset 1; the other features in this branch are
    // written either way.
    if (mask & 0x08) put_int(si, sinfo::kQuickLock, feature_state(true, b & 0x04));
    // This configuration bit has the opposite sense: set means that booting from diskette is off,
    // hence the negation.
    put_int(si, sinfo::kDisketteBoot, feature_state(mask & 0x04, !(b & 0x08)));
    std::uint8_t blank;
    // The support bit is tested first, so index 2Ch is read just where quick blank exists.
    // readable also guards the use of blank, which has no value if the read was skipped or failed.
    const bool readable = (mask & 0x10) && env_.read_cmos(0x2C, &blank) == 0;
    put_int(si, sinfo::kQuickBlank, feature_state(readable, readable && (blank & 0x20)));
  }
  // Second group: serial A, serial B, parallel, floppy disk, fixed disk.
  if (auto s194 = smbios_.present() ? smbios_.find(194, 0) : std::nullopt) {
    const std::uint8_t b = smbios_.u8(*s194, 4);
    const unsigned at[5] = {sinfo::kSerialA, sinfo::kSerialB, sinfo::kParallel, sinfo::kFloppy, sinfo::kFixedDisk};
    // Bits 0 to 4 follow the order of the array: 0x05 marks serial A and parallel as set and the
    // other three as clear.
    for (int i = 0; i < 5; ++i) put_int(si, at[i], feature_state(true, b & (1 << i)));
  } else {
    // Method 0 reads no ports and leaves the second group at 1. It also applies when structure 198
    // exists but 194 does not.
    int method = 0;
    if (!s198) {
      const int system_id = get_int(si, sinfo::kSystemId);
      if (const auto m = not_eisa_ == 0 ? port_method_for(system_id) : std::nullopt) {
        method = *m;
      } else {
        std::uint8_t v;
        // For a system id with no listed method, port C94h is probed. A failed read, FFh or BCh
        // ends the probe with method 0.
        if (env_.port_in(0xC94, &v) != 0 || v == 0xFF || v == 0xBC) {
          method = 0;
        } else {
          std::uint8_t back;
          // Writes 4 into the low four bits, keeping the high ones, and reads back: A0h is written
          // as A4h. If the 4 sticks the method is 4, otherwise 3.
          if (env_.port_out(0xC94, static_cast<std::uint8_t>((v & 0xF0) | 4)) != 0 || env_.port_in(0xC94, &back) != 0)
            method = -1;
          else
            method = (back & 0x0F) == 4 ? 4 : 3;
        }
      }
    }
    auto bit_state = [](std::uint8_t v, int bit) { return (v >> bit) & 1 ? 3 : 2; };
    if (method == 6) {
      const int devices[3] = {6, 5, 4};
      const unsigned at[3] = {sinfo::kSerialA, sinfo::kSerialB, sinfo::kParallel};
      for (int i = 0; i < 3; ++i) {
        std::uint8_t v = 0;
        // Ports 15Ch and 15Dh are an index and data pair. Register 07h selects the logical device
        // and must be set before register 30h, whose bit 0 tells whether that device is active.
        env_.port_out(0x15C, 0x07);
        env_.port_out(0x15D, static_cast<std::uint8_t>(devices[i]));
        env_.port_out(0x15C, 0x30);
        if (env_.port_in(0x15D, &v) == 0) put_int(si, at[i], bit_state(v, 0));
      }
    } else if (method == 5) {
      const int bits[3] = {1, 2, 0};
      const unsigned at[3] = {sinfo::kSerialA, sinfo::kSerialB, sinfo::kParallel};
      for (int i = 0; i < 3; ++i) {
        std::uint8_t v = 0, w = 0;
        if (env_.port_in(0x398, &v) != 0) continue;
        // Selects index 0 while preserving bit 7 of the index port. The byte read from 399h then
        // carries parallel, serial A and serial B in bits 0, 1 and 2.
        env_.port_out(0x398, static_cast<std::uint8_t>(v & 0x80));
        if (env_.port_in(0x399, &w) == 0) put_int(si, at[i], bit_state(w, bits[i]));
      }
    }
    if (method == 5 || method == 6) {
      std::uint8_t v;
      if (env_.read_cmos(0x29, &v) == 0) put_int(si, sinfo::kFloppy, bit_state(v, 4));
      // The fixed disk: the system board's first readable EISA function
      // tells whether it is the disk controller.
      std::uint8_t config[12];
      if (read_eisa_slot(0, config) == 0) {
        for (int f = 0; f < config[6]; ++f) {
          std::uint8_t record[kEisaRecordSize];
          if (read_eisa_function(0, f, record) != 0) continue;
          put_int(si, sinfo::kFixedDisk,
                  decode_eisa_function(record).type_text.rfind("MSD,DSKCTL;CTL", 0) == 0 ? 3 : 2);
          break;
        }
      }
    } else if (method != 0) {
      // The remaining methods select a register through the low four bits of C94h and read the
      // result from nearby ports; the high four bits are carried along in base.
      std::uint8_t base = 0, v = 0, last = 0;
      env_.port_in(0xC94, &base);
      base &= 0xF0;
      auto select = [&](std::uint8_t value) {
        // last remembers the latest byte written or read successfully, because the fixed disk's
        // state can be taken from it at the end of this branch.
        last = value;
        return env_.port_out(0xC94, value) == 0;
      };
      auto read = [&](int port, std::uint8_t* out) {
        if (env_.port_in(port, out) != 0) return false;
        last = *out;
        return true;
      };
      if (select(static_cast<std::uint8_t>(method == 1 ? base | 1 : base)) && read(0xC9B, &v))
        put_int(si, sinfo::kSerialA, bit_state(v, 0));
      if (method == 1 || method == 2) {
        std::uint8_t w;
        // Methods 1 and 2 find serial B behind a second register set at DC94h. FFh there means
        // nothing answers, and the field keeps its 1.
        if (read(0xDC94, &w) && w != 0xFF) {
          const auto value = static_cast<std::uint8_t>((w & 0xF0) | (method == 1 ? 1 : 0));
          if (env_.port_out(0xDC94, value) == 0 && read(0xDC9B, &v)) put_int(si, sinfo::kSerialB, bit_state(v, 0));
        }
      } else if (select(static_cast<std::uint8_t>(base | 1)) && read(0xC9B, &v) && v != 2) {
        put_int(si, sinfo::kSerialB, bit_state(v, 0));
      }
      if (select(static_cast<std::uint8_t>(base | 2)) && read(0xC9B, &v)) put_int(si, sinfo::kParallel, bit_state(v, 0));
      std::uint8_t control = 0;
      if (select(static_cast<std::uint8_t>(base | 3)) && read(0xC9A, &control)) {
        // A clear bit 0 in the control byte allows the floppy port to be read, and a clear bit 1
        // the fixed disk port. Methods 1 and 2 read the fixed disk port regardless of bit 1.
        if (!(control & 1) && read(0xC98, &v)) put_int(si, sinfo::kFloppy, bit_state(v, 0));
        if (!(control & 2) || method == 1 || method == 2) {
          if (read(0xC99, &v)) put_int(si, sinfo::kFixedDisk, bit_state(v, 0));
        } else {
          // No port is read for the fixed disk here, so bit 0 of the latest byte counts. With
          // control 0x03 the floppy is skipped, last is 0x03 and the result is 3; with 0x02 it
          // follows the floppy byte if that read succeeded.
          put_int(si, sinfo::kFixedDisk, bit_state(last, 0));
        }
      }
    }
  }
  // USB ports.
  if (auto bios = smbios_.present() ? smbios_.find(0, 0) : std::nullopt) {
    // Bit 1 of the first BIOS characteristics extension byte reports USB support; without it no
    // rows are made.
    if (smbios_.u8(*bios, 18) & 0x02) {
      int number = 1;
      for (int n = 0; auto s8 = smbios_.find(8, n); ++n) {
        // Type 8 structures describe connectors, and port type 10h is USB. Rows are numbered among
        // the USB connectors alone, so matches at n = 0 and n = 3 become usbPort.1 and usbPort.2.
        if (smbios_.u8(*s8, 8) != 0x10) continue;
        const Item items[] = {{"vqxSeUSBPortIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
                              {"vqxSeUSBPortType", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr}};
        if (obj_t* obj = row(name2("usbPort", number), 8, items, 2)) {
          put_int(obj->data(), 0, number);
          put_int(obj->data(), 4, 2);
          log_data(obj);
        }
        ++number;
      }
    }
  }
  return 0;
}

// ------------------------------------------------------------ server system id

int Agent::server_id_step() {
  char* si = sinfo_values_;
  // A field that is already filled is left alone, so repeating the step is harmless; a missing
  // buffer counts as success here.
  if (si == nullptr || si[sinfo::kServerSystemId] != '\0') return 0;
  std::string id;
  if (not_eisa_ == 0) {  // the system board's EISA id from the EISA pass
    put_text(si, sinfo::kServerSystemId, 9, eisa_system_board_.substr(0, 8));
    return 0;
  }
  std::uint8_t hi, lo;
  if (env_.port_in(0xC82, &hi) == 0 && env_.port_in(0xC83, &lo) == 0) {
    const int v = hi << 8 | lo;
    // 0 and FFFFh are taken as no answer. Otherwise C82h supplies the high byte: 01h and 23h give
    // "VQX0123".
    if (v != 0 && v != 0xFFFF) {
      char text[16];
      std::snprintf(text, sizeof text, "VQX%04X", v);
      id = text;
    }
  }
  if (id.empty() && smbios_.present()) {
    if (auto s = smbios_.find(195, 0)) {
      std::string text = smbios_.string_at(*s, 4).value_or("").substr(0, 20);
      // Upper case lets the search below also match "0e11". The four characters after the match
      // complete the id, so "$0E110123" gives "VQX0123".
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::size_t at = text.find("0E11");
      if (at != std::string::npos) id = "VQX" + text.substr(at + 4, 4);
    }
  }
  if (id.empty() && maker_machine_) {
    std::uint16_t word;
    if (find_board_marker([this](std::uint32_t a, std::size_t n, std::uint8_t* out) { return phys(a, n, out); }, &word)) {
      char text[16];
      // The marker's two bytes are swapped before printing, in lower-case hex unlike the port
      // path: 0x01AB becomes "VQXab01".
      std::snprintf(text, sizeof text, "VQX%04x", static_cast<unsigned>(((word & 0xFF) << 8) | (word >> 8)));
      id = text;
    }
  }
  // With no source the field stays empty, so a later call passes the check at the top and tries
  // again.
  put_text(si, sinfo::kServerSystemId, 9, id);
  return 0;
}

}  // namespace zagstdeqd
