// PCI through the PCI BIOS on the BIOS node (headers and routing), and the
// PCI objects: slots, functions and their memory ranges.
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

// ------------------------------------------------------------ PCI BIOS

namespace {

// Seeks once, then reads until all n bytes are in, because one read may return fewer than asked.
// End of file and a read error both give false, and buf may then be partly filled. With n of 0 the
// seek alone decides the result.
bool read_at(int fd, std::uint64_t at, void* buf, std::size_t n) {
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(-1)) return false;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = torvex::dev_read(fd, static_cast<char*>(buf) + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Finds the PCI BIOS's entry: the BIOS32 directory in E0000h-FFFFFh, its
// "$PCI" service, the service present. Its code is read (so a missing or
// cut image is noticed) but never run: calls go to the BIOS node by address.
// 0 after logging the step that failed, each line with the caller's prefix.
PciBiosEntry pci_bios_entry(const char* who) {
  // Logs the failed step and yields entry 0, which both callers test for before they make any BIOS
  // call.
  auto fail = [who](const char* what) {
    agentlog_fprintf(stderr, "%s: %s", who, what);
    return PciBiosEntry{0};
  };
  const int fd = torvex::dev_open("/dev/mem", O_RDONLY);
  if (fd < 0) return fail("Could not open /dev/mem.\n");
  // Closes the descriptor on each of the returns below, early failures included.
  struct Closer {
    int fd;
    ~Closer() { torvex::dev_close(fd); }
  } closer{fd};
  const char* header = PCIBiosDetect(fd, 0xE0000, 8192, "PCIBiosDetect: Could not seek to memory address %x !\n", 0xE0000);
  if (header == nullptr) return fail("PCI Bios 32 support is not present.\n");
  // The directory's 32-bit physical address follows the four signature bytes of the BIOS32 header.
  // It is copied out with memcpy, so the header needs no particular alignment.
  std::uint32_t directory;
  std::memcpy(&directory, header + 4, 4);
  std::vector<char> code(8192);
  if (::lseek(fd, directory, SEEK_SET) == static_cast<off_t>(-1)) return fail("Could not access PCI Bios 32 service.\n");
  if (!read_at(fd, directory, code.data(), code.size())) return fail("Could not read PCI Bios 32 code.\n");
  unsigned int service[3];
  if (PCIBiosMap(directory, service) != 1) return fail("Could not access PCI Bios 32 service.\n");
  // At least one byte is allocated so that data() points at real storage even when the service
  // reports length 0. The read below still asks for the reported length.
  std::vector<char> service_code(std::max(service[2], 1u));
  if (::lseek(fd, service[0], SEEK_SET) == static_cast<off_t>(-1))
    return fail("Could not access PCI Bios 32 specific service.\n");
  if (!read_at(fd, service[0], service_code.data(), service[2]))
    return fail("Could not read PCI Bios 32 specific service code.\n");
  // The map call's three results are used as base, entry offset and length. A base of F0000h with
  // offset 1234h gives entry F1234h.
  const PciBiosEntry entry = static_cast<PciBiosEntry>(service[0]) + service[1];
  PciBiosRegs regs{};
  if (PCIBiosPresent(entry, &regs) != 0) return fail("PCI Bios 32 service is not present.\n");
  return entry;
}

}  // namespace

// Reads one function's 64-byte header in two stages: a word read at register 0 to see whether a
// function answers, then sixteen dword reads. The BIOS entry is looked up anew on each call, so a
// failure there is logged each time under this caller's prefix.
int pci_config_through_bios(int bus, int device, int function, PciHeader& out) {
  // Filled first, so that a return before the dword loop leaves the header all FFh, as
  // PciConfigRead's callers are told to expect.
  out.fill(0xFF);
  const PciBiosEntry entry = pci_bios_entry("getRawPciCfg");
  if (entry == 0) return 1;
  // Packs the position as the PCI BIOS takes it in BX: bus in the high byte, device in bits 3 to
  // 7, function in bits 0 to 2. Bus 1, device 3, function 2 gives 0100h + 18h + 2 = 011Ah.
  const auto where = static_cast<std::uint32_t>((bus & 0xFF) << 8 | ((device & 0x1F) << 3) | (function & 7));
  PciBiosRegs r{};
  r.eax = torvex::bios::kReadConfigWord;
  r.ebx = where;
  r.edi = 0;
  if (pci_bios_call(&r, entry) != 0) {
    agentlog_fprintf(stderr, "getRawPciCfg: failed to read bus %d, device %d, function %d, register %d.\n", bus,
                     device, function, 0);
    return 1;
  }
  // Register 0 holds the vendor id, and FFFFh there means that no function answers. This is the
  // normal result for an empty position, so nothing is logged.
  if ((r.ecx & 0xFFFF) == 0xFFFF) return 1;
  for (int i = 0; i < 16; ++i) {
    PciBiosRegs d{};
    d.eax = torvex::bios::kReadConfigDword;
    d.ebx = where;
    // The register is a byte offset, so dword i sits at i * 4; the last one, i = 15, is read at
    // 60.
    d.edi = static_cast<std::uint32_t>(i * 4);
    if (pci_bios_call(&d, entry) != 0) {
      agentlog_fprintf(stderr, "getRawPciCfg: failed to read bus %d, device %d, function %d, register %d.\n", bus,
                       device, function, i);
      return 1;
    }
    const auto v = static_cast<std::uint32_t>(d.ecx);
    std::memcpy(out.data() + 4 * i, &v, 4);
  }
  return 0;
}

// Asks for the routing table twice: first with size 0 to learn the byte count, then with a buffer
// of that size. Each failure, or an empty table, gives nullopt, which sends pci_step to its other
// slot sources.
std::optional<std::vector<std::uint8_t>> pci_routing_through_bios() {
  const PciBiosEntry entry = pci_bios_entry("getIRQRoutingTbl");
  if (entry == 0) return std::nullopt;
  // The number of entries first, then the entries.
  PciBiosRegs regs{};
  std::vector<std::uint8_t> table(16);
  const int size = PCIBiosIRQRouteInfo(entry, table.data(), 0, &regs);
  if (size <= 0) return std::nullopt;
  // Rounds down to whole 16-byte entries: 100 bytes become 96, and fewer than 16 leave the table
  // empty, caught by the next line.
  table.assign(static_cast<std::size_t>(size / 16 * 16), 0);
  if (table.empty()) return std::nullopt;
  PciBiosRegs fill{};
  // The second call must report the same size as the first, otherwise the contents are not used.
  if (PCIBiosIRQRouteInfo(entry, table.data(), static_cast<int>(table.size()), &fill) != size) return std::nullopt;
  return table;
}

// ------------------------------------------------------------ PCI objects

int Agent::pci_step() {
  // The flag is set before any work, so the step runs once even if it fails: a later call returns
  // 0 and adds no rows.
  if (pci_done_) return 0;
  pci_done_ = true;
  // The slot list: the BIOS's routing entries, else the system board's
  // built-in positions on an EISA machine.
  std::vector<PciSlot> slots;
  if (auto table = env_.pci_routing(); table && !table->empty()) {
    slots = routing_slots(table->data(), table->size() / 16);
  } else if (not_eisa_ == 0) {
    const int fd = torvex::dev_open(VQXHEALTH_KROM, O_RDWR);
    std::uint8_t record[320] = {};
    all_reg_t regs;
    clear_all_regs(&regs);
    // Function 0 of slot 0 describes the system board itself, and its record starts with the
    // compressed id that builtin_board_slots takes.
    if (fd >= 0 && read_function_config(0, 0, record, &regs, fd, true) == 0) {
      std::uint32_t id;
      std::memcpy(&id, record, 4);
      slots = builtin_board_slots(id);
    }
    if (fd >= 0) torvex::dev_close(fd);
    // The slot map is added to the built-in positions, and is tried even when the device could not
    // be opened or the board's record could not be read.
    const auto mapped = eisa_pci_slot_map();
    slots.insert(slots.end(), mapped.begin(), mapped.end());
  }
  std::vector<PciRecord> records;
  const int result = scan_pci_functions(slots, env_.pci_config, &records);
  // The occupancy state is rebuilt before the scan result is checked, so an empty slot list leaves
  // it cleared rather than stale.
  std::fill(std::begin(slot_occupied_), std::end(slot_occupied_), false);
  any_slot_occupied_ = false;
  for (const auto& r : records) {
    if (r.slot == 0) continue;
    // The range check guards the array index. A slot number above 16 therefore sets only
    // any_slot_occupied_. A record counts here whether or not it has a header.
    if (r.slot >= 1 && r.slot <= 16) slot_occupied_[r.slot] = true;
    any_slot_occupied_ = true;
  }
  // An empty slot list is no error: there is nothing to describe, and the step succeeds without
  // rows.
  if (result == 2) return 0;
  if (result != 0) return -1;

  std::vector<std::pair<PciRecord, PciDescription>> ordered;
  for (const auto& r : records) {
    ordered.emplace_back(r, describe_pci(r, boardids_));
    segment_.add_bus(r.bus);
  }
  // Sorts by bus and device only. Being stable, it keeps the functions of one device in scan
  // order, so the first one scanned is the one that fills the slot row below.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.bus, a.first.device) < std::tie(b.first.bus, b.first.device);
  });
  for (const auto& [r, d] : ordered) {
    const std::string slot_name = name3("pcislot", r.bus, r.device);
    // One slot row serves all functions of a device. For functions 0 and 1 of bus 0, device 5, the
    // row takes its subsystem id and name from whichever comes first.
    if (find(slot_name) == nullptr) {
      // The offsets are packed without padding: the name at 19 takes 256 bytes, so the width
      // starts at 275, and the last integer at 303 ends the row at 307. A changed size shifts each
      // later offset, the put_ calls and the row size.
      const Item items[] = {
          {"vqxSePciSlotBusNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
          {"vqxSePciSlotDeviceNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
          {"vqxSePciPhysSlot", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
          {"vqxSePciSlotSubSystemID", 7, ITEM_RAW, ACCESS_RD, 12, nullptr},
          {"vqxSePciSlotBoardName", 256, ITEM_STRING, ACCESS_RD, 19, nullptr},
          {"vqxSePciSlotWidth", 4, ITEM_SIGNED, ACCESS_RD, 275, nullptr},
          {"vqxSePciSlotSpeed", 4, ITEM_SIGNED, ACCESS_RD, 279, nullptr},
          {"vqxSePciSlotExtendedInfo", 4, ITEM_SIGNED, ACCESS_RD, 283, nullptr},
          {"vqxSePciSlotType", 4, ITEM_SIGNED, ACCESS_RD, 287, nullptr},
          {"vqxSePciSlotCurrentMode", 4, ITEM_SIGNED, ACCESS_RD, 291, nullptr},
          {"vqxSePciMaxSlotSpeed", 4, ITEM_SIGNED, ACCESS_RD, 295, nullptr},
          {"vqxSePciXMaxSlotSpeed", 4, ITEM_SIGNED, ACCESS_RD, 299, nullptr},
          {"vqxSePciCurrentSlotSpeed", 4, ITEM_SIGNED, ACCESS_RD, 303, nullptr},
      };
      obj_t* obj = row(slot_name, 307, items, 13);
      if (obj == nullptr) return -1;
      char* o = obj->data();
      put_int(o, 0, r.bus);
      put_int(o, 4, r.device);
      put_int(o, 8, r.slot);
      std::memcpy(o + 12, d.subsystem_id.data(), 7);
      put_text(o, 19, 256, d.name.substr(0, 255));
      // These values stand when there is no SMBIOS. With SMBIOS but no matching slot record, only
      // the type changes, to 2.
      int width = 2, speed = 2, type = 0, extended = 0, max_speed = 0, pcix_speed = 0;
      if (smbios_.present()) {
        type = 2;
        if (auto s9 = smbios_.pci_slot(static_cast<std::uint8_t>(r.slot))) {
          const int bus_width = smbios_.u8(*s9, 6), slot_type = smbios_.u8(*s9, 5);
          // Maps the record's width and slot type bytes to the object's own codes. Width 05h gives
          // 3; slot type 0Eh gives speed 4 and type 4; slot type 12h gives speed 1 and type 5.
          width = bus_width == 0x05 ? 3 : bus_width == 0x06 ? 4 : 1;
          speed = slot_type == 0x06 ? 3 : slot_type == 0x0E ? 4 : 1;
          type = slot_type == 0x12 ? 5 : slot_type == 0x0E ? 4 : slot_type == 0x06 ? 3 : 1;
        }
        if (auto s192 = smbios_.oem_slot(static_cast<std::uint8_t>(r.slot))) {
          // Joins two 16-bit words, the low one first: 1234h at 6 and 0001h at 8 give 00011234h.
          extended = static_cast<std::int32_t>(smbios_.u16(*s192, 6) | (smbios_.u16(*s192, 8) << 16));
          // The word at 0Ah covers bytes 10 and 11, so the record must be longer than 11; the next
          // word likewise needs more than 13. A 12-byte record on a type 4 slot gives max_speed
          // from the record and pcix_speed FFFFh, while on type 5 pcix_speed stays 0.
          if (s192->length > 11) max_speed = smbios_.u16(*s192, 0x0A);
          if (s192->length > 13)
            pcix_speed = smbios_.u16(*s192, 0x0C);
          else if (type != 5)
            pcix_speed = 0xFFFF;
        }
      }
      put_int(o, 275, width);
      put_int(o, 279, speed);
      put_int(o, 283, extended);
      put_int(o, 287, type);
      put_int(o, 291, smbios_.present() ? 2 : 0);
      put_int(o, 295, max_speed);
      put_int(o, 299, pcix_speed);
      put_int(o, 303, 0);
      if (log_data(obj) != 0) return -1;
    }
    // A position without a header still gets its slot row above, but no function or memory rows.
    if (!r.header) continue;
    const Item fitems[] = {
        {"vqxSePciFunctBusNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSePciFunctDeviceNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSePciFunctIndex", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
        {"vqxSePciFunctClassCode", 4, ITEM_RAW, ACCESS_RD, 12, nullptr},
        {"vqxSePciFunctClassDescription", 81, ITEM_STRING, ACCESS_RD, 16, nullptr},
        {"vqxSePciFunctDeviceID", 4, ITEM_SIGNED, ACCESS_RD, 97, nullptr},
        {"vqxSePciFunctVendorID", 4, ITEM_SIGNED, ACCESS_RD, 101, nullptr},
        {"vqxSePciFunctRevID", 4, ITEM_SIGNED, ACCESS_RD, 105, nullptr},
        {"vqxSePciFunctIntLine", 4, ITEM_SIGNED, ACCESS_RD, 109, nullptr},
        {"vqxSePciFunctDevStatus", 4, ITEM_SIGNED, ACCESS_RD, 113, nullptr},
    };
    obj_t* f = row("pcifunc." + std::to_string(r.bus) + "." + std::to_string(r.device) + "." +
                       std::to_string(r.function),
                   117, fitems, 10);
    if (f == nullptr) return -1;
    char* o = f->data();
    put_int(o, 0, r.bus);
    put_int(o, 4, r.device);
    put_int(o, 8, r.function);
    std::memcpy(o + 12, d.class_code.data(), 4);
    put_text(o, 16, 81, d.class_description);
    put_int(o, 97, d.device_id);
    put_int(o, 101, d.vendor_id);
    put_int(o, 105, d.revision);
    put_int(o, 109, d.int_line);
    put_int(o, 113, d.status);
    if (log_data(f) != 0) return -1;
    // The memory index is the position in the list of ranges, counted from 0 within each function.
    for (std::size_t i = 0; i < d.ranges.size(); ++i) {
      const Item mitems[] = {
          {"vqxSePciMemoryBusNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
          {"vqxSePciMemoryDeviceNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
          {"vqxSePciMemoryFunctionIndex", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
          {"vqxSePciMemoryIndex", 4, ITEM_SIGNED, ACCESS_RD, 12, nullptr},
          {"vqxSePciMemoryBaseAddr", 4, ITEM_SIGNED, ACCESS_RD, 16, nullptr},
          {"vqxSePciMemoryType", 4, ITEM_SIGNED, ACCESS_RD, 20, nullptr},
          {"vqxSePciMemorySize", 4, ITEM_SIGNED, ACCESS_RD, 24, nullptr},
      };
      obj_t* m = row("pcimem." + std::to_string(r.bus) + "." + std::to_string(r.device) + "." +
                         std::to_string(r.function) + "." + std::to_string(i),
                     28, mitems, 7);
      if (m == nullptr) return -1;
      // The seven integers lie in the order of the item offsets 0 to 24, so one copy fills the
      // 28-byte row. A base such as FEB00000h turns negative as a signed value but keeps its bits.
      // The size column is written as 0.
      const std::int32_t values[7] = {r.bus, r.device, r.function, static_cast<std::int32_t>(i),
                                      static_cast<std::int32_t>(d.ranges[i].base), d.ranges[i].type, 0};
      std::memcpy(m->data(), values, sizeof values);
      if (log_data(m) != 0) return -1;
    }
  }
  return 0;
}

}  // namespace zagstdeqd
