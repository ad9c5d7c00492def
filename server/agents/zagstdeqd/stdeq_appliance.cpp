/*
 * Reads key-value text into an ApplianceInfo and hands its values out by key. parse_appliance cuts
 * the text into lines, lets text_slot find the field for a key and stores the value there, with
 * ProductID on a path of its own because it is a number. Appliance loads the file on first use and
 * keeps the result in info_, so an object does not notice a later change of the file. A value is
 * given out only once the six fields are set.
 */
#include "server/agents/zagstdeqd/stdeq_appliance.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>

#include "platform/root.h"

namespace zagstdeqd {
namespace {

constexpr std::size_t kLineMax = 127;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool same(std::string_view a, const char* b) {
  // A string_view need not end in a NUL, so the lengths are compared first and strncasecmp stays
  // inside it.
  return a.size() == std::char_traits<char>::length(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

std::optional<std::string>* text_slot(ApplianceInfo& info, std::string_view key) {
  if (same(key, "ProductName")) return &info.product_name;
  if (same(key, "VcdbVersion")) return &info.vcdb_version;
  if (same(key, "VcdbName")) return &info.vcdb_name;
  if (same(key, "OsVersion")) return &info.os_version;
  if (same(key, "OsName")) return &info.os_name;
  return nullptr;
}

}  // namespace

bool ApplianceInfo::complete() const {
  return product_name && vcdb_version && vcdb_name && os_version && os_name && product_id != kNoProductId;
}

std::optional<std::string> ApplianceInfo::value(std::string_view key) const {
  if (!complete()) return std::nullopt;
  // The slot is only read here; complete() has shown that the text fields are set, so the second
  // dereference finds a value.
  auto* slot = text_slot(const_cast<ApplianceInfo&>(*this), key);
  return slot ? **slot : std::optional<std::string>{};
}

ApplianceInfo parse_appliance(std::string_view text, const std::function<void(const std::string&)>& log) {
  ApplianceInfo info;
  while (!text.empty()) {
    // One line of at most 127 characters; a longer one goes on as the next.
    std::size_t nl = text.find('\n');
    std::size_t take = nl == std::string_view::npos ? text.size() : nl + 1;
    if (take > kLineMax) take = kLineMax;
    std::string_view line = text.substr(0, take);
    text.remove_prefix(take);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);

    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size() || !std::isalpha(static_cast<unsigned char>(line[i]))) continue;
    std::size_t k = i;
    while (k < line.size() && !blank(line[k]) && line[k] != '=') ++k;
    const std::string_view key = line.substr(i, k - i);
    std::string_view value;
    const std::size_t eq = line.find('=', k);
    if (eq != std::string_view::npos) {
      value = line.substr(eq + 1);
      while (!value.empty() && blank(value.front())) value.remove_prefix(1);
      while (!value.empty() && blank(value.back())) value.remove_suffix(1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    }
    if (auto* slot = text_slot(info, key)) {
      *slot = std::string(value);
    } else if (same(key, "ProductID")) {
      // A value without digits gives 0, which counts as given because it differs from -888.
      info.product_id = static_cast<int>(std::strtol(std::string(value).c_str(), nullptr, 10));
    } else if (log) {
      log("init_appliance: unrecognized token " + std::string(key) + "\n");
    }
  }
  return info;
}

void Appliance::init() {
  if (info_) return;
  auto text = torvex::read_system_file("/etc/wqminfo.cfg", 1 << 20);
  // A failed read stores an empty record too, so it is not tried again and info_ can be
  // dereferenced after init.
  info_ = text ? parse_appliance(*text, log_) : ApplianceInfo{};
}

bool Appliance::present() {
  init();
  return info_->complete();
}

std::optional<std::string> Appliance::value(std::string_view key) {
  init();
  return info_->value(key);
}

}  // namespace zagstdeqd
