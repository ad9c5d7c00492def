/*
 * Encodes profile sections as two ROM tables that share one layout: signature, version, length,
 * region directory, regions and end signature. shaft_from_profile and shp_from_profile sort the
 * encoded records into byte regions, record and feature encode single records, and table computes
 * the offsets and joins the parts. The helpers take the Section along so that an error can be
 * reported against the key it came from. Apart from constant function-local tables, nothing is
 * kept between calls.
 */
#include "sim/health/shaft_image.h"

#include <cstring>
#include <map>
#include <sstream>

namespace torvex::sim::health {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends at the end, low byte first, so the order of calls is the byte order of the result.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The callers pass a max that fits the field they write, so their narrowing casts lose no bits.
std::uint64_t num(const Section& s, const std::string& key, const std::string& text, std::uint64_t max) {
  auto n = parse_uint(text, max);
  if (!n) s.fail(key, "bad number \"" + text + "\"");
  return *n;
}

// Runs of white space count as one separator, and blank text gives an empty list.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The dot is required: "1" alone leaves minor empty and is rejected. The minor number is written
// first, so 1.2 becomes 02 01.
void version(const Section& s, Bytes& out) {
  const std::string v = s.get("version", "1.0");
  const auto dot = v.find('.');
  auto major = parse_uint(v.substr(0, dot), 255);
  auto minor = dot == std::string::npos ? std::optional<std::uint64_t>() : parse_uint(v.substr(dot + 1), 255);
  if (!major || !minor) s.fail("version", "expected MAJOR.MINOR");
  out.push_back(static_cast<std::uint8_t>(*minor));
  out.push_back(static_cast<std::uint8_t>(*major));
}

// {type, flags 1, length, data}
void record(const Section& s, const std::string& key, Bytes& region, std::uint8_t type, const Bytes& data) {
  // The length is a single byte and covers the data only, not the three header bytes before it.
  if (data.size() > 255) s.fail(key, "a record holds at most 255 bytes");
  region.push_back(type);
  region.push_back(1);
  region.push_back(static_cast<std::uint8_t>(data.size()));
  region.insert(region.end(), data.begin(), data.end());
}

// The header, the directory, the regions and the end signature.
Bytes table(const char* signature, const char* end, const Bytes& version_bytes,
            const std::vector<std::pair<std::uint8_t, Bytes>>& regions, const Section& s) {
  Bytes t(signature, signature + 4);
  t.insert(t.end(), version_bytes.begin(), version_bytes.end());
  // The 9 is signature 4, version 2, length 2 and region count 1. Each region adds a 2-byte
  // directory offset and a 3-byte header to its data, so one region of 10 bytes gives 24. The end
  // signature is not counted.
  std::size_t length = 9 + 2 * regions.size();
  for (auto& r : regions) length += 3 + r.second.size();
  // Leaves room for the 7-byte end signature, so the whole table, not just the counted length,
  // fits in 16 bits.
  if (length > 0xFFFF - 7) s.fail("version", "the table is too long");
  put16(t, static_cast<std::uint16_t>(length));
  t.push_back(static_cast<std::uint8_t>(regions.size()));
  // Offsets count from the signature's first byte, and the first region follows the directory.
  // With two regions the first is at 13; if it holds 10 bytes, the second is at 26. The loop that
  // writes the regions must keep this same order.
  std::size_t at = 9 + 2 * regions.size();
  for (auto& r : regions) {
    put16(t, static_cast<std::uint16_t>(at));
    at += 3 + r.second.size();
  }
  for (auto& r : regions) {
    if (r.second.size() > 0xFFFF) s.fail("version", "a region is too long");
    t.push_back(r.first);
    put16(t, static_cast<std::uint16_t>(r.second.size()));
    t.insert(t.end(), r.second.begin(), r.second.end());
  }
  // The caller's end signature must have at least seven characters; exactly seven are copied,
  // without the terminating zero.
  t.insert(t.end(), end, end + 7);
  return t;
}

// A family name missing here is not an error by itself: feature then tries to read it as a type
// number up to 0xFF.
const std::map<std::string, std::uint8_t>& families() {
  static const std::map<std::string, std::uint8_t> m = {
      {"sensor", 0x30},       {"fan", 0x20},           {"fan_controller", 0xB0}, {"power_supply", 0x40},
      {"vrm", 0x42},          {"power_switch", 0x43},  {"asr", 0x90},            {"ecc", 0xA0},
      {"resmem", 0xA1},       {"indicator", 0xD0},     {"shutdown", 0xE0},       {"power_state", 0xE1},
      {"health_request", 0xE2}, {"crash_cart", 0xE3}};
  return m;
}

const std::map<std::string, std::uint8_t>& slots() {
  static const std::map<std::string, std::uint8_t> m = {{"monitor", 1}, {"enable", 2},  {"detect", 3},
                                                        {"extra5", 4},  {"interrupt", 5}, {"extra4", 6},
                                                        {"polling", 7}, {"blowout", 8}};
  return m;
}

// The fixed part and the mechanisms are built apart because the record's header needs both the
// total length and the fixed length before either is written.
Bytes feature(const Section& s) {
  std::uint8_t type;
  if (auto it = families().find(s.arg); it != families().end())
    type = it->second;
  else
    type = static_cast<std::uint8_t>(num(s, "type", s.arg, 0xFF));
  // The order of the pushes is the record's layout. Up to the events it comes to 16 bytes, and the
  // family's own fields follow, so a new field must go where the reader of the table expects it.
  Bytes fixed;
  fixed.push_back(static_cast<std::uint8_t>(s.get_uint("id", 0xFF)));
  fixed.push_back(static_cast<std::uint8_t>(s.get_uint("device", 0xFF)));
  put16(fixed, static_cast<std::uint16_t>(s.get_uint("location", 0, 0xFFFF)));
  // The count must match exactly; a partly filled list is rejected rather than padded with
  // defaults.
  auto list = [&](const std::string& key, std::size_t n, std::uint64_t max, const std::string& def) {
    auto w = words(s.get(key, def));
    if (w.size() != n) s.fail(key, "expected " + std::to_string(n) + " numbers");
    std::vector<std::uint64_t> out;
    for (auto& x : w) out.push_back(num(s, key, x, max));
    return out;
  };
  for (auto d : list("delays", 3, 0xFF, "0 0 0")) fixed.push_back(static_cast<std::uint8_t>(d));
  fixed.push_back(static_cast<std::uint8_t>(s.get_uint("flags", 0, 0xFF)));
  put16(fixed, static_cast<std::uint16_t>(s.get_uint("redundancy", 0, 0xFFFF)));
  for (auto r : list("reaction", 2, 0xFFFF, "0 0")) put16(fixed, static_cast<std::uint16_t>(r));
  for (auto e : list("events", 2, 0xFF, "0 0")) fixed.push_back(static_cast<std::uint8_t>(e));
  if (s.has("fields")) {
    auto f = hex_bytes(s, "fields", s.get("fields"));
    fixed.insert(fixed.end(), f.begin(), f.end());
  }
  Bytes mech;
  for (auto& m : s.all("mechanism")) {
    auto w = words(m);
    if (w.size() < 3) s.fail("mechanism", "expected SLOT KIND SUBTYPE [DATA...]");
    std::uint8_t slot;
    if (auto it = slots().find(w[0]); it != slots().end())
      slot = it->second;
    else
      slot = static_cast<std::uint8_t>(num(s, "mechanism", w[0], 0xFF));
    mech.push_back(slot);
    std::string rest;
    // Everything after the slot is joined again and read as hex bytes, so "monitor 01 02 03" adds
    // four bytes: slot 1, then 01 02 03.
    for (std::size_t i = 1; i < w.size(); ++i) rest += w[i] + " ";
    auto b = hex_bytes(s, "mechanism", rest);
    mech.insert(mech.end(), b.begin(), b.end());
  }
  // The limit is that of the one-byte length, which leaves out the 4-byte header. A record without
  // fields and with one 4-byte mechanism has length 20 and fixed length 16.
  if (fixed.size() + mech.size() > 255) s.fail("mechanism", "a feature record holds at most 255 bytes");
  Bytes r = {type, static_cast<std::uint8_t>(s.get_bool("in_use", true) ? 1 : 0),
             static_cast<std::uint8_t>(fixed.size() + mech.size()), static_cast<std::uint8_t>(fixed.size())};
  r.insert(r.end(), fixed.begin(), fixed.end());
  r.insert(r.end(), mech.begin(), mech.end());
  return r;
}

}  // namespace

