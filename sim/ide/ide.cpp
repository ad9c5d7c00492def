// Simulated IDE hardware: plain ATA disks, ATAPI CD-ROM and tape drives on the
// IDE driver (/proc/ide/hdX, /dev/hdX) and an IDE RAID controller whose vendor
// driver answers management requests on /dev/sda in one of its two
// generations, with the controller's option ROM in the memory image.
//
// Profile sections:
//
//   [ide hda]                  a device of the IDE driver, letters a..h
//   media = disk               disk, cdrom or tape
//   model = ...   serial = ...   firmware = ...
//   sectors = 78165360         (disk) user-addressable sectors
//   transfer = udma5           (disk) udma0-5, mdma0-2 or pio0-4
//   smart = yes                (disk) S.M.A.R.T. supported and enabled
//   attribute = 5 100 36       (disk) id, value, threshold; repeatable
//   pxe = yes                  (disk) its first 4 KiB (a positioned read of
//                              /dev/hdX) hold "_PXE_" at byte 1351
//
//   [floppy 0]                 a floppy drive /dev/fd0 .. fd2: FDRESET and
//   type = H1440               FDGETDRVTYP answer this drive-type name
//
//   [ideraid]                  the IDE RAID driver behind /dev/sda
//   generation = new           new (10-byte command E0h) or old (12-byte 80h)
//   probe = IDERAID            probe text (8 characters at most)
//   controller_id = 0
//   firmware = 2.31            controller firmware major.minor
//   driver = 1.2.345           driver version major.minor.build
//   bios = A.07.0510           version text of the option ROM (none: no ROM)
//   rom = 0xC8000              option ROM address (2 KB aligned, C0000h-EFFFFh)
//
//   [ideraid-drive 0]          a drive of the controller, drive id 0..3
//   model, serial, firmware, sectors as above
//   transfer = 13              driver code (0-4 PIO, 5-7 DMA, 8-13 Ultra DMA)
//   status = online            online critical failed spare rebuilding offline
//   smart = yes
//
//   [ideraid-ld 1]             logical drive 1..4 (array id = number - 1)
//   mode = raid1               raid0, raid1, raid10
//   status = online            online critical degraded offline
//   stripe = 128               sectors
//   capacity = 78165360        sectors
//   drives = 0 2               member drive ids
//
//   [ideraid-spare]
//   drives = 1                 spare-pool drive ids
//
// Control commands ("torvexsim ctl ide ..."):
//   ide smart <hdX> ok|fail|unreadable   S.M.A.R.T. data healthy / an attribute
//                                        at its threshold / reads fail
//   ide remove <hdX>                     the device disappears
//   ide add <hdX> [disk|cdrom|tape]      it (or a new one of that kind) appears
//   ide raid-ld <n> <status>             logical drive status
//   ide raid-drive <id> <status>         drive status (member and spare pool)
//   ide raid-fail on|data|off            the driver's requests fail (data: only
//                                        the RAID-information and spare-pool ones)
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <linux/fd.h>

#include "platform/devseam/devserve.h"
#include "sim/module.h"
#include "sim/simulator.h"
#include "storage/agents/zagided/ide_decode.h"

