// PCI slot lookup through the system's 32-bit PCI BIOS.
//
// The BIOS32 service directory is found in the BIOS area of /dev/mem and the
// "$PCI" service looked up in it; the PCI BIOS interrupt-routing table then
// gives the physical slot of a PCI function. BIOS code is read from /dev/mem
// (so a missing or truncated image is noticed) but never executed: each call
// goes through the device seam's BIOS node (platform/devseam/bios.h), which
// answers for the entry address. A code entry is therefore the PHYSICAL
// address of the entry point.
//
// A BIOS that cannot be reached (no /dev/mem, no BIOS32 header, no "$PCI"
// service, BIOS node not served ...) is logged with one line and reported as
// "not found": slot 255, or 0 from GetSlotAndCtlrDetails. The caller goes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/devseam/bios.h"

// Register block of every BIOS call (see bios.h for the 64-bit widening).
using PciBiosRegs = torvex::bios::Regs;
// Physical address of a BIOS entry point.
using PciBiosEntry = std::uint64_t;

// Slot details of a routed PCI function (16 bytes).
struct CTLRDETAILS {
  std::uint32_t SlotNumber;   // physical slot from the routing table
  std::uint16_t VendorID;
  std::uint16_t DeviceID;
  std::uint32_t ClassCode;    // base << 16 | subclass << 8 | programming interface
  std::uint16_t SubVendorID;
  std::uint16_t SubDeviceID;
};
static_assert(sizeof(CTLRDETAILS) == 16);
static_assert(offsetof(CTLRDETAILS, ClassCode) == 8 && offsetof(CTLRDETAILS, SubDeviceID) == 14);

// Physical slot of the PCI function (bus, devfn); 255 when the routing table
// has no entry for it or the BIOS cannot be reached.
unsigned char GetPciSlotNumber(int bus, int devfn);

// Agents' form: fills *out and returns 1 when found, 0 otherwise.
// A function listed directly is matched by its device number (any function of
// the device); one behind a PCI-to-PCI bridge listed in the table is reported
// in the bridge's slot. The identifiers are those of function 0 of the device.
int GetSlotAndCtlrDetails(CTLRDETAILS* out, int bus, int devfn);
// Information-manager plug-in's form: 0 when found, -1 otherwise.
int GetSlotAndCtlrDetails(int bus, int devfn, CTLRDETAILS* out);

// Scans `blocks` 16-byte paragraphs from `start` of the /dev/mem descriptor
// for the "_32_" header; the paragraph in a static buffer, or null (logging
// `message` with `shown` as its one %x argument). The slot lookup searches
// from F0000h; the standard-equipment agent from E0000h.
char* PCIBiosDetect(int fd, std::uint64_t start = 0xF0000, int blocks = 4096,
                    const char* message = "PCIBiosDetect: Could not seek to memory address %x !\n",
                    unsigned shown = 0x10000);
// BIOS32 directory lookup of "$PCI": out = {base, entry offset, length}; 1 when
// the service exists, 0 otherwise.
int PCIBiosMap(PciBiosEntry entry, unsigned int out[3]);
// B101h; returns AH (0: present); -1 when the call could not be made.
int PCIBiosPresent(PciBiosEntry entry, PciBiosRegs* regs);
// B10Eh into buffer (size bytes); returns the table size in bytes the BIOS
// reported, or -1 when the call could not be made.
int PCIBiosIRQRouteInfo(PciBiosEntry entry, void* buffer, int size, PciBiosRegs* regs);
// One BIOS call: registers in and out through regs; returns AH, or -1 when
// the call could not be made (errno set). edi_size: size of the buffer EDI
// points to (0: none).
int pci_bios_call(PciBiosRegs* regs, PciBiosEntry entry, std::uint32_t edi_size = 0);
// malloc; tag only marks the call site.
void* mmalloc(int size, const char* tag);
