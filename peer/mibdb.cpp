/*
 * Answers SNMP GET and GETNEXT from a tree of registry object files, using a package's table of
 * OIDs, file paths and item names. The constructor sorts these definitions by OID. GET finds one
 * by binary search, reads its file and decodes one item; GETNEXT goes forward through the
 * definitions and merges in the computed revision and condition objects. On both paths a file
 * whose owner was reported gone counts as missing. Item numbers, absent columns and the last
 * GETNEXT answer are remembered, and each is checked before it is used again.
 */
#include "peer/mibdb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "peer/peerlog.h"
#include "xsocket/xsock_msg.h"

namespace torvex::peer {
namespace {

// Its seven sub-ids put the branch number of a revision object at index 7 of the OID.
const oid_t kEnterprise = {1, 3, 6, 1, 4, 1, 232};

int cmp(const oid_t& a, const oid_t& b) { return xsock::compare_oid(a, b); }

bool starts_with(const oid_t& a, const oid_t& prefix) { return xsock::oid_starts_with(a, prefix); }

}  // namespace

// Index {1, 3} gives ".1.3", the same form find_mib_def builds from a request, so GET and GETNEXT
// open the same row file.
std::string row_suffix(const std::vector<std::int32_t>& index) {
  std::string s;
  for (auto v : index) s += "." + std::to_string(v);
  return s;
}

// ---- revision table -------------------------------------------------------

int revision_table::major_of(int branch) const {
  // The revision lists run parallel to branches but may be shorter: a branch without a number
  // there answers -1, as does a branch that is not listed.
  for (size_t i = 0; i < branches.size(); ++i)
    if (branches[i] == branch) return i < major.size() ? major[i] : -1;
  return -1;
}

int revision_table::minor_of(int branch) const {
  for (size_t i = 0; i < branches.size(); ++i)
    if (branches[i] == branch) return i < minor.size() ? minor[i] : -1;
  return -1;
}

int revision_table::smallest() const {
  return branches.empty() ? -1 : *std::min_element(branches.begin(), branches.end());
}

int revision_table::largest() const {
  return branches.empty() ? -1 : *std::max_element(branches.begin(), branches.end());
}

// Takes the smallest listed branch above the given one, so the list needs no order and the given
// branch need not be in it: with 5, 1, 3 the branch after 2 is 3, and after 5 it is -1.
int revision_table::next_after(int branch) const {
  int best = -1;
  for (int b : branches)
    if (b > branch && (best < 0 || b < best)) best = b;
  return best;
}

// ---- build ------------------------------------------------------------------

mib_db::mib_db(const package_tables& tables, std::string registry_root, revision_table revs)
    : root_(std::move(registry_root)), revs_(std::move(revs)), index_(root_) {
  npairs_ = tables.count;
  // Allocated once at its final size, because the entries keep pointers into it. A row with a bad
  // OID stays here, where find_mib_pair still finds it, but gets no entry and so answers no
  // request.
  pairs_ = std::make_unique<pair_state[]>(npairs_);
  entries_.reserve(npairs_);
  for (size_t i = 0; i < npairs_; ++i) {
    pairs_[i].row = &tables.rows[i];
    auto o = xsock::parse_oid(tables.rows[i].dot);
    if (!o) {
      plog("get_mib_defs: bad OID %s of %s\n", tables.rows[i].dot, tables.rows[i].name);
      continue;
    }
    entries_.push_back(entry{std::move(*o), tables.rows[i].dot, &pairs_[i], root_ + "/" + tables.rows[i].path});
  }
  // Both binary searches and the forward walk in getnext_mib_obj depend on this order.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const entry& a, const entry& b) { return cmp(a.oid, b.oid) < 0; });
}

const pair_row* mib_db::find_mib_pair(const char* name) const {
  for (size_t i = 0; i < npairs_; ++i)
    if (std::strcmp(pairs_[i].row->name, name) == 0) return pairs_[i].row;
  return nullptr;
}

std::optional<std::string> mib_db::get_mib_dot(const char* name, row_kind* kind) const {
  for (const auto& e : entries_)
    if (std::strcmp(e.pair->row->name, name) == 0) {
      if (kind) *kind = e.pair->row->kind;
      return std::string(e.dot);
    }
  return std::nullopt;
}

// ---- items --------------------------------------------------------------------

int mib_db::resolve_item(pair_state& ps, const obj_t* obj) const {
  // The number found last time is only a hint. It is used if this object has the wanted name in
  // that place, so a stale hint costs a new lookup and not a wrong item; relaxed atomics are
  // enough for that.
  int c = ps.item.load(std::memory_order_relaxed);
  if (c >= 0 && static_cast<unsigned>(c) < obj->item_count &&
      std::strncmp(obj->info()[c].name, ps.row->name, INFO_NAME_LEN) == 0)
    return c;
  int n = get_item_num(ps.row->name, obj);
  if (n < 0) {
    ps.item.store(-1, std::memory_order_relaxed);
    return -1;
  }
  if (static_cast<unsigned>(n) >= obj->item_count) {
    plog("get_mib_obj: item out of range: %d\n", n);
    ps.item.store(-1, std::memory_order_relaxed);
    return -1;
  }
  ps.item.store(n, std::memory_order_relaxed);
  return n;
}

std::optional<mib_value> vqx_mib_get(const obj_t* obj, int item) {
  if (!obj || item < 0 || static_cast<unsigned>(item) >= obj->item_count) return std::nullopt;
  const info_t& info = obj->info()[item];
  const char* base = reinterpret_cast<const char*>(obj);
  const char* v = info.value();
  // The value must lie inside the record.
  if (v < obj->data() || v + info.size > base + obj->nbytes) return std::nullopt;
  mib_value out;
  // Copies at most four bytes into a zeroed number, so a shorter item does not pull in what
  // follows it, and memcpy needs no alignment of the value.
  auto u32 = [&] {
    std::uint32_t x = 0;
    std::memcpy(&x, v, std::min<size_t>(4, info.size));
    return x;
  };
  // The record's count of used bytes is capped by the item's size: 40 in use with a size of 16
  // gives 16.
  unsigned inuse = std::min<unsigned>(info.bytes_inuse, info.size);
  switch (info.type) {
    case ITEM_UNSIGNED:
      out.type = MIBV_COUNTER;
      out.ulval = u32();
      break;
    case ITEM_SIGNED:
      out.type = MIBV_INTEGER;
      out.lval = static_cast<std::int32_t>(u32());
      break;
    case ITEM_STRING:
      out.type = MIBV_OCTETS;
      out.octets.assign(v, strnlen(v, info.size));
      break;
    case ITEM_RAW:
      out.type = MIBV_OCTETS;
      out.octets.assign(v, inuse);
      break;
    // An OID item leaves here as its text, not yet as sub-ids.
    case ITEM_OID:
      out.type = MIBV_OID;
      out.octets.assign(v, strnlen(v, info.size));
      break;
    case ITEM_IPADDR:
      out.type = MIBV_IPADDR;
      out.octets.assign(v, inuse);
      break;
    case ITEM_GAUGE:
      out.type = MIBV_GAUGE;
      out.ulval = u32();
      break;
    default:
      out.type = MIBV_NULL;
      break;
  }
  return out;
}

// ---- GET ------------------------------------------------------------------------

const mib_db::entry* mib_db::find_mib_def(const oid_t& req, std::string* path) const {
  if (entries_.empty()) return nullptr;
  long lo = 0, hi = static_cast<long>(entries_.size()) - 1;
  while (lo <= hi) {
    long mid = (lo + hi) / 2;
    const entry& e = entries_[mid];
    const pair_row& row = *e.pair->row;
    // What is left of the request without its instance part must be as long as the definition's
    // OID: 14 sub-ids for a table with two indexes leave 12. A request shorter than its instance
    // part gives a negative number and matches nothing.
    long n = static_cast<long>(req.size()) - (row.kind == TABLE ? row.nindex : 1);
    if (n == static_cast<long>(e.oid.size()) && std::equal(e.oid.begin(), e.oid.end(), req.begin())) {
      if (path) {
        *path = e.file;
        if (row.kind == TABLE) {
          // Row file name: ".%d" per index sub-id, read as a signed number.
          char num[16];
          for (size_t k = n; k < req.size(); ++k) {
            // A sub-id of 4294967295 becomes ".-1". The longest form, ".-2147483648", has 12
            // characters and fits num.
            const int len = std::snprintf(num, sizeof num, ".%d", static_cast<std::int32_t>(req[k]));
            path->append(num, static_cast<size_t>(len));
          }
        }
      }
      return &e;
    }
    if (cmp(req, e.oid) < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  return nullptr;
}

obj_ptr mib_db::get_mib_obj(const oid_t& req, int* item) const {
  *item = -1;
  std::string path;
  const entry* e = find_mib_def(req, &path);
  if (!e) return nullptr;
  obj_ptr obj = read_live(path.c_str());
  if (!obj) return nullptr;
  *item = resolve_item(*e->pair, obj.get());
  return obj;
}

std::optional<mib_value> mib_db::mib_get_value(const oid_t& req) const {
  int item = -1;
  obj_ptr obj = get_mib_obj(req, &item);
  if (obj && item >= 0) return vqx_mib_get(obj.get(), item);
  // Reached also when a file was read but lacks the item, so a computed object can still answer.
  return get_mib_revision_value(req);
}

// ---- GETNEXT ------------------------------------------------------------------------

int mib_db::find_next_def(const oid_t& req) const {
  long lo = 0, hi = static_cast<long>(entries_.size()) - 1;
  long candidate = -1;
  while (lo <= hi) {
    long mid = (lo + hi) / 2;
    const entry& e = entries_[mid];
    size_t n = std::min(req.size(), e.oid.size());
    int d = 0;
    for (size_t k = 0; k < n && d == 0; ++k)
      if (req[k] != e.oid[k]) d = req[k] < e.oid[k] ? -1 : 1;
    if (d < 0) {
      candidate = mid;
      hi = mid - 1;
    } else if (d > 0) {
      lo = mid + 1;
    } else if (e.oid.size() > req.size()) {
      candidate = mid;
      hi = mid - 1;
    } else if (e.pair->row->kind == SCALAR && e.oid.size() < req.size()) {
      // The request has reached or passed the scalar's only instance: after X.0 nothing more of X
      // can follow.
      lo = mid + 1;
    } else {
      // Either the OID itself was asked for, or the request names a row inside this column, where
      // later rows may still follow.
      return static_cast<int>(mid);
    }
  }
  return static_cast<int>(candidate);
}

int mib_db::item_in(pair_state& ps, const obj_t* obj, std::uint64_t gen) const {
  const int n = resolve_item(ps, obj);
  // Stored as the generation plus one, because 0 means not known to be absent; generation 0 is
  // thus kept as 1.
  ps.absent_gen.store(n < 0 ? gen + 1 : 0, std::memory_order_relaxed);
  return n;
}

obj_ptr mib_db::get_first_obj(const oid_t& req, int i, int* item, oid_t* next,
                              std::vector<const char*>* empty_paths) const {
  const entry& e = entries_[i];
  const pair_row& row = *e.pair->row;
  // Objects already found absent during this request (every column of a table
  // without rows, every item of a scalar without file) are not looked at again.
  for (const char* p : *empty_paths)
    if (std::strcmp(p, row.path) == 0) return nullptr;
  // A column the agent does not fill is not probed again until a file of its
  // directory changes.
  const std::uint64_t gen = index_.generation(row.path);
  if (e.pair->absent_gen.load(std::memory_order_relaxed) == gen + 1) return nullptr;
  if (row.kind == SCALAR) {
    // No comparison with the request is needed, since find_next_def has already passed a scalar
    // whose instance the request has reached.
    obj_ptr obj = read_live(e.file.c_str());
    if (!obj) {
      empty_paths->push_back(row.path);
      return nullptr;
    }
    *item = item_in(*e.pair, obj.get(), gen);
    if (*item < 0) return nullptr;
    *next = e.oid;
    next->push_back(0);
    return obj;
  }
  if (row.kind != TABLE) {
    plog("get_first_obj: unknown entry type %d\n", static_cast<int>(row.kind));
    return nullptr;
  }
  registry_index::row_index start;
  // Inside the column, the rest of the request is the row to go on from: the column's OID followed
  // by 2.7 asks for the row after 2.7. Otherwise the column lies ahead and its first row is
  // wanted.
  bool has_start = req.size() > e.oid.size() && starts_with(req, e.oid);
  if (has_start) start.assign(req.begin() + static_cast<long>(e.oid.size()), req.end());
  registry_index::row_index idx;
  if (!has_start && !index_.next_row(row.path, nullptr, &idx)) {
    empty_paths->push_back(row.path);
    return nullptr;
  }
  // A row file that goes away between the listing and the read is passed
  // over, and so is a row of a gone owner.
  const bool from_first = !has_start;
  // A search begun in mid-column may run out merely because the request named the last row. The
  // next column must then still start at its first row, so only a search from the first row may
  // mark the path as empty.
  bool ran_out = false;
  for (int tries = 0;;) {
    // Only files that could not be read count towards this limit, not rows of gone owners.
    // Stopping here leaves ran_out false, so the table is not taken for empty.
    if (tries >= 64) break;
    if (!index_.next_row(row.path, has_start ? &start : nullptr, &idx)) {
      ran_out = true;
      break;
    }
    std::vector<std::int32_t> sidx(idx.begin(), idx.end());
    obj_ptr obj(get_obj((e.file + row_suffix(sidx)).c_str()));
    if (!obj) ++tries;
    if (obj && owner_is_gone(obj->mbox)) obj.reset();
    if (obj) {
      *item = item_in(*e.pair, obj.get(), gen);
      // The first live row decides for the column: without the item there, the caller goes on to
      // the next definition.
      if (*item < 0) return nullptr;
      *next = e.oid;
      next->insert(next->end(), idx.begin(), idx.end());
      return obj;
    }
    start = idx;
    has_start = true;
  }
  // No row answers this request: the table's other columns need no look.
  if (from_first && ran_out) empty_paths->push_back(row.path);
  return nullptr;
}

obj_ptr mib_db::getnext_mib_obj(const oid_t& req, int* item, oid_t* next, const oid_t* bound) const {
  int i = find_next_def(req);
  if (i < 0) return nullptr;
  // Kept for one call only, so that the next one looks at these paths again.
  std::vector<const char*> empty_paths;
  for (; i < static_cast<int>(entries_.size()); ++i) {
    // Every object of a later definition lies above the definition's OID.
    if (bound && cmp(entries_[i].oid, *bound) >= 0) return nullptr;
    obj_ptr obj = get_first_obj(req, i, item, next, &empty_paths);
    if (obj) return obj;
  }
  return nullptr;
}

std::optional<std::pair<oid_t, mib_value>> mib_db::mib_getnext_value(const oid_t& req) const {
  // Must come before the epoch is read, so that the memo is compared with the current state of the
  // index.
  index_.sync();
  const std::uint64_t before = index_.epoch();
  const std::uint64_t gone_before = gone_gen_.load();
  {
    // The lock covers the memo and not the scan, so other threads do not wait for file reads.
    std::lock_guard<std::mutex> lk(memo_mu_);
    if (memo_.valid && memo_.epoch == before && memo_.gone_gen == gone_before && memo_.request == req)
      return memo_.answer;
  }
  auto answer = scan_next(req);
  // Kept only when the scan itself read no directory afresh and looked in
  // none that is not watched, and no owner came or went: the epoch then
  // stands for what it found.
  if (index_.epoch() == before && gone_gen_.load() == gone_before) {
    std::lock_guard<std::mutex> lk(memo_mu_);
    // A flag of its own, because an empty answer, the end of a walk, is remembered too.
    memo_.valid = true;
    memo_.epoch = before;
    memo_.gone_gen = gone_before;
    memo_.request = req;
    memo_.answer = answer;
  }
  return answer;
}

std::optional<std::pair<oid_t, mib_value>> mib_db::scan_next(const oid_t& req) const {
  oid_t cur = req;
  // An item that cannot be answered is passed over: a walk goes on after it.
  for (std::size_t guard = 0; guard <= 4 * entries_.size() + 64; ++guard) {
    // The revision and condition objects take their place in the walk even
    // when a later object has a file: a GETNEXT never skips what a GET
    // answers.  A file holding the same object answers first.
    auto rev = next_revision_or_condition(cur);
    int item = -1;
    oid_t next;
    // The bound saves reading files past the computed object. A scalar definition of that same
    // object is still tried, as its OID lacks the final 0 and sorts below the bound.
    obj_ptr obj = getnext_mib_obj(cur, &item, &next, rev ? &rev->first : nullptr);
    if (rev && (!obj || cmp(rev->first, next) < 0)) return rev;
    if (!obj) return std::nullopt;
    if (auto v = vqx_mib_get(obj.get(), item)) return std::make_pair(std::move(next), std::move(*v));
    cur = std::move(next);
  }
  return std::nullopt;
}

// ---- owners ----------------------------------------------------------------------

namespace {
// Gone owners kept at most. When the list is full, those that no longer own
// a file (rewritten or removed by a later run of the agent) are forgotten
// first, then the oldest.
constexpr std::size_t kMaxGone = 256;
}  // namespace

obj_ptr mib_db::read_live(const char* path) const {
  obj_ptr obj(get_obj(path));
  if (obj && owner_is_gone(obj->mbox)) obj.reset();
  return obj;
}

void mib_db::owner_gone(std::int32_t pid) {
  // Pids 0 and 1 are not accepted as owners that can go.
  if (pid <= 1) return;
  bool full = false;
  {
    std::lock_guard<std::mutex> lk(gone_mu_);
    if (std::find(gone_.begin(), gone_.end(), pid) != gone_.end()) return;
    full = gone_.size() >= kMaxGone;
  }
  // Reads the whole registry, so it runs without the lock that owner_is_gone needs during
  // requests. Another thread may add the pid meanwhile, hence the second search below.
  const std::set<std::int32_t> owners = full ? registry_owners() : std::set<std::int32_t>{};
  std::lock_guard<std::mutex> lk(gone_mu_);
  if (std::find(gone_.begin(), gone_.end(), pid) != gone_.end()) return;
  // With 256 pids listed, of which 200 still own files, 56 are dropped here and the oldest stays.
  // New pids go to the end, so the front is the oldest.
  if (full) std::erase_if(gone_, [&](std::int32_t p) { return owners.count(p) == 0; });
  if (gone_.size() >= kMaxGone) gone_.erase(gone_.begin());
  gone_.push_back(pid);
  any_gone_ = true;
  // Makes the remembered GETNEXT answer unusable, since it may come from this owner's file.
  ++gone_gen_;
}

void mib_db::owner_back(std::int32_t pid) {
  std::lock_guard<std::mutex> lk(gone_mu_);
  auto it = std::find(gone_.begin(), gone_.end(), pid);
  // A pid that was not listed changes no answer, so the generation and the memo stay as they are.
  if (it == gone_.end()) return;
  gone_.erase(it);
  any_gone_ = !gone_.empty();
  ++gone_gen_;
}

bool mib_db::owner_is_gone(std::int32_t pid) const {
  // Spares each object read the lock while no owner is gone.
  if (!any_gone_.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lk(gone_mu_);
  return std::find(gone_.begin(), gone_.end(), pid) != gone_.end();
}

std::set<std::int32_t> mib_db::registry_owners() const {
  std::set<std::int32_t> out;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator(root_, ec)) {
    std::error_code dec;
    // An agent directory reached by a link is another's: read once, as itself.
    if (d.is_symlink(dec) || !d.is_directory(dec)) continue;
    for (const auto& f : std::filesystem::directory_iterator(d.path(), dec)) {
      const std::string name = f.path().filename().string();
      std::error_code fec;
      if (name.empty() || name[0] == '.' || !f.is_regular_file(fec)) continue;
      // is_regular_file follows links, so a link to a file gets this far; O_NOFOLLOW refuses it.
      const int fd = ::open(f.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      std::int32_t owner = 0;
      // The first four bytes are taken as the owner's pid; a shorter file adds none.
      if (::read(fd, &owner, sizeof owner) == static_cast<ssize_t>(sizeof owner)) out.insert(owner);
      ::close(fd);
    }
  }
  return out;
}

// ---- revision and condition objects --------------------------------------------

std::optional<mib_value> mib_db::get_mib_revision_value(const oid_t& req) const {
  // The eleven sub-ids are the enterprise's seven, the branch, 1, the kind and 0:
  // 1.3.6.1.4.1.232.5.1.2.0 is the minor revision of branch 5.
  if (req.size() != 11 || !starts_with(req, kEnterprise)) return std::nullopt;
  if (req[8] != 1 || req[10] != 0 || req[7] == 9) return std::nullopt;
  int b = static_cast<int>(req[7]);
  mib_value v;
  v.type = MIBV_INTEGER;
  switch (req[9]) {
    case 1: v.lval = revs_.major_of(b); break;
    case 2: v.lval = revs_.minor_of(b); break;
    case 3: v.lval = revs_.condition_of(b); break;
    default: return std::nullopt;
  }
  return v;
}

std::optional<std::pair<oid_t, mib_value>> mib_db::next_revision_or_condition(const oid_t& req) const {
  int s = revs_.smallest(), l = revs_.largest();
  if (s < 0) return std::nullopt;
  auto make = [](int branch, int k) {
    oid_t o = kEnterprise;
    o.insert(o.end(), {static_cast<std::uint32_t>(branch), 1, static_cast<std::uint32_t>(k), 0});
    return o;
  };
  oid_t smallest = make(s, 1), largest = make(l, 3);
  oid_t answer;
  // The last computed object is the condition of the largest branch; at or beyond it nothing
  // follows.
  if (cmp(req, largest) >= 0) return std::nullopt;
  if (cmp(req, smallest) < 0) {
    answer = smallest;
  } else {
    int b = req.size() > 7 ? static_cast<int>(req[7]) : s;
    bool found = false;
    if (revs_.has(b) && b != 9) {
      for (int k = 1; k <= 3 && !found; ++k) {
        oid_t w = make(b, k);
        if (cmp(w, req) > 0) {
          answer = w;
          found = true;
        }
      }
    }
    // Branch 9 has no revision objects: a walk goes on to the branch after it.
    while (!found) {
      b = revs_.next_after(b);
      if (b < 0) return std::nullopt;
      if (b == 9) continue;
      answer = make(b, 1);
      found = true;
    }
  }
  auto v = get_mib_revision_value(answer);
  if (!v) return std::nullopt;
  return std::make_pair(std::move(answer), std::move(*v));
}

}  // namespace torvex::peer
