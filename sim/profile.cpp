/*
 * Turns the text of a profile into sections and hands out their values as strings, numbers, flags
 * or bytes. load reads a whole file and passes it to parse, which walks the lines once, opens a
 * section at each header and appends the "key = value" lines below to it. Values stay text until a
 * getter converts them, so a malformed number is reported when it is read, not when the profile is
 * parsed. Parsing lowercases section types and keys while lookups compare exactly, so callers must
 * ask in lowercase. Pointers from of_type and first point into the Profile and must not outlive
 * it.
 */
#include "sim/profile.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace torvex::sim {

namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<std::uint64_t> parse_uint(const std::string& text, std::uint64_t max) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  int base = 10;
  size_t i = 0;
  // "0x" alone is too short for this test, so it is read as decimal and fails at the 'x'. A
  // leading zero does not mean octal: "010" is 10.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    i = 2;
  }
  std::uint64_t v = 0;
  for (; i < t.size(); ++i) {
    int d;
    char c = t[i];
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
      d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    else
      return std::nullopt;
    // Checks that v * base + d stays within max without computing it, so nothing wraps even at the
    // 64-bit limit. With max 255 and v = 25, digit 5 gives 250 / 10 = 25 and passes; digit 6 gives
    // 249 / 10 = 24 and is refused. The first test keeps max - d from going below zero.
    if (static_cast<std::uint64_t>(d) > max ||
        v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

bool Section::has(const std::string& key) const {
  for (auto& [k, v] : entries)
    if (k == key) return true;
  return false;
}

void Section::fail(const std::string& key, const std::string& message) const {
  std::string where_line = where;
  for (size_t i = entries.size(); i-- > 0;)
    if (entries[i].first == key) {
      where_line = where.substr(0, where.rfind(':')) + ":" + std::to_string(lines[i]);
      break;
    }
  throw ProfileError(where_line + ": [" + type + (arg.empty() ? "" : " " + arg) + "] " + key + ": " +
                     message);
}

// The reference points into entries, so adding entries may invalidate it.
const std::string& Section::get(const std::string& key) const {
  for (size_t i = entries.size(); i-- > 0;)
    if (entries[i].first == key) return entries[i].second;
  throw ProfileError(where + ": [" + type + (arg.empty() ? "" : " " + arg) + "] needs \"" + key + "\"");
}

std::string Section::get(const std::string& key, const std::string& def) const {
  return has(key) ? get(key) : def;
}

std::uint64_t Section::get_uint(const std::string& key, std::uint64_t max) const {
  auto v = parse_uint(get(key), max);
  if (!v) fail(key, "expected a number up to " + std::to_string(max) + ", got \"" + get(key) + "\"");
  return *v;
}

// def is returned as it is, without a check against max.
std::uint64_t Section::get_uint(const std::string& key, std::uint64_t def, std::uint64_t max) const {
  return has(key) ? get_uint(key, max) : def;
}

bool Section::get_bool(const std::string& key, bool def) const {
  if (!has(key)) return def;
  std::string v = lower(get(key));
  if (v == "yes" || v == "true" || v == "1" || v == "on") return true;
  if (v == "no" || v == "false" || v == "0" || v == "off") return false;
  fail(key, "expected yes or no, got \"" + get(key) + "\"");
}

std::vector<std::string> Section::all(const std::string& key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : entries)
    if (k == key) out.push_back(v);
  return out;
}

Profile Profile::load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ProfileError(file + ": cannot read the profile");
  std::stringstream ss;
  ss << in.rdbuf();
  return parse(ss.str(), file);
}

Profile Profile::parse(const std::string& text, const std::string& name) {
  Profile p;
  p.name_ = name;
  std::istringstream in(text);
  std::string raw;
  int lineno = 0;
  // Points into p.sections_, whose push_back may move the sections, so it is set again after each
  // one.
  Section* cur = nullptr;
  while (std::getline(in, raw)) {
    ++lineno;
    const std::string where = name + ":" + std::to_string(lineno);
    // A comment starts a line, or follows a blank (values may hold '#'
    // otherwise, e.g. "#!/bin/sh" is not a value anyone writes).
    // A value in double quotes keeps what it holds ('#' included); a comment
    // may follow its closing quote.
    std::string line = raw;
    bool quoted = false;
    if (auto eq = line.find('='); eq != std::string::npos && line.front() != '[') {
      const auto open = line.find_first_not_of(" \t", eq + 1);
      const auto close = line.rfind('"');
      if (open != std::string::npos && line[open] == '"' && close != std::string::npos && close > open) {
        std::string rest = line.substr(close + 1);
        if (auto h = rest.find('#'); h != std::string::npos) rest.erase(h);
        if (trim(rest).empty()) {
          line.erase(close + 1);
          quoted = true;
        }
      }
    }
    if (!quoted) {
      if (auto h = line.find(" #"); h != std::string::npos) line.erase(h);
      if (auto h = line.find("\t#"); h != std::string::npos) line.erase(h);
    }
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') throw ProfileError(where + ": section header without ']'");
      // A lone "[" has already failed the test for ']', so the line has at least two characters
      // and size() - 2 cannot wrap.
      std::string inner = trim(line.substr(1, line.size() - 2));
      if (inner.empty()) throw ProfileError(where + ": empty section header");
      Section s;
      auto sp = inner.find_first_of(" \t");
      s.type = lower(inner.substr(0, sp));
      if (sp != std::string::npos) s.arg = trim(inner.substr(sp));
      s.where = where;
      p.sections_.push_back(std::move(s));
      cur = &p.sections_.back();
      continue;
    }
    // The first '=' splits the line; later ones belong to the value.
    auto eq = line.find('=');
    if (eq == std::string::npos) throw ProfileError(where + ": expected \"key = value\"");
    if (cur == nullptr) throw ProfileError(where + ": \"key = value\" before any [section]");
    std::string key = lower(trim(line.substr(0, eq)));
    if (key.empty()) throw ProfileError(where + ": empty key");
    std::string value = trim(line.substr(eq + 1));
    // Runs after trim, so blanks inside the quotes survive.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    cur->entries.emplace_back(std::move(key), std::move(value));
    // Must grow in step with entries, because fail looks up lines by the index of the entry.
    cur->lines.push_back(lineno);
  }
  return p;
}

std::vector<const Section*> Profile::of_type(const std::string& type) const {
  std::vector<const Section*> out;
  for (auto& s : sections_)
    if (s.type == type) out.push_back(&s);
  return out;
}

const Section* Profile::first(const std::string& type) const {
  for (auto& s : sections_)
    if (s.type == type) return &s;
  return nullptr;
}

std::vector<std::uint8_t> hex_bytes(const Section& s, const std::string& key, const std::string& text) {
  std::vector<std::uint8_t> out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) {
    auto v = parse_uint("0x" + tok, 0xFF);
    // The length test refuses tokens such as "001", whose value alone would pass the limit. fail
    // throws, so v holds a number below.
    if (!v || tok.size() > 2) s.fail(key, "expected hexadecimal bytes, got \"" + tok + "\"");
    out.push_back(static_cast<std::uint8_t>(*v));
  }
  return out;
}

}  // namespace torvex::sim
