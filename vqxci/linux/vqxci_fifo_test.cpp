// Rings, control block, packet descriptors and status texts.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vqxci/linux/vqxci.h"

namespace {

// A ring in ordinary memory, deliberately misaligned so setup has to align it.
struct Ring {
  explicit Ring(uint32_t entries, bool normal = true) {
    const VQXCISIZE size = VqxCiFifoSize(entries, nullptr);
    mem.resize(size + 1);
    fifo = VqxCiFifoSetup(mem.data() + 1, entries, normal ? VqxCiTrue : VqxCiFalse);
  }
  std::vector<char> mem;
  VQXCIFIFOBAR fifo = nullptr;
};

TEST(VqxCiFifo, SizeRoundsEntriesUpToTheNextPowerOfTwoAbove) {
  struct Case {
    uint32_t entries, adjusted;
    uint64_t size;
  } cases[] = {{0, 0, 0}, {1, 2, 528}, {3, 4, 544}, {4, 8, 576}, {10, 16, 640}, {4096, 8192, 66048}};
  for (const auto& c : cases) {
    VQXCIENTRIES adjusted = 99;
    EXPECT_EQ(VqxCiFifoSize(c.entries, &adjusted), c.size) << c.entries;
    EXPECT_EQ(adjusted, c.adjusted) << c.entries;
  }
  char mem[1024];
  EXPECT_EQ(VqxCiFifoSetup(mem, 0, VqxCiTrue), nullptr);
}

TEST(VqxCiFifo, SetupAlignsAndFillsTheHeaderInsideTheSizeGiven) {
  Ring r(10, false);
  ASSERT_NE(r.fifo, nullptr);
  VQXCIFIFO* f = VqxCiFifoHeader(r.fifo);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 128, 0u);
  EXPECT_EQ(f->rents, 10u);
  EXPECT_EQ(f->imask, 15u);
  EXPECT_EQ(f->merge, 0x800000u);
  // The last slot lies inside the memory that VqxCiFifoSize asked for.
  EXPECT_LE(reinterpret_cast<char*>(&r.fifo[16]), r.mem.data() + r.mem.size());
  EXPECT_EQ(VqxCiFifoHeader(Ring(3).fifo)->merge, 0xC00000u);
}

TEST(VqxCiFifo, FourSlotRingHoldsThreeEntriesInOrderAcrossManyLaps) {
  Ring r(3);
  EXPECT_TRUE(VqxCiFifoEmpty(r.fifo));
  uint32_t next_in = 1, next_out = 1;
  std::vector<uint64_t> seen_words;
  for (int lap = 0; lap < 50; ++lap) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(VqxCiFifoEnqueue(r.fifo, next_in++));
    EXPECT_TRUE(VqxCiFifoFull(r.fifo));
    EXPECT_FALSE(VqxCiFifoEnqueue(r.fifo, 999)) << "fourth entry must not fit";
    EXPECT_FALSE(VqxCiFifoEmpty(r.fifo));
    for (int s = 0; s < 4; ++s) seen_words.push_back(r.fifo[s]);
    for (int i = 0; i < 3; ++i) {
      VQXCIENTRY e = 0;
      ASSERT_TRUE(VqxCiFifoDequeue(r.fifo, &e));
      EXPECT_EQ(e, next_out++);
    }
    EXPECT_FALSE(VqxCiFifoDequeue(r.fifo, nullptr));
    EXPECT_TRUE(VqxCiFifoEmpty(r.fifo));
  }
  // Entries are cut to 22 bits; a slot's word never repeats while it is filled.
  ASSERT_TRUE(VqxCiFifoEnqueue(r.fifo, 0xFFFFFFFF));
  VQXCIENTRY e = 0;
  ASSERT_TRUE(VqxCiFifoDequeue(r.fifo, &e));
  EXPECT_EQ(e, 0x3FFFFFu);
  std::sort(seen_words.begin(), seen_words.end());
  seen_words.erase(std::remove_if(seen_words.begin(), seen_words.end(),
                                  [](uint64_t w) { return !(w & VQXCI_SLOT_OCCUPIED); }),
                   seen_words.end());
  EXPECT_EQ(std::adjacent_find(seen_words.begin(), seen_words.end()), seen_words.end());
}

