// fuzz_seedgen <corpus dir> <zagobjgen>: writes the seed corpus of every fuzz
// target with the project's own writers (registry objects, trap packets sent
// by the agent skeleton, X-socket encoders, the /proc/vqxpci formatter, the
// object list of zagobjgen) plus a few texts an administrator writes.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "webovant/MibWriter.h"
#include "framework/agent.h"
#include "framework/cipc.h"
#include "framework/lib.h"
#include "framework/obj.h"
#include "framework/pcislot/vqxpci.h"
#include "framework/vqxoid.h"
#include "httpserver/test_instance.h"
#include "fuzz/array_replies.h"
#include "platform/devseam/hw.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/hw_fuzz.h"
#include "fuzz/peer_fixture.h"
#include "peer/requests.h"
#include "peer/tables.h"
#include "sim/health/shaft_image.h"
#include "sim/rack/rack.h"
#include "platform/fc/ql_ioctl.h"
#include "sim/simulator.h"
#include "vqxchif/ipmb/ipmb_internal.h"
#include "storage/agents/zagarrayd/array_agent.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"
#include "storage/agents/zageventd/event_msg.h"
#include "sim/pci.h"
#include "storage/agents/zagscsid/scsi_decode.h"
#include "storage/agents/zagscsid/scsi_hw.h"
#include "vqxci/linux/vqxci.h"
#include "xsocket/xsock_msg.h"

// Writes seed inputs as <corpus dir>/<target>/<name>, taking their bytes from the project's
// encoders, agent skeleton, server code and simulators. main stores the output directory in g_out
// and then calls one function per subject; each builds its inputs and hands them to put(). The
// functions run in turn in one process and share its state: the TORVEX_ROOT variable, the agent
// skeleton's mailbox globals and the scratch directory. Where a target reads a series of answers,
// the order of the calls here is the order of the answers in the seed. The three agent entry
// points at the top do nothing and return 0.
int init_agent(int, char**) { return 0; }
int get_data() { return 0; }
int cleanup_agent() { return 0; }

namespace {

namespace xs = torvex::xsock;
using Bytes = std::vector<std::uint8_t>;

// Set from argv[1] in main before the first seed is written, and read by put().
std::string g_out;

// Makes the target's directory on demand. The result of mkdir is ignored, as the directory is
// already there from a target's second seed on. mkdir makes one level only, so g_out has to exist
// first.
void put(const std::string& target, const std::string& name, const Bytes& b) {
  const std::string dir = g_out + "/" + target;
  mkdir(dir.c_str(), 0755);
  torvex::fuzz::write_file(dir + "/" + name, b.data(), b.size());
}
// The string's own length counts, so zero bytes inside it are kept and no ending zero is added.
void put(const std::string& target, const std::string& name, const std::string& s) {
  put(target, name, Bytes(s.begin(), s.end()));
}
// Reads in binary through a stream buffer. A file that can't be opened gives an empty result and
// no error.
Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  return Bytes(s.begin(), s.end());
}

// Takes objects from two writers: the fixture's for the ide objects, and the framework's
// create_obj and log_data for the two made below.
void registry_objects() {
  // The fixture registry the peer targets use, as the agents write it.
  const auto& db = torvex::fuzz::storage_db();
  put("fuzz_registry_object", "ide-mib", file_bytes(db.root() + "/ide/mib"));
  put("fuzz_registry_object", "ide-disk", file_bytes(db.root() + "/ide/disk.1.2"));
  // An object without items, and one with a table index, through create_obj.
  const std::string dir = torvex::fuzz::scratch_dir() + "/seed";
  register_mbox(321);
  // No items and no data bytes: the object file holds nothing beyond what log_data writes for the
  // object itself.
  obj_t* empty = create_obj(nullptr, get_id(), (dir + "/empty").c_str(), 0, 0, 0);
  FUZZ_CHECK(empty && log_data(empty) == 0);
  put("fuzz_registry_object", "empty", file_bytes(dir + "/empty"));
  free_obj(empty);
  // Two items share 12 bytes of data: the 4-byte temperature at offset 0 and the 8-byte location
  // at offset 4. A change of either size has to be carried into the 12 and into the offsets below.
  obj_t* row = create_obj(nullptr, get_id(), (dir + "/temp.-1.4").c_str(), 2, 12, 2);
  FUZZ_CHECK(row != nullptr);
  init_info(0, &row->info()[0], "vqxTempCelsius", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, row->data(),
            nullptr);
  init_info(1, &row->info()[1], "vqxTempLocation", 8, ITEM_STRING, ACCESS_RDWR, STATE_ENABLED,
            row->data() + 4, nullptr);
  // The text and its zero take 4 of the item's 8 bytes. It is copied straight into the object's
  // data, so it has to be there before log_data writes the file.
  std::strcpy(row->data() + 4, "CPU");
  FUZZ_CHECK(log_data(row) == 0);
  put("fuzz_registry_object", "table-row", file_bytes(dir + "/temp.-1.4"));
  free_obj(row);
}

// Sends table entries through the parser and back through the formatter, so those seeds have the
// form the library itself prints.
void oid_texts() {
  const auto& t = torvex::peer::tables_storage();
  // Takes up to six rows spread over the table: with 1000 rows these are 0, 97, 194, 291, 388 and
  // 485. The test against the count also keeps the remainder from dividing by zero, as an empty
  // table never enters the loop.
  for (std::size_t k = 0; k < t.count && k < 6; ++k) {
    vqxoid* o = vqx_make_oid_from_dot(t.rows[k * 97 % t.count].dot);
    FUZZ_CHECK(o != nullptr);
    // Twelve characters for each part cover a 32-bit number with its sign and dot, as in
    // "-2147483648."; the one more is for the ending zero.
    char buf[12 * VQX_MAX_OID_LEN + 1];
    vqx_make_dot_from_oid(o, buf);
    put("fuzz_oid_text", "table-" + std::to_string(k), std::string(buf));
    vqx_delete_oid(o);
  }
  // Parts at the edges of 32 bits: 4294967295 is the largest unsigned value, and 2147483648 is the
  // first that turns negative when read as signed.
  const std::uint32_t big[] = {1, 3, 6, 1, 4, 1, 232, 4294967295u, 2147483648u, 0};
  put("fuzz_oid_text", "big", xs::format_oid(big));
  put("fuzz_oid_text", "enterprises", std::string("enterprises.232.14.2.4.1.1.3.1.2"));
  put("fuzz_oid_text", "negative-index", std::string("1.3.6.1.4.1.232.6.2.1.1.-1.4"));
  put("fuzz_oid_text", "syntax-word", std::string("DisplayString"));
}

// The text of a SysV message holding the packet (bytes 4 .. L+3).
Bytes message_text(const packet_t& pkt, int len) {
  // Copies len bytes from offset 4 on, so the last one read is at offset len + 3. The packet
  // therefore has to be at least 4 bytes longer than len.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&pkt);
  return Bytes(p + 4, p + 4 + len);
}

// Makes messages of three shapes: a bare header for plain commands, a header with one 32-bit word
// for state changes, and a header with a set record and its value.
void agent_mail() {
  // The packet starts out zeroed, so fields not named here and the whole message body are zero in
  // the seeds.
  auto header = [](int opcode) {
    packet_t p{};
    p.type = 4242;
    p.mbox = 0;
    p.rettype = 1;
    p.msgseqid = 7;
    p.opcode = opcode;
    return p;
  };
  for (int op : {C_STOP, C_PING, C_DEBUG, C_ACK, C_STOP_ALL})
    put("fuzz_agent_mail", "cmd-" + std::to_string(op), message_text(header(op), PKT_HDR_LEN));
  for (int op : {C_SET_STATE, C_TRAP_STATE}) {
    // Both opcodes carry a single 32-bit value, here 1, which makes the message 4 bytes longer
    // than the header.
    packet_t p = header(op);
    const std::int32_t on = 1;
    std::memcpy(p.msg, &on, 4);
    put("fuzz_agent_mail", "state-" + std::to_string(op), message_text(p, PKT_HDR_LEN + 4));
  }
  // C_SET of every item of the agent target's fixture object, both phases,
  // laid out as the peer's SET forwarder lays them out.
  const char* values[] = {"\x2a\0\0\0", "new text value", "\x01\x02\x03", "1.3.6.1.4.1.232.1",
                          "\x05\0\0\0", "\x06\0\0\0", "\x10\x20", "x", "\x01\x00"};
  // Lengths stand apart from the values because several values hold zero bytes, where strlen would
  // stop. The OID text counts 17, without its zero. Both tables have nine entries and run in step
  // with the loop below.
  const int lens[] = {4, 14, 3, 17, 4, 4, 2, 1, 2};
  // Nine items in two phases give 18 seeds, named set-<item>-<phase>.
  for (int item = 0; item < 9; ++item)
    for (unsigned phase : {SET_PHASE_CHECK, SET_PHASE_APPLY}) {
      packet_t p = header(C_SET);
      // The set record lies at the start of the message body, and the value goes where set_value()
      // points within it.
      auto* rec = reinterpret_cast<set_t*>(p.msg);
      std::strcpy(rec->name, "fz/ctrl.0");
      rec->mbox = 4242;
      rec->id = phase;
      // This field carries the index of the item to set, 0 to 8, and not a number of items.
      rec->item_count = static_cast<std::uint32_t>(item);
      rec->data_size = static_cast<std::uint32_t>(lens[item]);
      // The length of the whole packet for this value, the same figure that message_text gets
      // below; the two have to agree.
      rec->nbytes = static_cast<std::uint32_t>(set_packet_len(lens[item]));
      std::memcpy(set_value(rec), values[item], static_cast<std::size_t>(lens[item]));
      put("fuzz_agent_mail", "set-" + std::to_string(item) + "-" + std::to_string(phase),
          message_text(p, set_packet_len(lens[item])));
    }
}

