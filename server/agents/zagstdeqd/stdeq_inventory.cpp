// The inventory walk's sections: identity, ROM date and security features,
// ports and drives, processors with their coprocessors and caches,
// micro-patches, memory modules and the server system id; and the poll's
// evaluation of the processors' corrected errors.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "driver/include/vqxhealth_ioctl.h"
#include "framework/lib.h"
#include "framework/pcislot/pcislot.h"
#include "platform/devseam/devseam.h"
#include "platform/root.h"
#include "server/agents/zagstdeqd/stdeq_agent.h"
#include "server/agents/zagstdeqd/stdeq_objects.h"
#include "server/rom/rom.h"

namespace zagstdeqd {
using namespace objects;
namespace {

constexpr unsigned kCpuSize = 293, kFpuSize = 276, kCacheSize = 24;
constexpr unsigned kCpuSlot = 4, kCpuName = 8, kCpuSpeed = 264, kCpuStep = 268, kCpuStatus = 272,
                   kCpuExtSpeed = 276, kCpuDesigner = 280, kCpuSocket = 284, kCpuThreshold = 288, kCpuBit = 292;
constexpr const char* kNoProductName = "Torvex Personal Computer";
constexpr const char* kThresholdText = "CPU internal corrected errors have passed a set threshold.";
constexpr int kTrapCpuThreshold = 1001;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::atoi(v);
}

std::string name2(const char* kind, int a) { return std::string(kind) + "." + std::to_string(a); }
std::string name3(const char* kind, int a, int b) {
  return std::string(kind) + "." + std::to_string(a) + "." + std::to_string(b);
}

}  // namespace

// ------------------------------------------------------------ process pieces

namespace {
// The port space as Linux offers it: /dev/port, one byte at the port's
// offset. One descriptor for the process, opened at the first access (again
// after a failed one); the lock keeps an index write and its data read
// together.
std::mutex port_mu;
int port_fd = -1;

int port_byte_locked(int port, std::uint8_t* byte, bool write) {
  if (port_fd < 0) port_fd = torvex::dev_open("/dev/port", O_RDWR);
  if (port_fd < 0) return -1;
  if ((write ? torvex::dev_pwrite(port_fd, byte, 1, port) : torvex::dev_pread(port_fd, byte, 1, port)) == 1) return 0;
  const int e = errno;
  torvex::dev_close(port_fd);
  port_fd = -1;
  errno = e;
  return -1;
}
}  // namespace

int port_in_through_node(int port, std::uint8_t* out) {
  std::lock_guard<std::mutex> g(port_mu);
  return port_byte_locked(port, out, false);
}
int port_out_through_node(int port, std::uint8_t value) {
  std::lock_guard<std::mutex> g(port_mu);
  return port_byte_locked(port, &value, true);
}
int cmos_through_port_node(int index, std::uint8_t* out) {
  std::lock_guard<std::mutex> g(port_mu);
  std::uint8_t i = static_cast<std::uint8_t>(index);
  return port_byte_locked(0x70, &i, true) == 0 ? port_byte_locked(0x71, out, false) : -1;
}

// ------------------------------------------------------------ accessors

