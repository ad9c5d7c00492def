/*
 * Keeps the agent's message connection to its server and fetches files over separate connections.
 * Connect opens the socket, negotiates the session and sends the registration; TcpProc is then
 * called repeatedly, waits for input and hands it to Recv, which collects whole messages for
 * AddToQueue to split, decrypt and pass to the broker. Messages in both directions end with a zero
 * byte. The methods share sock_, where a negative value means no connection, and encrypted_, which
 * Close clears. Failures in the middle of a message close the socket, and the next TcpProc builds
 * a new session. ReceiveFile uses its own socket and a temporary file, so a target is replaced
 * only by a complete copy.
 */
#include "deploy/tcpprocessor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "deploy/cfgfile.h"
#include "deploy/cnicinfo.h"
#include "deploy/fileio.h"
#include "deploy/serverss.h"
#include "deploy/strutil.h"
#include "deploy/syscfg.h"
#include "deploy/trace.h"
#include "platform/root.h"

namespace torvex::deploy {

namespace {

// kStopped and kTimedOut are kept apart because Send closes the connection after a timeout but
// leaves it alone when the agent is stopping.
enum class Sent { kAll, kError, kStopped, kTimedOut };

// All n bytes, each piece as the socket takes it: a peer that reads nothing
// holds the agent at most `seconds` (machine time), and a stop ends the wait
// within a slice.
Sent send_all(int fd, const char* data, std::size_t n, double seconds) {
  // One deadline covers the whole buffer. A peer that takes a few bytes now and then does not
  // extend it.
  const double deadline = machine_now() + seconds;
  while (n > 0) {
    // MSG_DONTWAIT makes a full socket buffer return EAGAIN instead of blocking, so the waiting
    // happens in wait_writable, where the deadline applies. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return rather than a SIGPIPE that would end the process.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int r = wait_writable(fd, deadline - machine_now());
      if (r == 1) continue;
      if (r < 0) return Sent::kError;
      // A wait that ends without room has two possible causes, and the exit flag tells them apart.
      return g_bExitProgramFlag ? Sent::kStopped : Sent::kTimedOut;
    }
    if (w <= 0) return Sent::kError;
    // A send may take only part of the data. With 10 bytes left and 4 taken, the next round starts
    // 4 bytes further on with 6 left.
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return Sent::kAll;
}

// Gives a connected IPv4 socket that the caller must close, or -1 with nothing left open. The
// address must be in dotted form, since inet_pton resolves no names; OpenSocket looks names up
// before calling this. SOCK_CLOEXEC keeps the descriptor out of programs the agent executes.
int connect_to(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Trace.Out(17, "\nError %d during call to socket()\n", errno);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Trace.Out(17, "\n\nError calling connect(): %s\n", std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The record of the file transfer in progress: the target's path, kept in
// the install directory while a temporary beside the target exists ("" when
// the install directory is not known).
std::string transfer_record() {
  return szInstallDir[0] != '\0' ? std::string(szInstallDir) + "rivagent.receiving" : std::string();
}

// A temporary of a transfer into target: its name, ".riv" and six letters or
// digits (mkstemp's).
bool is_transfer_temporary(const std::string& name, const std::string& target) {
  // The 10 is ".riv" plus six characters. For the target "a.bin" (5 characters) a match has 15,
  // such as "a.bin.rivX3k9Qz". The length test comes first, so the later compare and the loop stay
  // inside the name.
  if (name.size() != target.size() + 10 || name.compare(0, target.size(), target) != 0 ||
      name.compare(target.size(), 4, ".riv") != 0)
    return false;
  for (std::size_t i = target.size() + 4; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

}  // namespace

// Uses the record written by ReceiveFile to find the target's directory and removes matching
// temporaries there. It must not run during a transfer, because the live temporary matches the
// same pattern. Without a readable record it does nothing.
void RemoveTransferLeftovers() {
  const std::string record = transfer_record();
  std::string target;
  if (record.empty() || read_file(record, target) != ReadStatus::kOk) return;
  const std::size_t slash = target.find_last_of('/');
  // The record must hold a path with a directory and a file name. Otherwise no directory is
  // searched and just the record is removed.
  if (slash != std::string::npos && slash + 1 < target.size()) {
    const std::string dir = slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = target.substr(slash + 1);
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* e = readdir(d)) {
        if (!is_transfer_temporary(e->d_name, base)) continue;
        // Only a file this agent made (a link is removed as a link).
        const std::string path = (dir == "/" ? "" : dir) + "/" + e->d_name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
        if (unlink(path.c_str()) == 0) Trace.Out(17, "Removed %s, left by a transfer that did not end.\n", path.c_str());
      }
      closedir(d);
    }
  }
  // The record goes even when the directory could not be opened or a temporary could not be
  // removed, so the cleanup is tried once per record.
  unlink(record.c_str());
}

// Asks the kernel through a throwaway datagram socket, which serves only as a handle for the
// ioctl. The result is 12 upper-case hex digits without separators, such as "001A2B3C4D5E", or an
// empty string on failure.
std::string InterfaceMac(const std::string& nic) {
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return {};
  ifreq ifr{};
  copy_text(ifr.ifr_name, sizeof ifr.ifr_name, nic.c_str());
  std::string mac;
  // The cast to unsigned char matters: where char is signed, a byte such as 0x80 would otherwise
  // be widened to a negative int and print as FFFFFF80.
  if (ioctl(probe, SIOCGIFHWADDR, &ifr) == 0)
    for (int i = 0; i < 6; ++i) mac += format("%.2X", static_cast<unsigned char>(ifr.ifr_hwaddr.sa_data[i]));
  close(probe);
  return mac;
}

TCPProcessor::TCPProcessor(EventHost& host) : host_(host), broker_(std::make_unique<Event>()) {}

TCPProcessor::~TCPProcessor() {
  Trace.Out(16, "\nClosing connection...");
  Close();
  Trace.Out(18, "\nSession terminated.\n\n");
}

// Connects to a name or address and fills in mac_, ip_ and sock_. Any earlier socket must already
// be closed, because sock_ is overwritten here without closing it. On failure sock_ is left as it
// was.
bool TCPProcessor::OpenSocket(const std::string& name_in, int port) {
  std::string name = name_in;
  // The interface's MAC address; kept as it was when it cannot be read.
  const std::string mac = InterfaceMac(nic_);
  if (!mac.empty()) mac_ = mac;
  if (!IsValidValue(ValueKind::kAddress, name)) {
    Trace.Out(17, "Get the IP Address for %s\n", name.c_str());
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
      Trace.Out(8, "Error unable to get the IP address for %s!\n", name.c_str());
      return false;
    }
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      Trace.Out(17, "Detected %s TCP/IP address: %s\n", name_in.c_str(), text);
      name = text;
    }
    freeaddrinfo(res);
  }
  int fd = -1;
  // At most two tries, each failure followed by a pause, the second included. The exit flag is
  // checked before each try so that a stop does not start another connect.
  for (int attempt = 0; attempt < 2 && fd < 0 && !g_bExitProgramFlag; ++attempt) {
    Trace.Out(17, "Connecting to host: %s %d ...\n", name.c_str(), port);
    fd = connect_to(name, port);
    if (fd < 0) pause_for(5);
  }
  if (fd < 0) {
    Trace.Out(8, "\nError unable to connect to server\n");
    return false;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The local address is known only once the socket is connected, when the kernel has picked the
  // interface that reaches the server.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    Trace.Out(17, "\n\nError getting local IP address: %s\n", std::strerror(errno));
    close(fd);
    return false;
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  ip_ = text;
  Trace.Out(17, "Using IP Address: %s\n", ip_.c_str());
  // Only the first successful connection stores the server here, with the resolved address in
  // place of the name. Later reconnects through the overload without arguments use these stored
  // values and need no new lookup.
  if (!initialized_) {
    server_address_ = name;
    server_port_ = port;
  }
  initialized_ = true;
  sock_ = fd;
  return true;
}

bool TCPProcessor::OpenSocket() { return OpenSocket(server_address_, server_port_); }

// Negotiates encryption on a socket that is already open. Every false return leaves the socket
// closed, which Connect relies on to open a new one in its next round.
bool TCPProcessor::start_session() {
  // Must be cleared before the request below, or Send would try to encipher CreateSession with a
  // session the server does not know yet.
  encrypted_ = false;
  if (!g_bEncryptSessions) {
    Trace.Out(16, "Don't do encrypted session!\n");
    return true;
  }
  Trace.Out(16, "We want an encrypted session!\n");
  // Every connection starts a fresh session: the server keys its ciphers
  // from this connection's CreateSession only.
  ss_ = std::make_unique<CClientSecureSession>(true, SS_RC4);
  CString key;
  // A failed key generation is retried once on a reset object. If that fails too, the key is
  // empty: an error when encryption is required, otherwise the request goes out with an empty
  // Session-Key.
  if (!ss_->GetSessionMessage(key)) {
    key.Empty();
    ss_->ResetObject();
    if (!ss_->GetSessionMessage(key)) key.Empty();
  }
  const std::string text = key.c_str() != nullptr ? key.c_str() : "";
  if (text.empty() && g_bRequireEncrypt) {
    Trace.Out(8, "CDBClient::OnAccept(): Unable to get a session key, and encrypted sessions are required!!!\n");
    Close();
    return false;
  }
  // This is the one message Send lets through in clear when encryption is required, recognised by
  // its exact first line.
  Send(("Request=CreateSession\nSession-Key=" + text + "\nNew-Encryption=Yes\n").c_str());
  // The server's answer decides whether the link is enciphered from now on.
  // A connection closed meanwhile is left closed: the caller's loop makes the
  // next one.
  if (wait_readable(sock_, 5) == 1) Recv();
  if (encrypted_) Trace.Out(17, "We have established an encrypted session!\n");
  if (sock_ < 0) return false;  // refused and required: closed
  if (!encrypted_ && g_bRequireEncrypt) {
    Trace.Out(3, "Closing because we can't encrypt, and encrypted sessions are required!!\n");
    Close();
    return false;
  }
  return true;
}

// Blocks until a session stands or the agent is stopping, and returns false only in the latter
// case. The configured server is used until a first connection has succeeded; after that the
// stored address and port are.
bool TCPProcessor::Connect() {
  while (!g_bExitProgramFlag) {
    if (sock_ < 0 && !(initialized_ ? OpenSocket() : OpenSocket(szServerAddress, std::atoi(szServerPort)))) {
      pause_for(5);
      continue;
    }
    if (!start_session()) {
      pause_for(5);
      continue;
    }
    // The result of this Send is not checked. If it timed out, the socket is closed again although
    // Connect returns true, which is why TcpProc tests sock_ a second time after reconnecting.
    Send(broker_->BuildRequest(kUpdateComputer, 0, broker_->strModuleName, "", *this).c_str());
    return true;
  }
  return false;
}

// Sends one message, enciphered when the session is. True means the socket took every byte, not
// that the server has read or acted on them.
bool TCPProcessor::Send(const char* text) {
  if (sock_ < 0 || text == nullptr) return false;
  // 22 is the length of the literal with its line end, so a request whose name merely starts with
  // CreateSession does not match.
  const bool create = std::strncmp(text, "Request=CreateSession\n", 22) == 0;
  std::string wire;
  if (encrypted_ && ss_ != nullptr) {
    CString plain(text), cipher;
    if (!ss_->Encrypt(plain, cipher)) {
      Trace.Out(8, "Unable to encipher a message: not sent.\n");
      return false;
    }
    Trace.Out(16, "Sending Encrypted message\n");
    wire = cipher.c_str();
  } else if (g_bRequireEncrypt && !create) {
    Trace.Out(8, "Encrypted sessions are required: a message is not sent in clear.\n");
    return false;
  } else {
    wire = text;
  }
  // The extra byte is the string's terminating zero, which marks the end of the message for the
  // receiver.
  switch (send_all(sock_, wire.c_str(), wire.size() + 1, kMessageSeconds)) {
    case Sent::kAll:
      // The log gets the plain text, even when the cipher text was sent.
      Trace.IPLog(text);
      return true;
    case Sent::kStopped:
      return false;
    // Part of the message may already be out, so a further message on this connection would be
    // joined to the fragment.
    case Sent::kTimedOut:
      // Closed here; the next connection cycle renews it.
      Trace.Out(24, "A message was not taken within %.0f s: the connection is renewed.\n", kMessageSeconds);
      Close();
      return false;
    case Sent::kError:
      break;
  }
  Trace.Out(17, "\n\nError calling send(): %s\n", std::strerror(errno));
  return false;
}

// One round of the message loop. It returns true when nothing came in, either because the line was
// quiet or because there is still no connection, and false after input was read or the wait
// failed.
bool TCPProcessor::TcpProc() {
  // The one place a lost connection is made again (with its session and
  // registration): no receive path reconnects from inside itself.
  if (sock_ < 0) ReEstablishSession();
  if (sock_ < 0) return true;
  const int r = wait_readable(sock_, 5);
  if (r == 0) {
    // Watching the users is done in the quiet rounds, so a steady flow of messages puts it off.
    host_.WatchUsers(*this);
    return true;
  }
  if (r < 0) {
    Trace.Out(17, "ERROR:Select( ) = %d\n", errno);
    Close();
    return false;
  }
  Recv();
  return false;
}

// Collects input until a read ends in a zero byte, then hands the whole block to AddToQueue.
// Returns the block's length, or 0 when nothing was handed on. The caller should have seen the
// socket readable first, because the first recv can block.
long TCPProcessor::Recv() {
  if (sock_ < 0) return 0;
  std::vector<char> block;
  // Set once for the whole message, so a sender that trickles bytes cannot stretch the wait.
  const double deadline = machine_now() + kMessageSeconds;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(sock_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Trace.Out(17, "\n\nError calling recv(): %s\n", std::strerror(errno));
      // A connection the server reset is renewed, as a closed one.
      if (errno != ECONNRESET && errno != EPIPE && errno != ETIMEDOUT) return 0;
      break;
    }
    if (n == 0) break;
    block.insert(block.end(), buf, buf + n);
    // Only the last byte of each read is tested. If "A\0B" arrives, the block is held until B's
    // own zero byte comes, and both messages are then handed over together.
    if (buf[n - 1] == '\0') {
      AddToQueue(block.data(), block.size());
      return static_cast<long>(block.size());
    }
    if (block.size() > kMaxMessage) {
      Trace.Out(24, "A message longer than %zu bytes without its end: the connection is renewed.\n", kMaxMessage);
      break;
    }
    // The rest of the message: read whatever the pauses, within the bound.
    if (wait_readable(sock_, deadline - machine_now()) != 1) {
      if (g_bExitProgramFlag) return 0;
      Trace.Out(24, "A message did not end within %.0f s: the connection is renewed.\n", kMessageSeconds);
      break;
    }
  }
  // Closed here; the next connection cycle renews it.
  Close();
  return 0;
}

// Splits a block at its zero bytes and handles the messages in order. encrypted_ is read again for
// each one, so a change made while handling one message applies to the next in the same block.
int TCPProcessor::AddToQueue(const char* block, std::size_t length) {
  std::size_t offset = 0;
  int count = 1;
  const bool open = sock_ >= 0;
  // The rest of a block is not acted on once a stop came or a message's
  // handling closed the connection it came on.
  while (offset < length && !g_bExitProgramFlag && !(open && sock_ < 0)) {
    const char* text = block + offset;
    const std::size_t n = strnlen(text, length - offset);
    // An empty message ends the block: in "A\0\0B\0" only A is handled.
    if (n == 0) break;
    std::string message(text, n);
    if (encrypted_ && ss_ != nullptr) {
      Trace.Out(16, "Decrypted recieved message.\n");
      CString cipher(message.c_str()), plain;
      if (!ss_->Decrypt(cipher, plain)) {
        Trace.Out(24, "A message failed its check (error %d): dropped.\n", ss_->GetLastError());
        offset += n + 1;
        continue;
      }
      // Takes the text up to its first zero byte, and never more than the decrypted size, so a
      // plain text without a terminator is not read past its end.
      message.assign(plain.c_str(), strnlen(plain.c_str(), static_cast<std::size_t>(plain.GetSize())));
      Trace.Out(16, "Decrypted -- %s\n", OneLine(message).c_str());
    } else if (g_bRequireEncrypt) {
      // In clear only the answer to CreateSession, and only its effect on
      // the session: none of its other keys (a server address or port) is
      // taken from a message nobody enciphered.
      if (!Event::IsCreateSessionReply(message.c_str())) {
        Trace.Out(24, "A message in clear where encryption is required: dropped.\n");
        offset += n + 1;
        continue;
      }
      Trace.IPLog(message.c_str());
      broker_->ProcessSessionReply(message.c_str(), *this);
      ++count;
      offset += n + 1;
      continue;
    }
    Trace.IPLog(message.c_str());
    broker_->ProcessRequest(message.c_str(), *this, host_);
    ++count;
    offset += n + 1;
  }
  return count;
}

// Drops the old connection and blocks in Connect until a new session stands or the agent stops.
// The return value is 0 in both cases, so callers must look at sock_ for the outcome.
int TCPProcessor::ReEstablishSession() {
  Trace.Out(17, "Reconnect to server IP=%s, Port=%d\n", server_address_.c_str(), server_port_);
  Close();
  broker_->bCurrentLogState = false;
  pause_for(1);
  if (Connect()) Trace.Out(17, "Re-Established Session.\n");
  return 0;
}

// May be called repeatedly, since a closed connection returns at once. The shutdown errors are
// only logged; the descriptor is released regardless.
void TCPProcessor::Close() {
  if (sock_ < 0) return;
  if (shutdown(sock_, SHUT_RDWR) != 0) {
    const int e = errno;
    if (e == EBADF) Trace.Out(8, "ERROR:%d Socket %d is not a valid descriptor.\n", e, sock_);
    if (e == ENOTSOCK) Trace.Out(8, "ERROR:%d %d is a file not a socket.\n", e, sock_);
    if (e == ENOTCONN) Trace.Out(8, "ERROR:%d Socket %d is not connected.\n", e, sock_);
  }
  close(sock_);
  Trace.Out(16, "%d = Close( %d )\n", 0, sock_);
  // AddToQueue notices this change and abandons the rest of its block, and TcpProc takes it as the
  // signal to reconnect.
  sock_ = -1;
  encrypted_ = false;
}

std::string TCPProcessor::Gateway() {
  CNicList list;
  return list.GetDefaultGateway();
}

// The mask of the first interface in the list, or an empty string when there is none.
std::string TCPProcessor::Netmask() {
  CNicList list;
  return list.GetNicCount() > 0 ? list[0].GetMask() : std::string();
}

// Builds the interface report within a budget of size bytes. The count line is always written and
// gives the number of interfaces, which is also returned, even if some blocks do not fit.
int TCPProcessor::NicInfo(std::string& out, std::size_t size) {
  CResolveConf resolv;
  resolv.Load(torvex::root_path("/etc/resolv.conf"));
  CUnixCfgFile network;
  network.Load(torvex::root_path("/etc/sysconfig/network"));
  std::string dns;
  for (int i = 0; i < resolv.GetCountServers(); ++i) {
    if (!dns.empty()) dns += ",";
    dns += *resolv.GetIndexedNameServer(i);
  }
  const std::string* dom = network.GetValue("DOMAIN");
  const std::string domain = dom != nullptr ? *dom : std::string();
  CNicList list;
  const int count = list.GetNicCount();
  out = format("Nic-Info-Count=%d\n", count);
  // With size 100 and a 17-byte count line, 83 remain. A block of 82 bytes fits and one of 83 does
  // not, which keeps a byte free for a terminating zero.
  std::size_t left = size > out.size() ? size - out.size() : 0;
  for (int i = 0; i < count; ++i) {
    CNetworkInterface& n = list[i];
    const std::string block = format(
        "Nic-Info-Name%d=%s\nNic-Info-MACAddress%d=%s\nNic-Info-Use-DHCP%d=%d\nNic-Info-IP-Address%d=%s\n"
        "Nic-Info-Netmask%d=%s\nNic-Info-Gateway%d=%s\nNic-Info-PCI-Bus%d=%d\nNic-Info-PCI-Device%d=%d\n"
        "Nic-Info-PCI-Function%d=%d\nNic-Info-Description%d=%s\nNic-Info-DNS%d=%s\nNic-Info-DNS-Domain%d=%s\n",
        i, n.GetName().c_str(), i, n.GetMAC().c_str(), i, n.IsDHCP() ? 1 : 0, i, n.GetAddress().c_str(), i,
        n.GetMask().c_str(), i, n.GetGateway().c_str(), i, n.GetPCIBus(), i, n.GetPCIDevice(), i,
        n.GetPCIFunction(), i, n.GetDescription().c_str(), i, dns.c_str(), i, domain.c_str());
    // A block goes in whole or not at all. After one is skipped the loop goes on, so a shorter
    // later block may still be added; the index in the key names shows which interface it
    // describes.
    if (block.size() < left) {
      out += block;
      left -= block.size();
    }
  }
  return count;
}

// Creates the missing parent directories of path, but not its last component. For "/opt/a/f" it
// makes "/opt" and then "/opt/a". A path directly under the root or without a slash needs none and
// gives true.
bool TCPProcessor::VerifyPath(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string dir = path.substr(0, slash);
  std::size_t pos = 1;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    const std::string part = dir.substr(0, next);
    // A directory that already exists is the normal case, so EEXIST counts as success.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  return true;
}

// Copies the file channel to out until the sender closes it, and returns the bytes written.
// Failures are -1 for a write, -2 for the socket or the wait, and -3 for decryption. It does not
// check the total against size; ReceiveFile does. Both descriptors stay open for the caller.
long ReceiveFileData(int fd, int out, CServerSecureSession* session, long size) {
  std::vector<std::uint8_t> buf(16384), plain(16384 + 64);
  long total = 0;
  for (;;) {
    // The limit starts afresh for each read, so a long transfer may go on as long as data keeps
    // coming.
    const int w = wait_readable(fd, TCPProcessor::kFileIdleSeconds);
    if (w != 1) {
      Trace.Out(24, "The file channel was idle for %.0f s: the attempt fails.\n", TCPProcessor::kFileIdleSeconds);
      return -2;
    }
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Trace.Out(17, "\n\nError calling recv(): %s\n", std::strerror(errno));
      return -2;
    }
    if (n == 0) return total;
    const std::uint8_t* data = buf.data();
    unsigned len = static_cast<unsigned>(n);
    if (session != nullptr) {
      // Holds the room in the plain buffer on the way in and the number of decrypted bytes on the
      // way out, so it must be set again for every block.
      unsigned out_len = static_cast<unsigned>(plain.size());
      if (!session->BinaryDecrypt(buf.data(), len, plain.data(), &out_len)) {
        Trace.Out(17, "Unable to decrypt data!\n");
        return -3;
      }
      data = plain.data();
      len = out_len;
      // The server's cipher text may carry one byte past the file.
      if (total + static_cast<long>(len) == size + 1) --len;
    }
    if (write(out, data, len) != static_cast<ssize_t>(len)) return -1;
    total += len;
  }
}