Bytes shaft_from_profile(const Profile& p) {
  const Section* head = nullptr;
  std::vector<const Section*> features;
  // If several sections have no family, the last one supplies the table's settings. Feature
  // sections keep their profile order.
  for (const Section* s : p.of_type("shaft")) {
    if (s->arg.empty())
      head = s;
    else
      features.push_back(s);
  }
  if (head == nullptr && features.empty()) return {};
  // Stands in for a missing plain [shaft] section, so that feature sections alone still give a
  // table, with the default version and no system or environment records.
  static const Section empty;
  const Section& h = head != nullptr ? *head : empty;
  Bytes ssr, env, feat;
  if (h.has("revision")) {
    auto w = words(h.get("revision"));
    if (w.size() < 2) h.fail("revision", "expected two revision bytes and a text");
    Bytes data = {1, static_cast<std::uint8_t>(num(h, "revision", w[0], 0xFF)),
                  static_cast<std::uint8_t>(num(h, "revision", w[1], 0xFF))};
    const std::string& v = h.get("revision");
    // The text is cut from the raw value, not rebuilt from the words, to keep its inner spacing.
    // The second search starts behind the first word, so that equal revision bytes are not matched
    // twice: in "01 01 rev A" the second word is found at 3 and the text starts at 5.
    const auto at = v.find(w[1], v.find(w[0]) + w[0].size()) + w[1].size();
    std::string text = at < v.size() ? v.substr(at) : "";
    while (!text.empty() && text[0] == ' ') text.erase(0, 1);
    data.insert(data.end(), text.begin(), text.end());
    data.push_back(0);
    record(h, "revision", ssr, 2, data);
  }
  for (auto& a : h.all("asic")) record(h, "asic", ssr, 1, hex_bytes(h, "asic", a));
  // Records are grouped by key in this fixed order, not in the order the profile lists them; only
  // repeats of one key keep their profile order.
  static const std::pair<const char*, std::uint8_t> kSsr[] = {{"nmi", 3}, {"mca", 4}, {"blowout", 5}};
  for (auto& [key, type] : kSsr)
    for (auto& v : h.all(key)) record(h, key, ssr, type, hex_bytes(h, key, v));
  for (auto& v : h.all("env_rom")) record(h, "env_rom", env, 1, hex_bytes(h, "env_rom", v));
  for (auto& v : h.all("env_os")) record(h, "env_os", env, 2, hex_bytes(h, "env_os", v));
  for (const Section* f : features) {
    // Features bypass record because their header has a fourth byte, the fixed length.
    auto r = feature(*f);
    feat.insert(feat.end(), r.begin(), r.end());
  }
  std::vector<std::pair<std::uint8_t, Bytes>> regions;
  // An empty region is left out of the directory instead of being listed with length 0, so a
  // region is identified by its type byte, not its position.
  if (!ssr.empty()) regions.emplace_back(1, ssr);
  if (!feat.empty()) regions.emplace_back(2, feat);
  if (!env.empty()) regions.emplace_back(3, env);
  Bytes v;
  version(h, v);
  return table("$SHF", "$ENDSHF", v, regions, h);
}

