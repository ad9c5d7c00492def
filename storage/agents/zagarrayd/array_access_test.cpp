// Request blocks of both driver generations and the result rules of the BMIC
// operation, against a driver stand-in that records what it was handed.
#include "storage/agents/zagarrayd/array_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/array/bmic.h"

namespace zagarrayd {
namespace {

// Runs one table of commands through both builders. The expected bytes show where the commands
// differ: 0x16 alone has the write type 0x60, 0xA7 and 0xA9 pair opcode 0x27 with the read type,
// and 0x92 alone has a 16-byte command block and puts its block number least significant byte
// first.
TEST(RequestBlocks, EveryCommandInBothGenerations) {
  struct Case {
    std::uint8_t cmd;
    int unit;
    std::uint32_t block;
    // kdxis: command block bytes 0..9 and type byte
    std::array<std::uint8_t, 10> cdb;
    std::uint8_t cdb_len, type;
  } cases[] = {
      {0x10, 3, 0, {0x26, 3, 0, 0, 0, 0, 0x10, 0x02, 0x00, 0}, 10, 0xA0},
      {0x11, 3, 0, {0x26, 0, 0, 0, 0, 0, 0x11, 0x02, 0x00, 0}, 10, 0xA0},
      {0x12, 31, 0, {0x26, 31, 0, 0, 0, 0, 0x12, 0x04, 0x00, 0}, 10, 0xA0},
      {0x15, 0, 0x85000000, {0x26, 0, 0x85, 0, 0, 0, 0x15, 0x00, 0x80, 0}, 10, 0xA0},
      {0x16, 0, 0, {0x27, 0, 0, 0, 0, 0, 0x16, 0x02, 0x00, 0}, 10, 0x60},
      {0x17, 0, 0, {0x26, 0, 0, 0, 0, 0, 0x17, 0x02, 0x00, 0}, 10, 0xA0},
      {0x50, 2, 0, {0x26, 2, 0, 0, 0, 0, 0x50, 0x02, 0x00, 0}, 10, 0xA0},
      {0x65, 0, 1, {0x26, 0, 0, 0, 0, 1, 0x65, 0x02, 0x18, 0}, 10, 0xA0},
      {0x66, 0, 0, {0x26, 0, 0, 0, 0, 0, 0x66, 0x02, 0x00, 0}, 10, 0xA0},
      {0x82, 0, 0, {0x26, 0, 0, 0, 0, 0, 0x82, 0x02, 0x00, 0}, 10, 0xA0},
      {0x92, 0, 5, {0x26, 0, 5, 0, 0, 0, 0x92, 0x03, 0x22, 0}, 16, 0xA0},
      {0xA0, 0, 0x04010200, {0x26, 0, 0x04, 0x01, 0x02, 0x00, 0xA0, 0x01, 0x00, 0}, 10, 0xA0},
      {0xA2, 0, 0x04000000, {0x26, 0, 0x04, 0, 0, 0, 0xA2, 0x00, 0xA0, 0}, 10, 0xA0},
      {0xA3, 0, 0, {0x26, 0, 0, 0, 0, 0, 0xA3, 0x01, 0x00, 0}, 10, 0xA0},
      {0xA4, 0, 0x04000000, {0x26, 0, 0x04, 0, 0, 0, 0xA4, 0x00, 0x80, 0}, 10, 0xA0},
      {0xA6, 0, 0x04000000, {0x26, 0, 0x04, 0, 0, 0, 0xA6, 0x04, 0x00, 0}, 10, 0xA0},
      {0xA7, 0, 0, {0x27, 0, 0, 0, 0, 0, 0xA7, 0x22, 0x58, 0}, 10, 0xA0},
      {0xA8, 0, 0x100, {0x26, 0, 0, 0, 0, 0, 0xA8, 0x22, 0x58, 0}, 10, 0xA0},  // no block on kdxis
      {0xA9, 0, 0, {0x27, 0, 0, 0, 0, 0, 0xA9, 0x22, 0x58, 0}, 10, 0xA0},
      {0xC1, 0, 0, {0x26, 0, 0, 0, 0, 0, 0xC1, 0x02, 0x00, 0}, 10, 0xA0},
  };
  // Bytes 7 and 8 of each row are the transfer length, so the table also pins
  // bmic::transfer_length: 0x92 expects 03 22, which is 802 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.cmd));
    const std::size_t len = bmic::transfer_length(c.cmd);
    ASSERT_GT(len, 0u);
    // A fill other than zero, so that the check on the copied payload below cannot pass on a block
    // that was merely zeroed.
    std::vector<std::uint8_t> buf(len, 0x5A);
    const IOCTL_Command_struct k = make_kdxis_command(c.cmd, c.unit, c.block, buf.data(), len);
    EXPECT_EQ(std::vector<std::uint8_t>(k.cdb, k.cdb + 10), std::vector<std::uint8_t>(c.cdb.begin(), c.cdb.end()));
    EXPECT_EQ(k.cdb_len, c.cdb_len);
    EXPECT_EQ(k.type, c.type);
    EXPECT_EQ(k.buf_size, len);
    EXPECT_EQ(k.buf, reinterpret_cast<std::uint64_t>(buf.data()));
    // All eight address bytes stay 0, which is how a command is addressed to the controller
    // itself; only the tape path sets any of them.
    EXPECT_EQ(std::count(k.lun_addr, k.lun_addr + 8, 0), 8);

    const auto q = make_qdx_request(c.cmd, c.unit, c.block, buf.data(), len);
    // 1296 is the size of the request header; the payload length is added on top, although the
    // data itself starts at offset 272.
    ASSERT_EQ(q.size(), 1296 + len);
    const auto* r = reinterpret_cast<const qdx_request_t*>(q.data());
    EXPECT_EQ(r->cmd, c.cmd);
    // The older driver gets the unit for every command, even for those whose kdxis command block
    // leaves it out, such as 0x11 with unit 3.
    EXPECT_EQ(r->unit, c.unit | 0x80);
    EXPECT_EQ(r->blk, c.block);
    EXPECT_EQ(r->blk_cnt, 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), q.begin() + 272));  // the caller's bytes go in
  }
}

