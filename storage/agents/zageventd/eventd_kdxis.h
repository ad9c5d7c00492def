// The event daemon's access to the controllers on the command-interface
// driver: its nodes /dev/kdxis/c<n>d0 through the device seam, the commands
// through the fibre-channel array code's command-interface pass-through in
// the daemon's form (always read, always the controller itself: the all-zero
// LUN address; see KdxisControllers()).
#pragma once

#include "storage/agents/zageventd/eventd.h"

namespace eventd {

class KdxisControllers : public Controllers {
 public:
  // Switches the shared pass-through to the daemon's form, for the process.
  KdxisControllers();
  int open(int index) override;
  int pci_info(int fd) override;
  int report_luns(int fd) override;
  int notify_event(int fd, ID_NOTIFY_EVENT_DATA& out) override;
  void close(int fd) override;
};

}  // namespace eventd
