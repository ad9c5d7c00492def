// X-socket datagrams as the master receives them on its UDP socket. The input
// is a series of datagrams (404-byte pieces, the last one as long as what is
// left) sent from one loopback socket; the master handles them as they come
// (registrations, unregistrations, stray replies). Every decoded reply is
// then checked as the answer to a request and against the GETNEXT cache.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "fuzz/fuzz_common.h"
#include "xsocket/master_core.h"

namespace xs = torvex::xsock;

namespace {

std::unique_ptr<xs::Master> g_master;
int g_client = -1;
std::uint16_t g_client_port = 0;
sockaddr_in g_master_addr{};

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  FUZZ_CHECK(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0);
  return ntohs(a.sin_port);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xs::MasterOptions opts;
  opts.port = 0;  // any free port: the run must not meet a real master
  opts.owner_of = [](std::uint16_t) -> std::optional<uid_t> { return 0; };
  opts.quick_owner_of = [](std::uint16_t) -> std::optional<uid_t> { return 0; };
  g_master = std::make_unique<xs::Master>(opts, [](int, const std::string&) {});
  FUZZ_CHECK(g_master->open());
  g_master_addr.sin_family = AF_INET;
  g_master_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  g_master_addr.sin_port = htons(bound_port(g_master->fd()));

  g_client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(bind(g_client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  g_client_port = bound_port(g_client);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8 * xs::XSOCK_MSG_SIZE) return -1;
  static const std::uint32_t kRequest[] = {1, 3, 6, 1, 4, 1, 232, 14, 2, 4};
  const auto t0 = xs::ReplyCache::Clock::now();

  for (std::size_t at = 0; at < size || (at == 0 && size == 0);) {
    std::size_t n = std::min(size - at, xs::XSOCK_MSG_SIZE);
    std::uint8_t dg[xs::XSOCK_MSG_SIZE] = {};
    std::memcpy(dg, data + at, n);
    // A registration marked so in its unused byte declares the port it is
    // really sent from (the master takes no other).
    if (n == xs::XSOCK_MSG_SIZE && dg[0] == xs::XSOCK_REGISTER && (dg[1] & 1)) {
      const std::int32_t p = g_client_port;
      std::memcpy(dg + offsetof(xs::xsock_register_t, port), &p, 4);
    }
    FUZZ_CHECK(sendto(g_client, dg, n, 0, reinterpret_cast<sockaddr*>(&g_master_addr),
                      sizeof g_master_addr) == static_cast<ssize_t>(n));
    g_master->on_readable();

    if (auto r = xs::decode(std::span<const std::uint8_t>(dg, n)); r && r.value->msg) {
      const xs::Message& reply = *r.value->msg;
      for (std::int32_t code : {xs::XSOCK_GET, xs::XSOCK_GETNEXT, xs::XSOCK_COMMIT}) {
        if (!xs::reply_fits(code, kRequest, reply) || reply.is_error_reply()) continue;
        const int c = xs::compare_oid(reply.oid, kRequest);
        FUZZ_CHECK(code == xs::XSOCK_GETNEXT ? c > 0 : c == 0);
      }
      // Whatever the client answered, the cache never answers the answer's
      // own OID, another client, or anything below the request.
      xs::ReplyCache cache;
      cache.store(g_client_port, kRequest, reply, t0);
      FUZZ_CHECK(!cache.next_of(g_client_port, reply.oid, t0));
      FUZZ_CHECK(!cache.next_of(g_client_port + 1, kRequest, t0));
      if (auto known = cache.next_of(g_client_port, kRequest, t0)) {
        FUZZ_CHECK(*known && xs::compare_oid((*known)->oid, kRequest) > 0);
      }
    }
    at += n;
    if (n == 0) break;
  }
  // Only registrations from the port they name are taken.
  for (const auto& c : g_master->clients().entries()) FUZZ_CHECK(c.port == g_client_port);
  // Keep the table from growing across inputs.
  while (!g_master->clients().entries().empty()) {
    const auto c = g_master->clients().entries().front();
    g_master->clients().remove_exact(c.port, c.subtree);
  }
  return 0;
}
