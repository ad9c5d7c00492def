// Controller events of the fibre-channel array code: the command-interface
// controllers' events come from the controller event daemon over its queue
// (one client per process), the others' from notify-on-event.
#include "storage/agents/zageventd/event_msg.h"
#include "storage/agents/zagfcad/fca_access.h"

namespace {

eventq::EventClient& event_client() {
  static eventq::EventClient client;
  return client;
}

}  // namespace

int FcaRegisterEventClient() { return event_client().register_client() ? 0 : -1; }

int GetFcaEventNotification(UW_FCA_HANDLE* h, void* buffer) {
  if (h == nullptr || buffer == nullptr) return -1;
  if (h->type == FCA_ROUTE_DXIS) return event_client().read_event(static_cast<unsigned char*>(buffer));
  return NotifyOnEvent(h, buffer);
}

int FcaEventsMissed() { return event_client().take_missed() ? 1 : 0; }
