// Registry objects: the record a collector agent publishes for every MIB
// object instance it owns, kept in memory in the agent's object list and
// written whole to one file in the package registry.
//
// A record is one contiguous block: the 252-byte header (obj_t), then
// item_count item descriptors of 80 bytes (info_t), then the value area of
// data_size bytes; nbytes = 252 + 80 * item_count + data_size. The registry
// file holds exactly these nbytes bytes, little-endian. The same header
// layout carries a SET request (set_t) and a trap (trap_t) in mailbox packets;
// there the value area starts at record offset 248 (see set_value and
// trap_items).
//
// The pointer-sized slots of the historical layout (the header's info and
// data pointers, the descriptor's action callback) are 32-bit fields written
// as 0. Use obj_info()/obj_data() to reach the descriptors and the value area
// and item_action()/set_item_action() for the SET callbacks, which live in a
// side table keyed by the descriptor's address.
//
// Records made by create_obj and get_obj are malloc'ed: free them with
// free_obj() (or plain free()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "framework/queue.h"

inline constexpr unsigned OBJ_HDR_SIZE = 252;      // header bytes
inline constexpr unsigned INFO_SIZE = 80;          // one item descriptor
inline constexpr unsigned REC_VALUE_OFFSET = 248;  // value area of set_t / trap_t
inline constexpr int OBJ_PATH_LEN = 100;
inline constexpr int OBJ_NAME_LEN = 60;
inline constexpr int INFO_NAME_LEN = 60;
inline constexpr int MAX_TABLE_INDEX = 15;

// Item value types.
enum : unsigned char {
  ITEM_UNSIGNED = 0,  // 4-byte unsigned, answered as Counter
  ITEM_SIGNED = 1,    // 4-byte signed, INTEGER
  ITEM_STRING = 2,    // NUL-terminated text in `size` bytes, OCTET STRING
  ITEM_RAW = 3,       // bytes_inuse bytes, OCTET STRING
  ITEM_OID = 4,       // dotted OID text, OBJECT IDENTIFIER
  ITEM_IPADDR = 5,    // bytes_inuse bytes, IpAddress
  ITEM_GAUGE = 6,     // 4-byte unsigned, Gauge
};
// Item access.
enum : unsigned char { ACCESS_RDWR = 0, ACCESS_WR = 1, ACCESS_RD = 2 };
// Item state.
enum : unsigned char { STATE_DISABLED = 0, STATE_ENABLED = 1 };
// SET phases (set_t::id).
enum : unsigned int { SET_PHASE_RESET = 0, SET_PHASE_CHECK = 1, SET_PHASE_APPLY = 2 };

struct obj_t;
struct info_t;

// SET callback of an item. phase 1 check, 2 apply; value points at the
// received value bytes. -1 refuses; 0 accepts and the object file is
// rewritten; any other value accepts without the rewrite.
using item_action_t = int (*)(int phase, obj_t* obj, info_t* info, void* value,
                              unsigned int length);

// Item descriptor (80 bytes).
struct info_t {
  char name[INFO_NAME_LEN];  // MIB name; 60 characters or more have no NUL
  uint16_t size;             // bytes reserved for the value
  uint16_t bytes_inuse;      // bytes in use; = size when created
  uint8_t type;              // ITEM_*
  uint8_t access;            // ACCESS_*
  uint8_t state;             // STATE_*
  uint8_t pad0;
  uint32_t action_ref;  // historical callback slot, always 0 (see item_action)
  uint32_t data;        // byte offset from this descriptor to its value
  uint16_t index;       // the item's position in the object
  uint16_t pad1;

  char* value() { return reinterpret_cast<char*>(this) + data; }
  const char* value() const { return reinterpret_cast<const char*>(this) + data; }
};

// Record header (252 bytes); set_t and trap_t are the same layout.
struct obj_t {
  int32_t mbox;                          // owner's mailbox (its process id)
  char path[OBJ_PATH_LEN];               // path of the file as the owner writes it
  char name[OBJ_NAME_LEN];               // the last two components of path
  uint32_t id;                           // object id; trap number; SET phase
  int32_t table_index[MAX_TABLE_INDEX];  // index numbers of a table row (a set_t: [0] the
                                         // answer's deadline, see set_answer_due)
  int32_t index_len;                     // index numbers in use (0: scalar)
  uint32_t nbytes;                       // length of the whole record
  uint32_t item_count;                   // descriptors (item number in a set_t)
  uint32_t data_size;                    // value area bytes (value length in a set_t)
  uint32_t info_ref;                     // historical pointer slot, written 0 (a set_t: the
                                         // apply phase's ticket, see vqx_ticket_take)
  uint32_t data_ref;                     // historical pointer slot, written 0