// The packet received in mailbox 1 of `q` (the received length counts from
// the type word).
Bytes take_peer_mail(int q) {
  // msgrcv wants a long in front of the text, while the packet starts with a 4-byte type word.
  // Where long is 8 bytes the layouts differ, so the packet is put together again below.
  struct {
    long mtype;
    char text[PKT_MAX_LEN + 4];
  } m;
  // Picks only messages of type PEER_MBOX and leaves others on the queue. IPC_NOWAIT makes the
  // call return at once when there is none, where it would otherwise wait without end.
  const ssize_t n = msgrcv(q, &m, sizeof m.text, PEER_MBOX, IPC_NOWAIT);
  FUZZ_CHECK(n >= PKT_HDR_LEN - 4);
  Bytes pkt(4 + static_cast<std::size_t>(n));
  const std::int32_t type = static_cast<std::int32_t>(m.mtype);
  std::memcpy(pkt.data(), &type, 4);
  std::memcpy(pkt.data() + 4, m.text, static_cast<std::size_t>(n));
  // Drops the last 4 bytes again: a text of 40 bytes gives a buffer of 44 and a seed of 40.
  pkt.resize(static_cast<std::size_t>(n));
  return pkt;
}

// What the agents and the tools send to the peer's mailbox 1: an agent's
// connect and disconnect (the agent skeleton's own), and requests made with
// send_msg.
void peer_mail() {
  // A private queue takes the peer's place, with this process at both ends. System V queues
  // outlive the process that made them, so it is removed at the end of the function.
  const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  FUZZ_CHECK(q >= 0);
  // do_connect and do_disconnect take no arguments, so the queue, the agent's name and its mailbox
  // are given to them through these globals first.
  peer_mbox = q;
  agent = "zagstord";
  agent_mbox = 4343;
  set_own_mbox(4343);
  // The connect waits for the peer's answer: it is queued beforehand.
  set_msg_seq_id(100);
  // The answer is addressed to the agent's mailbox, 4343, and carries sequence number 101, one
  // past the 100 set just before. If either number is changed, its partner has to change with it.
  packet_t ack{};
  ack.type = 4343;
  ack.msgseqid = 101;
  ack.opcode = C_ACK;
  FUZZ_CHECK(vqx_msgsnd(q, &ack, PKT_HDR_LEN) == PKT_HDR_LEN);
  FUZZ_CHECK(do_connect() == 0);
  // The queued answer had type 4343 and take_peer_mail asks for PEER_MBOX, so the two can't be
  // mixed up.
  put("fuzz_peer_mail", "connect", take_peer_mail(q));
  FUZZ_CHECK(do_disconnect() == 0);
  put("fuzz_peer_mail", "disconnect", take_peer_mail(q));

  // Sends one request and takes it off again, so the queue doesn't fill between calls. A text
  // counts with its zero: "ide/disk.1.2" adds 13 bytes to the header. A null text sends the header
  // alone.
  auto request = [&](const char* name, long opcode, const char* text) {
    packet_t p{};
    int len = PKT_HDR_LEN;
    if (text) {
      std::strcpy(p.msg, text);
      len += static_cast<int>(std::strlen(text)) + 1;
    }
    FUZZ_CHECK(send_msg(q, opcode, &p, len, next_msg_seq_id(), PEER_MBOX) == 0);
    put("fuzz_peer_mail", name, take_peer_mail(q));
  };
  request("print-object", C_PRINT_OBJ, "ide/disk.1.2");
  // The fixture registry has disks 1.0 to 1.2 only, so this names an object that isn't there.
  request("print-missing", C_PRINT_OBJ, "ide/disk.9.9");
  request("debug", C_DEBUG, nullptr);
  request("ack", C_ACK, nullptr);
  request("stop-all", C_STOP_ALL, nullptr);
  msgctl(q, IPC_RMID, nullptr);
}

// Channel memory laid out as the channel driver lays it out (with a small
// first page), with the ring calls the board uses, behind the control block
// in the form the driver hands it (offsets, little-endian words).
Bytes board_channel(uint32_t sends, uint32_t send_size, uint32_t recvs, uint32_t recv_size,
                    const std::vector<Bytes>& replies, bool reset) {
  // Rounds v up to a multiple of a: with a of 128, 129 becomes 256 and 128 stays as it is.
  auto round_up = [](uint64_t v, uint64_t a) { return (v + a - 1) / a * a; };
  // Descriptor sizes are handled as shifts, so a descriptor's place is its id shifted left, added
  // to the start of its area.
  const uint32_t sq_shift = vqxci::desc_size_log2(send_size), rq_shift = vqxci::desc_size_log2(recv_size);
  // The memory holds, in this order, the send ring, the receive ring, the send descriptors and the
  // receive descriptors. The first three start on 128-byte bounds, and the receive descriptors
  // follow the send descriptors directly.
  const uint64_t sq_off = 128;
  const uint64_t rq_off = round_up(sq_off + VqxCiFifoSize(sends, nullptr), 128);
  const uint64_t sqd_off = round_up(rq_off + VqxCiFifoSize(recvs, nullptr), 128);
  const uint64_t rqd_off = sqd_off + (uint64_t{sends} << sq_shift);
  const uint64_t size = rqd_off + (uint64_t{recvs} << rq_shift);
  // The extra word covers a size that is not a multiple of 8. The vector starts out zeroed, so
  // parts that no call below writes are the same in each run.
  std::vector<std::uint64_t> words(size / 8 + 1);  // 8-aligned memory
  auto* base = reinterpret_cast<std::uint8_t*>(words.data());
  VQXCIFIFOBAR sq = VqxCiFifoSetup(base + sq_off, sends, VqxCiFalse);
  VQXCIFIFOBAR rq = VqxCiFifoSetup(base + rq_off, recvs, VqxCiFalse);
  // The control block gets ring addresses with the base taken off. What lands in the seed is then
  // an offset, which doesn't depend on where the vector happens to lie.
  const auto at = reinterpret_cast<uint64_t>(base);
  VQXCICCB ccb{};
  VqxCiCcbSetup(&ccb, 3, 0, reinterpret_cast<uint64_t>(sq) - at, sqd_off, sends, send_size, 1,
                reinterpret_cast<uint64_t>(rq) - at, rqd_off, recvs, recv_size, 1);
  // Free send descriptors (ready, whole size); receive buffers offered.
  const uint32_t sq_units = std::min((1u << sq_shift) / 8, 0x3FFu);
  // Sizes are counted in units of 8 bytes and capped at 0x3FF, the ten low bits a slot has for
  // them: a 256-byte descriptor is 32 units.
  const uint32_t rq_units = std::min((1u << rq_shift) / 8, 0x3FFu);
  // A slot word has the descriptor's id from bit 10 up and its size units below: id 2 with 32
  // units is 2048 + 32 = 2080. The receive buffers in the next loop use the same form.
  for (uint32_t id = 0; id < sends; ++id) vqxci::fifo_enqueue_merge(sq, (id << 10) | sq_units, VQXCI_MERGE_NORMAL);
  for (uint32_t id = 0; id < recvs; ++id) VqxCiFifoEnqueue(rq, (id << 10) | rq_units);
  // Replies the board has put into the offered buffers.
  for (std::size_t k = 0; k < replies.size() && k < recvs; ++k) {
    // Takes the buffer's id from the slot itself, so the answer goes into the buffer that was
    // offered there. Answers beyond the number of receive buffers are left out.
    const uint64_t w = rq[k];
    const uint32_t id = (w >> 10) & 0xFFF;
    // An answer longer than the buffer is cut to the buffer's size.
    const std::size_t n = std::min<std::size_t>(replies[k].size(), 1u << rq_shift);
    std::memcpy(base + rqd_off + (uint64_t{id} << rq_shift), replies[k].data(), n);
    // Does the board's part: the offered size in the low ten bits is replaced by the answer's size
    // in units, rounded up, and the slot is marked ready. An answer of 40 bytes gives 5 units, one
    // of 12 bytes gives 2.
    rq[k] = (w & ~uint64_t{0x3FF}) | std::min<uint64_t>((n + 7) / 8, 0x3FF) | VQXCI_SLOT_READY;
  }
  // Only the flag in the receive ring's header changes; answers already placed stay, so the
  // "reset" seed has both a ready answer and the flag.
  if (reset) VqxCiFifoHeader(rq)->reset = 1;
  // Eight words of 8 bytes fill these 64 bytes exactly. They are written byte by byte, so their
  // order doesn't depend on the machine.
  Bytes out(64);
  const uint64_t quads[] = {ccb.SqFifo, ccb.SqDesc, ccb.SqCtrl,       ccb.RqFifo,
                            ccb.RqDesc, ccb.RqCtrl, ccb.DoorbellBase, ccb.ChannelNumber};
  for (int k = 0; k < 8; ++k)
    for (int b = 0; b < 8; ++b) out[8 * k + b] = static_cast<std::uint8_t>(quads[k] >> (8 * b));
  // The memory follows the control block, so an offset in it lies 64 bytes further on in the seed:
  // the send ring's area, at 128, starts at byte 192.
  out.insert(out.end(), base, base + size);
  return out;
}

void board_rings() {
  // A status answer (12-byte header and a body) and an error answer.
  Bytes status(40, 0);
  // Byte 0 repeats the answer's size, 40 here and 12 in the error answer below, and has to follow
  // when a size is changed.
  status[0] = 40;
  status[4] = 0x02;
  status[5] = 0x80;
  // Fills the body with capital letters picked by offset, so a shifted copy shows: byte 12 is M
  // and byte 26 is A.
  for (std::size_t k = 12; k < status.size(); ++k) status[k] = static_cast<std::uint8_t>('A' + k % 26);
  Bytes error(12, 0);
  error[0] = 12;
  error[4] = 0xFF;
  error[5] = 0xFF;
  // Stays below the 4096-byte receive buffer of the "big-answer" seed and takes 375 units there.
  Bytes big(3000, 0x42);
  put("fuzz_board_ring", "fresh", board_channel(3, 128, 3, 256, {}, false));
  put("fuzz_board_ring", "one-answer", board_channel(3, 128, 3, 256, {status}, false));
  // Three answers for three receive buffers leave no offered slot without one.
  put("fuzz_board_ring", "ring-full", board_channel(3, 128, 3, 256, {status, error, status}, false));
  put("fuzz_board_ring", "big-answer", board_channel(1, 128, 1, 4096, {big}, false));
  put("fuzz_board_ring", "reset", board_channel(2, 128, 2, 128, {error}, true));
}

