// The HTTP server fixture of the fuzz targets: a private system root and an
// instance record with the built-in "/" extension, built without network.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>

#include "fuzz/fuzz_common.h"
#include "httpserver/test_instance.h"

namespace torvex::fuzz {

inline void http_root() {
  static bool done = [] {
    const std::string root = scratch_dir() + "/root";
    mkdir(root.c_str(), 0700);
    setenv("TORVEX_ROOT", root.c_str(), 1);
    const std::string ext = root + "/opt";
    mkdir(ext.c_str(), 0700);
    mkdir((ext + "/ext").c_str(), 0700);
    write_file(ext + "/ext/index.htm", "<html>index</html>\n");
    write_file(ext + "/ext/vqxvezd.ini", "[Accounts]\n");
    return true;
  }();
  (void)done;
}

// Feeds bytes through a socket pair: the server end has them to read, then
// the end of the stream. The answer side is drained by the caller's close.
struct FedSocket {
  int server = -1, client = -1;
  FedSocket(const uint8_t* data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    server = pair[0];
    client = pair[1];
    int big = 1 << 20;
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(client, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    shutdown(client, SHUT_WR);
  }
  ~FedSocket() {
    if (client >= 0) close(client);
  }
};

}  // namespace torvex::fuzz
