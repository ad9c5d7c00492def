// Health event records: what feature reactions report becomes an event-log
// entry of the device type's class and code, with duplicates suppressed by
// per-feature event bits, repairs marking the failure they end, redundancy
// groups kept in step, and the matching text in the kernel log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/include/vqxhealth_ioctl.h"

namespace vqxasm {

struct AsmData;
struct FeatureRecord;

// What a reaction passes: device type and action (28 bits: low 16, middle 8,
// and the low nibble of flags on top) with its flag bits.
struct HealthEventAction {
  std::uint16_t device_type = 0;
  std::uint16_t action_low = 0;
  std::uint8_t action_mid = 0;
  std::uint8_t flags = 0;

  std::uint32_t action() const {
    return action_low | static_cast<std::uint32_t>(action_mid) << 16 | static_cast<std::uint32_t>(flags & 0x0F) << 24;
  }
  bool modifier() const { return (flags & kModifier) != 0; }
  bool repair() const { return (flags & kRepair) != 0; }
  bool no_log() const { return (flags & kNoLog) != 0; }

  static constexpr std::uint8_t kModifier = 0x10;  // redundant member, non-critical, warning level
  static constexpr std::uint8_t kRepair = 0x20;    // the condition has cleared
  static constexpr std::uint8_t kShutdown = 0x40;  // acted on by the reaction itself
  static constexpr std::uint8_t kNoLog = 0x80;     // honoured by the temperature types only
};

// Event kinds (bits of the logged and repaired bytes).
inline constexpr std::uint8_t kEvtFailure = 0x01, kEvtRedundancy = 0x02, kEvtShared = 0x04, kEvtHotInsert = 0x08,
                              kEvtHotRemove = 0x10, kEvtTemperature = 0x20;
// A power supply's own fan (device 65, action 8) and own sensor (device 50)
// report their failures under the supply. Each is a kind of its own in the
// supply's event bits, beside the supply's own failures (kEvtFailure): one
// part's failure never hides another's, and each repair marks its own entry.
inline constexpr std::uint8_t kEvtSupplyFan = 0x40, kEvtSupplySensor = 0x80;
// The reason byte (free data byte 5) of the failure entry a supply's own fan
// logs under its supply: the status the fan gives its supply ("a failed
// internal power supply fan"). The supply's own failures carry 0 there, so
// the two entries name their parts apart (and the log, which counts an event
// in an open entry of the same hour and data, never counts one part's
// failure in the other's entry).
inline constexpr std::uint8_t kSupplyFanReason = 2;

// Match flags the event records log with: class, code, year, month, day,
// hour, severity and free data.
inline constexpr std::uint16_t kImlMatchFlags = 0x1BF;

// The entry number logged or marked, -1 when nothing was logged. A repair of
// an entry other parts or groups keep too (the log counted their events in
// it) marks it only when every other keeper reads whole; else it lets the
// entry go for them, marks and adds nothing, and writes its text.
std::int32_t OsimlLogEvent(AsmData* data, const HealthEventAction& action, std::uint8_t index, std::uint32_t extra);

// Duplicate test of one kind: true when the event is a duplicate.
bool OsimlDetectDuplicate(std::uint8_t kind, bool repair, std::uint8_t repaired, std::uint8_t logged);
void OsimlSaveEventBits(std::uint32_t action, bool repair, std::uint8_t* repaired, std::uint8_t* logged);
// Forgets the entry numbers every feature keeps (a log clear leaves none of
// those entries), the learned ones still undecided included; the event bits
// stay, so a failure still open is repaired once, by an entry of its own.
void OsimlClearAllEvtNum(AsmData* data);
// The log outlives the driver: entries from before a start may still be
// open. OsimlLearnOpenEntries, at start before any feature reports, reads the
// log once and learns the open entries each part or group may have logged
// (fans' failures and group losses, temperature sensors' trips, a power
// supply's own sensor's and fan's under their supply, each in its own kind
// there, standard supplies'
// failures and group losses, processor power modules' failures and group
// losses), when not marked repaired: every record sharing one keeps it with
// the kind outstanding, so that the event, when it still holds, is not logged
// again, and its repair marks the entry. Records whose entries carry the same
// data (two groups in one place) each keep one of the newest such entries. A
// family calls OsimlPartEvaluated once its processing has read a part (its
// status bits, a sensor's tripped byte tell how it is): once every part or
// group a learned entry's data can name that keeps it has been read, the
// entry is reported repaired (which marks it) when all of them read whole
// (present and working, redundant, below the limit); otherwise those still
// short keep it and the others let it go. OsimlLearnOpenLoss learns the open loss of the group of
// one record (an intelligent supply's at its first pass; nothing when a
// member keeps one already or another group's data are the same): true when
// it learned one.
void OsimlLearnOpenEntries(AsmData* data);
void OsimlPartEvaluated(AsmData* data, std::uint16_t device_type, std::uint8_t index);
bool OsimlLearnOpenLoss(AsmData* data, std::uint16_t device_type, std::uint8_t index);
// How many leading bytes of an entry's free data name the part it is about
// (chassis information, then the number and location, the group's location
// or the module's slot, socket and number; a supply's failure also its
// reason byte, which tells its own fan's from its own), by the entry's class
// and code: a repair marks only an entry whose bytes are its own.
std::size_t OsimlPartDataLength(std::uint16_t event_class, std::uint16_t code);
void OsimlFillInChassisInfo(std::uint8_t* data);
void OsimlFillInChassisName(std::uint8_t* data);
// An entry for a non-maskable-interrupt source.
void OsimlFillInNMIData(std::uint8_t source, const std::uint8_t* data, EventLogEntry* entry);

// The kernel-log text of a logged event.
void kasmevt_log_event_text(AsmData* data, const EventLogEntry& entry, const HealthEventAction& action,
                            std::uint8_t index);
// The location text of a location code (0-15; above: unknown).
const char* kasmevt_location_text(std::uint8_t location);

}  // namespace vqxasm
