// The small INI reader of the web agent: sections matched without regard to
// case, lines split at "=" (a value ends at the next "=").
#pragma once

#include <fstream>
#include <string>

namespace webovant {

struct IniPair {
  std::string name;
  std::string value;
};

class IniReader {
 public:
  explicit IniReader(const std::string& path);
  bool FirstInSection(const std::string& section, IniPair& pair);
  bool NextPair(IniPair& pair);
  std::string Find(const std::string& section, const std::string& key);
  bool Opened() const { return opened_; }

 private:
  bool ReadLine(std::string& line);
  std::ifstream in_;
  bool opened_;
  bool outside_ = true;
};

}  // namespace webovant