TEST(RequestBlocks, LogSense) {
  // Page 0x3E with the 0x40 flag gives 0x7E, lun 1 shifted by five gives 0x20, and 1024 splits
  // into 04 00.
  EXPECT_EQ(log_sense_cdb(0x3E, 1, 1024), (std::array<std::uint8_t, 10>{0x4D, 0x20, 0x7E, 0, 0, 0, 0, 0x04, 0x00, 0}));
  EXPECT_EQ(log_sense_cdb(2, 0, 0x123), (std::array<std::uint8_t, 10>{0x4D, 0, 0x42, 0, 0, 0, 0, 0x01, 0x23, 0}));
}

// A driver stand-in: answers each request with fill bytes and a result.
struct StandIn : Io {
  // Must be set before the first ioctl; calling an empty std::function throws.
  std::function<int(unsigned long, void*)> answer;
  std::vector<std::vector<std::uint8_t>> seen;
  int open_node(const std::string&) override { return 3; }
  int ioctl(int, unsigned long request, void* arg) override {
    // Copies only the fixed part of each record: the 1296-byte header for the older driver,
    // without its payload, the whole record for kdxis, and 8 bytes for other requests.
    const std::size_t n = request == QDXPASSTHRU ? 1296 : request == KDXIS_PASSTHRU ? sizeof(IOCTL_Command_struct) : 8;
    auto* b = static_cast<std::uint8_t*>(arg);
    // Taken before the answer runs, so the copy shows what the caller handed over and not what the
    // answer wrote into it.
    seen.emplace_back(b, b + n);
    return answer(request, arg);
  }
  bool driver_loaded(const char*) override { return true; }
  int bios_slot(int, int) override { return 255; }
  std::optional<std::string> read_vqxpci() override { return std::nullopt; }
};

// Each row sets the ioctl return, the command status and one reply word separately, to show which
// of them a command heeds. For 0x10 a zero word gives 99, for 0x15 it gives -1, and 0x11 ignores
// it. 0x17 fails on command status 2 although the ioctl returned 0.
TEST(BmicCommand, ResultRulesOfTheKdxisDriver) {
  struct Case {
    std::uint8_t cmd;
    int ioctl;                  // what the driver returns
    std::uint16_t cmd_status;   // command status it leaves
    std::uint16_t first_word;   // reply bytes 0-1 (0x10) or 2-3 (0x15)
    int result;
  } cases[] = {
      {0x10, 0, 0, 512, 0},  {0x10, 0, 0, 0, 99},    {0x10, -1, 0, 512, -1}, {0x11, 0, 0, 0, 0},
      {0x11, -1, 0, 0, -1},  {0x12, -1, 0, 0, -1},   {0x15, 0, 0, 512, 0},   {0x15, 0, 0, 0, -1},
      {0x15, -1, 0, 512, -1}, {0x16, -1, 1, 0, -1},  {0x17, -1, 1, 0, -1},   {0x17, 0, 2, 0, -1},    {0x17, 0, 0, 0, 0},   {0xA0, 0, 0, 0, 0},
      {0xA0, 0, 1, 0, -1},   {0xA3, 0, 2, 0, -1},    {0xA7, 0, 1, 0, -1},    {0xA8, -1, 0, 0, -1},
      {0xC1, -1, 0, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(c.cmd) << std::dec << " ioctl " << c.ioctl);
    StandIn io;
    io.answer = [&](unsigned long, void* arg) {
      auto* rec = static_cast<IOCTL_Command_struct*>(arg);
      auto* data = reinterpret_cast<std::uint8_t*>(rec->buf);
      std::memset(data, 0x11, rec->buf_size);
      // The block size is at offset 2 in the 0x15 reply and at offset 0 in the 0x10 reply. It is
      // written after the fill, which would otherwise overwrite it.
      const std::size_t at = c.cmd == 0x15 ? 2 : 0;
      bmic::put16(data, at, c.first_word);
      rec->cmd_status = c.cmd_status;
      return c.ioctl;
    };
    std::vector<std::uint8_t> buf(bmic::transfer_length(c.cmd), 0);
    EXPECT_EQ(bmic_command(io, Controller{"/dev/kdxis/c0d0", 3, Gen::kKdxis}, c.cmd, buf.data(),
                           static_cast<int>(buf.size()), 0, 0),
              c.result);
  }
}