TEST(VqxCiFifo, EntriesHeldByANonNormalRingAreNotReadyAndReadEmpty) {
  Ring r(3, false);
  ASSERT_TRUE(VqxCiFifoEnqueue(r.fifo, 5));
  EXPECT_EQ(r.fifo[0] & 0xC00000, 0x800000u);
  EXPECT_TRUE(VqxCiFifoEmpty(r.fifo));
  EXPECT_FALSE(VqxCiFifoDequeue(r.fifo, nullptr));
  // Once the other side marks it ready it can be taken.
  r.fifo[0] |= VQXCI_SLOT_READY;
  VQXCIENTRY e = 0;
  EXPECT_TRUE(VqxCiFifoDequeue(r.fifo, &e));
  EXPECT_EQ(e, 5u);
}

TEST(VqxCiFifo, LaggingTailAndUnclearedSlotAreRepairedByTheNextOperation) {
  Ring r(3);
  // A producer that filled slot 0 and stopped before moving the tail.
  r.fifo[0] = 7 | VQXCI_MERGE_NORMAL;
  ASSERT_TRUE(VqxCiFifoEnqueue(r.fifo, 8));
  EXPECT_EQ(VqxCiFifoHeader(r.fifo)->tail, 2u);
  // A consumer that moved the head past slot 0 and stopped before emptying it.
  VQXCIFIFO* f = VqxCiFifoHeader(r.fifo);
  f->head = 1;
  VQXCIENTRY e = 0;
  ASSERT_TRUE(VqxCiFifoDequeue(r.fifo, &e));
  EXPECT_EQ(e, 8u);
  EXPECT_EQ(r.fifo[0], 0x1000000u) << "slot 0 emptied with its generation raised";
}

TEST(VqxCiCas, SwapsOnlyWhenTheWordHoldsTheExpectedValue) {
  volatile uint64_t w = 0x1122334455667788ull;
  EXPECT_EQ(VqxCiCasCode(&w, 0x55667788, 0x11223344, 1, 2), 1);
  EXPECT_EQ(w, 0x0000000200000001ull);
  EXPECT_EQ(VqxCiCasCode(&w, 1, 3, 9, 9), 0) << "high half differs";
  EXPECT_EQ(w, 0x0000000200000001ull);
}

TEST(VqxCiCcb, ControlWordsAndLimits) {
  VQXCICCB ccb;
  std::memset(&ccb, 0xAB, sizeof ccb);
  ASSERT_EQ(VqxCiCcbSetup(&ccb, 3, 0x1000, 0x2000, 0x3000, 10, 4096, 1, 0x4000, 0x5000, 3, 100, 0),
            VqxCiSuccess);
  // Go | (10-1) << 18 | (16-1) << 4 | 12
  EXPECT_EQ(ccb.SqCtrl, 0x80000000ull | (9u << 18) | (15u << 4) | 12u);
  // a size below 128 counts as 128
  EXPECT_EQ(ccb.RqCtrl, (2u << 18) | (3u << 4) | 7u);
  EXPECT_EQ(VqxCiCtrlDescriptors(ccb.SqCtrl), 10u);
  EXPECT_EQ(VqxCiCtrlSlots(ccb.SqCtrl), 16u);
  EXPECT_EQ(VqxCiCtrlDescSize(ccb.RqCtrl), 128u);
  EXPECT_EQ(ccb.ChannelNumber, 3u);
  EXPECT_EQ(ccb.DoorbellBase, 0x1000u);
  EXPECT_EQ(ccb.Context[0], 0xAB) << "the context half is not written";

  ASSERT_EQ(VqxCiCcbSetup(&ccb, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 3000, 1), VqxCiSuccess);
  EXPECT_EQ(ccb.SqCtrl, 0u) << "a ring without descriptors";
  EXPECT_EQ(ccb.RqCtrl & 0xF, 12u) << "3000 bytes need a 4096-byte descriptor";

  EXPECT_EQ(VqxCiCcbSetup(&ccb, 0, 0, 0, 0, 4097, 128, 1, 0, 0, 1, 128, 1), VqxCiErrBadDescriptorCount);
  EXPECT_EQ(VqxCiCcbSetup(&ccb, 0, 0, 0, 0, 1, 128, 1, 0, 0, 1, 4097, 1), VqxCiErrBadDescriptorSize);
}

