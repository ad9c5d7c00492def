// C_TRAP packets as the peer receives them in mailbox 1: the input is the
// packet from its type word on (its length is the received length). A packet
// parse_trap accepts is turned into the trap's varbinds over a small registry,
// and those into the board trap packet (in a buffer of exactly its size).
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "fuzz/peer_fixture.h"
#include "peer/trap.h"
#include "vqxci/linux/rjb_trap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > sizeof(packet_t)) return -1;
  const auto& db = torvex::fuzz::storage_db();
  // Exactly the bytes received: a read past them is a fault.
  auto* raw = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  std::memcpy(raw, data, size);
  const auto& pkt = *reinterpret_cast<const packet_t*>(raw);
  std::string why;
  auto t = torvex::peer::parse_trap(pkt, static_cast<int>(size), &why);
  if (!t) {
    FUZZ_CHECK(!why.empty());
  } else {
    FUZZ_CHECK(!t->name.empty() && t->name[0] != '/');
    FUZZ_CHECK(("/" + t->name + "/").find("/../") == std::string::npos);
    FUZZ_CHECK(t->text.find('\0') == std::string::npos);
    FUZZ_CHECK(273 + 4 * t->items.size() + t->text.size() <= size + 4);
    for (auto item : t->items) FUZZ_CHECK(item >= 0);
    if (auto vbs = torvex::peer::build_trap_varbinds(*t, db, "fuzzhost", 7)) {
      FUZZ_CHECK(vbs->size() >= 2 && vbs->size() <= 2 + t->items.size());
      for (std::size_t k = 2; k < vbs->size(); ++k) FUZZ_CHECK((*vbs)[k].oid.size() <= 30);
      std::vector<vqxci::TrapVarbind> board;
      for (const auto& v : *vbs) {
        vqxci::TrapVarbind b;
        b.type = v.type;
        b.oid = v.oid;
        b.integer = v.ival;
        b.bytes = v.octets;
        b.oid_value = v.oidval;
        board.push_back(std::move(b));
      }
      auto* buf = static_cast<std::uint8_t*>(std::malloc(vqxci::kTrapPacketBuffer));
      vqxci::TrapPackResult res;
      const bool whole = vqxci::rjb_trap_pack(6, static_cast<int>(t->id), board, buf,
                                              vqxci::kTrapPacketBuffer, &res);
      FUZZ_CHECK(res.length >= vqxci::kTrapHeaderSize && res.length <= vqxci::kTrapPacketBuffer);
      FUZZ_CHECK(whole == (res.left_out == 0));
      FUZZ_CHECK(static_cast<std::size_t>(res.records + res.left_out + res.skipped) == board.size());
      std::uint16_t length;
      std::memcpy(&length, buf, 2);
      FUZZ_CHECK(length == res.length);
      std::free(buf);
    }
  }
  std::free(raw);
  return 0;
}