// Fetches one file over its own connection and puts it in place of path. Returns the file's size,
// or the codes of ReceiveFileData, where -1 also covers an incomplete file or one that cannot be
// created or renamed, and -3 an unusable session key.
long TCPProcessor::ReceiveFile(const std::string& path_in, std::time_t date, int attributes, long size, int port,
                               const std::string& server) {
  (void)attributes;
  std::string path = path_in;
  if (!path.empty() && path.front() == '"') path.erase(0, 1);
  if (!path.empty() && path.back() == '"') path.pop_back();
  char when[32] = "";
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::gmtime(&date));
  Trace.Out(17, "ReceiveFile( %s, %s, %ld, %d, %s ).\n", path.c_str(), when, size, port, server.c_str());
  // The result is not needed here: if a directory is missing, mkstemp fails below and the transfer
  // ends with -1.
  VerifyPath(path);
  struct stat st {};
  // A regular file with the same size and modification time counts as already received; its
  // content is not compared. The connection is still made and the id sent, but no data is read.
  const bool same = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size && st.st_mtime == date;

  Trace.Out(17, "Creating TCP socket to recv file for %s on %d \n", server.c_str(), port);
  const int fd = connect_to(server, port);
  if (fd < 0) return -2;
  const std::int32_t id = static_cast<std::int32_t>(std::strtol(broker_->szID, nullptr, 10));
  // The id goes out lowest byte first whatever the machine's byte order: 258 is sent as 2, 1, 0,
  // 0.
  std::uint8_t id_bytes[4] = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                              static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
  if (send_all(fd, reinterpret_cast<const char*>(id_bytes), 4, kMessageSeconds) != Sent::kAll) {
    Trace.Out(17, "\n\nError calling send(): %s\n", std::strerror(errno));
    close(fd);
    return -2;
  }
  long total = 0;
  if (same) {
    Trace.Out(17, "File %s exist\n", path.c_str());
    total = size;
  } else {
    Trace.Out(17, "Copy file to %s\n", path.c_str());
    Trace.Out(17, "Waiting for the file...\n");
    std::unique_ptr<CServerSecureSession> file_ss;
    if (encrypted_) {
      file_ss = std::make_unique<CServerSecureSession>(false, SS_RC4);
      if (!file_ss->IsInitialized()) {
        Trace.Out(17, "Unable to decrypt data because we can't create a CServerSecureSession object!\n");
        close(fd);
        return -3;
      }
      // The file's cipher is set up from the session key the broker holds, so the message session
      // must have been negotiated before an encrypted transfer.
      if (!file_ss->VerifySessionMessage(CString(broker_->szSessionKey))) {
        Trace.Out(17, "Unable to verify session key!\n");
        close(fd);
        return -3;
      }
    }
    // Written beside the target and renamed over it only when complete; the
    // record names the target meanwhile, so that a start after an agent
    // killed here removes the temporary.
    const std::string record = transfer_record();
    if (!record.empty() && !replace_file(record, path, 0600))
      Trace.Out(17, "Unable to write %s: a temporary left by a killed transfer would stay.\n", record.c_str());
    // Removes the record on every way out of this block. By then the temporary has been renamed or
    // an unlink of it has been tried, so the record lasts as long as the temporary may exist.
    struct RecordEnd {
      const std::string& record;
      ~RecordEnd() {
        if (!record.empty()) unlink(record.c_str());
      }
    } record_end{record};
    // Being in the target's directory puts the temporary on the same file system, which rename
    // needs in order to replace the target in one step.
    std::string temp = path + ".rivXXXXXX";
    const int out = mkstemp(temp.data());
    if (out < 0) {
      Trace.Out(17, "ERROR: Unable to open file %s to begin the copy.\n", path.c_str());
      close(fd);
      return -1;
    }
    const long result = ReceiveFileData(fd, out, file_ss.get(), size);
    const bool failed = result < 0;
    if (result >= 0) total = result;
    if (shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) Trace.Out(17, "Error closing socket for the file copy!\n");
    // The data is flushed before the rename, so that a write error found late still keeps the old
    // target in place.
    const bool flushed = fsync(out) == 0;
    // close stands on the left of the && so that it runs even when the flush failed; otherwise the
    // descriptor would leak.
    const bool closed = close(out) == 0 && flushed;
    if (!closed) Trace.Out(17, "ERROR: %d close the file  handle for %s.\n", errno, path.c_str());
    // A sender that closes early looks like a normal end to ReceiveFileData, so only the
    // comparison with size reveals a short file.
    if (failed || !closed || total != size) {
      unlink(temp.c_str());
      close(fd);
      Trace.Out(17, "Received a partial file = %s : %ld out of %ld bytes\n", path.c_str(), total, size);
      return failed ? result : -1;
    }
    utimbuf times{date, date};
    // Sets the server's date on the file, which lets the size and date test above recognise it
    // next time. This and the chmod come before the rename, so the target appears with both
    // already applied.
    utime(temp.c_str(), &times);
    if (chmod(temp.c_str(), 0755) != 0) Trace.Out(17, "Error: %d Unable to change permission on %s.\n", errno, path.c_str());
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
      Trace.Out(17, "ERROR: Unable to open file %s to begin the copy.\n", path.c_str());
      unlink(temp.c_str());
      close(fd);
      return -1;
    }
  }
  close(fd);
  Trace.Out(17, "Successfully received the file = %s : %ld bytes\n", path.c_str(), total);
  return total;
}

}  // namespace torvex::deploy
