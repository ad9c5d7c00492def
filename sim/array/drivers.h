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
#include <string>
#include <vector>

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

  // The request handlers (node threads).
  long ioctl(devserve::File& f, int n, unsigned long cmd, std::uint64_t arg);

 private:
  long qdx_passthru(devserve::File& f, const std::string& node, Controller& c, std::uint64_t arg);
  long kdxis_passthru(devserve::File& f, const std::string& node, Controller& c, std::uint64_t arg);

  Simulator& sim_;
  Kind kind_;
  std::uint32_t version_;
  RequestLog& log_;
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<Controller>> controllers_;
};

// The array drivers and controllers of a running simulator (null before the
// array module has started or when it is not linked).
struct ArrayDrivers {
  RequestLog log;
  std::unique_ptr<ArrayDriver> qdx, kdxis;
  std::vector<std::shared_ptr<Controller>> controllers;  // every controller of the profile
  std::shared_ptr<Controller> find(const std::string& name) const;
};
ArrayDrivers* array_drivers(Simulator& sim);

// A driver version "major.minor.patch" as the version word; throws
// ProfileError through the section for a malformed text.
std::uint32_t version_word(const std::string& text);

}  // namespace torvex::sim::array