// Traps as the agent skeleton sends them, taken off a private queue.
void peer_traps() {
  // Like the queue in peer_mail(), this one is private to the process and is removed at the end.
  const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  FUZZ_CHECK(q >= 0);
  // send_trap gets no queue among its arguments, so the skeleton's globals have to point here
  // before the first trap.
  peer_mbox = q;
  trap_state = 0;
  agent = "seedgen";
  set_own_mbox(4242);
  const std::string dir = torvex::fuzz::scratch_dir() + "/traps";
  obj_t* disk = create_obj(nullptr, 1, (dir + "/ide/disk.1.2").c_str(), 2, 8, 2);
  FUZZ_CHECK(disk != nullptr);
  const int items[] = {0, 2, 3, 4};
  // The cases vary what a trap comes with: four items, one item and an empty text, no object at
  // all, and an object without items.
  struct trap_case {
    obj_t* obj;
    const int* items;
    int n;
    const char* text;
    int id;
  } cases[] = {{disk, items, 4, "Disk status change", 14004},
               {disk, items, 1, "", 14005},
               {nullptr, nullptr, 0, "No object needed for this one", 6025},
               {disk, nullptr, 0, "Item-less trap of an object", 22001}};
  int k = 0;
  for (const auto& c : cases) {
    FUZZ_CHECK(send_trap(c.obj, c.items, c.n, c.text, c.id) == 0);
    struct {
      long mtype;
      char text[PKT_MAX_LEN + 4];
    } m;
    // Type 0 takes the first message whatever its type. Each trap is taken off before the next is
    // sent, so it is the one just made.
    const ssize_t n = msgrcv(q, &m, sizeof m.text, 0, IPC_NOWAIT);
    FUZZ_CHECK(n > 0);
    Bytes pkt(4 + static_cast<std::size_t>(n));
    const std::int32_t type = static_cast<std::int32_t>(m.mtype);
    std::memcpy(pkt.data(), &type, 4);
    std::memcpy(pkt.data() + 4, m.text, static_cast<std::size_t>(n));
    pkt.resize(static_cast<std::size_t>(n));  // the received length L counts from the type word
    put("fuzz_peer_trap", "trap-" + std::to_string(k), pkt);
    // The same packet seeds two targets, under the same names trap-0 to trap-3.
    put("fuzz_peer_mail", "trap-" + std::to_string(k), pkt);
    ++k;
  }
  free_obj(disk);
  msgctl(q, IPC_RMID, nullptr);
}

void xsock_datagrams() {
  const auto& db = torvex::fuzz::storage_db();
  // The parse result is dereferenced at once, so the texts given here have to be valid dotted
  // OIDs.
  auto oid = [](const char* dot) { return *xs::parse_oid(dot); };
  const char* oids[] = {"1.3.6.1.4.1.232.14.2.4.1.1.3.1.2", "1.3.6.1.4.1.232.14.2.4.1.1.2",
                        "1.3.6.1.4.1.232.14.1.1.0", "1.3.6.1.4.1.232.14.2.4.1.1.4.1.0",
                        "1.3.6.1.4.1.232.14.2.4.1.1.5.1.1", "1.3.6.1.4.1.232.3"};
  // Numbers the seeds across both loops: six OIDs with two codes each give req-0 to req-11, where
  // even numbers are GET and odd ones GETNEXT.
  int k = 0;
  for (const char* o : oids)
    for (int code : {xs::XSOCK_GET, xs::XSOCK_GETNEXT})
      put("fuzz_xsock_client", "req-" + std::to_string(k++), *xs::encode_request(25378, code, oid(o)));
  const std::uint8_t text[] = {'n', 'e', 'w', ' ', 'm', 'o', 'd', 'e', 'l'};
  // A text value is passed as bytes with its length, 9 here, and the number before it stays 0.
  put("fuzz_xsock_client", "commit-text",
      *xs::encode_request(25378, xs::XSOCK_COMMIT, oid(oids[0]), 0, text, sizeof text));
  // An integer goes the other way round: the number 300 with a size of 4 and no bytes.
  put("fuzz_xsock_client", "commit-int",
      *xs::encode_request(25378, xs::XSOCK_COMMIT, oid("1.3.6.1.4.1.232.14.2.4.1.1.7.1.0"), 300, {}, 4));
  put("fuzz_xsock_client", "undo", *xs::encode_request(25378, xs::XSOCK_UNDO, oid(oids[0])));
  put("fuzz_xsock_client", "reserve1",
      *xs::encode_request(25378, xs::XSOCK_RESERVE1, oid(oids[0]), 0, text, sizeof text));
  put("fuzz_xsock_client", "reregister", xs::encode_reregister());

  // What the master receives: registrations (marked to come from their own
  // port), unregistrations and replies as the peer makes them.
  for (int s : {3, 14}) {
    auto d = *xs::encode_register({"Storage_Peer", 25378, s, 4242});
    // The encoder's output is changed in this one byte only, so the rest of the datagram is what
    // the encoder made.
    d[1] = 1;
    put("fuzz_xsock_master", "register-" + std::to_string(s), d);
  }
  put("fuzz_xsock_master", "unregister", xs::encode_unregister(14));
  // Puts two messages back to back in one datagram, which tests that a reader goes on after the
  // first.
  Bytes both = *xs::encode_register({"Storage_Peer", 25378, 14, 4242});
  both[1] = 1;
  const auto un = xs::encode_unregister(14);
  both.insert(both.end(), un.begin(), un.end());
  put("fuzz_xsock_master", "register-unregister", both);
  put("fuzz_xsock_master", "error-reply", xs::encode_error_reply());
  // Asks the fixture database for the entry after oids[1] and gets both the OID found and its
  // value. The reply is built from that pair, so it carries the found OID and not the one asked
  // for.
  const auto v = db.mib_getnext_value(oid(oids[1]));
  FUZZ_CHECK(v.has_value());
  put("fuzz_xsock_master", "reply-next", *torvex::peer::reply_for_value(v->first, v->second));
  // The value is an OID given as three 32-bit words with the low byte first: 1, 3 and 6.
  put("fuzz_xsock_master", "reply-oid",
      *xs::encode_reply(oid(oids[2]), xs::XSOCK_VT_OID, 0,
                        Bytes{1, 0, 0, 0, 3, 0, 0, 0, 6, 0, 0, 0}));
}

