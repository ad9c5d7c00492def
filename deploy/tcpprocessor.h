// The agent's connection to its deployment server (TCPProcessor): connect,
// the secure session's start, registration, NUL-framed messages in both
// directions (enciphered once the session is), reconnection, and the second
// connection over which the server pushes a file.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "deploy/clientss.h"
#include "deploy/event.h"
#include "deploy/wait.h"

namespace torvex::deploy {

class CServerSecureSession;

// The file channel's data: reads fd to its end into the descriptor out,
// deciphering with session when given (then a block that brings the total
// to exactly size + 1 loses its last byte, which is the server's). The bytes
// written, or -1 file, -2 network (60 s without a byte included), -3
// decipherment.
long ReceiveFileData(int fd, int out, CServerSecureSession* session, long size);

// Removes what a transfer that did not end (the agent killed during it) left
// beside its target: the temporary named in the install directory's record
// of the transfer in progress, then the record. Called at start-up.
void RemoveTransferLeftovers();

// The MAC address of a network interface as 12 upper-case hex digits; ""
// when it cannot be read.
std::string InterfaceMac(const std::string& nic);

class TCPProcessor : public EventLink {
 public:
  // Bounds of one incoming message: its NUL must arrive within these. A
  // message sent must be taken within kMessageSeconds as well (a server that
  // stops reading): past that the connection is closed, and the next cycle
  // makes it again.
  static constexpr std::size_t kMaxMessage = 1 << 20;
  static constexpr double kMessageSeconds = 30;
  static constexpr double kFileIdleSeconds = 60;

  explicit TCPProcessor(EventHost& host);
  ~TCPProcessor() override;
  TCPProcessor(const TCPProcessor&) = delete;
  TCPProcessor& operator=(const TCPProcessor&) = delete;

  void SetNicName(const std::string& name) { nic_ = name; }
  bool OpenSocket(const std::string& name, int port);
  bool OpenSocket();
  // Connects (retrying every 5 s until connected or stopped), starts the
  // secure session when configured and sends the registration. A loop: the
  // only way the link (re)connects.
  bool Connect();
  // One connection cycle: a lost connection is made again first; true when
  // the 5 s wait ran out.
  bool TcpProc();
  // Reads one block up to its NUL and dispatches its messages; the length.
  // A connection closed, reset or overrun is closed (0): it never reconnects.
  long Recv();
  // Dispatches the NUL-ended messages of a block; their number plus one.
  // With RequireEncrypt a message in clear passes only when it decodes to
  // the CreateSession reply, and changes only the session state. The rest of
  // a block is dropped once a stop came or a message closed the connection.
  int AddToQueue(const char* block, std::size_t length);
  // Closes, pauses 1 s and connects again (Connect).
  int ReEstablishSession();
  int socket_fd() const { return sock_; }
  Event& Broker() { return *broker_; }

  // EventLink
  bool Send(const char* text) override;
  long ReceiveFile(const std::string& path, std::time_t date, int attributes, long size, int port,
                   const std::string& server) override;
  void Close() override;
  void SetServerAddress(const std::string& address) override { server_address_ = address; }
  void SetServerPort(const std::string& port) override { server_port_ = std::atoi(port.c_str()); }
  std::string MacAddress() override { return mac_; }
  std::string IpAddress() override { return ip_; }
  std::string ServerAddress() override { return server_address_; }
  int ServerPort() override { return server_port_; }
  std::string Gateway() override;
  std::string Netmask() override;
  int NicInfo(std::string& out, std::size_t size) override;
  bool Encrypted() override { return encrypted_; }
  void SetEncrypted(bool on) override { encrypted_ = on; }

 private:
  bool start_session();
  static bool VerifyPath(const std::string& path);

  EventHost& host_;
  std::unique_ptr<Event> broker_;
  std::unique_ptr<CClientSecureSession> ss_;
  int sock_ = -1;
  bool initialized_ = false;
  bool encrypted_ = false;
  std::string nic_ = "eth0";
  std::string mac_, ip_;
  std::string server_address_;
  int server_port_ = 0;
};

}  // namespace torvex::deploy