  info_t* info() { return reinterpret_cast<info_t*>(reinterpret_cast<char*>(this) + OBJ_HDR_SIZE); }
  const info_t* info() const {
    return reinterpret_cast<const info_t*>(reinterpret_cast<const char*>(this) + OBJ_HDR_SIZE);
  }
  char* data() { return reinterpret_cast<char*>(info() + item_count); }
  const char* data() const { return reinterpret_cast<const char*>(info() + item_count); }
};
using set_t = obj_t;
using trap_t = obj_t;
using OBJ_T = obj_t;

static_assert(sizeof(info_t) == INFO_SIZE);
static_assert(offsetof(info_t, name) == 0);
static_assert(offsetof(info_t, size) == 60);
static_assert(offsetof(info_t, bytes_inuse) == 62);
static_assert(offsetof(info_t, type) == 64);
static_assert(offsetof(info_t, access) == 65);
static_assert(offsetof(info_t, state) == 66);
static_assert(offsetof(info_t, action_ref) == 68);
static_assert(offsetof(info_t, data) == 72);
static_assert(offsetof(info_t, index) == 76);
static_assert(sizeof(obj_t) == OBJ_HDR_SIZE);
static_assert(offsetof(obj_t, mbox) == 0);
static_assert(offsetof(obj_t, path) == 4);
static_assert(offsetof(obj_t, name) == 104);
static_assert(offsetof(obj_t, id) == 164);
static_assert(offsetof(obj_t, table_index) == 168);
static_assert(offsetof(obj_t, index_len) == 228);
static_assert(offsetof(obj_t, nbytes) == 232);
static_assert(offsetof(obj_t, item_count) == 236);
static_assert(offsetof(obj_t, data_size) == 240);
static_assert(offsetof(obj_t, info_ref) == 244);
static_assert(offsetof(obj_t, data_ref) == 248);
static_assert(offsetof(obj_t, data_ref) == REC_VALUE_OFFSET);

// Record accessors.
inline info_t* obj_info(obj_t* obj) { return obj->info(); }
inline char* obj_data(obj_t* obj) { return obj->data(); }
inline char* info_value(info_t* info) { return info->value(); }
// Value bytes of a set_t (record offset 248; followed by one NUL in a packet).
inline char* set_value(set_t* s) { return reinterpret_cast<char*>(s) + REC_VALUE_OFFSET; }
inline const char* set_value(const set_t* s) {
  return reinterpret_cast<const char*>(s) + REC_VALUE_OFFSET;
}
// When the peer stops waiting for a set_t's answer: a torvex::steady_stamp_ms
// (platform/deadline.h), 0 for none. It travels in table_index[0], which a
// SET record does not use otherwise.
inline uint32_t set_answer_due(const set_t* s) { return static_cast<uint32_t>(s->table_index[0]); }
inline void set_answer_due(set_t* s, uint32_t due) { s->table_index[0] = static_cast<int32_t>(due); }
// Item numbers of a trap_t (record offset 248), item_count of them, followed
// by the NUL-terminated message text.
inline int32_t* trap_items(trap_t* t) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<char*>(t) + REC_VALUE_OFFSET);
}
inline char* trap_text(trap_t* t) {
  return reinterpret_cast<char*>(t) + REC_VALUE_OFFSET + 4u * t->item_count;
}
// Record size of a set_t / trap_t inside a packet of length L: L - 20.

// SET callback of an in-memory item (null when none).
item_action_t item_action(const info_t* info);
void set_item_action(const info_t* info, item_action_t action);

// Debug name tables.
extern const char* const type_msgs[5];    // "UNSIGNED" "SIGNED" "STRING" "RAW" "OID"
extern const char* const access_msgs[3];  // "RD/WR" "WR" "RD"
extern const char* const state_msgs[2];   // "DISABLED" "ENABLED"
extern const char* const opcode_msgs[3];  // "RESET" "GET" "SET"
extern const char* const error_msgs[5];   // "OK" "type error" "size error" "access error" "id error"
// Bounds-checked look-ups of the tables above ("" for a code without a name).
const char* type_name(unsigned code);
const char* access_name(unsigned code);
const char* state_name(unsigned code);

