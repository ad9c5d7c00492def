// Memory pools: roots of pool chains, first-fit blocks with source records,
// group clearing and idle release.
#include "httpserver/pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "httpserver/debug.h"
#include "httpserver/os.h"

namespace vezo {

namespace {
// Serves zeroed memory out of large system blocks and takes it back one block at a time or a whole
// group at a time. A root holds a linked chain of pools; a request picks a pool of its own group,
// else a free pool, else a new one, and then cuts a block first-fit from that pool's free list.
// Chains, counters and the module table are shared by all threads and change under critical
// section 0. The arena at the end sits on top: it fetches pieces through the same allocation call
// and hands out small blocks from them without that lock. The memory resource passes container
// requests to either layer and turns a null result into an exception.
constexpr char kModule[] = "pool";
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kBlockHeader = 32;

struct BlockHeader {
  char magic[4];       // "free" or "used"
  uint32_t size;       // data bytes, a multiple of 32
  uint32_t prevPhys;   // offset of the block in front (kNone for the first)
  uint32_t nextFree;   // next block of the free list (address order)
  uint32_t self;       // own offset, checked when the block is freed
  uint32_t line;
  uint32_t time;
  uint16_t source;     // index into the module names
  uint16_t reserved;
};
// The data starts right behind the header, and both sides of that step are multiples of 32, so a
// different header size would shift each data pointer and every stored offset.
static_assert(sizeof(BlockHeader) == kBlockHeader);

struct Pool {
  char magic[4];       // "pool"
  uint32_t size;       // data bytes
  uint64_t group;      // kNoGroup when free
  Pool* next;
  uint32_t line;
  uint32_t time;
  uint16_t source;
  char name[32];
  char baseMagic[4];   // "base": head of the free list
  // Equal to size exactly when the whole area is one free block; the code reads that as an empty
  // pool, even while a group still owns it.
  uint32_t largestFree;
  uint32_t freeHead;
  // Lets a reset and an allocation clear only the used front part of the area. It must cover block
  // headers as well as data, or stale bytes could be handed out as zeroed memory.
  uint32_t touched;    // bytes of the area from its start that may hold non-zero data
};
// Rounded up to 32 so that the area keeps the alignment of the pool itself: with 8-byte pointers
// the struct takes 88 bytes and the header 96.
constexpr size_t kPoolHeader = (sizeof(Pool) + 31) / 32 * 32;

// Indexed by root number from 1; slot 0 stays empty because a root of 0 means that none has been
// assigned yet.
Pool* g_roots[kPoolRoots];
bool g_rootTaken[kPoolRoots];
uint32_t g_poolCounts[kPoolRoots];
// Set while a call is changing pools. An allocation or free that finds it set has been entered in
// the middle of another one, and ends the process rather than work on half-linked lists.
bool g_busy = false;
// Entry 0 is the answer for a null module and for names that no longer fit. The table keeps the
// pointers and does not copy the text, so module names must stay valid for the life of the
// process.
const char* g_modules[64] = {"?"};
uint16_t g_moduleCount = 1;

uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

// Module names come as pointers to each unit's own copy of the text: the
// pointers already seen are remembered with their number.
struct ModuleAlias {
  const char* pointer;
  uint16_t id;
};
ModuleAlias g_aliases[256];
uint32_t g_aliasCount = 0;

const char* g_lastModule = nullptr;
uint16_t g_lastModuleId = 0;

// Looks in three steps, cheapest first: the last pointer seen, the known pointers, then the text
// itself. Callers hold critical section 0, since the tables have no lock of their own.
uint16_t ModuleId(const char* module) {
  if (module == nullptr) return 0;
  if (module == g_lastModule) return g_lastModuleId;
  for (uint32_t i = 0; i < g_aliasCount; i++) {
    if (g_aliases[i].pointer != module) continue;
    g_lastModule = module;
    g_lastModuleId = g_aliases[i].id;
    return g_lastModuleId;
  }
  uint16_t id = 0;
  for (uint16_t i = 1; i < g_moduleCount && id == 0; i++)
    if (strcmp(g_modules[i], module) == 0) id = i;
  // With all 64 entries taken the id stays 0, and the source is shown as "?".
  if (id == 0 && g_moduleCount < 64) {
    g_modules[g_moduleCount] = module;
    id = g_moduleCount++;
  }
  // An id of 0 is remembered too, so a name that found no place is not compared again. Once 256
  // pointers are known, further ones still resolve, but by text comparison each time.
  if (g_aliasCount < 256) g_aliases[g_aliasCount++] = ModuleAlias{module, id};
  return id;
}

char* Area(Pool* p) { return reinterpret_cast<char*>(p) + kPoolHeader; }
BlockHeader* At(Pool* p, uint32_t offset) { return reinterpret_cast<BlockHeader*>(Area(p) + offset); }
uint32_t OffsetOf(Pool* p, const BlockHeader* h) {
  return static_cast<uint32_t>(reinterpret_cast<const char*>(h) - Area(p));
}
// The area holds size data bytes plus the header of its first block, so a default pool of 65536
// ends at offset 65568.
uint32_t AreaEnd(const Pool* p) { return kBlockHeader + p->size; }
// Gives AreaEnd for the last block, so callers compare the result with AreaEnd before they read a
// header there.
uint32_t PhysNext(const BlockHeader* h, uint32_t offset) { return offset + kBlockHeader + h->size; }

bool IsMagic(const char* m, const char* want) { return memcmp(m, want, 4) == 0; }
void SetMagic(char* m, const char* want) { memcpy(m, want, 4); }

void FormatSource(uint16_t id, char* out, size_t size) {
  CopyText(out, size, id < g_moduleCount ? g_modules[id] : "?");
}

// Makes the pool one free block without visiting the blocks in it, so any pointer into the pool is
// dead afterwards. On a pool fresh from calloc touched is 0 and nothing needs clearing.
void ResetPool(Pool* p, const char* module, int line) {
  p->group = kNoGroup;
  p->source = ModuleId(module);
  p->line = static_cast<uint32_t>(line);
  p->time = Now();
  CopyText(p->name, sizeof p->name, "Free Pool");
  // Only what was handed out or written since the last reset can be dirty.
  memset(Area(p), 0, p->touched);
  // The header written next is the only non-zero part of the area from here on.
  p->touched = kBlockHeader;
  BlockHeader* h = At(p, 0);
  SetMagic(h->magic, "free");
  h->size = p->size;
  h->prevPhys = kNone;
  h->nextFree = kNone;
  h->self = 0;
  h->source = ModuleId(module);
  h->line = static_cast<uint32_t>(line);
  h->time = p->time;
  p->largestFree = p->size;
  p->freeHead = 0;
}

// Walks the whole free list, because the block just taken or split may have been the largest and
// its successor is not recorded.
void RecomputeLargest(Pool* p) {
  uint32_t largest = 0;
  for (uint32_t o = p->freeHead; o != kNone; o = At(p, o)->nextFree)
    if (At(p, o)->size > largest) largest = At(p, o)->size;
  p->largestFree = largest;
}

void CheckRoot(uint32_t* root, const char* module, int line, bool* ok) {
  *ok = false;
  if (root == nullptr) {
    VEZO_TRACE(kDbgMemory, "%s: no root pointer %s#%d\n", "VqxVEZOCallocMemory", module, line);
    return;
  }
  // Takes the lowest unused number and stores it through the caller's pointer, so later calls with
  // the same variable stay on this root.
  if (*root == 0) {
    for (uint32_t r = 1; r < kPoolRoots; r++) {
      if (!g_rootTaken[r]) {
        g_rootTaken[r] = true;
        *root = r;
        break;
      }
    }
    if (*root == 0) {
      VEZO_TRACE(kDbgMemory, "%s: no roots available %s#%d\n", "VqxVEZOCallocMemory", module, line);
      return;
    }
  }
  if (*root >= kPoolRoots) {
    VEZO_TRACE(kDbgMemory, "%s: root %d out of range %s#%d\n", "VqxVEZOCallocMemory",
               static_cast<int>(*root), module, line);
    *root = 0;
    return;
  }
  *ok = true;
}

// The pool whose data area holds the pointer, searching every root.
Pool* FindPool(const void* pointer, uint32_t* rootOut) {
  const char* c = static_cast<const char*>(pointer);
  for (uint32_t r = 1; r < kPoolRoots; r++) {
    for (Pool* p = g_roots[r]; p != nullptr; p = p->next) {
      const char* a = Area(p);
      // The lower bound leaves room for one block header, so a caller may step back 32 bytes from
      // any pointer found here and still read inside the area.
      if (c >= a + kBlockHeader && c < a + AreaEnd(p)) {
        if (rootOut) *rootOut = r;
        return p;
      }
    }
  }
  return nullptr;
}

void DumpPoolsLocked(uint32_t root);

// First fit in address order. The caller has already seen that largestFree is big enough, so a
// null result means that the list and that figure disagree.
void* AllocateInPool(Pool* p, uint32_t rounded, const char* module, int line, uint32_t root,
                     uint64_t group) {
  uint32_t prev = kNone;
  for (uint32_t cur = p->freeHead; cur != kNone;) {
    // Free blocks are linked by rising offset, so a link that points back, to itself or past the
    // end is damage; the test also keeps the walk from looping.
    if (cur >= AreaEnd(p) || (prev != kNone && cur <= prev)) {
      VqxVEZOPoolCallocExit(module, line, "%s: bad link (%016lX/%5d > %016lX) root %d group %016lX %s#%d\n",
                            "VqxVEZOCallocMemory", static_cast<unsigned long>(cur),
                            static_cast<int>(rounded), static_cast<unsigned long>(AreaEnd(p)),
                            static_cast<int>(root), static_cast<unsigned long>(group), module, line);
    }
    BlockHeader* h = At(p, cur);
    if (!IsMagic(h->magic, "free")) {
      VqxVEZOPoolCallocExit(module, line, "%s: bad link %016lX root %d pool %016lX group %016lX %s#%d\n",
                            "VqxVEZOCallocMemory", reinterpret_cast<unsigned long>(h),
                            static_cast<int>(root), reinterpret_cast<unsigned long>(p),
                            static_cast<unsigned long>(group), module, line);
    }
    if (h->size >= rounded) {
      uint32_t replacement = h->nextFree;
      // Splits only when the rest would have at least 64 data bytes. For a request of 64, a block
      // of 160 leaves a rest of 64, while a block of 128 is handed out whole and keeps its size of
      // 128.
      bool split = h->size > rounded + 64;
      if (split) {
        uint32_t restOffset = cur + kBlockHeader + rounded;
        BlockHeader* rest = At(p, restOffset);
        SetMagic(rest->magic, "free");
        rest->size = h->size - rounded - kBlockHeader;
        rest->prevPhys = cur;
        rest->nextFree = h->nextFree;
        rest->self = restOffset;
        rest->source = h->source;
        rest->line = h->line;
        rest->time = h->time;
        rest->reserved = 0;
        uint32_t after = PhysNext(rest, restOffset);
        // The block behind must name the new rest as its front neighbour, or a later free would
        // merge with the wrong header.
        if (after < AreaEnd(p)) At(p, after)->prevPhys = restOffset;
        h->size = rounded;
        replacement = restOffset;
      }
      // The rest, or the next free block when nothing was split, takes the old place in the list,
      // which keeps the address order.
      if (prev == kNone) p->freeHead = replacement; else At(p, prev)->nextFree = replacement;
      SetMagic(h->magic, "used");
      h->nextFree = kNone;
      h->self = cur;
      h->source = ModuleId(module);
      h->line = static_cast<uint32_t>(line);
      h->time = Now();
      char* data = reinterpret_cast<char*>(h) + kBlockHeader;
      // Past the touched mark the area is still zero from its reset.
      uint32_t start = cur + kBlockHeader;
      uint32_t end = PhysNext(h, cur);
      // Only the part below the mark can be dirty. In a fresh pool the first request of 64 starts
      // at 32 with the mark at 32, so nothing is cleared.
      if (start < p->touched) memset(data, 0, std::min(end, p->touched) - start);
      // A split has also written a header behind the block. After that first request of 64 the
      // block ends at 96 and the mark moves to 128.
      uint32_t reach = std::min(split ? end + kBlockHeader : end, AreaEnd(p));
      if (reach > p->touched) p->touched = reach;
      RecomputeLargest(p);
      return data;
    }
    prev = cur;
    cur = h->nextFree;
  }
  return nullptr;
}
}  // namespace

void* VqxVEZOCallocMemory(uint32_t* root, uint64_t* group, size_t count, size_t size,
                          const char* module, int line) {
  // Dividing instead of multiplying keeps the test itself from overflowing. Totals up to 2 GiB
  // pass, so the rounded size and the pool size below fit in 32 bits.
  if (size != 0 && count > (size_t{1} << 31) / size) return nullptr;
  size_t bytes = count * size;
  // A request for nothing still gets a block of its own, of 32 bytes.
  if (bytes == 0) bytes = 1;
  uint32_t rounded = static_cast<uint32_t>((bytes + 31) / 32 * 32);
  CriticalSection cs(0, module, line);
  if (g_busy) VqxVEZOPoolCallocExit(module, line, "%s: not blocking %s#%d\n", "VqxVEZOCallocMemory", module, line);
  bool ok = false;
  CheckRoot(root, module, line, &ok);
  if (!ok) return nullptr;
  g_busy = true;
  uint64_t callerGroup = group != nullptr ? *group : kNoGroup;
  // The caller's own pools first, so a group's blocks stay together and one
  // clear gives them back; else the first free pool in chain order.
  Pool* chosen = nullptr;
  Pool* spare = nullptr;
  Pool* last = nullptr;
  for (Pool* p = g_roots[*root]; p != nullptr; p = p->next) {
    last = p;
    if (p->largestFree > p->size) {
      g_busy = false;
      VqxVEZOPoolCallocExit(module, line, "%s: improper size (%d > %d) root %d group %016lX %s#%d\n",
                            "VqxVEZOCallocMemory", static_cast<int>(p->largestFree),
                            static_cast<int>(p->size), static_cast<int>(*root),
                            static_cast<unsigned long>(p->group), module, line);
    }
    // Block by block frees leave the group on an emptied pool. It is dropped here, on the next
    // walk, so that other groups can use the pool.
    if (p->largestFree == p->size && p->group != kNoGroup) {
      p->group = kNoGroup;
      CopyText(p->name, sizeof p->name, "Free Pool");
    }
    if (p->largestFree < rounded) continue;
    if (p->group == kNoGroup) {
      // The search goes on after a free pool is found, since a pool of the caller's group further
      // down the chain is preferred.
      if (spare == nullptr) spare = p;
    } else if (p->group == callerGroup) {
      chosen = p;
      break;
    }
  }
  if (chosen == nullptr) chosen = spare;
  if (chosen == nullptr) {
    // Large requests get a default pool's worth of extra room: 65536 fits a default pool exactly,
    // while 65568 makes a pool of 131104.
    uint32_t poolSize = rounded <= kDefaultPoolSize ? kDefaultPoolSize : rounded + kDefaultPoolSize;
    // The memory must come zeroed: touched starts at 0, so ResetPool clears nothing, and next has
    // to be null at the end of the chain.
    void* raw = calloc(1, kPoolHeader + kBlockHeader + poolSize);
    if (raw == nullptr) {
      g_busy = false;
      VEZO_TRACE(kDbgMemory, "%s: error calloc failed %s#%d\n", "VqxVEZOCallocMemory", module, line);
      return nullptr;
    }
    Pool* p = static_cast<Pool*>(raw);
    SetMagic(p->magic, "pool");
    SetMagic(p->baseMagic, "base");
    p->size = poolSize;
    ResetPool(p, module, line);
    CopyText(p->name, sizeof p->name, "New Pool");
    if (last == nullptr) g_roots[*root] = p; else last->next = p;
    g_poolCounts[*root]++;
    chosen = p;
  }
  if (chosen->group == kNoGroup) {
    if (callerGroup == kNoGroup) {
      // The pool's own address serves as the new group number, so it differs from that of any
      // other pool alive at the time.
      chosen->group = reinterpret_cast<uint64_t>(chosen);
      CopyText(chosen->name, sizeof chosen->name, "Used Pool");
    } else {
      chosen->group = callerGroup;
      const char* name = "Used Pool";
      // A further pool of a group takes over the name of one it already has in this root, so a
      // name set earlier carries on as the group grows.
      for (Pool* q = g_roots[*root]; q != nullptr; q = q->next)
        if (q != chosen && q->group == callerGroup) {
          name = q->name;
          break;
        }
      char copy[32];
      CopyText(copy, sizeof copy, name);
      CopyText(chosen->name, sizeof chosen->name, copy);
    }
  }
  chosen->source = ModuleId(module);
  chosen->line = static_cast<uint32_t>(line);
  // Idle release measures from this time. Freeing a single block does not renew it.
  chosen->time = Now();
  if (group != nullptr) *group = chosen->group;
  void* data = AllocateInPool(chosen, rounded, module, line, *root, chosen->group);
  g_busy = false;
  if (data == nullptr) {
    VqxVEZOPoolCallocExit(module, line, "%s: fail %d/%d root %d group %016lX %s#%d\n",
                          "VqxVEZOCallocMemory", static_cast<int>(rounded),
                          static_cast<int>(chosen->largestFree), static_cast<int>(*root),
                          static_cast<unsigned long>(chosen->group), module, line);
  }
  return data;
}

bool VqxVEZOCheckMemory(const void* pointer, const char* module, int line) {
  if (pointer == nullptr) return false;
  CriticalSection cs(0, module, line);
  Pool* p = FindPool(pointer, nullptr);
  if (p == nullptr) return false;
  const auto* h = reinterpret_cast<const BlockHeader*>(static_cast<const char*>(pointer) - kBlockHeader);
  uint32_t offset = static_cast<uint32_t>(reinterpret_cast<const char*>(h) - Area(p));
  // The stored offset must match as well as the mark, so a pointer into the middle of a block is
  // not accepted just because the bytes before it happen to read "used".
  return IsMagic(h->magic, "used") && h->self == offset;
}

uint32_t UsedBlockSize(const void* pointer) {
  if (pointer == nullptr) return 0;
  CriticalSection cs(0, kModule, __LINE__);
  Pool* p = FindPool(pointer, nullptr);
  if (p == nullptr) return 0;
  const auto* h = reinterpret_cast<const BlockHeader*>(static_cast<const char*>(pointer) - kBlockHeader);
  uint32_t offset = static_cast<uint32_t>(reinterpret_cast<const char*>(h) - Area(p));
  if (!IsMagic(h->magic, "used") || h->self != offset) return 0;
  return h->size;
}

// Checks the header, marks the block free and merges it with free neighbours on both sides, so two
// free blocks do not stay next to each other.
void VqxVEZOFreeMemoryEx(void* pointer, const char* module, int line) {
  if (pointer == nullptr) {
    VqxVEZOTraceNoLock("%s: %016lX %s#%d\n", "VqxVEZOFreeMemoryEx", 0UL, module, line);
    VqxVEZOTraceNoLock("...stopping\n");
    return;
  }
  if (g_busy) VqxVEZOPoolCallocExit(module, line, "%s: not blocking %s#%d\n", "VqxVEZOFreeMemoryEx", module, line);
  uint32_t root = 0;
  Pool* p = FindPool(pointer, &root);
  // The address is only computed here; the header is read after the pool has been found.
  auto* h = reinterpret_cast<BlockHeader*>(static_cast<char*>(pointer) - kBlockHeader);
  if (p == nullptr) {
    VqxVEZOPoolCallocExit(module, line, "%s: bad %016lX signature (%016lX:'%4.4s') %s#%d\n",
                          "VqxVEZOFreeMemoryEx", reinterpret_cast<unsigned long>(pointer), 0UL, "????",
                          module, line);
  }
  uint32_t offset = OffsetOf(p, h);
  // Catches a second free while the block still has its own header. If it was merged into the
  // block in front, that header was wiped and the signature test below reports it instead.
  if (IsMagic(h->magic, "free") && h->self == offset) {
    DumpPoolsLocked(root);
    VqxVEZOPoolCallocExit(module, line, "%s: already free %016lX(%016lX) %s#%d\n", "VqxVEZOFreeMemoryEx",
                          reinterpret_cast<unsigned long>(pointer), reinterpret_cast<unsigned long>(h),
                          module, line);
  }
  if (!IsMagic(h->magic, "used") || h->self != offset) {
    unsigned long word = 0;
    memcpy(&word, h->magic, 4);
    VqxVEZOPoolCallocExit(module, line, "%s: bad %016lX signature (%016lX:'%4.4s') %s#%d\n",
                          "VqxVEZOFreeMemoryEx", reinterpret_cast<unsigned long>(pointer), word,
                          h->magic, module, line);
  }
  g_busy = true;
  SetMagic(h->magic, "free");
  h->source = ModuleId(module);
  h->line = static_cast<uint32_t>(line);
  h->time = Now();
  memset(pointer, 0, h->size);
  // Merge with the following block.
  uint32_t nextOffset = PhysNext(h, offset);
  if (nextOffset < AreaEnd(p)) {
    BlockHeader* n = At(p, nextOffset);
    if (IsMagic(n->magic, "free")) {
      // The list is linked one way, so the predecessor has to be found by walking. The block must
      // be unlinked before its header is wiped, as its nextFree is needed for that.
      uint32_t prev = kNone;
      for (uint32_t o = p->freeHead; o != kNone; prev = o, o = At(p, o)->nextFree) {
        if (o == nextOffset) {
          if (prev == kNone) p->freeHead = n->nextFree; else At(p, prev)->nextFree = n->nextFree;
          break;
        }
      }
      // The swallowed header becomes data too: 64 bytes freed in front of a free 64 give 64 + 32 +
      // 64 = 160.
      h->size += kBlockHeader + n->size;
      memset(n, 0, kBlockHeader);
      uint32_t after = PhysNext(h, offset);
      if (after < AreaEnd(p)) At(p, after)->prevPhys = offset;
    }
  }
  BlockHeader* result = h;
  // Merge into the block in front.
  if (h->prevPhys != kNone && IsMagic(At(p, h->prevPhys)->magic, "free")) {
    uint32_t prevOffset = h->prevPhys;
    BlockHeader* q = At(p, prevOffset);
    // The front block is already in the free list and its offset does not change, so only its size
    // grows. With 64 bytes in front, the 160 from above become 64 + 32 + 160 = 256.
    q->size += kBlockHeader + h->size;
    q->source = h->source;
    q->line = h->line;
    q->time = h->time;
    memset(h, 0, kBlockHeader);
    uint32_t after = PhysNext(q, prevOffset);
    if (after < AreaEnd(p)) At(p, after)->prevPhys = prevOffset;
    result = q;
  } else {
    uint32_t prev = kNone;
    uint32_t o = p->freeHead;
    // Finds the free neighbours by offset, so that the insertion keeps the order AllocateInPool
    // checks.
    while (o != kNone && o < offset) {
      prev = o;
      o = At(p, o)->nextFree;
    }
    h->nextFree = o;
    if (prev == kNone) p->freeHead = offset; else At(p, prev)->nextFree = offset;
  }
  // A free can only enlarge the maximum, so one comparison replaces a walk of the list.
  if (result->size > p->largestFree) p->largestFree = result->size;
  g_busy = false;
}

void VqxVEZOFreeMemory(void* pointer, const char* module, int line) {
  CriticalSection cs(0, module, line);
  VqxVEZOFreeMemoryEx(pointer, module, line);
}

// Works on the pools of one root and does not look at blocks still in use. The pools stay in the
// chain for the next group; only an idle release or the freeing of the root returns them to the
// system.
void VqxVEZOClearPool(uint32_t root, uint64_t group, const char* module, int line) {
  if (group == 0 || group == kNoGroup || root == 0 || root >= kPoolRoots) return;
  CriticalSection cs(0, module, line);
  for (Pool* p = g_roots[root]; p != nullptr; p = p->next) {
    if (p->group != group) continue;
    VEZO_TRACE(kDbgMemory | kDbgMemoryTrace, "%s: pool %016lX group %016lX '%s' %s#%d\n",
               "VqxVEZOClearPool", reinterpret_cast<unsigned long>(p),
               static_cast<unsigned long>(group), p->name, module, line);
    ResetPool(p, module, line);
  }
}

void VqxVEZONamePool(uint32_t root, uint64_t group, const char* name, const char* module, int line) {
  if (root == 0 || root >= kPoolRoots || group == kNoGroup) return;
  CriticalSection cs(0, module, line);
  for (Pool* p = g_roots[root]; p != nullptr; p = p->next)
    if (p->group == group) CopyText(p->name, sizeof p->name, name);
}

void VqxVEZOFreePools(uint32_t root, const char* module, int line) {
  if (root == 0 || root >= kPoolRoots) return;
  CriticalSection cs(0, module, line);
  VEZO_TRACE(kDbgMemory, "%s: %s#%d\n", "VqxVEZOFreePools", module, line);
  Pool* p = g_roots[root];
  while (p != nullptr) {
    // Read before the pool is freed, because the link lies inside it.
    Pool* next = p->next;
    memset(p->magic, 0, 4);
    free(p);
    p = next;
  }
  g_roots[root] = nullptr;
  g_poolCounts[root] = 0;
  // The number can now be given to the next caller that comes with a root of 0.
  g_rootTaken[root] = false;
}

// A pool counts as idle when it has no group or no used block left. With an age of 60, a pool last
// used at 1000 stays at 1060 and goes at 1061.
void VqxVEZOReleaseMemoryPool(uint32_t ageSeconds, const char* module, int line) {
  CriticalSection cs(0, module, line);
  uint32_t now = Now();
  for (uint32_t r = 1; r < kPoolRoots; r++) {
    // Holds the address of the link that leads to the current pool, so the first pool and later
    // ones are unhooked in the same way. After a removal it stays put, as it already leads to the
    // next pool.
    Pool** link = &g_roots[r];
    while (*link != nullptr) {
      Pool* p = *link;
      if (p->largestFree == p->size && p->group != kNoGroup) {
        p->group = kNoGroup;
        CopyText(p->name, sizeof p->name, "Free Pool");
      }
      if (p->group == kNoGroup && now - p->time > ageSeconds) {
        *link = p->next;
        memset(p->magic, 0, 4);
        free(p);
        g_poolCounts[r]--;
        continue;
      }
      link = &p->next;
    }
  }
}

// Counts free pools as well, not just those that belong to a group.
uint32_t PoolCount(uint32_t root) {
  if (root == 0 || root >= kPoolRoots) return 0;
  CriticalSection cs(0, kModule, __LINE__);
  return g_poolCounts[root];
}

uint32_t PoolsInUse(uint32_t root) {
  if (root == 0 || root >= kPoolRoots) return 0;
  CriticalSection cs(0, kModule, __LINE__);
  uint32_t n = 0;
  // A pool whose blocks have all been freed is left out even if its group has not been dropped
  // yet.
  for (Pool* p = g_roots[root]; p != nullptr; p = p->next)
    if (p->group != kNoGroup && p->largestFree != p->size) n++;
  return n;
}

std::vector<uint32_t> PoolRootsInUse() {
  CriticalSection cs(0, kModule, __LINE__);
  std::vector<uint32_t> roots;
  for (uint32_t r = 1; r < kPoolRoots; r++)
    if (g_roots[r] != nullptr) roots.push_back(r);
  return roots;
}

// Copies names and figures under the lock, so the texts stay valid later. The addresses are for
// display: the pools behind them may change or go once the lock is released.
std::vector<PoolInfo> DescribePools(uint32_t root, bool withBlocks) {
  std::vector<PoolInfo> out;
  if (root == 0 || root >= kPoolRoots) return out;
  CriticalSection cs(0, kModule, __LINE__);
  for (Pool* p = g_roots[root]; p != nullptr; p = p->next) {
    PoolInfo info;
    info.address = p;
    info.group = p->group;
    info.size = p->size;
    info.largestFree = p->largestFree;
    info.name = p->name;
    char src[64];
    FormatSource(p->source, src, sizeof src);
    info.source = src;
    info.line = p->line;
    info.time = p->time;
    if (withBlocks) {
      // Steps from block to block by size, not along the free list, so used and free blocks both
      // appear in address order.
      for (uint32_t o = 0; o < AreaEnd(p);) {
        BlockHeader* h = At(p, o);
        PoolInfo::Block b;
        b.header = h;
        b.data = reinterpret_cast<char*>(h) + kBlockHeader;
        b.used = IsMagic(h->magic, "used");
        b.size = h->size;
        FormatSource(h->source, src, sizeof src);
        b.source = src;
        b.line = h->line;
        b.time = h->time;
        info.blocks.push_back(b);
        uint32_t next = PhysNext(h, o);
        // The sum can only fail to grow if a damaged size wraps 32 bits; stopping here avoids an
        // endless walk.
        if (next <= o) break;
        o = next;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

namespace {
// Lists free blocks only. The caller holds critical section 0 and passes a root that FindPool has
// filled in.
void DumpPoolsLocked(uint32_t root) {
  if (!DebugCategory(kDbgMemory | kDbgMemorySummary)) return;
  uint32_t number = 0, total = 0, freeBytes = 0;
  for (Pool* p = g_roots[root]; p != nullptr; p = p->next) {
    number++;
    total += p->size;
    VqxVEZOTraceNoLock("pool %016lX group %016lX '%s' size %u largest %u\n",
                       reinterpret_cast<unsigned long>(p), static_cast<unsigned long>(p->group),
                       p->name, p->size, p->largestFree);
    for (uint32_t o = p->freeHead; o != kNone && o < AreaEnd(p); o = At(p, o)->nextFree) {
      freeBytes += At(p, o)->size;
      VqxVEZOTraceNoLock("  free %016lX %u\n", reinterpret_cast<unsigned long>(At(p, o)),
                         At(p, o)->size);
    }
  }
  VqxVEZOTraceNoLock("%s: number %d total %d free %d\n", "VqxVEZODumpPools", static_cast<int>(number),
                     static_cast<int>(total), static_cast<int>(freeBytes));
}
}  // namespace

// ------------------------------------------------------------------ arenas

namespace {
// In front of every arena block: "used" or "free", its size class (or
// kLargeClass for a block of the pools), and the next free block of its list.
struct ArenaHeader {
  char magic[4];
  uint32_t sizeClass;
  void* nextFree;
};
// With 16 bytes in front, the data keeps the 16-byte alignment of the piece, and the smallest
// block still has 16 bytes for the caller.
static_assert(sizeof(ArenaHeader) == 16);
constexpr uint32_t kLargeClass = 0xFFFFu;
constexpr uint32_t kSmallest = 32;

// Doubles per class: 32 for class 0, 128 for class 2, 4096 for class 7.
uint32_t ClassBytes(uint32_t c) { return kSmallest << c; }

ArenaHeader* HeaderOf(void* pointer) {
  return reinterpret_cast<ArenaHeader*>(static_cast<char*>(pointer) - sizeof(ArenaHeader));
}

// A block whose header is not what the arena wrote: the process ends, as on
// the pools' own misuse.
[[noreturn]] void BadSignature(const ArenaHeader* h, const void* pointer, const char* module, int line) {
  unsigned long word = 0;
  memcpy(&word, h->magic, 4);
  VqxVEZOPoolCallocExit(module, line, "%s: bad %016lX signature (%016lX:'%4.4s') %s#%d\n", "GroupArena",
                        reinterpret_cast<unsigned long>(pointer), word, h->magic, module, line);
}
}  // namespace

// Runs when the rest of the piece is too small for the block wanted. On failure the rest is
// already on the lists, so the arena stays usable.
bool GroupArena::Refill(uint32_t need, int line) {
  // What is left of the piece goes to the lists, largest blocks first.
  for (uint32_t c = kClasses; c-- > 0;) {
    // Pieces and blocks are multiples of 32, so nothing is lost: a rest of 992 becomes blocks of
    // 512, 256, 128, 64 and 32.
    while (static_cast<size_t>(end_ - next_) >= ClassBytes(c)) {
      auto* h = reinterpret_cast<ArenaHeader*>(next_);
      SetMagic(h->magic, "free");
      h->sizeClass = c;
      h->nextFree = free_[c];
      free_[c] = h;
      next_ += ClassBytes(c);
    }
  }
  // Pieces fill the pools' blocks exactly (a size and its 32-byte header).
  uint32_t size = pieceSize_;
  while (size < need) size = (size + 32) * 2 - 32;
  // A need of 4096 on a new arena raises the size from 2016 through 4064 to 8160.
  auto* piece = static_cast<char*>(VqxVEZOCallocMemory(root_, group_, 1, size, module_, line));
  if (piece == nullptr) return false;
  next_ = piece;
  end_ = piece + size;
  // The sizes run 2016, 4064, 8160, 16352 and stop there. With its header the last takes 16384, so
  // four of them fit one default pool.
  if (pieceSize_ < kArenaPiece) pieceSize_ = (size + 32) * 2 - 32;
  return true;
}

// The class is picked by size with header: 100 bytes need 116 and get a block of 128. 4080 bytes
// just fill the largest class, and 4081 go to the pools.
void* GroupArena::Allocate(size_t bytes, int line, bool zeroed) {
  size_t total = bytes + sizeof(ArenaHeader);
  if (bytes > (size_t{1} << 31) || total > ClassBytes(kClasses - 1)) {
    // Memory from the pools comes zeroed, so the zeroed flag makes no difference for a large
    // block.
    auto* h = static_cast<ArenaHeader*>(VqxVEZOCallocMemory(root_, group_, 1, total, module_, line));
    if (h == nullptr) return nullptr;
    SetMagic(h->magic, "used");
    h->sizeClass = kLargeClass;
    return h + 1;
  }
  uint32_t c = 0;
  while (ClassBytes(c) < total) c++;
  auto* h = static_cast<ArenaHeader*>(free_[c]);
  if (h != nullptr) {
    // The header was written when the block went on the list. If it has changed since, something
    // wrote over a freed block, and its nextFree cannot be followed.
    if (!IsMagic(h->magic, "free") || h->sizeClass != c) BadSignature(h, h + 1, module_, line);
    free_[c] = h->nextFree;
  } else {
    if (static_cast<size_t>(end_ - next_) < ClassBytes(c) && !Refill(ClassBytes(c), line)) return nullptr;
    h = reinterpret_cast<ArenaHeader*>(next_);
    next_ += ClassBytes(c);
  }
  SetMagic(h->magic, "used");
  h->sizeClass = c;
  h->nextFree = nullptr;
  // A block from the list still holds what its last user left, since Free does not wipe it. Only
  // the bytes asked for are cleared, not the rest of the class size.
  if (zeroed) memset(h + 1, 0, bytes);
  return h + 1;
}

void GroupArena::Free(void* pointer, int line) {
  if (pointer == nullptr) return;
  ArenaHeader* h = HeaderOf(pointer);
  bool large = h->sizeClass == kLargeClass;
  // A small block keeps its "free" mark and class while it waits on a list, which is how a second
  // free is recognised.
  if (IsMagic(h->magic, "free") && (large || h->sizeClass < kClasses)) {
    VqxVEZOPoolCallocExit(module_, line, "%s: already free %016lX(%016lX) %s#%d\n", "GroupArena",
                          reinterpret_cast<unsigned long>(pointer), reinterpret_cast<unsigned long>(h),
                          module_, line);
  }
  // The class is checked before it is used as an index into the lists below.
  if (!IsMagic(h->magic, "used") || (!large && h->sizeClass >= kClasses)) BadSignature(h, pointer, module_, line);
  if (large) {
    // The pools know the block by the address of the arena header, which is where their data
    // begins, not by the caller's pointer.
    VqxVEZOFreeMemory(h, module_, line);
    return;
  }
  SetMagic(h->magic, "free");
  // The last block freed is the first to be handed out again for its class.
  h->nextFree = free_[h->sizeClass];
  free_[h->sizeClass] = h;
}

void* PoolResource::do_allocate(size_t bytes, size_t alignment) {
  // Neither the pools nor the arena take an alignment, so requests above the 16 bytes their layout
  // keeps are refused.
  if (alignment > 16) throw std::bad_alloc();
  // Containers construct their own elements, so the arena is told to skip the clearing.
  void* p = arena_ != nullptr ? arena_->Allocate(bytes, 0, false)
                              : VqxVEZOCallocMemory(root_, group_, 1, bytes, module_, 0);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Size and alignment are not needed, because the header in front of the block records what has to
// be freed.
void PoolResource::do_deallocate(void* p, size_t, size_t) {
  if (arena_ != nullptr) arena_->Free(p, 0);
  else VqxVEZOFreeMemory(p, module_, 0);
}

}  // namespace vezo
