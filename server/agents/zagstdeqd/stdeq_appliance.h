// Appliance information: the small key-value file "/etc/wqminfo.cfg" an
// installer leaves when the server is sold as an appliance. Lines of up to 127
// characters; leading white space skipped; a line whose first other character
// is not a letter is ignored; "key = value" with the value's surrounding
// white space and one pair of matching quotes removed. Keys (any case):
// ProductName, ProductID (decimal), VcdbVersion, VcdbName, OsVersion, OsName.
// Complete when all six were given (ProductID counts when it is not -888).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zagstdeqd {

struct ApplianceInfo {
  static constexpr int kNoProductId = -888;
  std::optional<std::string> product_name, vcdb_version, vcdb_name, os_version, os_name;
  int product_id = kNoProductId;
  bool complete() const;
  // The text value of a key (ProductName, VcdbVersion, VcdbName, OsVersion,
  // OsName, any case) when the file is complete; else nullopt.
  std::optional<std::string> value(std::string_view key) const;
};

// Parses the file's text; unknown keys go to log as
// "init_appliance: unrecognized token %s\n".
ApplianceInfo parse_appliance(std::string_view text, const std::function<void(const std::string&)>& log = {});

// The file under the system root, loaded on the first call of either function.
class Appliance {
 public:
  explicit Appliance(std::function<void(const std::string&)> log = {}) : log_(std::move(log)) {}
  void init();
  bool present();
  std::optional<std::string> value(std::string_view key);

 private:
  std::function<void(const std::string&)> log_;
  std::optional<ApplianceInfo> info_;
};

}  // namespace zagstdeqd
