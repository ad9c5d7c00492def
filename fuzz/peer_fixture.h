// A storage-package registry with a few objects and the peer's MIB database
// over it, shared by the peer-side fuzz targets.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "framework/package.h"
#include "fuzz/fuzz_common.h"
#include "peer/mibdb.h"
#include "peer/tables.h"
#include "peer/test_registry.h"

namespace torvex::fuzz {

// Builds, on first use, a small registry on disk and opens a MIB database over it.
// storage_revisions() copies the package's parallel branch and revision arrays up to the first
// zero branch, typed() makes items from raw bytes, and storage_db() writes the objects before it
// hands the registry path and the revisions to the database. Each object write is checked.
inline peer::revision_table storage_revisions() {
  peer::revision_table r;
  for (int i = 0; package_storage.branches[i]; ++i) {
    r.branches.push_back(package_storage.branches[i]);
    r.major.push_back(package_storage.major_rev[i]);
    r.minor.push_back(package_storage.minor_rev[i]);
  }
  return r;
}

// The size is kept apart from the bytes, so an item can declare more room than its value fills:
// the OID item below has 21 bytes and size 32.
inline peer::testing::item typed(const std::string& name, unsigned char type, const std::string& bytes,
                                 unsigned short size, unsigned char access = ACCESS_RDWR) {
  peer::testing::item i;
  i.name = name;
  i.type = type;
  i.value.assign(bytes.begin(), bytes.end());
  i.size = size;
  i.access = access;
  return i;
}

// Registry under the scratch directory, written once.
inline const peer::mib_db& storage_db() {
  static std::unique_ptr<peer::mib_db> db = [] {
    using peer::testing::num;
    using peer::testing::text;
    using peer::testing::write_object;
    const std::string reg = scratch_dir() + "/registry";
    mkdir(reg.c_str(), 0700);
    mkdir((reg + "/ide").c_str(), 0700);
    FUZZ_CHECK(write_object(reg + "/ide/mib", {num("vqxIdeMibRevMajor", 2), num("vqxIdeMibRevMinor", 1),
                                               num("vqxIdeMibCondition", 2)}));
    // The explicit lengths keep zero bytes in the values: without the 4, the gauge's bytes would
    // end after the first.
    for (int d = 0; d < 3; ++d)
      FUZZ_CHECK(write_object(
          reg + "/ide/disk.1." + std::to_string(d),
          {num("vqxIdeAtaDiskControllerIndex", 1), num("vqxIdeAtaDiskIndex", d),
           text("vqxIdeAtaDiskModel", "FUZZ DISK", 40),
           typed("vqxIdeAtaDiskFwRev", ITEM_OID, std::string("enterprises.232.14.1\0", 21), 32),
           typed("vqxIdeAtaDiskSerialNumber", ITEM_RAW, std::string("\x01\xAB\x00\xFF", 4), 4),
           typed("vqxIdeAtaDiskStatus", ITEM_IPADDR, std::string("\x7f\0\0\x01", 4), 4),
           typed("vqxIdeAtaDiskCapacity", ITEM_GAUGE, std::string("\x10\0\0\0", 4), 4),
           num("vqxIdeAtaDiskCondition", 2, ITEM_UNSIGNED),
           typed("vqxIdeAtaDiskSmartEnabled", ITEM_SIGNED, std::string("\x01\0\0\0", 4), 4, ACCESS_RD)}));
    return std::make_unique<peer::mib_db>(peer::tables_storage(), reg, storage_revisions());
  }();
  // Later calls skip the lambda and return the same object.
  return *db;
}

}  // namespace torvex::fuzz
