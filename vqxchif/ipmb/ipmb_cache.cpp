// The typed object cache: the pool of the segment, the shared hash table,
// get_data_item / put_data_item and the per-type fill and write handlers.
#include <cstring>
#include <ctime>

#include "vqxchif/ipmb/ipmb_internal.h"

namespace ipmb {
namespace {

// str2void_set refuses records above this size and get_data_item reads into a buffer of exactly
// this size, so whatever the table accepts can be read back.
constexpr int kMaxItem = 320;  // the largest record (type 9) fits

// A class's bitmap and area, checked against the segment; false when the
// header points outside it.
struct ClassView {
  std::uint32_t size = 0, count = 0;
  std::uint32_t* bitmap = nullptr;
  std::uint8_t* area = nullptr;
};

// Capping block size and count at 4096 keeps their product at 16 MiB or less, so the area length
// cannot overflow before checked_pointer sees it. The bitmap length is in whole 32-bit words: 40
// blocks need 2 words, 8 bytes. v may be partly filled when the result is false.
bool class_view(IpmiDispatchShm* shm, int c, ClassView& v) {
  const pool_class_t& pc = shm->pool.cls[c];
  if (pc.block_size == 0 || pc.block_size > 4096 || pc.count == 0 || pc.count > 4096) return false;
  v.size = pc.block_size;
  v.count = pc.count;
  v.bitmap = static_cast<std::uint32_t*>(checked_pointer(shm, pc.bitmap, (pc.count + 31) / 32 * 4));
  v.area = static_cast<std::uint8_t*>(checked_pointer(shm, pc.area, std::size_t{pc.block_size} * pc.count));
  return v.bitmap && v.area;
}

}  // namespace

// Each class gets its bitmap followed directly by its blocks, packed one class after the other.
// The sizes in kPoolSpec, rounded up, must together fit kPoolAreaSize, as the loop does not
// measure what is left. No semaphore is taken, so this has to run before others use the pool.
void pool_layout(IpmiDispatchShm* shm) {
  std::memset(shm->pool_area, 0, kPoolAreaSize);
  std::uint8_t* at = shm->pool_area;
  for (int c = 0; c < kPoolClasses; ++c) {
    pool_class_t& pc = shm->pool.cls[c];
    // Rounding up to a multiple of 4 (13 becomes 16) keeps the next bitmap and each block 4-byte
    // aligned relative to the start of the area.
    pc.block_size = (kPoolSpec[c].size + 3) / 4 * 4;
    pc.count = kPoolSpec[c].count;
    const std::size_t words = (pc.count + 31) / 32;
    // A set bit means a free block. Whole words are filled, so bits past the last block are set
    // too and shmalloc has to skip them.
    std::memset(at, 0xFF, words * 4);
    pc.bitmap = pointer_to_offset(at, shm);
    at += words * 4;
    std::memset(at, 0xAA, std::size_t{pc.block_size} * pc.count);
    pc.area = pointer_to_offset(at, shm);
    at += std::size_t{pc.block_size} * pc.count;
  }
}

// The first class in table order whose blocks are big enough serves the request. When that class
// is full the result is null; larger classes are not tried. A block comes back zeroed over its
// full size, which hash_setup relies on.
void* shmalloc(IpmiDispatchShm* shm, std::size_t size) {
  int c = 0;
  for (; c < kPoolClasses; ++c)
    if (shm->pool.cls[c].block_size >= size) break;
  if (c == kPoolClasses) {
    msg(2, "Trying to shmalloc too much memory (%d bytes)\n", static_cast<int>(size));
    return nullptr;
  }
  ClassView v;
  if (!class_view(shm, c, v)) return nullptr;
  if (sem_down(shm->pool.sem, true) != 0) {
    msg(2, "Semaphore sem_alloc interrupted in shmalloc\n");
    return nullptr;
  }
  void* block = nullptr;
  const std::uint32_t words = (v.count + 31) / 32;
  for (std::uint32_t w = 0; w < words && !block; ++w) {
    if (v.bitmap[w] == 0) continue;
    for (int bit = 0; bit < 32; ++bit) {
      const std::uint32_t index = w * 32 + static_cast<std::uint32_t>(bit);
      // With 40 blocks, bits 8 to 31 of word 1 are set but would stand for blocks 40 to 63, beyond
      // the area.
      if (index >= v.count) break;
      if (v.bitmap[w] & (1u << bit)) {
        v.bitmap[w] &= ~(1u << bit);
        block = v.area + std::size_t{index} * v.size;
        std::memset(block, 0, v.size);
        break;
      }
    }
  }
  sem_up(shm->pool.sem, true);
  return block;
}

// The owning class is found from the address alone: the offset into a class's area must be a whole
// number of blocks and below its count. With 16-byte blocks, offset 48 is block 3 and offset 50 is
// refused. Null is accepted, and str2void_set uses that when it cleans up.
void shmfree(IpmiDispatchShm* shm, void* block) {
  if (!block) return;
  auto* b = static_cast<std::uint8_t*>(block);
  for (int c = 0; c < kPoolClasses; ++c) {
    ClassView v;
    if (!class_view(shm, c, v)) continue;
    if (b < v.area) continue;
    const std::size_t off = static_cast<std::size_t>(b - v.area);
    if (off % v.size != 0 || off / v.size >= v.count) continue;
    const std::uint32_t index = static_cast<std::uint32_t>(off / v.size);
    // If the semaphore cannot be taken the block stays marked as used, so it is lost to the pool
    // but never handed out twice.
    if (sem_down(shm->pool.sem, true) != 0) {
      msg(2, "Semaphore sem_alloc interrupted in shmfree\n");
      return;
    }
    // Marking and refilling both happen under the semaphore; otherwise shmalloc could hand the
    // block out and the 0xAA fill would then overwrite its new owner's data.
    v.bitmap[index / 32] |= 1u << (index % 32);
    std::memset(b, 0xAA, v.size);
    sem_up(shm->pool.sem, true);
    return;
  }
  msg(2, "Trying to shmfree foreign memory %p\n", block);
}

// Needs pool_layout done and the pool semaphore usable, because the bucket array is itself a pool
// block. Links are stored as offsets, which hold in every process wherever the segment is mapped.
int hash_setup(IpmiDispatchShm* shm) {
  hash_header_t& h = shm->hash;
  h.pool = pointer_to_offset(&shm->pool, shm);
  // The zeroed block makes every chain empty at once, since offset 0 ends a chain.
  void* buckets = shmalloc(shm, kBuckets * 4);
  if (!buckets) return -1;
  h.buckets = pointer_to_offset(buckets, shm);
  h.bucket_count = kBuckets;
  h.entries = 0;
  return 0;
}

namespace {

// Call this and find_node with the hash semaphore held; the returned pointer leads straight into
// the shared bucket array.
std::uint32_t* bucket_of(IpmiDispatchShm* shm, const std::string& key) {
  hash_header_t& h = shm->hash;
  if (h.bucket_count <= 0 || h.bucket_count > 1024) return nullptr;
  auto* buckets = static_cast<std::uint32_t*>(checked_pointer(shm, h.buckets, std::size_t{4} * h.bucket_count));
  if (!buckets) return nullptr;
  return &buckets[str2void_hash(key, static_cast<std::uint32_t>(h.bucket_count))];
}

// The node of key in the chain starting at *head (null when absent or the
// chain leaves the segment).
hash_node_t* find_node(IpmiDispatchShm* shm, std::uint32_t head, const std::string& key) {
  std::uint32_t at = head;
  // The hop limit ends the walk even if damaged links form a loop.
  for (int hops = 0; at != 0 && hops < 4096; ++hops) {
    auto* node = static_cast<hash_node_t*>(checked_pointer(shm, at, sizeof(hash_node_t)));
    if (!node) return nullptr;
    // The length includes the terminating zero, so a key that is only the beginning of a stored
    // one does not match.
    const auto* k = static_cast<const char*>(checked_pointer(shm, node->key, key.size() + 1));
    if (k && std::memcmp(k, key.c_str(), key.size() + 1) == 0) return node;
    at = node->next;
  }
  return nullptr;
}

}  // namespace

// Stores a copy of the record, replacing the value of an existing key or adding a node at the head
// of its chain. Returns 0 when stored and 1 otherwise. The hash semaphore is held while shmalloc
// and shmfree take the pool semaphore; code needing both must keep this order to avoid deadlock.
int str2void_set(IpmiDispatchShm* shm, const std::string& key, const data_item_t* record) {
  const int size = record->size;
  if (size < 12 || size > kMaxItem) return 1;
  if (sem_down(shm->hash.sem, true) != 0) {
    msg(2, "Semaphore sem_hash interrupted in str2void_set\n");
    return 1;
  }
  int result = 1;
  std::uint32_t* head = bucket_of(shm, key);
  if (head) {
    hash_node_t* node = find_node(shm, *head, key);
    // Even a replacement of equal size needs a free block for a moment. When there is none, the
    // old value stays in place.
    void* copy = shmalloc(shm, static_cast<std::size_t>(size));
    if (copy) {
      std::memcpy(copy, record, static_cast<std::size_t>(size));
      if (node) {
        // The new copy is in hand before the old one goes.
        shmfree(shm, checked_pointer(shm, node->value, 12));
        node->value = pointer_to_offset(copy, shm);
        result = 0;
      } else {
        auto* fresh = static_cast<hash_node_t*>(shmalloc(shm, sizeof(hash_node_t)));
        auto* k = static_cast<char*>(shmalloc(shm, key.size() + 1));
        if (fresh && k) {
          std::memcpy(k, key.c_str(), key.size() + 1);
          fresh->key = pointer_to_offset(k, shm);
          fresh->value = pointer_to_offset(copy, shm);
          // The node is complete, next link included, before the bucket points to it.
          fresh->next = *head;
          *head = pointer_to_offset(fresh, shm);
          ++shm->hash.entries;
          result = 0;
        } else {
          // Either allocation may have failed, so one of these can be null.
          shmfree(shm, fresh);
          shmfree(shm, k);
          shmfree(shm, copy);
        }
      }
    }
  }
  sem_up(shm->hash.sem, true);
  return result;
}

// Returns 0 with the record copied, 1 when the semaphore was not obtained, and 2 when the key is
// absent or its record is out of bounds or larger than room. The output is written only on 0.
int str2void_find(IpmiDispatchShm* shm, const std::string& key, data_item_t* record, int room) {
  if (sem_down(shm->hash.sem, true) != 0) {
    msg(2, "Semaphore sem_hash interrupted in str2void_find\n");
    return 1;
  }
  int result = 2;
  if (std::uint32_t* head = bucket_of(shm, key)) {
    if (hash_node_t* node = find_node(shm, *head, key)) {
      // The first 12 bytes are checked so that size can be read, then the whole record is checked
      // against that size.
      const auto* stored = static_cast<const data_item_t*>(checked_pointer(shm, node->value, 12));
      if (stored) {
        const int size = stored->size;
        if (size >= 12 && size <= room && checked_pointer(shm, node->value, static_cast<std::size_t>(size))) {
          std::memcpy(record, stored, static_cast<std::size_t>(size));
          result = 0;
        }
      }
    }
  }
  sem_up(shm->hash.sem, true);
  return result;
}

namespace {

int now() { return static_cast<int>(std::time(nullptr)); }

// The stamp is renewed here so that age counts from the moment of storing, not from the start of a
// slow read. A failed store is only logged; the caller still has its data.
void set_data_item(const std::string& key, data_item_t* item) {
  item->stamp = now();
  if (str2void_set(local().shm, key, item) != 0) msg(2, "set_data_item failed\n");
}

void set_header(data_item_t* item, int type) {
  item->type = type;
  item->size = item_size(type);
  item->stamp = now();
}

// Statuses are negative, so the bits are combined on the positive value: -5 with reason 8 gives
// -(5 | 8) = -13.
int add_reason(int status, int reason) { return -((-status) | reason); }

// One record read (command 4, or command 6 for another chassis); bytes
// copied into out (zeros beyond what arrived), or a negative status.
int read_record(const ParsedKey& k, int kind, int index, int sub, bool has_sub, std::uint8_t* out, int n) {
  std::uint8_t data[8];
  std::uint8_t resp[kPacketMax];
  int len = 0, r;
  if (k.kind == 1) {
    data[len++] = static_cast<std::uint8_t>(kind);
    // The index goes low byte first: 0x0102 is sent as 02 01.
    data[len++] = static_cast<std::uint8_t>(index);
    data[len++] = static_cast<std::uint8_t>(index >> 8);
    if (has_sub) data[len++] = static_cast<std::uint8_t>(sub);
    r = send_request(resp, 1, k.addr, 0x30, 4, len, data);
  } else {
    // The local controller reads another chassis's record over ICMB.
    data[len++] = static_cast<std::uint8_t>(kind == 2 ? 2 : 1);
    // The bridge address goes high byte first, unlike the index below it.
    data[len++] = static_cast<std::uint8_t>(k.addr.bridge >> 8);
    data[len++] = static_cast<std::uint8_t>(k.addr.bridge);
    data[len++] = static_cast<std::uint8_t>(index);
    data[len++] = static_cast<std::uint8_t>(index >> 8);
    if (has_sub) data[len++] = static_cast<std::uint8_t>(sub);
    ipmb_addr_t local{k.addr.final, 0, 0};
    r = send_request(resp, 1, local, 0x30, 6, len, data);
  }
  if (r < 0) return r;
  // Byte 6 is the completion code and data starts at byte 7, so a reply this short cannot hold
  // both a code and a checksum. Error returns leave out untouched.
  if (r <= 7) return -IPMB_HEALTH_DATA;
  if (resp[6] != 0) return -static_cast<int>(resp[6]);
  std::memset(out, 0, static_cast<std::size_t>(n));
  // A 20-byte reply holds 12 data bytes; with n = 16 the last 4 stay zero. An 8-byte reply gives
  // 0, which callers count as success.
  const int got = r - 8 < n ? (r - 8 > 0 ? r - 8 : 0) : n;  // the last byte is the checksum
  std::memcpy(out, resp + 7, static_cast<std::size_t>(got));
  return got;
}

void put_int(std::uint8_t* p, int v) { std::memcpy(p, &v, 4); }

// Reads up to 8 entries and stops at the first index that fails, so the filled entries have no
// gaps. Finding none is not an error: the empty list returns 0 and get_data_item caches it.
int fill_rack_list(data_item_t* item) {
  std::uint8_t* payload = item->data;
  std::memset(payload, 0, 260);
  std::uint8_t* entries = payload + 4;
  ParsedKey k{};
  k.kind = 1;
  k.addr.first = 0x20;
  int count = 0;
  for (int i = 0; i < 8; ++i) {
    std::uint8_t* e = entries + i * kRackEntry;
    std::memset(e, 0, kRackEntry);
    if (read_record(k, 1, i, 0, false, e, 16) < 0) break;
    // The result is ignored on purpose of keeping the entry: if this second half cannot be read,
    // its 16 bytes stay zero.
    read_record(k, 4, i, 0, false, e + 16, 16);
    for (int at : {7, 9, 11}) {  // high byte first on the wire
      const std::uint8_t hi = e[at], lo = e[at + 1];
      e[at] = lo;
      e[at + 1] = hi;
    }
    ++count;
  }
  put_int(payload, count);
  // Taken from the record at index 0, after its bytes are swapped and before the entries are
  // passed on for ordering. key_for hands this address to parse_key for later keys.
  if (count > 0) local().shm->rack_address = rack_entry_word(entries, 7);
  order_rack_list(entries, count);
  return 0;
}

// The payload is a 4-byte count and 8 entries of 5 bytes, 44 in all; entry 3 starts at byte 19. A
// partial list is a success, and only an empty one returns the last read's error.
int fill_chassis_list(const ParsedKey& k, data_item_t* item) {
  std::uint8_t* payload = item->data;
  std::memset(payload, 0, 44);
  int count = 0, last = 0;
  for (int i = 0; i < 8; ++i) {
    last = read_record(k, 2, i, 0, false, payload + 4 + 5 * i, 5);
    if (last < 0) break;
    ++count;
  }
  put_int(payload, count);
  return count > 0 ? 0 : add_reason(last, IPMB_HEALTH_DATA);
}

// Moves a block in 8-byte chunks, rounding up: a length of 20 takes chunks 0, 1 and 2. The first
// failing chunk ends the transfer, so after a failed write the earlier chunks have already been
// sent.
int memory_block(const ParsedKey& k, int block, data_item_t* item, bool write) {
  const int length = memory_block_length(block);
  // On a write, item->data is the source and must not be cleared.
  if (!write) std::memset(item->data, 0, 100);
  for (int chunk = 0; chunk * 8 < length; ++chunk) {
    std::uint8_t* bytes = item->data + chunk * 8;
    std::uint8_t data[11] = {static_cast<std::uint8_t>(block), static_cast<std::uint8_t>(chunk),
                             static_cast<std::uint8_t>(chunk >> 8), 0};
    std::uint8_t resp[kPacketMax];
    int r;
    if (write) {
      std::memcpy(data + 3, bytes, 8);
      r = send_request(resp, k.kind, k.addr, 0x30, 2, 11, data);
      if (r >= 0 && r > 6 && resp[6] != 0) r = -static_cast<int>(resp[6]);
    } else {
      if (k.kind != 1) continue;  // another chassis's block reads as zeros
      r = send_request(resp, 1, k.addr, 0x30, 3, 4, data);
      // The chunk occupies reply bytes 12 to 19, so fewer than 20 bytes cannot contain it.
      if (r >= 0 && r > 6 && resp[6] != 0) r = -static_cast<int>(resp[6]);
      else if (r >= 0 && r < 20) r = -IPMB_TRANSACTION_NODATA;
      else if (r >= 0) std::memcpy(bytes, resp + 12, 8);
    }
    if (r < 0) return add_reason(r, IPMB_SRAM_DATA);
  }
  return 0;
}

int key_for(const std::string& key, std::uint8_t sub_index, ParsedKey& k) {
  const int r = parse_key(key, local().shm->rack_address, k);
  if (r != 0) return r;
  // A key of the local controller alone carries no sub-index: the caller's.
  if (k.address == 0 && sub_index != 0) {
    // For example 0x85 selects sub-index 5 and, through its top bit, clears addr.first.
    k.sub_index = sub_index & 0x7F;
    if (sub_index & 0x80) k.addr.first = 0;
  }
  return 0;
}

}  // namespace

// Dispatches on item->type, so the caller sets it first. A key that fails to parse matters only to
// the types that use it; the rack list, for one, is read without it.
int fill_item(const std::string& key, std::uint8_t sub_index, data_item_t* item) {
  ParsedKey k;
  const int parsed = key_for(key, sub_index, k);
  switch (item->type) {
    case 1:
      return fill_rack_list(item);
    case 2:
      if (parsed) return parsed;
      return fill_chassis_list(k, item);
    case 3: {
      if (parsed) return parsed;
      std::memset(item->data, 0, 21);
      // The 21 bytes come in two reads: 12 with the plain sub-index, then 9 with its top bit set.
      // The second is skipped if the first fails.
      int r = read_record(k, 3, 3, k.sub_index, true, item->data, 12);
      if (r >= 0) r = read_record(k, 3, 3, k.sub_index | 0x80, true, item->data + 12, 9);
      return r < 0 ? add_reason(r, IPMB_HEALTH_DATA) : 0;
    }
    case 4:
    case 5: {
      if (parsed) return parsed;
      const int n = item->type == 4 ? 6 : 8;
      const int r = read_record(k, 3, item->type == 4 ? 3 : 2, 0, true, item->data, n);
      return r < 0 ? add_reason(r, IPMB_HEALTH_DATA) : 0;
    }
    case 7:
    case 8:
    case 9:
    case 10:
      // FRU area access is switched off: nothing is sent.
      if (sub_index == 0 || sub_index > 19) return -IPMB_KEY;
      return -IPMB_FRU_DATA;
    case 11:
      if (parsed) return add_reason(parsed, IPMB_MIB_DATA);
      return memory_block(k, k.sub_index, item, false);
    default:
      return 0;
  }
}

// Only type 11 is sent to a device; other types return 0 without any request.
int write_item(const std::string& key, std::uint8_t sub_index, data_item_t* item) {
  if (item->type != 11) return 0;
  ParsedKey k;
  const int parsed = key_for(key, sub_index, k);
  if (parsed) return add_reason(parsed, IPMB_MIB_DATA);
  return memory_block(k, k.sub_index, item, true);
}

}  // namespace ipmb

