// Profile of a simulated server: a small text file of sections.
//
//   # comment (also after a value: " # ..."; a value in double quotes
//   # keeps a "#" it holds: name = "a # b")
//   [system]
//   name = Torvex TX-6400 test server
//
//   [pci 00:0e.0]          <- section type "pci", argument "00:0e.0"
//   vendor = 0x1000
//   cfg = 40: 01 02 03     <- a key may repeat; values keep their order
//
// Each simulator module reads the section types it knows (pci, memory, board
// ...) and ignores the others. Errors name the file and line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace torvex::sim {

class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Section {
 public:
  std::string type;  // "pci"
  std::string arg;   // "00:0e.0" (may be empty)
  std::string where; // "file:line" of the header, for messages
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<int> lines;  // line of each entry

  bool has(const std::string& key) const;
  // Last value of key; throws ProfileError when absent.
  const std::string& get(const std::string& key) const;
  std::string get(const std::string& key, const std::string& def) const;
  // Numbers: decimal or 0x-hex; out-of-range or malformed throws ProfileError.
  std::uint64_t get_uint(const std::string& key, std::uint64_t max) const;
  std::uint64_t get_uint(const std::string& key, std::uint64_t def, std::uint64_t max) const;
  bool get_bool(const std::string& key, bool def) const;
  std::vector<std::string> all(const std::string& key) const;
  // "file:line: message"
  [[noreturn]] void fail(const std::string& key, const std::string& message) const;
};

class Profile {
 public:
  static Profile load(const std::string& file);  // throws ProfileError
  static Profile parse(const std::string& text, const std::string& name = "<profile>");

  const std::string& name() const { return name_; }
  const std::vector<Section>& sections() const { return sections_; }
  std::vector<const Section*> of_type(const std::string& type) const;
  const Section* first(const std::string& type) const;  // null when none

 private:
  std::string name_;
  std::vector<Section> sections_;
};

// Parses a number (decimal or 0x-hex); nullopt when malformed or above max.
std::optional<std::uint64_t> parse_uint(const std::string& text, std::uint64_t max);
// "01 02 ab" -> bytes; throws ProfileError naming the section's key.
std::vector<std::uint8_t> hex_bytes(const Section& s, const std::string& key, const std::string& text);

}  // namespace torvex::sim