// Covers three parsers of text files. Most of the texts are written out here; one is the output of
// the zagobjgen program, whose path is the argument.
void config_texts(const std::string& zagobjgen) {
  put("fuzz_zag_conf", "plain",
      std::string("# Torvex agents\nzagXSocketBase 25375\ntrapemail /bin/mail -s \"Trap\" root\n"));
  // Varies what the plain text keeps regular: letter case, leading blanks and tabs, and a keyword
  // with no value after it.
  put("fuzz_zag_conf", "spaced",
      std::string("  ZAGXSOCKETBASE 26000\n\ttrapemail   logger -t torvex\ntrapemail\nzagSnmpdUser snmp\n"));

  // The object list as zagobjgen writes it (the first lines of the storage list).
  const std::string root = torvex::fuzz::scratch_dir() + "/objgen";
  mkdir(root.c_str(), 0700);
  const pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so only the child sees this root and the seed generator's own
    // environment stays as it was.
    setenv("TORVEX_ROOT", root.c_str(), 1);
    execl(zagobjgen.c_str(), zagobjgen.c_str(), "-w", "vqxIdeAtaDiskModel:STRING", "storage",
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves out the exit handlers and stream buffers copied
    // from the parent, and 127 makes the parent's check fail.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  FUZZ_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child has ended by now, so the list is complete when it is read.
  std::ifstream in(root + "/opt/torvex/objects/storage.objects");
  std::string line, head;
  // Keeps at most 40 lines and puts back the newline that getline takes off.
  for (int n = 0; n < 40 && std::getline(in, line); ++n) head += line + "\n";
  FUZZ_CHECK(!head.empty());
  put("fuzz_object_list", "storage-head", head);
  // Written by hand with one line for each of eight type words, as the first lines of a real list
  // need not hold them all.
  put("fuzz_object_list", "all-types",
      std::string("11.2.4.1.1.2 STRING READWRITE\n3.1.1 INTEGER READONLY\n14.2.4.1.1.3.1.2 OCTET READWRITE\n"
                  "1.1.1 BOOLEAN READONLY\n2.1.1 OID READONLY\n4.1 IPADDRESS READONLY\n"
                  "5.1 COUNTER READWRITE\n6.1 GAUGE READONLY\n"));

  // The information manager's plug-in list.
  put("fuzz_imcfg", "two-classes",
      std::string("[kInfoMgrObjectFibreChannel]\n/opt/torvex/lib/vqxqlsdmimgr.so\n"
                  "[kInfoMgrObjectHostArray]\n/opt/torvex/lib/array.SO, host array\n"));
  // Has a section name without its closing bracket, one with text on both sides, a line that
  // starts with a comma and a relative path.
  put("fuzz_imcfg", "odd-lines",
      std::string("# plug-ins\n[kInfoMgrObjectFibreChannel\n/a/b.so  note\n[kInfoMgrObjectFibreChannel]\n"
                  "/c.so\n x [kInfoMgrObjectSystem] y\n,/d.so\n[kInfoMgrObjectHostSCSI]\nrel.so\n"));
}

// Answers of an adapter driver and an array controller, in the order the
// fibre-channel plug-in asks them in fuzz_fc_replies: driver status, detail,
// length and data per answer (pass-throughs add sense length and 256 bytes).
void fc_replies() {
  // The answers carry no label, so their order is all that ties them to the questions. Adding,
  // removing or moving one shifts what each later question gets.
  Bytes script;
  // Puts two status bytes and a two-byte length, low byte first, ahead of the data: a length of
  // 512 is stored as 0x00 0x02. With a length of 0 the data pointer may be null.
  auto answer = [&](const void* data, std::size_t n, std::uint8_t status = 0, std::uint8_t detail = 0) {
    script.push_back(status);
    script.push_back(detail);
    script.push_back(static_cast<std::uint8_t>(n));
    script.push_back(static_cast<std::uint8_t>(n >> 8));
    const auto* b = static_cast<const std::uint8_t*>(data);
    script.insert(script.end(), b, b + n);
  };
  // Adds two length bytes and 256 sense bytes after the data, even when the sense length is 0, so
  // the tail has one fixed size of 258 bytes. A sense length above 0 also sets status 15 and
  // detail 2.
  auto pass = [&](const void* data, std::size_t n, std::uint16_t sense = 0) {
    answer(data, n, sense ? 15 : 0, sense ? 0x02 : 0);
    script.push_back(static_cast<std::uint8_t>(sense));
    script.push_back(static_cast<std::uint8_t>(sense >> 8));
    Bytes s(256, 0);
    s[0] = 0x70;
    s[2] = 0x05;
    s[12] = 0x3A;
    script.insert(script.end(), s.begin(), s.end());
  };
  answer(nullptr, 0);  // event registration
  qlfc::EXT_HBA_NODE node{};
  std::memcpy(node.Model, "QLA2340", 7);
  std::memcpy(node.DriverVersion, "6.04.02", 7);
  node.SerialNum[0] = 0x21, node.SerialNum[1] = 0x34, node.SerialNum[2] = 0x12;
  node.PortCount = 1;
  answer(&node, sizeof node);
  std::uint8_t nvram[qlfc::kNvramSize] = {};
  std::memcpy(nvram + qlfc::kNvramHardwareVersion, "FC2340-B", 8);
  answer(nvram, sizeof nvram);
  qlfc::EXT_CHIP chip{};
  chip.VendorId = 0x1077, chip.DeviceId = 0x2300, chip.SubVendorId = 0x0E11, chip.SubSystemId = 0x0100;
  chip.PciDevFunc = 0x48;
  answer(&chip, sizeof chip);
  qlfc::EXT_HBA_PORT port{};
  port.DiscPortCount = 2;
  answer(&port, sizeof port);
  // The walk asks for the node record a second time after the port's, so it is answered again.
  answer(&node, sizeof node);
  qlfc::EXT_DISC_PORT disc{};
  std::memcpy(disc.WWPN, "\x50\x00\x1f\xe1\x50\x00\xa0\x01", 8);
  disc.LoopID = 2;
  answer(&disc, sizeof disc);
  std::uint8_t inquiry[96] = {0x0C};
  std::memcpy(inquiry + 8, "TORVEX  VBX1000", 15);
  pass(inquiry, sizeof inquiry);
  std::uint8_t red[512] = {1, 1, 0x04};
  pass(red, sizeof red);
  std::uint8_t ssi[512] = {};
  std::memcpy(ssi + 4, "D123ABCD1234", 12);
  pass(ssi, sizeof ssi);
  std::uint8_t id[512] = {2};
  id[41] = 0x88;
  id[44] = 2;
  id[56] = 0x05;
  pass(id, sizeof id);
  std::uint8_t pd[512] = {1, 0};
  std::memcpy(pd + 52, "3HY0FC10", 8);
  pass(pd, sizeof pd);
  // The data length is 0, so nothing is copied from pd; the answer is made of its status and 18
  // claimed bytes of sense.
  pass(pd, 0, 18);  // an empty bay
  put("fuzz_fc_replies", "walk", script);

  // A database file with one row and one open counted, and a short one.
  Bytes db(65790, 0);
  const char row[] = "/proc/scsi/qla2300/HbaApiNode";
  // The literal's zero is left out of the copy; the vector is zero at that place already.
  std::memcpy(db.data(), row, sizeof row - 1);
  db[257] = 1;
  // Two bytes go ahead of the file's contents, as in the two shorter seeds below.
  Bytes seed = {0x05, 0x00};
  seed.insert(seed.end(), db.begin(), db.end());
  put("fuzz_fc_database", "one-row", seed);
  put("fuzz_fc_database", "short", Bytes{0x09, 0x00, 'x', 'y'});
  put("fuzz_fc_database", "link", Bytes{0x01, 0x80});
}

void vqxpci_texts() {
  using torvex::bios::RouteEntry;
  std::vector<RouteEntry> table(3);
  table[0] = RouteEntry{};
  table[0].bus = 0;
  // The device number sits above the three function bits: 3 << 3 is device 3, function 0, and (7
  // << 3) | 1 further down is device 7, function 1.
  table[0].devfn = 3 << 3;
  table[0].inta = {0x60, 0xdef8};
  table[0].slot = 1;
  table[1] = RouteEntry{};
  table[1].bus = 0;
  table[1].devfn = 5 << 3;
  table[1].inta = {0x61, 0xdef8};
  table[1].slot = 2;  // a bridge to bus 2
  table[2] = RouteEntry{};
  table[2].bus = 1;
  table[2].devfn = (7 << 3) | 1;
  table[2].slot = 12;
  // Answers configuration reads for the formatter. Device 5 on bus 0 shows the class bytes of a
  // PCI bridge, 6 and 4, and register 0x19 names bus 2 behind it. A vendor is found at devices 0
  // and 1 of bus 2; elsewhere register 0 reads 0xFFFF, which means no device.
  auto config = [](std::uint8_t bus, std::uint8_t devfn, std::uint8_t reg, int, std::uint32_t& v) {
    const bool bridge = bus == 0 && devfn == (5 << 3);
    if (reg == 0x0B) v = bridge ? 6 : 1;
    else if (reg == 0x0A) v = bridge ? 4 : 0;
    else if (reg == 0x19) v = 2;
    else if (reg == 0) v = (bus == 2 && (devfn >> 3) < 2) ? 0x0E11 : 0xFFFF;
    else v = 0;
    return true;
  };
  put("fuzz_vqxpci", "routed-and-bridged", torvex::pcislot::format_vqxpci(table, config));
  // With no routing entries, the seed is what the formatter writes for an empty table.
  put("fuzz_vqxpci", "empty", torvex::pcislot::format_vqxpci({}, config));
}

// Board replies for fuzz_sm2_reply, in the order the agent asks: a record per
// transaction (result, claimed length, n, bytes).
void sm2_replies() {
  // Makes a zeroed reply with its size in bytes 0 and 1 and the command in bytes 4 and 5, with the
  // top bit set. Command 2 with 386 bytes starts 0x82 0x01 and has 0x02 0x80 at byte 4.
  auto reply = [](std::uint16_t command, std::size_t size) {
    Bytes r(size, 0);
    r[0] = static_cast<std::uint8_t>(size), r[1] = static_cast<std::uint8_t>(size >> 8);
    r[4] = static_cast<std::uint8_t>(command), r[5] = static_cast<std::uint8_t>((command >> 8) | 0x80);
    return r;
  };
  // The size has to be at least 55, as byte 54 is written in each case. The fields at 64, 65 and
  // 68 are filled only in replies longer than 68 bytes, so the 60-byte form goes without them.
  auto status = [&](std::size_t size, std::uint16_t status_word, std::uint8_t rjbclass) {
    Bytes r = reply(2, size);
    r[12] = static_cast<std::uint8_t>(status_word);
    r[16] = 0x05, r[17] = 0x01;                    // firmware 1.05
    r[18] = 0x00, r[19] = 0x00, r[20] = 0xC8, r[21] = 0x29;  // 07/04, year bits 10
    std::memcpy(r.data() + 34, "TVXSIM000001", 12);
    r[54] = 0x64;
    if (size > 68) r[68] = rjbclass, r[64] = 0xFF, r[65] = 0x01;
    return r;
  };
  // Stores the reply's size twice, first as the claimed length and then as the number of bytes
  // that follow; here the two agree. With the result byte this puts 5 bytes ahead of each reply,
  // so a 12-byte one takes 17.
  auto record = [](Bytes& out, std::uint8_t result, const Bytes& r) {
    const std::size_t n = r.size();
    out.push_back(result);
    out.push_back(static_cast<std::uint8_t>(n)), out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n)), out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.insert(out.end(), r.begin(), r.end());
  };
  Bytes drvinfo(316, 0);
  std::memcpy(drvinfo.data(), "vqxrid", 6);
  std::memcpy(drvinfo.data() + 50, "1.0.0", 5);
  drvinfo[56] = 0xAD, drvinfo[57] = 0xD5, drvinfo[58] = 0x0F;
  std::memcpy(drvinfo.data() + 60, "driver", 6);
  const Bytes ack = reply(3, 12);

  struct Board {
    const char* name;
    std::uint8_t setup;     // class index, tvb bit
    std::size_t status_size, info_size, comm_size;
    std::uint16_t comm;
  } boards[] = {{"class4-tvb", 2 | 4, 100, 386, 268, 0x37}, {"class3-pzk", 1, 60, 362, 366, 6},
                {"class5", 3 | 4, 100, 386, 268, 0x37}};
  for (const auto& b : boards) {
    Bytes in{b.setup};
    // Class index 3 changes the series: the clock and driver records at the start are left out,
    // and the SNMP configuration, the switch and the host name records come in.
    const bool channel = (b.setup & 3) == 3;
    // The comma joins both records into one statement, so the condition holds for the pair. The
    // same form is used further down.
    if (!channel) record(in, 1, status(b.status_size, 0xB9, 2)), record(in, 1, ack);  // clock
    if (!channel) record(in, 1, drvinfo);
    // The three polls differ: the first can set the host name, the second takes the SETs, and the
    // third has the changed status word.
    for (int poll = 0; poll < 3; ++poll) {
      // status, interface check, [SNMP configuration], comm, server info, [switch]
      record(in, 1, status(b.status_size, poll == 2 ? 0xF9 : 0xB9, 2));
      record(in, 1, status(b.status_size, 0xB9, 2));
      if (channel) {
        Bytes cfg = reply(0x61, 382);
        cfg[12] = 1;
        record(in, 1, cfg);
      }
      Bytes comm = reply(b.comm, b.comm_size);
      // The byte set depends on the command: 314 for command 6, within its 366 bytes, and 204 for
      // the other, within 268. A smaller size in the table has to stay above these.
      comm[b.comm == 6 ? 314 : 204] = 3;
      record(in, 1, comm);
      Bytes info = reply(4, b.info_size);
      std::memcpy(info.data() + 62, "123456789", 9);
      record(in, 1, info);
      if (channel) record(in, 1, reply(0x6B, 12));
      if (poll > 0) {
        // bad-login check: status, then (bit set) status and write-back
        record(in, 1, status(b.status_size, poll == 2 ? 0xF9 : 0xB9, 2));
        // The status words 0xB9 and 0xF9 differ in one bit, 0x40. Only the third poll has it set,
        // and only there do the second status read and the write-back follow.
        if (poll == 2) record(in, 1, status(b.status_size, 0xF9, 2)), record(in, 1, ack);
      }
      if (poll == 0 && channel)  // the host name: status, server info, set
        record(in, 1, status(b.status_size, 0xB9, 2)), record(in, 1, reply(4, b.info_size)), record(in, 1, ack);
      if (poll == 1) {
        // SETs: battery 3, alert 2, pending 4, system id, action, cold reboot
        const std::int32_t three = 3, two = 2, four = 4, action = static_cast<std::int32_t>(0x80000002);
        for (const std::int32_t* v : {&three, &two, &four}) {
          // A value is preceded by its length: 4 for the numbers, 5 for the digits of the system
          // id below. The board's answers to that SET come right after the value.
          in.push_back(4);
          in.insert(in.end(), reinterpret_cast<const std::uint8_t*>(v), reinterpret_cast<const std::uint8_t*>(v) + 4);
          record(in, 1, status(b.status_size, 0xB9, 2));
          record(in, 1, status(b.status_size, 0xB9, 2));
          record(in, 1, ack);
        }
        in.push_back(5);
        in.insert(in.end(), {'1', '2', '3', '4', '5'});
        record(in, 1, status(b.status_size, 0xB9, 2));
        record(in, 1, reply(4, b.info_size));
        record(in, 1, ack);
        in.push_back(4);
        in.insert(in.end(), reinterpret_cast<const std::uint8_t*>(&action),
                  reinterpret_cast<const std::uint8_t*>(&action) + 4);
        record(in, 1, status(b.status_size, 0xB9, 2));
        if (channel) record(in, 1, reply(0x61, 382)), record(in, 1, ack);
        // This last SET has no board answers of its own; the third poll's records follow it
        // directly.
        in.push_back(4);
        in.insert(in.end(), {1, 0, 0, 0});
      }
    }
    put("fuzz_sm2_reply", b.name, in);
  }
}

