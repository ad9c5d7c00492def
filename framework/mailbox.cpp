// Package message queue: see cipc.h.
#include "framework/cipc.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "framework/lib.h"
#include "framework/package.h"
#include "platform/root.h"
#include "platform/trust.h"

namespace {

// A SysV message as the kernel wants it: an 8-byte type, then the text.
struct wire_msg {
  long mtype;
  char text[PKT_MAX_LEN];
};

int32_t seq_counter = 0;
long own_mailbox = -1;
std::string key_failure_logged;  // key path last reported missing

// How long a send waits for room in a full queue: 5 seconds, or
// TORVEX_MSGSND_WAIT_MS (tests).
long send_wait_limit_ms() {
  if (const char* v = std::getenv("TORVEX_MSGSND_WAIT_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms >= 0) return ms;
  }
  return 5000;
}

}  // namespace

key_t package_queue_key(const package_t& pkg) {
  const std::string path = torvex::root_path(pkg.key_path);
  return ftok(path.c_str(), pkg.proj_id);
}

key_t package_queue_key() { return package_queue_key(current_package()); }

int vqx_msginit() { return 0; }

int vqx_msgget_for(const package_t& pkg) {
  const key_t key = package_queue_key(pkg);
  if (key == static_cast<key_t>(-1)) {
    std::fprintf(stderr, "msgget failed, errno = %d\n", errno);
    return -1;
  }
  // Whatever stands under the key goes, and the new queue is made only by
  // this process (exclusively): nobody can slip one in between.
  const int q = torvex::sysv_claim(torvex::SysvKind::queue, key, 0, 0600, true, [](const std::string& line) {
                  std::fputs(line.c_str(), stderr);
                }).id;
  if (q < 0) {
    std::fprintf(stderr, "msgget failed, errno = %d\n", errno);
    return -1;
  }
  msqid_ds ds{};
  if (msgctl(q, IPC_STAT, &ds) != 0) {
    std::fprintf(stderr, "msgctl IPC_STAT failed, errno = %d\n", errno);
    return q;
  }
  // Past the system's limit (msgmnb, which a new queue has) only a process
  // with CAP_SYS_RESOURCE may go: without it (EPERM) the queue keeps the limit.
  ds.msg_qbytes += 4096;
  if (msgctl(q, IPC_SET, &ds) != 0 && errno != EPERM)
    std::fprintf(stderr, "msgctl IPC_SET failed, errno = %d\n", errno);
  return q;
}

int vqx_msgget(int, int) { return vqx_msgget_for(current_package()); }

bool vqx_queue_trusted(int queue) { return torvex::sysv_trusted(torvex::SysvKind::queue, queue); }

int vqx_find_for(const package_t& pkg) {
  const key_t key = package_queue_key(pkg);
  const std::string path = torvex::root_path(pkg.key_path);
  if (key == static_cast<key_t>(-1)) {
    if (key_failure_logged != path) {
      agentlog_fprintf(stderr, "vqx_find: no queue key from %s: %s\n", path.c_str(),
                       std::strerror(errno));
      key_failure_logged = path;
    }
    return -1;
  }
  key_failure_logged.clear();
  // A queue someone else made under the package key is no peer's: using it
  // would take SETs from whoever wrote into it.
  return torvex::sysv_find(torvex::SysvKind::queue, key, 0, [](const std::string& line) {
    agentlog_fprintf(stderr, "vqx_find: %s", line.c_str());
  });
}

int vqx_find(const char*, int) { return vqx_find_for(current_package()); }

int vqx_msgsnd(int queue, const packet_t* pkt, int length) {
  if (pkt == nullptr || length < PKT_HDR_LEN || length > PKT_MAX_LEN) {
    errno = EINVAL;
    return -1;
  }
  wire_msg w;
  w.mtype = pkt->type;
  std::memcpy(w.text, reinterpret_cast<const char*>(pkt) + 4, static_cast<size_t>(length));

  const unsigned left = alarm(0);
  // While the queue is full the send waits, but not for ever: a peer that
  // died without removing its queue must not stop the caller for good.
  const long limit_ms = send_wait_limit_ms();
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int rc;
  for (;;) {
    rc = msgsnd(queue, &w, static_cast<size_t>(length), IPC_NOWAIT);
    if (rc == 0 || errno != EAGAIN) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waited_ns = (now.tv_sec - start.tv_sec) * 1000000000LL +
                                (now.tv_nsec - start.tv_nsec);
    if (waited_ns >= limit_ms * 1000000LL) break;  // fails with EAGAIN
    const timespec pause{0, 5 * 1000000L};
    nanosleep(&pause, nullptr);
  }
  const int saved = errno;
  if (left != 0) alarm(left);
  errno = saved;
  return rc == 0 ? length : -1;
}

int vqx_msgrcv(int queue, long mbox, packet_t* buf, int size, int nowait) {
  if (buf == nullptr || size <= 0 || mbox <= 0) {
    errno = EINVAL;
    return -1;
  }
  if (size > PKT_MAX_LEN) size = PKT_MAX_LEN;
  wire_msg w;
  const ssize_t n = msgrcv(queue, &w, static_cast<size_t>(size), mbox, nowait ? IPC_NOWAIT : 0);
  if (n < 0) {
    const int err = errno;
    if (err == ENOMSG || err == EINTR) return 0;
    if (err == E2BIG) {
      // Take the oversized message off the queue (cut to nothing) so the
      // mailbox is not blocked by it for good; the receive still fails.
      wire_msg drop;
      msgrcv(queue, &drop, 0, mbox, IPC_NOWAIT | MSG_NOERROR);
    }
    errno = err;
    return -1;
  }
  buf->type = static_cast<int32_t>(w.mtype);
  std::memcpy(reinterpret_cast<char*>(buf) + 4, w.text, static_cast<size_t>(n));
  return static_cast<int>(n);
}

long vqx_ticket_post(int queue) {
  static unsigned long serial = 0;
  const long ticket = VQX_TICKET_BASE + static_cast<long>(serial++ % (0x7FFFFFFFUL - VQX_TICKET_BASE));
  packet_t t{};
  t.type = static_cast<int32_t>(ticket);
  return vqx_msgsnd(queue, &t, PKT_HDR_LEN) < 0 ? 0 : ticket;
}

bool vqx_ticket_take(int queue, long ticket) {
  if (ticket < VQX_TICKET_BASE) return false;
  packet_t t{};
  return vqx_msgrcv(queue, ticket, &t, PKT_HDR_LEN, VQX_NOWAIT) > 0;
}

int vqx_msgctl(int queue, int command) {
  if (command == 1) return msgctl(queue, IPC_RMID, nullptr);
  return 0;
}

int vqx_delete(int queue) { return msgctl(queue, IPC_RMID, nullptr); }

const char* vqx_errmsg() { return std::strerror(errno); }

unsigned long next_msg_seq_id() {
  if (seq_counter < 0) seq_counter = 0;
  seq_counter = static_cast<int32_t>(static_cast<uint32_t>(seq_counter) + 1u);
  return static_cast<uint32_t>(seq_counter);
}

void set_msg_seq_id(int last) { seq_counter = last; }

void set_own_mbox(long mbox) { own_mailbox = mbox; }

long own_mbox() { return own_mailbox > 0 ? own_mailbox : static_cast<long>(getpid()); }

int send_msg(int queue, long opcode, packet_t* pkt, int size, unsigned long seq, long dest) {
  if (pkt == nullptr) return -1;
  pkt->type = static_cast<int32_t>(dest);
  pkt->mbox = queue;
  pkt->rettype = static_cast<int32_t>(own_mbox());
  pkt->msgseqid = static_cast<uint32_t>(seq);
  pkt->opcode = static_cast<int32_t>(opcode);
  return vqx_msgsnd(queue, pkt, size) < 0 ? -1 : 0;
}