obj_t* Agent::cpu(int unit, bool create) {
  const std::string name = name2("cpu", unit);
  if (!create) return written(name);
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

obj_t* Agent::row(const std::string& name, unsigned size, const void* items, unsigned count) {
  return make_object(objects_, std::string(kRegistryDir) + "/" + name, 1, size, static_cast<const Item*>(items),
                     count);
}

// ------------------------------------------------------------ identity

int Agent::identity_step() {
  char* si = sinfo_values_;
  if (si == nullptr) return -1;
  // Service number.
  {
    char buffer[256] = {};
    int length = 255;
    std::string text;
    if (get_ev("JXHSRV", buffer, &length) == 0)
      text.assign(buffer, strnlen(buffer, static_cast<std::size_t>(std::clamp(length, 0, 255))));
    put_text(si, sinfo::kServiceNum, 256, text);
  }
  // Product name, product id, system id, serial number.
  std::string product;
  int id = 0;
  bool named = false;
  if (const auto name = appliance_.value("ProductName")) {
    product = name->substr(0, 255);
    named = true;
  }
  if (!named) {
    std::uint8_t machine;
    if (env_.read_cmos(0x24, &machine) != 0) {
      log("Machine ID From Configuration Memory\n");
      return -1;
    }
    id = machine & 0x7F;
    // The model-name table holds no names here, so 2.1 falls through.
    if (id == 0x7F && not_eisa_ == 0 && sysid_status_ == 0) {
      char key[16];
      std::snprintf(key, sizeof key, "%c%c%c%02X%02X", system_id_[0], system_id_[1], system_id_[2], system_id_[3],
                    system_id_[4]);
      int found = 0;
      product = boardids_.name("BOARD", key, &found);
      if (product.rfind("VQX", 0) == 0) product = kNoProductName;
    } else if (auto s1 = smbios_.present() ? smbios_.find(1, 0) : std::nullopt) {
      product = smbios_.string_at(*s1, 5).value_or("").substr(0, 255);
      if (smbios_.u8(*s1, 6) != 0) product = (product + " " + smbios_.string_at(*s1, 6).value_or("")).substr(0, 255);
    } else {
      product = kNoProductName;
    }
  }
  put_text(si, sinfo::kProductName, 256, product);
  put_int(si, sinfo::kSystemId, not_eisa_ == 0 && sysid_status_ == 0 ? system_id_[3] * 256 + system_id_[4] : 0);
  put_int(si, sinfo::kProductId, id == 0x7F ? 127 : id);
  // Serial number: SMBIOS's chassis strings, else the ROM's (EISA machines
  // with a ROM dated after 06/26/92).
  std::memset(si + sinfo::kSerialNum, 0, 256);
  std::memset(si + sinfo::kAssetTag, 0, 256);
  chassis_copied_ = false;
  if (const auto ids = smbios_.chassis_ids()) {
    put_text(si, sinfo::kSerialNum, 256, ids->first.substr(0, 255));
    put_text(si, sinfo::kAssetTag, 256, ids->second.substr(0, 255));
    chassis_copied_ = true;
  }
  if ((smbios_.present() && chassis_copied_) || not_eisa_ != 0) return 0;
  char text[9] = {};
  if (!phys(0xFFFF5, 8, text)) return 0;
  const auto date = parse_rom_date(text);
  if (!date) return 0;
  const Date two_digit{date->year % 100, date->month, date->day};
  if (date_before(two_digit, 6, 27, 92)) return 0;  // not later than 06/26/92
  char serial[17] = {};
  if (get_system_serial(serial) == 0 && serial[0] != '\0') put_text(si, sinfo::kSerialNum, 256, serial);
  return 0;
}

// ------------------------------------------------------------ ROM date

std::optional<Date> Agent::rom_date_text() {
  std::uint8_t rec[4];
  unsigned size = sizeof rec;
  if (rom_record_first(128, rec, &size) == 0) return Date{rec[2] | (rec[3] << 8), rec[0], rec[1]};
  char text[9] = {};
  if (!phys(0xFFFF5, 8, text)) return std::nullopt;
  return parse_rom_date(text);
}

int Agent::rom_date_step() {
  char* si = sinfo_values_;
  if (si == nullptr) return -1;
  std::uint8_t csm[256] = {};
  int length = sizeof csm;
  const bool read = get_ev("JXHCSM", csm, &length) == 0;
  std::optional<Date> date = date_from_jxhcsm(read ? csm : nullptr, read ? length : 0);
  int year = 0, month = 0, day = 0;
  if (date) {
    if (date->year != 0 || date->month != 0) {
      year = full_year(date->year);
      month = date->month;
      day = date->day;
    }
  } else if (const auto text = rom_date_text()) {
    year = full_year(text->year);
    month = text->month;
    day = text->day;
  }
  const auto bytes = quick_test_rom_date(year, month, day);
  std::memcpy(si + sinfo::kRomDate, bytes.data(), bytes.size());
  // Flash support.
  if (auto bios = smbios_.present() ? smbios_.find(0, 0) : std::nullopt) {
    put_int(si, sinfo::kFlashRom, (smbios_.u8(*bios, 11) & 0x08) ? 3 : 2);
  } else if (year == 0) {
    put_int(si, sinfo::kFlashRom, 2);
  } else {
    std::uint8_t rec[11];
    unsigned size = sizeof rec;
    if (rom_record_first(7, rec, &size) == 0 && (rec[0] & 0x04)) put_int(si, sinfo::kFlashRom, 3);
  }
  return 0;
}

// ------------------------------------------------------------ security features

int Agent::security_step() {
  char* si = sinfo_values_;
  if (si == nullptr) return -1;
  // Form factor.
  {
    int form = 1;
    std::uint8_t wqm[4] = {};
    int length = sizeof wqm;
    std::uint8_t rec[11];
    unsigned size = sizeof rec;
    if (auto s3 = smbios_.present() ? smbios_.find(3, 0) : std::nullopt) {
      form = chassis_form_factor(smbios_.u8(*s3, 5) & 0x7F);
    } else if (get_ev("JXHWQM", wqm, &length) == 0 && length != 0 && (wqm[0] & 1)) {
      form = 7;
    } else if (rom_record_first(7, rec, &size) == 0) {
      static constexpr int kForms[8] = {1, 2, 3, 1, 4, 5, 6, 7};
      form = rec[2] < 8 ? kForms[rec[2]] : 1;
    }
    put_int(si, sinfo::kFormFactor, form);
  }
  std::uint8_t machine;
  if (env_.read_cmos(0x24, &machine) != 0) {
    log("Machine ID From Configuration Memory\n");
    return -1;
  }
  for (unsigned at = sinfo::kPowerOnPassword; at <= sinfo::kFixedDisk; at += 4) put_int(si, at, 1);
  // The machine's support mask.
  int mask;
  {
    std::uint8_t rec[4];
    unsigned size = sizeof rec;
    if (rom_record_first(5, rec, &size) == 0) {
      std::int32_t v;
      std::memcpy(&v, rec, 4);
      mask = v;
    } else if (const auto m = machine_support_mask(machine)) {
      mask = *m;
      const auto date = rom_date_text();
      if (!date)
        mask = -1;
      else if (date_before(*date, 5, 15, 90))
        mask &= ~0x1C;
    } else {
      mask = 0x1F;
    }
  }
  // First group.
  const auto s198 = smbios_.present() ? smbios_.find(198, 0) : std::nullopt;
  if (s198) {
    const std::uint8_t b = smbios_.u8(*s198, 6);
    put_int(si, sinfo::kPowerOnPassword, feature_state(true, b & 0x01));
    put_int(si, sinfo::kNetServerMode, feature_state(true, b & 0x02));
    put_int(si, sinfo::kDisketteBoot, feature_state(true, b & 0x04));
    put_int(si, sinfo::kQuickLock, feature_state(true, b & 0x10));
    put_int(si, sinfo::kQuickBlank, feature_state(true, b & 0x08));
  } else {
    std::uint8_t b;
    if (env_.read_cmos(0x13, &b) != 0) return -1;
    put_int(si, sinfo::kPowerOnPassword, feature_state(mask & 0x01, b & 0x01));
    put_int(si, sinfo::kNetServerMode, feature_state(mask & 0x02, b & 0x02));
    if (mask & 0x08) put_int(si, sinfo::kQuickLock, feature_state(true, b & 0x04));
    put_int(si, sinfo::kDisketteBoot, feature_state(mask & 0x04, !(b & 0x08)));
    std::uint8_t blank;
    const bool readable = (mask & 0x10) && env_.read_cmos(0x2C, &blank) == 0;
    put_int(si, sinfo::kQuickBlank, feature_state(readable, readable && (blank & 0x20)));
  }
  // Second group: serial A, serial B, parallel, floppy disk, fixed disk.
  if (auto s194 = smbios_.present() ? smbios_.find(194, 0) : std::nullopt) {
    const std::uint8_t b = smbios_.u8(*s194, 4);
    const unsigned at[5] = {sinfo::kSerialA, sinfo::kSerialB, sinfo::kParallel, sinfo::kFloppy, sinfo::kFixedDisk};
    for (int i = 0; i < 5; ++i) put_int(si, at[i], feature_state(true, b & (1 << i)));
  } else {
    int method = 0;
    if (!s198) {
      const int system_id = get_int(si, sinfo::kSystemId);
      if (const auto m = not_eisa_ == 0 ? port_method_for(system_id) : std::nullopt) {
        method = *m;
      } else {
        std::uint8_t v;
        if (env_.port_in(0xC94, &v) != 0 || v == 0xFF || v == 0xBC) {
          method = 0;
        } else {
          std::uint8_t back;
          if (env_.port_out(0xC94, static_cast<std::uint8_t>((v & 0xF0) | 4)) != 0 || env_.port_in(0xC94, &back) != 0)
            method = -1;
          else
            method = (back & 0x0F) == 4 ? 4 : 3;
        }
      }
    }
    auto bit_state = [](std::uint8_t v, int bit) { return (v >> bit) & 1 ? 3 : 2; };
    if (method == 6) {
      const int devices[3] = {6, 5, 4};
      const unsigned at[3] = {sinfo::kSerialA, sinfo::kSerialB, sinfo::kParallel};
      for (int i = 0; i < 3; ++i) {
        std::uint8_t v = 0;
        env_.port_out(0x15C, 0x07);
        env_.port_out(0x15D, static_cast<std::uint8_t>(devices[i]));
        env_.port_out(0x15C, 0x30);
        if (env_.port_in(0x15D, &v) == 0) put_int(si, at[i], bit_state(v, 0));
      }
    } else if (method == 5) {
      const int bits[3] = {1, 2, 0};
      const unsigned at[3] = {sinfo::kSerialA, sinfo::kSerialB, sinfo::kParallel};
      for (int i = 0; i < 3; ++i) {
        std::uint8_t v = 0, w = 0;
        if (env_.port_in(0x398, &v) != 0) continue;
        env_.port_out(0x398, static_cast<std::uint8_t>(v & 0x80));
        if (env_.port_in(0x399, &w) == 0) put_int(si, at[i], bit_state(w, bits[i]));
      }
    }
    if (method == 5 || method == 6) {
      std::uint8_t v;
      if (env_.read_cmos(0x29, &v) == 0) put_int(si, sinfo::kFloppy, bit_state(v, 4));
      // The fixed disk: the system board's first readable EISA function
      // tells whether it is the disk controller.
      std::uint8_t config[12];
      if (read_eisa_slot(0, config) == 0) {
        for (int f = 0; f < config[6]; ++f) {
          std::uint8_t record[kEisaRecordSize];
          if (read_eisa_function(0, f, record) != 0) continue;
          put_int(si, sinfo::kFixedDisk,
                  decode_eisa_function(record).type_text.rfind("MSD,DSKCTL;CTL", 0) == 0 ? 3 : 2);
          break;
        }
      }
    } else if (method != 0) {
      std::uint8_t base = 0, v = 0, last = 0;
      env_.port_in(0xC94, &base);
      base &= 0xF0;
      auto select = [&](std::uint8_t value) {
        last = value;
        return env_.port_out(0xC94, value) == 0;
      };
      auto read = [&](int port, std::uint8_t* out) {
        if (env_.port_in(port, out) != 0) return false;
        last = *out;
        return true;
      };
      if (select(static_cast<std::uint8_t>(method == 1 ? base | 1 : base)) && read(0xC9B, &v))
        put_int(si, sinfo::kSerialA, bit_state(v, 0));
      if (method == 1 || method == 2) {
        std::uint8_t w;
        if (read(0xDC94, &w) && w != 0xFF) {
          const auto value = static_cast<std::uint8_t>((w & 0xF0) | (method == 1 ? 1 : 0));
          if (env_.port_out(0xDC94, value) == 0 && read(0xDC9B, &v)) put_int(si, sinfo::kSerialB, bit_state(v, 0));
        }
      } else if (select(static_cast<std::uint8_t>(base | 1)) && read(0xC9B, &v) && v != 2) {
        put_int(si, sinfo::kSerialB, bit_state(v, 0));
      }
      if (select(static_cast<std::uint8_t>(base | 2)) && read(0xC9B, &v)) put_int(si, sinfo::kParallel, bit_state(v, 0));
      std::uint8_t control = 0;
      if (select(static_cast<std::uint8_t>(base | 3)) && read(0xC9A, &control)) {
        if (!(control & 1) && read(0xC98, &v)) put_int(si, sinfo::kFloppy, bit_state(v, 0));
        if (!(control & 2) || method == 1 || method == 2) {
          if (read(0xC99, &v)) put_int(si, sinfo::kFixedDisk, bit_state(v, 0));
        } else {
          put_int(si, sinfo::kFixedDisk, bit_state(last, 0));
        }
      }
    }
  }
  // USB ports.
  if (auto bios = smbios_.present() ? smbios_.find(0, 0) : std::nullopt) {
    if (smbios_.u8(*bios, 18) & 0x02) {
      int number = 1;
      for (int n = 0; auto s8 = smbios_.find(8, n); ++n) {
        if (smbios_.u8(*s8, 8) != 0x10) continue;
        const Item items[] = {{"vqxSeUSBPortIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
                              {"vqxSeUSBPortType", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr}};
        if (obj_t* obj = row(name2("usbPort", number), 8, items, 2)) {
          put_int(obj->data(), 0, number);
          put_int(obj->data(), 4, 2);
          log_data(obj);
        }
        ++number;
      }
    }
  }
  return 0;
}

// ------------------------------------------------------------ ports and drives

int Agent::add_port(bool serial, int number, int address) {
  int& counter = serial ? serial_count_ : parallel_count_;
  const char* kind = serial ? "serial" : "parallel";
  const Item items[] = {
      {serial ? "vqxSeSerialPortIndex" : "vqxSeParallelPortIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
      {serial ? "vqxSeSerialPortAddr" : "vqxSeParallelPortAddr", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
      {serial ? "vqxSeSerialPortDesc" : "vqxSeParallelPortDesc", 256, ITEM_STRING, ACCESS_RD, 8, nullptr},
  };
  obj_t* obj = row(name2(kind, counter), 264, items, 3);
  if (obj == nullptr) return -1;
  char text[64];
  std::snprintf(text, sizeof text, serial ? "COM%d (Address 0x%X)" : "LPT%d (Address 0x%X)", number, address);
  put_int(obj->data(), 0, counter);
  put_int(obj->data(), 4, address);
  put_text(obj->data(), 8, 256, text);
  ++counter;
  return log_data(obj);
}

int Agent::ports_step() {
  std::uint8_t bda[257];
  if (get_mem(0x400, sizeof bda, bda) != 0) return -1;
  for (int i = 0; i < 3; ++i)
    if (const int a = le16(bda + 8 + 2 * i); a != 0 && add_port(false, i + 1, a) != 0) return -1;
  if (add_port(true, 1, le16(bda)) != 0) return -1;
  for (int i = 1; i < 4; ++i)
    if (const int a = le16(bda + 2 * i); a != 0 && add_port(true, i + 1, a) != 0) return -1;
  return 0;
}

int Agent::diskette_step() {
  std::uint8_t b;
  if (env_.read_cmos(0x10, &b) != 0) return -1;
  for (const int nibble : {b >> 4, b & 0x0F}) {
    if (nibble == 0) continue;
    const Item items[] = {{"vqxSeFloppyDiskIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
                          {"vqxSeFloppyDiskType", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr}};
    obj_t* obj = row(name2("floppyDisk", diskette_count_), 8, items, 2);
    if (obj == nullptr) return -1;
    put_int(obj->data(), 0, diskette_count_);
    put_int(obj->data(), 4, nibble + 1);
    ++diskette_count_;
    log_data(obj);
  }
  return 0;
}

int Agent::fixed_disk_step() {
  const auto types = fixed_disk_types([this](int i, std::uint8_t* out) { return env_.read_cmos(i, out) == 0; });
  if (!types) return -1;
  for (int r = 0; r < 4; ++r) {
    const int t = (*types)[r];
    if (t == 0) continue;
    std::uint8_t entry[16];
    if (get_mem(0xFE3F1 + 16ul * static_cast<unsigned>(t), sizeof entry, entry) != 0) return -1;
    const int cylinders = le16(entry), heads = entry[2], sectors = entry[14];
    const int capacity = fixed_disk_capacity_mb(cylinders, heads, sectors);
    if (capacity == 0) return -1;
    const Item items[] = {
        {"vqxSeFixedDiskIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSeFixedDiskType", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSeFixedDiskCyls", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
        {"vqxSeFixedDiskHeads", 4, ITEM_SIGNED, ACCESS_RD, 12, nullptr},
        {"vqxSeFixedDiskSectors", 4, ITEM_SIGNED, ACCESS_RD, 16, nullptr},
        {"vqxSeFixedDiskCapacity", 4, ITEM_SIGNED, ACCESS_RD, 20, nullptr},
    };
    obj_t* obj = row(name2("fixedDisk", r), 24, items, 6);
    if (obj == nullptr) return -1;
    const std::int32_t values[6] = {r, t, cylinders, heads, sectors, capacity};
    std::memcpy(obj->data(), values, sizeof values);
    log_data(obj);
  }
  return 0;
}

int Agent::micropatch_step() {
  std::vector<std::uint8_t> records;
  if (auto s = smbios_.present() ? smbios_.find(199, 0) : std::nullopt) {
    const auto& t = smbios_.table();
    if (s->length > 4 && s->offset + s->length <= t.size())
      records.assign(t.begin() + static_cast<long>(s->offset) + 4, t.begin() + static_cast<long>(s->offset + s->length));
  } else {
    std::uint8_t buffer[255];
    unsigned size = sizeof buffer;
    if (rom_record_first(18, buffer, &size) != 0) return 0;
    records.assign(buffer, buffer + std::min<unsigned>(size, sizeof buffer));
  }
  const auto patches = micro_patches(records.data(), records.size());
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const Item items[] = {
        {"vqxSiProcMicroPatchIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSiProcMicroPatchId", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSiProcMicroPatchDate", 7, ITEM_RAW, ACCESS_RD, 8, nullptr},
        {"vqxSiProcMicroPatchFamily", 3, ITEM_RAW, ACCESS_RD, 15, nullptr},
    };
    obj_t* obj = row(name2("cpumicropatch", static_cast<int>(i)), 18, items, 4);
    if (obj == nullptr) return -1;
    char* d = obj->data();
    put_int(d, 0, patches[i].index);
    put_int(d, 4, patches[i].id);
    std::memcpy(d + 8, patches[i].date.data(), 7);
    std::memcpy(d + 15, patches[i].family.data(), 3);
    if (log_data(obj) != 0) return -1;
  }
  return 0;
}

// ------------------------------------------------------------ processors

bool Agent::rom_node_ok() {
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

int Agent::mca_threshold() {
  const int fd = torvex::dev_open(VQXHEALTH_KMCA, O_RDONLY);
  if (fd < 0) return 1;
  const int pause_ms = env_int("TORVEX_STDEQ_MCA_RETRY_MS", 3000);
  std::uint32_t answer = 0;
  bool ok = false;
  for (int attempt = 0; attempt < 101 && !ok; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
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

int Agent::rom_table_cpus(const std::uint8_t* table, std::size_t length) {
  if (!rom_node_ok()) return -1;
  std::uint8_t steppings[33] = {};
  int step_length = sizeof steppings;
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
    auto from = [&](int source, int level) {
      const RomCpuRecord& s = records[static_cast<std::size_t>(source)];
      const int flags = level == 2 ? s.l2_flags : s.l3_flags;
      build_cache(n, level, (level == 2 ? s.l2_size : s.l3_size) * 64, level == 2 ? s.l2_speed : s.l3_speed, 1,
                  ((flags >> 2) & 7) + 2);
    };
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

int Agent::cache_step(int unit) {
  std::uint8_t rec[21];
  unsigned size = sizeof rec;
  if (rom_record_first(6, rec, &size) == 0) {
    if (rec[2] & 0x02) {
      const bool known = rec[2] & 0x01;
      build_cache(unit, 2, known ? rec[3] * 16 : 0, known ? rec[4] : 0, 1, 1);
    }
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
    const int board = (bx >> 4) & 0xFFF;
    if (board == 0x001 || board == 0x003) build_cache(unit, 2, (bx & 0x08) ? 64 : 0, 0, 1, 1);
    return 0;
  }
  const auto units = board_cache_units(sinfo_values_ ? get_int(sinfo_values_, sinfo::kSystemId) : 0);
  if (!units || *units == 0) return 0;
  return build_cache(unit, 2, *units * 64, 0, 1, 1);
}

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
    bool all_ok = true;
    for (std::size_t i = 0; i < count; ++i) all_ok = all_ok && s->evaluated_status[i] == 2;
    set_misc_condition(all_ok ? 2 : 3);
  }
  return 0;
}

// ------------------------------------------------------------ memory

int Agent::memory_step() {
  // misc's memory sizes: configuration memory's base size, /proc/meminfo's total.
  if (obj_t* m = misc_made_ ? find("misc") : nullptr) {
    std::uint8_t lo, hi;
    const int base = env_.read_cmos(0x15, &lo) == 0 && env_.read_cmos(0x16, &hi) == 0 ? lo | (hi << 8) : 0;
    if (const auto text = torvex::read_system_file("/proc/meminfo", 1 << 16))
      if (const auto kb = meminfo_total_kb(*text)) total_memory_kb_ = *kb;
    put_int(m->data(), misc::kBaseMem, base);
    put_int(m->data(), misc::kTotalMem, static_cast<std::int32_t>(std::min<long long>(total_memory_kb_, INT32_MAX)));
    log_data(m);
  }
  if (smbios_.present()) {
    std::vector<SmbiosModule> modules;
    if (smbios_.memory_modules(modules)) {
      for (const auto& mod : modules) add_module(mod);
      return 0;
    }
  }
  // The ROM's memory records.
  if (rom_memory_modules()) return 0;
  // EISA machines: the system board's own memory map.
  if (not_eisa_ == 0) board_memory_modules();
  return 0;
}

bool Agent::rom_memory_modules() {
  std::uint8_t type6[21];
  unsigned size6 = sizeof type6;
  const bool have6 = rom_record_first(6, type6, &size6) == 0 && size6 != 0;
  if (rom_table_absent() != 0) return false;
  const int fixed_mb = have6 && size6 >= 8 ? le16(type6 + 6) : 0;
  obj_t* cpu0 = find("cpu.0");
  const int processor_slot = cpu0 != nullptr ? get_int(cpu0->data(), kCpuSlot) : 0;
  if (have6) {
    std::vector<std::vector<std::uint8_t>> records;
    for (int n = 0;; ++n) {
      std::vector<std::uint8_t> r(224);
      unsigned size = static_cast<unsigned>(r.size());
      if (rom_record(129, n, r.data(), &size) != 0) break;
      r.resize(std::min<std::size_t>(size, r.size()));
      records.push_back(std::move(r));
    }
    if (!records.empty()) {
      for (const auto& mod : modules_type129(records, processor_slot, fixed_mb)) add_module(mod);
      return true;
    }
    std::uint8_t type8[144];
    unsigned size8 = sizeof type8;
    if (cpu0 != nullptr && rom_record_first(8, type8, &size8) == 0 && size8 != 0) {
      for (const auto& mod : modules_type8(type8, std::min<unsigned>(size8, sizeof type8), processor_slot, fixed_mb))
        add_module(mod);
      return true;
    }
  }
  return false;
}

int Agent::request_slot_scan_chain() {
  std::uint8_t v;
  if (env_.port_in(0xC64, &v) != 0 || env_.port_out(0xC64, static_cast<std::uint8_t>(v | 1)) != 0) {
    log("request_slot_scan_chain: failed\n");
    return -1;
  }
  return 0;
}

std::optional<std::uint32_t> Agent::ebda_map(unsigned offset) {
  std::uint8_t seg[2], d[4];
  if (get_mem(0x40E, 2, seg) != 0) return std::nullopt;
  if (get_mem((static_cast<unsigned long>(le16(seg)) << 4) + offset, 4, d) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(d[0] | d[1] << 8 | d[2] << 16) | static_cast<std::uint32_t>(d[3]) << 24;
}

std::optional<int> Agent::slot_board_product(int slot) {
  obj_t* s = find("slot." + std::to_string(slot));
  if (s == nullptr) return std::nullopt;
  const char* id = s->data() + 16;
  return eisa_id_product(std::string_view(id, strnlen(id, 8)));
}

int Agent::board_memory_modules() {
  const int system_id = sinfo_values_ != nullptr ? get_int(sinfo_values_, sinfo::kSystemId) : 0;
  const ChainByte chain = [this]() -> std::optional<std::uint8_t> {
    std::uint8_t b;
    if (env_.port_in(0xC63, &b) != 0) return std::nullopt;
    return b;
  };
  BoardModules found;
  int r = 0;
  auto from_chain = [&](auto&& decode) {
    if (request_slot_scan_chain() != 0) return -1;
    std::string message;
    const int rc = decode(message);
    if (!message.empty()) log("%s", message.c_str());
    return rc;
  };
  auto from_ebda = [&](unsigned offset, auto&& decode) {
    const auto d = ebda_map(offset);
    if (!d) return -1;
    found.modules = decode(*d);
    return 0;
  };
  auto expansion = [&](int physical) {
    const int slot = eisa_position(physical);
    const bool four = slot_board_product(slot) == 0xFA1D;
    const auto d = ebda_map(0x9C);
    if (!d || request_slot_scan_chain() != 0) return -1;
    std::uint8_t bytes[6];
    for (auto& b : bytes) {
      const auto v = chain();
      if (!v) return -1;
      b = *v;
    }
    found.modules = modules_ebda_expansion(slot, four, *d, bytes[1], bytes[5]);
    return 0;
  };
  switch (board_memory_decoder(system_id)) {
    case BoardMemory::none: break;
    case BoardMemory::vantrel:
      r = from_chain([&](std::string& m) { return GetVantrelMemoryModules(chain, found, m); });
      break;
    case BoardMemory::ostrak_l:
      r = from_chain([&](std::string& m) { return GetOstrakLMemoryModules(chain, found, m); });
      break;
    case BoardMemory::board9_scan:
      r = from_chain([&](std::string&) { return modules_board9_scan(chain, found); });
      break;
    case BoardMemory::slot9_board: {
      const auto product = slot_board_product(9);
      r = product && *product != 0 ? from_ebda(0x9C, [](std::uint32_t d) { return modules_ebda_banks(9, 8, true, d); })
                                   : -1;
      break;
    }
    case BoardMemory::ebda_pairs: r = from_ebda(0x9C, modules_ebda_pairs); break;
    case BoardMemory::ebda_uniform:
      r = from_ebda(0xA4, [](std::uint32_t d) { return modules_ebda_uniform(0, d); });
      break;
    case BoardMemory::ebda_banks:
      r = from_ebda(0x9C, [](std::uint32_t d) { return modules_ebda_banks(0, 4, false, d); });
      break;
    case BoardMemory::expansion_slot9: r = expansion(9); break;
    case BoardMemory::expansion_slot13: r = expansion(13); break;
  }
  // Whatever a decoder found before it failed stays.
  for (const auto& mod : found.modules) add_module(mod);
  return r;
}


// ------------------------------------------------------------ PCI BIOS

namespace {

bool read_at(int fd, std::uint64_t at, void* buf, std::size_t n) {
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(-1)) return false;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = torvex::dev_read(fd, static_cast<char*>(buf) + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Finds the PCI BIOS's entry: the BIOS32 directory in E0000h-FFFFFh, its
// "$PCI" service, the service present. Its code is read (so a missing or
// cut image is noticed) but never run: calls go to the BIOS node by address.
// 0 after logging the step that failed, each line with the caller's prefix.
PciBiosEntry pci_bios_entry(const char* who) {
  auto fail = [who](const char* what) {
    agentlog_fprintf(stderr, "%s: %s", who, what);
    return PciBiosEntry{0};
  };
  const int fd = torvex::dev_open("/dev/mem", O_RDONLY);
  if (fd < 0) return fail("Could not open /dev/mem.\n");
  struct Closer {
    int fd;
    ~Closer() { torvex::dev_close(fd); }
  } closer{fd};
  const char* header = PCIBiosDetect(fd, 0xE0000, 8192, "PCIBiosDetect: Could not seek to memory address %x !\n", 0xE0000);
  if (header == nullptr) return fail("PCI Bios 32 support is not present.\n");
  std::uint32_t directory;
  std::memcpy(&directory, header + 4, 4);
  std::vector<char> code(8192);
  if (::lseek(fd, directory, SEEK_SET) == static_cast<off_t>(-1)) return fail("Could not access PCI Bios 32 service.\n");
  if (!read_at(fd, directory, code.data(), code.size())) return fail("Could not read PCI Bios 32 code.\n");
  unsigned int service[3];
  if (PCIBiosMap(directory, service) != 1) return fail("Could not access PCI Bios 32 service.\n");
  std::vector<char> service_code(std::max(service[2], 1u));
  if (::lseek(fd, service[0], SEEK_SET) == static_cast<off_t>(-1))
    return fail("Could not access PCI Bios 32 specific service.\n");
  if (!read_at(fd, service[0], service_code.data(), service[2]))
    return fail("Could not read PCI Bios 32 specific service code.\n");
  const PciBiosEntry entry = static_cast<PciBiosEntry>(service[0]) + service[1];
  PciBiosRegs regs{};
  if (PCIBiosPresent(entry, &regs) != 0) return fail("PCI Bios 32 service is not present.\n");
  return entry;
}

}  // namespace

int pci_config_through_bios(int bus, int device, int function, PciHeader& out) {
  out.fill(0xFF);
  const PciBiosEntry entry = pci_bios_entry("getRawPciCfg");
  if (entry == 0) return 1;
  const auto where = static_cast<std::uint32_t>((bus & 0xFF) << 8 | ((device & 0x1F) << 3) | (function & 7));
  PciBiosRegs r{};
  r.eax = torvex::bios::kReadConfigWord;
  r.ebx = where;
  r.edi = 0;
  if (pci_bios_call(&r, entry) != 0) {
    agentlog_fprintf(stderr, "getRawPciCfg: failed to read bus %d, device %d, function %d, register %d.\n", bus,
                     device, function, 0);
    return 1;
  }
  if ((r.ecx & 0xFFFF) == 0xFFFF) return 1;
  for (int i = 0; i < 16; ++i) {
    PciBiosRegs d{};
    d.eax = torvex::bios::kReadConfigDword;
    d.ebx = where;
    d.edi = static_cast<std::uint32_t>(i * 4);
    if (pci_bios_call(&d, entry) != 0) {
      agentlog_fprintf(stderr, "getRawPciCfg: failed to read bus %d, device %d, function %d, register %d.\n", bus,
                       device, function, i);
      return 1;
    }
    const auto v = static_cast<std::uint32_t>(d.ecx);
    std::memcpy(out.data() + 4 * i, &v, 4);
  }
  return 0;
}

std::optional<std::vector<std::uint8_t>> pci_routing_through_bios() {
  const PciBiosEntry entry = pci_bios_entry("getIRQRoutingTbl");
  if (entry == 0) return std::nullopt;
  // The number of entries first, then the entries.
  PciBiosRegs regs{};
  std::vector<std::uint8_t> table(16);
  const int size = PCIBiosIRQRouteInfo(entry, table.data(), 0, &regs);
  if (size <= 0) return std::nullopt;
  table.assign(static_cast<std::size_t>(size / 16 * 16), 0);
  if (table.empty()) return std::nullopt;
  PciBiosRegs fill{};
  if (PCIBiosIRQRouteInfo(entry, table.data(), static_cast<int>(table.size()), &fill) != size) return std::nullopt;
  return table;
}

// ------------------------------------------------------------ PCI objects

int Agent::pci_step() {
  if (pci_done_) return 0;
  pci_done_ = true;
  // The slot list: the BIOS's routing entries, else the system board's
  // built-in positions on an EISA machine.
  std::vector<PciSlot> slots;
  if (auto table = env_.pci_routing(); table && !table->empty()) {
    slots = routing_slots(table->data(), table->size() / 16);
  } else if (not_eisa_ == 0) {
    const int fd = torvex::dev_open(VQXHEALTH_KROM, O_RDWR);
    std::uint8_t record[320] = {};
    all_reg_t regs;
    clear_all_regs(&regs);
    if (fd >= 0 && read_function_config(0, 0, record, &regs, fd, true) == 0) {
      std::uint32_t id;
      std::memcpy(&id, record, 4);
      slots = builtin_board_slots(id);
    }
    if (fd >= 0) torvex::dev_close(fd);
    const auto mapped = eisa_pci_slot_map();
    slots.insert(slots.end(), mapped.begin(), mapped.end());
  }
  std::vector<PciRecord> records;
  const int result = scan_pci_functions(slots, env_.pci_config, &records);
  std::fill(std::begin(slot_occupied_), std::end(slot_occupied_), false);
  any_slot_occupied_ = false;
  for (const auto& r : records) {
    if (r.slot == 0) continue;
    if (r.slot >= 1 && r.slot <= 16) slot_occupied_[r.slot] = true;
    any_slot_occupied_ = true;
  }
  if (result == 2) return 0;
  if (result != 0) return -1;

  std::vector<std::pair<PciRecord, PciDescription>> ordered;
  for (const auto& r : records) {
    ordered.emplace_back(r, describe_pci(r, boardids_));
    segment_.add_bus(r.bus);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.bus, a.first.device) < std::tie(b.first.bus, b.first.device);
  });
  for (const auto& [r, d] : ordered) {
    const std::string slot_name = name3("pcislot", r.bus, r.device);
    if (find(slot_name) == nullptr) {
      const Item items[] = {
          {"vqxSePciSlotBusNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
          {"vqxSePciSlotDeviceNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
          {"vqxSePciPhysSlot", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
          {"vqxSePciSlotSubSystemID", 7, ITEM_RAW, ACCESS_RD, 12, nullptr},
          {"vqxSePciSlotBoardName", 256, ITEM_STRING, ACCESS_RD, 19, nullptr},
          {"vqxSePciSlotWidth", 4, ITEM_SIGNED, ACCESS_RD, 275, nullptr},
          {"vqxSePciSlotSpeed", 4, ITEM_SIGNED, ACCESS_RD, 279, nullptr},
          {"vqxSePciSlotExtendedInfo", 4, ITEM_SIGNED, ACCESS_RD, 283, nullptr},
          {"vqxSePciSlotType", 4, ITEM_SIGNED, ACCESS_RD, 287, nullptr},
          {"vqxSePciSlotCurrentMode", 4, ITEM_SIGNED, ACCESS_RD, 291, nullptr},
          {"vqxSePciMaxSlotSpeed", 4, ITEM_SIGNED, ACCESS_RD, 295, nullptr},
          {"vqxSePciXMaxSlotSpeed", 4, ITEM_SIGNED, ACCESS_RD, 299, nullptr},
          {"vqxSePciCurrentSlotSpeed", 4, ITEM_SIGNED, ACCESS_RD, 303, nullptr},
      };
      obj_t* obj = row(slot_name, 307, items, 13);
      if (obj == nullptr) return -1;
      char* o = obj->data();
      put_int(o, 0, r.bus);
      put_int(o, 4, r.device);
      put_int(o, 8, r.slot);
      std::memcpy(o + 12, d.subsystem_id.data(), 7);
      put_text(o, 19, 256, d.name.substr(0, 255));
      int width = 2, speed = 2, type = 0, extended = 0, max_speed = 0, pcix_speed = 0;
      if (smbios_.present()) {
        type = 2;
        if (auto s9 = smbios_.pci_slot(static_cast<std::uint8_t>(r.slot))) {
          const int bus_width = smbios_.u8(*s9, 6), slot_type = smbios_.u8(*s9, 5);
          width = bus_width == 0x05 ? 3 : bus_width == 0x06 ? 4 : 1;
          speed = slot_type == 0x06 ? 3 : slot_type == 0x0E ? 4 : 1;
          type = slot_type == 0x12 ? 5 : slot_type == 0x0E ? 4 : slot_type == 0x06 ? 3 : 1;
        }
        if (auto s192 = smbios_.oem_slot(static_cast<std::uint8_t>(r.slot))) {
          extended = static_cast<std::int32_t>(smbios_.u16(*s192, 6) | (smbios_.u16(*s192, 8) << 16));
          if (s192->length > 11) max_speed = smbios_.u16(*s192, 0x0A);
          if (s192->length > 13)
            pcix_speed = smbios_.u16(*s192, 0x0C);
          else if (type != 5)
            pcix_speed = 0xFFFF;
        }
      }
      put_int(o, 275, width);
      put_int(o, 279, speed);
      put_int(o, 283, extended);
      put_int(o, 287, type);
      put_int(o, 291, smbios_.present() ? 2 : 0);
      put_int(o, 295, max_speed);
      put_int(o, 299, pcix_speed);
      put_int(o, 303, 0);
      if (log_data(obj) != 0) return -1;
    }
    if (!r.header) continue;
    const Item fitems[] = {
        {"vqxSePciFunctBusNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
        {"vqxSePciFunctDeviceNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
        {"vqxSePciFunctIndex", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
        {"vqxSePciFunctClassCode", 4, ITEM_RAW, ACCESS_RD, 12, nullptr},
        {"vqxSePciFunctClassDescription", 81, ITEM_STRING, ACCESS_RD, 16, nullptr},
        {"vqxSePciFunctDeviceID", 4, ITEM_SIGNED, ACCESS_RD, 97, nullptr},
        {"vqxSePciFunctVendorID", 4, ITEM_SIGNED, ACCESS_RD, 101, nullptr},
        {"vqxSePciFunctRevID", 4, ITEM_SIGNED, ACCESS_RD, 105, nullptr},
        {"vqxSePciFunctIntLine", 4, ITEM_SIGNED, ACCESS_RD, 109, nullptr},
        {"vqxSePciFunctDevStatus", 4, ITEM_SIGNED, ACCESS_RD, 113, nullptr},
    };
    obj_t* f = row("pcifunc." + std::to_string(r.bus) + "." + std::to_string(r.device) + "." +
                       std::to_string(r.function),
                   117, fitems, 10);
    if (f == nullptr) return -1;
    char* o = f->data();
    put_int(o, 0, r.bus);
    put_int(o, 4, r.device);
    put_int(o, 8, r.function);
    std::memcpy(o + 12, d.class_code.data(), 4);
    put_text(o, 16, 81, d.class_description);
    put_int(o, 97, d.device_id);
    put_int(o, 101, d.vendor_id);
    put_int(o, 105, d.revision);
    put_int(o, 109, d.int_line);
    put_int(o, 113, d.status);
    if (log_data(f) != 0) return -1;
    for (std::size_t i = 0; i < d.ranges.size(); ++i) {
      const Item mitems[] = {
          {"vqxSePciMemoryBusNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 0, nullptr},
          {"vqxSePciMemoryDeviceNumberIndex", 4, ITEM_SIGNED, ACCESS_RD, 4, nullptr},
          {"vqxSePciMemoryFunctionIndex", 4, ITEM_SIGNED, ACCESS_RD, 8, nullptr},
          {"vqxSePciMemoryIndex", 4, ITEM_SIGNED, ACCESS_RD, 12, nullptr},
          {"vqxSePciMemoryBaseAddr", 4, ITEM_SIGNED, ACCESS_RD, 16, nullptr},
          {"vqxSePciMemoryType", 4, ITEM_SIGNED, ACCESS_RD, 20, nullptr},
          {"vqxSePciMemorySize", 4, ITEM_SIGNED, ACCESS_RD, 24, nullptr},
      };
      obj_t* m = row("pcimem." + std::to_string(r.bus) + "." + std::to_string(r.device) + "." +
                         std::to_string(r.function) + "." + std::to_string(i),
                     28, mitems, 7);
      if (m == nullptr) return -1;
      const std::int32_t values[7] = {r.bus, r.device, r.function, static_cast<std::int32_t>(i),
                                      static_cast<std::int32_t>(d.ranges[i].base), d.ranges[i].type, 0};
      std::memcpy(m->data(), values, sizeof values);
      if (log_data(m) != 0) return -1;
    }
  }
  return 0;
}

// ------------------------------------------------------------ server system id

int Agent::server_id_step() {
  char* si = sinfo_values_;
  if (si == nullptr || si[sinfo::kServerSystemId] != '\0') return 0;
  std::string id;
  if (not_eisa_ == 0) {  // the system board's EISA id from the EISA pass
    put_text(si, sinfo::kServerSystemId, 9, eisa_system_board_.substr(0, 8));
    return 0;
  }
  std::uint8_t hi, lo;
  if (env_.port_in(0xC82, &hi) == 0 && env_.port_in(0xC83, &lo) == 0) {
    const int v = hi << 8 | lo;
    if (v != 0 && v != 0xFFFF) {
      char text[16];
      std::snprintf(text, sizeof text, "VQX%04X", v);
      id = text;
    }
  }
  if (id.empty() && smbios_.present()) {
    if (auto s = smbios_.find(195, 0)) {
      std::string text = smbios_.string_at(*s, 4).value_or("").substr(0, 20);
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::size_t at = text.find("0E11");
      if (at != std::string::npos) id = "VQX" + text.substr(at + 4, 4);
    }
  }
  if (id.empty() && maker_machine_) {
    std::uint16_t word;
    if (find_board_marker([this](std::uint32_t a, std::size_t n, std::uint8_t* out) { return phys(a, n, out); }, &word)) {
      char text[16];
      std::snprintf(text, sizeof text, "VQX%04x", static_cast<unsigned>(((word & 0xFF) << 8) | (word >> 8)));
      id = text;
    }
  }
  put_text(si, sinfo::kServerSystemId, 9, id);
  return 0;
}

}  // namespace zagstdeqd