// Covers the server's request parser, its client, its configuration and extension files, its
// accounts and its cookies. The first group is plain text; the files are made by running the
// server's own code.
void http_texts() {
  // Requests as browsers and the server's own client send them.
  put("fuzz_http_request", "get-query", "GET /echo/a?b=1 HTTP/1.0\r\nHost: x\r\nUser-Agent: t\r\n\r\n");
  // The method is in small letters here.
  put("fuzz_http_request", "get-index", "get / HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");
  put("fuzz_http_request", "if-modified",
      "GET /index.htm HTTP/1.0\r\nIf-Modified-Since: Sunday, 06-Nov-94 08:49:37 GMT\r\n"
      "Authorization: Basic dXNlcjpwYXNz\r\nCookie: Torvex-VEZD=0001\r\n\r\n");
  // The stated length of 11 is exactly that of the body, so an edit of one needs the other.
  put("fuzz_http_request", "post-body",
      "POST /x?y=1 HTTP/1.0\r\nContent-type: application/x-www-form-urlencoded\r\n"
      "Content-length: 11\r\nFile-Redirect: Allowed\r\nTorvex-HTTPServerVersion: 0030070001\r\n\r\na=1&b=2&c=3");
  put("fuzz_http_request", "raw", "BREW /pot HTTP/1.0\r\n\r\n");
  put("fuzz_http_request", "options", "OPTIONS * HTTP/1.0\r\n\r\n");
  put("fuzz_http_request", "script", "GET /script/app.dll/page HTTP/1.0\r\n\r\n");
  // The two stated lengths disagree, and the body has 5 bytes, the second of them.
  put("fuzz_http_request", "two-lengths",
      "POST /echo/x HTTP/1.0\r\nContent-length: 3\r\nContent-length: 5\r\n\r\nabcde");
  // The origin has another port than the host and the referer, while the machine is the same.
  put("fuzz_http_request", "origin-post",
      "POST /vqxopts.htm HTTP/1.1\r\nHost: 127.0.0.1:2301\r\nOrigin: http://127.0.0.1:9\r\n"
      "Referer: http://127.0.0.1:2301/vqxopts.htm\r\nSec-Fetch-Site: same-site\r\n"
      "Content-length: 22\r\n\r\nRequestLogging=Enabled");
  put("fuzz_http_request", "origin-get",
      "GET /vqxlogout.htm HTTP/1.1\r\nHost: [::1]:2301\r\nOrigin: null\r\nSec-Fetch-Site: none\r\n\r\n");
  put("fuzz_http_client", "ok",
      "HTTP/1.0 200 Ok\r\nContent-length: 5\r\nSet-Cookie: Torvex-VEZD=0002; path=/\r\n\r\nhello");
  put("fuzz_http_client", "redirect", "HTTP/1.0 302 Moved\r\nLocation: /vqxlogin.htm?RedirectUrl=/x\r\n\r\n");
  put("fuzz_http_client", "no-length", "HTTP/1.0 200 Ok\r\nContent-type: text/html\r\n\r\n<html></html>");

  // The server's files, written by its own code under a scratch root.
  const std::string root = torvex::fuzz::scratch_dir() + "/seedroot";
  mkdir(root.c_str(), 0700);
  // Comes before the two instances are made. The value outlasts this function: array_passes() sets
  // its own and puts this one back, and scsi_seeds() later clears the variable.
  setenv("TORVEX_ROOT", root.c_str(), 1);
  // Both instances live under one root and stamp the same configuration file, which is why the
  // file is read through the first one's name both times.
  vezo::testing::TestInstance a("first", 2301);
  vezo::testing::TestInstance b("second", 49501);
  vezo::StampConfiguration(a.ws);
  vezo::StampConfiguration(b.ws);
  put("fuzz_vezd_cfg", "two-instances", file_bytes(vezo::ConfigurationFileName(a.ws)));
  // Changes the file that was saved just before, so the order of these calls is what makes the two
  // seeds differ.
  vezo::RemoveOwnRecord(b.ws, "second");
  put("fuzz_vezd_cfg", "one-instance", file_bytes(vezo::ConfigurationFileName(a.ws)));
  b.Register("/echo", 0x20, {{"Debug", 4, 4}, {"Read", 2, 3}});
  b.Register("/plain");
  put("fuzz_ex_reload", "two-entries", file_bytes(vezo::ExtensionFileName(b.ws, b.ws->ConfigurationId)));

  // Accounts: the section an installer writes and the user file made of it.
  const std::string users =
      "[DefaultUserGroups]\nAccount=administrator:adminpw;administrator\nAccount=user:userpw; user\n"
      "Account=bad:pw;Root\n";
  put("fuzz_http_users", "ini", "\x01" + users);
  // mkdir makes one level at a time, so the parent comes first.
  mkdir((root + "/opt").c_str(), 0700);
  mkdir((root + "/opt/ext").c_str(), 0700);
  torvex::fuzz::write_file(root + "/opt/ext/vqxvezd.ini", users);
  // Needs the account file written on the line before; the user file read next is made from it.
  vezo::VqxVEZOReadACL(a.ws);
  Bytes acl = file_bytes(a.ws->Wbem() + "/VQXVEZD.ACL");
  // The first byte tells the two forms of this target's seeds apart: 1 ahead of the ini text
  // above, 0 ahead of the user file.
  acl.insert(acl.begin(), 0x00);
  put("fuzz_http_users", "acl", acl);
  // Cookies: a fresh kind-1 value, a login (kind 2), a password change (kind 4).
  const std::string c = "Torvex-VEZD=0BADCAFE00010000000100010123456789ABCDEF0123456789ABCDEF";
  put("fuzz_http_session", "kind1", std::string("\x00\x00") + c);
  put("fuzz_http_session", "kind2", std::string("\x00\x01") + c.substr(0, 32) + "0002" + c.substr(36) +
                                        vezo::Md5Hex("x"));
  put("fuzz_http_session", "kind4", std::string("\x01\x05") + "0004" + c.substr(36) + std::string(40, 'A'));
  put("fuzz_http_session", "kind3", std::string("\x00\x01") +
                                        vezo::ForwardedToken(c, vezo::Md5Hex("administrator:adminpw"), 5, 0));
}

// The drive-array agent's passes: the answers of simulated controllers as the
// agent asked for them, recorded in the input form of fuzz_array_passes.
class RecordingIo : public zagarrayd::Io {
 public:
  // Holds the real Io and appends to the caller's buffer, which has to outlive this object. Only
  // ioctl() and bios_slot() record; the other calls are passed through and leave no trace in the
  // seed.
  explicit RecordingIo(Bytes* out) : real_(zagarrayd::system_io()), out_(out) {}
  int open_node(const std::string& path) override { return real_->open_node(path); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    // The real call comes first, since the answer to record is what it leaves behind in arg.
    const int r = real_->ioctl(fd, request, arg);
    const auto area = torvex::fuzz::array_reply_area(request, arg);
    // Joins two kinds of failure in one number: the result of array_command_failed() for the
    // command, and 2 when the ioctl itself didn't return 0.
    const int status = torvex::fuzz::array_command_failed(request, arg) | (r != 0 ? 2 : 0);
    // Without a reply area the length is taken as 0, whatever size says, so only the status is
    // recorded.
    torvex::fuzz::encode_array_answer(*out_, status, area.data, area.data ? area.size : 0);
    return r;
  }
  bool driver_loaded(const char* name) override { return real_->driver_loaded(name); }
  int bios_slot(int bus, int devfn) override {
    const int s = real_->bios_slot(bus, devfn);
    // The seed keeps one byte of the slot, so -1 is stored as 0xFF, while the agent gets the full
    // number.
    out_->push_back(static_cast<std::uint8_t>(s));
    return s;
  }
  std::optional<std::string> read_vqxpci() override { return real_->read_vqxpci(); }

