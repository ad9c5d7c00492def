// Log lines of the peer manager, in the framework's line format.
#pragma once

namespace torvex::peer {

// One line to standard error (time stamp, host, program and pid, message).
void plog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same to standard output (banners, object dumps).
void pout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace torvex::peer
