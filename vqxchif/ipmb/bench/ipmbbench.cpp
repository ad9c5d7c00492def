// Benchmark of the IPMB dispatch library (not a test): transactions per
// second through the dispatch server (a record read bridged by Send Message
// and fetched by Get Message), a full reload of the rack (every object the
// rack agent reads, fresh), and a plain board-channel round trip of a
// private channel for comparison. Prints the figures and their ratios.
//   ipmbbench [transactions]      (the dispatch server must run)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vqxchif/ipmb/ipmb.h"
#include "vqxci/linux/vqxci.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads every object of the rack as its agent does on a full reload; the
// number of transactions that took.
int reload(int& objects) {
  alignas(8) unsigned char buf[512];
  auto* item = reinterpret_cast<data_item_t*>(buf);
  const ipmb::Stats before = ipmb::stats();
  objects = 0;
  if (get_data_item('D', 0, 0, 1, item, 0) != 0) return -1;
  ++objects;
  int count;
  std::memcpy(&count, item->data, 4);
  std::vector<std::pair<int, int>> components;  // address, product
  for (int i = 0; i < count && i < 8; ++i) {
    const unsigned char* e = item->data + 4 + 32 * i;
    components.push_back({e[7] | (e[8] << 8), e[5] | (e[6] << 8)});
  }
  uint16_t rack = 0;
  get_local_addresses(&rack, nullptr);
  auto get = [&](char letter, int address, int sub, int type) {
    ++objects;
    return get_data_item(letter, static_cast<uint16_t>(address), static_cast<uint8_t>(sub), type, item, 0);
  };
  get('D', rack, 0, 2);
  get('H', rack, 0, 5);
  for (int sub : {3, 2, 4, 5, 6}) get('S', rack, sub, 11);
  int taken = 0;
  for (const auto& [address, product] : components) {
    if (product != 3 || taken == 2) continue;
    ++taken;
    get('H', address, 0, 4);
    get('S', address, 6, 11);
    get('D', address, 0, 2);
    for (int bay = 1; bay <= 6; ++bay) get('H', address, bay, 3);
  }
  const ipmb::Stats after = ipmb::stats();
  return static_cast<int>((after.acked - before.acked) + (after.answered - before.answered));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  if (const int r = run_dispatch_client(static_cast<int>(IPMB_MODE_INLINE)); r != 0) {
    std::fprintf(stderr, "ipmbbench: the dispatch client did not start (%d): %s\n", r,
                 ipmb::start_failure_text(r).c_str());
    return 1;
  }
  unsigned char resp[64];
  const unsigned char read_rack[3] = {1, 0, 0};
  auto t = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (send_ipmb_request(resp, 0, 0x20, 0x30, 4, 3, read_rack) <= 7) {
      std::fprintf(stderr, "ipmbbench: request %d failed\n", i);
      return 1;
    }
  }
  const double tps = n / seconds_since(t);

  int objects = 0, transactions = 0;
  const int reloads = 5;
  t = Clock::now();
  for (int i = 0; i < reloads; ++i) transactions = reload(objects);
  const double reload_s = seconds_since(t) / reloads;

  // A plain round trip: a private channel of 64-byte packets, Get Message to
  // the board's controller (answered at once), no dispatcher.
  VqxCiInitialize(0);
  VQXCIHANDLE ch = nullptr;
  if (VqxCiCreate(nullptr, &ch, 4, 64, 4, 64, VqxCiPriorityNormal, nullptr) != VqxCiSuccess) {
    std::fprintf(stderr, "ipmbbench: no channel\n");
    return 1;
  }
  const unsigned char get_message[15] = {15, 0, 0, 0, 0, 0, 1, 0, 0x00, 0x18, 0xE8, 0xB4, 0x00, 0x33, 0x19};
  t = Clock::now();
  for (int i = 0; i < n; ++i) {
    VQXCISTATUS st;
    VqxCiSend(ch, get_message, sizeof get_message, &st, nullptr);
    VQXCITIMEOUT wait = 5000;
    unsigned char in[64];
    VqxCiRecv(ch, in, sizeof in, &st, &wait);
    if (st != VqxCiSuccess) {
      std::fprintf(stderr, "ipmbbench: plain round trip %d failed (%u)\n", i, st);
      return 1;
    }
  }
  const double plain = n / seconds_since(t);
  VqxCiClose(ch);
  end_dispatch_client();

  std::printf("transactions through the dispatcher: %.0f/s (%d)\n", tps, n);
  std::printf("plain channel round trips:           %.0f/s (%d)\n", plain, n);
  std::printf("ratio transaction / round trip:      %.2f\n", tps / plain);
  std::printf("full reload: %d objects, %d transactions, %.3f s (%.0f transactions/s)\n", objects, transactions,
              reload_s, transactions / reload_s);
  std::printf("ratio reload / %d plain round trips:  %.2f\n", transactions, reload_s / (transactions / plain));
  return 0;
}