 private:
  std::unique_ptr<zagarrayd::Io> real_;
  Bytes* out_;
};

// Runs the array agent against a simulated machine, once for each profile, and saves what its Io
// answered.
void array_passes() {
  // The part both profiles share: three controllers, in slots 2, 5 and 6. The pci line of an array
  // in a profile has to name one of these addresses.
  const std::string system = R"(
[system]
devmem_size = 0x1000000
bios32 = 0xFD6A0
proc_vqxpci = yes
[pci 00:05.0]
vendor = 0x0e11
device = 0xae10
class = 0x010400
subvendor = 0x0e11
subdevice = 0x4058
slot = 2
[pci 00:06.0]
vendor = 0x0e11
device = 0xb178
class = 0x010400
subvendor = 0x0e11
subdevice = 0x4080
slot = 5
[pci 00:07.0]
vendor = 0x0e11
device = 0xb178
class = 0x010400
subvendor = 0x0e11
subdevice = 0x4080
slot = 6
)";
  struct Seed {
    const char* name;
    // Becomes the first byte of the seed, ahead of the recorded answers: 0x05 for the first
    // profile and 0x22 for the second.
    std::uint8_t flags;
    const char* profile;
  } seeds[] = {
      {"older-driver-small-map", 0x01 | 1 << 2, R"(
[array a]
driver = qdx
pci = 00:05.0
serial = P1
[array-unit a.1]
fault_tolerance = raid1
drives = 0.0 0.1
spares = 0.2
status = rebuilding
blocks_left = 250
blocks_per_drive = 1000
spare_status = 0x11
[array-unit a.2]
drives = 1.0
[array-accel a]
batteries = 2
battery_failed = 1
[array-box a.0]
temperature = degraded
[array-tape a.0.5]
cleaning = 0x05000000
rewrites = 3
)"},
      {"kdxis-pair-large-map", 0x02 | 2 << 4, R"(
[array a]
driver = kdxis
pci = 00:06.0
large_map = yes
redundancy = active
pair = 5 6
[array b]
driver = kdxis
pci = 00:07.0
large_map = yes
redundancy = standby
pair = 5 6
partner = a
[array-unit a.1]
drives = 0.0 0.1 0.2
spares = 1.0
spare_status = 0x15
[array-accel a]
status = temporary
[array-drive a.0.0]
funct = 60 70 40 20 60 120
threshold = yes
[array-box a.1]
id = 1XAI DB
fan = failed
[array-tape a.1.3]
cleaning = 0x01
cleaning_length = 1
)"},
  };
  // mkdtemp writes the final name into this text, so it has to be an array that can be changed and
  // not a pointer to a literal.
  char dir[] = "/tmp/torvex-seed-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const char* saved = std::getenv("TORVEX_ROOT");
  // Copied because the text getenv returned need not survive the setenv below. The pointer is used
  // later only to tell an unset variable from an empty one.
  const std::string saved_root = saved ? saved : "";
  setenv("TORVEX_ROOT", dir, 1);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  for (const auto& sd : seeds) {
    Bytes input{sd.flags};
    {
      torvex::sim::Simulator sim(torvex::sim::Profile::parse(system + sd.profile),
                                 std::vector<std::string>{"array", "pci"});
      sim.start();
      create_dir(registry_root_path(), 1);
      if (chdir(registry_root_path()) != 0) continue;
      // Appends to input, which already holds the flags byte.
      RecordingIo io(&input);
      Q_NODE* objects = nullptr;
      {
        // The agent has the addresses of io and objects. The inner block ends it before the list
        // is deleted and the simulator stopped.
        zagarrayd::ArrayAgent agent(io, &objects, nullptr);
        // Makes up to six passes. The first step that fails ends the loop, and what was recorded
        // until then is still used.
        for (int pass = 0; pass < 6; ++pass)
          if (agent.do_qdx() != 0 || agent.do_misc() != 0) break;
      }
      delete_obj(&objects, nullptr, 0);
      sim.stop();
    }
    put("fuzz_array_passes", sd.name, input);
  }
  if (cwd[0] != '\0' && chdir(cwd) != 0) std::perror("chdir");
  // Puts the variable back as it was, which means removing it if it wasn't set before.
  if (saved != nullptr)
    setenv("TORVEX_ROOT", saved_root.c_str(), 1);
  else
    unsetenv("TORVEX_ROOT");
  std::string rm = std::string("rm -rf '") + dir + "'";
  if (std::system(rm.c_str()) != 0) std::perror("rm");
}

void hardware_seam() {
  namespace hw = torvex::hw;
  put("fuzz_rom_discovery", "first-generation", torvex::fuzz::rom_seed(false).bytes);
  put("fuzz_rom_discovery", "second-generation", torvex::fuzz::rom_seed(true).bytes);
  // The shipped machines' health-hardware tables, one with a patch table.
  for (const char* name : {"default", "health-gen2"}) {
    std::ifstream in(std::string(TORVEX_SIM_PROFILES) + "/" + name + ".profile");
    std::stringstream text;
    text << in.rdbuf();
    const auto profile = torvex::sim::Profile::parse(text.str(), name);
    Bytes table = torvex::sim::health::shaft_from_profile(profile);
    // The table's length goes first, low byte first, so that its end can be found when more
    // follows it.
    Bytes seed = {static_cast<std::uint8_t>(table.size()), static_cast<std::uint8_t>(table.size() >> 8)};
    seed.insert(seed.end(), table.begin(), table.end());
    put("fuzz_shaft", name, seed);
    const auto patched = torvex::sim::Profile::parse(
        "[shp]\nrevision = TX6400 SHAFT rev A\nfixed = 40 1 0x01 0x02\nvariable = 41 00 / 01\n", "patch");
    Bytes patch = torvex::sim::health::shp_from_profile(patched);
    // Extends the same seed: the length at the front still counts the first table only, and the
    // bytes past it are the patch table.
    seed.insert(seed.end(), patch.begin(), patch.end());
    put("fuzz_shaft", std::string(name) + "-patch", seed);
  }
  // Collects a whole session in one seed, so the calls below stand in the order a driver would
  // make them: the interrupt is requested before it is acknowledged, and freed near the end.
  torvex::fuzz::SeamChunks s;
  s.primitive(hw::kSubscribe, 0, 0);
  s.primitive(hw::kIrqRequest, 0, 10);
  s.primitive(hw::kIrqEoi, 0, 10);
  s.primitive(hw::kInL, 0, 0x2040);
  s.primitive(hw::kOutL, 0, hw::port_out_arg(0x2044, 0x20));
  // Writes an address to port 0xCF8 for the read of 0xCFC that follows. By the PCI rules
  // 0x80002000 selects bus 0, device 4, function 0, register 0.
  s.primitive(hw::kOutL, 0, hw::port_out_arg(0xCF8, 0x80002000));
  s.primitive(hw::kInL, 1, 0xCFC);
  s.primitive(hw::kRegRead32, 0, 0xFECF0040);
  s.primitive(hw::kRegWrite8, 0, hw::reg_write_arg(0xFECF0044, 1));
  // The 256 bytes from 0xFECF0000 take in the two registers used just above, at 0x40 and 0x44 from
  // its start.
  const hw::RegionQuery q{0xFECF0000, 256, 0, 0};
  s.primitive(hw::kRegion, 0, 0, &q, sizeof q);
  const hw::CpuidQuery c{1, 0, 0, 0, 0, 0};
  s.primitive(hw::kCpuid, 1, 0, &c, sizeof c);
  const hw::Report r{hw::kOrderlyShutdown, 0, 0, 8, 0};
  s.primitive(hw::kReport, 0, 0, &r, sizeof r);
  s.primitive(hw::kIrqFree, 0, 10);
  const std::string name = "JXHSTS";
  s.rom(0, 0xD8A4, 64, {}, 64, 7, name);
  s.rom(0, 0xD8A5, 1, {'0'}, 1, 7, name);
  s.rom(3, 0xD8A4, 3, {}, 3, 7, "JXHLS1");
  s.rom(2, 0xB10E, 0, {0, 0x10}, 24, 0);
  s.rom(2, 0xB109, 0, {}, 0, 0);
  s.rom(6, 0x0604, 0, {}, 0, 0);
  put("fuzz_hw_seam", "driver-session", s.bytes);
}

// Packets the board hands to the host for fuzz_sm2_relay: a GET message as a
// station sends it, an empty message, and one whose length exceeds the bytes.
void sm2_relay_packets() {
  // Puts 8 bytes ahead of the message and states a length that is the true one plus length_delta.
  // The GET message has 40 bytes, so a delta of 100 makes a packet of 48 bytes that claims 148.
  auto packet = [](std::uint16_t sequence, const Bytes& message, int length_delta) {
    Bytes p(8, 0);
    const std::size_t length = 8 + message.size() + length_delta;
    p[0] = static_cast<std::uint8_t>(length), p[1] = static_cast<std::uint8_t>(length >> 8);
    p[2] = static_cast<std::uint8_t>(sequence), p[4] = 0x0D;
    p.insert(p.end(), message.begin(), message.end());
    return p;
  };
  const Bytes get = {0x30, 0x26, 0x02, 0x01, 0x01, 0x04, 0x06, 'p',  'u',  'b',  'l',  'i',  'c',  0xA0,
                     0x19, 0x02, 0x01, 0x05, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C,
                     0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00};
  put("fuzz_sm2_relay", "get-sysname", packet(5, get, 0));
  put("fuzz_sm2_relay", "empty-message", packet(1, {}, 0));
  put("fuzz_sm2_relay", "length-beyond", packet(2, get, 100));
}

}  // namespace


