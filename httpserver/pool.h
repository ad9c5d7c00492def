// Memory pools: every allocation of the server comes from a root (one per
// instance), a chain of pools carved into blocks of 32-byte multiples. Each
// pool belongs to one group at a time; a unit of work (the instance, a
// request, an outgoing client) owns a group and gives it back whole by
// clearing it. Corruption, double frees and misuse end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <vector>

namespace vezo {

inline constexpr uint64_t kNoGroup = ~uint64_t{0};
inline constexpr uint32_t kPoolRoots = 50;
inline constexpr uint32_t kDefaultPoolSize = 65536;

// Zeroed memory of count * size bytes (rounded up to 32), or null when the
// system has no memory left. A root of 0 is replaced by the lowest free root;
// *group receives the group used (a new one when it was kNoGroup).
void* VqxVEZOCallocMemory(uint32_t* root, uint64_t* group, size_t count, size_t size,
                          const char* module, int line);
// True when the pointer is the data of a used pool block.
bool VqxVEZOCheckMemory(const void* pointer, const char* module, int line);
// Frees one block; the caller holds critical section 0.
void VqxVEZOFreeMemoryEx(void* pointer, const char* module, int line);
// Takes critical section 0 and frees.
void VqxVEZOFreeMemory(void* pointer, const char* module, int line);
// Frees through a pointer variable and clears it.
template <typename T>
void VqxVEZOFreeMemoryPtr(T** pointer, const char* module, int line) {
  if (pointer == nullptr || *pointer == nullptr) return;
  VqxVEZOFreeMemory(const_cast<void*>(static_cast<const void*>(*pointer)), module, line);
  *pointer = nullptr;
}
// Returns every pool of the group to the free state (group 0 and none ignored).
void VqxVEZOClearPool(uint32_t root, uint64_t group, const char* module, int line);
void VqxVEZONamePool(uint32_t root, uint64_t group, const char* name, const char* module, int line);
// Gives every pool of the root back to the system and empties the slot.
void VqxVEZOFreePools(uint32_t root, const char* module, int line);
// Gives back every free pool not used for more than ageSeconds, in all roots.
void VqxVEZOReleaseMemoryPool(uint32_t ageSeconds, const char* module, int line);

// What the debug pages and the accept thread need to know of a root.
struct PoolInfo {
  const void* address;
  uint64_t group;
  uint32_t size;
  uint32_t largestFree;
  std::string name;
  std::string source;
  uint32_t line;
  uint32_t time;
  struct Block {
    const void* header;
    const void* data;
    bool used;
    uint32_t size;
    std::string source;
    uint32_t line;
    uint32_t time;
  };
  std::vector<Block> blocks;
};
uint32_t PoolCount(uint32_t root);
// Pools of the root that belong to a group (not free).
uint32_t PoolsInUse(uint32_t root);
std::vector<PoolInfo> DescribePools(uint32_t root, bool withBlocks);
// The roots that hold pools.
std::vector<uint32_t> PoolRootsInUse();
// Bytes of a used block's data (0 when the pointer is not one).
uint32_t UsedBlockSize(const void* pointer);

// Small blocks of one group for the one thread that works for it (a
// request's own thread), handed out without the process-wide pool lock: the
// arena takes pieces from the group's pools (under the lock, once per piece;
// the first of kArenaFirstPiece bytes, each next one twice as large up to
// kArenaPiece, so a small request clears little) and carves them into
// blocks of a power of two; a
// freed block waits on the list of its size for the next request of that
// size. Larger blocks come from the pools directly. Nothing is given back
// block by block: the group's clear returns every piece at once. A block
// freed twice, or a pointer the arena did not give, ends the process like
// the pools' own misuse.
inline constexpr uint32_t kArenaFirstPiece = 2048 - 32;
inline constexpr uint32_t kArenaPiece = 16384 - 32;
class GroupArena {
 public:
  GroupArena(uint32_t* root, uint64_t* group, const char* module)
      : root_(root), group_(group), module_(module) {}
  GroupArena(const GroupArena&) = delete;
  GroupArena& operator=(const GroupArena&) = delete;
  // Memory of at least bytes (the bytes zeroed unless zeroed is false), or
  // null without memory.
  void* Allocate(size_t bytes, int line, bool zeroed = true);
  // Gives a block back to its list (a large one to its pool); null is ignored.
  void Free(void* pointer, int line);
  // Frees through a pointer variable and clears it.
  template <typename T>
  void Free(T** pointer, int line) {
    if (pointer == nullptr || *pointer == nullptr) return;
    Free(const_cast<void*>(static_cast<const void*>(*pointer)), line);
    *pointer = nullptr;
  }
  template <typename T>
  T* New(int line) { return static_cast<T*>(Allocate(sizeof(T), line)); }

  static constexpr uint32_t kClasses = 8;   // blocks of 32 .. 4096 bytes, header included

 private:
  bool Refill(uint32_t need, int line);
  uint32_t* root_;
  uint64_t* group_;
  const char* module_;
  char* next_ = nullptr;    // unused rest of the current piece
  char* end_ = nullptr;
  uint32_t pieceSize_ = kArenaFirstPiece;
  void* free_[kClasses] = {};
};

// Allocations of one group as a polymorphic memory resource, so the server's
// strings and lists live in its pools. A failed allocation throws
// std::bad_alloc: it ends the request that asked, not the process. Made over
// an arena, it allocates through the arena (and only its thread may use it).
class PoolResource : public std::pmr::memory_resource {
 public:
  PoolResource(uint32_t* root, uint64_t* group, const char* module)
      : root_(root), group_(group), module_(module) {}
  explicit PoolResource(GroupArena* arena) : arena_(arena) {}

 private:
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void* p, size_t bytes, size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  uint32_t* root_ = nullptr;
  uint64_t* group_ = nullptr;
  const char* module_ = nullptr;
  GroupArena* arena_ = nullptr;
};

// Allocates and zeroes a record of type T in a group; null without memory.
template <typename T>
T* PoolNew(uint32_t* root, uint64_t* group, const char* module, int line) {
  return static_cast<T*>(VqxVEZOCallocMemory(root, group, 1, sizeof(T), module, line));
}

}  // namespace vezo
