/*
 * Builds registry records in memory, publishes them as files and reads them back. Descriptors
 * locate their values by relative offset, so a record can be written and reloaded as raw bytes
 * without adjusting addresses. create_obj lays out and optionally lists a record, init_info fills
 * its descriptors, the setters change values and log_data writes the result; get_obj checks the
 * sizes first and the items second, because the item check relies on the counts. SET callbacks
 * stay out of the record in a mutex-guarded table keyed by descriptor address, so that table must
 * be cleared whenever memory is taken or given back as a record. The id counter and owner mailbox
 * are process-wide atomics, and register_mbox affects only records created after it.
 */
#include "framework/obj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include <dirent.h>

#include "framework/lib.h"
#include "framework/lib_internal.h"

const char* const type_msgs[5] = {"UNSIGNED", "SIGNED", "STRING", "RAW", "OID"};
const char* const access_msgs[3] = {"RD/WR", "WR", "RD"};
const char* const state_msgs[2] = {"DISABLED", "ENABLED"};
const char* const opcode_msgs[3] = {"RESET", "GET", "SET"};
const char* const error_msgs[5] = {"OK", "type error", "size error", "access error", "id error"};

// ITEM_IPADDR (5) and ITEM_GAUGE (6) lie past the table and give "". The parameter is unsigned, so
// a negative code becomes a large one and fails the same bound.
const char* type_name(unsigned code) { return code < 5 ? type_msgs[code] : ""; }
const char* access_name(unsigned code) { return code < 3 ? access_msgs[code] : ""; }
const char* state_name(unsigned code) { return code < 2 ? state_msgs[code] : ""; }

namespace {

// Largest record a reader accepts: far beyond any object of the suite, small
// enough that a corrupt size cannot make a reader allocate gigabytes.
constexpr unsigned long long kMaxRecord = 16u << 20;
// Number of complete open, read and check rounds get_obj makes before it reports a file; the
// rounds follow each other without a pause.
constexpr int kReadTries = 21;

// Starts at 1 because delete_obj takes id 0 to mean that no id was given.
std::atomic<unsigned int> g_idnum{1};
std::atomic<long> g_owner_mbox{-1};

// Item callbacks, keyed by the descriptor's address.
std::mutex g_action_mu;
// The map is allocated once and not destroyed, so it stays usable while static objects are torn
// down at exit. Callers must hold g_action_mu.
std::map<std::uintptr_t, item_action_t>& actions() {
  static auto* m = new std::map<std::uintptr_t, item_action_t>;
  return *m;
}

// Drops every callback whose key lies in [rec, rec + size), which the ordered map allows as one
// range. A 420-byte record with two items loses the keys rec + 252 and rec + 332.
void forget_actions(const void* rec, unsigned long long size) {
  auto lo = reinterpret_cast<std::uintptr_t>(rec);
  std::lock_guard<std::mutex> lock(g_action_mu);
  auto& m = actions();
  m.erase(m.lower_bound(lo), m.lower_bound(lo + size));
}

// Name of the record: the last two components of path.
const char* name_of(const char* path) { return path_end(path, 1); }

}  // namespace

// The pointer is copied out and the lock released on return, so a callback called through it may
// use set_item_action without deadlock.
item_action_t item_action(const info_t* info) {
  std::lock_guard<std::mutex> lock(g_action_mu);
  auto& m = actions();
  auto it = m.find(reinterpret_cast<std::uintptr_t>(info));
  return it == m.end() ? nullptr : it->second;
}

// A null action erases the entry instead of storing null, so the table holds only items that have
// a callback.
void set_item_action(const info_t* info, item_action_t action) {
  std::lock_guard<std::mutex> lock(g_action_mu);
  auto key = reinterpret_cast<std::uintptr_t>(info);
  if (action == nullptr)
    actions().erase(key);
  else
    actions()[key] = action;
}

void free_obj(obj_t* obj) {
  if (obj == nullptr) return;
  // Must come before the free: once the memory is released, another thread could get the same
  // address and register callbacks that this call would then erase. The header size is the least
  // range covered, even if nbytes is smaller.
  forget_actions(obj, std::max<unsigned long long>(obj->nbytes, OBJ_HDR_SIZE));
  std::free(obj);
}

