// zaghostile: what a hostile local user tries against the suite, for the
// end-to-end tests (not installed). Run it as that user (setpriv).
//
//   zaghostile key PATH PROJ            print ftok(PATH, PROJ) (as root: the
//                                       user may not see the path)
//   zaghostile queue KEY                make a message queue under KEY that
//                                       anyone may write; print its id
//   zaghostile set QUEUE MBOX NAME ITEM VALUE
//                                       send a forged apply-phase SET of an
//                                       INTEGER VALUE to mailbox MBOX
//   zaghostile unregister SUBTREE [MASTER-PORT]
//                                       send XSOCK_UNREGISTER from a fresh socket
//   zaghostile squat PORT SECONDS       hold 127.0.0.1:PORT (UDP) that long
//   zaghostile semaphore KEY VALUE      make a set of one semaphore under KEY
//                                       (mode 0644) holding VALUE, one more
//                                       having been taken from it that nobody
//                                       gives back; print its id (as root: a
//                                       set the suite trusts and waits on)
//   zaghostile bare-semaphore KEY       make a set of one semaphore under KEY
//                                       (mode 0644) and stop before giving it
//                                       a value, as a maker killed between
//                                       the two would; print its id
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/obj.h"
#include "framework/router.h"
#include "xsocket/xsock_msg.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zaghostile key PATH PROJ | queue KEY | set QUEUE MBOX NAME ITEM VALUE |\n"
               "       unregister SUBTREE [MASTER-PORT] | squat PORT SECONDS | semaphore KEY VALUE |\n"
               "       bare-semaphore KEY\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "key" && argc == 4) {
    const key_t k = ftok(argv[2], std::atoi(argv[3]));
    if (k == static_cast<key_t>(-1)) return 1;
    std::printf("%ld\n", static_cast<long>(k));
    return 0;
  }
  if (cmd == "queue" && argc == 3) {
    const int q = msgget(static_cast<key_t>(std::atol(argv[2])), IPC_CREAT | 0666);
    if (q < 0) {
      std::perror("msgget");
      return 1;
    }
    std::printf("%d\n", q);
    return 0;
  }
  if (cmd == "set" && argc == 7) {
    packet_t pkt{};
    const int queue = std::atoi(argv[2]);
    pkt.type = std::atoi(argv[3]);
    pkt.mbox = queue;
    pkt.rettype = std::atoi(argv[3]);
    pkt.opcode = C_SET;
    auto* rec = reinterpret_cast<set_t*>(pkt.msg);
    std::snprintf(rec->name, OBJ_NAME_LEN, "%s", argv[4]);
    rec->id = SET_PHASE_APPLY;
    rec->item_count = static_cast<std::uint32_t>(std::atoi(argv[5]));
    const std::int32_t v = std::atoi(argv[6]);
    std::memcpy(set_value(rec), &v, 4);
    rec->data_size = 4;
    rec->nbytes = set_packet_len(4);
    struct {
      long mtype;
      char text[sizeof(packet_t)];
    } m{};
    m.mtype = pkt.type;
    std::memcpy(m.text, reinterpret_cast<const char*>(&pkt) + 4, static_cast<std::size_t>(rec->nbytes));
    if (msgsnd(queue, &m, rec->nbytes, IPC_NOWAIT) != 0) {
      std::perror("msgsnd");
      return 1;
    }
    return 0;
  }
  if (cmd == "unregister" && (argc == 3 || argc == 4)) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(argc == 4 ? std::atoi(argv[3]) : 25375));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto d = torvex::xsock::encode_unregister(std::atoi(argv[2]));
    return sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                   static_cast<ssize_t>(d.size())
               ? 0
               : 1;
  }
  if ((cmd == "semaphore" && argc == 4) || (cmd == "bare-semaphore" && argc == 3)) {
    const int id = semget(static_cast<key_t>(std::atol(argv[2])), 1, IPC_CREAT | IPC_EXCL | 0644);
    sembuf take{0, -1, 0};  // no undo: it stays taken when this process ends
    if (id < 0 ||
        (cmd == "semaphore" && (semctl(id, 0, SETVAL, std::atoi(argv[3]) + 1) != 0 || semop(id, &take, 1) != 0))) {
      std::perror("semaphore");
      return 1;
    }
    std::printf("%d\n", id);
    return 0;
  }
  if (cmd == "squat" && argc == 4) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("bind");
      return 1;
    }
    std::printf("holding %s\n", argv[2]);
    std::fflush(stdout);
    sleep(static_cast<unsigned>(std::atoi(argv[3])));
    return 0;
  }
  return usage();
}
