// Package descriptors and the package MIB table look-ups.
#include "framework/package.h"

#include <memory>

#include "framework/lib.h"

namespace {

// The three arrays are parallel: entry i of each describes the same MIB. The scans stop at the 0
// in the branch list, so it must stay last, and a new branch needs an entry at the same place in
// all three.
constexpr int kStorageBranches[] = {3, 5, 7, 8, 14, 16, 0};
constexpr int kStorageMajor[] = {1, 1, 1, 1, 1, 1, 0};
constexpr int kStorageMinor[] = {17, 18, 1, 11, 4, 7, 0};

constexpr int kServerBranches[] = {1, 2, 6, 9, 22, 0};
constexpr int kServerMajor[] = {1, 1, 1, 1, 1, 0};
constexpr int kServerMinor[] = {12, 19, 15, 6, 2, 0};

constexpr int kFoundationBranches[] = {10, 11, 21, 0};
constexpr int kFoundationMajor[] = {1, 1, 1, 0};
// The 0 for branch 21 is a real revision, not an end mark; the end is sought in the branch list
// alone.
constexpr int kFoundationMinor[] = {3, 18, 0, 0};

// A list that ends at once, so each look-up in such a package gives -1 or 0.
constexpr int kNone[] = {0};

// Position of branch in the package's list; -1 when not there.
int position(const package_t& pkg, int branch) {
  // 0 is the end mark and can't name a branch.
  if (branch == 0) return -1;
  for (int i = 0; pkg.branches[i] != 0; ++i)
    if (pkg.branches[i] == branch) return i;
  return -1;
}

}  // namespace

// Values are matched to package_t by position, so a field added in the middle of the struct shifts
// these four definitions. The extern declaration in package.h gives the constants external
// linkage.
const package_t package_storage = {"storage",       "/opt/torvex/storage",
                                   37,              "/var/spool/torvex/storage/registry",
                                   "Storage_Peer",  kStorageBranches,
                                   kStorageMajor,   kStorageMinor,
                                   false};
const package_t package_server = {"server",       "/opt/torvex/server",
                                  36,             "/var/spool/torvex/server/registry",
                                  "Server_Peer",  kServerBranches,
                                  kServerMajor,   kServerMinor,
                                  true};
const package_t package_foundation = {"foundation",      "/opt/torvex/foundation",
                                      35,                "/var/spool/torvex/foundation/registry",
                                      "Foundation_Peer", kFoundationBranches,
                                      kFoundationMajor,  kFoundationMinor,
                                      false};
const package_t package_nic = {"NIC",    "/opt/torvex/NIC",
                               38,       "/var/spool/torvex/NIC/registry",
                               "NIC_Peer", kNone,
                               kNone,    kNone,
                               false};

int get_mib_major_revision(const package_t& pkg, int branch) {
  const int i = position(pkg, branch);
  return i < 0 ? -1 : pkg.major_rev[i];
}

// Test the result for < 0, not for 0: foundation's branch 21 has minor revision 0.
int get_mib_minor_revision(const package_t& pkg, int branch) {
  const int i = position(pkg, branch);
  return i < 0 ? -1 : pkg.minor_rev[i];
}

// The table has no condition column: the major revision (1 for every MIB of
// every package) is reported, -1 outside the package.
int get_mib_condition(const package_t& pkg, int branch) {
  return get_mib_major_revision(pkg, branch);
}

// Scans the whole list, so the branches need not be sorted. -1 doubles as "none found yet", which
// works because branches are positive.
int get_smallest_mib_branch(const package_t& pkg) {
  int best = -1;
  for (int i = 0; pkg.branches[i] != 0; ++i)
    if (best < 0 || pkg.branches[i] < best) best = pkg.branches[i];
  return best;
}

int get_largest_mib_branch(const package_t& pkg) {
  int best = -1;
  for (int i = 0; pkg.branches[i] != 0; ++i)
    if (pkg.branches[i] > best) best = pkg.branches[i];
  return best;
}

// The given branch need not belong to the package. For storage, 8 gives 14, 0 gives the smallest,
// 3, and 16 gives -1, which ends a walk.
int get_next_mib_branch(const package_t& pkg, int branch) {
  int best = -1;
  for (int i = 0; pkg.branches[i] != 0; ++i) {
    const int b = pkg.branches[i];
    if (b > branch && (best < 0 || b < best)) best = b;
  }
  return best;
}

// The branch is the eighth sub-id, as the 5 in 1.3.6.1.4.1.232.5, and the seven before it are not
// compared. The length is checked before ids[7] is read, and the upper limit keeps the cast to int
// from changing the value.
int is_oid_in_package(const package_t& pkg, const vqxoid* oid) {
  if (oid == nullptr || oid->length < 8 || oid->ids[7] > 0x7fffffffUL) return 0;
  return position(pkg, static_cast<int>(oid->ids[7])) >= 0 ? 1 : 0;
}

int is_dot_in_package(const package_t& pkg, const char* dotted) {
  // The unique_ptr frees the parsed OID on return. If parsing gives null, the deleter is not run
  // and the answer is 0.
  std::unique_ptr<vqxoid, void (*)(vqxoid*)> oid(vqx_make_oid_from_dot(dotted), vqx_delete_oid);
  return is_oid_in_package(pkg, oid.get());
}

// Returns the branch itself rather than a position, and -1 in packages without server_build even
// for branches they list.
int get_mib_branch(const package_t& pkg, int branch) {
  if (!pkg.server_build) return -1;
  return position(pkg, branch) >= 0 ? branch : -1;
}

// The overloads without a package use whichever one the linked library returns from
// current_package().
int get_mib_major_revision(int branch) { return get_mib_major_revision(current_package(), branch); }
int get_mib_minor_revision(int branch) { return get_mib_minor_revision(current_package(), branch); }
int get_mib_condition(int branch) { return get_mib_condition(current_package(), branch); }
int get_smallest_mib_branch() { return get_smallest_mib_branch(current_package()); }
int get_largest_mib_branch() { return get_largest_mib_branch(current_package()); }
int get_next_mib_branch(int branch) { return get_next_mib_branch(current_package(), branch); }
int is_oid_in_current_package(const vqxoid* oid) { return is_oid_in_package(current_package(), oid); }
int is_dot_in_current_package(const char* dotted) {
  return is_dot_in_package(current_package(), dotted);
}
int get_mib_branch(int branch) { return get_mib_branch(current_package(), branch); }
