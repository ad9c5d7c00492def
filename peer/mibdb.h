// MIB database of the peer manager: the map from OIDs to registry object files.
//
// Built once from the package's compiled tables (peer/tables.h) into an array
// of definitions sorted by OID.  A GET finds its definition by binary search,
// reads the registry file the owning collector agent wrote and converts the
// item; a GETNEXT walks the sorted definitions and, within a table column, the
// row files in index order.  The package's revision and condition objects
// (<branch>.1.1.0, .1.2.0, .1.3.0) are answered from the package table when no
// registry file answers them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/obj.h"
#include "peer/regindex.h"
#include "peer/tables.h"

namespace torvex::peer {

using oid_t = std::vector<std::uint32_t>;

// Value types of an answer (the SNMPv1 BER tags).
enum : int {
  MIBV_INTEGER = 2,
  MIBV_OCTETS = 4,
  MIBV_NULL = 5,
  MIBV_OID = 6,
  MIBV_IPADDR = 64,
  MIBV_COUNTER = 65,
  MIBV_GAUGE = 66,
};

// An answer: INTEGER in lval, Counter and Gauge in ulval, strings, IP addresses
// and the dotted text of an OID in octets.
struct mib_value {
  int type = MIBV_NULL;
  std::int32_t lval = 0;
  std::uint32_t ulval = 0;
  std::string octets;
  bool operator==(const mib_value&) const = default;
};

// Revision table of a package: its branches under 1.3.6.1.4.1.232 with their
// major and minor MIB revisions.  The condition reported for a branch is the
// one the framework's package table gives (its major-revision entry).
struct revision_table {
  std::vector<int> branches, major, minor;
  int major_of(int branch) const;
  int minor_of(int branch) const;
  int condition_of(int branch) const { return major_of(branch); }
  bool has(int branch) const { return major_of(branch) >= 0; }
  int smallest() const;
  int largest() const;
  int next_after(int branch) const;  // -1 when none
};

struct obj_deleter {
  void operator()(obj_t* o) const { free_obj(o); }
};
using obj_ptr = std::unique_ptr<obj_t, obj_deleter>;

class mib_db {
 public:
  struct pair_state {
    const pair_row* row;
    std::atomic<int> item{-1};  // cached item number, re-checked on use
    // The object's files lack the item (a column the agent does not fill):
    // the directory's generation + 1 when that was seen, else 0.
    std::atomic<std::uint64_t> absent_gen{0};
  };
  struct entry {
    oid_t oid;
    const char* dot;
    pair_state* pair;
    std::string file;  // root + "/" + path: the object's file, a table's row files' stem
  };

  mib_db(const package_tables& tables, std::string registry_root, revision_table revs);
  mib_db(const mib_db&) = delete;
  mib_db& operator=(const mib_db&) = delete;

  const std::vector<entry>& entries() const { return entries_; }
  const std::string& root() const { return root_; }
  const revision_table& revisions() const { return revs_; }

  // Definition of a GET request and the registry file that answers it.
  const entry* find_mib_def(const oid_t& request, std::string* path) const;
  // The object and item number of a GET request (object null when none).
  obj_ptr get_mib_obj(const oid_t& request, int* item) const;
  // The object, item and OID answering a GETNEXT (object null when none); with
  // a bound, definitions above it are not looked at.
  obj_ptr getnext_mib_obj(const oid_t& request, int* item, oid_t* next,
                          const oid_t* bound = nullptr) const;

  std::optional<mib_value> mib_get_value(const oid_t& request) const;
  // The last answer found is kept with the registry's epoch: a GETNEXT of
  // the same OID while nothing changed in the registry (no file written,
  // created or removed) is answered from it without a new scan. A walk's
  // next GETNEXT is the GETNEXT of this one's answer, which the X-socket
  // reply already looked ahead for.
  std::optional<std::pair<oid_t, mib_value>> mib_getnext_value(const oid_t& request) const;

  // The revision and condition objects.
  std::optional<mib_value> get_mib_revision_value(const oid_t& request) const;
  std::optional<std::pair<oid_t, mib_value>> next_revision_or_condition(const oid_t& request) const;

  // Dotted OID text of a MIB name and its kind; none when the name is unknown.
  std::optional<std::string> get_mib_dot(const char* name, row_kind* kind = nullptr) const;
  const pair_row* find_mib_pair(const char* name) const;

  // The item number of `row`'s name inside `obj`: the cached number when it
  // still names that item, else looked up again.  -1 when the object has no
  // such item.
  int resolve_item(pair_state& ps, const obj_t* obj) const;

  // Index of the first definition a GETNEXT of `request` may answer from; -1
  // when the request is past every definition.
  int find_next_def(const oid_t& request) const;

  // Owners whose objects are not answered: the process ids of agents that
  // ended without their clean-up (killed, crashed), whose files stay behind.
  // Their objects answer as after a clean stop (a GET finds none, a GETNEXT
  // and a SET pass them by) until a live process of that id owns them again
  // (owner_back: an agent connected with it). Any thread may call these.
  void owner_gone(std::int32_t pid);
  void owner_back(std::int32_t pid);
  bool owner_is_gone(std::int32_t pid) const;
  // The owners (first field) of every object file in the registry's agent
  // directories.
  std::set<std::int32_t> registry_owners() const;

 private:
  obj_ptr get_first_obj(const oid_t& request, int i, int* item, oid_t* next,
                        std::vector<const char*>* empty_paths) const;
  // The item of a definition in an object read from a file of the directory
  // generation `gen`; -1 (and remembered for that generation) when absent.
  int item_in(pair_state& ps, const obj_t* obj, std::uint64_t gen) const;

  std::optional<std::pair<oid_t, mib_value>> scan_next(const oid_t& request) const;

  // A file the peer may answer from: read, and not of a gone owner.
  obj_ptr read_live(const char* path) const;

  struct next_memo {
    bool valid = false;
    std::uint64_t epoch = 0;
    std::uint64_t gone_gen = 0;
    oid_t request;
    std::optional<std::pair<oid_t, mib_value>> answer;
  };

  std::string root_;
  revision_table revs_;
  std::unique_ptr<pair_state[]> pairs_;
  std::size_t npairs_ = 0;
  std::vector<entry> entries_;
  mutable registry_index index_;
  mutable std::mutex memo_mu_;
  mutable next_memo memo_;
  mutable std::mutex gone_mu_;
  std::vector<std::int32_t> gone_;  // oldest first, at most kMaxGone
  std::atomic<bool> any_gone_{false};
  std::atomic<std::uint64_t> gone_gen_{0};
};

// Conversion of an item to its answer (none for a type without answer or a
// value that does not fit its item).
std::optional<mib_value> vqx_mib_get(const obj_t* obj, int item);

// Registry file name of a table row: path followed by ".%d" per index number.
std::string row_suffix(const std::vector<std::int32_t>& index);

}  // namespace torvex::peer
