// Message framing, keys, the hash function and the rack list's order: pure.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vqxchif/ipmb/ipmb_internal.h"

namespace ipmb {

// Pure helpers for the dispatch library: they turn pointers into biased segment offsets and back,
// frame IPMB requests, write and read cache keys, and sort the rack list. The three request
// builders differ only in the body they assemble; finish adds the header and both checksums. The
// length they return leaves out the 8-byte channel header, so a caller such as secondary_loop
// builds the message at kHeader and then calls put_header. parse_key reads the fixed columns that
// make_key writes.
void* offset_to_pointer(std::uint32_t offset, const void* base) {
  if (offset == 0) return nullptr;
  return const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(base)) + (offset - kOffsetBias);
}

// The segment's first byte maps to kOffsetBias, which leaves 0 free to mean none. The address must
// lie in the segment mapped at base, since the difference is cut to 32 bits.
std::uint32_t pointer_to_offset(const void* address, const void* base) {
  if (!address) return 0;
  return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(address) -
                                    static_cast<const std::uint8_t*>(base)) +
         kOffsetBias;
}

void* checked_pointer(const IpmiDispatchShm* shm, std::uint32_t offset, std::size_t length) {
  if (offset < kOffsetBias) return nullptr;
  const std::uint64_t at = offset - kOffsetBias;
  // Comparing with the space left avoids a sum that could wrap: at 126320, a length of 4 passes
  // and 5 gives null.
  if (at > kShmSize || length > kShmSize - at) return nullptr;
  return offset_to_pointer(offset, shm);
}

// The result brings the sum of the bytes to 0 modulo 256: 0x20 and 0x18 add up to 0x38, so it is
// 0xC8.
std::uint8_t ipmb_checksum(const std::uint8_t* bytes, std::size_t n) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return static_cast<std::uint8_t>(0 - sum);
}

namespace {

// Header bytes 0-5 of a request, then `body` bytes and the trailing checksum.
int finish(std::uint8_t* out, int room, int rs_sa, int net_fn, int rs_lun, int rq_sa, int seq, int rq_lun,
           int command, const std::uint8_t* body, int body_length) {
  const int total = 6 + body_length + 1;
  // Checked before the first write, so a refused message leaves out untouched.
  if (body_length < 0 || total > room) return -IPMB_OVERLOAD;
  out[0] = static_cast<std::uint8_t>(rs_sa);
  out[1] = static_cast<std::uint8_t>((net_fn << 2) | (rs_lun & 3));
  out[2] = ipmb_checksum(out, 2);
  out[3] = static_cast<std::uint8_t>(rq_sa);
  out[4] = static_cast<std::uint8_t>((seq << 2) | (rq_lun & 3));
  out[5] = static_cast<std::uint8_t>(command);
  if (body_length) std::memmove(out + 6, body, static_cast<std::size_t>(body_length));
  // Covers everything from byte 3 up to the checksum itself. With no body, total is 7 and bytes
  // 3-5 are summed into byte 6, the sum secondary_loop redoes after patching byte 3.
  out[total - 1] = ipmb_checksum(out + 3, static_cast<std::size_t>(total - 4));
  return total;
}

}  // namespace

int build_ipmb_request(std::uint8_t* out, int room, int rs_sa, int net_fn, int rs_lun, int rq_sa, int seq,
                       int rq_lun, int command, const std::uint8_t* data, int length) {
  return finish(out, room, rs_sa, net_fn, rs_lun, rq_sa, seq, rq_lun, command, data, length);
}

int build_icmb_request(std::uint8_t* out, int room, int rs_sa, int rs_lun, int rq_sa, int seq, int rq_lun,
                       int icmb_address, int command, const std::uint8_t* data, int length) {
  // Protects the local body array only; finish still checks the whole message against room.
  if (length < 0 || length > kPacketMax) return -IPMB_OVERLOAD;
  std::uint8_t body[3 + kPacketMax];
  body[0] = static_cast<std::uint8_t>(icmb_address >> 8);
  body[1] = static_cast<std::uint8_t>(icmb_address);
  body[2] = static_cast<std::uint8_t>(command);
  if (length) std::memcpy(body + 3, data, static_cast<std::size_t>(length));
  // The caller's command travels in the body; the outer header carries net function 2 and command
  // 0x20.
  return finish(out, room, rs_sa, 2, rs_lun, rq_sa, seq, rq_lun, 0x20, body, 3 + length);
}