TEST(VqxCiPacket, DescriptorPackingThroughTheControlBlock) {
  Ring sq(3), rq(3);
  std::vector<char> bufs(4 * 256);
  VQXCICCB ccb{};
  VqxCiCcbSetup(&ccb, 0, 0, reinterpret_cast<uint64_t>(sq.fifo), reinterpret_cast<uint64_t>(bufs.data()),
                3, 256, 1, reinterpret_cast<uint64_t>(rq.fifo), 0, 3, 256, 1);

  // 13 bytes travel as 2 units of 8 and come back as 16.
  ASSERT_TRUE(VqxCiPacketEnqueue(&ccb, VqxCiSendQ, 2, 13));
  EXPECT_EQ(sq.fifo[0] & VQXCI_SLOT_ENTRY, (2u << 10) | 2u);
  VQXCIPACKETID id = 0;
  VQXCILENGTH len = 0;
  VQXCIPACKET pkt = nullptr;
  ASSERT_TRUE(VqxCiPacketDequeue(&ccb, VqxCiSendQ, &id, &len, &pkt));
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(pkt, bufs.data() + 2 * 256);

  // Only 12 bits of id survive; a length beyond the 10-bit field is refused.
  ASSERT_TRUE(VqxCiPacketEnqueue(&ccb, VqxCiSendQ, 0x1001, 4096));
  ASSERT_TRUE(VqxCiPacketDequeue(&ccb, VqxCiSendQ, &id, &len, &pkt));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(len, 4096u);
  EXPECT_FALSE(VqxCiPacketEnqueue(&ccb, VqxCiSendQ, 1, 8192));

  EXPECT_FALSE(VqxCiPacketDequeue(&ccb, VqxCiRecvQ, &id, &len, &pkt));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(pkt, nullptr);
}

TEST(VqxCiStatus, Texts) {
  struct Case {
    VQXCISTATUS code;
    const char* text;
  } cases[] = {
      {0, "Successful."},
      {1, "VQXCIDRV driver is not loaded."},
      {18, "Unable to map channel's doorbell aperature into caller's address space."},
      {21, "The receive fifo is empty."},
      {22, "The requested message size is larger than the target descriptor size."},
      {34, "The routine timedout without completing the request."},
      {38, "The target channel has been disconnected due to an adapter reset."},
      {39, "An invalid parameter was passed to this routine."},
      {40, "Error code not supported."},
      {57, "Error code not supported."},
      {0xFFFFFFFF, "Error code not supported."},
  };
  for (const auto& c : cases) EXPECT_STREQ(VqxCiStatusMessage(c.code), c.text) << c.code;
}

// A channel's memory as the driver lays it out (doorbell page, send ring,
// receive ring, send buffers, receive buffers), and the control block with
// segment offsets as the driver hands it: 3 send descriptors of 128 bytes, 3
// receive descriptors of 256. The receive buffers sit at the very end, so a
// read past them leaves the memory.
struct ChannelMemory {
  static constexpr uint64_t kSq = 128 + 384, kRq = 1024 + 384, kSqDesc = 2048, kRqDesc = 2048 + 3 * 128;
  static constexpr uint64_t kSize = kRqDesc + 3 * 256;
  ChannelMemory() : mem(kSize / 8 + 16) {
    VqxCiFifoSetup(base() + kSq - 384, 3, VqxCiFalse);
    VqxCiFifoSetup(base() + kRq - 384, 3, VqxCiFalse);
    VqxCiCcbSetup(&ccb, 1, 0, kSq, kSqDesc, 3, 128, 1, kRq, kRqDesc, 3, 256, 1);
    for (uint32_t id = 0; id < 3; ++id) {
      vqxci::fifo_enqueue_merge(sq(), (id << 10) | 16, VQXCI_MERGE_NORMAL);
      VqxCiFifoEnqueue(rq(), (id << 10) | 32);
    }
  }
  // Aligned as a mapping is.
  char* base() {
    return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(mem.data()) + 127) & ~uintptr_t{127});
  }
  VQXCIFIFOBAR sq() { return reinterpret_cast<VQXCIFIFOBAR>(base() + kSq); }
  VQXCIFIFOBAR rq() { return reinterpret_cast<VQXCIFIFOBAR>(base() + kRq); }
  // The board fills receive slot k: descriptor `id`, `len` bytes of `fill`.
  void board_reply(int k, uint32_t id, uint32_t len, char fill) {
    if (id < 3) std::memset(base() + kRqDesc + id * 256, fill, len);
    rq()[k] = (rq()[k] & ~uint64_t{0x3FFFFF}) | (id << 10) | ((len + 7) / 8) | VQXCI_SLOT_READY;
  }
  VQXCIHANDLE place() {
    std::memset(&parms, 0, sizeof parms);
    parms.Ccb = ccb;
    parms.Oshandle = -1;
    return vqxci::place_channel(&parms.Ccb, base(), kSize) == VqxCiSuccess ? &parms : nullptr;
  }
  std::vector<uint64_t> mem;
  VQXCICCB ccb{};
  VQXCIDRVHANDLEPARMS parms{};
};

