// A stand-in command-interface controller node for the fuzz targets of the
// fibre-channel array code: served in the fuzzing process, it answers every
// pass-through with the next piece of the input (SCSI status, command status,
// sense, a data length and the data) until the input is used up.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "platform/array/array_ioctl.h"
#include "platform/devseam/devserve.h"

namespace torvex::fuzz {

class KdxisStandIn : public devserve::NodeHandler {
 public:
  // The input the next commands are answered from.
  void script(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> g(mu_);
    script_.assign(data, data + size);
    at_ = 0;
  }

  long ioctl(devserve::File& f, unsigned long cmd, std::uint64_t arg) override {
    if (cmd == KDXIS_GETPCIINFO) return f.put_user(arg, array_pci_info_t{});
    if (cmd != KDXIS_PASSTHRU) return -ENOTTY;
    IOCTL_Command_struct rec;
    if (f.get_user(rec, arg) != 0) return -EFAULT;
    std::lock_guard<std::mutex> g(mu_);
    if (at_ >= script_.size()) return -EIO;
    rec.scsi_status = next() & 0x03;
    rec.cmd_status = next();
    rec.sense_len = next();  // may claim more than the record holds
    for (auto& b : rec.sense) b = next();
    std::size_t n = next() | next() << 8;
    n = std::min<std::size_t>(n, rec.buf_size);
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = next();
    if (n != 0 && f.copy_to_user(rec.buf, data.data(), n) != 0) return -EFAULT;
    if (f.put_user(arg, rec) != 0) return -EFAULT;
    return rec.scsi_status != 0 ? -EIO : 0;
  }

 private:
  std::uint8_t next() { return at_ < script_.size() ? script_[at_++] : 0; }
  std::mutex mu_;
  std::vector<std::uint8_t> script_;
  std::size_t at_ = 0;
};

// A private system root and the stand-in served as /dev/kdxis/c0d0 (once).
inline KdxisStandIn* serve_kdxis_standin() {
  const std::string root = scratch_dir() + "/root";
  mkdir(root.c_str(), 0755);
  setenv("TORVEX_ROOT", root.c_str(), 1);
  auto handler = std::make_shared<KdxisStandIn>();
  auto* server = new devserve::NodeServer;
  server->add_node("/dev/kdxis/c0d0", handler);
  server->start();
  return handler.get();
}

}  // namespace torvex::fuzz