// MIB descriptor rows: one per item, in item order; the value area is the
// concatenation of the items' values.
struct MIB_INFO {
  const char* name;
  unsigned short size;
  unsigned char type;
};
// Rows of trap objects.
struct attribute_t {
  const char* names;
  unsigned short size;
  unsigned char type;
  unsigned char access;
  unsigned char status;
};

// Makes a new zeroed record of 252 + 80 * item_count + data_size bytes named
// after `path` (name = its last two components); with index_count non-zero
// parses the index numbers of the name. With a list: refuses (null) a name
// already in it and inserts the record by ascending id. Creates the
// directories along the path. Null on failure (also for a path of 100
// characters or more, or a name of 60 or more). No file is written.
obj_t* create_obj(Q_NODE** list, unsigned int id, const char* path, int index_count,
                  unsigned int data_size, unsigned int item_count);

// Fills one descriptor; value must point into the same record. Returns 0.
int init_info(unsigned short index, info_t* info, const char* name, unsigned short size,
              unsigned char type, unsigned char access, unsigned char state, void* value,
              item_action_t action);

// An agent's object made from a run of its MIB descriptor rows: create_obj
// with a value area of the rows' summed sizes, then one read-only, enabled
// item per row without an action, its value at the running sum of the sizes
// before it. Null when create_obj fails.
obj_t* create_obj_from_rows(Q_NODE** list, unsigned int id, const char* path, int index_count,
                            const MIB_INFO* rows, unsigned int item_count);

// Item values in the record's own byte order. The text form zeroes the field
// and copies at most size - 1 characters; the raw form copies at most size
// bytes and sets bytes_inuse to their number.
void obj_set_int(obj_t* obj, int item, int32_t value);
int32_t obj_get_int(const obj_t* obj, int item);
void obj_set_text(obj_t* obj, int item, const char* text, size_t length);
void obj_set_raw(obj_t* obj, int item, const void* bytes, size_t length);

// With a name: the record whose name is exactly equal; else the one with id.
obj_t* find_obj(Q_NODE** list, unsigned int id, const char* name);

// list, null, 0: every record taken off the list, its file removed, freed; 0.
// list, any, id != 0: the record of that id; list, obj, 0: the record with
// obj's id; each: off the list, file unlinked, freed; 0 (-1 when not there).
// null list, obj: file removed, obj freed; 0. null, null: 0.
int delete_obj(Q_NODE** list, obj_t* obj, unsigned int id);

// Writes the record (nbytes bytes) to its file, mode 02640, replacing the
// file atomically (a reader never sees a half-written record). 0 / -1 with
// one of the "log_data: ..." messages on standard error.
int log_data(const obj_t* obj);

// Reads a registry file into a new record (free it with free_obj); the
// record's sizes and descriptors are checked against the bytes read. Null
// when the file cannot be opened or is not a regular file, and when it is
// short or corrupt (then logged once).
obj_t* get_obj(const char* path);

// 1, 2, 3 ... (process-wide object ids).
unsigned int get_id();
// Sets the owner mailbox written into later create_obj records (-1 before).
int register_mbox(long mbox);
// Position of the item with exactly that name; -1 when none.
int get_item_num(const char* name, const obj_t* obj);
// The name without its index part (thread-local buffer, overwritten by the
// next call on the same thread).
char* get_index_name(const char* name);
// Pointer just after the dot that starts the index part; null when none. The
// index part starts at the first '.' followed by a digit or '-'.
char* get_index_num(char* name);
const char* get_index_num(const char* name);

// Debug dump through agentlog_fprintf; with_items non-zero adds every item.
int print_obj(FILE* stream, const obj_t* obj, char with_items);

// Rewrites the mbox word of every file of dir (names not starting with '.')
// with the own process id.
void update_all_obj_mbox(const char* dir);

// Queue comparators: a name (const char*) against a record's name (0 equal,
// 1 not); a pointer to an unsigned id against a record's id (0 equal, 1 not);
// two records by id (-1, 0, 1).
int obj_scmp(const void* name, const void* obj);
int obj_vcmp(const void* id, const void* obj);
int obj_ncmp(const void* a, const void* b);

// Frees a record and forgets its item callbacks.
void free_obj(obj_t* obj);
