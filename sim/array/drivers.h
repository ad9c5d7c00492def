// The simulated array-controller drivers: the older drive-array driver (nodes
// /dev/qdx/c<n>d0) and the command-interface driver kdxis (/dev/kdxis/c<n>d0).
// Each decodes its request records (platform/array/array_ioctl.h), checks them
// against its layout, hands the command to the controller model and logs the
// request decoded in /var/log/torvexsim/array.log under the root.
//
// Other simulator modules reach the same controllers through array_drivers():
// they may attach controllers of their own to a driver (which then publishes
// its node and its /proc/devices line) or talk to a controller directly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/array/array_ioctl.h"
#include "sim/array/controller.h"
#include "sim/simulator.h"

namespace torvex::sim::array {

inline constexpr const char* kArrayLog = "/var/log/torvexsim/array.log";

// The decoded request log shared by the drivers.
class RequestLog {
 public:
  void add(const std::string& line);
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ArrayDriver {
 public:
  enum class Kind { kQdx, kKdxis };
  ArrayDriver(Simulator& sim, Kind kind, std::uint32_t version, RequestLog& log);

  Kind kind() const { return kind_; }
  const char* word() const { return kind_ == Kind::kQdx ? "qdx" : "kdxis"; }
  // Serves the controller as c<n>d0 (n < 0: the next free number) and
  // publishes the driver's /proc/devices line with the first one. Returns n.
  int attach(std::shared_ptr<Controller> controller, int n = -1);
  std::shared_ptr<Controller> controller(int n) const;

  // Storage boxes behind controller n (kdxis): each at a level-1 address
  // {bus, target} in mode 3, listed by report physical LUNs.
  struct Box {
    std::uint8_t bus = 0;
    std::uint32_t target = 0;
    std::shared_ptr<Controller> controller;
  };
  void set_boxes(int n, std::vector<Box> boxes);
  // Unloads (every node and the /proc/devices line go) or loads the driver again.
  void set_loaded(bool loaded);
  // Node c<n>d0 alone goes (its controller stays) or comes back.
  void set_node(int n, bool present);

  // The request handlers (node threads).
  long ioctl(devserve::File& f, int n, unsigned long cmd, std::uint64_t arg);

 private:
  // Serves node c<n>d0 or takes it away; its path.
  std::string show_node(int n, bool present);
  long qdx_passthru(devserve::File& f, const std::string& node, Controller& c, std::uint64_t arg);
  long kdxis_passthru(devserve::File& f, const std::string& node, int n, Controller& c, std::uint64_t arg);
  long kdxis_scsi(devserve::File& f, const std::string& node, int n, Controller& c, IOCTL_Command_struct& rec,
                  std::uint64_t arg);

  Simulator& sim_;
  Kind kind_;
  std::uint32_t version_;
  RequestLog& log_;
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<Controller>> controllers_;
  std::map<int, std::vector<Box>> boxes_;
  std::set<int> absent_;  // nodes taken away by set_node
  bool loaded_ = true;
};

// The fibre-channel host-adapter driver vqxfc (platform/fc/vqxfc_ioctl.h):
// one node /dev/sd<letter> per array box it reaches, plain disks that fail
// the target-address request, /proc/scsi/vqxfcTS while loaded.
class HostAdapterDriver {
 public:
  struct BoxNode {
    char letter = 'a';
    std::shared_ptr<Controller> controller;
    std::uint8_t bus = 0, devfn = 0;  // the host adapter's PCI function
    std::uint32_t board = 0;
    bool pci_info = true;
    std::uint32_t host = 0, target = 0;
  };
  HostAdapterDriver(Simulator& sim, std::uint32_t version, RequestLog& log);
  void add_box(BoxNode box);
  void add_plain(char letter);
  // Loads (nodes and /proc file) or unloads the driver.
  void set_loaded(bool loaded);
  bool loaded() const;
  // Takes one node away or gives it back (while loaded).
  void set_node(char letter, bool present);
  std::string show() const;

  long ioctl(devserve::File& f, char letter, unsigned long cmd, std::uint64_t arg);

 private:
  long passthru(devserve::File& f, const BoxNode& b, unsigned long cmd, std::uint64_t arg);
  void publish_node(char letter);
  Simulator& sim_;
  std::uint32_t version_;
  RequestLog& log_;
  mutable std::mutex mu_;
  std::map<char, BoxNode> boxes_;
  std::set<char> plain_, absent_;
  bool loaded_ = false;
};

// The array drivers and controllers of a running simulator (null before the
// array module has started or when it is not linked).
struct ArrayDrivers {
  RequestLog log;
  std::unique_ptr<ArrayDriver> qdx, kdxis;
  std::unique_ptr<HostAdapterDriver> vqxfc;
  std::vector<std::shared_ptr<Controller>> controllers;  // every controller of the profile
  std::shared_ptr<Controller> find(const std::string& name) const;
};
ArrayDrivers* array_drivers(Simulator& sim);

// A driver version "major.minor.patch" as the version word; throws
// ProfileError through the section for a malformed text.
std::uint32_t version_word(const std::string& text);

}  // namespace torvex::sim::array