int build_icmb2_request(std::uint8_t* out, int room, int rs_sa, int rs_lun, int rq_sa, int seq, int rq_lun,
                        int icmb_address, int remote_sa, int remote_net_fn, int remote_lun, int remote_command,
                        const std::uint8_t* data, int length) {
  if (length < 0 || length > kPacketMax) return -IPMB_OVERLOAD;
  std::uint8_t body[6 + kPacketMax];
  body[0] = static_cast<std::uint8_t>(icmb_address >> 8);
  body[1] = static_cast<std::uint8_t>(icmb_address);
  body[2] = 0x20;
  body[3] = static_cast<std::uint8_t>(remote_sa);
  body[4] = static_cast<std::uint8_t>((remote_net_fn << 2) | (remote_lun & 3));
  body[5] = static_cast<std::uint8_t>(remote_command);
  if (length) std::memcpy(body + 6, data, static_cast<std::size_t>(length));
  return finish(out, room, rs_sa, 2, rs_lun, rq_sa, seq, rq_lun, 0x20, body, 6 + length);
}

// total_length counts these 8 bytes too and is stored low byte first.
void put_header(std::uint8_t* packet, int total_length) {
  packet[0] = static_cast<std::uint8_t>(total_length);
  packet[1] = static_cast<std::uint8_t>(total_length >> 8);
  packet[2] = packet[3] = packet[4] = packet[5] = 0;
  packet[6] = 1;
  packet[7] = 0;
}

// Address 0 drops the sub-index as well: D with 0 and 3 gives "D", with 0x12 and 0 "D0012", with
// 0x12 and 3 "D0012.03".
std::string make_key(char letter, std::uint16_t address, std::uint8_t sub_index) {
  char key[16];
  if (address == 0)
    std::snprintf(key, sizeof key, "%c", letter);
  else if (sub_index == 0)
    std::snprintf(key, sizeof key, "%c%4.4x", letter, address);
  else
    std::snprintf(key, sizeof key, "%c%4.4x.%2.2x", letter, address, sub_index);
  return key;
}

int parse_key(const std::string& key, std::uint16_t rack_address, ParsedKey& out) {
  out = ParsedKey{};
  if (key.empty()) return -IPMB_KEY;
  out.letter = key[0];
  // Hex parsing stops at the dot; a key too short for four digits keeps address 0, the local rack.
  if (key.size() > 4) out.address = static_cast<std::uint16_t>(std::strtoul(key.c_str() + 1, nullptr, 16));
  unsigned sub = 0;
  if (key.size() > 7) sub = static_cast<unsigned>(std::strtoul(key.c_str() + 6, nullptr, 16)) & 0xFF;
  int target = 0x20;
  // Bit 7 selects target 0 instead of 0x20 and is then removed: 0x83 gives target 0, sub-index 3.
  if (sub & 0x80) {
    target = 0;
    sub &= 0x7F;
  }
  out.sub_index = static_cast<std::uint8_t>(sub);
  if (out.address == 0 || out.address == rack_address) {
    out.kind = 1;
    out.addr.first = static_cast<std::uint16_t>(target);
  } else {
    out.kind = 3;
    out.addr.first = 0x20;
    out.addr.bridge = out.address;
    out.addr.final = static_cast<std::uint16_t>(target);
  }
  return 0;
}

// The one-at-a-time hash; its 32-bit wraparound is part of the result. Zero buckets give 0 instead
// of a division by zero.
std::uint32_t str2void_hash(const std::string& key, std::uint32_t buckets) {
  std::uint32_t h = 0;
  for (unsigned char c : key) {
    h += c;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return buckets ? h % buckets : 0;
}

std::uint16_t rack_entry_word(const std::uint8_t* entry, int at) {
  return static_cast<std::uint16_t>(entry[at] | (entry[at + 1] << 8));
}

void order_rack_list(std::uint8_t* entries, int count) {
  std::uint16_t expected = 0;
  for (int p = 0; p < count; ++p) {
    int found = -1;
    // Starting at p leaves placed entries alone, so a chain that loops back still ends.
    for (int i = p; i < count; ++i) {
      if (rack_entry_word(entries + i * kRackEntry, 9) == expected) {
        found = i;
        break;
      }
    }
    // A broken chain keeps the ordered front part and leaves the rest behind it as it stands.
    if (found < 0) return;
    if (found != p) {
      std::uint8_t tmp[kRackEntry];
      std::memcpy(tmp, entries + p * kRackEntry, kRackEntry);
      std::memcpy(entries + p * kRackEntry, entries + found * kRackEntry, kRackEntry);
      std::memcpy(entries + found * kRackEntry, tmp, kRackEntry);
    }
    // The next entry must name this one as its predecessor. With A (own 0x10, previous 0x20) and B
    // (own 0x20, previous 0), B moves to the front and A follows.
    expected = rack_entry_word(entries + p * kRackEntry, 7);
  }
}

int memory_block_length(int block) {
  switch (block) {
    case 2:
    case 3:
    case 4:
      return 32;
    case 5:
      return 16;
    case 6:
      return 8;
    default:
      return 16;
  }
}

int item_size(int type) {
  static const int sizes[13] = {0, 272, 56, 33, 18, 20, 15, 311, 311, 314, 312, 112, 24};
  // Index 0 is a filler, and types outside 1-12 give 0 rather than reading past the table.
  return type >= 1 && type <= 12 ? sizes[type] : 0;
}

}  // namespace ipmb
