/*
 * Resolves a PCI function to its physical slot by asking the PCI BIOS. One lookup opens /dev/mem,
 * finds the BIOS32 header, obtains the entry address of the PCI service, checks that the service
 * answers, fetches the interrupt-routing table, and walks it until an entry or the secondary bus
 * of a listed bridge matches. The descriptor is needed only until the entry address is known;
 * after that, everything goes through BIOS calls on that address. Nothing is cached, so each
 * lookup repeats the whole sequence.
 */
#include "framework/pcislot/pcislot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/lib.h"
#include "platform/devseam/devseam.h"

namespace {

constexpr int kDirectoryCopy = 8192;

// One line on standard error, through the agents' log.
#define slot_log(...) agentlog_fprintf(stderr, __VA_ARGS__)

// Reads exactly n bytes at a physical address of /dev/mem.
bool read_phys(int fd, std::uint64_t phys, void* buf, std::size_t n) {
  if (lseek(fd, static_cast<off_t>(phys), SEEK_SET) == static_cast<off_t>(-1)) return false;
  std::size_t got = 0;
  while (got < n) {
    // A read may deliver fewer bytes than asked, so the loop advances by what arrived. End of the
    // image (0) and an error both give false.
    ssize_t r = torvex::dev_read(fd, static_cast<char*>(buf) + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The 16 configuration double words of (bus, devfn) through B10Ah.
bool read_header(PciBiosEntry entry, int bus, int devfn, std::uint32_t hdr[16]) {
  for (int i = 0; i < 16; ++i) {
    PciBiosRegs r{};
    r.eax = torvex::bios::kReadConfigDword;
    // Bus in bits 8 to 15, devfn in bits 0 to 7: bus 2, devfn 20h gives 0220h.
    r.ebx = static_cast<std::uint32_t>((bus & 0xFF) << 8 | (devfn & 0xFF));
    r.edi = static_cast<std::uint32_t>(i * 4);
    // On false, hdr is filled only up to the failing register, so callers must not use it.
    if (pci_bios_call(&r, entry) != 0) return false;
    hdr[i] = r.ecx;
  }
  return true;
}

void fill(CTLRDETAILS* out, std::uint8_t slot, const std::uint32_t hdr[16]) {
  out->SlotNumber = slot;
  out->VendorID = static_cast<std::uint16_t>(hdr[0] & 0xFFFF);
  out->DeviceID = static_cast<std::uint16_t>(hdr[0] >> 16);
  // The shift drops the revision byte: 01000002h becomes class 010000h.
  out->ClassCode = hdr[2] >> 8;  // bytes 11, 10, 9
  out->SubVendorID = static_cast<std::uint16_t>(hdr[11] & 0xFFFF);
  out->SubDeviceID = static_cast<std::uint16_t>(hdr[11] >> 16);
}

// Finds the PCI BIOS entry; 0 (with its one log line) when it cannot be reached.
PciBiosEntry find_pci_bios(int fd) {
  char* header = PCIBiosDetect(fd);
  if (header == nullptr) {
    slot_log("Could not detect PCI Bios space in the memory!\n");
    return 0;
  }
  std::uint32_t directory;
  // Bytes 4 to 7 of the header hold the physical address of the directory's entry point.
  std::memcpy(&directory, header + 4, sizeof directory);

  // The directory's code is copied as the BIOS would be; calls go by address.
  void* code = mmalloc(kDirectoryCopy, "a");
  if (code == nullptr) {
    slot_log("Unable to allocate memory for BiosEntry\n");
    return 0;
  }
  if (lseek(fd, directory, SEEK_SET) == static_cast<off_t>(-1)) {
    std::free(code);
    slot_log("Could not seek to BIOS32 Service Directory \n");
    return 0;
  }
  // Only the success of the copy matters, so the buffer is freed either way. With an image of
  // 100000h bytes and the directory at FFF00h, 256 bytes remain, short of 8192, and the lookup
  // ends here.
  bool copied = read_phys(fd, directory, code, kDirectoryCopy);
  std::free(code);
  if (!copied) {
    slot_log("Could not read PCI BIOS32 code \n");
    return 0;
  }
  unsigned int service[3];
  if (PCIBiosMap(directory, service) != 1) {
    slot_log("Could not access PCI BIOS32 service \n");
    return 0;
  }
  // mmalloc returns null for size 0, which would look like exhausted memory; one byte is requested
  // instead.
  void* pci_code = mmalloc(static_cast<int>(service[2] ? service[2] : 1), "b");
  if (pci_code == nullptr) {
    slot_log("Unable to allocate memory for BiosEntry\n");
    return 0;
  }
  if (lseek(fd, service[0], SEEK_SET) == static_cast<off_t>(-1)) {
    std::free(pci_code);
    slot_log("Could not seek to PCI BIOS32 \n");
    return 0;
  }
  copied = read_phys(fd, service[0], pci_code, service[2]);
  std::free(pci_code);
  if (!copied) {
    slot_log("Could not read PCI BIOS32 code \n");
    return 0;
  }
  // Base plus offset is again a physical address: F0000h and E1A0h give FE1A0h.
  return static_cast<PciBiosEntry>(service[0]) + service[1];
}

}  // namespace

void* mmalloc(int size, const char*) { return size > 0 ? std::malloc(static_cast<std::size_t>(size)) : nullptr; }

int pci_bios_call(PciBiosRegs* regs, PciBiosEntry entry, std::uint32_t edi_size) {
  if (torvex::bios::call(entry, *regs, edi_size) != 0) return -1;
  return torvex::bios::ah(*regs);
}

// Reads the whole area first, then scans what arrived; a short read still lets its complete
// paragraphs be searched. The result points to static storage: callers must not free it, and the
// next successful scan overwrites it.
char* PCIBiosDetect(int fd, std::uint64_t start, int blocks, const char* message, unsigned shown) {
  static char paragraph[16];
  // The defaults cover 4096 * 16 = 65536 bytes, F0000h to FFFFFh. A negative count becomes an
  // empty area, which finds nothing.
  const std::size_t size = static_cast<std::size_t>(std::max(blocks, 0)) * 16;
  std::vector<char> area(size);
  if (lseek(fd, static_cast<off_t>(start), SEEK_SET) != static_cast<off_t>(-1)) {
    std::size_t got = 0;
    while (got < size) {
      ssize_t r = torvex::dev_read(fd, area.data() + got, size - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    for (std::size_t off = 0; off + 16 <= got; off += 16)
      if (std::memcmp(area.data() + off, "_32_", 4) == 0) {
        std::memcpy(paragraph, area.data() + off, 16);
        return paragraph;
      }
  }
  slot_log(message, shown);
  return nullptr;
}

int PCIBiosMap(PciBiosEntry entry, unsigned int out[3]) {
  PciBiosRegs r{};
  r.eax = torvex::bios::kPciServiceId;
  r.ebx = 0;
  // The directory reports its status in AL, so the AH value is ignored unless it is the -1 of a
  // call that could not be made. out is written only on success.
  if (pci_bios_call(&r, entry) < 0 || torvex::bios::al(r) != 0) return 0;
  out[0] = r.ebx;  // physical base of the service
  out[1] = r.edx;  // entry offset from the base
  out[2] = r.ecx;  // length
  return 1;
}

int PCIBiosPresent(PciBiosEntry entry, PciBiosRegs* regs) {
  regs->eax = torvex::bios::kPciBiosPresent;
  return pci_bios_call(regs, entry);
}

int PCIBiosIRQRouteInfo(PciBiosEntry entry, void* buffer, int size, PciBiosRegs* regs) {
  torvex::bios::RouteBufferDesc desc{};
  // Size 0 makes the first call a pure size query that leaves the buffer alone.
  desc.size = 0;
  desc.buffer = reinterpret_cast<std::uint64_t>(buffer);
  desc.segment = regs->es;
  regs->eax = torvex::bios::kGetIrqRoutingOptions;
  regs->ebx = 0;
  regs->edi = reinterpret_cast<std::uint64_t>(&desc);
  // A positive status is expected here, since the empty buffer is too small; only a call that
  // could not be made is an error.
  if (pci_bios_call(regs, entry, sizeof desc) < 0) return -1;
  // A return value above size tells the caller that nothing was copied and how much room to
  // provide: 32 for two entries when 16 was offered.
  if (desc.size > size) return desc.size;
  // The descriptor now holds the size the table needs: fill the buffer.
  regs->eax = torvex::bios::kGetIrqRoutingOptions;
  // The registers are also outputs of the first call, so they are loaded again.
  regs->ebx = 0;
  regs->edi = reinterpret_cast<std::uint64_t>(&desc);
  if (pci_bios_call(regs, entry, sizeof desc) != 0) return -1;
  return desc.size;
}

int GetSlotAndCtlrDetails(CTLRDETAILS* out, int bus, int devfn) {
  // No code of the BIOS runs here, so no I/O privilege is needed.
  int fd = torvex::dev_open("/dev/mem", O_RDONLY);
  if (fd < 0) {
    slot_log("Unable to open /dev/mem device node \n");
    return 0;
  }
  const PciBiosEntry entry = find_pci_bios(fd);
  torvex::dev_close(fd);
  if (entry == 0) return 0;

  PciBiosRegs regs{};
  if (PCIBiosPresent(entry, &regs) != 0) {
    slot_log("PCI Bios 32 Service not present \n");
    return 0;
  }

  // Routing table: a first call with room for one entry, again with the
  // size the BIOS reported when it needs more.
  auto* table = static_cast<torvex::bios::RouteEntry*>(mmalloc(16, "c"));
  if (table == nullptr) {
    slot_log("Unable to allocate memory for IRQ Routing table \n");
    return 0;
  }
  int size = PCIBiosIRQRouteInfo(entry, table, 16, &regs);
  if (size > 16) {
    std::free(table);
    table = static_cast<torvex::bios::RouteEntry*>(mmalloc(size / 16 * 16, "d"));
    if (table == nullptr) {
      slot_log("Unable to allocate memory for IRQ Routing table \n");
      return 0;
    }
    // The second call must report the same size as the first. Otherwise the table is treated as
    // unreadable, and -1 leads to the shared error path that frees it.
    if (PCIBiosIRQRouteInfo(entry, table, size, &regs) != size) size = -1;
  }
  if (size < 0) {
    std::free(table);
    slot_log("Could not read the PCI IRQ routing table \n");
    return 0;
  }

  const int entries = size / 16;
  int found = 0;
  bool failed = false;
  for (int i = 0; i < entries && !found && !failed; ++i) {
    const auto& e = table[i];
    std::uint32_t hdr[16];
    // The header is read before matching because both the direct match and the bridge test use it.
    // A failed read on an entry reached by the walk ends the lookup.
    if (!read_header(entry, e.bus, e.devfn, hdr)) {
      failed = true;
      break;
    }
    // Every function of a routed device sits in the entry's slot.
    if (e.bus == bus && (e.devfn >> 3) == ((devfn & 0xFF) >> 3)) {
      fill(out, e.slot, hdr);
      found = 1;
      break;
    }
    const std::uint8_t base_class = hdr[2] >> 24, sub_class = (hdr[2] >> 16) & 0xFF;
    if (base_class != 0x06 || sub_class != 0x04) continue;
    // A PCI-to-PCI bridge: devices on its secondary bus are in its slot.
    const int secondary = (hdr[6] >> 8) & 0xFF;
    if (bus != secondary) continue;
    const int device = (devfn & 0xFF) >> 3;
    PciBiosRegs r{};
    r.eax = torvex::bios::kReadConfigWord;
    r.ebx = static_cast<std::uint32_t>(secondary << 8 | device << 3);
    r.edi = 0;
    // One word is read first as a probe: a vendor of FFFFh means that no device answers there, and
    // the walk goes on with the next entry.
    if (pci_bios_call(&r, entry) != 0) {
      failed = true;
      break;
    }
    if ((r.ecx & 0xFFFF) == 0xFFFF) continue;
    std::uint32_t dev_hdr[16];
    if (!read_header(entry, secondary, device << 3, dev_hdr)) {
      failed = true;
      break;
    }
    fill(out, e.slot, dev_hdr);
    found = 1;
  }
  std::free(table);
  // Each failing read comes before fill, so found is still 0 here.
  if (failed) slot_log("Could not read PCI configuration space \n");
  return found;
}

// Converts the other form's 1 and 0 into 0 and -1; the overloads differ only in parameter order.
int GetSlotAndCtlrDetails(int bus, int devfn, CTLRDETAILS* out) {
  return GetSlotAndCtlrDetails(out, bus, devfn) ? 0 : -1;
}

unsigned char GetPciSlotNumber(int bus, int devfn) {
  CTLRDETAILS d{};
  if (!GetSlotAndCtlrDetails(&d, bus, devfn)) return 255;
  return static_cast<unsigned char>(d.SlotNumber);
}
