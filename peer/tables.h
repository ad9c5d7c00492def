// Compiled MIB tables of the peer manager, one set per package build.
//
// Each row maps one MIB object (a scalar item, or a column of a table) to the
// registry object file that holds its value: the MIB name (which is also the
// item's name inside the registry object), the dotted OID of the object or the
// column, the number of index sub-ids that follow a column OID, the registry
// path relative to the package's registry root, and the kind.  The rows of one
// registry object follow each other in item order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace torvex::peer {

enum row_kind : std::uint8_t { SCALAR = 1, TABLE = 2 };

struct pair_row {
  const char* name;      // MIB name == item name in the registry object
  const char* dot;       // dotted OID without instance
  std::uint8_t nindex;   // TABLE: index sub-ids after the column OID; SCALAR: 0
  const char* path;      // registry path, e.g. "ide/disk"
  row_kind kind;
};

struct package_tables {
  const char* word;      // "foundation", "server", "storage"
  const pair_row* rows;
  std::size_t count;
};

const package_tables& tables_foundation();
const package_tables& tables_server();
const package_tables& tables_storage();

// The tables of a package by its word; nullptr for a package without tables.
const package_tables* tables_for(std::string_view word);

}  // namespace torvex::peer
