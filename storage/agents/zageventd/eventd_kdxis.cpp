/*
 * Turns the scan's controller operations into device calls: open gives a descriptor, later
 * requests use it directly or in a fresh handle, and their status goes back for the scan to judge.
 * Nothing here keeps a descriptor, so the caller must close what it opened.
 */
#include "storage/agents/zageventd/eventd_kdxis.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/array/array_ioctl.h"
#include "platform/devseam/devseam.h"
#include "storage/agents/zagfcad/fca_access.h"

namespace eventd {

namespace {

// A command-interface handle of the controller itself on descriptor fd.
UW_FCA_HANDLE controller_handle(int fd) {
  // Zeroed because notify_event relies on Scsi3Lun, which is not set here.
  UW_FCA_HANDLE h{};
  h.fd = fd;
  h.type = FCA_ROUTE_DXIS;
  return h;
}

}  // namespace

KdxisControllers::KdxisControllers() { g_fca_dxis_read_only = true; }

int KdxisControllers::open(int index) {
  char node[40];
  std::snprintf(node, sizeof node, kKdxisNodeFormat, index);
  return torvex::dev_open(node, O_RDONLY);
}

int KdxisControllers::pci_info(int fd) {
  array_pci_info_t info{};
  return torvex::dev_ioctl(fd, KDXIS_GETPCIINFO, static_cast<void*>(&info));
}

int KdxisControllers::report_luns(int fd) {
  std::vector<unsigned char> buf(sizeof(DXIS_REPORT_LUNS_DATA), 0);
  UW_FCA_HANDLE h = controller_handle(fd);
  uint32_t n = 0;
  // Only the status leaves this method; the LUN list and n are discarded.
  return FcDxisReportPhysicalLuns(&h, static_cast<uint32_t>(buf.size()), buf.data(), &n);
}

int KdxisControllers::notify_event(int fd, ID_NOTIFY_EVENT_DATA& out) {
  // Cleared first so a failed or short command leaves no bytes of an earlier record.
  std::memset(&out, 0, sizeof out);
  UW_FCA_HANDLE h = controller_handle(fd);  // Scsi3Lun all zero: the controller itself
  FCA_PARAMS p{};
  p.bCommand = kBmicNotifyOnEvent;
  p.bDetail5 = 1;
  p.ulBuffSize = kNotifyEventSize;
  return FcaDxisBmicPassthrough(&h, &p, &out, &h.Scsi3Lun);
}

void KdxisControllers::close(int fd) { torvex::dev_close(fd); }

}  // namespace eventd
