// The controller event record: the reply of the notify-on-event command
// (BMIC 0xD0, a 512-byte read) of the array controllers, and the payload the
// controller event daemon hands its clients. Shared by the daemon, its
// clients and the simulated controllers, like a kernel's user-API header.
// Packed, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

#pragma pack(push, 1)
typedef struct ID_NOTIFY_EVENT_DATA {
  uint32_t ulRelativeCtrlTime;  // controller time of the event, seconds
  uint16_t usEventClass;
  uint16_t usEventSubClass;
  uint16_t usEventDetail;
  uint8_t bEventData[64];       // class-specific data
  char szMessage[80];           // text of the event
  uint32_t ulEventTag;
  uint8_t bEventDay;
  uint8_t bEventMonth;
  uint16_t usEventYear;
  uint32_t ulEventTime;
  uint16_t usPowerUpTime;
  uint8_t Scsi3Address[8];      // the device the event concerns (8-byte LUN address)
  uint32_t ulSspFlags;
  uint8_t bReserved[332];
} ID_NOTIFY_EVENT_DATA;
#pragma pack(pop)

static_assert(sizeof(ID_NOTIFY_EVENT_DATA) == 512);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, usEventClass) == 4);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, usEventDetail) == 8);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, bEventData) == 10);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, szMessage) == 74);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, ulEventTag) == 154);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, bEventDay) == 158);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, usEventYear) == 160);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, ulEventTime) == 162);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, usPowerUpTime) == 166);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, Scsi3Address) == 168);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, ulSspFlags) == 176);
static_assert(offsetof(ID_NOTIFY_EVENT_DATA, bReserved) == 180);

}  // extern "C"

// Notify-on-event: BMIC command 0xD0 with detail byte 5 = 1, 512 bytes read.
inline constexpr uint8_t kBmicNotifyOnEvent = 0xD0;
inline constexpr std::size_t kNotifyEventSize = sizeof(ID_NOTIFY_EVENT_DATA);

// No event: class, sub-class and detail all 0.
inline bool is_no_event(const ID_NOTIFY_EVENT_DATA& e) {
  return e.usEventClass == 0 && e.usEventSubClass == 0 && e.usEventDetail == 0;
}