namespace torvex::fw {

// The parts must add up to nbytes exactly: 2 items and 8 value bytes need 252 + 160 + 8 = 420. The
// sum is made in 64 bits, so huge counts from a file cannot wrap round to a plausible small
// number.
bool record_sizes_fit(const obj_t* hdr, unsigned long long bytes_available) {
  const unsigned long long need = static_cast<unsigned long long>(OBJ_HDR_SIZE) +
                                  INFO_SIZE * static_cast<unsigned long long>(hdr->item_count) +
                                  hdr->data_size;
  return hdr->nbytes >= OBJ_HDR_SIZE && hdr->nbytes <= kMaxRecord && need == hdr->nbytes &&
         hdr->nbytes <= bytes_available;
}

// Call only after record_sizes_fit has passed, since the loop reads item_count descriptors. In a
// 420-byte record, item 1 at offset 332 with data 84 and size 4 ends at 420 and just fits.
bool record_items_fit(const obj_t* rec) {
  for (unsigned i = 0; i < rec->item_count; ++i) {
    const info_t& in = rec->info()[i];
    const unsigned long long at = OBJ_HDR_SIZE + static_cast<unsigned long long>(INFO_SIZE) * i;
    // Takes the larger length because readers use both: text is bounded by size, raw bytes by
    // bytes_inuse.
    const unsigned long long end = at + in.data + std::max(in.size, in.bytes_inuse);
    if (end > rec->nbytes) return false;
  }
  return true;
}

}  // namespace torvex::fw

unsigned int get_id() { return g_idnum.fetch_add(1); }

int register_mbox(long mbox) {
  g_owner_mbox = mbox;
  return 0;
}

int obj_scmp(const void* name, const void* obj) {
  const auto* o = static_cast<const obj_t*>(obj);
  // A stored name may fill all 60 bytes without a NUL, hence the bounded compare. The length test
  // then rejects a longer name that merely agrees in its first 60 characters.
  return std::strncmp(static_cast<const char*>(name), o->name, OBJ_NAME_LEN) == 0 &&
                 std::strlen(static_cast<const char*>(name)) < OBJ_NAME_LEN
             ? 0
             : 1;
}

int obj_vcmp(const void* id, const void* obj) {
  return *static_cast<const unsigned int*>(id) == static_cast<const obj_t*>(obj)->id ? 0 : 1;
}

