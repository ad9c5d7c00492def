// Discovery of the suite's servers on the local network segments: the
// announcement datagram, the per-segment host tables and the record file of
// hosts outside every segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct WorkingSet;

namespace vezo {

inline constexpr uint16_t kDiscoveryPort = 2301;
inline constexpr size_t kDiscoveryShort = 12;      // short announcement
inline constexpr size_t kDiscoveryFull = 212;      // full announcement
inline constexpr size_t kDiscoveryReceive = 256;   // at most this much is read
inline constexpr size_t kDiscoveryEntrySize = 222;
inline constexpr size_t kDiscoveryRecordSize = 226;   // sender address + entry
inline constexpr size_t kDiscoveryHosts = 256;
inline constexpr uint32_t kDiscoverRecordLimit = 1024;

// Byte offsets inside a host entry: the datagram's first 212 bytes, then the
// entry's own words.
enum DiscoveryEntryOffset : size_t {
  kEntType = 0,
  kEntStartTime = 4,
  kEntInterval = 8,
  kEntDevId = 12,
  kEntDevName = 76,
  kEntServerName = 140,
  kEntServerAddress = 204,   // network order
  kEntServerPort = 208,
  kEntBroadcast = 212,
  kEntCheck = 216,
  kEntThreshold = 220,
  kEntState = 221,
};

// Role bits in the high byte of the type word.
enum : uint32_t {
  kRoleWilling = 0x10,
  kRoleMaster = 0x30,
  kRoleNever = 0x40,
  kRoleAnswer = 0x80,
};

enum : uint8_t { kHostNone = 0, kHostValid = 1, kHostOffline = 3 };

struct DiscoveryPacket {
  uint32_t Type = 0;
  uint32_t StartTime = 0;
  uint32_t Interval = 0;
  char DevID[64] = {};
  char DevName[64] = {};
  char ServerName[64] = {};
  uint32_t ServerAddress = 0;   // network order
  uint16_t ServerPort = 0;
};

// Writes the 212 bytes of a full announcement (the first 12 are the short one).
void EncodeDiscoveryPacket(const DiscoveryPacket& p, uint8_t out[kDiscoveryFull]);
// Reads a datagram of any length; bytes not received count as zero and the
// texts are cut at their 64-byte fields.
DiscoveryPacket DecodeDiscoveryPacket(const uint8_t* data, size_t length);

uint32_t GetLe32(const uint8_t* p);
void PutLe32(uint8_t* p, uint32_t v);

// The discovery state of an instance, allocated with it, one slot per segment.
struct DiscoveryData {
  uint32_t segments = 0;
  uint8_t* tables = nullptr;         // segments x 256 entries x 222 bytes
  uint8_t* bitmaps = nullptr;        // segments x 32 bytes
  uint32_t* adapterFlags = nullptr;  // 0x20000000 | own index when master
  // The broadcaster's words.
  uint32_t* seconds = nullptr;
  uint32_t* nextKind = nullptr;
  uint32_t* announceCountdown = nullptr;
  uint32_t* notifyCountdown = nullptr;
  uint32_t* smallestInterval = nullptr;
  // Handed to the notifier.
  uint32_t notifySegment = 0;
  uint32_t notifySmallest = 0;
  bool notifyCounted = true;   // false: notify now, the countdown untouched
};
inline constexpr uint32_t kAdapterMaster = 0x20000000;

// Allocates the tables from the instance's pool (false when memory ran out,
// nothing then held); tables allocated before are freed first.
bool DiscoveryAllocate(WorkingSet* ws);
// Gives the tables back to the instance's pool.
void DiscoveryFree(WorkingSet* ws);
uint8_t* DiscoveryEntry(WorkingSet* ws, uint32_t segment, uint32_t host);
// The segment whose first three octets equal the address's, or -1.
int DiscoverySegmentOf(WorkingSet* ws, uint32_t address);
uint32_t DiscoverySegmentAddress(WorkingSet* ws, uint32_t segment);

// Discovery clock in seconds (test override of a second's length in
// milliseconds: TORVEX_HTTP_DISCOVERY_SECOND_MS).
uint32_t DiscoveryNow();
uint32_t DiscoverySecondMs();

// The monitor's handling of one datagram from sender (network order):
// 1 stored in a segment's table, 2 written to DISCOVER.DAT, 0 ignored.
int DiscoveryReceive(WorkingSet* ws, const uint8_t* data, size_t length, uint32_t sender);
// Writes or rewrites the sender's record of the record file; at most
// kDiscoverRecordLimit records, the one heard from longest ago replaced.
bool WriteDiscoverRecord(const std::string& path, uint32_t sender, const uint8_t* data, size_t length,
                         uint32_t now);
// The table part of an announcement pass (aging, counting, election, role):
// *kind may become 2; returns the type word's role bits.
uint32_t DiscoveryPassTables(WorkingSet* ws, uint32_t segment, uint32_t* kind);
// One announcement pass for a segment (true when an announcement went out).
// The broadcaster's passes follow the segment's announcement and notification
// countdowns; a pass without them (counted false) announces and notifies now.
// With wait the caller waits (at most 5 s) for the notification to end.
bool VqxVEZOBroadcastAndNotifyServer(WorkingSet* ws, uint32_t segment, uint32_t kind, bool wait,
                                     bool counted = true);
// After a console registered or the device id changed through the settings
// tag: a full announcement and notification on that segment, waited for; a
// device change goes out on every other segment too. Nothing unless
// discovery runs.
void DiscoverySettingsChanged(WorkingSet* ws, uint32_t segment, bool deviceChanged);
int ConnectUdpPort(WorkingSet* ws, int* socket, int segment, uint32_t options);
// The notification form of a segment's table.
std::string DiscoveryNotifyForm(WorkingSet* ws, uint32_t segment, uint32_t smallestSeconds);

void VEZOActiveDiscoveryMonitor(void* ws);
void VEZOBroadcaster(void* ws);
void VEZONotifier(void* ws);
void StartDiscoveryThreads(WorkingSet* ws);

// One row of the discovery tag: the host's address (network order) and its entry.
struct DiscoveryRow {
  uint32_t address;
  uint8_t entry[kDiscoveryEntrySize];
};
std::vector<DiscoveryRow> DiscoveryRows(WorkingSet* ws);
// The records of a DISCOVER.DAT image (a short record ends it).
std::vector<DiscoveryRow> ReadDiscoverRecords(const uint8_t* data, size_t size);

}  // namespace vezo
