// Board class detection.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include <atomic>

#include "platform/devseam/devseam.h"
#include "vqxci/linux/smif.h"

namespace {

// Result of the last detection, shared by both forms and GetRjbClass. It goes back to
// RJB_CLASS_NONE while a detection runs.
std::atomic<int> g_class{RJB_CLASS_NONE};
std::atomic<bool> g_trace{false};

// Tries to make the detection's board channel: 10 send and 10 receive
// descriptors of 4096 bytes, normal priority, no wait.
bool create_board_channel(VQXCIHANDLE* pHandle) {
  VqxCiInitialize(0);
  VQXCIKEY key;
  return VqxCiCreate(&key, pHandle, 10, 4096, 10, 4096, VqxCiPriorityNormal, nullptr) ==
         VqxCiSuccess;
}

// The status request's rjbclass, or -1 when the device did not open or did
// not answer.
int query_rjbclass(int* pfd) {
  *pfd = torvex::dev_open(kKridDevice, O_RDWR);
  if (*pfd < 0) {
    *pfd = -1;
    return -1;
  }
  pkt_8002 reply;
  std::memset(&reply, 0, sizeof reply);
  // The device stays open when it gives no answer; the caller closes it through close_rjb.
  if (SendRjbStatusRequest(pfd, &reply) != 0) return -1;
  if (g_trace) std::printf("RJBStatus.rjb_class = %d\n", reply.rjbclass);
  return reply.rjbclass;
}

}  // namespace

extern "C" {

// Tries up to five times without a pause and repeats only on EBUSY: four busy answers still
// succeed, a fifth makes the request fail.
int SendRjbStatusRequest(int* pfd, pkt_8002* reply) {
  smif_pkthdr request{8, 0, SMIF_CMD_STATUS, 0};
  ioctl_arg_type arg;
  std::memset(&arg, 0, sizeof arg);
  arg.in_cmd = &request;
  arg.cmd_length = sizeof request;
  arg.resp_cmd = reply;
  arg.resp_length = sizeof(pkt_8002);
  int rc = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The driver overwrites this field with the reply's length, so each attempt sets the buffer
    // size again.
    arg.resp_length = sizeof(pkt_8002);
    rc = torvex::dev_ioctl(*pfd, RJB_SENDPKT, static_cast<void*>(&arg));
    if (rc == 0 || errno != EBUSY) break;
  }
  return rc;
}

// An rjbclass of 1 or 2 settles the class and no channel is created. Any other value, or no
// answer, leaves it to the channel.
int DetermineRJBClass(VQXCIHANDLE* pHandle, int* pfd) {
  g_class = RJB_CLASS_NONE;
  const int rjbclass = query_rjbclass(pfd);
  if (rjbclass == 1 || rjbclass == 2) {
    g_class = rjbclass == 1 ? RJB_CLASS_3 : RJB_CLASS_4;
    return g_class;
  }
  if (create_board_channel(pHandle)) g_class = RJB_CLASS_CHANNEL;
  return g_class;
}

// Here only rjbclass 3 settles the class. An rjbclass of 1 gives RJB_CLASS_3 provisionally: a
// channel that can be created replaces it.
int DetermineRJBClassOlder(VQXCIHANDLE* pHandle, int* pfd) {
  g_class = RJB_CLASS_NONE;
  const int rjbclass = query_rjbclass(pfd);
  if (rjbclass == 3) {
    g_class = RJB_CLASS_4;
    return g_class;
  }
  if (rjbclass == 1) g_class = RJB_CLASS_3;
  if (create_board_channel(pHandle)) g_class = RJB_CLASS_CHANNEL;
  return g_class;
}

// Starts no detection, and keeps its answer after close_rjb.
int GetRjbClass(void) { return g_class; }

}  // extern "C"

namespace vqxci {

void set_rjb_status_trace(bool on) { g_trace = on; }

// Takes null for either argument and resets what it closes, so a second call does nothing.
void close_rjb(VQXCIHANDLE* pHandle, int* pfd) {
  if (pHandle && *pHandle) {
    VqxCiClose(*pHandle);
    *pHandle = nullptr;
  }
  if (pfd && *pfd >= 0) {
    torvex::dev_close(*pfd);
    *pfd = -1;
  }
}

}  // namespace vqxci
