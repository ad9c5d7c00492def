// The peer manager of one package: package queue, agent table, mailbox
// dispatch, SET waits and the orderly stop.  One program built three times;
// the package comes from the torvex_pkg_<word> library linked in.
#pragma once

#include <string>

struct package_t;

namespace torvex::peer {

// Names of a build, derived from the package.
struct build_names {
  std::string program;  // "zagstorpeerd"
  std::string app;      // "Storage_Peer"
  std::string tag;      // "[zagstorpeer]"
  std::string word;     // "Storage"
};
build_names names_for(const package_t& pkg);

// Runs the peer (never returns); a second peer of the package under the same
// system root exits 1 at once (platform/instance.h).
int peer_main(int argc, char** argv);

}  // namespace torvex::peer
