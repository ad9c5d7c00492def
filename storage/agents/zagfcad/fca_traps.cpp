/*
 * Turns status changes of array, storage-box and tape hardware into traps. CheckFcaTraps walks the
 * host controllers and boxes, decides through FcaTrapDue, and hands each changed record to
 * SendFcaTrap or SendSs2Trap, which pick a text and the item indexes. Those go through send, which
 * builds a fresh object with FcaMakeTrapObject, logs it, passes it to g_sender and frees it. Tape
 * traps do not come from the checks: SendFctpTrap is called directly and carries an object already
 * in g_queue. The sender and the queue must be set before traps can leave, and the old values in
 * the records carry the state from one check to the next.
 */
#include "storage/agents/zagfcad/fca_traps.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "framework/lib.h"
#include "framework/obj.h"
#include "storage/agents/zagfcad/fca_objects.h"

namespace {

// Shared by all senders and not locked, so the setters and the senders must not run at the same
// time. While no sender is set, trap objects are still built, logged and numbered, but go nowhere.
TrapSender g_sender;
// Address of the caller's list head, not a copy of it, so objects added later are found too. The
// head must outlive its use here. While this is null every tape trap fails.
Q_NODE** g_queue = nullptr;
// Next running number by trap object name. A name not met before starts at 0, because the map
// creates its entry with that value.
std::map<std::string, int> g_numbers;

constexpr uint8_t U = ITEM_UNSIGNED, T = ITEM_STRING;

// A row's position in its kind is the item index that the senders list, so inserting or moving a
// row shifts the meaning of those lists.
struct Row {
  const char* name;
  uint8_t type;
};

// One value of a trap object: a number, or a text copied with at most max characters.
struct Value {
  // The text is borrowed from the record and not copied, so a Value may be used only while the
  // record is alive.
  uint32_t number = 0;
  const char* text = nullptr;
  std::size_t max = 0;
};
Value num(uint32_t v) { return Value{v, nullptr, 0}; }
Value txt(const char* t, std::size_t max) { return Value{0, t, max}; }

// The name serves both as the lookup key and as part of the object's file name. The rows fix the
// number of items, their order and the size of the data.
struct TrapKind {
  const char* name;
  std::vector<Row> rows;
};

// Built once at the first call and constant afterwards, so pointers into it stay valid. A new kind
// also needs a branch in values_of with the same number of values in the same order, since the
// builder pairs row i with value i.
const std::vector<TrapKind>& kinds() {
  static const std::vector<TrapKind> k = {
      {"trapldstatus",
       {{"vqxSsChassisName", T}, {"vqxSsChassisTime", U}, {"vqxFcaLogDrvBoxIndex", U}, {"vqxFcaLogDrvIndex", U},
        {"vqxFcaLogDrvStatus", U}, {"vqxFcaLogDrvOsName", T}, {"vqxFcaLogDrvFaultTol", U}, {"vqxFcaLogDrvSize", U}}},
      {"trapsparestatus",
       {{"vqxSsChassisName", T}, {"vqxSsChassisTime", U}, {"vqxFcaSpareBusNumber", U}, {"vqxFcaSpareBay", U},
        {"vqxFcaSpareStatus", U}}},
      {"trapphysstatus",
       {{"vqxSsChassisName", T}, {"vqxSsChassisTime", U}, {"vqxFcaPhyDrvBusNumber", U}, {"vqxFcaPhyDrvBay", U},
        {"vqxFcaPhyDrvStatus", U}, {"vqxFcaPhyDrvModel", T}, {"vqxFcaPhyDrvSerialNum", T}, {"vqxFcaPhyDrvFWRev", T},
        {"vqxFcaPhyDrvFailureCode", U}}},
      {"trapaccel",
       {{"vqxSsChassisName", T}, {"vqxSsChassisTime", U}, {"vqxFcaAccelBoxIoSlot", U}, {"vqxFcaAccelStatus", U},
        {"vqxFcaCntlrModel", U}, {"vqxFcaAccelSerialNumber", T}, {"vqxFcaAccelTotalMemory", U},
        {"vqxFcaAccelErrCode", U}}},
      {"traparraystatus",
       {{"vqxSsChassisName", T}, {"vqxSsChassisTime", U}, {"vqxFcaCntlrBoxIoSlot", U}, {"vqxFcaCntlrStatus", U},
        {"vqxFcaCntlrModel", U}, {"vqxFcaCntlrSerialNumber", T}, {"vqxFcaAccelTotalMemory", U}}},
      {"trapss2pwr",
       {{"vqxSsChassisName", T}, {"vqxSsChassisTime", U}, {"vqxSsPowerSupplyBay", U}, {"vqxSsPowerSupplyUpsStatus", U},
        {"vqxSsPowerSupplyStatus", U}, {"vqxSsPowerSupplySerialNumber", T}, {"vqxSsPowerSupplyBoardRevision", T},
        {"vqxSsPowerSupplyFirmwareRevision", T}}},
      {"trapss2fan",
       {{"vqxSsChassisName", T}, {"vqxSsChassisTime", U}, {"vqxSsFanModuleLocation", U}, {"vqxSsFanModuleStatus", U},
        {"vqxSsFanModuleSerialNumber", T}, {"vqxSsFanModuleBoardRevision", T}}},
      {"trapss2temp",
       {{"vqxSsChassisName", T}, {"vqxSsChassisTime", U}, {"vqxSsTempSensorLocation", U}, {"vqxSsTempSensorStatus", U},
        {"vqxSsTempSensorCurrentValue", U}}},
      {"trapss2rso",
       {{"vqxSsChassisName", T}, {"vqxSsChassisTime", U}, {"vqxSsChassisRsoStatus", U}, {"vqxSsChassisIndex", U}}},
  };
  return k;
}

// Exact, case-sensitive match. Null tells FcaMakeTrapObject to refuse the name before it takes a
// number or creates anything.
const TrapKind* kind_of(const char* name) {
  for (const auto& k : kinds())
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

// The name alone decides which structure the untyped record is read as, so a record of another
// type under this name would be read at wrong offsets. The second argument of txt is the limit for
// reading that field, which may be full and have no terminating zero.
std::vector<Value> values_of(const char* name, const void* record) {
  const std::string n = name;
  if (n == "trapldstatus") {
    const auto& r = *static_cast<const VQX_FCA_LOGICAL*>(record);
    return {txt(r.logDrvSsBoxName, 32), num(r.logDrvSsBoxTime), num(r.logDrvBoxIndex), num(r.logDrvIndex),
            num(r.logDrvStatus), txt("", 12), num(r.logDrvFaultTol), num(r.logDrvSize)};
  }
  if (n == "trapsparestatus") {
    const auto& r = *static_cast<const VQX_FCA_SPARE*>(record);
    return {txt(r.spareSsBoxName, 32), num(r.spareSsBoxTime), num(r.spareBusNumber), num(r.spareBay),
            num(r.spareStatus)};
  }
  if (n == "trapphysstatus") {
    const auto& r = *static_cast<const VQX_FCA_PHYSICAL*>(record);
    // The limits differ by field: model and serial number stop at 41 characters and the firmware
    // revision at 9, so a full field does not run on into the next one.
    return {txt(r.phyDrvSsBoxName, 32), num(r.phyDrvSsBoxTime), num(r.phyDrvBusNumber), num(r.phyDrvBay),
            num(r.phyDrvStatus), txt(r.phyDrvModel, 41), txt(r.phyDrvSerialNum, 41), txt(r.phyDrvFWRev, 9),
            num(r.phyDrvFailureCode)};
  }
  if (n == "trapaccel") {
    const auto& r = *static_cast<const VQX_FCA_ACCEL*>(record);
    return {txt(r.accelSsBoxName, 32), num(r.accelSsBoxTime), num(r.accelBoxIoSlot), num(r.accelStatus),
            num(r.accelCntlrModel), txt(r.accelSerialNumber, 32), num(r.accelTotalMemory), num(r.accelErrCode)};
  }
  if (n == "traparraystatus") {
    const auto& r = *static_cast<const VQX_FCA_CNTLR*>(record);
    return {txt(r.cntlrSsBoxName, 32), num(r.cntlrSsBoxTime), num(r.cntlrBoxIoSlot), num(r.cntlrStatus),
            num(r.cntlrModel), txt(r.cntlrSerialNumber, 32), num(r.cntlrAccelTotalMemory)};
  }
  if (n == "trapss2pwr") {
    const auto& r = *static_cast<const VQX_SS2_PWR*>(record);
    return {txt(r.powerSupplySsBoxName, 32), num(r.powerSupplySsBoxTime), num(r.powerSupplyBay),
            num(r.powerSupplyUpsStatus), num(r.powerSupplyStatus), txt(r.powerSupplySerialNumber, 24),
            txt(r.powerSupplyBrdRev, 8), txt(r.powerSupplyFirmwareRev, 8)};
  }
  if (n == "trapss2fan") {
    const auto& r = *static_cast<const VQX_SS2_FAN*>(record);
    return {txt(r.fanModuleSsBoxName, 32), num(r.fanModuleSsBoxTime), num(r.fanModuleLocation),
            num(r.fanModuleStatus), txt(r.fanModuleSerialNumber, 24), txt(r.fanModuleBrdRev, 8)};
  }
  if (n == "trapss2temp") {
    const auto& r = *static_cast<const VQX_SS2_TEMP*>(record);
    return {txt(r.tempSensorSsBoxName, 32), num(r.tempSensorSsBoxTime), num(r.tempSensorLocation),
            num(r.tempSensorStatus), num(r.tempSensorCurrentValue)};
  }
  if (n == "trapss2rso") {
    const auto& r = *static_cast<const VQX_SS2_CHASSIS*>(record);
    return {txt(r.chassisName, 32), num(r.chassisTime), num(r.chassisRsoStatus), num(r.chassisIndex)};
  }
  // An empty list has no value for any row. The builder does not come here with an unknown name
  // because kind_of has already turned it away.
  return {};
}

// Builds the object, writes its file, sends it with the items and releases it.
void send(const char* name, const void* record, std::vector<int> items, const std::string& text, int trap,
          const char* what) {
  // Null covers an unknown name, a null record and a failed creation. Each ends as one line on
  // standard error, and the caller is not told.
  obj_t* o = FcaMakeTrapObject(name, record);
  if (o == nullptr) {
    std::fprintf(stderr, "Unable to send %s trap (%d)\n", what, trap);
    return;
  }
  log_data(o);  // sent even when the file cannot be written
  // The object and the item array live only for this call, so a sender must copy whatever it
  // keeps. Its return value is ignored.
  if (g_sender) g_sender(o, items.data(), static_cast<int>(items.size()), text.c_str(), trap);
  free_obj(o);
}

}  // namespace

void FcaSetTrapSender(TrapSender sender) { g_sender = std::move(sender); }
void FcaSetTrapQueue(Q_NODE** queue) { g_queue = queue; }
// The next object of every name gets number 0 again, so its path is the same as that of an earlier
// object from the same run.
void FcaResetTrapNumbers() { g_numbers.clear(); }

// For example 2 to 3 is due and so is 3 to 2, while 0 to 2 is due only with the flag set. A fall
// to 0 from a known value is due as well, and after it the next value counts as first seen again.
bool FcaTrapDue(uint8_t current, uint8_t old, bool bad_when_first_seen) {
  return current != old && (old != 0 || bad_when_first_seen);
}

// Creates the object with its full size first, then describes and fills the items one after
// another. The caller owns the result and must release it with free_obj.
obj_t* FcaMakeTrapObject(const char* name, const void* record) {
  const TrapKind* k = kind_of(name);
  if (k == nullptr || record == nullptr) return nullptr;
  unsigned size = 0;
  // A text takes a fixed 256 bytes whatever its length, a number 4. For trapldstatus, two texts
  // and six numbers give 2 * 256 + 6 * 4 = 536. These sizes must agree with item_size in the loop
  // below, or the items would run past the data.
  for (const Row& r : k->rows) size += r.type == T ? 256u : 4u;
  // The number is taken before the object exists, so a failed creation still uses one up and
  // leaves a gap. The first trapldstatus ends in .0 and the second in .1.
  const std::string path = std::string(kFcaDir) + "/" + name + "." + std::to_string(g_numbers[name]++);
  obj_t* o = create_obj(nullptr, get_id(), path.c_str(), 1, size, static_cast<unsigned>(k->rows.size()));
  if (o == nullptr) return nullptr;
  // Runs through the data as the start of the current item. In trapldstatus item 0 lies at 0, item
  // 1 at 256, item 4 at 268, item 5 at 272 and item 6 at 528.
  char* at = o->data();
  const std::vector<Value> values = values_of(name, record);
  for (std::size_t i = 0; i < k->rows.size(); ++i) {
    const uint16_t item_size = k->rows[i].type == T ? 256 : 4;
    // The item records its place in the data before the value is copied there, so at must not move
    // until both steps are done.
    init_info(static_cast<unsigned short>(i), &o->info()[i], k->rows[i].name, item_size, k->rows[i].type, ACCESS_RD,
              STATE_ENABLED, at, nullptr);
    if (k->rows[i].type == T) {
      const char* t = values[i].text != nullptr ? values[i].text : "";
      // Copies up to the text's end, its field limit or 255 bytes, whichever comes first, so at
      // least one byte of the item stays free. No terminator is written here: the text ends where
      // the data already holds a zero.
      std::memcpy(at, t, strnlen(t, std::min<std::size_t>(values[i].max, 255)));
    } else {
      std::memcpy(at, &values[i].number, 4);
    }
    at += item_size;
  }
  return o;
}

// Text s sits at index s - 2, so 2 gives the first entry and 13 the twelfth and last. The range
// test must move along with the table, or the index would leave it.
std::string getRsoStatusStr(int s) {
  static const char* const texts[] = {
      "not supported",
      "not configured",
      "disabled",
      "OS daemon is down (last status of RSO was diabled)",
      "OK",
      "OS daemon is down (last status of RSO was active)",
      "no secondary",
      "OS daemon is down (last status was no secondary)",
      "link down",
      "OS daemon is down (last status was link down)",
      "standby server is running after the failure of primary",
      "standby server is running after user forced to assume control",
  };
  return s >= 2 && s <= 13 ? texts[s - 2] : "";
}

// The trap number decides how the record is read, so the two must belong together. Cases that put
// a status into the text read the record before send is reached, so they need a non-null one.
int SendFcaTrap(int trap, const void* record) {
  switch (trap) {
    // Dropped without a message. CheckFcaTraps still counts these events in the record, so the
    // counters can rise while no trap is sent.
    case 16014:
    case 16021:
      return 0;
    case 16002: {
      const auto& r = *static_cast<const VQX_FCA_SPARE*>(record);
      send("trapsparestatus", record, {0, 1, 2, 3, 4},
           format_trap_text("Spare drive status change.\nSpare Status is now %d on bus %d\n", r.spareStatus, r.spareBusNumber),
           trap, "spare drive status change");
      return 0;
    }
    case 16016: {
      const auto& r = *static_cast<const VQX_FCA_PHYSICAL*>(record);
      send("trapphysstatus", record, {0, 1, 2, 3, 4, 5, 6, 7, 8},
           format_trap_text("Physical drive status change.\nStatus is now %d for a physical drive on bus %d, bay %d\n",
                  r.phyDrvStatus, r.phyDrvBusNumber, r.phyDrvBay),
           trap, "physical drive status change");
      return 0;
    }
    case 16017: {
      const auto& r = *static_cast<const VQX_FCA_ACCEL*>(record);
      send("trapaccel", record, {0, 1, 2, 3, 4, 5, 6, 7},
           format_trap_text("Accelerator Board status change.\nStatus is now %d\n", r.accelStatus), trap,
           "accelerator status change");
      return 0;
    }
    case 16018:
      // Leaves out items 3 and 7, the accelerator status and error code. The object still holds
      // them, as only the item list differs from 16017.
      send("trapaccel", record, {0, 1, 2, 4, 5, 6},
           "Accelerator Board Bad Data. \nAccelerator lost battery power. Data loss possible.\n", trap,
           "accelerator bad data");
      return 0;
    case 16019:
      send("trapaccel", record, {0, 1, 2, 4, 5, 6}, "Accelerator Board Battery Failed. \n", trap,
           "accelerator battery failed");
      return 0;
    case 16020: {
      const auto& r = *static_cast<const VQX_FCA_CNTLR*>(record);
      send("traparraystatus", record, {0, 1, 2, 3, 4, 5, 6},
           format_trap_text("Array Controller status change.\nStatus is now %d\n", r.cntlrStatus), trap, "array controller status change");
      return 0;
    }
    case 16022: {
      const auto& r = *static_cast<const VQX_FCA_LOGICAL*>(record);
      send("trapldstatus", record, {0, 1, 2, 3},
           format_trap_text("Logical drive status change.\nStatus is now %d for logical drive %d\n", r.logDrvStatus,
                  r.logDrvIndex),
           trap, "logical drive status change");
      return 0;
    }
    default:
      std::fprintf(stderr, "Trap %d not sent \n", trap);
      return 0;
  }
}

// Follows the same pattern as SendFcaTrap for the records of a storage box, except that a dropped
// number is printed in hexadecimal.
int SendSs2Trap(int trap, const void* record) {
  switch (trap) {
    case 8018: {
      const auto& r = *static_cast<const VQX_SS2_PWR*>(record);
      // Items 0 to 3 end with the UPS status. Trap 8021 uses the same kind of object but skips
      // item 3 and lists the supply's own status at item 4 instead.
      send("trapss2pwr", record, {0, 1, 2, 3},
           format_trap_text("Power Supply UPS Status Change.\nStorage system power supply UPS status changed to %d.\n",
                  r.powerSupplyUpsStatus),
           trap, "Storage System Power Supply UPS status change");
      return 0;
    }
    case 8021: {
      const auto& r = *static_cast<const VQX_SS2_PWR*>(record);
      send("trapss2pwr", record, {0, 1, 2, 4, 5, 6, 7},
           format_trap_text("Power Supply Status Change.\nStorage system power supply status changed to %d.\n",
                  r.powerSupplyStatus),
           trap, "Storage System Power Supply status change");
      return 0;
    }
    case 8019: {
      const auto& r = *static_cast<const VQX_SS2_TEMP*>(record);
      send("trapss2temp", record, {0, 1, 2, 3, 4},
           format_trap_text("Temperature Sensor Status Change.\nStorage system temperature sensor status changed to %d.\n",
                  r.tempSensorStatus),
           trap, "temperature sensor status change");
      return 0;
    }
    case 8020: {
      const auto& r = *static_cast<const VQX_SS2_FAN*>(record);
      send("trapss2fan", record, {0, 1, 2, 3, 4, 5},
           format_trap_text("Fan status change.\nStorage system fan status changed to %d.\n", r.fanModuleStatus), trap, "fan status change");
      return 0;
    }
    case 8025: {
      const auto& r = *static_cast<const VQX_SS2_CHASSIS*>(record);
      // A status outside 2 to 13 has no text and leaves the brackets empty, as in "changed to <>".
      send("trapss2rso", record, {0, 1, 2, 3},
           "Redundant Server Option Status Change.\nStorage system redundant server option status changed to <" +
               getRsoStatusStr(r.chassisRsoStatus) + ">",
           trap, "RSO status change");
      return 0;
    }
    default:
      // The backplane numbers end here: CheckFcaTraps passes 8022, 8023 and 8024, for which there
      // is no case, so 8022 gives the line "Trap 0x1f56 not sent".
      std::fprintf(stderr, "Trap 0x%x not sent \n", trap);
      return 0;
  }
}

// Takes the drive's listed object and neither creates nor frees one, so the queue keeps ownership.
// The number is tested before the record is touched, because other numbers may come with a record
// of another type.
int SendFctpTrap(int trap, const void* record) {
  // Only a drive's numbers read the record as a drive.
  if (trap < 16023 || trap > 16025 || record == nullptr) {
    std::fprintf(stderr, "Unable to send a trap %d\n", trap);
    return 0;
  }
  const auto* d = static_cast<const VQX_FC_TAPE_DRIVE*>(record);
  char name[OBJ_NAME_LEN];
  // Must give exactly the name under which the drive's object was stored. Controller 4, bus 1,
  // target 12 and unit 0 give "fca/tapedrv.4.1.12.0".
  std::snprintf(name, sizeof name, "%s/%s.%d.%d.%d.%d", kFcaDir, "tapedrv", d->driveCntlrIndex, d->driveScsiBus,
                d->driveScsiTarget, d->driveScsiLun);
  obj_t* o = g_queue != nullptr ? find_obj(g_queue, 0, name) : nullptr;
  char model[sizeof d->driveModel];
  // The precision stops the read one byte before the end of the field, so a model that fills the
  // field without a zero is cut by one character and still ends properly.
  std::snprintf(model, sizeof model, "%.*s", static_cast<int>(sizeof model - 1), d->driveModel);
  std::string text;
  // The order is the one in which the items are handed to the sender, so 4 after 6 must stay as it
  // is. Only a status change adds item 9.
  std::vector<int> items = {0, 1, 2, 3, 5, 6, 4, 15};
  switch (trap) {
    case 16023:
      text = format_trap_text("Tape Drive Status Change.\nStatus is now %d for %s on Port %d Device %d.\n",
                              d->driveStatus, model, d->driveScsiBus, d->driveScsiTarget);
      items.push_back(9);
      break;
    case 16024:
      text = format_trap_text("Tape Drive Cleaning Required.\nCleaning is required for %s on Port %d Device %d.\n",
                              model, d->driveScsiBus, d->driveScsiTarget);
      break;
    case 16025:
      text = format_trap_text("Cleaning tape on Port %d Device %d needs replacing", d->driveScsiBus,
                              d->driveScsiTarget);
      break;
    default:
      o = nullptr;
  }
  // Tested after the switch so that a missing queue and a drive without an object share one
  // message and one way out.
  if (o == nullptr) {
    std::fprintf(stderr, "Unable to send a trap %d\n", trap);
    return 0;
  }
  // The drive's object takes the values first, so the trap carries them.
  const FcaSource src = MoveTapeData(*d);
  // The copy needs an object exactly four bytes longer than the new values and leaves those last
  // four bytes alone. With any other size the trap goes out with the values the object already
  // has. The comparison saves writing the file again when nothing changed, for instance for a
  // second trap on the same drive.
  if (src.size() + 4 == o->data_size && std::memcmp(o->data(), src.data(), src.size()) != 0) {
    std::memcpy(o->data(), src.data(), src.size());
    log_data(o);
  }
  // Nothing is freed after this call, unlike in send, because the object is still in the queue.
  if (g_sender) g_sender(o, items.data(), static_cast<int>(items.size()), text.c_str(), trap);
  return 0;
}

// ------------------------------------------------------------- the checks

namespace {

// One check: raises the trap through send when due; the old value follows.
template <typename Send>
void check(uint8_t current, uint8_t& old, uint8_t* counter, bool bad_first, Send send_trap) {
  if (FcaTrapDue(current, old, bad_first)) {
    if (counter != nullptr) ++*counter;
    send_trap();
  }
  old = current;
}

}  // namespace

// One full pass, to be run after the records are refreshed. It writes to the records: the old
// values, the trap counters and the data status of physical and spare drives. A second pass
// without a refresh therefore raises nothing new.
void CheckFcaTraps(FCA_LL_HEAD* head) {
  for (auto& h : head->HostCntlrList) {
    VQX_FCA_HOST_CNTLR& r = h->HostCntlrReg;
    // The last test before the sender only matters at first sight: above 2 is bad straight away, 1
    // or 2 is just stored. The thresholds differ from one kind of entity to the next.
    check(r.hostCntlrStatus, r.hostCntlrOldStatus, &r.hostCntlrStatusTrapCount, r.hostCntlrStatus > 2,
          [&] { SendFcaTrap(16021, &r); });
  }
  for (LL_SS2_BOX* b = LlGetSs2Head(1); b != nullptr; b = b->pNextSsBox) {
    FCA_LL_FCA_BOX* box = FcaBoxOf(b);
    for (auto* a : box->pArrayData) {
      if (a == nullptr) continue;
      VQX_FCA_CNTLR& c = a->ArrayReg;
      check(c.cntlrStatus, c.cntlrOldStatus, &c.cntlrStatusTrapCount, c.cntlrStatus > 2,
            [&] { SendFcaTrap(16020, &c); });
      // Counts only the step from role 4 to role 3. The way back does not count, nor does a first
      // sight in role 3, where the old role is still 0.
      if (c.cntlrOldCurrentRole == 4 && c.cntlrCurrentRole == 3) {
        ++c.cntlrActiveTrapCount;
        SendFcaTrap(16014, &c);
      }
      c.cntlrOldCurrentRole = c.cntlrCurrentRole;
    }
    // A second pass over the same slots, so within a box all controller traps go out before the
    // first accelerator trap.
    for (auto* a : box->pArrayData) {
      if (a == nullptr) continue;
      VQX_FCA_ACCEL& x = a->AccelReg;
      check(x.accelStatus, x.accelOldStatus, &x.accelStatusTrapCount, x.accelStatus > 3,
            [&] { SendFcaTrap(16017, &x); });
      // One-way rule without a counter: only the arrival at 3 is reported, and that includes a
      // first sight, 0 to 3. Leaving 3 is silent, but the old value still follows, so a later
      // return to 3 is reported again.
      if (x.accelBadData != x.accelOldBadData && x.accelBadData == 3) SendFcaTrap(16018, &x);
      x.accelOldBadData = x.accelBadData;
      // The same rule for the battery with 4 as the reported value: 2 to 4 sends, 4 to 2 does not.
      if (x.accelBatteryStatus != x.accelOldBatteryStatus && x.accelBatteryStatus == 4) SendFcaTrap(16019, &x);
      x.accelOldBatteryStatus = x.accelBatteryStatus;
    }
    for (auto& l : *box->pLogDrvList) {
      VQX_FCA_LOGICAL& r = l->LogDrvReg;
      check(r.logDrvStatus, r.logDrvOldStatus, &r.logDrvStatusTrapCount, r.logDrvStatus > 2,
            [&] { SendFcaTrap(16022, &r); });
    }
    for (auto& p : *box->pPhysDrvList) {
      VQX_FCA_PHYSICAL& r = p->PhysDrvReg;
      check(r.phyDrvStatus, r.phyDrvOldStatus, &r.phyDrvStatusTrapCount, r.phyDrvStatus > 3,
            [&] { SendFcaTrap(16016, &r); });
      // Reset on every pass, trap or not, so code that needs the value of this poll must run
      // before the checks.
      p->bDataStatus = 0;
    }
    for (auto& s : *box->pSpareDrvList) {
      VQX_FCA_SPARE& r = s->SpareDrvReg;
      check(r.spareStatus, r.spareOldStatus, &r.spareStatusTrapCount, r.spareStatus > 2,
            [&] { SendFcaTrap(16002, &r); });
      s->bDataStatus = 0;
    }
    // Each bay is looked at, filled or not. One whose statuses stay 0 equals its old values and
    // raises nothing.
    for (VQX_SS2_PWR& p : b->PwrBayReg) {
      check(p.powerSupplyStatus, p.powerSupplyOldStatus, &p.powerSupplyStatusTrapCount, p.powerSupplyStatus > 3,
            [&] { SendSs2Trap(8021, &p); });
      check(p.powerSupplyUpsStatus, p.powerSupplyOldUpsStatus, &p.powerSupplyUpsStatusTrapCount,
            p.powerSupplyUpsStatus > 3, [&] { SendSs2Trap(8018, &p); });
    }
    for (VQX_SS2_FAN& f : b->FanReg)
      check(f.fanModuleStatus, f.fanModuleOldStatus, &f.fanModuleStatusTrapCount, f.fanModuleStatus > 3,
            [&] { SendSs2Trap(8020, &f); });
    for (VQX_SS2_TEMP& t : b->TempReg)
      check(t.tempSensorStatus, t.tempSensorOldStatus, &t.tempSensorStatusTrapCount, t.tempSensorStatus > 2,
            [&] { SendSs2Trap(8019, &t); });
    VQX_SS2_CHASSIS& c = b->ChassisReg;
    // At first sight 2 to 6 are silent, and 6 is the "OK" text. From 7 upwards the first sight
    // raises a trap.
    check(c.chassisRsoStatus, c.chassisOldRsoStatus, &c.chassisRsoStatusTrapCount, c.chassisRsoStatus > 6,
          [&] { SendSs2Trap(8025, &c); });
    for (VQX_SS2_BACKPLANE& bp : b->BackplaneReg) {
      // The old values and counters of an absent backplane stay as they were, so one that returns
      // is compared with what was seen before it went.
      if (bp.backplaneIsNotPresent) continue;
      // Exactly 4 and 5 are bad at first sight, with no open upper range as in the other checks: a
      // first 6 would only be stored.
      auto bad = [](uint8_t s) { return s == 4 || s == 5; };
      check(bp.backplaneFanStatus, bp.backplaneFanOldStatus, &bp.backplaneFanStatusTrapCount,
            bad(bp.backplaneFanStatus), [&] { SendSs2Trap(8022, &bp); });
      check(bp.backplaneTempStatus, bp.backplaneTempOldStatus, &bp.backplaneTempStatusTrapCount,
            bad(bp.backplaneTempStatus), [&] { SendSs2Trap(8023, &bp); });
      check(bp.backplaneFtpsStatus, bp.backplaneFtpsOldStatus, &bp.backplaneFtpsStatusTrapCount,
            bad(bp.backplaneFtpsStatus), [&] { SendSs2Trap(8024, &bp); });
    }
  }
}
