/*
 * Reads name and value pairs from one section of an INI file by scanning forward, without keeping
 * the file in memory. FirstInSection rewinds and stops below the header, then NextPair continues
 * until a line with "[" or the end of the file. Both share the stream position and outside_, so a
 * Find call in the middle of an iteration moves that iteration too.
 */
#include "webovant/IniReader.h"

#include <strings.h>

#include <cctype>

namespace webovant {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

IniReader::IniReader(const std::string& path) : in_(path, std::ios::binary), opened_(in_.is_open()) {}

bool IniReader::ReadLine(std::string& line) {
  if (!std::getline(in_, line)) return false;
  if (line.size() > 2047) line.resize(2047);
  return true;
}

bool IniReader::FirstInSection(const std::string& section, IniPair& pair) {
  if (opened_) {
    const std::string key = Upper("[" + section + "]");
    // A scan that reached the end leaves failbit set, and seekg would then do nothing.
    in_.clear();
    in_.seekg(0);
    outside_ = true;
    std::string line;
    while (ReadLine(line)) {
      if (Upper(line).find(key) != std::string::npos) {
        outside_ = false;
        break;
      }
    }
  }
  return NextPair(pair);
}

bool IniReader::NextPair(IniPair& pair) {
  pair.name.clear();
  pair.value.clear();
  if (!opened_ || outside_) return false;
  std::string line;
  while (ReadLine(line)) {
    // A "[" anywhere in the line ends the section, even inside a value.
    if (line.find('[') != std::string::npos) {
      outside_ = true;
      return false;
    }
    // Pieces between "=", CR and LF; empty pieces do not count.
    std::string pieces[2];
    int n = 0;
    size_t i = 0;
    while (i < line.size() && n < 2) {
      while (i < line.size() && (line[i] == '=' || line[i] == '\r' || line[i] == '\n')) i++;
      size_t start = i;
      while (i < line.size() && line[i] != '=' && line[i] != '\r' && line[i] != '\n') i++;
      if (i > start) pieces[n++] = line.substr(start, i - start);
    }
    if (n == 0) continue;
    pair.name = pieces[0];
    // A single piece is always the name: "=5" gives the name "5" and an empty value.
    if (n > 1) pair.value = pieces[1];
    return true;
  }
  outside_ = true;
  return false;
}

std::string IniReader::Find(const std::string& section, const std::string& key) {
  IniPair p;
  for (bool more = FirstInSection(section, p); more; more = NextPair(p))
    if (strcasecmp(p.name.c_str(), key.c_str()) == 0) return p.value;
  return "";
}

}  // namespace webovant