Bytes shp_from_profile(const Profile& p) {
  const Section* s = p.first("shp");
  if (s == nullptr) return {};
  Bytes ssr, data;
  const std::string text = s->get("revision", "");
  // This record is written even when the profile gives no text, so the patch table has its first
  // region in every case.
  Bytes rev = {1, 0, 0};
  rev.insert(rev.end(), text.begin(), text.end());
  rev.push_back(0);
  record(*s, "revision", ssr, 2, rev);
  for (auto& v : s->all("fixed")) {
    auto w = words(v);
    if (w.size() != 4) s->fail("fixed", "expected OFFSET WIDTH OLD NEW");
    const auto width = num(*s, "fixed", w[1], 4);
    if (width != 1 && width != 2 && width != 4) s->fail("fixed", "the width is 1, 2 or 4");
    // Width 4 has its own constant because shifting a 32-bit value by 32 is undefined. Width 2
    // gives (1 << 16) - 1, or 0xFFFF.
    const std::uint64_t max = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    Bytes d = {static_cast<std::uint8_t>(width == 1 ? 1 : width == 2 ? 2 : 3)};
    put16(d, static_cast<std::uint16_t>(num(*s, "fixed", w[0], 0xFFFF)));
    // Words 2 and 3 are the old and new values, stored low byte first. "16 2 1 256" becomes 02 10
    // 00 01 00 00 01: width code, offset, old, new.
    for (int k = 2; k < 4; ++k) {
      const auto x = num(*s, "fixed", w[static_cast<std::size_t>(k)], max);
      for (std::uint64_t i = 0; i < width; ++i) d.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    }
    record(*s, "fixed", data, 1, d);
  }
  for (auto& v : s->all("variable")) {
    const auto slash = v.find('/');
    auto w = words(v.substr(0, slash));
    // Must come before the new bytes are read: without a slash, slash + 1 wraps to 0 and the whole
    // value would be taken as new bytes.
    if (slash == std::string::npos || w.empty()) s->fail("variable", "expected OFFSET OLD.. / NEW..");
    Bytes old_bytes, new_bytes = hex_bytes(*s, "variable", v.substr(slash + 1));
    for (std::size_t i = 1; i < w.size(); ++i) old_bytes.push_back(static_cast<std::uint8_t>(num(*s, "variable", "0x" + w[i], 0xFF)));
    // The record stores one count for both runs of bytes, so they have to be equally long.
    if (old_bytes.size() != new_bytes.size()) s->fail("variable", "old and new bytes differ in number");
    Bytes d = {1};
    put16(d, static_cast<std::uint16_t>(num(*s, "variable", w[0], 0xFFFF)));
    put16(d, static_cast<std::uint16_t>(old_bytes.size()));
    d.insert(d.end(), old_bytes.begin(), old_bytes.end());
    d.insert(d.end(), new_bytes.begin(), new_bytes.end());
    record(*s, "variable", data, 2, d);
  }
  std::vector<std::pair<std::uint8_t, Bytes>> regions = {{1, ssr}};
  if (!data.empty()) regions.emplace_back(2, data);
  Bytes v;
  version(*s, v);
  return table("$SHP", "$ENDSHP", v, regions, *s);
}

}  // namespace torvex::sim::health
