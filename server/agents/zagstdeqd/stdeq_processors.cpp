// Processors with their coprocessors and caches (SMBIOS lists, the ROM
// processor table), and the poll's evaluation of the processors' corrected
// errors.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/lib.h"
#include "framework/pcislot/pcislot.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"
#include "server/agents/zagstdeqd/stdeq_agent.h"
#include "server/agents/zagstdeqd/stdeq_inventory_internal.h"
#include "server/agents/zagstdeqd/stdeq_objects.h"
#include "server/rom/rom.h"

namespace zagstdeqd {
using namespace objects;
using namespace inventory;
namespace {

// Each size is the end of the item layout below: the last coprocessor item starts at 272 and takes
// 4 bytes, giving 276; six 4-byte cache items give 24.
constexpr unsigned kFpuSize = 276, kCacheSize = 24;
constexpr const char* kThresholdText = "CPU internal corrected errors have passed a set threshold.";
constexpr int kTrapCpuThreshold = 1001;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::atoi(v);
}

}  // namespace

// ------------------------------------------------------------ accessors

obj_t* Agent::cpu(int unit, bool create) {
  const std::string name = name2("cpu", unit);
  if (!create) return written(name);
  // The order of the rows counts: cpu_check names the trap's items by their position here, 1 for
  // the slot and 8 for the socket number. A row inserted above them would change what the trap
  // carries.
  const Item items[] = {
      {"vqxSeCpuUnitIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
      {"vqxSeCpuSlot", 4, ITEM_SIGNED, ACCESS_RD, kCpuSlot, nullptr},
      {"vqxSeCpuName", 256, ITEM_STRING, ACCESS_RD, kCpuName, nullptr},
      {"vqxSeCpuSpeed", 4, ITEM_SIGNED, ACCESS_RD, kCpuSpeed, nullptr},
      {"vqxSeCpuStep", 4, ITEM_SIGNED, ACCESS_RD, kCpuStep, nullptr},
      {"vqxSeCpuStatus", 4, ITEM_SIGNED, ACCESS_RD, kCpuStatus, nullptr},
      {"vqxSeCpuExtSpeed", 4, ITEM_SIGNED, ACCESS_RD, kCpuExtSpeed, nullptr},
      {"vqxSeCpuDesigner", 4, ITEM_SIGNED, ACCESS_RD, kCpuDesigner, nullptr},
      {"vqxSeCpuSocketNumber", 4, ITEM_SIGNED, ACCESS_RD, kCpuSocket, nullptr},
      {"vqxSeCpuThreshPassed", 4, ITEM_SIGNED, ACCESS_RD, kCpuThreshold, nullptr},
  };
  obj_t* obj = make_object(objects_, std::string(kRegistryDir) + "/" + name, 1, kCpuSize, items, 10);
  if (obj != nullptr) put_int(obj->data(), 0, unit);
  return obj;
}

obj_t* Agent::fpu(int unit, int chip, bool create) {
  const std::string name = name3("fpu", unit, chip);
  if (!create) return written(name);
  const Item items[] = {
      {"vqxSeFpuUnitIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
      {"vqxSeFpuChipIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
      {"vqxSeFpuSlot", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
      {"vqxSeFpuName", 256, ITEM_STRING, ACCESS_RD, 12, nullptr},
      {"vqxSeFpuSpeed", 4, ITEM_SIGNED, ACCESS_RD, 268, nullptr},
      {"vqxSeFpuType", 4, ITEM_SIGNED, ACCESS_RD, 272, nullptr},
  };
  obj_t* obj = make_object(objects_, std::string(kRegistryDir) + "/" + name, 1, kFpuSize, items, 6);
  if (obj != nullptr) {
    put_int(obj->data(), 0, unit);
    put_int(obj->data(), 4, chip);
  }
  return obj;
}

// Both paths store the indexes again, put the write policy back to 1 and log the object, so a
// plain look-up changes it too. A caller with another policy must write it after this call, as
// build_cache does.
obj_t* Agent::cache(int unit, int level, bool create) {
  const std::string name = name3("cache", unit, level);
  obj_t* obj;
  if (create) {
    const Item items[] = {
        {"vqxSeCpuCacheUnitIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSeCpuCacheLevelIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSeCpuCacheSize", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
        {"vqxSeCpuCacheSpeed", 4, ITEM_SIGNED, ACCESS_RD, 12, nullptr},
        {"vqxSeCpuCacheStatus", 4, ITEM_SIGNED, ACCESS_RD, 16, nullptr},
        {"vqxSeCpuCacheWritePolicy", 4, ITEM_SIGNED, ACCESS_RD, 20, nullptr},
    };
    obj = make_object(objects_, std::string(kRegistryDir) + "/" + name, 1, kCacheSize, items, 6);
    if (obj != nullptr) put_int(obj->data(), 16, 2);
  } else {
    obj = find(name);
  }
  if (obj == nullptr) return nullptr;
  put_int(obj->data(), 0, unit);
  put_int(obj->data(), 4, level);
  put_int(obj->data(), 20, 1);
  log_data(obj);
  return obj;
}

// The first source to describe a cache level wins: a second attempt gets no object and returns -1
// with the values untouched. cache() has logged only the defaults, hence the second log_data.
int Agent::build_cache(int unit, int level, int size_kb, int speed, int status, int policy) {
  obj_t* obj = cache(unit, level, true);
  if (obj == nullptr) return -1;  // an earlier source built it
  char* d = obj->data();
  put_int(d, 8, size_kb);
  put_int(d, 12, speed);
  put_int(d, 16, status);
  put_int(d, 20, policy);
  return log_data(obj);
}

// ------------------------------------------------------------ processors

bool Agent::rom_node_ok() {
  // The probe runs once and its result is kept: 0 untried, 1 usable, -1 not usable. Setting -1
  // first makes a failed open and a failed ioctl both end there.
  if (rom_node_state_ == 0) {
    rom_node_state_ = -1;
    int fd;
    if (open_file(VQXHEALTH_KROM, O_RDWR, &fd) == 0) {
      std::uint32_t answer = 0;
      if (torvex::dev_ioctl(fd, KROM_PROBE, &answer) >= 0) rom_node_state_ = 1;
      torvex::dev_close(fd);
    }
  }
  return rom_node_state_ == 1;
}

// Gives 2 when the answer has a bit set in both bits 0-3 and bits 8-11, otherwise 1, also without
// a device or an answer: 0104h gives 2, 0100h gives 1. cpu_check sends no trap for a processor
// that holds 1.
int Agent::mca_threshold() {
  const int fd = torvex::dev_open(VQXHEALTH_KMCA, O_RDONLY);
  if (fd < 0) return 1;
  const int pause_ms = env_int("TORVEX_STDEQ_MCA_RETRY_MS", 3000);
  std::uint32_t answer = 0;
  bool ok = false;
  for (int attempt = 0; attempt < 101 && !ok; ++attempt) {
    // A stop ends the retries (up to five minutes for each processor).
    if (attempt > 0) {
      rom_pause_ms(pause_ms);
      if (rom_stop_asked()) break;
    }
    ok = torvex::dev_ioctl(fd, MCA_QUERY, &answer) >= 0;
  }
  torvex::dev_close(fd);
  if (!ok) return 1;
  return (answer & 0x0F) && ((answer >> 8) & 0x0F) ? 2 : 1;
}

int Agent::smbios_cpu_step() {
  std::vector<SmbiosProcessor> cpus;
  std::vector<SmbiosCoprocessor> fpus;
  std::vector<SmbiosCache> caches;
  if (!smbios_.processors(cpus, fpus, caches)) return 0;
  std::uint8_t failed = 0, disabled = 0;
  // The masks are read only when there is more than one processor. A failed read puts its mask
  // back to 0, so it marks no processor.
  if (cpus.size() > 1) {
    int length = 1;
    if (get_ev("JXHCPF", &failed, &length) != 0) failed = 0;
    length = 1;
    if (get_ev("JXHCPD", &disabled, &length) != 0) disabled = 0;
  }
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    const SmbiosProcessor& p = cpus[i];
    int status = 2;
    if (cpus.size() > 1) {
      const int bit = p.socket;
      // The failure mask wins over the disabled mask. With failed = 02h, socket 1 gets 4; a socket
      // from 8 up has no bit in a one-byte mask and gets 2.
      status = bit < 8 && ((failed >> bit) & 1) ? 4 : bit < 8 && ((disabled >> bit) & 1) ? 5 : 2;
    }
    obj_t* obj = cpu(static_cast<int>(i), true);
    if (obj == nullptr) continue;
    char* d = obj->data();
    put_int(d, 0, p.index);
    put_int(d, kCpuSlot, p.slot);
    put_int(d, kCpuSocket, p.number);
    d[kCpuBit] = static_cast<char>(p.socket);
    put_text(d, kCpuName, 256, p.family);
    put_int(d, kCpuSpeed, p.speed_mhz);
    put_int(d, kCpuStep, p.step);
    put_int(d, kCpuStatus, status);
    put_int(d, kCpuDesigner, p.designer);
    put_int(d, kCpuExtSpeed, p.external_clock_mhz);
    put_int(d, kCpuThreshold, 2);
    if (status == 4) set_misc_condition(3);
    cpu_units_.push_back(static_cast<int>(i));
    log_data(obj);
  }
  for (std::size_t i = 0; i < fpus.size(); ++i) {
    const SmbiosCoprocessor& f = fpus[i];
    obj_t* obj = fpu(static_cast<int>(i), 0, true);
    if (obj == nullptr) continue;
    char* d = obj->data();
    put_int(d, 0, f.processor);
    put_int(d, 4, f.chip);
    put_int(d, 8, f.slot);
    put_text(d, 12, 256, f.name);
    put_int(d, 268, f.speed_mhz);
    put_int(d, 272, f.type);
    log_data(obj);
  }
  for (const SmbiosCache& c : caches) build_cache(c.processor, c.level, c.size_kb, c.speed_ns, c.status, c.write_policy);
  return 0;
}

// Two counters run here. position counts all records and selects the failure bit, while unit
// counts just those with a speed and names the objects. With speeds 500, 0, 500 the units are 0
// and 1, at positions 0 and 2.
int Agent::rom_table_cpus(const std::uint8_t* table, std::size_t length) {
  if (!rom_node_ok()) return -1;
  std::uint8_t steppings[33] = {};
  int step_length = sizeof steppings;
  // Each processor has three bytes, so 33 bytes hold 11. The clamp keeps a returned length from
  // reaching past the buffer; 7 bytes give 2 entries.
  const int entries = get_ev("JXHCPU", steppings, &step_length) == 0 ? std::clamp(step_length, 0, 33) / 3 : 0;
  const auto records = rom_cpu_records(table, length);
  int unit = 0;
  int l2_source = -1, l3_source = -1;
  for (std::size_t position = 0; position < records.size(); ++position) {
    const RomCpuRecord& r = records[position];
    if (r.speed == 0) continue;
    const int n = unit++;
    obj_t* obj = cpu(n, true);
    if (obj == nullptr) continue;  // built already
    char* d = obj->data();
    put_int(d, kCpuSlot, r.slot);
    put_int(d, kCpuSocket, r.socket != 0 ? r.socket : n + 1);
    d[kCpuBit] = static_cast<char>(position);
    put_text(d, kCpuName, 256, rom_family_name(r.family));
    // FFFFh stands for an unknown speed. Such a processor gets threshold state 1, which keeps
    // cpu_check from sending traps for it, and it is not registered in the segment.
    if (r.speed == 0xFFFF) {
      put_int(d, kCpuStatus, 5);
      put_int(d, kCpuDesigner, 1);
      put_int(d, kCpuThreshold, 1);
    } else {
      put_int(d, kCpuSpeed, r.speed);
      put_int(d, kCpuStep, n < entries ? steppings[n * 3 + 1] : 0);
      put_int(d, kCpuThreshold, mca_threshold());
      put_int(d, kCpuDesigner, (r.designer_byte & 0x0F) == 0x0F ? 1 : r.designer_byte + 2);
      put_int(d, kCpuExtSpeed, r.external);
      std::uint8_t mask[4] = {};
      int mask_length = sizeof mask;
      // The status stays 1 if the mask cannot be read. The zeroed buffer leaves the higher bits
      // clear after a short answer, and the test against 32 keeps the shift inside the word.
      int status = 1;
      if (get_ev("JXHCPF", mask, &mask_length) == 0 && mask_length > 0) {
        std::uint32_t bits;
        std::memcpy(&bits, mask, 4);
        status = position < 32 && ((bits >> position) & 1) ? 4 : 2;
      }
      put_int(d, kCpuStatus, status);
      if (status == 4) set_misc_condition(3);
      segment_.register_cpu(n, r.slot, get_int(d, kCpuSocket), status);
    }
    cpu_units_.push_back(n);
    log_data(obj);
    if (r.family <= 8) {
      if (obj_t* f = fpu(n, 0, true)) {
        char* fd = f->data();
        put_int(fd, 8, r.slot);
        const bool unknown = r.speed == 0xFFFF;
        put_text(fd, 12, 256, unknown ? "Unknown" : r.family <= 1 ? "80387" : "FPU");
        put_int(fd, 268, unknown ? 0 : r.speed);
        put_int(fd, 272, unknown ? 1 : 2);
        log_data(f);
      }
    }
    if (r.speed == 0xFFFF) continue;
    // Builds this unit's cache from the given record. Sizes count 64 KB, and bits 2-4 of the flags
    // plus 2 give the policy: size 8 with flags 05h is 512 KB with policy 3.
    auto from = [&](int source, int level) {
      const RomCpuRecord& s = records[static_cast<std::size_t>(source)];
      const int flags = level == 2 ? s.l2_flags : s.l3_flags;
      build_cache(n, level, (level == 2 ? s.l2_size : s.l3_size) * 64, level == 2 ? s.l2_speed : s.l3_speed, 1,
                  ((flags >> 2) & 7) + 2);
    };
    // Bit 0 means the record describes its own level 2 cache, bit 5 that it takes the one of the
    // last record that did; with no such record nothing is built. Level 3 works alike, with bit 1
    // for bit 0.
    if (r.l2_flags & 0x01) {
      l2_source = static_cast<int>(position);
      from(l2_source, 2);
    } else if ((r.l2_flags & 0x20) && l2_source >= 0) {
      from(l2_source, 2);
    }
    if (r.l3_flags & 0x02) {
      l3_source = static_cast<int>(position);
      from(l3_source, 3);
    } else if ((r.l3_flags & 0x20) && l3_source >= 0) {
      from(l3_source, 3);
    }
  }
  return 0;
}

// Tries the ROM record, the ISA system id and the EISA board table in turn. The first that applies
// settles the matter even when it builds nothing, so the later ones are no fallback for an absent
// cache.
int Agent::cache_step(int unit) {
  std::uint8_t rec[21];
  unsigned size = sizeof rec;
  if (rom_record_first(6, rec, &size) == 0) {
    if (rec[2] & 0x02) {
      const bool known = rec[2] & 0x01;
      build_cache(unit, 2, known ? rec[3] * 16 : 0, known ? rec[4] : 0, 1, 1);
    }
    // Units 0 and 1 share byte 10, units 2 and 3 byte 11, the even one in the low nibble. Unit 3
    // reads its size at byte 19 and its speed at byte 20, the last of the 21.
    if (size >= 21 && unit >= 0 && unit <= 3) {
      const std::uint8_t b = rec[10 + unit / 2];
      const int nibble = unit % 2 == 0 ? b & 0x0F : b >> 4;
      if (nibble & 0x01) {
        const bool known = nibble & 0x02;
        build_cache(unit, 3, known ? rec[13 + 2 * unit] * 64 : 0, known ? rec[14 + 2 * unit] : 0, 1, 1);
      }
    }
    return 0;
  }
  if (not_eisa_ != 0) {
    int bx = 0, cx = 0;
    if (get_isa_system_id(&bx, &cx, false) != 0) return -1;
    // For bx = 0018h the board is 001h and bit 3 is set, which gives 64 KB.
    const int board = (bx >> 4) & 0xFFF;
    if (board == 0x001 || board == 0x003) build_cache(unit, 2, (bx & 0x08) ? 64 : 0, 0, 1, 1);
    return 0;
  }
  const auto units = board_cache_units(sinfo_values_ ? get_int(sinfo_values_, sinfo::kSystemId) : 0);
  if (!units || *units == 0) return 0;
  return build_cache(unit, 2, *units * 64, 0, 1, 1);
}

// A processor whose reported status and flag equal those of the last poll is skipped, so traps and
// log entries come from changes alone. Without a segment the result is 0.
int Agent::cpu_check() {
  seheshm::Segment* s = segment_.segment();
  if (s == nullptr) return 0;
  const std::size_t count = std::min<std::size_t>(s->cpu_count, seheshm::kMaxCpus);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t status = s->reported_status[i], flag = s->threshold_passed[i];
    if (status == s->last_status[i] && flag == s->last_flag[i]) continue;
    s->last_status[i] = status;
    s->last_flag[i] = flag;
    s->evaluated_status[i] = status == 4 ? 4 : flag ? 3 : 2;
    obj_t* obj = find(name2("cpu", s->unit[i]));
    if (obj == nullptr) return -1;
    char* d = obj->data();
    put_int(d, kCpuStatus, s->evaluated_status[i]);
    const std::int32_t threshold = get_int(d, kCpuThreshold);
    // State 1 is never left here. State 2 goes to 3 with the trap and back to 2 once the flag
    // clears, so one passing gives one trap however many polls see it; a failed send also ends in
    // 3.
    if (threshold != 1) {
      if (flag && threshold != 3) {
        const int items[2] = {1, 8};  // vqxSeCpuSlot, vqxSeCpuSocketNumber
        if (!env_.trap || env_.trap(obj, items, 2, kThresholdText, kTrapCpuThreshold) != 0)
          log("##### send trap failed\n");
        put_int(d, kCpuThreshold, 3);
      } else if (!flag) {
        put_int(d, kCpuThreshold, 2);
      }
    }
    log_data(obj);
  }
  if (count > 0) {
    // Covers the skipped processors too, through their stored evaluation. One value other than 2
    // makes the condition 3.
    bool all_ok = true;
    for (std::size_t i = 0; i < count; ++i) all_ok = all_ok && s->evaluated_status[i] == 2;
    set_misc_condition(all_ok ? 2 : 3);
  }
  return 0;
}

}  // namespace zagstdeqd
