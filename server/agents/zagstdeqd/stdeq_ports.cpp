// The inventory walk's ports and drives: USB, serial and parallel ports,
// diskettes, fixed disks, and the processors' micro-patches.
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

// ------------------------------------------------------------ ports and drives

int Agent::add_port(bool serial, int number, int address) {
  // Serial and parallel rows are numbered separately and without gaps, so the index may differ
  // from the port number. If LPT2 at 278h is the sole parallel port, it gets index 0 and the text
  // "LPT2 (Address 0x278)".
  int& counter = serial ? serial_count_ : parallel_count_;
  const char* kind = serial ? "serial" : "parallel";
  const Item items[] = {
      {serial ? "vqxSeSerialPortIndex" : "vqxSeParallelPortIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
      {serial ? "vqxSeSerialPortAddr" : "vqxSeParallelPortAddr", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
      {serial ? "vqxSeSerialPortDesc" : "vqxSeParallelPortDesc", 256, ITEM_STRING, ACCESS_RD, 8, nullptr},
  };
  obj_t* obj = row(name2(kind, counter), 264, items, 3);
  if (obj == nullptr) return -1;
  char text[64];
  std::snprintf(text, sizeof text, serial ? "COM%d (Address 0x%X)" : "LPT%d (Address 0x%X)", number, address);
  put_int(obj->data(), 0, counter);
  put_int(obj->data(), 4, address);
  put_text(obj->data(), 8, 256, text);
  // Advanced after the row is filled but before it is logged, so a failed log_data still uses up
  // the index.
  ++counter;
  return log_data(obj);
}

int Agent::ports_step() {
  std::uint8_t bda[257];
  // The BIOS data area at 400h starts with four serial port address words, followed by the
  // parallel ones from offset 8.
  if (get_mem(0x400, sizeof bda, bda) != 0) return -1;
  // A zero word means no port and is skipped without ending the loop, so later ports keep their
  // own LPT number.
  for (int i = 0; i < 3; ++i)
    if (const int a = le16(bda + 8 + 2 * i); a != 0 && add_port(false, i + 1, a) != 0) return -1;
  // The first serial port is added without the zero test that the others get, so COM1 has a row
  // even when its address is 0.
  if (add_port(true, 1, le16(bda)) != 0) return -1;
  for (int i = 1; i < 4; ++i)
    if (const int a = le16(bda + 2 * i); a != 0 && add_port(true, i + 1, a) != 0) return -1;
  return 0;
}

// Takes both drive types from the one CMOS byte at 10h, the first drive in the high nibble. The
// index counts only drives present: a byte of 04h gives a single row with index 0 and type 5,
// since the stored type is the nibble plus one.
int Agent::diskette_step() {
  std::uint8_t b;
  if (env_.read_cmos(0x10, &b) != 0) return -1;
  for (const int nibble : {b >> 4, b & 0x0F}) {
    if (nibble == 0) continue;
    const Item items[] = {{"vqxSeFloppyDiskIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
                          {"vqxSeFloppyDiskType", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr}};
    obj_t* obj = row(name2("floppyDisk", diskette_count_), 8, items, 2);
    if (obj == nullptr) return -1;
    put_int(obj->data(), 0, diskette_count_);
    put_int(obj->data(), 4, nibble + 1);
    ++diskette_count_;
    log_data(obj);
  }
  return 0;
}

int Agent::fixed_disk_step() {
  // The callback turns read_cmos's 0 for success into the true that fixed_disk_types expects.
  const auto types = fixed_disk_types([this](int i, std::uint8_t* out) { return env_.read_cmos(i, out) == 0; });
  if (!types) return -1;
  for (int r = 0; r < 4; ++r) {
    const int t = (*types)[r];
    if (t == 0) continue;
    std::uint8_t entry[16];
    // Drive parameter entries are 16 bytes each and types count from 1, so the base lies one entry
    // before the table: type 1 is read at FE401h, type 2 at FE411h.
    if (get_mem(0xFE3F1 + 16ul * static_cast<unsigned>(t), sizeof entry, entry) != 0) return -1;
    const int cylinders = le16(entry), heads = entry[2], sectors = entry[14];
    const int capacity = fixed_disk_capacity_mb(cylinders, heads, sectors);
    // A capacity of 0 ends the step with -1; rows already made for earlier drives stay.
    if (capacity == 0) return -1;
    const Item items[] = {
        {"vqxSeFixedDiskIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSeFixedDiskType", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSeFixedDiskCyls", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
        {"vqxSeFixedDiskHeads", 4, ITEM_SIGNED, ACCESS_RD, 12, nullptr},
        {"vqxSeFixedDiskSectors", 4, ITEM_SIGNED, ACCESS_RD, 16, nullptr},
        {"vqxSeFixedDiskCapacity", 4, ITEM_SIGNED, ACCESS_RD, 20, nullptr},
    };
    // The row uses the drive position r, not a running count, so a missing drive leaves a gap in
    // the indexes.
    obj_t* obj = row(name2("fixedDisk", r), 24, items, 6);
    if (obj == nullptr) return -1;
    const std::int32_t values[6] = {r, t, cylinders, heads, sectors, capacity};
    std::memcpy(obj->data(), values, sizeof values);
    log_data(obj);
  }
  return 0;
}

int Agent::micropatch_step() {
  std::vector<std::uint8_t> records;
  // SMBIOS record 199 is preferred, and ROM record 18 is read only when that record is not found.
  if (auto s = smbios_.present() ? smbios_.find(199, 0) : std::nullopt) {
    const auto& t = smbios_.table();
    // Skips the record's 4-byte header and checks that its end lies within the table. If either
    // test fails, the records stay empty and the ROM is not tried.
    if (s->length > 4 && s->offset + s->length <= t.size())
      records.assign(t.begin() + static_cast<long>(s->offset) + 4, t.begin() + static_cast<long>(s->offset + s->length));
  } else {
    std::uint8_t buffer[255];
    unsigned size = sizeof buffer;
    // Having no ROM record either is no error: the step succeeds without rows.
    if (rom_record_first(18, buffer, &size) != 0) return 0;
    // The size may come back changed by the call, so the copy is limited to what the buffer holds.
    records.assign(buffer, buffer + std::min<unsigned>(size, sizeof buffer));
  }
  const auto patches = micro_patches(records.data(), records.size());
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const Item items[] = {
        {"vqxSiProcMicroPatchIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSiProcMicroPatchId", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSiProcMicroPatchDate", 7, ITEM_RAW, ACCESS_RD, 8, nullptr},
        {"vqxSiProcMicroPatchFamily", 3, ITEM_RAW, ACCESS_RD, 15, nullptr},
    };
    obj_t* obj = row(name2("cpumicropatch", static_cast<int>(i)), 18, items, 4);
    if (obj == nullptr) return -1;
    char* d = obj->data();
    // The index column comes from the patch record itself, while the row's name uses the position
    // in the list, so the two need not agree.
    put_int(d, 0, patches[i].index);
    put_int(d, 4, patches[i].id);
    std::memcpy(d + 8, patches[i].date.data(), 7);
    std::memcpy(d + 15, patches[i].family.data(), 3);
    if (log_data(obj) != 0) return -1;
  }
  return 0;
}

}  // namespace zagstdeqd
