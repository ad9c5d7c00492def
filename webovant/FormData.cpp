// Posted forms.
#include "webovant/FormData.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "webovant/Agent.h"
#include "webovant/PageRequest.h"
#include "webovant/Tags.h"
#include "webovant/Threshold.h"

namespace webovant {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Empty pieces are kept, so "a,,b" gives three pieces and an empty text gives one empty piece.
// TABLESET needs this, because it pairs values with instances by position.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(sep, from);
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// The mixing constants of the check code (the disk-space page's script holds the same).
constexpr unsigned char kCheckMix[4] = {0x5A, 0xC3, 0x3C, 0x96};

}  // namespace

// The bound i + 2 < size keeps both digit reads inside the text: "%41+b%2" becomes "A b%2", the
// last "%" having only one digit after it.
std::string FormDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Trimming follows decoding, so blanks written as "+" or "%20" at the ends go too.
  size_t b = 0, e = out.size();
  while (b < e && std::isspace(static_cast<unsigned char>(out[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(out[e - 1]))) e--;
  return out.substr(b, e - b);
}

// All or nothing: each group of four characters must fit, or the whole value comes back as
// written. "0x410x42" gives "AB", but "0x41zz" stays "0x41zz".
std::string HexDecode(const std::string& value) {
  if (value.size() < 2 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return value;
  std::string bytes;
  for (size_t i = 0; i < value.size(); i += 4) {
    if (i + 4 > value.size() || value[i] != '0' || (value[i + 1] != 'x' && value[i + 1] != 'X') ||
        HexDigit(value[i + 2]) < 0 || HexDigit(value[i + 3]) < 0)
      return value;
    bytes += static_cast<char>(HexDigit(value[i + 2]) * 16 + HexDigit(value[i + 3]));
  }
  if (!bytes.empty() && bytes[0] == '\0') return "";
  return bytes;
}

bool WholeNumber(const std::string& text, long long low, long long high, long long* out) {
  size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  // A lone sign fails, as does an empty text. The limit of 11 digits, leading zeros included,
  // keeps strtoll far from overflow, so its result needs no error check; out is written only on
  // success.
  if (i == text.size() || text.size() - i > 11) return false;
  for (size_t k = i; k < text.size(); k++)
    if (text[k] < '0' || text[k] > '9') return false;
  long long n = std::strtoll(text.c_str(), nullptr, 10);
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

// An empty text is a valid empty list, which is how Apply sees a field that was not given. After a
// refusal out still holds the numbers before the bad piece, so use it only when the result is
// true.
bool NumberList(const std::string& text, long low, long high, std::vector<long>* out) {
  out->clear();
  if (text.empty()) return true;
  for (const std::string& piece : Split(text, ',')) {
    size_t b = piece.find_first_not_of(" \t"), e = piece.find_last_not_of(" \t");
    if (b == std::string::npos) continue;
    long long v = 0;
    if (!WholeNumber(piece.substr(b, e - b + 1), low, high, &v)) return false;
    out->push_back(static_cast<long>(v));
  }
  return true;
}

std::string CheckCode(long critical, long criticalReset, long warning, long warningReset) {
  const long values[4] = {critical, criticalReset, warning, warningReset};
  std::string code;
  for (int i = 0; i < 4; i++) {
    // Only the low byte counts, so 10 and 266 give the same letter. For critical 10, 0x0A ^ 0x5A
    // is 80, and 80 % 26 is 2, hence "C". Any change here must be made in the page's script as
    // well.
    unsigned mixed = (static_cast<unsigned>(values[i]) & 0xFFu) ^ kCheckMix[i];
    code += static_cast<char>('A' + (mixed + 7u * static_cast<unsigned>(i)) % 26u);
  }
  return code;
}

FormData::FormData(const std::string& body) {
  size_t at = 0;
  while (at <= body.size()) {
    size_t eq = body.find('=', at);
    if (eq == std::string::npos) break;
    std::string name = body.substr(at, eq - at);
    size_t amp = body.find('&', eq + 1);
    std::string value = body.substr(eq + 1, amp == std::string::npos ? std::string::npos : amp - eq - 1);
    // After the last pair the position is set one past the end, which ends the loop.
    at = amp == std::string::npos ? body.size() + 1 : amp + 1;
    // A pair without a value is not stored, so "CACHE=" counts as absent and an action field needs
    // some value to be seen.
    if (name.empty() || value.empty()) continue;
    fields_.emplace(FormDecode(name), FormDecode(value));   // the first occurrence wins
  }
}

std::string FormData::Get(const std::string& name) const {
  auto it = fields_.find(name);
  return it == fields_.end() ? "" : it->second;
}

// The actions are tested in the order CACHE, SNMPSET, TABLESET, DISKSPACE, and the first one found
// returns: a body with both CACHE and SNMPSET only switches the cache. A body with none of them
// gives false.
bool FormData::Apply(bool remote, SNMPSession* session, std::string& error) {
  if (Has("CACHE")) {
    const std::string v = Get("CACHE");
    if (strcasecmp(v.c_str(), "ON") == 0 || v == "1") {
      SetDataCache(true);
      return true;
    }
    if (strcasecmp(v.c_str(), "OFF") == 0 || v == "0") {
      SetDataCache(false);
      // Values held while the cache was on must not be served once it is off.
      InvalidateAllTags();
      return true;
    }
    return false;
  }
  // Values go to the tags as posted: each is taken by its object's type
  // (numbers only as whole decimal numbers, texts hex-decoded). Every value
  // is checked before the first is set, so a malformed one changes nothing.
  if (Has("SNMPSET")) {
    bool ok = true;
    for (const auto& [name, value] : fields_)
      if (HasTag(name) && !FindTag(name)->CheckValue(value, "")) ok = false;
    // SETs go out one at a time in field-name order. The first failure stops the rest, but nothing
    // here takes back those already sent.
    for (const auto& [name, value] : fields_)
      if (ok && HasTag(name) && !FindTag(name)->SetValue(value, "", &error)) ok = false;
    // Needed after a failure too, since some SETs may have changed the agent's values by then.
    InvalidateAllTags();
    return ok;
  }
  if (Has("TABLESET")) {
    // Row instances are numbers too (dotted): taken as posted, never hex-decoded.
    const std::vector<std::string> instances = Split(Get("TABLESET"), ',');
    bool ok = true;
    for (const auto& [name, value] : fields_) {
      if (!HasTag(name)) continue;
      std::vector<std::string> values = Split(value, ',');
      // With TABLESET=1.1,1.2 a column field "5,7" puts 5 in row 1.1 and 7 in row 1.2. A column
      // with another number of values has no such pairing and fails the form before anything is
      // set.
      if (values.size() != instances.size()) {
        ok = false;
        continue;
      }
      for (size_t i = 0; i < values.size(); i++)
        if (!FindTag(name)->CheckValue(values[i], instances[i])) ok = false;
    }
    for (const auto& [name, value] : fields_) {
      if (!ok || !HasTag(name)) continue;
      std::vector<std::string> values = Split(value, ',');
      // A failed SET does not stop the other rows of its column, only the columns after it.
      for (size_t i = 0; i < values.size(); i++)
        if (!FindTag(name)->SetValue(values[i], instances[i], &error)) ok = false;
    }
    InvalidateAllTags();
    return ok;
  }
  // A remote request skips this branch and ends at the final false.
  if (Has("DISKSPACE") && !remote) {
    // INDEX -1 names every file system; levels, resets and intervals are
    // unsigned words.
    std::vector<long> index, critical, warning, interval, criticalReset, warningReset;
    // All six lists are parsed before any threshold changes, so one malformed number leaves every
    // file system as it was. The UINT32_MAX bound is passed as a long, which must therefore be 64
    // bits wide.
    if (!NumberList(Get("INDEX"), -1, INT32_MAX, &index) || !NumberList(Get("CRITICAL"), 0, UINT32_MAX, &critical) ||
        !NumberList(Get("WARNING"), 0, UINT32_MAX, &warning) || !NumberList(Get("INTERVAL"), 0, UINT32_MAX, &interval) ||
        !NumberList(Get("CRITICAL_RESET"), 0, UINT32_MAX, &criticalReset) ||
        !NumberList(Get("WARNING_RESET"), 0, UINT32_MAX, &warningReset))
      return false;
    if (session == nullptr) return false;
    // The check code stays in the form, but it no longer makes the object
    // valid: any client that may post can compute it. Validity is the
    // request's write right on the alarm table's data group.
    DiskSpaceThreshold threshold(session);
    // The reset and interval lists may be shorter than INDEX; a missing entry counts as 0.
    auto at = [](const std::vector<long>& list, size_t i) { return i < list.size() ? list[i] : 0; };
    bool ok = true;
    for (size_t i = 0; i < index.size(); i++) {
      const int fs = static_cast<int>(index[i]);
      // A form with neither level list asks for removal, so INDEX=-1 alone removes the thresholds
      // of every file system. Otherwise an index is set only when both lists reach its position.
      if (critical.empty() && warning.empty()) {
        if (!threshold.RemoveDiskThresholds(fs)) ok = false;
      } else if (i < critical.size() && i < warning.size()) {
        // Warning comes before critical in this call, for levels and resets alike; since all are
        // unsigned, the compiler would not notice a swap.
        if (!threshold.SetDiskThresholds(fs, static_cast<unsigned>(warning[i]), static_cast<unsigned>(critical[i]),
                                         static_cast<unsigned>(at(warningReset, i)),
                                         static_cast<unsigned>(at(criticalReset, i)),
                                         static_cast<unsigned>(at(interval, i))))
          ok = false;
      }
    }
    InvalidateAllTags();
    return ok;
  }
  return false;
}

}  // namespace webovant
