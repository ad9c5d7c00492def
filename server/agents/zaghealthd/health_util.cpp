/*
 * Turns raw sample blocks read through the kcsm node into bus utilization percentages, published
 * in the sysutil object and one sysutilpci.<n> object per PCI bus. The functions in util decode
 * and average the data without touching agent state, and the two polls of UtilModule fetch the
 * blocks, call them and store the results. Each poll first creates its objects with placeholders
 * and fills them on later calls, using now() to space the minute steps. Ring buffers hold the past
 * values from which the longer averages are drawn. The PCI poll must also learn its block size
 * before it can read samples.
 */
#include "server/agents/zaghealthd/health_util.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/include/vqxhealth_ioctl.h"
#include "server/agents/zaghealthd/health_agent.h"
#include "server/rom/rom.h"
#include "server/seheshm/seheshm.h"

namespace zaghealthd {
namespace util {
namespace {

// Copies the bytes because a position inside a block need not be aligned for a direct 32-bit read.
// The value is taken in the byte order of the host.
std::uint32_t u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// Expects two signed factors at bytes 0 and 4, the sample count at 8, and two runs of 60 words at
// 16 and 256. Any count other than 60 is refused, and *value is written only on success.
bool eisa_minute(const std::uint8_t* block, std::size_t size, int* value) {
  if (size < kEisaBlock || u32(block + 8) != 60) return false;
  std::int32_t ei, di;
  std::memcpy(&ei, block, 4);
  std::memcpy(&di, block + 4, 4);
  float sa = 0, sb = 0;
  for (int i = 0; i < 60; ++i) {
    sa += static_cast<float>(u32(block + 16 + 4 * i));
    sb += static_cast<float>(u32(block + 256 + 4 * i));
  }
  // A sum of 0 or less gives no minute value (it would divide by it).
  if (!(sa > 0)) return false;
  const float e = static_cast<float>(ei), d = static_cast<float>(di);
  // The second sum, scaled by both factors and 1e-9, is the share taken off the first. With sa =
  // 1000, sb = 250000 and both factors 1000, that is 250, so v is 75.5 and the result 75; the 0.5
  // rounds to nearest.
  const float v = (sa - sb * e / 1e9f * d) / sa * 100.0f + 0.5f;
  // Outside the range of an int the cast is undefined: hold it at the ends.
  if (std::isnan(v)) return false;
  *value = v >= 2147483520.0f ? INT_MAX : v <= -2147483648.0f ? INT_MIN : static_cast<int>(v);
  return true;
}

// pos is the slot written next, so the newest value sits just before it. filled stops at 60, when
// the oldest value starts to be overwritten.
void MinuteRing::push(int v) {
  values[static_cast<std::size_t>(pos)] = v;
  pos = (pos + 1) % 60;
  if (filled < 60) ++filled;
}

// Averages the newest count values, or returns -1 while fewer than need have been pushed. Adding
// count / 2 rounds: five values summing to 13 give 15 / 5 = 3. The 64-bit sum is needed because
// eisa_minute can deliver values as large as INT_MAX.
int MinuteRing::average(int count, int need) const {
  if (filled < need) return -1;
  std::int64_t sum = 0;
  // Adding 120 keeps the index from going negative: pos 0 with i = 1 gives 119 % 60 = 59, the last
  // slot.
  for (int i = 1; i <= count; ++i) sum += values[static_cast<std::size_t>((pos - i + 120) % 60)];
  return static_cast<int>((sum + count / 2) / count);
}

// Reads words 1 to 5 of the block. A block under 24 bytes returns the header as default
// constructed.
PciHeader pci_header(const std::vector<std::uint8_t>& block) {
  PciHeader h;
  if (block.size() < 24) return h;
  h.interval = u32(&block[4]);
  h.scale = u32(&block[8]);
  h.buses = u32(&block[12]);
  h.samples = u32(&block[16]);
  h.current = u32(&block[20]);
  return h;
}

// Gives the bytes a block must have for its own counts: 2 buses with 20 samples each need 28 + 160
// = 188.
std::uint64_t pci_length(const PciHeader& h) {
  return 28 + 4 * static_cast<std::uint64_t>(h.buses) * static_cast<std::uint64_t>(h.samples);
}

// Averages the last minute of one bus into a fraction from 0 to 1. Word positions are not checked
// against the block size, so the caller must first compare pci_length with it and make sure there
// are enough samples for a minute.
double pci_bus_util(const std::vector<std::uint8_t>& block, std::uint32_t bus,
                    const std::function<void(const char*)>& log) {
  const PciHeader h = pci_header(block);
  if (h.interval == 0) {
    log("Invalid PCI utilization information: sampling_interval is zero\n");
    return 0;
  }
  if (h.current >= h.samples) {
    log("Invalid PCI utilization information: current index greater than number of samples\n");
    return 0;
  }
  // Samples per minute: an interval of 5 gives 12. Above 60 the division yields 0, and the return
  // below avoids dividing by it later.
  const std::uint32_t m = 60 / h.interval;
  if (m == 0) return 0;
  const double t = h.interval;
  double sum = 0;
  std::uint32_t k = h.current;
  for (std::uint32_t i = 0; i < m; ++i) {
    // Six header words come first, then one run of samples per bus. Bus 1 with 20 samples and k =
    // 3 is word 29, at byte 116.
    const std::uint64_t word = 6 + static_cast<std::uint64_t>(bus) * h.samples + k;
    const double sample = u32(&block[static_cast<std::size_t>(word * 4)]);
    // The scaled sample is time to subtract from the interval. With t = 5, scale 30 and a sample
    // of 100000000, that is 3 of 5 seconds, leaving 0.4.
    sum += (t - sample * h.scale * 1e-9) / t;
    // Walks from the newest sample to older ones, wrapping from slot 0 to the last.
    k = k == 0 ? h.samples - 1 : k - 1;
  }
  const double u = sum / m;
  return u < 0 ? 0 : u > 1 ? 1 : u;
}

// Truncates, so 0.756 gives 75. The negated test also sends NaN to 0, which could not be cast to
// an integer.
std::uint32_t percent(double fraction) {
  const double p = fraction * 100;
  if (!(p > 0)) return 0;
  if (p > 100) return 100;
  return static_cast<std::uint32_t>(p);
}

}  // namespace util

namespace {

constexpr unsigned long kCsmEisaSamples = 50;
constexpr unsigned long kCsmPciSamples = 52;
// Marks PCI items that have no figure yet. The items are unsigned, and the cast to a signed value
// on storing keeps the same bits.
constexpr std::uint32_t kUnknown = 0xFFFFFFFF;

constexpr const char* kSysUtilItems[] = {"vqxHeSysUtilLifeTime", "vqxHeSysUtilEisaBusMin",
                                         "vqxHeSysUtilEisaBusFiveMin", "vqxHeSysUtilEisaBusThirtyMin",
                                         "vqxHeSysUtilEisaBusHour"};
constexpr const char* kPciItems[] = {"vqxHeSysUtilPciIndex",   "vqxHeSysUtilPciBus",       "vqxHeSysUtilPciDevice",
                                     "vqxHeSysUtilPciMin",     "vqxHeSysUtilPciFiveMin",   "vqxHeSysUtilPciThirtyMin",
                                     "vqxHeSysUtilPciHour"};

std::int32_t lifetime() {
  std::uint8_t v[4] = {};
  int length = sizeof v;
  if (get_ev("JXPHOB", v, &length) != 0) return 0;
  std::int32_t out;
  std::memcpy(&out, v, 4);
  return out;
}

}  // namespace

UtilModule::UtilModule(HealthAgent& agent) : agent_(agent), next_bus_(next_pci_bus) {}

// A clock supplied by the environment takes precedence. The steady clock otherwise keeps the
// intervals unaffected by changes to the system time.
std::int64_t UtilModule::now() const {
  if (agent_.env().now) return agent_.env().now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns the first listed bus above after, -1 if the list cannot be read yet and -2 when no
// further bus exists; pci_util_poll relies on that difference. For a list of 0, 2, 5, calls with
// -1, 0 and 5 give 0, 2 and -2.
int UtilModule::next_pci_bus(int after) {
  seheshm::Client shm;
  if (!shm.attached()) return -1;
  // The acquire load must come before the list is copied, so that the entries are not read ahead
  // of the flag that announces them.
  if (seheshm::load_acquire(shm.segment()->bus_list_valid) == 0) return -1;
  std::int8_t list[seheshm::kMaxBuses];
  const std::size_t n = shm.buses(list);  // at most 32, whatever the count says
  for (std::size_t i = 0; i < n; ++i)
    if (list[i] > after) return list[i];
  return -2;
}

// The first call only creates the object, starts the clocks and reads the krom flag. Later calls
// add a minute value and, once 60 seconds have passed since the last step, renew the longer
// averages.
int UtilModule::eisa_util_poll() {
  obj_t* o = nullptr;
  if (eisa_first_) {
    eisa_first_ = false;
    start_ = last_step_ = now();
    o = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/sysutil").c_str(), 0, 20, 5);
    if (!o) return -1;
    for (int i = 0; i < 5; ++i)
      init_info(static_cast<unsigned short>(i), &o->info()[i], kSysUtilItems[i], 4, ITEM_SIGNED, ACCESS_RD,
                STATE_ENABLED, o->data() + 4 * i, nullptr);
    obj_set_int(o, 0, lifetime());
    for (int i = 1; i < 5; ++i) obj_set_int(o, i, -1);
    log_data(o);
    std::uint32_t flag = 0;
    if (agent_.ioctl(&Nodes::krom, KROM_EISA_SUPPORTED, &flag) < 0) {
      agent_.log_line("Get EISA_SUPPORTED flag from krom failed!\n");
      flag = 0;
    }
    eisa_supported_ = flag;
    return 0;
  }
  o = agent_.find("sysutil");
  if (!o) return -1;
  if ((agent_.driver().controller_status & 1) && eisa_supported_ == 0) {
    const std::int64_t t = now();
    const bool step = t - last_step_ >= 60;
    if (step) last_step_ = t;
    std::uint8_t block[util::kEisaBlock] = {};
    int value = 0;
    if (agent_.ioctl(&Nodes::kcsm, kCsmEisaSamples, block) >= 0 &&
        util::eisa_minute(block, sizeof block, &value)) {
      ring_.push(value);
      obj_set_int(o, 1, value);
      if (step) {
        // Each average needs both enough running time and enough values, and shows -1 until then.
        // The hour asks for 60 values and not 61, because filled never goes beyond 60.
        const std::int64_t age = t - start_;
        obj_set_int(o, 2, age < 300 ? -1 : ring_.average(5, 6));
        obj_set_int(o, 3, age < 1800 ? -1 : ring_.average(30, 31));
        obj_set_int(o, 4, age < 3600 ? -1 : ring_.average(60, 60));
      }
    }
  }
  obj_set_int(o, 0, lifetime());
  log_data(o);
  return 0;
}

int UtilModule::pci_util_poll() {
  if (pci_off_ || !agent_.driver().controller_present) return 0;
  char line[96];
  if (block_size_ == 0) {
    // The same command is used for the size and for the samples. This call passes a single word
    // preset to all ones and reads the size back from it.
    std::uint32_t size = 0xFFFFFFFF;
    if (agent_.ioctl(&Nodes::kcsm, kCsmPciSamples, &size) < 0) {
      std::snprintf(line, sizeof line, "PCI BUS Util Size ioctl failed! err=%xh\n", static_cast<unsigned>(errno));
      agent_.log_line(line);
      return -1;
    }
    if (size == 0) {  // no PCI figures from this controller, for good
      pci_off_ = true;
      return 0;
    }
    // block_size_ stays 0 here and after a failed call, so the next poll asks for the size again.
    if (size > util::kPciMaxBlock) {
      agent_.log_line("Can't get size for PCI BUS Util buffer!\n");
      return -1;
    }
    block_size_ = size;
  }
  std::vector<std::uint8_t> block(block_size_, 0);
  if (agent_.ioctl(&Nodes::kcsm, kCsmPciSamples, block.data()) < 0) {
    std::snprintf(line, sizeof line, "PCI BUS Util ioctl failed! err=%xh\n", static_cast<unsigned>(errno));
    agent_.log_line(line);
    return -1;
  }
  const util::PciHeader h = util::pci_header(block);
  if (pci_first_) {
    // Starts the minute at object creation, so the first figures appear at least 60 seconds later.
    last_compute_ = now();
    int bus = -1;
    std::size_t n = 0;
    while (n < h.buses) {
      bus = next_bus_(bus);
      if (bus < 0) break;
      const std::string path = agent_.dir() + "/sysutilpci." + std::to_string(n);
      obj_t* o = create_obj(agent_.objects(), get_id(), path.c_str(), 1, 28, 7);
      if (!o) return -1;
      for (int i = 0; i < 7; ++i)
        init_info(static_cast<unsigned short>(i), &o->info()[i], kPciItems[i], 4, ITEM_UNSIGNED, ACCESS_RD,
                  STATE_ENABLED, o->data() + 4 * i, nullptr);
      obj_set_int(o, 0, static_cast<std::int32_t>(n));
      obj_set_int(o, 1, bus);
      for (int i = 2; i < 7; ++i) obj_set_int(o, i, static_cast<std::int32_t>(kUnknown));
      log_data(o);
      ++n;
    }
    // A bus of -2 means the list was read and holds nothing, which is accepted as zero objects. A
    // header with no buses leaves bus at -1 and is tried again as well.
    if (n == 0 && bus != -2) return 0;  // the list is not there yet: again next poll
    objects_ = n;
    pci_first_ = false;
    std::array<double, 60> empty;
    // Utilization lies between 0 and 1, so -1 can mark a slot not yet filled.
    empty.fill(-1);
    rings_.assign(n, empty);
  }
  const std::int64_t t = now();
  if (t - last_compute_ <= 59) return 0;
  // Moved on before the block is checked, so an unusable block is skipped for a full minute.
  last_compute_ = t;
  // Only a block whose samples all lie inside the copy, with enough samples
  // for a minute.
  if (h.interval == 0 || h.samples < 60 / h.interval || util::pci_length(h) > block.size()) return 0;
  // Bounded by the current header too, as this block may list fewer buses than there were objects
  // created.
  for (std::size_t a = 0; a < objects_ && a < h.buses; ++a) {
    obj_t* o = agent_.find("sysutilpci." + std::to_string(a));
    if (!o) return -1;
    const double u = util::pci_bus_util(block, static_cast<std::uint32_t>(a),
                                        [this](const char* l) { agent_.log_line(l); });
    auto& ring = rings_[a];
    ring[static_cast<std::size_t>(ring_pos_)] = u;
    obj_set_int(o, 3, static_cast<std::int32_t>(util::percent(u)));
    double sum = 0;
    // Sums from the newest value backwards and stops at the first empty slot. After five minutes
    // with 0.5, 0.5, 0.5, 1 and 0, item 4 becomes 50 while items 5 and 6 keep the unknown mark.
    for (int i = 0; i < 60; ++i) {
      const double v = ring[static_cast<std::size_t>((ring_pos_ - i + 60) % 60)];
      if (v == -1) break;
      sum += v;
      if (i == 4) obj_set_int(o, 4, static_cast<std::int32_t>(util::percent(sum / 5)));
      if (i == 29) obj_set_int(o, 5, static_cast<std::int32_t>(util::percent(sum / 30)));
      if (i == 59) obj_set_int(o, 6, static_cast<std::int32_t>(util::percent(sum / 60)));
    }
    log_data(o);
  }
  // All rings share this position, so it moves once, after every bus has stored its value for the
  // minute.
  ring_pos_ = (ring_pos_ + 1) % 60;
  return 0;
}

}  // namespace zaghealthd