// The simulated rack answers the dispatch library's own requests: the packets
// a dispatch channel receives for fuzz_ipmb_dispatch (Send Message
// acknowledgements, notices, Get Message replies carrying bridged replies and
// an alert) and, for fuzz_ipmb_fill, the responses in the order the fill
// handlers ask for them.
namespace ipmb_seeds {

// Borrowed: points to the rack that lives in ipmb_seeds_write(), which sets it before exchange()
// or record() can run and clears it at the end.
torvex::sim::rack::Rack* g_rack = nullptr;
// record() is installed as a plain function and gets no place for its results, so it gathers them
// here.
Bytes g_recorded;

// Drops the 8 bytes ahead of the message; the packet has to have at least that many.
Bytes message_of(const Bytes& packet) { return Bytes(packet.begin() + 8, packet.end()); }

// A request through Send Message, then Get Message: every packet received.
std::vector<Bytes> exchange(const std::uint8_t* inner, int inner_length, int seq) {
  // The inner request goes in behind one byte, so it has to be shorter than 64 bytes.
  std::uint8_t body[64];
  body[0] = 0;
  std::memcpy(body + 1, inner, static_cast<std::size_t>(inner_length));
  std::uint8_t outer[64];
  const int n = ipmb::build_ipmb_request(outer, 56, 0, 6, 0, 0xB4, seq, 0, 0x34, body, 1 + inner_length);
  std::vector<Bytes> got = g_rack->handle(torvex::sim::rack::packet_of(Bytes(outer, outer + n)), 1);
  std::uint8_t get[16];
  const int g = ipmb::build_ipmb_request(get, 16, 0, 6, 0, 0xB4, 0, 0, 0x33, nullptr, 0);
  // These packets are added after those of the first request, so the last element is the Get
  // Message reply. record() relies on that when it takes got.back().
  for (const Bytes& p : g_rack->handle(torvex::sim::rack::packet_of(Bytes(get, get + g)), 1)) got.push_back(p);
  return got;
}

// Stands in for the library's transport: builds the request it is asked for, puts it to the rack,
// appends the answer to g_recorded behind a length byte, and returns the length as the library's
// own result.
int record(std::uint8_t* response, int kind, const ipmb::ipmb_addr_t& addr, int net_fn, int command, int length,
           const std::uint8_t* data) {
  std::uint8_t inner[64];
  int n;
  // Kind 3 goes through a bridge, so the request names the bridge and the final address as well;
  // the others name only the first address.
  if (kind == 3)
    n = ipmb::build_icmb2_request(inner, 56, addr.first & 0xFF, 0, 0xB4, 1, 2, addr.bridge, addr.final & 0xFF,
                                  net_fn, 0, command, data, length);
  else
    n = ipmb::build_ipmb_request(inner, 56, addr.first & 0xFF, net_fn, 0, 0xB4, 1, 2, command, data, length);
  const std::vector<Bytes> got = exchange(inner, n, 1);
  Bytes reply = message_of(got.back());
  // The answer starts at byte 7. A reply with nothing past that point, or with 0x80 in byte 6, is
  // recorded as a length of 0 with no bytes.
  Bytes r = reply.size() > 7 ? Bytes(reply.begin() + 7, reply.end()) : Bytes{};
  if (reply.size() > 6 && reply[6] == 0x80) r.clear();
  g_recorded.push_back(static_cast<std::uint8_t>(r.size()));
  g_recorded.insert(g_recorded.end(), r.begin(), r.end());
  // With no response buffer the answer is still recorded and counted.
  if (response) std::memcpy(response, r.data(), r.size());
  return static_cast<int>(r.size());
}

}  // namespace ipmb_seeds

void ipmb_seeds_write() {
  using namespace ipmb_seeds;
  // Each of these three is built on the one before it, and they go away in the opposite order at
  // the end of the function.
  torvex::devserve::NodeServer nodes;
  torvex::sim::board::Board board(nodes, "/dev/null");
  torvex::sim::rack::Rack rack(board);
  g_rack = &rack;
  // Links three enclosures in a row, 0x0101 to 0x0102 to 0x0103. Each link is given from both
  // sides, so next and previous have to be changed together.
  rack.set(0x0101, "next", "0x0102");
  rack.set(0x0101, "serial", "SRV-0101");
  rack.set(0x0101, "bay", "0x11 0x0301");
  rack.set(0x0101, "health", "30 120 121 0xFF 0xFB 3 3 1");
  rack.set(0x0101, "memory", "2: Rack One");
  rack.set(0x0103, "previous", "0x0102");
  rack.set(0x0103, "power", "35 36 37 1 3 0");
  rack.set(0x0103, "supply", "2: 1 0x10 0 0 0x20 0 0 0 0 0 0xE6 0 30 60 70 45 60 70 3 2 5");
  rack.set(0x0102, "previous", "0x0101");
  rack.set(0x0102, "next", "0x0103");

  // fuzz_ipmb_dispatch: a record read (acknowledgement, notice, Get Message
  // reply) and an alert fetched by Get Message.
  auto seq_of = [](const std::vector<Bytes>& packets) {
    // Each packet is preceded by its length in one byte.
    Bytes seed;
    for (const Bytes& p : packets) {
      seed.push_back(static_cast<std::uint8_t>(p.size()));
      seed.insert(seed.end(), p.begin(), p.end());
    }
    return seed;
  };
  const std::uint8_t read_rack[3] = {1, 0, 0};
  std::uint8_t inner[64];
  int n = ipmb::build_ipmb_request(inner, 56, 0x20, 0x30, 0, 0xB4, 5, 2, 4, read_rack, 3);
  put("fuzz_ipmb_dispatch", "bridged-record", seq_of(exchange(inner, n, 5)));
  rack.alert(0x0B, {0x11, 0x22, 0x33});
  std::uint8_t get[16];
  const int g = ipmb::build_ipmb_request(get, 16, 0, 6, 0, 0xB4, 0, 0, 0x33, nullptr, 0);
  // The alert already waits in the rack, so only Get Message is sent, without a request before it.
  put("fuzz_ipmb_dispatch", "alert",
      seq_of(rack.handle(torvex::sim::rack::packet_of(Bytes(get, get + g)), 1)));
  rack.set_busy(1);
  // The same record read as above, under sequence number 7, now that the rack was told to be busy.
  n = ipmb::build_ipmb_request(inner, 56, 0x20, 0x30, 0, 0xB4, 7, 2, 4, read_rack, 3);
  put("fuzz_ipmb_dispatch", "busy", seq_of(exchange(inner, n, 7)));

  // fuzz_ipmb_fill: the handlers' reads in the target's order, answered by the rack.
  std::unique_ptr<std::uint8_t[]> mem(new std::uint8_t[ipmb::kShmSize]());
  auto* shm = reinterpret_cast<ipmb::IpmiDispatchShm*>(mem.get());
  // The block is private memory that no other process uses, so the library works without its
  // semaphores. They are switched back on at the end.
  ipmb::use_null_semaphores(true);
  ipmb::pool_layout(shm);
  ipmb::hash_setup(shm);
  shm->own_address = 0xB4;
  shm->rack_address = 0x0101;
  ipmb::local().shm = shm;
  // From here on the library's requests go to record(), which asks the rack set in g_rack.
  ipmb::set_request_hook(record);
  struct Read {
    char letter;
    std::uint16_t address;
    std::uint8_t sub;
    int type;
  } reads[] = {{'D', 0, 0, 1},      {'D', 0x0102, 0, 2}, {'H', 0x0101, 0, 5}, {'H', 0x0103, 0, 4},
               {'H', 0x0103, 2, 3}, {'S', 0x0101, 2, 11}, {'S', 0, 6, 11},   {'S', 0x0101, 0x85, 11}};
  for (const auto& r : reads) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(ipmb::item_size(r.type)));
    // What is read into buf isn't used. The seed is what record() appended to g_recorded while the
    // call ran.
    get_data_item(r.letter, r.address, r.sub, r.type, reinterpret_cast<data_item_t*>(buf.data()), 0);
  }
  put("fuzz_ipmb_fill", "shipped-rack", g_recorded);
  // The hook, the library's memory pointer and g_rack are taken back before the function returns,
  // as the block and the rack they lead to end with it.
  ipmb::set_request_hook(nullptr);
  ipmb::local().shm = nullptr;
  ipmb::use_null_semaphores(false);
  g_rack = nullptr;
}

