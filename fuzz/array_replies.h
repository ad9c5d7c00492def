// The answer stream of fuzz_array_passes: where the reply of an array-driver
// request lies in the caller's memory, and how one answer is coded in the
// input (also written by fuzz_seedgen, which records the simulated
// controllers' answers).
//
// Input: one flags byte (bit 0 the older driver loaded, bit 1 kdxis loaded,
// bits 2-3 / 4-5 how many c<n>d0 nodes of each open, bit 6 /proc/vqxpci
// present), then one entry per call, in call order:
//   a driver request: status (bit 0 the command fails, bit 1 the ioctl
//     fails), a patch count n, then n patches {offset low, offset high,
//     byte} over an all-zero reply;
//   a PCI BIOS slot lookup: one byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/array/array_ioctl.h"
#include "platform/array/bmic.h"

namespace torvex::fuzz {

struct ReplyArea {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

inline ReplyArea array_reply_area(unsigned long request, void* arg) {
  auto* b = static_cast<std::uint8_t*>(arg);
  if (request == QDXPASSTHRU) {
    auto* r = static_cast<qdx_request_t*>(arg);
    if (r->cmd == bmic::kScsiPassThrough) return {reinterpret_cast<std::uint8_t*>(r->sg[0].addr), r->sg[0].size};
    return {b + offsetof(qdx_request_t, cmd_data), bmic::transfer_length(r->cmd)};
  }
  if (request == KDXIS_PASSTHRU) {
    auto* r = static_cast<IOCTL_Command_struct*>(arg);
    return {reinterpret_cast<std::uint8_t*>(r->buf), r->buf_size};
  }
  if (request == QDXGETPCIINFO || request == KDXIS_GETPCIINFO) return {b, sizeof(array_pci_info_t)};
  if (request == QDXDRIVERVERSION || request == KDXIS_GETDRIVVER) return {b, 4};
  return {};
}

// The status of a request as the driver left it: bit 0 command failed.
inline int array_command_failed(unsigned long request, const void* arg) {
  if (request == QDXPASSTHRU) return static_cast<const qdx_request_t*>(arg)->result != 0;
  if (request == KDXIS_PASSTHRU) return static_cast<const IOCTL_Command_struct*>(arg)->cmd_status != 0;
  return 0;
}
inline void array_set_command_failed(unsigned long request, void* arg, bool failed) {
  if (request == QDXPASSTHRU) static_cast<qdx_request_t*>(arg)->result = failed ? 1 : 0;
  if (request == KDXIS_PASSTHRU) static_cast<IOCTL_Command_struct*>(arg)->cmd_status = failed ? 1 : 0;
}

inline void encode_array_answer(std::vector<std::uint8_t>& out, int status, const std::uint8_t* reply,
                                std::size_t n) {
  out.push_back(static_cast<std::uint8_t>(status));
  const std::size_t count_at = out.size();
  out.push_back(0);
  int count = 0;
  for (std::size_t i = 0; i < n && i < 0x10000 && count < 255; ++i) {
    if (reply[i] == 0) continue;
    out.push_back(static_cast<std::uint8_t>(i));
    out.push_back(static_cast<std::uint8_t>(i >> 8));
    out.push_back(reply[i]);
    ++count;
  }
  out[count_at] = static_cast<std::uint8_t>(count);
}

}  // namespace torvex::fuzz
