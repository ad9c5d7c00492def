// Finding the deployment server by multicast: a GetServer datagram to the
// group (port 402) on every interface; of what arrives only answers sent to
// the group from port 402 count (as a server sends them), taken by name, by
// "Known=Yes" or, after the seventh expired 10 s deadline, the first one
// that came.
#pragma once

#include <string>

namespace torvex::deploy {

// What one arriving datagram does to a discovery. name: the wanted server
// (null: any that knows this machine). fallback: the first answer kept so
// far in that case. True when the datagram is the answer to take.
bool TakeAnswer(const std::string& datagram, const char* name, std::string& fallback);
// The "TCP-Address=" and "Port=" values of an answer (empty when missing);
// false when one does not fit its setting (15 and 7 characters).
bool AnswerAddress(const std::string& answer, std::string& address, std::string& port);

// Discovers the server: true with the answer's address and port, false when
// no receiving socket could be bound (after 5 attempts) or the stop signal
// came. Every receive is bounded by the deadline; the request is sent again
// at each expired deadline; every socket is closed before it returns.
bool GetBroker(const char* name, std::string& address, std::string& port, const std::string& nic);

}  // namespace torvex::deploy
