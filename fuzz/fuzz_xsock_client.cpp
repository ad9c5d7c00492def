// X-socket datagrams as the peer's client receives them: decode, and for a
// request the answer from a small registry (GET, GETNEXT, the SET phases with
// a stand-in for the agent). Every answer must be a well-formed reply, and
// every decoded datagram must encode back to what was decoded.
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "fuzz/peer_fixture.h"
#include "peer/requests.h"
#include "peer/setfwd.h"
#include "xsocket/xsock_msg.h"

namespace xs = torvex::xsock;

namespace {

bool g_agent_accepts = true;

// The agent's side of a C_SET: the packet must hold what its size says (the
// send reads size + 4 bytes) and a value that fits the record.
int fake_agent(long dest, packet_t* pkt, int size) {
  FUZZ_CHECK(dest > 1);
  FUZZ_CHECK(size >= set_packet_len(0) && size <= PKT_MAX_LEN);
  static char sink[sizeof(packet_t)];
  std::memcpy(sink, reinterpret_cast<const char*>(pkt) + 4, static_cast<std::size_t>(size));
  const auto* rec = reinterpret_cast<const set_t*>(pkt->msg);
  FUZZ_CHECK(rec->id == SET_PHASE_CHECK || rec->id == SET_PHASE_APPLY);
  FUZZ_CHECK(static_cast<int>(rec->nbytes) == size);
  FUZZ_CHECK(set_packet_len(static_cast<int>(rec->data_size)) == size);
  FUZZ_CHECK(set_value(rec)[rec->data_size] == '\0');
  return g_agent_accepts ? 0 : -1;
}

bool same(const xs::Decoded& a, const xs::Decoded& b) {
  if (a.type != b.type) return false;
  if (a.reg)
    return b.reg && a.reg->name == b.reg->name && a.reg->port == b.reg->port &&
           a.reg->subtree == b.reg->subtree && a.reg->pid == b.reg->pid;
  if (a.unreg) return b.unreg && a.unreg->subtree == b.unreg->subtree;
  if (a.msg) {
    const auto &x = *a.msg, &y = *b.msg;
    return b.msg && x.type == y.type && x.port == y.port && x.request == y.request && x.oid == y.oid &&
           x.int_value == y.int_value && x.bytes == y.bytes && x.value_length == y.value_length &&
           x.value_type == y.value_type;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1500) return -1;
  const auto& db = torvex::fuzz::storage_db();
  auto r = xs::decode(std::span<const std::uint8_t>(data, size));
  if (!r) {
    FUZZ_CHECK(std::strlen(xs::to_string(r.error)) > 0);
    return 0;
  }
  FUZZ_CHECK(size == xs::XSOCK_MSG_SIZE);
  const xs::Decoded& d = *r.value;

  std::optional<xs::Datagram> again;
  if (d.reg) again = xs::encode_register(*d.reg);
  else if (d.unreg) again = xs::encode_unregister(d.unreg->subtree);
  else if (d.msg) again = xs::encode_message(*d.msg);
  else again = xs::encode_reregister();
  FUZZ_CHECK(again && again->size() == xs::XSOCK_MSG_SIZE);
  auto r2 = xs::decode(*again);
  FUZZ_CHECK(r2 && (d.type == xs::XSOCK_IGNORED || same(d, *r2.value)));

  if (d.type != xs::XSOCK_REQUEST) return 0;
  g_agent_accepts = (data[1] & 1) == 0;
  torvex::peer::set_forwarder sets(db, fake_agent);
  const xs::Datagram reply = torvex::peer::handle_request(*d.msg, db, sets);
  auto rr = xs::decode(reply);
  FUZZ_CHECK(rr && rr.value->type == xs::XSOCK_REPLY && rr.value->msg);
  const xs::Message& m = *rr.value->msg;
  // An answer from the registry carries whole sub-ids (a committed SET echoes
  // the request's bytes as they came).
  if (m.value_type == xs::XSOCK_VT_OID && d.msg->request != xs::XSOCK_COMMIT)
    FUZZ_CHECK(m.value_length % 4 == 0);
  if (xs::is_integer_value_type(m.value_type) && m.value_type != xs::XSOCK_VT_INTEGER)
    FUZZ_CHECK(m.value_length == 4);
  // Only an ACTION the agent accepted keeps its SET (for the COMMIT); every
  // other phase leaves nothing kept.
  if (d.msg->request == xs::XSOCK_ACTION && !m.is_error_reply()) FUZZ_CHECK(sets.pending() == 1);
  else FUZZ_CHECK(sets.pending() == 0);
  return 0;
}