using namespace ipmb;

// Serves a record from the cache while it is fresh, otherwise reads it from the device and stores
// it. If that read fails its status is returned and the cached record is left as it was, though
// item may already have been changed.
extern "C" int get_data_item(char letter, uint16_t address, uint8_t sub_index, int type, data_item_t* item,
                             int max_age) {
  if (!item) return IPMB_GENERAL_ERROR;
  Local& l = local();
  if (!l.shm) return -IPMB_TRANSACTION_TIMEOUT;
  const int size = item_size(type);
  if (size == 0) return -IPMB_MIB_DATA;
  const std::string key = make_key(letter, address, sub_index);
  // The lookup goes to a local buffer because the stored record may be of another, larger type
  // than the caller's item has room for.
  alignas(8) std::uint8_t buffer[kMaxItem];
  auto* cached = reinterpret_cast<data_item_t*>(buffer);
  const int found = str2void_find(l.shm, key, cached, kMaxItem);
  if (found == 0) {
    if (cached->type != type) return -IPMB_MIB_DATA;
    std::memcpy(item, cached, static_cast<std::size_t>(size));
    item->size = size;
    // With stamp 1000 and max_age 60 the record is used up to time 1060 and read again from 1061.
    // The sum is done in long long so that a huge max_age cannot overflow.
    if (static_cast<long long>(item->stamp) + max_age >= now()) return 0;
  } else {
    set_header(item, type);
  }
  item->type = type;
  item->size = size;
  item->stamp = now();
  const int r = fill_item(key, sub_index, item);
  if (r == 0) set_data_item(key, item);
  return r;
}

// The device is written first and the cache only after that succeeds, so a refused write does not
// replace the cached record. The header of the caller's item is overwritten; its data is what gets
// sent.
extern "C" int put_data_item(char letter, uint16_t address, uint8_t sub_index, int type, data_item_t* item) {
  if (!item) return IPMB_GENERAL_ERROR;
  Local& l = local();
  if (!l.shm) return -IPMB_TRANSACTION_TIMEOUT;
  if (item_size(type) == 0) return 0;
  const std::string key = make_key(letter, address, sub_index);
  set_header(item, type);
  const int r = write_item(key, sub_index, item);
  if (r == 0 && type == 11) set_data_item(key, item);
  return r;
}
