/*
 * Formats a message into a 2048-byte buffer, so text past 2047 characters is cut, and passes it to
 * the framework's logger as data, not a format.
 */
#include "peer/peerlog.h"

#include <cstdarg>
#include <cstdio>

#include "framework/lib.h"

namespace torvex::peer {
namespace {
void vlog(FILE* f, const char* fmt, va_list ap) {
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  agentlog_fprintf(f, "%s", buf);
}
}  // namespace

void plog(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(stderr, fmt, ap);
  va_end(ap);
}

void pout(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(stdout, fmt, ap);
  va_end(ap);
}

}  // namespace torvex::peer
