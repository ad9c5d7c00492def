// Package descriptor: what a program's package fixes (registry root, queue
// key, peer name, MIB branches and revisions). Each program links exactly one
// torvex_pkg_<word> library, which defines current_package().
#pragma once

struct package_t {
  const char* word;           // "storage", "server", "foundation", "NIC"
  const char* key_path;       // "/opt/torvex/storage" (system path: pass through root_path)
  int proj_id;                // 37
  const char* registry_root;  // "/var/spool/torvex/storage/registry" (system path)
  const char* peer_name;      // "Storage_Peer"
  const int* branches;        // 0-terminated lists, parallel
  const int* major_rev;
  const int* minor_rev;
  bool server_build;  // get_mib_branch is available
};

// Defined by the ONE torvex_pkg_<word> library linked into the program.
const package_t& current_package();

extern const package_t package_storage, package_server, package_foundation, package_nic;
