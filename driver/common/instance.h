// The driver's one instance record and its state bits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vqxasm {

struct AsmData;
struct RomInterfaces;
struct OsData;

// State bits of InstanceData::flags.
inline constexpr std::uint32_t kFlagOpenCounted = 0x001;  // character device registered
inline constexpr std::uint32_t kFlagRunning = 0x002;      // ordinary ioctls proceed
inline constexpr std::uint32_t kFlagTerminating = 0x004;
inline constexpr std::uint32_t kFlagPowerOff = 0x008;     // shutdown reason 135
inline constexpr std::uint32_t kFlagPowerSwitch = 0x010;  // shutdown reason 133
inline constexpr std::uint32_t kFlagAsrShutdown = 0x020;  // shutdown reason 244
inline constexpr std::uint32_t kFlagInNmi = 0x040;
inline constexpr std::uint32_t kFlagRestart = 0x080;
inline constexpr std::uint32_t kFlagAsicReady = 0x100;    // interrupts are serviced
// The lender ended without TERM (killed): its threads serve on until the
// next lender takes them over.
inline constexpr std::uint32_t kFlagLenderGone = 0x200;

// Option bits (from the kernel-thread information record).
inline constexpr std::uint32_t kOptDebug = 0x2;
inline constexpr std::uint32_t kOptTrace = 0x10000;
inline constexpr std::uint32_t kOptMcaIpi = 0x40000;

inline constexpr std::uint32_t kPciIdGen1 = 0x0E11A0F0;
inline constexpr std::uint32_t kPciIdGen2 = 0x0E11B203;
inline constexpr std::uint32_t kIrq13Marker = 255;  // an IRQ-13 system between request and gate hooking

struct InstanceData {
  std::atomic<std::uint32_t> flags{0};  // read without the queue lock by waiting ioctls
  std::uint32_t options = 0;
  std::uint32_t open_count = 0;
  std::uint32_t pci_id = 0;
  std::uint32_t reserved0 = 0;
  std::uint32_t irq = 0;
  std::uint32_t io_base = 0;
  std::uint32_t memory_base = 0;
  std::uint32_t io_length = 0;
  std::uint32_t gpi_pending_low = 0;
  std::uint32_t gpi_deferred_low = 0;
  std::uint32_t gpi_pending_high = 0;
  std::uint32_t gpi_deferred_high = 0;
  std::uint32_t request = 0;
  std::uint32_t deferred_request = 0;
  std::uint32_t polling_period = 0;
  std::uint32_t cpu_count = 0;
  std::int32_t local_offset = 0;
  std::uint32_t shutdown_delay = 0;
  std::uint32_t shutdown_reason = 0;
  std::uint32_t reserved1 = 0;
  std::uint32_t shutdown_pending = 0;
  AsmData* asm_data = nullptr;
  std::uint8_t* mca_memory = nullptr;
  std::uint8_t* smbios_copy = nullptr;
  std::uint32_t smbios_length = 0;
  RomInterfaces* rom = nullptr;
  OsData* os_data = nullptr;
  char asset_text1[30] = {};
  char asset_text2[45] = {};
  // The lender (queue lock): the open file its INFO came through, the loan
  // (counted up at each INFO accepted: a lent thread of an earlier loan
  // leaves its loop) and the lent threads inside the event and machine-check
  // loops.
  const void* lender = nullptr;
  std::uint32_t loan = 0;
  std::uint32_t lent_threads = 0;

  bool has(std::uint32_t bit) const { return (flags.load() & bit) != 0; }
  void set(std::uint32_t bit) { flags.fetch_or(bit); }
  void clear(std::uint32_t bit) { flags.fetch_and(~bit); }
};

// The common layer's pointer to the instance (set by kasmc_common_init).
extern InstanceData* pInstanceData;

}  // namespace vqxasm
