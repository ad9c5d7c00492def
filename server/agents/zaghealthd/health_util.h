// Bus utilisation of the health agent: the EISA bus (`sysutil`, a minute
// value and its 5-, 30- and 60-minute averages with the server's lifetime)
// and each PCI bus (`sysutilpci.<n>`), from the controller's sample blocks on
// kcsm. The arithmetic is pure, so tests and fuzzers hand in blocks; the
// module takes its clock and its PCI bus list from hooks a test can replace.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "framework/obj.h"

namespace zaghealthd {

class HealthAgent;

namespace util {

inline constexpr std::size_t kEisaBlock = 496;
inline constexpr std::size_t kPciMaxBlock = 10240;

// The minute value of an EISA sample block in percent; false when the block
// is not used (its count is not 60) or its A sum is 0 or less.
bool eisa_minute(const std::uint8_t* block, std::size_t size, int* value);

// The newest minute values, at most 60.
struct MinuteRing {
  std::array<int, 60> values{};
  int pos = 0, filled = 0;
  void push(int v);
  // (sum of the newest count values + count / 2) / count; -1 while fewer
  // than need values are there.
  int average(int count, int need) const;
};

// The PCI block's header words.
struct PciHeader {
  std::uint32_t interval = 0, scale = 0, buses = 0, samples = 0, current = 0;
};
PciHeader pci_header(const std::vector<std::uint8_t>& block);
// The length the block claims: 28 + 4 x buses x samples bytes.
std::uint64_t pci_length(const PciHeader& h);
// Utilisation of bus a over the last minute, 0 to 1; 0 with a log line when
// the interval is 0 or the current index lies past the samples. The caller
// makes sure the block holds its claimed length and a is below its buses.
double pci_bus_util(const std::vector<std::uint8_t>& block, std::uint32_t bus,
                    const std::function<void(const char*)>& log);
// A fraction as a percentage: truncated, 0 below 0, 100 above 100.
std::uint32_t percent(double fraction);

}  // namespace util

class UtilModule {
 public:
  explicit UtilModule(HealthAgent& agent);
  int eisa_util_poll();
  int pci_util_poll();
  // The first bus of the shared segment's list above `after`; -2 when none,
  // -1 when the segment is missing or its list is not valid.
  static int next_pci_bus(int after);
  // Replaces the bus list's source (tests).
  void set_bus_source(std::function<int(int)> next) { next_bus_ = std::move(next); }

 private:
  std::int64_t now() const;
  HealthAgent& agent_;
  std::function<int(int)> next_bus_;
  // EISA
  bool eisa_first_ = true;
  std::uint32_t eisa_supported_ = 0;
  std::int64_t start_ = 0, last_step_ = 0;
  util::MinuteRing ring_;
  // PCI
  bool pci_off_ = false, pci_first_ = true;
  std::uint32_t block_size_ = 0;
  std::size_t objects_ = 0;
  std::vector<std::array<double, 60>> rings_;
  int ring_pos_ = 0;
  std::int64_t last_compute_ = 0;
};

}  // namespace zaghealthd