TEST(VqxCiPlace, AcceptsTheDriversLayoutAndRefusesAnythingOutsideTheMemory) {
  ChannelMemory ok;
  VQXCIHANDLE h = ok.place();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Ccb.RqFifo, reinterpret_cast<uint64_t>(ok.rq()));
  EXPECT_EQ(h->Ccb.SqDesc, reinterpret_cast<uint64_t>(ok.base() + ChannelMemory::kSqDesc));
  EXPECT_EQ(h->Ccb.RqCtrl, ok.ccb.RqCtrl) << "control words are not addresses";

  constexpr uint64_t kEnd = ChannelMemory::kSize;
  struct Case {
    const char* what;
    VQXCITYPEQUAD VQXCICCB::*field;
    uint64_t value;
    VQXCISTATUS status;
  } cases[] = {
      {"ring header before the memory", &VQXCICCB::SqFifo, 256, VqxCiErrUnableToMapHostRam},
      {"ring slots past the end", &VQXCICCB::RqFifo, kEnd - 16, VqxCiErrUnableToMapHostRam},
      {"ring slot 0 misaligned", &VQXCICCB::RqFifo, ChannelMemory::kRq + 4, VqxCiErrUnableToMapHostRam},
      {"send buffers past the end", &VQXCICCB::SqDesc, kEnd - 3 * 128 + 8, VqxCiErrUnableToMapSendRam},
      {"receive buffers past the end", &VQXCICCB::RqDesc, ChannelMemory::kRqDesc + 8, VqxCiErrUnableToMapRecvRam},
      {"more receive buffers than fit", &VQXCICCB::RqCtrl, (3u << 18) | (3u << 4) | 8u, VqxCiErrUnableToMapRecvRam},
      {"more slots than fit", &VQXCICCB::RqCtrl, (2u << 18) | (0x3FFFu << 4) | 8u, VqxCiErrUnableToMapHostRam},
      {"doorbell past the end", &VQXCICCB::DoorbellBase, kEnd - 2, VqxCiErrUnableToMapDoorbell},
  };
  for (const auto& c : cases) {
    ChannelMemory m;
    m.ccb.*c.field = c.value;
    VQXCICCB ccb = m.ccb;
    EXPECT_EQ(vqxci::place_channel(&ccb, m.base(), ChannelMemory::kSize), c.status) << c.what;
    EXPECT_EQ(std::memcmp(&ccb, &m.ccb, sizeof ccb), 0) << c.what << ": nothing changed";
  }
}

TEST(VqxCiPlace, ABoardWritingNonsenseIntoTheRingsCannotMoveTheLibraryOutsideThem) {
  // A reply naming a descriptor that does not exist is dropped with an error
  // (not offered back); the good reply behind it still arrives.
  ChannelMemory m;
  m.board_reply(0, 2000, 256, 0);
  m.board_reply(1, 2, 40, 'x');
  VQXCIHANDLE h = m.place();
  ASSERT_NE(h, nullptr);
  char buf[300];
  VQXCISTATUS st = 0;
  EXPECT_EQ(VqxCiRecv(h, buf, sizeof buf, &st, nullptr), 0u);
  EXPECT_EQ(st, VqxCiErrChannelNotResponding);
  EXPECT_EQ(VqxCiRecv(h, buf, sizeof buf, &st, nullptr), 40u);
  EXPECT_EQ(st, VqxCiSuccess);
  EXPECT_EQ(buf[39], 'x');
  EXPECT_EQ(VqxCiRecv(h, buf, sizeof buf, &st, nullptr), 0u);
  EXPECT_EQ(st, VqxCiErrFifoEmpty);
  int offered = 0;
  for (int k = 0; k < 4; ++k) offered += (m.rq()[k] & VQXCI_SLOT_OCCUPIED) != 0;
  EXPECT_EQ(offered, 2) << "the untouched one still offered, the good one offered back, the bad one not";

  // The same for a free send descriptor that does not exist: nothing is sent.
  m.sq()[0] = (m.sq()[0] & ~uint64_t{0x3FFC00}) | (0xFFFu << 10);
  EXPECT_EQ(VqxCiSend(h, buf, 8, &st, nullptr), 0u);
  EXPECT_EQ(st, VqxCiErrChannelNotResponding);
  EXPECT_EQ(VqxCiSend(h, buf, 8, &st, nullptr), 8u);
  EXPECT_EQ(st, VqxCiSuccess);

  // A ring header claiming a huge ring: the control word's size is used.
  ChannelMemory big;
  big.board_reply(0, 1, 16, 'y');
  VqxCiFifoHeader(big.rq())->imask = ~uint64_t{0};
  VqxCiFifoHeader(big.rq())->head = 0x7FFFFFFF;  // slot 3 of the real ring: empty
  h = big.place();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(VqxCiRecv(h, buf, sizeof buf, &st, nullptr), 0u);
  EXPECT_EQ(st, VqxCiErrFifoEmpty);
  VqxCiFifoHeader(big.rq())->head = 0x100000000;  // slot 0
  EXPECT_EQ(VqxCiRecv(h, buf, sizeof buf, &st, nullptr), 16u);
  EXPECT_EQ(buf[15], 'y');
}