// Compares instead of subtracting, because an unsigned difference turned into an int gives the
// wrong sign for ids far apart.
int obj_ncmp(const void* a, const void* b) {
  const unsigned ia = static_cast<const obj_t*>(a)->id;
  const unsigned ib = static_cast<const obj_t*>(b)->id;
  return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

obj_t* create_obj(Q_NODE** list, unsigned int id, const char* path, int index_count,
                  unsigned int data_size, unsigned int item_count) {
  if (path == nullptr) return nullptr;
  const char* name = name_of(path);
  // Leaves room for the NUL, at most 99 and 59 characters, which the two strcpy calls below depend
  // on.
  if (std::strlen(path) >= OBJ_PATH_LEN || std::strlen(name) >= OBJ_NAME_LEN) {
    agentlog_fprintf(stderr, "create_obj: path too long, path = %s\n", path);
    return nullptr;
  }
  const unsigned long long nbytes = static_cast<unsigned long long>(data_size) +
                                    INFO_SIZE * static_cast<unsigned long long>(item_count) +
                                    OBJ_HDR_SIZE;
  // The same limit as in record_sizes_fit, so no record is created that get_obj would refuse for
  // its size.
  if (nbytes > kMaxRecord) return nullptr;
  auto* obj = static_cast<obj_t*>(std::calloc(1, nbytes));
  if (obj == nullptr) return nullptr;
  // Records may also be released with plain free(), which leaves their callbacks in the table.
  // calloc can return that address again, and the new items would inherit them.
  forget_actions(obj, nbytes);

  std::strcpy(obj->path, path);
  std::strcpy(obj->name, name);
  if (index_count != 0) {
    int count = 0;
    // If parsing fails, index_len keeps its zero from calloc and the record counts as a scalar.
    if (torvex::fw::parse_index(obj->name, obj->table_index, MAX_TABLE_INDEX, &count) == 0)
      obj->index_len = std::min(count, MAX_TABLE_INDEX);
  }
  obj->mbox = static_cast<int32_t>(g_owner_mbox.load());
  obj->id = id;
  obj->nbytes = static_cast<uint32_t>(nbytes);
  obj->data_size = data_size;
  obj->item_count = item_count;

  if (list != nullptr) {
    // The list is searched by name but ordered by id, so equal names are refused here. A refused
    // record has no callbacks yet, so plain free is enough.
    if (findnode(list, obj->name, obj_scmp) != nullptr ||
        ordinsert_Q(list, obj, obj_ncmp) == nullptr) {
      std::free(obj);
      return nullptr;
    }
  }
  // Runs only once the record is accepted, so a refused duplicate does not get this far. log_data
  // later needs the directory for its temporary file.
  create_dir(path, 0);
  return obj;
}

int init_info(unsigned short index, info_t* info, const char* name, unsigned short size,
              unsigned char type, unsigned char access, unsigned char state, void* value,
              item_action_t action) {
  // strncpy fills the rest of the field with zeros but adds no NUL to a name of 60 characters or
  // more; readers therefore bound the name with strnlen.
  std::strncpy(info->name, name != nullptr ? name : "", INFO_NAME_LEN);
  info->index = index;
  info->size = size;
  info->bytes_inuse = size;
  info->type = type;
  info->access = access;
  info->state = state;
  info->action_ref = 0;
  // The offset counts from the descriptor, not from the record. With two 4-byte items, item 0 at
  // 252 has its value at 412 and stores 160; item 1 at 332 has 416 and stores 84.
  info->data = static_cast<uint32_t>(static_cast<char*>(value) - reinterpret_cast<char*>(info));
  set_item_action(info, action);
  return 0;
}

obj_t* create_obj_from_rows(Q_NODE** list, unsigned int id, const char* path, int index_count,
                            const MIB_INFO* rows, unsigned int item_count) {
  unsigned int data_size = 0;
  // The sum has to be known before create_obj, because the record is one block and does not grow
  // afterwards.
  for (unsigned int i = 0; i < item_count; ++i) data_size += rows[i].size;
  obj_t* obj = create_obj(list, id, path, index_count, data_size, item_count);
  if (obj == nullptr) return nullptr;
  char* value = obj->data();
  for (unsigned int i = 0; i < item_count; ++i) {
    init_info(static_cast<unsigned short>(i), &obj->info()[i], rows[i].name, rows[i].size, rows[i].type,
              ACCESS_RD, STATE_ENABLED, value, nullptr);
    value += rows[i].size;
  }
  return obj;
}

void obj_set_int(obj_t* obj, int item, int32_t value) {
  // Values are packed without padding, so an integer after a 5-byte text is misaligned and must be
  // copied bytewise. The caller must pass an item below item_count with at least 4 value bytes.
  std::memcpy(obj->info()[item].value(), &value, sizeof value);
}

int32_t obj_get_int(const obj_t* obj, int item) {
  int32_t v;
  std::memcpy(&v, obj->info()[item].value(), sizeof v);
  return v;
}

void obj_set_text(obj_t* obj, int item, const char* text, size_t length) {
  info_t& info = obj->info()[item];
  char* dst = info.value();
  // Clearing the whole field removes the tail of a longer earlier text and supplies the NUL. A
  // field of 8 bytes takes at most 7 characters; bytes_inuse stays as it was.
  std::memset(dst, 0, info.size);
  // With size 0 the subtraction below would wrap to a huge limit.
  if (info.size == 0) return;
  std::memcpy(dst, text, std::min<size_t>(strnlen(text, length), info.size - 1u));
}

void obj_set_raw(obj_t* obj, int item, const void* bytes, size_t length) {
  info_t& info = obj->info()[item];
  const size_t n = std::min<size_t>(length, info.size);
  std::memset(info.value(), 0, info.size);
  // The test allows a null pointer together with length 0. Raw values get no NUL; readers take
  // their length from bytes_inuse, set next.
  if (n > 0) std::memcpy(info.value(), bytes, n);
  info.bytes_inuse = static_cast<uint16_t>(n);
}

obj_t* find_obj(Q_NODE** list, unsigned int id, const char* name) {
  if (list == nullptr) return nullptr;
  // A name takes precedence, and id is then ignored.
  if (name != nullptr) return static_cast<obj_t*>(findkey_Q(list, name, obj_scmp));
  return static_cast<obj_t*>(findkey_Q(list, &id, obj_vcmp));
}

int delete_obj(Q_NODE** list, obj_t* obj, unsigned int id) {
  if (list == nullptr) {
    if (obj == nullptr) return 0;
    remove_all_dir(obj->path);
    free_obj(obj);
    return 0;
  }
  if (obj == nullptr && id == 0) {
    // Takes the head until remove_Q returns null, so each record is off the list before it is
    // freed.
    while (auto* o = static_cast<obj_t*>(remove_Q(list, Q_HEAD))) {
      remove_all_dir(o->path);
      free_obj(o);
    }
    return 0;
  }
  // obj is used only when id is 0, and it cannot be null then because the branch above has
  // returned. Only its id counts: the record freed is the one the list holds under that id.
  const unsigned int want = id != 0 ? id : obj->id;
  auto* o = static_cast<obj_t*>(keyremove_Q(list, &want, obj_vcmp));
  if (o == nullptr) return -1;
  unlink(o->path);
  free_obj(o);
  return 0;
}

int log_data(const obj_t* obj) {
  const std::string path(obj->path, strnlen(obj->path, OBJ_PATH_LEN));
  // A rebuild of the directory keeps this file, written now or, should the
  // write fail, as it was.
  torvex::fw::rebuild_note(path);
  // nbytes is passed as its own limit, so this checks that the record is consistent in itself. The
  // write loop below reads that many bytes from memory.
  if (!torvex::fw::record_sizes_fit(obj, obj->nbytes) || !torvex::fw::record_items_fit(obj)) {
    agentlog_fprintf(stderr, "log_data: bad record size, file = %s\n", path.c_str());
    return -1;
  }
  // Write a hidden temporary file beside the object file and rename it over
  // the object file, so a reader sees either the old or the new record.
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file shares the directory because rename is atomic only within one file system.
  // Its leading dot makes update_all_obj_mbox pass over it.
  std::string tmp = dir + "." + base + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    agentlog_fprintf(stderr, "log_data: open failed, file = %s\n", path.c_str());
    return -1;
  }
  // mkstemp creates the file with access for the owner only. Setting the mode before the rename
  // means the group can read the record from the moment it appears.
  if (fchmod(fd, 02640) != 0) {
    agentlog_fprintf(stderr, "log_data: fchmod failed, file = %s, errno = %d\n", path.c_str(),
                     errno);
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  const char* p = reinterpret_cast<const char*>(obj);
  size_t left = obj->nbytes;
  while (left > 0) {
    // write may take only part of the data, so the loop advances by what was taken and repeats a
    // call interrupted by a signal.
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      agentlog_fprintf(stderr, "log_data: write failed, file = %s\n", path.c_str());
      close(fd);
      unlink(tmp.c_str());
      return -1;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    agentlog_fprintf(stderr, "log_data: rename failed, file = %s, errno = %d\n", path.c_str(),
                     errno);
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

namespace {

// Reads up to n bytes at offset; returns the count read (short at end of file).
ssize_t read_at(int fd, void* buf, size_t n, off_t off) {
  size_t got = 0;
  while (got < n) {
    // One pread may return less than asked, so reading goes on until the buffer is full or the
    // file ends; an error discards the partial count.
    const ssize_t r = pread(fd, static_cast<char*>(buf) + got, n - got, off + got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

namespace {

// A corrupt file is reported once until it changes (a walk reads it often).
// `sum`: a checksum of the bytes last read (timestamps may not move between
// two quick rewrites).
void report_corrupt(const char* path, std::uint64_t sum) {
  struct stat st {};
  const bool known = stat(path, &st) == 0;
  using state = std::tuple<dev_t, ino_t, off_t, long long, long long, std::uint64_t>;
  // Any difference in identity, size, times or content makes the file count as changed, so it is
  // reported again.
  const state now{st.st_dev, st.st_ino, st.st_size,
                  static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                  static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec, sum};
  static std::mutex mu;
  static std::map<std::string, state> said;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A file that cannot be examined is not remembered, so it is logged on every call.
    if (known) {
      auto it = said.find(path);
      if (it != said.end() && it->second == now) return;
      // Keeps the table from growing without limit; after clearing, files already reported may be
      // logged once more.
      if (said.size() >= 4096) said.clear();
      said[path] = now;
    }
  }
  agentlog_fprintf(stderr, "get_obj: short or corrupt registry file, file = %s\n", path);
}

}  // namespace

obj_t* get_obj(const char* path) {
  std::uint64_t sum = 0;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    // O_NONBLOCK: a FIFO in the registry must not hang the reader.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A file that cannot be opened ends the call at once; retries are for files whose contents do
    // not pass the checks.
    if (fd < 0) return nullptr;
    struct stat st;
    // Examines the open descriptor, not the path, so the file checked is the file read even if a
    // rename replaces it meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return nullptr;
    }
    // The whole file in one read of its size (bytes an older, longer record
    // left behind are read too and not used). One byte more than the file,
    // zeroed: a text item without its NUL still ends inside the allocation.
    const unsigned long long want = std::min<unsigned long long>(
        std::max<off_t>(st.st_size, static_cast<off_t>(sizeof(obj_t))), kMaxRecord);
    auto* rec = static_cast<obj_t*>(std::calloc(1, want + 1ull));
    if (rec == nullptr) {
      close(fd);
      continue;
    }
    const ssize_t got = read_at(fd, rec, want, 0);
    close(fd);
    // The order matters: the header must have been read before its sizes are used, and the sizes
    // must fit before the descriptors are visited.
    if (got < static_cast<ssize_t>(sizeof(obj_t)) ||
        !torvex::fw::record_sizes_fit(rec, static_cast<unsigned long long>(got)) ||
        !torvex::fw::record_items_fit(rec)) {
      sum = 1469598103934665603ull;  // FNV-1a of what this try read
      for (ssize_t i = 0; i < got; ++i)
        sum = (sum ^ reinterpret_cast<const unsigned char*>(rec)[i]) * 1099511628211ull;
      std::free(rec);
      continue;
    }
    // Needed when the file is longer than its record: with 500 bytes read and nbytes 420, byte 420
    // holds leftover file data and would not end a text.
    reinterpret_cast<char*>(rec)[rec->nbytes] = '\0';
    rec->info_ref = 0;
    rec->data_ref = 0;
    forget_actions(rec, want + 1ull);
    return rec;
  }
  report_corrupt(path, sum);
  return nullptr;
}

int get_item_num(const char* name, const obj_t* obj) {
  if (name == nullptr || obj == nullptr) return -1;
  const size_t len = std::strlen(name);
  for (unsigned i = 0; i < obj->item_count; ++i) {
    const info_t& in = obj->info()[i];
    // Comparing lengths first makes the match exact, so "if" does not find "ifIndex", and also
    // handles a stored name without a NUL.
    if (strnlen(in.name, INFO_NAME_LEN) == len && std::strncmp(in.name, name, len) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

char* get_index_name(const char* name) {
  // "ifEntry.3" gives "ifEntry". The copy leaves the caller's string unchanged, and being
  // thread-local it is not disturbed by other threads.
  static thread_local std::string buf;
  const char* dot = torvex::fw::index_dot(name);
  buf.assign(name, dot == nullptr ? std::strlen(name) : static_cast<size_t>(dot - name));
  return buf.data();
}

char* get_index_num(char* name) {
  char* dot = const_cast<char*>(torvex::fw::index_dot(name));
  // Points into the caller's own string, "3" for "ifEntry.3", so it is valid only as long as that
  // string.
  return dot == nullptr ? nullptr : dot + 1;
}

const char* get_index_num(const char* name) {
  const char* dot = torvex::fw::index_dot(name);
  return dot == nullptr ? nullptr : dot + 1;
}

namespace torvex::fw {

std::string obj_title(const obj_t* obj) {
  std::string s = "\n*** ";
  s.append(obj->name, strnlen(obj->name, OBJ_NAME_LEN));
  s += " - ";
  s.append(obj->path, strnlen(obj->path, OBJ_PATH_LEN));
  s += "\n";
  return s;
}

std::string obj_item_line(const obj_t* obj, unsigned i) {
  const info_t& in = obj->info()[i];
  const std::string item(in.name, strnlen(in.name, INFO_NAME_LEN));
  char head[160];
  // The width 20 pads short names but does not cut long ones. A full 60-character name makes a
  // head of about 90 characters, which fits.
  std::snprintf(head, sizeof head, "\"%20s\" %9s %7s %5s: ", item.c_str(), type_name(in.type),
                state_name(in.state), access_name(in.access));
  std::string s = head;
  const char* v = in.value();
  char num[32];
  // A number item of fewer than 4 bytes (a corrupt file) is read as far as
  // it goes: never past its value.
  const size_t num_len = std::min<size_t>(4, std::max(in.size, in.bytes_inuse));
  switch (in.type) {
    case ITEM_UNSIGNED: {
      // Starting from zero gives the bytes that a short item lacks a defined value.
      uint32_t u = 0;
      std::memcpy(&u, v, num_len);
      std::snprintf(num, sizeof num, "%u\n", u);
      s += num;
      break;
    }
    case ITEM_STRING:
    case ITEM_OID:
      s += "\n";
      s.append(v, strnlen(v, in.size));
      s += "\n";
      break;
    case ITEM_RAW:
      s += "\n";
      for (unsigned k = 0; k < in.bytes_inuse; ++k) {
        // Without the cast a byte such as FF could be sign-extended and print as FFFFFFFF.
        std::snprintf(num, sizeof num, "%X ", static_cast<unsigned char>(v[k]));
        s += num;
      }
      s += "\n";
      break;
    // Takes ITEM_SIGNED and every code without a case of its own, including ITEM_IPADDR and
    // ITEM_GAUGE.
    default: {
      int32_t d = 0;
      std::memcpy(&d, v, num_len);
      std::snprintf(num, sizeof num, "%d\n", d);
      s += num;
      break;
    }
  }
  return s;
}

}  // namespace torvex::fw

int print_obj(FILE* stream, const obj_t* obj, char with_items) {
  // The text goes through "%s" because names and values from a record may contain percent signs.
  agentlog_fprintf(stream, "%s", torvex::fw::obj_title(obj).c_str());
  if (with_items != 0) {
    for (unsigned i = 0; i < obj->item_count; ++i)
      agentlog_fprintf(stream, "%s", torvex::fw::obj_item_line(obj, i).c_str());
  }
  return 0;
}

void update_all_obj_mbox(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) {
    agentlog_fprintf(stderr, "update_all_obj_mbox: opendir %s failed.\n", dir);
    return;
  }
  const int32_t pid = static_cast<int32_t>(getpid());
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string file = std::string(dir) + "/" + e->d_name;
    // O_NOFOLLOW makes a symbolic link fail to open, and a subdirectory fails because it cannot be
    // opened for writing. Both are logged and the walk goes on.
    const int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      agentlog_fprintf(stderr, "update_all_obj_mbox: open failed, file = %s\n", file.c_str());
      continue;
    }
    // mbox is the first field of the header, so four bytes at offset 0 change the owner in place
    // and leave the rest of the record as it was.
    if (pwrite(fd, &pid, sizeof pid, 0) != static_cast<ssize_t>(sizeof pid))
      agentlog_fprintf(stderr, "update_all_obj_mbox: write failed, file = %s\n", file.c_str());
    close(fd);
  }
  closedir(d);
}
