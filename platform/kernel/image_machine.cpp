/*
 * Answers a kernel's hardware requests from a byte vector and optional callbacks: memory requests
 * are bounds-checked against the vector, while port and ROM calls go to their callback or get a
 * fixed answer when it is unset.
 */
#include "platform/kernel/image_machine.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace torvex::kernel {

void ImageMachine::put(std::uint64_t phys, const void* bytes, std::size_t n) {
  // Subtracting, instead of testing phys + n, keeps a huge phys from wrapping past the check; a
  // block that does not fit is dropped whole.
  if (phys > memory.size() || n > memory.size() - phys) return;
  std::memcpy(memory.data() + phys, bytes, n);
}

std::uint32_t ImageMachine::port_in(unsigned, std::uint16_t port, int width) {
  if (in) return in(port, width);
  return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFFu;
}

void ImageMachine::port_out(unsigned, std::uint16_t port, int width, std::uint32_t value) {
  if (out) out(port, width, value);
}

hw::RegionKind ImageMachine::region(std::uint64_t phys, std::uint64_t length) {
  return length != 0 && phys <= memory.size() && length <= memory.size() - phys ? hw::kMemory : hw::kNoRegion;
}

const std::uint8_t* ImageMachine::map_memory(std::uint64_t phys, std::size_t length) {
  if (region(phys, length) != hw::kMemory) return nullptr;
  return memory.data() + phys;
}

bool ImageMachine::next_event(hw::Event&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return false;
}

int ImageMachine::rom_call(std::uint64_t entry, bios::Regs& regs, std::uint32_t edi_size, std::uint32_t esi_size) {
  if (!rom) return -ENOENT;
  return rom(entry, regs, edi_size, esi_size);
}

}  // namespace torvex::kernel