TEST(VqxCiFifo, ARingOccupiedAllRoundIsFullNotAnEndlessWait) {
  // No ring in order is ever like this (one slot always stays empty), but
  // the board can write it so.
  Ring r(3);
  for (int k = 0; k < 4; ++k) r.fifo[k] = VQXCI_MERGE_NORMAL | k;
  EXPECT_FALSE(VqxCiFifoEnqueue(r.fifo, 9));
  EXPECT_TRUE(VqxCiFifoFull(r.fifo));
}

// Several processes, each with several threads, produce into and consume from
// one small ring in shared memory. Every entry must come out exactly once and,
// for each consumer, the entries of one producer in the order produced.
TEST(VqxCiFifoStress, ProcessesAndThreadsShareOneRingWithoutLossOrReordering) {
  constexpr int kProcs = 3, kThreads = 2;            // each thread both produces and consumes
  constexpr int kProducers = kProcs * kThreads;      // producer id: 5 bits
  constexpr uint32_t kPerProducer = 100000;          // sequence: 17 bits
  constexpr uint32_t kTotal = kProducers * kPerProducer;
  struct Shared {
    std::atomic<uint32_t> taken;
    std::atomic<uint32_t> count[kProducers * kPerProducer];
    alignas(128) char ring[1024];
  };
  auto* sh = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(sh, MAP_FAILED);
  new (&sh->taken) std::atomic<uint32_t>(0);
  for (auto& c : sh->count) new (&c) std::atomic<uint32_t>(0);
  ASSERT_LE(VqxCiFifoSize(15, nullptr), sizeof sh->ring);
  VQXCIFIFOBAR fifo = VqxCiFifoSetup(sh->ring, 15, VqxCiTrue);  // 16 slots: often full and empty

  // A ring that loses entries would leave the workers waiting for ever: give up
  // after a generous bound and let the counts below tell what went wrong.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto worker = [&](int producer) -> bool {
    std::vector<int64_t> last(kProducers, -1);
    uint64_t spins = 0;
    uint32_t seq = 0;
    bool ordered = true;
    for (;;) {
      if (seq < kPerProducer && VqxCiFifoEnqueue(fifo, (producer << 17) | seq)) ++seq;
      VQXCIENTRY e;
      if (VqxCiFifoDequeue(fifo, &e)) {
        const uint32_t p = e >> 17, s = e & 0x1FFFF;
        if (p >= kProducers || s >= kPerProducer || static_cast<int64_t>(s) <= last[p]) ordered = false;
        if (p < kProducers && s < kPerProducer) {
          last[p] = s;
          sh->count[p * kPerProducer + s].fetch_add(1);
        }
        sh->taken.fetch_add(1);
      } else if (seq == kPerProducer && sh->taken.load() >= kTotal) {
        return ordered;
      }
      if ((++spins & 0xFFFF) == 0 && std::chrono::steady_clock::now() > give_up) return false;
    }
  };

  std::vector<pid_t> kids;
  for (int proc = 0; proc < kProcs; ++proc) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<bool> ok{true};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { if (!worker(proc * kThreads + t)) ok = false; });
      for (auto& t : threads) t.join();
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a consumer saw a producer out of order";
  }
  EXPECT_EQ(sh->taken.load(), kTotal);
  uint32_t lost = 0, doubled = 0;
  for (auto& c : sh->count) {
    lost += c.load() == 0;
    doubled += c.load() > 1;
  }
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(doubled, 0u);
  EXPECT_TRUE(VqxCiFifoEmpty(fifo));
  munmap(sh, sizeof(Shared));
}

}  // namespace
