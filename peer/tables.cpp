/*
 * Picks a package's tables by exact, case-sensitive word; an unknown word gives null.
 */
#include "peer/tables.h"

namespace torvex::peer {

const package_tables* tables_for(std::string_view word) {
  if (word == "foundation") return &tables_foundation();
  if (word == "server") return &tables_server();
  if (word == "storage") return &tables_storage();
  return nullptr;
}

}  // namespace torvex::peer