// The simulated SCSI hardware of sim/profiles/scsi.profile, served in this
// process: its /proc texts and the answers of its devices to every command
// the SCSI agent sends.
void scsi_seeds() {
  const std::string profile = std::string(TORVEX_SIM_PROFILES) + "/scsi.profile";
  std::string root = "/tmp/torvex-seeds-XXXXXX";
  // mkdtemp fills in the name within the string. When it fails, this group of seeds is left out
  // and the run goes on.
  if (mkdtemp(root.data()) == nullptr) return;
  setenv("TORVEX_ROOT", root.c_str(), 1);
  {
    namespace sim = torvex::sim;
    sim::Simulator s(sim::Profile::load(profile), {"pci", "scsi"});
    s.start();
    auto text = [&](const char* path) {
      const Bytes b = file_bytes(torvex::root_path(path));
      return std::string(b.begin(), b.end());
    };
    const std::string lspci = sim::PciModel::from_profile(s.profile()).lspci("x");
    std::string joined = lspci;
    // Puts a zero byte ahead of each part, so the texts can be told apart in one file.
    for (const char* part : {"/proc/ioports", "/proc/scsi/aic7xxx/10", "/proc/scsi/scsi"}) joined += '\0' + text(part);
    joined += std::string("\0") + "0\n1\n10\n" + '\0' + std::string("\x04\x03\x70\x07\x03\x71", 6);
    put("fuzz_scsi_text", "scsi_profile", joined);
    put("fuzz_scsi_text", "lspci_only", lspci);

    using namespace zagscsid;
    // The name beside each command becomes part of the seed's file name.
    const std::vector<std::pair<const char*, Cdb>> commands = {
        {"inquiry", inquiry_cdb(0, 0, kInquiryLength)},
        {"serial", inquiry_cdb(1, kSerialPage, kSerialLength)},
        {"vendor_inquiry", inquiry_cdb(1, kVendorInquiryPage, kInquiryLength)},
        {"capacity", read_capacity_cdb()},
        {"defects", read_defect_cdb()},
        {"mode_1c", mode_sense_cdb(0, kInfoExceptionsModePage, 12)},
        {"mode_1d", mode_sense_cdb(8, kElementAddressModePage, 24)},
        {"log_02", log_sense_cdb(kWriteErrorPage)},
        {"log_03", log_sense_cdb(kReadErrorPage)},
        {"log_2f", log_sense_cdb(kInfoExceptionsPage)},
        {"log_3e", log_sense_cdb(kVendorLogPage, 0x40)},
    };
    // Tries ten device nodes and passes over those that can't be opened, so gaps in the numbers do
    // no harm.
    for (int sg = 0; sg < 10; ++sg) {
      const int fd = hw::open_node("/dev/sg" + std::to_string(sg));
      if (fd < 0) continue;
      for (const auto& [name, cdb] : commands) {
        // The buffer is zeroed and of one size for all commands. The loop after the call cuts the
        // zeros at its end: an answer of 5, 0, 0 is saved as the single byte 5, and one of zeros
        // alone as an empty file.
        std::vector<std::uint8_t> answer(kLogLength, 0);
        if (hw::send_command(fd, cdb, answer) != 0) continue;
        while (!answer.empty() && answer.back() == 0) answer.pop_back();
        put("fuzz_scsi_reply", "sg" + std::to_string(sg) + "_" + name, answer);
      }
      hw::close_node(fd);
    }
  }
  // Stands after the inner block, so the simulator that served files under this root is gone when
  // the tree is removed.
  std::filesystem::remove_all(root);
  unsetenv("TORVEX_ROOT");
}

// The simulated network adapters of sim/profiles/nic.profile: their drivers'
// files, requests of every kind for the NIC subtree and kernel link lines.
void nic_seeds() {
  std::string root = "/tmp/torvex-seeds-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) return;
  setenv("TORVEX_ROOT", root.c_str(), 1);
  {
    namespace sim = torvex::sim;
    sim::Simulator s(sim::Profile::load(std::string(TORVEX_SIM_PROFILES) + "/nic.profile"), {"pci", "nic"});
    s.start();
    for (const char* f : {"/proc/net/nicinfo/eth0.info", "/proc/net/PRO_LAN_Adapters/eth2.info",
                          "/proc/net/nicinfo/eth3.info", "/proc/net/dev"}) {
      std::string name = f;
      // Names the seed after the last part of the path, so the first file becomes eth0.info.
      put("fuzz_nic_info", name.substr(name.rfind('/') + 1), file_bytes(torvex::root_path(f)));
    }
    s.stop();
  }
  std::filesystem::remove_all(root);
  unsetenv("TORVEX_ROOT");
  // These requests need only the encoder, so they are made after the simulator and its root are
  // gone.
  struct Req {
    const char* name;
    std::int32_t code;
    const char* oid;
    std::int32_t value;
  } reqs[] = {
      {"getnext_root", xs::XSOCK_GETNEXT, "1.3.6.1.4.1.232.18", 0},
      {"getnext_scalar", xs::XSOCK_GETNEXT, "1.3.6.1.4.1.232.18.1.3.0", 0},
      {"get_map", xs::XSOCK_GET, "1.3.6.1.4.1.232.18.2.2.1.1.8.2", 0},
      {"getnext_adapter", xs::XSOCK_GETNEXT, "1.3.6.1.4.1.232.18.2.3.1.1.32.2", 0},
      {"set_reserve1", xs::XSOCK_RESERVE1, "1.3.6.1.4.1.232.18.2.1.4.1.0", 30},
      {"set_action", xs::XSOCK_ACTION, "1.3.6.1.4.1.232.18.2.1.4.1.0", 5},
      {"set_other_row", xs::XSOCK_COMMIT, "1.3.6.1.4.1.232.18.1.1.0", 1},
  };
  for (const auto& r : reqs) {
    const auto oid = *xs::parse_oid(r.oid);
    // A request that the encoder turns down is left out. The value goes as a number of 4 bytes,
    // with no text.
    if (auto d = xs::encode_request(25393, r.code, oid, r.value, {}, 4)) put("fuzz_nic_request", r.name, *d);
  }
  // The last line breaks off before its final word, and one byte stands ahead of the log text.
  put("fuzz_nic_log", "link_lines",
      std::string("\x05May  1 10:00:00 txnic kernel: eth1 NIC Link is Down\n"
                  "May  1 10:00:01 txnic kernel: eth1 NIC Link is Up\nMay  1 10:00:02 txnic kernel: eth9 NIC Link is "));
  put("fuzz_nic_log", "other_lines", std::string("\x3fMay  1 10:00:00 txnic sshd[12]: session opened\n"));
}

// Requests to the controller event daemon as its clients write them, and
// texts around them (0xFF separates successive messages).
void eventd_seeds() {
  // Takes as many bytes as the message says it has and doesn't look for an ending zero.
  auto text = [](const eventq::Mesg& m) {
    return std::string(reinterpret_cast<const char*>(m.mesg_data), static_cast<std::size_t>(m.mesg_len));
  };
  const std::string sep(1, '\xff');
  put("fuzz_eventd_request", "register_read",
      text(eventq::request(4242, "register")) + sep + text(eventq::request(4242, "read")) + sep +
          text(eventq::request(4242, "read")));
  // No register request comes before this read.
  put("fuzz_eventd_request", "unregistered_read", text(eventq::request(77, "read")));
  put("fuzz_eventd_request", "long_words", "4242 readreadread " + std::string(300, 'a'));
  std::string many;
  // Registers the 22 process numbers from 100 to 121 in one seed.
  for (int pid = 100; pid < 122; ++pid) many += text(eventq::request(pid, "register")) + sep;
  put("fuzz_eventd_request", "table_full", many);
}

// The web agent: compiled MIB files from the writer of its fixtures, and the
// texts of its own files and request headers.
void webovant_seeds() {
  // Indentation shows which node belongs to which, and the number after a name is the node's own
  // part of the OID.
  const char* trees[] = {
      "root 1\n  a 1\n  b 2\n  tbl 3\n    entry 1\n      c1 1\n      c2 2\n",
      "sys 1\n  sysDescr 1\n  sysName 5\n  sysORTable 9\n    sysOREntry 1\n      sysORIndex 1\n      sysORDescr 3\n",
      "mixed 4\n  leaf 1\n  in1 2\n    x 1\n    y 2\n  in2 3\n    z 1\n    w 2\n"};
  int n = 0;
  for (const char* t : trees) {
    webovant::MibTextNode root;
    // Only a tree that parses is written, and n grows only then, so the file names have no gaps.
    if (webovant::ParseMibText(t, &root)) put("fuzz_webovant_mib", "tree" + std::to_string(n++), webovant::WriteMibFile(root));
  }
  // The first byte, 0 to 3, differs for each of the four kinds of file seeded here. The count in
  // the constructor makes a real zero byte, which a literal alone would not.
  put("fuzz_webovant_files", "template",
      std::string(1, '\0') + "<!DOCTYPE html>\n<b>x</b><!-- <!hidden> --><!#head.htm>\n<script>\n<!sysGroup>\n"
      "// <!skipped>\ns=\"<!--<!tag.raw>\";\nv=\"<!sysName.access>\";</script>\n<!name.other>\n");
  put("fuzz_webovant_files", "ini",
      std::string(1, '\1') + "[Default]\nread=2\nwrite=3\n[Groups]\nAlarms\n[Alarms]\nread=7\nwrite=4\nsysName\n"
      "[AgentConfiguration]\nName=A=B\nCompiledMib=a\\mib.bin\nNavigationFile=nav/a.tpl\nHelpContents=help/contents.tpl\n");
  put("fuzz_webovant_files", "help",
      std::string(1, '\2') + "<html><h1>Help</h1><ul>\n<li><param name=\"Name\" value=\"B\"><param name=\"Local\" "
      "value=\"b.htm\">\n<ul>\n<li>inner\n</ul>\n<li><param name=\"Name\" value=\"A\">\n</ul>\n</html>\n");
  put("fuzz_webovant_files", "records", std::string(1, '\3') + "/a/eng/contents.tpl\t1700000000\t120\t\n/b\t\t5\t\n");
  put("fuzz_webovant_headers", "language",
      "HTTP_HOST:127.0.0.1\nHTTP_ACCEPT_LANGUAGE:de;q=0, fr-CH, ja;q=0.5\nHTTP_COOKIE:x\n");
  put("fuzz_webovant_headers", "remote",
      "HTTP_X: VISTREL_MACHINE=10.0.0.1 VISTREL_COMMUNITY=c VISTREL_DEVICE=MIB2 VISTREL_TIMEOUT=30 VISTREL_RETRIES=2\n");
}

int main(int argc, char** argv) {
  // Both arguments are needed. The second is started with execl, which doesn't search the PATH, so
  // it has to be a path to the program.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <corpus dir> <zagobjgen>\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  mkdir(g_out.c_str(), 0755);
  registry_objects();
  oid_texts();
  agent_mail();
  // This and peer_mail() each make a queue of their own and set the skeleton's globals anew, so
  // neither depends on what the other left there.
  peer_traps();
  peer_mail();
  board_rings();
  xsock_datagrams();
  config_texts(argv[2]);
  vqxpci_texts();
  sm2_replies();
  http_texts();
  array_passes();
  scsi_seeds();
  hardware_seam();
  sm2_relay_packets();
  ipmb_seeds_write();
  fc_replies();
  nic_seeds();
  eventd_seeds();
  webovant_seeds();
  return 0;
}