namespace torvex::sim {
namespace {

using zagided::RaidGen;

// The request numbers of Linux's SCSI_IOCTL_SEND_COMMAND, HDIO_GET_IDENTITY and HDIO_DRIVE_CMD.
// sda_ioctl answers the first, hd_ioctl the other two; a different number gets -ENOTTY from
// either.
constexpr unsigned long kScsiIoctlSendCommand = 1;
constexpr unsigned long kHdioGetIdentity = 0x030D;
constexpr unsigned long kHdioDriveCmd = 0x031F;

// One S.M.A.R.T. attribute. read_profile limits the three numbers to 0-255, so the casts to a byte
// in hd_ioctl lose nothing.
struct Attribute {
  int id, value, threshold;
};

// A device stays in the module's map after "ide remove" with present cleared, so a later "ide add"
// brings back the same model, serial number and S.M.A.R.T. state.
struct IdeDevice {
  char letter = 'a';
  std::string media = "disk";
  std::string model, serial, firmware;
  std::uint32_t sectors = 0;
  std::string transfer = "udma5";
  bool smart = true;
  std::vector<Attribute> attributes;
  bool pxe = false;
  std::string smart_state = "ok";  // ok, fail, unreadable
  bool present = true;
};

// A physical drive behind the controller. Status holds the driver's number from kDriveStatus, so
// the default 0 means online.
struct RaidDrive {
  std::uint32_t id = 0;
  std::string model, serial, firmware;
  std::uint32_t sectors = 0, transfer = 13, status = 0;
  bool smart = true;
};

// A logical drive refers to its members by drive id. The default mode 2 is raid1 in kLdMode, and
// status 0 is online in kLdStatus.
struct RaidLogical {
  std::uint32_t mode = 2, status = 0, stripe = 128, capacity = 0;
  std::vector<std::uint32_t> drives;
};

struct RaidController {
  RaidGen gen = RaidGen::kNew;
  std::string probe = "IDERAID";
  std::uint16_t controller_id = 0;
  std::uint16_t fw_major = 1, fw_minor = 0;
  std::uint16_t drv_major = 1, drv_minor = 0;
  std::uint32_t drv_build = 0;
  std::string bios;
  std::uint64_t rom = 0xC8000;
  std::map<std::uint32_t, RaidDrive> drives;
  // Index i holds logical drive i + 1. read_profile refuses gaps in the numbering, and reply() and
  // the raid-ld command count on that.
  std::vector<RaidLogical> lds;
  std::vector<std::uint32_t> spares;
  std::string failing = "off";  // off, on, data
};

// Status names shared by the profile and the raid-drive command, with the number fill_pd reports.
// The table is separate from kLdStatus because the same number differs in meaning: 2 is failed for
// a drive but degraded for a logical drive.
const std::map<std::string, std::uint32_t> kDriveStatus = {
    {"online", 0}, {"critical", 1}, {"failed", 2}, {"spare", 13}, {"rebuilding", 14}, {"offline", 15}};
const std::map<std::string, std::uint32_t> kLdStatus = {
    {"online", 0}, {"critical", 1}, {"degraded", 2}, {"offline", 3}};
const std::map<std::string, std::uint32_t> kLdMode = {{"raid0", 1}, {"raid1", 2}, {"raid10", 3}};

// Stores the low byte first whatever the host's byte order: 0x85C0 becomes C0 85. There is no
// bounds check, so the caller must have two bytes at off.
void put16(std::uint8_t* b, std::size_t off, std::uint16_t v) {
  b[off] = static_cast<std::uint8_t>(v);
  b[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Fills the whole field with pad, then copies at most len bytes. Longer text is cut and no
// terminator is added: "IDE RAID LD" in a 16-byte field ends in five spaces.
void put_field(std::uint8_t* b, std::size_t off, std::size_t len, const std::string& s, char pad) {
  std::memset(b + off, pad, len);
  std::memcpy(b + off, s.data(), std::min(len, s.size()));
}

// The 512-byte IDENTIFY record, text fields in reading order.
std::array<std::uint8_t, 512> identify_record(const IdeDevice& d) {
  // Starts from zeros, so a word that is not set below reads as "not reported". Byte offsets are
  // twice the ATA word number: the serial number at byte 20 is word 10.
  std::array<std::uint8_t, 512> r{};
  std::uint8_t* b = r.data();
  // Word 0 tells the kinds apart: bit 15 marks an ATAPI device and bits 8-12 give its type, 5 for
  // a CD-ROM (0x85C0) and 1 for a tape (0x8180). A plain disk has bit 15 clear.
  if (d.media == "cdrom")
    put16(b, 0, 0x85C0);
  else if (d.media == "tape")
    put16(b, 0, 0x8180);
  else
    put16(b, 0, 0x0040);
  put_field(b, 20, 20, d.serial, ' ');
  put_field(b, 46, 8, d.firmware, ' ');
  put_field(b, 54, 40, d.model, ' ');
  put16(b, 98, 0x0F00);  // capabilities: DMA, LBA
  // CD-ROM and tape records end here, leaving their sector count, transfer modes and S.M.A.R.T.
  // words at 0.
  if (d.media != "disk") return r;
  // Word 53 says which later words are valid: bit 1 covers words 64-70 and bit 2 covers word 88,
  // where the Ultra DMA modes are.
  put16(b, 106, 0x0006);
  // Words 60-61, the number of sectors addressable by LBA, low word first.
  put32(b, 120, d.sectors);
  put16(b, 128, 0x0003);  // advanced PIO modes 3 and 4
  const std::string& t = d.transfer;
  // The mode number is the last character: "udma5" gives 5 and "pio4" gives 4. read_profile has
  // already checked the name, so the shifts below stay within a byte.
  const int n = t.size() > 3 ? t.back() - '0' : 0;
  if (t.rfind("udma", 0) == 0) {
    // An Ultra DMA disk also reports multiword DMA 0-2 as supported, but none of them selected. In
    // word 88 the low byte lists modes 0-5 as supported and the high byte has one bit for the
    // selected mode: udma5 gives 1 << 5 = 0x20.
    put16(b, 126, 0x0007);
    b[176] = 0x3F;
    b[177] = static_cast<std::uint8_t>(1u << n);
  } else if (t.rfind("mdma", 0) == 0) {
    // Word 63 has the same split, supported modes in the low byte and the selected one in the high
    // byte: mdma2 gives 0x04. Word 88 stays 0, so no Ultra DMA mode is reported.
    b[126] = 0x07;
    b[127] = static_cast<std::uint8_t>(1u << n);
  } else {
    b[103] = static_cast<std::uint8_t>(1u << n);  // PIO timing value
  }
  // Bit 0 of word 82 says S.M.A.R.T. is supported and bit 0 of word 85 that it is enabled. The
  // profile has one switch for both, so they change together.
  if (d.smart) {
    put16(b, 164, 0x0001);
    put16(b, 170, 0x0001);
  }
  return r;
}

// The identify text of /proc/ide: 256 words, 8 to a line.
std::string identify_text(const std::array<std::uint8_t, 512>& r) {
  // The 256 words make 32 lines. The eighth word of a line is followed by a newline in place of
  // the blank, so no line ends in a space.
  std::string s;
  char buf[8];
  for (std::size_t w = 0; w < 256; ++w) {
    std::snprintf(buf, sizeof buf, "%02x%02x", r[2 * w], r[2 * w + 1]);
    s += buf;
    s += (w % 8 == 7) ? '\n' : ' ';
  }
  return s;
}

// Writes one physical-drive record at p, for logical-drive members and for spares alike. Bytes it
// does not set keep what the caller had there, which is why reply() zeroes its buffer first.
void fill_pd(std::uint8_t* p, const RaidDrive& d) {
  using namespace zagided::pd;
  put32(p, kDriveId, d.id);
  put_field(p, kModel, 40, d.model, ' ');
  put_field(p, kSerial, 20, d.serial, ' ');
  put_field(p, kFirmware, 8, d.firmware, ' ');
  put32(p, kTransferMode, d.transfer);
  put32(p, kPhyStatus, d.status);
  put32(p, kPhySize, d.sectors);
  // Presence, power and cable flags are fixed: even a drive whose status is failed or offline
  // reports itself present. A change of state shows in kPhyStatus alone.
  p[kIsPresent] = 1;
  p[kIsPowerConnected] = 1;
  p[kIs80Pin] = 1;
  p[kSmartCompliant] = 1;
  p[kSmartEnabled] = d.smart ? 1 : 0;
}

// The node classes hold a reference to the module before it is defined, so the methods that call
// into it have their bodies after the class.
class IdeModule;

// Holds the drive letter and no pointer to the device. Each request looks the device up again
// under the module's lock, so one that arrives after "ide remove" gets -ENODEV.
class HdNode : public devserve::NodeHandler {
 public:
  HdNode(IdeModule& m, char letter) : m_(m), letter_(letter) {}
  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override;
  ssize_t pread(devserve::File& f, std::uint64_t user_buf, size_t count, std::uint64_t offset) override;

 private:
  IdeModule& m_;
  char letter_;
};

// A floppy drive: its drive-type name.
class FloppyNode : public devserve::NodeHandler {
 public:
  // The type is fixed at construction and only read afterwards, so this node needs no lock.
  explicit FloppyNode(std::string type) : type_(std::move(type)) {}
  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override {
    if (cmd == FDRESET) return 0;
    if (cmd != FDGETDRVTYP) return -ENOTTY;
    // The array starts zeroed and at most sizeof name - 1 characters are copied, so the name stays
    // terminated. The whole array goes to the caller, not just the text.
    floppy_drive_name name{};
    std::memcpy(name, type_.data(), std::min(type_.size(), sizeof name - 1));
    return f.copy_to_user(arg, name, sizeof name) == 0 ? 0 : -EFAULT;
  }

 private:
  std::string type_;
};

// The RAID driver's device node, which start() adds when the profile has an [ideraid] section.
class SdaNode : public devserve::NodeHandler {
 public:
  explicit SdaNode(IdeModule& m) : m_(m) {}
  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override;

 private:
  IdeModule& m_;
};

// Holds the IDE state and answers for it. layout() reads the profile and places the option ROM,
// and start() publishes the nodes from what layout() stored, so it must run second. From then on
// node threads come in through hd_ioctl, hd_pread and sda_ioctl and operators through command()
// and show(). They share devices_ and raid_ under mu_, so a status set by a command shows in the
// next reply.
class IdeModule : public Module {
 public:
  // Works without taking mu_, as start() does with devices_ and raid_. That holds only as long as
  // no node or command can reach the module yet.
  void layout(Simulator& sim) override {
    read_profile(sim.profile());
    if (raid_ && !raid_->bios.empty()) write_rom(sim);
  }

  void start(Simulator& sim) override {
    // Must come before the loop, because add_device publishes through sim_.
    sim_ = &sim;
    for (auto& [letter, d] : devices_)
      if (d.present) add_device(d);
    // Disk nodes are root's alone, as on a real machine.
    if (raid_) sim.nodes().add_node("/dev/sda", std::make_shared<SdaNode>(*this), devserve::NodeOptions{.root_only = true});
    for (const auto& [n, type] : floppies_)
      sim.nodes().add_node("/dev/fd" + std::to_string(n), std::make_shared<FloppyNode>(type));
    // The callbacks capture this, so the module has to outlive their registration.
    sim.add_command("ide", "ide smart|remove|add|raid-ld|raid-drive|raid-fail ...: IDE devices",
                    [this](const std::vector<std::string>& a) { return command(a); });
    sim.add_show("ide", [this] { return show(); });
  }

  // ---- served requests (node threads) ----
  long hd_ioctl(devserve::File& f, char letter, unsigned long cmd, std::uint64_t arg) {
    // Held until the reply has been copied out, because d refers to the entry in devices_ that a
    // command could change meanwhile.
    std::lock_guard<std::mutex> g(mu_);
    auto it = devices_.find(letter);
    if (it == devices_.end() || !it->second.present) return -ENODEV;
    const IdeDevice& d = it->second;
    if (cmd == kHdioGetIdentity) {
      const auto r = identify_record(d);
      return f.copy_to_user(arg, r.data(), r.size()) == 0 ? 0 : -EFAULT;
    }
    if (cmd == kHdioDriveCmd) {
      // The four argument bytes are the ATA command, sector number, feature and sector count. The
      // command and the feature matter here, the feature selecting which S.M.A.R.T. table is read.
      std::uint8_t args[4];
      if (f.copy_from_user(args, arg, 4) != 0) return -EFAULT;
      if (args[0] != zagided::kSmartCmd) return -EINVAL;
      // Media, the S.M.A.R.T. switch and the "unreadable" state all give the same -EIO, so a
      // caller cannot tell a disk without S.M.A.R.T. from one whose reads fail.
      if (d.media != "disk" || !d.smart || d.smart_state == "unreadable") return -EIO;
      std::uint8_t data[512] = {};
      std::size_t i = 0;
      for (const Attribute& a : d.attributes) {
        // The table has a fixed number of slots; attributes beyond it are left out without an
        // error.
        if (i >= zagided::kSmartEntries) break;
        // Entries follow a two-byte revision word, so attribute 0 starts at byte 2 and attribute 1
        // at 2 + kSmartEntrySize.
        std::uint8_t* e = data + 2 + i * zagided::kSmartEntrySize;
        e[0] = static_cast<std::uint8_t>(a.id);
        int value = a.value;
        // Only the reported value changes, not the stored one, so "ide smart hda ok" restores the
        // reading. With the attribute "5 100 36" the value reads 36 against a threshold of 36.
        if (d.smart_state == "fail" && i == 0) value = a.threshold;
        if (args[2] == zagided::kSmartReadValues) {
          // In a values entry bytes 1-2 are the flags, byte 3 the current value and byte 4 the
          // worst one seen. The simulation reports the same number for both.
          put16(e, 1, 0x0033);
          e[3] = static_cast<std::uint8_t>(value);
          e[4] = static_cast<std::uint8_t>(value);
        } else if (args[2] == zagided::kSmartReadThresholds) {
          // A thresholds entry has the same id in byte 0 but the threshold in byte 1, so a reader
          // pairs the two tables by id.
          e[1] = static_cast<std::uint8_t>(a.threshold);
        } else {
          return -EINVAL;
        }
        ++i;
      }
      put16(data, 0, 0x0010);
      // The data goes behind the four argument bytes, so the caller's buffer must hold 4 + 512 =
      // 516 bytes.
      return f.copy_to_user(arg + 4, data, sizeof data) == 0 ? 0 : -EFAULT;
    }
    return -ENOTTY;
  }

  // The disk's first 4 KiB: zeros, with the PXE stamp at byte 1351 when set.
  ssize_t hd_pread(devserve::File& f, char letter, std::uint64_t buf, size_t count, std::uint64_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = devices_.find(letter);
    if (it == devices_.end() || !it->second.present) return -ENODEV;
    if (it->second.media != "disk") return -EIO;
    std::array<std::uint8_t, 4096> head{};
    if (it->second.pxe) std::memcpy(head.data() + 1351, "_PXE_", 5);
    // A read at or past byte 4096 returns 0, the end of the file. The check also keeps the
    // subtraction below from wrapping round.
    if (offset >= head.size()) return 0;
    // Cuts the read at the end of the 4 KiB: 512 bytes asked for at offset 4000 return 96.
    const std::size_t n = std::min<std::uint64_t>(count, head.size() - offset);
    return f.copy_to_user(buf, head.data() + offset, n) == 0 ? static_cast<ssize_t>(n) : -EFAULT;
  }

  // Answers in two stages: the first nine bytes show whether this is an INQUIRY or which
  // generation's request it is, and only then is the whole request read, as its size depends on
  // the generation.
  long sda_ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) {
    if (cmd != kScsiIoctlSendCommand) return -ENOTTY;
    // SCSI_IOCTL_SEND_COMMAND passes two 32-bit lengths and then the command, so byte 8 is the
    // first command byte.
    std::uint8_t head[9];
    if (f.copy_from_user(head, arg, sizeof head) != 0) return -EFAULT;
    if (head[8] == 0x12) {  // INQUIRY: a hard disk
      // Byte 0 stays 0, a direct-access device. Byte 4 counts the bytes that follow it: 96 - 5 =
      // 91.
      std::uint8_t inq[96] = {};
      inq[2] = 2;
      inq[4] = 91;
      put_field(inq, 8, 8, "TORVEX", ' ');
      put_field(inq, 16, 16, "IDE RAID LD", ' ');
      // The reply starts behind the two length words and overwrites the command. This path uses no
      // module state, so it needs no lock and still succeeds while "ide raid-fail on" is set.
      return f.copy_to_user(arg + 8, inq, sizeof inq) == 0 ? 0 : -EFAULT;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (!raid_) return -ENODEV;
    const auto gen = zagided::raid_request_gen(zagided::Bytes(head, sizeof head));
    if (!gen || *gen != raid_->gen) return -EIO;  // not this driver generation
    // The layout gives the size of the full request and where its opcode and data length lie for
    // this generation.
    const auto layout = zagided::raid_layout(*gen);
    std::vector<std::uint8_t> req(layout.size);
    if (f.copy_from_user(req.data(), arg, req.size()) != 0) return -EFAULT;
    const std::uint32_t opcode = zagided::le32(req, layout.opcode);
    const std::uint32_t n = zagided::le32(req, layout.data_len);
    // Checked before the reply is built, so a failing request gives -EIO whether or not its opcode
    // is known. In the "data" state the probe, version and controller requests still work.
    if (raid_->failing == "on" ||
        (raid_->failing == "data" && (opcode == zagided::kOpRaidInfo || opcode == zagided::kOpSparePool)))
      return -EIO;
    std::vector<std::uint8_t> data = reply(opcode);
    // An empty reply means an unknown opcode, or a version request to the old generation.
    if (data.empty()) return -EINVAL;
    // The record must fit both the data length the caller announced and the space left in the
    // request buffer. A short buffer is refused, never filled in part.
    if (n < data.size() || zagided::kReplyDataOffset + data.size() > req.size()) return -EINVAL;
    // A 20-byte header and then the record. The first word holds the header's own length, the word
    // at 8 repeats the opcode, and the word at 4 stays 0.
    std::vector<std::uint8_t> out(20 + data.size(), 0);
    put32(out.data(), 0, 20);
    put32(out.data(), 8, opcode);
    put32(out.data(), 12, 0);
    // The data-length word of the reply header is left 0: nothing promises
    // that a driver fills it (the agent reads its fixed-size record).
    put32(out.data(), 16, 0);
    std::memcpy(out.data() + 20, data.data(), data.size());
    return f.copy_to_user(arg + zagided::kReplyHeaderOffset, out.data(), out.size()) == 0 ? 0 : -EFAULT;
  }

 private:
  // Builds the data record for one opcode, or returns an empty vector when there is none. The
  // caller must hold mu_ and have checked that raid_ is set. Records start zeroed, so a field not
  // written here reads 0.
  std::vector<std::uint8_t> reply(std::uint32_t opcode) {
    using namespace zagided;
    const RaidController& c = *raid_;
    std::vector<std::uint8_t> d;
    switch (opcode) {
      case kOpProbe:
        d.assign(kProbeSize, 0);
        // Shorter probe text is padded with zeros, not blanks. It is cut at 8 bytes because the
        // controller id follows at byte 8.
        std::memcpy(d.data(), c.probe.data(), std::min<std::size_t>(8, c.probe.size()));
        put16(d.data(), 8, c.controller_id);
        break;
      case kOpVersion:
        if (c.gen != RaidGen::kNew) return {};
        d.assign(kVersionSize, 0);
        put16(d.data(), 0, c.drv_major);
        put16(d.data(), 2, c.drv_minor);
        put32(d.data(), 4, c.drv_build);
        break;
      case kOpControllerInfo: {
        d.assign(kControllerDataSize, 0);
        put32(d.data(), 0, 1);
        std::uint8_t* e = d.data() + kCtlrInfoOffset;
        put16(e, ci::kControllerId, c.controller_id);
        // The legacy PC addresses of the two IDE channels, 1F0h/3F6h and 170h/376h, with the
        // primary channel's interrupt 14 below.
        put32(e, ci::kPrimaryBase, 0x1F0);
        put32(e, ci::kPrimaryControl, 0x3F6);
        put32(e, ci::kSecondaryBase, 0x170);
        put32(e, ci::kSecondaryControl, 0x376);
        put32(e, ci::kBusMasterBase, 0xFFA0);
        put16(e, ci::kIrq, 14);
        put16(e, ci::kFwVersion, c.fw_major);
        // The firmware version is two 16-bit numbers side by side: 2.31 is stored as 2 and then
        // 31.
        put16(e, ci::kFwVersion + 2, c.fw_minor);
        break;
      }
      case kOpRaidInfo: {
        d.assign(kRaidInfoSize, 0);
        d[0] = static_cast<std::uint8_t>(c.lds.size());
        d[1] = 1;
        d[2] = 0;
        for (std::size_t i = 0; i < c.lds.size() && i < kMaxLogicalDrives; ++i) {
          std::uint8_t* l = d.data() + kRaidInfoLdOffset + i * kLdSize;
          const RaidLogical& ld = c.lds[i];
          put32(l, ld::kMode, ld.mode);
          put32(l, ld::kStatus, ld.status);
          put32(l, ld::kStripeSize, ld.stripe);
          put32(l, ld::kStripesPerRow, 1);
          put32(l, ld::kTotDriveCnt, static_cast<std::uint32_t>(ld.drives.size()));
          put32(l, ld::kCapacity, ld.capacity);
          // The array id counts from 0, so logical drive 2 of the profile reports 1.
          put32(l, ld::kArrayId, static_cast<std::uint32_t>(i));
          // All member slots are written. An unused one gets drive id 255, because the 0 left by
          // the zeroed buffer is a valid drive id.
          for (std::size_t m = 0; m < kMaxMembers; ++m) {
            std::uint8_t* p = l + ld::kPhyDrives + m * kPdSize;
            if (m < ld.drives.size())
              fill_pd(p, c.drives.at(ld.drives[m]));
            else
              put32(p, pd::kDriveId, 255);
          }
        }
        // Unused logical-drive slots get status 255; left at 0 they would read as online.
        for (std::size_t i = c.lds.size(); i < kMaxLogicalDrives; ++i)
          put32(d.data() + kRaidInfoLdOffset + i * kLdSize, ld::kStatus, 255);
        break;
      }
      case kOpSparePool:
        d.assign(kSparePoolSize, 0);
        put32(d.data(), 0, static_cast<std::uint32_t>(c.spares.size()));
        // Same rule as for members: slots after the last spare carry drive id 255.
        for (std::size_t i = 0; i < kMaxSpares; ++i) {
          std::uint8_t* p = d.data() + kSpareInfoOffset + i * kPdSize;
          if (i < c.spares.size())
            fill_pd(p, c.drives.at(c.spares[i]));
          else
            put32(p, pd::kDriveId, 255);
        }
        break;
      default:
        return {};
    }
    return d;
  }

  // Refuses text that is too long for its field, so profile text is not cut later in put_field. A
  // missing key gives an empty string.
  static std::string text_of(const Section& s, const std::string& key, std::size_t max) {
    std::string v = s.get(key, "");
    if (v.size() > max) s.fail(key, "longer than " + std::to_string(max) + " characters");
    return v;
  }

  // Reads devices and floppies first, then the controller. Its drives come before the logical
  // drives and spares, because those lists are checked against the drives already read. raid_ is
  // set at the very end, from a complete controller.
  void read_profile(const Profile& p) {
    for (const Section* s : p.of_type("ide")) {
      IdeDevice d;
      // The length is tested first, so the later tests can index the name. "hda" passes; "hdi" and
      // "hda1" do not.
      if (s->arg.size() != 3 || s->arg.compare(0, 2, "hd") != 0 || s->arg[2] < 'a' || s->arg[2] > 'h')
        s->fail("device", "an [ide] section names hda .. hdh");
      d.letter = s->arg[2];
      if (devices_.count(d.letter)) s->fail("device", "named twice");
      d.media = s->get("media", "disk");
      if (d.media != "disk" && d.media != "cdrom" && d.media != "tape")
        s->fail("media", "disk, cdrom or tape");
      d.model = text_of(*s, "model", 40);
      d.serial = text_of(*s, "serial", 20);
      d.firmware = text_of(*s, "firmware", 8);
      d.sectors = static_cast<std::uint32_t>(s->get_uint("sectors", 0, 0xFFFFFFFF));
      d.transfer = s->get("transfer", "udma5");
      const std::string& t = d.transfer;
      // The exact length matters: "udma10" would otherwise pass on its first digit.
      // identify_record relies on this check when it turns the last character into a bit number.
      const bool ok = (t.size() == 5 && ((t.rfind("udma", 0) == 0 && t[4] >= '0' && t[4] <= '5') ||
                                         (t.rfind("mdma", 0) == 0 && t[4] >= '0' && t[4] <= '2'))) ||
                      (t.size() == 4 && t.rfind("pio", 0) == 0 && t[3] >= '0' && t[3] <= '4');
      if (!ok) s->fail("transfer", "udma0-5, mdma0-2 or pio0-4");
      d.smart = s->get_bool("smart", d.media == "disk");
      d.pxe = s->get_bool("pxe", false);
      for (const std::string& a : s->all("attribute")) {
        Attribute at{};
        char extra;
        // The trailing %c catches extra text: "5 100 36" converts three items, while "5 100 36 x"
        // converts four and is refused.
        if (std::sscanf(a.c_str(), "%d %d %d %c", &at.id, &at.value, &at.threshold, &extra) != 3 ||
            at.id < 1 || at.id > 255 || at.value < 0 || at.value > 255 || at.threshold < 0 || at.threshold > 255)
          s->fail("attribute", "\"id value threshold\", each 0-255 (id from 1)");
        d.attributes.push_back(at);
      }
      devices_[d.letter] = d;
    }
    for (const Section* s : p.of_type("floppy")) {
      auto n = parse_uint(s->arg, 2);
      if (!n) throw ProfileError(s->where + ": [floppy N] needs N from 0 to 2");
      const std::string type = s->get("type", "H1440");
      // Fifteen characters leave room for the terminator in the kernel's 16-byte drive name.
      if (type.empty() || type.size() > 15) s->fail("type", "a drive-type name of 1 to 15 characters");
      floppies_[static_cast<int>(*n)] = type;
    }
    const Section* r = p.first("ideraid");
    // Without an [ideraid] section raid_ stays empty, and drive, logical-drive and spare sections
    // are not looked at.
    if (r == nullptr) return;
    RaidController c;
    const std::string gen = r->get("generation", "new");
    if (gen == "new")
      c.gen = RaidGen::kNew;
    else if (gen == "old")
      c.gen = RaidGen::kOld;
    else
      r->fail("generation", "new or old");
    c.probe = text_of(*r, "probe", 8);
    if (c.probe.empty()) c.probe = "IDERAID";
    c.controller_id = static_cast<std::uint16_t>(r->get_uint("controller_id", 0, 3));
    unsigned a = 1, b = 0, build = 0;
    if (std::sscanf(r->get("firmware", "1.0").c_str(), "%u.%u", &a, &b) != 2 || a > 99 || b > 99)
      r->fail("firmware", "major.minor");
    c.fw_major = static_cast<std::uint16_t>(a);
    c.fw_minor = static_cast<std::uint16_t>(b);
    // Reuses a and b from the firmware version. All three numbers must convert, so a firmware
    // number cannot slip through as part of the driver version.
    if (std::sscanf(r->get("driver", "1.0.0").c_str(), "%u.%u.%u", &a, &b, &build) != 3 || a > 9 || b > 9)
      r->fail("driver", "major.minor.build");
    c.drv_major = static_cast<std::uint16_t>(a);
    c.drv_minor = static_cast<std::uint16_t>(b);
    c.drv_build = build;
    c.bios = text_of(*r, "bios", 40);
    c.rom = r->get_uint("rom", 0xC8000, 0xEFFFF);
    // Option ROMs sit on 2 KB boundaries. The highest address accepted is 0xEF800, whose 2 KB end
    // exactly at 0xEFFFF.
    if (c.rom < 0xC0000 || c.rom % 2048 != 0) r->fail("rom", "a 2 KB boundary between 0xC0000 and 0xEFFFF");
    for (const Section* s : p.of_type("ideraid-drive")) {
      RaidDrive d;
      auto id = parse_uint(s->arg, 3);
      if (!id) s->fail("drive", "drive id 0..3");
      d.id = static_cast<std::uint32_t>(*id);
      d.model = text_of(*s, "model", 40);
      d.serial = text_of(*s, "serial", 20);
      d.firmware = text_of(*s, "firmware", 8);
      d.sectors = static_cast<std::uint32_t>(s->get_uint("sectors", 0, 0xFFFFFFFF));
      d.transfer = static_cast<std::uint32_t>(s->get_uint("transfer", 13, 13));
      const auto st = kDriveStatus.find(s->get("status", "online"));
      // The next statement dereferences st, so fail() must not return. The mode and status checks
      // of the logical drives depend on the same thing.
      if (st == kDriveStatus.end()) s->fail("status", "online critical failed spare rebuilding offline");
      d.status = st->second;
      d.smart = s->get_bool("smart", true);
      c.drives[d.id] = d;
    }
    // Turns "0 2" into ids in the order written, which is also the order of the reply's member
    // slots. A missing key gives an empty list. Each id must name a drive already in c.drives, so
    // the lookups with at() in reply() find it.
    auto drive_list = [&](const Section& s) {
      std::vector<std::uint32_t> ids;
      std::istringstream in(s.get("drives", ""));
      std::string w;
      while (in >> w) {
        auto id = parse_uint(w, 3);
        if (!id || !c.drives.count(static_cast<std::uint32_t>(*id))) s.fail("drives", "unknown drive " + w);
        ids.push_back(static_cast<std::uint32_t>(*id));
      }
      if (ids.size() > 4) s.fail("drives", "at most 4");
      return ids;
    };
    // Sorted by number, so the sections may stand in any order in the profile.
    std::map<std::uint64_t, RaidLogical> lds;
    for (const Section* s : p.of_type("ideraid-ld")) {
      auto n = parse_uint(s->arg, 4);
      if (!n || *n == 0) s->fail("number", "logical drive 1..4");
      RaidLogical ld;
      const auto mode = kLdMode.find(s->get("mode", "raid1"));
      if (mode == kLdMode.end()) s->fail("mode", "raid0, raid1 or raid10");
      ld.mode = mode->second;
      const auto st = kLdStatus.find(s->get("status", "online"));
      if (st == kLdStatus.end()) s->fail("status", "online critical degraded offline");
      ld.status = st->second;
      ld.stripe = static_cast<std::uint32_t>(s->get_uint("stripe", 128, 0xFFFFFFFF));
      ld.capacity = static_cast<std::uint32_t>(s->get_uint("capacity", 0, 0xFFFFFFFF));
      ld.drives = drive_list(*s);
      lds[*n] = ld;
    }
    // Walks the sorted numbers beside a counter: for 1 and 3 the counter is 2 when 3 comes up,
    // which fails. What passes can be stored by position.
    std::uint64_t expect = 1;
    for (auto& [n, ld] : lds) {
      if (n != expect++) r->fail("ideraid-ld", "logical drives are numbered 1, 2, ... without gaps");
      c.lds.push_back(ld);
    }
    if (const Section* s = p.first("ideraid-spare")) c.spares = drive_list(*s);
    raid_ = c;
  }

  void write_rom(Simulator& sim) {
    // An option ROM starts with the bytes 55h AAh and then its length in units of 512 bytes: 4 *
    // 512 = 2048, the size of this buffer.
    std::vector<std::uint8_t> rom(2048, 0);
    rom[0] = 0x55;
    rom[1] = 0xAA;
    rom[2] = 4;  // 2 KB
    std::memcpy(rom.data() + 6, "MegaRAID", 8);
    const std::string v = "IDE RAID BIOS Version " + raid_->bios;
    // The prefix has 22 characters and read_profile allows 40 for the version, so at most 62 bytes
    // are written from 0x40, well inside the 2 KB. The zeros behind them end the string.
    std::memcpy(rom.data() + 0x40, v.data(), v.size());
    sim.reserve_memory_at(raid_->rom, rom.size(), "IDE RAID option ROM");
    sim.write_memory(raid_->rom, rom.data(), rom.size());
  }

  // Publishes the /proc/ide entries and serves /dev/hdX (called without the lock).
  void add_device(const IdeDevice& d) {
    const std::string hd = std::string("hd") + d.letter;
    sim_->nodes().publish_file("/proc/ide/" + hd + "/media", d.media + "\n");
    sim_->nodes().publish_file("/proc/ide/" + hd + "/model", d.model + "\n");
    // Two devices share a channel: hda and hdb give 0, hdc gives 1 and hdh gives 3.
    const int channel = (d.letter - 'a') / 2;
    sim_->nodes().publish_file("/proc/ide/ide" + std::to_string(channel) + "/channel", std::to_string(channel) + "\n");
    sim_->nodes().publish_file("/proc/ide/" + hd + "/identify", identify_text(identify_record(d)));
    sim_->nodes().add_node("/dev/" + hd, std::make_shared<HdNode>(*this, d.letter),
                           devserve::NodeOptions{.root_only = true});
  }
  // Leaves the channel entry published, since the other device on the same channel may still need
  // it. Like add_device it must be called without mu_.
  void remove_device(const IdeDevice& d) {
    const std::string hd = std::string("hd") + d.letter;
    sim_->nodes().unpublish_file("/proc/ide/" + hd + "/media");
    sim_->nodes().unpublish_file("/proc/ide/" + hd + "/model");
    sim_->nodes().unpublish_file("/proc/ide/" + hd + "/identify");
    sim_->nodes().remove_node("/dev/" + hd);
  }

  // Finds removed devices too, since their entries stay in the map. The reference points into
  // devices_, so the caller must hold mu_ while using it.
  IdeDevice& device_arg(const std::vector<std::string>& a, std::size_t i) {
    if (a.size() <= i || a[i].size() != 3 || a[i].compare(0, 2, "hd") != 0 || !devices_.count(a[i][2]))
      throw CommandError("unknown device (hda .. hdh of the profile, or added)");
    return devices_.at(a[i][2]);
  }

  // Uses a unique_lock so that remove and add can let go of mu_ before they touch nodes. A
  // CommandError thrown anywhere here releases it as well.
  std::string command(const std::vector<std::string>& a) {
    std::unique_lock<std::mutex> g(mu_);
    const std::string what = a.empty() ? "" : a[0];
    if (what == "smart") {
      IdeDevice& d = device_arg(a, 1);
      if (a.size() != 3 || (a[2] != "ok" && a[2] != "fail" && a[2] != "unreadable"))
        throw CommandError("ide smart <hdX> ok|fail|unreadable");
      if (d.media != "disk") throw CommandError("not a disk");
      // A failing state needs an attribute to lower, so a disk without one gets id 5, value 100,
      // threshold 36. It stays on the disk after a later "ok".
      if (a[2] == "fail" && d.attributes.empty()) d.attributes.push_back({5, 100, 36});
      d.smart_state = a[2];
      return std::string("hd") + d.letter + " smart " + a[2] + "\n";
    }
    if (what == "remove") {
      IdeDevice& d = device_arg(a, 1);
      // Remembers whether the nodes exist, so that removing a device twice does not take them down
      // twice.
      const bool was = d.present;
      d.present = false;
      // After the unlock another command may change the entry, so the rest works on a copy.
      // present is already false by then, and requests arriving before the node is gone get
      // -ENODEV.
      const IdeDevice copy = d;
      // Node threads take the lock: never remove a node while holding it.
      g.unlock();
      if (was) remove_device(copy);
      return std::string("hd") + copy.letter + " removed\n";
    }
    if (what == "add") {
      if (a.size() < 2 || a[1].size() != 3 || a[1].compare(0, 2, "hd") != 0 || a[1][2] < 'a' || a[1][2] > 'h')
        throw CommandError("ide add <hdX> [disk|cdrom|tape]");
      const char letter = a[1][2];
      // A letter that is already known keeps its old record, and a media argument is ignored: "ide
      // add hda tape" brings a removed disk hda back as a disk.
      if (!devices_.count(letter)) {
        IdeDevice d;
        d.letter = letter;
        d.media = a.size() > 2 ? a[2] : "disk";
        if (d.media != "disk" && d.media != "cdrom" && d.media != "tape")
          throw CommandError("media: disk, cdrom or tape");
        d.model = "Added " + d.media;
        d.serial = std::string("ADD") + letter;
        d.firmware = "1.0";
        // 2,097,152 sectors, which is 1 GiB at 512 bytes each.
        d.sectors = 1u << 21;
        d.smart = d.media == "disk";
        // Starts out absent, so that the code below sees a change and publishes the new device as
        // it would a returning one.
        d.present = false;
        devices_[letter] = d;
      }
      IdeDevice& d = devices_.at(letter);
      const bool was = d.present;
      // Set before the node is added, so the first request through the new node already finds the
      // device present.
      d.present = true;
      const IdeDevice copy = d;
      g.unlock();
      if (!was) add_device(copy);
      return std::string("hd") + letter + " added\n";
    }
    if (what == "raid-ld" || what == "raid-drive" || what == "raid-fail") {
      if (!raid_) throw CommandError("no IDE RAID controller in the profile");
      if (what == "raid-fail") {
        if (a.size() != 2 || (a[1] != "on" && a[1] != "off" && a[1] != "data"))
          throw CommandError("ide raid-fail on|data|off");
        raid_->failing = a[1];
        return "raid-fail " + a[1] + "\n";
      }
      if (a.size() != 3) throw CommandError("ide " + what + " <number> <status>");
      // One limit serves both kinds: logical drives are 1-4, and a drive id of 4 is turned away
      // below because no such drive was read.
      const auto n = parse_uint(a[1], 4);
      if (what == "raid-ld") {
        if (!n || *n == 0 || *n > raid_->lds.size()) throw CommandError("no such logical drive");
        const auto st = kLdStatus.find(a[2]);
        if (st == kLdStatus.end()) throw CommandError("status: online critical degraded offline");
        raid_->lds[*n - 1].status = st->second;
      } else {
        if (!n || !raid_->drives.count(static_cast<std::uint32_t>(*n))) throw CommandError("no such drive");
        const auto st = kDriveStatus.find(a[2]);
        if (st == kDriveStatus.end())
          throw CommandError("status: online critical failed spare rebuilding offline");
        // Logical drives and the spare pool hold ids only, so the new status shows in both
        // replies. The status of a logical drive that contains this drive does not follow; raid-ld
        // sets it.
        raid_->drives[static_cast<std::uint32_t>(*n)].status = st->second;
      }
      return what + " " + a[1] + " " + a[2] + "\n";
    }
    throw CommandError("ide smart|remove|add|raid-ld|raid-drive|raid-fail ...");
  }

  // Lists removed devices as well, and prints RAID states as the driver's numbers: "drives 0(0)
  // 2(14)" means drive 0 is online and drive 2 is rebuilding.
  std::string show() {
    std::lock_guard<std::mutex> g(mu_);
    std::ostringstream o;
    for (auto& [letter, d] : devices_)
      o << "hd" << letter << " " << d.media << " \"" << d.model << "\" serial \"" << d.serial << "\" smart "
        << d.smart_state << (d.present ? "" : " (removed)") << "\n";
    if (raid_) {
      o << "ideraid " << (raid_->gen == RaidGen::kNew ? "new" : "old") << " generation"
        << (raid_->failing != "off" ? " (requests fail: " + raid_->failing + ")" : "") << "\n";
      for (std::size_t i = 0; i < raid_->lds.size(); ++i) {
        o << "  ld " << i + 1 << " status " << raid_->lds[i].status << " drives";
        for (auto id : raid_->lds[i].drives) o << " " << id << "(" << raid_->drives[id].status << ")";
        o << "\n";
      }
      o << "  spares";
      for (auto id : raid_->spares) o << " " << id;
      o << "\n";
    }
    return o.str();
  }

  // Guards devices_ and raid_ once the nodes are up. It must not be held while nodes are added or
  // removed, because node threads wait for it; floppies_ is not used after start().
  std::mutex mu_;
  Simulator* sim_ = nullptr;
  // Entries are not erased, only marked absent, so a letter once known stays known.
  std::map<char, IdeDevice> devices_;
  std::map<int, std::string> floppies_;  // drive number -> drive-type name
  std::optional<RaidController> raid_;
};

long HdNode::ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) {
  return m_.hd_ioctl(f, letter_, cmd, arg);
}
ssize_t HdNode::pread(devserve::File& f, std::uint64_t user_buf, size_t count, std::uint64_t offset) {
  return m_.hd_pread(f, letter_, user_buf, count, offset);
}
long SdaNode::ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) {
  return m_.sda_ioctl(f, cmd, arg);
}

}  // namespace

TORVEX_SIM_MODULE("ide", IdeModule);

}  // namespace torvex::sim
