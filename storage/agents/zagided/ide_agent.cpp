/*
 * Keeps one registry object per IDE controller, disk, logical drive and ATAPI device, and reports
 * drive status changes through the trap sender. The init() call creates the directory and the
 * "mib" object; the first poll() then discovers the hardware, RAID driver first because controller
 * numbering depends on it. Later polls re-read the RAID data and S.M.A.R.T. state, compare them
 * with nodes_ and prev_raid_, and log only what changed. Objects are found again by file name, so
 * the name built at creation and the one built at update must agree. The value ami_ selects the
 * request format: 0 no RAID driver, 1 old, 2 new.
 */
#include "storage/agents/zagided/ide_agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/lib.h"
#include "storage/agents/zagided/ide_hw.h"

namespace zagided {

namespace {

// ------------------------------------------------------------ descriptor tables

constexpr MIB_INFO ide_info[] = {
    {"vqxIdeMibRevMajor", 4, ITEM_SIGNED},
    {"vqxIdeMibRevMinor", 4, ITEM_SIGNED},
    {"vqxIdeMibCondition", 4, ITEM_SIGNED},
};

// The row order fixes both the item number and the byte offset of a value, since obj_init lays the
// values out back to back. Moving or resizing a row means changing the enum below and the size
// passed to obj_init as well.
constexpr MIB_INFO cntrl_info[] = {
    {"vqxIdeControllerIndex", 4, ITEM_SIGNED},
    {"vqxIdeControllerOverallCondition", 4, ITEM_SIGNED},
    {"vqxIdeControllerModel", 50, ITEM_STRING},
    {"vqxIdeControllerFwRev", 20, ITEM_STRING},
    {"vqxIdeControllerSlot", 4, ITEM_SIGNED},
};
// Item numbers into cntrl_info, in the same order as its rows.
enum { kCtlIndex, kCtlCondition, kCtlModel, kCtlFwRev, kCtlSlot };

constexpr MIB_INFO disk_info[] = {
    {"vqxIdeAtaDiskControllerIndex", 4, ITEM_SIGNED},
    {"vqxIdeAtaDiskIndex", 4, ITEM_SIGNED},
    {"vqxIdeAtaDiskModel", 81, ITEM_STRING},
    {"vqxIdeAtaDiskFwRev", 11, ITEM_STRING},
    {"vqxIdeAtaDiskSerialNumber", 41, ITEM_STRING},
    {"vqxIdeAtaDiskStatus", 4, ITEM_SIGNED},
    {"vqxIdeAtaDiskCondition", 4, ITEM_SIGNED},
    {"vqxIdeAtaDiskCapacity", 4, ITEM_SIGNED},
    {"vqxIdeAtaDiskSmartEnabled", 4, ITEM_SIGNED},
    {"vqxIdeAtaDiskTransferMode", 4, ITEM_SIGNED},
    {"vqxIdeAtaDiskChannel", 4, ITEM_SIGNED},
    {"vqxIdeAtaDiskNumber", 4, ITEM_SIGNED},
    {"vqxIdeAtaDiskLogicalDriveMember", 4, ITEM_SIGNED},
    {"vqxIdeAtaDiskIsSpare", 4, ITEM_SIGNED},
};
// These must follow the rows of disk_info one for one. They index info() directly, and
// update_disk_status also hands them to the trap sender as the list of items to send.
enum {
  kDiskCtl, kDiskIndex, kDiskModel, kDiskFwRev, kDiskSerial, kDiskStatus, kDiskCondition,
  kDiskCapacity, kDiskSmart, kDiskTransfer, kDiskChannel, kDiskNumber, kDiskMember, kDiskSpare
};

constexpr MIB_INFO logdrv_info[] = {
    {"vqxIdeLogicalDriveControllerIndex", 4, ITEM_SIGNED},
    {"vqxIdeLogicalDriveIndex", 4, ITEM_SIGNED},
    {"vqxIdeLogicalDriveRaidLevel", 4, ITEM_SIGNED},
    {"vqxIdeLogicalDriveCapacity", 4, ITEM_SIGNED},
    {"vqxIdeLogicalDriveStatus", 4, ITEM_SIGNED},
    {"vqxIdeLogicalDriveCondition", 4, ITEM_SIGNED},
    {"vqxIdeLogicalDriveDiskIds", 256, ITEM_STRING},
    {"vqxIdeLogicalDriveStripeSize", 4, ITEM_SIGNED},
    {"vqxIdeLogicalDriveSpareIds", 256, ITEM_STRING},
    {"vqxIdeLogicalDriveRebuildingDisk", 4, ITEM_SIGNED},
};
// Same order as logdrv_info. The two id lists, kLdDiskIds and kLdSpareIds, are string items that
// hold one byte per disk number rather than printable text.
enum {
  kLdCtl, kLdIndex, kLdLevel, kLdCapacity, kLdStatus, kLdCondition, kLdDiskIds, kLdStripe,
  kLdSpareIds, kLdRebuilding
};

constexpr MIB_INFO cd_info[] = {
    {"vqxIdeAtapiDeviceControllerIndex", 4, ITEM_SIGNED},
    {"vqxIdeAtapiDeviceIndex", 4, ITEM_SIGNED},
    {"vqxIdeAtapiDeviceModel", 18, ITEM_STRING},
    {"vqxIdeAtapiDeviceFwRev", 9, ITEM_STRING},
    {"vqxIdeAtapiDeviceType", 4, ITEM_SIGNED},
    {"vqxIdeAtapiDeviceTypeExtended", 4, ITEM_SIGNED},
    {"vqxIdeAtapiDeviceChannel", 4, ITEM_SIGNED},
    {"vqxIdeAtapiDeviceNumber", 4, ITEM_SIGNED},
};

constexpr MIB_INFO ident_info[] = {
    {"vqxIdeIdentIndex", 4, ITEM_SIGNED},
    {"vqxIdeIdentModel", 42, ITEM_STRING},
    {"vqxIdeIdentSerNum", 22, ITEM_STRING},
    {"vqxIdeIdentFWVers", 10, ITEM_STRING},
    {"vqxIdeIdentCondition", 4, ITEM_SIGNED},
    {"vqxIdeIdentErrorNumber", 33, ITEM_STRING},
    {"vqxIdeIdentType", 4, ITEM_SIGNED},
    {"vqxIdeIdentTypeExtended", 4, ITEM_SIGNED},
    {"vqxIdeIdentCondition2", 4, ITEM_SIGNED},
    {"vqxIdeIdentStatus", 4, ITEM_SIGNED},
    {"vqxIdeIdentUltraAtaAvailability", 4, ITEM_SIGNED},
};

// Layout of the logical drive trap object, which mixes controller and drive items that live in
// separate objects. Its sizes add up to 256 + 4 * 4 = 272, the data size update_logdrv_status
// passes to create_obj; the two have to change together.
constexpr attribute_t trap_14005_desc[] = {
    {"vqxIdeControllerModel", 256, ITEM_STRING, ACCESS_RD, STATE_ENABLED},
    {"vqxIdeControllerSlot", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED},
    {"vqxIdeLogicalDriveControllerIndex", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED},
    {"vqxIdeLogicalDriveIndex", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED},
    {"vqxIdeLogicalDriveStatus", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED},
};

// Sums the value sizes of a table at compile time, for the checks below.
template <std::size_t N>
constexpr unsigned data_size_of(const MIB_INFO (&t)[N]) {
  unsigned s = 0;
  for (const auto& r : t) s += r.size;
  return s;
}
// Each total is repeated as a literal in an obj_init call. For cntrl_info it is 4 + 4 + 50 + 20 +
// 4 = 82. If a row grew without the literal, the last values would be laid out past the end of the
// object's data.
static_assert(data_size_of(ide_info) == 12);
static_assert(data_size_of(cntrl_info) == 82);
static_assert(data_size_of(disk_info) == 177);
static_assert(data_size_of(logdrv_info) == 544);
static_assert(data_size_of(cd_info) == 51);
static_assert(data_size_of(ident_info) == 135);

// ------------------------------------------------------------ item access

void set_int(obj_t* obj, int item, int value) {
  // Copied bytewise because values are packed without padding: in a controller object the slot
  // starts at offset 4 + 4 + 50 + 20 = 78, which is not aligned for an int.
  std::memcpy(obj->info()[item].value(), &value, sizeof value);
}
int get_int(obj_t* obj, int item) {
  int v;
  std::memcpy(&v, obj->info()[item].value(), sizeof v);
  return v;
}
// Clears the whole field first, so a shorter text leaves nothing of a longer one behind, and
// copies at most size - 1 bytes, so a zero always ends the value. The 11-byte firmware field of a
// disk thus holds 10 characters. The length comes from the string, so bytes that are not text pass
// through unchanged.
void set_text(obj_t* obj, int item, const std::string& text) {
  info_t& info = obj->info()[item];
  char* dst = info.value();
  std::memset(dst, 0, info.size);
  std::memcpy(dst, text.data(), std::min<std::size_t>(text.size(), info.size - 1u));
}

std::string fmt(const char* f, int a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}
std::string fmt(const char* f, int a, int b) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// Creation and lookup both build their path here, which is what lets find() match an object by
// name.
std::string dir_file(const std::string& file) { return std::string(kRegistryDir) + "/" + file; }

// S.M.A.R.T. status of an open plain disk: 2, 3, or 4 when unreadable.
int smart_read_status(int fd) {
  // The drive command buffer starts with a 4-byte header that the kernel also uses for the reply
  // registers; the sector data follows it, hence subspan(4) on both replies. Values and thresholds
  // are both needed for a verdict, so failure of either request gives 4.
  auto values = make_smart_cmd(kSmartReadValues);
  if (hw::ioctl_node(fd, hw::kHdioDriveCmd, values.data()) != 0) {
    std::fprintf(stderr, "SMART_READ_VALUES failed.\n");
    return 4;
  }
  auto thresholds = make_smart_cmd(kSmartReadThresholds);
  if (hw::ioctl_node(fd, hw::kHdioDriveCmd, thresholds.data()) != 0) {
    std::fprintf(stderr, "SMART_READ_THRESHOLDS failed.\n");
    return 4;
  }
  return smart_status(Bytes(values).subspan(4), Bytes(thresholds).subspan(4));
}

// Device type of /dev/sda from a 96-byte INQUIRY: 0 unknown, 1 hard disk, 2 removable.
int get_disk_type(int fd) {
  // The buffer follows the kernel's layout for this ioctl: input length (left 0), output length,
  // then the command at offset 8. The reply overwrites the command, so INQUIRY byte 1 is read at 8
  // + 1, where bit 7 marks removable media.
  std::uint8_t buf[8 + 256] = {};
  const std::uint32_t outlen = 96;
  std::memcpy(buf + 4, &outlen, 4);
  const std::uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
  std::memcpy(buf + 8, cdb, sizeof cdb);
  const int r = hw::ioctl_node(fd, hw::kScsiIoctlSendCommand, buf);
  if (r != 0) {
    std::fprintf(stderr, "do_inquiry failed : status = %d fd = %d\n", r, fd);
    return 0;
  }
  return (buf[8 + 1] & 0x80) ? 2 : 1;
}

// Sends one request to the RAID driver and returns n bytes of reply data. A failed ioctl and a
// short reply both come back as nullopt, so callers need a single check before parsing. The data
// is copied into its own vector because the request buffer ends with this call.
std::optional<std::vector<std::uint8_t>> raid_request(int fd, RaidGen gen, std::uint32_t opcode,
                                                      std::uint32_t n) {
  auto buf = make_raid_request(gen, opcode, n);
  if (hw::ioctl_node(fd, hw::kScsiIoctlSendCommand, buf.data()) != 0) return std::nullopt;
  const auto data = raid_reply_data(buf, n);
  if (!data) {
    agentlog_fprintf(stderr, "IDE RAID request %u: short reply\n", opcode);
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(data->begin(), data->end());
}

// Tells whether the driver behind fd understands the given request generation: the ioctl has to
// succeed and the reply has to parse. discover_raid uses the answer to choose ami_.
bool driver_probe(int fd, RaidGen gen) {
  const auto reply = raid_request(fd, gen, kOpProbe, kProbeSize);
  const auto probe = reply ? parse_probe(*reply) : std::nullopt;
  if (!probe) {
    std::printf("DriverProbe call failed\n");
    std::fflush(stdout);
    return false;
  }
  std::printf("Probe Information => %s, Controller Index = %d\n", probe->data.c_str(),
              probe->controller_id);
  std::fflush(stdout);
  return true;
}

// Suffix for error messages, so that they show which request generation failed.
const char* gen_suffix(int ami) { return ami == 2 ? "_new" : ""; }

}  // namespace

// ============================================================ life cycle

Agent::Agent(TrapSender trap) : trap_(std::move(trap)) {}

// Frees whatever objects are still queued; remove_Q returns null on an empty queue, which ends the
// loop.
Agent::~Agent() {
  while (auto* obj = static_cast<obj_t*>(remove_Q(&obj_q_, Q_HEAD))) free_obj(obj);
}

// Creates a queued object and cuts its data area into consecutive values, one per table row. The
// caller must pass a data_size equal to the sum of the row sizes and an item_count equal to the
// number of rows. Returns null when create_obj fails; nothing is logged yet, so callers fill the
// items first.
obj_t* Agent::obj_init(unsigned data_size, unsigned item_count, unsigned index_count,
                       const std::string& file, const MIB_INFO* table) {
  const std::string path = dir_file(file);
  obj_t* obj = create_obj(&obj_q_, get_id(), path.c_str(), static_cast<int>(index_count),
                          data_size, item_count);
  if (obj == nullptr) return nullptr;
  char* value = obj->data();
  for (unsigned i = 0; i < item_count; ++i) {
    init_info(static_cast<unsigned short>(i), &obj->info()[i], table[i].name, table[i].size,
              table[i].type, ACCESS_RD, STATE_ENABLED, value, nullptr);
    value += table[i].size;
  }
  return obj;
}

obj_t* Agent::find(const std::string& file) {
  const std::string name = dir_file(file);
  return find_obj(&obj_q_, 0, name.c_str());
}

// Looks up the in-memory record of a controller, or null if init_controller has not made one.
// Disks can be attached only after that.
Agent::ControllerNode* Agent::node(int controller) {
  for (auto& n : nodes_)
    if (n.index == controller) return &n;
  return nullptr;
}

// Creates the directory before the first object is placed in it, then logs MIB revision 1.5 with
// condition 2. The sizes 12 and 3 are those of ide_info.
int Agent::init() {
  create_dir(kRegistryDir, 1);
  obj_t* mib = obj_init(12, 3, 0, "mib", ide_info);
  if (mib == nullptr) return -1;
  set_int(mib, 0, 1);
  set_int(mib, 1, 5);
  set_int(mib, 2, 2);
  return log_data(mib);
}

// The controller list is refreshed first because discovery looks up models and slots in it.
// Discovery runs on the first call only, whatever its outcome; later calls update the objects it
// made and add none. Failures are printed by the steps themselves and do not change the result.
int Agent::poll() {
  refresh_controllers();
  if (first_) {
    discover();
  } else {
    scan_drives();
    status_check();
    // The copy has to come after status_check, which finds changes by comparing raid_ with
    // prev_raid_. Copied earlier, the two would be equal and no change would be reported.
    if (ami_ != 0) {
      prev_raid_ = raid_;
      prev_spare_ = spare_;
    }
  }
  first_ = false;
  return 0;
}

// Deletes the objects first, then removes the directory only if nothing else is left in it.
int Agent::cleanup() {
  delete_obj(&obj_q_, nullptr, 0);
  if (is_empty_dir(kRegistryDir)) remove_dir(kRegistryDir);
  return 0;
}

// ============================================================ controllers

void Agent::refresh_controllers() {
  // Replaces the whole list on each poll, so a pointer from entry_for must not be kept beyond the
  // current one.
  ctrls_ = parse_lspci(hw::run_lspci(), [](int bus, int device) { return hw::pci_slot(bus, device); });
  // Remembered whatever the order of the listing.
  beast_ = std::any_of(ctrls_.begin(), ctrls_.end(), [](const PciController& c) { return c.raid; });
}

// Controller c (from 1): with a RAID driver, controller 1 is the IDE RAID
// controller and the plain controllers follow; without one the plain controllers
// come first.
const PciController* Agent::entry_for(int controller) const {
  // The first pass collects RAID controllers if a driver was found, else plain ones; the second
  // pass collects the rest. With a listing of plain A, then RAID B, controller 1 is B and 2 is A
  // when ami_ is set, and the other way round when it is 0. Numbers outside the list give null.
  std::vector<const PciController*> order;
  for (int pass = 0; pass < 2; ++pass) {
    const bool want_raid = (ami_ != 0) == (pass == 0);
    for (const auto& c : ctrls_)
      if (c.raid == want_raid) order.push_back(&c);
  }
  if (controller < 1 || static_cast<std::size_t>(controller) > order.size()) return nullptr;
  return order[static_cast<std::size_t>(controller) - 1];
}

// Walks the ROM address range one chunk at a time and returns the first revision found. A chunk
// that cannot be read is skipped and the scan goes on; nullopt means no chunk matched.
std::optional<std::string> Agent::rom_revision(std::uint32_t subsystem_id) const {
  std::vector<std::uint8_t> chunk(kRomChunk);
  for (std::uint32_t addr = kRomScanStart; addr < kRomScanEnd; addr += kRomChunk) {
    if (!hw::read_phys_mem(addr, kRomChunk, chunk.data())) continue;
    if (auto v = scan_option_rom(chunk, 19, subsystem_id)) return v;
  }
  return std::nullopt;
}

void Agent::init_controller(int controller) {
  // Discovery calls this for each drive it finds, so a controller that already has an object is
  // left alone. Without this check nodes_ would get a second entry for it.
  if (find(fmt("cntrl.%d", controller)) != nullptr) return;
  obj_t* obj = obj_init(82, 5, 1, fmt("cntrl.%d", controller), cntrl_info);
  if (obj == nullptr) return;
  const PciController* e = entry_for(controller);
  const ControllerText text = controller_text(e ? e->subsystem_id : 0);
  set_int(obj, kCtlIndex, controller);
  set_int(obj, kCtlCondition, 2);
  set_text(obj, kCtlModel, text.model);
  std::string revision = text.revision;
  // Some models have no fixed revision text and take it from the option ROM; if the scan finds
  // nothing, the item becomes empty.
  if (text.rom_revision) revision = rom_revision(e->subsystem_id).value_or("");
  set_text(obj, kCtlFwRev, revision);
  set_int(obj, kCtlSlot, e ? e->slot : 0);
  // Starts at condition 2, the value just stored in the object, so status_check updates the object
  // only when the condition differs from what was logged.
  nodes_.push_back(ControllerNode{controller, 2, {}});
  log_data(obj);
}

// ============================================================ discovery

void Agent::discover() {
  discover_raid();
  scan_proc_ide();
}

// Needs ami_ to be 1 or 2. Each member is replaced only once its own reply has parsed, so if the
// spare request fails, raid_ is already new while spare_ keeps its earlier content.
bool Agent::read_raid(int fd) {
  const RaidGen gen = ami_ == 2 ? RaidGen::kNew : RaidGen::kOld;
  const auto r = raid_request(fd, gen, kOpRaidInfo, kRaidInfoSize);
  auto info = r ? parse_raid_info(*r) : std::nullopt;
  if (!info) {
    std::fprintf(stderr, "get_raid_info%s error\n", gen_suffix(ami_));
    return false;
  }
  raid_ = std::move(info);
  const auto s = raid_request(fd, gen, kOpSparePool, kSparePoolSize);
  auto pool = s ? parse_sparepool(*s) : std::nullopt;
  if (!pool) {
    std::fprintf(stderr, "get_sparepool_info%s error\n", gen_suffix(ami_));
    return false;
  }
  spare_ = std::move(pool);
  return true;
}

// Returns true only when the driver's whole configuration was read and its disks and logical
// drives were set up. Each early exit before the driver is accepted leaves ami_ at 0, which makes
// the rest of the agent treat the machine as having plain controllers only.
bool Agent::discover_raid() {
  ami_ = 0;
  const int fd = hw::open_node("/dev/sda", O_RDONLY);
  if (fd < 0) return false;
  if (get_disk_type(fd) != 1) {
    hw::close_node(fd);
    return false;
  }
  // The new request format is tried first and the old one only if that fails. A failed version
  // request is just printed, since nothing later depends on the version.
  if (driver_probe(fd, RaidGen::kNew)) {
    ami_ = 2;
    const auto v = raid_request(fd, RaidGen::kNew, kOpVersion, kVersionSize);
    const auto ver = v ? parse_version(*v) : std::nullopt;
    if (ver)
      std::printf("Driver Version is %1d.%1d-%1ld\n", ver->major, ver->minor,
                  static_cast<long>(ver->build));
    else
      std::printf("GetDriverVersion call failed\n");
    std::fflush(stdout);
  } else if (driver_probe(fd, RaidGen::kOld)) {
    ami_ = 1;
  } else {
    hw::close_node(fd);
    return false;
  }
  const RaidGen gen = ami_ == 2 ? RaidGen::kNew : RaidGen::kOld;
  const auto c = raid_request(fd, gen, kOpControllerInfo, kControllerDataSize);
  controller_data_ = c ? parse_controller_data(*c) : std::nullopt;
  if (!controller_data_) {
    std::fprintf(stderr, "get_controller_info%s error\n", gen_suffix(ami_));
    // Back to 0, so that the plain controllers are numbered from 1 and the status pass skips the
    // RAID part.
    ami_ = 0;
    hw::close_node(fd);
    return false;
  }
  // The list ends at the first entry with a zero base. Each entry overwrites raid_record_, so the
  // last one stays, while the object for controller 1 is created once. It must exist before
  // init_raid_disk, because finish_disk attaches disks to its node.
  for (const auto& info : controller_data_->info) {
    if (info.primary_base == 0) break;
    raid_record_.index = info.controller_id + 1;
    raid_record_.revision = fmt("%d.%d", info.fw.major, info.fw.minor);
    raid_record_.slot = 0;
    init_controller(1);
  }
  if (!read_raid(fd)) {
    // The RAID part of the discovery ends here; the driver stays known, so the
    // status pass re-reads it.
    hw::close_node(fd);
    return false;
  }
  disk_table_.clear();
  // Carried from one disk to the next, through the members and on into the spares, because
  // raid_channel_unit takes the previous place as input.
  ChannelUnit place;
  const RaidInfo& info = *raid_;
  for (std::size_t p = 0; p < info.ld_count(); ++p) {
    const RaidLd& ld = info.lds[p];
    for (std::size_t m = 0; m < ld.member_count(); ++m) {
      const RaidPd& d = ld.drives[m];
      // Driver ids count from 0 and the agent's disk numbers from 1, so ids 0 to 16 become disks 1
      // to 17 and larger ids are passed over.
      if (d.drive_id >= 17) continue;
      const int n = static_cast<int>(d.drive_id) + 1;
      place = raid_channel_unit(n, place);
      init_raid_disk(1, place.channel, n, place.unit);
      if (disk_table_.size() < kDiskTableSize)
        disk_table_.push_back({1, n, static_cast<int>(p), static_cast<int>(m), d.serial.substr(0, 20)});
    }
    init_logdrv(1, static_cast<int>(p) + 1);
  }
  // Spares get -1 for logical drive and member, so the search by position in status_check never
  // matches them.
  for (std::size_t s = 0; s < spare_->spare_count(); ++s) {
    const RaidPd& d = spare_->drives[s];
    if (d.drive_id >= 17) continue;
    const int n = static_cast<int>(d.drive_id) + 1;
    place = raid_channel_unit(n, place);
    init_raid_disk(1, place.channel, n, place.unit);
    if (disk_table_.size() < kDiskTableSize) disk_table_.push_back({1, n, -1, -1, d.serial.substr(0, 20)});
  }
  hw::close_node(fd);
  // Makes the discovered state the baseline: the first status pass reports only what changed
  // since, not conditions that were already there.
  prev_raid_ = raid_;
  prev_spare_ = spare_;
  return true;
}

// Tries hda to hdh and skips letters without a readable media entry. The controller is set up
// before its drive because finish_disk and init_atapi both need its node. Media other than disk,
// cdrom and tape creates nothing.
void Agent::scan_proc_ide() {
  for (char letter = 'a'; letter <= 'h'; ++letter) {
    const std::string dir = std::string("/proc/ide/hd") + letter;
    const auto media = hw::read_file(dir + "/media", 512);
    if (!media) continue;
    const auto place = letter_place(letter, ami_ != 0);
    if (media->find("disk") != std::string::npos) {
      init_controller(place->controller);
      init_plain_disk(place->controller, place->channel, place->index, place->unit, letter);
    } else if (media->find("cdrom") != std::string::npos) {
      init_controller(place->controller);
      init_atapi(place->controller, place->channel, place->index, place->unit, letter, 7);
    } else if (media->find("tape") != std::string::npos) {
      init_controller(place->controller);
      init_atapi(place->controller, place->channel, place->index, place->unit, letter, 3);
    }
  }
}

// Attaches the disk to its controller for later status passes and logs the object. Without a
// controller node it does neither, so a disk is never logged without being tracked.
void Agent::finish_disk(obj_t* obj, DiskNode n) {
  ControllerNode* c = node(n.controller);
  if (c == nullptr) {
    std::fprintf(stderr, "controller %d not found\n", n.controller);
    return;
  }
  c->disks.push_back(std::move(n));
  log_data(obj);
}

void Agent::init_plain_disk(int controller, int channel, int disk, int unit, char letter) {
  obj_t* obj = obj_init(177, 14, 2, fmt("disk.%d.%d", controller, disk), disk_info);
  if (obj == nullptr) return;
  set_int(obj, kDiskCtl, controller);
  set_int(obj, kDiskIndex, disk);
  // These defaults stay if the device cannot be opened or does not identify itself: status and
  // condition 4, capacity -1. The disk is still logged and tracked. For the member and spare
  // items, 3 means no, as init_raid_disk shows.
  set_int(obj, kDiskStatus, 4);
  set_int(obj, kDiskCondition, 4);
  set_int(obj, kDiskCapacity, -1);
  set_int(obj, kDiskSmart, 1);
  set_int(obj, kDiskTransfer, 1);
  set_int(obj, kDiskChannel, channel + 1);
  set_int(obj, kDiskNumber, unit + 1);
  set_int(obj, kDiskMember, 3);
  set_int(obj, kDiskSpare, 3);

  const std::string device = std::string("/dev/hd") + letter;
  const auto serial = serial_from_identify_text(
      hw::read_file(std::string("/proc/ide/hd") + letter + "/identify", 4096).value_or(""));
  // The table's serial number comes from the /proc text, so it is available even if the ioctl
  // below fails. The -1 pair marks a disk outside any logical drive.
  if (disk_table_.size() < kDiskTableSize)
    disk_table_.push_back({controller, disk, -1, -1, serial.value_or("").substr(0, 20)});

  const int fd = hw::open_node(device, O_RDONLY);
  if (fd >= 0) {
    std::uint8_t rec[kIdentifySize] = {};
    const int r = hw::ioctl_node(fd, hw::kHdioGetIdentity, rec);
    if (r != 0) {
      std::fprintf(stderr, "HDIO_GET_IDENTITY failed: status = %d\n", r);
    } else {
      const DiskIdentity id = *decode_identify(rec);
      if (id.serial.empty()) std::fprintf(stderr, "drive serial number is null\n");
      if (id.revision.empty()) std::fprintf(stderr, "drive firmware rev is null\n");
      if (id.model.empty()) std::fprintf(stderr, "drive model is null\n");
      set_text(obj, kDiskModel, id.model);
      set_text(obj, kDiskFwRev, id.revision);
      set_text(obj, kDiskSerial, id.serial);
      set_int(obj, kDiskCapacity, id.capacity_mb);
      set_int(obj, kDiskTransfer, id.transfer_mode);
      set_int(obj, kDiskSmart, id.smart_enabled);
      // A disk whose SMART item is not 2 starts at status 2 without being queried.
      int status = 2;
      if (id.smart_enabled == 2) status = smart_read_status(fd);
      set_int(obj, kDiskStatus, status);
      set_int(obj, kDiskCondition, disk_condition(status));
    }
    hw::close_node(fd);
  }
  // Status and condition are read back from the object, so the node starts equal to what is
  // logged, whichever path was taken above.
  finish_disk(obj, DiskNode{controller, disk, get_int(obj, kDiskStatus), get_int(obj, kDiskCondition),
                            get_int(obj, kDiskSmart), false, device});
}

void Agent::init_raid_disk(int controller, int channel, int disk, int unit) {
  obj_t* obj = obj_init(177, 14, 2, fmt("disk.%d.%d", controller, disk), disk_info);
  if (obj == nullptr) return;
  set_int(obj, kDiskCtl, controller);
  set_int(obj, kDiskIndex, disk);
  // The drive's data: a member of a logical drive first, else a spare.
  const RaidPd* found = nullptr;
  // The + 1 turns driver ids into disk numbers. Both loops stop at the first match.
  for (std::size_t p = 0; p < raid_->ld_count() && !found; ++p)
    for (std::size_t m = 0; m < raid_->lds[p].member_count() && !found; ++m)
      if (raid_->lds[p].drives[m].drive_id + 1 == static_cast<std::uint32_t>(disk))
        found = &raid_->lds[p].drives[m];
  // The pool is searched even if a member matched. A disk in both places keeps the data of the
  // member entry but is marked as a spare and not as a member.
  bool spare = false;
  for (std::size_t s = 0; s < spare_->spare_count(); ++s) {
    if (spare_->drives[s].drive_id + 1 != static_cast<std::uint32_t>(disk)) continue;
    spare = true;
    if (!found) found = &spare_->drives[s];
  }
  int status = 1;
  if (found) {
    set_text(obj, kDiskModel, found->model);
    set_text(obj, kDiskFwRev, found->firmware);
    set_text(obj, kDiskSerial, found->serial);
    // Shifting by 11 divides by 2048, the number of 512-byte blocks in a megabyte: 4194304 becomes
    // 2048.
    set_int(obj, kDiskCapacity, static_cast<int>(found->phy_size >> 11));
    set_int(obj, kDiskTransfer, static_cast<int>(found->transfer_mode + 2));
    set_int(obj, kDiskSmart, found->smart_enabled ? 2 : 3);
    status = disk_status_at_discovery(found->phy_status);
  } else {
    set_int(obj, kDiskSmart, 3);
  }
  set_int(obj, kDiskStatus, status);
  set_int(obj, kDiskCondition, disk_condition(status));
  set_int(obj, kDiskChannel, channel + 1);
  set_int(obj, kDiskNumber, unit + 1);
  set_int(obj, kDiskSpare, spare ? 2 : 3);
  set_int(obj, kDiskMember, spare ? 3 : 2);
  finish_disk(obj, DiskNode{controller, disk, status, get_int(obj, kDiskCondition),
                            get_int(obj, kDiskSmart), true, {}});
}

void Agent::init_logdrv(int controller, int logdrv) {
  // Logical drives need both a RAID controller in the PCI listing and driver data; logdrv counts
  // from 1 up to the number of drives read.
  if (!beast_ || !raid_) return;
  if (logdrv < 1 || static_cast<std::size_t>(logdrv) > raid_->ld_count()) return;
  obj_t* obj = obj_init(544, 10, 2, fmt("logdrv.%d.%d", controller, logdrv), logdrv_info);
  if (obj == nullptr) return;
  const RaidLd& ld = raid_->lds[static_cast<std::size_t>(logdrv) - 1];
  set_int(obj, kLdCtl, controller);
  set_int(obj, kLdIndex, logdrv);
  set_int(obj, kLdLevel, static_cast<int>(ld.mode + 1));
  set_int(obj, kLdCapacity, static_cast<int>(ld.capacity >> 11));
  const int status = logdrv_status_at_discovery(ld.status);
  set_int(obj, kLdStatus, status);
  set_int(obj, kLdCondition, status == 0 ? 0 : logdrv_condition(status));
  set_int(obj, kLdStripe, static_cast<int>(ld.stripe_size >> 1));
  set_int(obj, kLdRebuilding, -1);
  // Disk numbers are stored as raw bytes: driver ids 0 and 2 become the bytes 1 and 3. Counting
  // from 1 also keeps id 0 from looking like the zero that ends the list.
  std::string ids;
  for (std::size_t m = 0; m < ld.member_count(); ++m)
    ids.push_back(static_cast<char>(ld.drives[m].drive_id + 1));
  set_text(obj, kLdDiskIds, ids);
  std::string spares;
  // The pool belongs to no single drive, so each logical drive with mode 2 or 3 lists all of it;
  // other modes get an empty list.
  if (spare_ && (ld.mode == 2 || ld.mode == 3))
    for (std::size_t s = 0; s < spare_->spare_count(); ++s)
      spares.push_back(static_cast<char>(spare_->drives[s].drive_id + 1));
  set_text(obj, kLdSpareIds, spares);
  log_data(obj);
}

void Agent::init_atapi(int controller, int channel, int device, int unit, char letter, int type) {
  obj_t* obj = obj_init(51, 8, 2, fmt("cd.%d.%d", controller, device), cd_info);
  if (obj == nullptr) return;
  // Stays empty if the identify text is missing or malformed; the device is recorded all the same,
  // with blank model and revision.
  AtapiModel model;
  const std::string identify = std::string("/proc/ide/hd") + letter + "/identify";
  if (const auto text = hw::read_file(identify, 4096)) {
    if (auto m = atapi_model_from_identify_text(*text))
      model = std::move(*m);
    else
      agentlog_fprintf(stderr, "%s: identify text too short or malformed\n", identify.c_str());
  }
  set_int(obj, 0, controller);
  set_int(obj, 1, device);
  set_text(obj, 2, model.model);
  set_text(obj, 3, model.revision);
  set_int(obj, 4, type);
  set_int(obj, 5, 1);
  set_int(obj, 6, channel + 1);
  set_int(obj, 7, unit + 1);
  if (node(controller) == nullptr) {
    std::fprintf(stderr, "controller %d not found\n", controller);
    return;
  }
  // One identity row per ATAPI device, indexed like the device row.
  obj_t* id = obj_init(135, 11, 2, fmt("id.%d.%d", controller, device), ident_info);
  // The device object is logged before the check on its identity object, so it appears even when
  // the second one could not be created.
  log_data(obj);
  if (id == nullptr) return;
  set_int(id, 0, device);
  set_text(id, 1, model.model);
  set_text(id, 2, "");
  set_text(id, 3, model.revision);
  set_int(id, 4, 2);
  set_text(id, 5, "");
  set_int(id, 6, type);
  set_int(id, 7, 1);
  set_int(id, 8, 2);
  set_int(id, 9, 2);
  set_int(id, 10, 1);
  log_data(id);
}

// ============================================================ status pass

void Agent::scan_drives() {
  if (ami_ == 0) return;
  const int fd = hw::open_node("/dev/sda", O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "get_raid_info%s error\n", gen_suffix(ami_));
    return;
  }
  // A failed request keeps the data of the last successful one.
  read_raid(fd);
  hw::close_node(fd);
}

// Finds what changed since the last pass and updates just those objects. It works in two parts:
// plain disks are compared with the status in their node, RAID data with prev_raid_. Controllers
// with only RAID disks are left to the second part.
void Agent::status_check() {
  // Plain disks, read through their own device nodes.
  for (auto& c : nodes_) {
    if (std::none_of(c.disks.begin(), c.disks.end(), [](const DiskNode& d) { return !d.raid; }))
      continue;
    int condition = 2;
    for (auto& d : c.disks) {
      if (d.raid) continue;
      int status;
      const int fd = hw::open_node(d.device, O_RDONLY);
      if (fd < 0) {
        std::fprintf(stderr, "Open disk %s failed\n", d.device.c_str());
        status = 4;
      } else {
        status = smart_read_status(fd);
        hw::close_node(fd);
      }
      if (status != d.status) {
        update_disk_status(d.controller, d.disk, status, false);
        d.status = status;
      }
      // The controller takes the highest value among its plain disks, starting from 2: disks at 2
      // and 4 give 4.
      condition = std::max(condition, status);
    }
    if (condition != c.condition) {
      update_controller_status(c.index, condition);
      c.condition = condition;
    }
  }
  // The IDE RAID controller (controller 1), from the driver's data.
  if (ami_ == 0 || !raid_ || !prev_raid_) return;
  // Both snapshots exist from here on. If discovery could not read the RAID data, the first
  // successful re-read only fills prev_raid_ at the end of that poll, and comparing starts on the
  // next.
  int condition = 2;
  for (std::size_t p = 0; p < raid_->ld_count(); ++p) {
    const RaidLd& ld = raid_->lds[p];
    const RaidLd& old = prev_raid_->lds[p];
    const int logdrv = static_cast<int>(p) + 1;
    // This call comes before the member loop and resets the rebuilding item to -1, so a disk
    // number stored by the loop in the same pass is kept.
    if (ld.status != old.status) update_logdrv_status(1, logdrv, ld.status, -1);
    for (std::size_t m = 0; m < ld.member_count(); ++m) {
      const std::uint32_t now = ld.drives[m].phy_status;
      if (now != old.drives[m].phy_status) {
        // The driver reports members by position; the table turns logical drive p and member m
        // into the disk number that names the object. A change to state 14 also stores that number
        // as the logical drive's rebuilding disk.
        for (const auto& e : disk_table_) {
          if (e.ld != static_cast<int>(p) || e.member != static_cast<int>(m)) continue;
          update_disk_status(1, e.disk, static_cast<int>(now), true);
          if (now == 14) update_logdrv_status(1, logdrv, 14, e.disk);
        }
      }
      condition = std::max(condition, raid_condition_of(ld.status));
    }
  }
  if (ControllerNode* c = node(1); c != nullptr && c->condition != condition) {
    update_controller_status(1, condition);
    c->condition = condition;
  }
}

// Logs the new condition and sends no trap; traps are sent for disks and logical drives only.
void Agent::update_controller_status(int controller, int condition) {
  obj_t* obj = find(fmt("cntrl.%d", controller));
  if (obj == nullptr) {
    std::fprintf(stderr, "can't find obj, path = %s\n", fmt("cntrl.%d", controller).c_str());
    return;
  }
  set_int(obj, kCtlCondition, condition);
  log_data(obj);
}

// Logs the new status first, then sends the trap from the same object. Returns -1 if the object is
// missing, 0 without a trap sender, else the sender's result.
int Agent::update_disk_status(int controller, int disk, int status, bool from_raid_driver) {
  const std::string file = fmt("disk.%d.%d", controller, disk);
  obj_t* obj = find(file);
  if (obj == nullptr) {
    std::fprintf(stderr, "can't find obj, path = %s\n", file.c_str());
    return -1;
  }
  // Driver states have their own numbering and are translated here. A plain disk's status already
  // has the stored form, so translating it would give a wrong value.
  if (from_raid_driver) status = disk_status_from_driver(static_cast<std::uint32_t>(status));
  set_int(obj, kDiskStatus, status);
  set_int(obj, kDiskCondition, disk_condition(status));
  log_data(obj);
  static const int items[] = {kDiskCtl, kDiskIndex, kDiskModel, kDiskFwRev, kDiskSerial,
                              kDiskStatus, kDiskChannel, kDiskNumber};
  return trap_ ? trap_(obj, items, 8, "ATA Disk Status Changes\n", kDiskTrap) : 0;
}

// Expects the driver's raw status. A state that logdrv_status_from_driver does not map leaves the
// stored status and condition as they were, but the rebuilding item is still set and the trap
// still goes out.
int Agent::update_logdrv_status(int controller, int logdrv, std::uint32_t status, int rebuilding_disk) {
  const std::string file = fmt("logdrv.%d.%d", controller, logdrv);
  obj_t* obj = find(file);
  if (obj == nullptr) {
    std::fprintf(stderr, "can't find obj, path = %s\n", file.c_str());
    return -1;
  }
  set_int(obj, kLdRebuilding, rebuilding_disk);
  if (const auto s = logdrv_status_from_driver(status)) {
    set_int(obj, kLdStatus, *s);
    set_int(obj, kLdCondition, logdrv_condition(*s));
  }
  log_data(obj);

  // The running number gives each trap object a path of its own. It is created outside the queue,
  // so find() and cleanup() do not see it and it has to be freed here.
  const std::string path = dir_file(fmt("trap14005.%d", trap_seq_++));
  obj_t* t = create_obj(nullptr, get_id(), path.c_str(), 1, 272, 5);
  if (t == nullptr) {
    std::printf("can't create trap obj  path=%s\n", path.c_str());
    std::fflush(stdout);
    return -1;
  }
  char* value = t->data();
  for (int i = 0; i < 5; ++i) {
    const attribute_t& a = trap_14005_desc[i];
    init_info(static_cast<unsigned short>(i), &t->info()[i], a.names, a.size, a.type, a.access,
              a.status, value, nullptr);
    value += a.size;
  }
  set_text(t, 0, raid_record_.model);
  set_int(t, 1, raid_record_.slot);
  set_int(t, 2, controller);
  set_int(t, 3, logdrv);
  // Read back from the logical drive's object, so the trap carries the translated status, or the
  // earlier one if the driver's state had no mapping.
  set_int(t, 4, get_int(obj, kLdStatus));
  log_data(t);
  static const int items[] = {0, 1, 2, 3, 4};
  const int r = trap_ ? trap_(t, items, 5, "IDE Logical Drive Status Changes\n", kLogDrvTrap) : 0;
  // Only after the sender has returned, since it reads the items from this object.
  free_obj(t);
  return r;
}

}  // namespace zagided
