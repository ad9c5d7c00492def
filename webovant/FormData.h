// Posted forms: the body's fields and the one action they ask for (the data
// cache, SETs of MIB values, SETs of table cells, disk-space thresholds).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace webovant {

class SNMPSession;

// URL form decoding: "+" is a blank, "%" with two hexadecimal digits the byte;
// a "%" without two digits after it stays as it is. Blanks around are removed.
std::string FormDecode(const std::string& text);
// A SET value written as groups "0x" + two hexadecimal digits becomes those
// bytes (empty when the first is 0); anything else is used unchanged.
std::string HexDecode(const std::string& value);
// The one number check of every form value: a whole decimal number (an
// optional sign, then digits only) within [low, high].
bool WholeNumber(const std::string& text, long long low, long long high, long long* out);
// A number list ("1,2,0"): empty pieces are passed over; every other piece
// must be a whole decimal number within [low, high] (blanks around it
// allowed), else the list is refused (false).
bool NumberList(const std::string& text, long low, long high, std::vector<long>* out);
// The four-letter check code of a disk-space form (the page's script makes the same).
std::string CheckCode(long critical, long criticalReset, long warning, long warningReset);

class FormData {
 public:
  explicit FormData(const std::string& body);
  virtual ~FormData() = default;
  // Carries out the first action present; false sends the post-error page.
  bool Apply(bool remote, SNMPSession* session, std::string& error);
  const std::map<std::string, std::string>& Fields() const { return fields_; }

 private:
  bool Has(const std::string& name) const { return fields_.count(name) != 0; }
  std::string Get(const std::string& name) const;
  std::map<std::string, std::string> fields_;
};

}  // namespace webovant