// The ioctl returns 0 in both rounds, so the result byte alone decides. With result byte 1 the
// reply's 0x77 must not reach the caller, whose buffer keeps its 0x01.
TEST(BmicCommand, OlderDriverCopiesBackOnlyOnSuccess) {
  for (int result_byte : {0, 1}) {
    StandIn io;
    io.answer = [&](unsigned long request, void* arg) {
      EXPECT_EQ(request, QDXPASSTHRU);
      auto* req = static_cast<std::uint8_t*>(arg);
      std::memset(req + 272, 0x77, 512);
      // Byte 1 of the request is where the driver leaves its result.
      req[1] = static_cast<std::uint8_t>(result_byte);
      return 0;
    };
    std::vector<std::uint8_t> buf(512, 0x01);
    const int r = bmic_command(io, Controller{"/dev/qdx/c0d0", 3, Gen::kQdx}, 0x11, buf.data(), 512, 0, 0);
    EXPECT_EQ(r, result_byte ? -1 : 0);
    EXPECT_EQ(buf[100], result_byte ? 0x01 : 0x77);
  }
}

// The kdxis half covers success and the older driver's half covers a negative ioctl return. In
// both, the record is read back from seen to check where target, bus and buffer address were put.
TEST(TapeLogSense, BothPassThroughForms) {
  std::vector<std::uint8_t> buf(1024);
  StandIn k;
  k.answer = [](unsigned long, void*) { return 0; };
  EXPECT_EQ(tape_log_sense(k, Controller{"k", 3, Gen::kKdxis}, 0x3E, 0, 4, 2, buf.data(), 1024), 0);
  const auto* rec = reinterpret_cast<const IOCTL_Command_struct*>(k.seen[0].data());
  EXPECT_EQ(rec->lun_addr[6], 4);
  EXPECT_EQ(rec->lun_addr[7], 2);
  EXPECT_EQ(rec->cdb[0], 0x4D);
  EXPECT_EQ(rec->cdb[2], 0x7E);
  EXPECT_EQ(rec->type, 0xA0);
  EXPECT_EQ(rec->buf, reinterpret_cast<std::uint64_t>(buf.data()));

  StandIn q;
  q.answer = [](unsigned long, void*) { return -1; };
  EXPECT_EQ(tape_log_sense(q, Controller{"q", 3, Gen::kQdx}, 2, 0, 4, 2, buf.data(), 1024), -1);
  const auto* req = reinterpret_cast<const qdx_request_t*>(q.seen[0].data());
  EXPECT_EQ(req->cmd, 0x91);
  EXPECT_EQ(req->cmd_data[QDX_SCSI_TARGET], 4);
  EXPECT_EQ(req->cmd_data[QDX_SCSI_BUS], 1);  // bus - 1
  EXPECT_EQ(req->cmd_data[QDX_SCSI_CDB_LEN], 10);
  EXPECT_EQ(req->cmd_data[QDX_SCSI_CDB], 0x4D);
  EXPECT_EQ(req->sg[0].addr, reinterpret_cast<std::uint64_t>(buf.data()));
  EXPECT_EQ(req->sg[0].size, 1024u);
}

// The second row has its bitmap and slot run together as "deb812", which must still give slot 12.
// Bracket lines and the heading yield no row, and a bus and device with no row at all gives 0.
TEST(SlotRows, ParsedAsTheHealthDriverWritesThem) {
  const std::string text =
      "(\nBusNumber\tDeviceNumber\tFunctionNumber\tLinkIntA\tIRQBitMapIntA\tSlotNumber\n"
      " 0\t 3\t 0\t63\tdeb8 3\n"
      " 0\t 6\t 0\t62\tdeb812\n"
      " 2\t 4\t 0\t61\tdeb8 4\n"
      ")\n 5\t 1\t 0\t60\tdeb8 9";  // last line without its newline: kept without a slot
  const auto rows = parse_slot_rows(text);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(slot_from_rows(rows, 0, 3), 3);
  EXPECT_EQ(slot_from_rows(rows, 0, 6), 12);
  EXPECT_EQ(slot_from_rows(rows, 2, 4), 4);
  EXPECT_EQ(slot_from_rows(rows, 5, 1), 0);
  EXPECT_EQ(slot_from_rows(rows, 7, 7), 0);
  // Twenty valid rows go in, and the parser keeps the first 16.
  std::string many;
  for (int i = 0; i < 20; ++i) many += " 0\t" + std::to_string(i) + "\t 0\t60\tdeb8 1\n";
  EXPECT_EQ(parse_slot_rows(many).size(), 16u);
}

}  // namespace
}  // namespace zagarrayd
