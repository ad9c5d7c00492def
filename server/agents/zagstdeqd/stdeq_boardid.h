// Board-id database: a plain text file that turns hardware identifiers (EISA
// board ids, PCI vendor and device ids, PCI class codes, machine ids, company
// codes) into readable names. Every look-up opens the file, reads it from the
// top and closes it again; nothing is cached.
//
// One entry a line (read with at most 254 characters, its last character, the
// line end, removed). A token is a run of 0-9 A-Z a-z '-' '?'; anything else
// separates tokens. The first token names the section and begins in the first
// column; the next tokens are keys; the rest of the line after the last key
// and its separators is the entry's text. A key matches a token that begins
// with it; the first matching line wins. PCICLASS and PCISPECIAL compare
// without regard to case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zagstdeqd {

using LogFn = std::function<void(const std::string&)>;

class BoardIdDb {
 public:
  // program: the name in the "can't open" line; log receives each such line.
  explicit BoardIdDb(std::string program = "zagstdeqd", LogFn log = {});

  // The path every later look-up opens (a system path, opened under the
  // system root). Never fails.
  int set_path(std::string path);
  const std::string& path() const { return path_; }

  // Text of the first line of `section` whose keys match; key2/key3 null when
  // absent. When key3 is given a third key token beginning "VQX????" matches
  // any key3. nullopt when nothing matched or the file cannot be opened.
  std::optional<std::string> lookup(const char* section, const char* key1, const char* key2 = nullptr,
                                    const char* key3 = nullptr) const;

  // BOARD or PCIBOARD name of an identifier (upper-cased first). Not found:
  // "<id> - <company>" when a COMPANY line names its first three characters,
  // else the identifier. At most 191 characters.
  std::string name(const char* section, const std::string& id, int* found) const;
  // MACHINE EISA entry for two board identifiers, with the same fallback from
  // the system board's identifier.
  std::string machine_name(const std::string& system_board, const std::string& second) const;
  // PCICLASS description of a function's three codes (two hex digits each);
  // "??" subclass and "FF" base class lines are wildcards. Text cut to size - 1.
  // 0 found, -1 not found or file missing.
  int pciclass(char* out, std::size_t size, std::string base, std::string sub, std::string progif) const;
  // PCISPECIAL name of a PCI identifier (eight hex digits; at most 24
  // characters are used). 0 / -1.
  int pcispecial(const std::string& id, char* out, std::size_t size) const;
  // BOARD by the EISA identifier when given, else PCIBOARD by the PCI
  // identifier; the result (fallback included) cut to size - 1. 0 when the
  // database named it, -1 when the fallback was used.
  int pcidevice_board_name(const char* pci_id, const char* eisa_id, char* out, std::size_t size) const;

 private:
  std::optional<std::string> company(const std::string& id) const;
  std::string fallback(const std::string& id) const;
  bool open_lines(const std::function<bool(const std::string&)>& each) const;

  std::string program_;
  LogFn log_;
  std::string path_;
};

// The seven-character text of an EISA compressed product identifier (bytes in
// memory order: the 32-bit value's low byte first): three letters of five bits
// each plus 40h, then bytes 2 and 3 as four upper-case hex digits.
std::string eisa_id_text(std::uint32_t compressed);

}  // namespace zagstdeqd
