// One protocol message of the deployment link (Event): the decoder of a
// received text into named fields, the composer of the agent's own requests
// and answers, and the dispatcher that acts on each message the server sends.
//
// The dispatcher reaches the connection through EventLink and the machine
// (shell commands, programs, pauses, power and self-update actions) through
// EventHost, so tests and fuzz targets can record instead of acting.
#pragma once
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace torvex::deploy {

// Kinds: the verb of a decoded message and the kind of a composed one.
enum EventKind {
  kNoVerb = 0,
  kAddComputer = 3,
  kGetServer = 4,
  kUpdateComputer = 5,
  kReadComputer = 6,
  kPing = 7,
  kWorkToDo = 8,
  kSendFile = 11,
  kStatusReport = 12,
  kNewName = 13,
  kReceiveFile = 14,
  kListNewComputers = 15,
  kGetInventory = 16,
  kGetMenuChoice = 17,
  kResendNextSession = 18,
  kCloseSession = 19,
  kTimeSync = 20,
  kCreateSession = 21,
};

// What the dispatcher needs of the server connection.
class EventLink {
 public:
  virtual ~EventLink() = default;
  // Sends one message (enciphered when the link is); false on failure.
  virtual bool Send(const char* text) = 0;
  // The file channel: bytes received, or -1 file, -2 network, -3 decipherment.
  virtual long ReceiveFile(const std::string& path, std::time_t date, int attributes, long size, int port,
                           const std::string& server) = 0;
  virtual void Close() = 0;
  // "TCP-Address=" and "Port=" (not of SendFile) of a received message.
  virtual void SetServerAddress(const std::string& address) = 0;
  virtual void SetServerPort(const std::string& port) = 0;
  virtual std::string MacAddress() = 0;
  virtual std::string IpAddress() = 0;
  virtual std::string ServerAddress() = 0;
  virtual int ServerPort() = 0;
  virtual std::string Gateway() = 0;
  virtual std::string Netmask() = 0;
  // The interface block ("Nic-Info-Count=..."), at most size bytes; the count.
  virtual int NicInfo(std::string& out, std::size_t size) = 0;
  // Whether messages are enciphered now, and the CreateSession answer's effect.
  virtual bool Encrypted() = 0;
  virtual void SetEncrypted(bool on) = 0;
};

// What the dispatcher does to the machine.
class EventHost {
 public:
  virtual ~EventHost() = default;
  // A server command through "/bin/sh -c": the raw wait status (-1 when it
  // cannot be started). Shell and Program run the command in a process
  // group of its own, which a stop ends (run_command).
  virtual int Shell(const std::string& command);
  // A program by argument vector (argv[0] is the program's path or tool
  // name): the raw wait status.
  virtual int Program(const std::vector<std::string>& argv);
  // Machine seconds (scaled by TORVEX_TIME_SCALE); ends early on a stop.
  virtual void Pause(double seconds);
  // Reboot (1), power off (2), halt (3), logout (4: nothing); the link is
  // closed first. polite: warn the users, then change the run level.
  virtual void Reboot(int kind, bool polite, EventLink& link);
  // Upgrade from a received package; restart with new settings.
  virtual bool Upgrade(const std::string& package);
  virtual bool Restart();
  // After a registration answer: the console user.
  virtual void ReportUser(EventLink& link);
  // After an idle wait: who arrived since the last look.
  virtual void WatchUsers(EventLink& link);
};

class Event {
 public:
  static constexpr std::size_t kSendSize = 409600;
  // The agent's own installed package.
  static constexpr const char* kPackageName = "tellano-rivagent";
  static constexpr std::size_t kRegistrationSize = 4096;

  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Initialize();
  void InitVariables();

  // Fills the fields from one message. link: receives "TCP-Address=" and a
  // "Port=" that is not a SendFile's (may be null).
  void DecodeEvent(const char* text, EventLink* link);

  // Composes one message of the kind into out (at most `size` bytes; a
  // registration leaves out whole a block that does not fit, with a trace).
  // status: the Status text ("" or " " for none).
  std::string BuildRequest(int kind, int code, const std::string& module, const std::string& status,
                           EventLink& link, std::size_t size = kRegistrationSize);

  // Acts on one message; always true.
  bool ProcessRequest(const char* text, EventLink& link, EventHost& host);
  // Acts on a message only when it is the answer to CreateSession, and then
  // only on the session state (none of its other keys is taken or kept, a
  // server address or port, an ID, a session key included): what a message
  // in clear may do where encryption is required. True when it was that
  // answer.
  bool ProcessSessionReply(const char* text, EventLink& link);

  // Status-module names by code; "" for an unknown code.
  static const char* GetModuleName(int code);
  void SetModuleName(const std::string& name) { strModuleName = name; }

  // Whether a message decodes (as DecodeEvent reads it) to the server's
  // answer to CreateSession: the only message taken in clear where
  // encryption is required.
  static bool IsCreateSessionReply(const char* text);
  static bool IsKnown(const char* text);
  static bool IsNewServerReply(const char* text);
  static bool GetServerReply(const char* text, const char* pattern);

  // Server path mapping: 0, or 3 when refused (the path unchanged then).
  static int DecodePath(std::string& path);
  // Whether a path names a ".bat" script (any case): a file name that ends
  // in ".bat" with a name before it.
  static bool IsBatchName(const std::string& path);
  // A received ".bat" script into the script named without its last ".bat", line ends
  // made Unix ones; the received file is deleted. False when nothing was
  // written (a name not ending in ".bat" included: that file is left as it is).
  static bool PrepFileForExecution(const std::string& path);
  // The task-result file tmp/vclient.cfg: true when a WorkToDo answer was sent.
  bool ReadCfg(EventLink& link);

  // Fields (fixed-size texts, as on the wire).
  int nEventType = 0;
  int nAction = 0;
  int nCmd = 0;
  int nShutdown = 0;
  bool bSessionEstablished = false;
  bool bConfig = false;
  bool bCfgDHCP = false, bCfgComputerName = false, bCfgIPAddr = false, bCfgNetMask = false, bCfgIPGateway = false;
  std::time_t ntTimeOut = 0;
  std::time_t ntNewTime = 0;
  bool bCurrentLogState = false;
  // A message held a field too long for it (ID, Filename, Execute, Session-Key):
  // it is traced and not acted on.
  bool bOversized = false;
  char szID[32] = {};
  char szLogin[4] = {};
  char szCfgComputerName[64] = {};
  char szCfgIPAddr[16] = {};
  char szServerName[256] = {};
  char szEvent[32] = {};
  char szNetAddr[16] = {};
  char szIPAddr[16] = {};
  char szKnown[8] = {};
  char szStatus[512] = {};
  char szResult[32] = {};
  char szBoot[32] = {};
  char szInterval[8] = {};
  char szLoadFactor[16] = {};
  char szOSRequired[32] = {};
  char szScheduleID[16] = {};
  char szTaskSequenceID[16] = {};
  char szExecute[512] = {};
  char szFileName[1024] = {};
  char szFilePort[8] = {};
  char szDate[16] = {};
  char szAttr[16] = {};
  char szSize[16] = {};
  char szConfig[16] = {};
  char szNewName[64] = {};
  char szCfgDHCP[4] = {};
  char szCfgNetMask[16] = {};
  char szCfgIPGateway[16] = {};
  char szEventName[128] = {};
  char szTitle[32] = {};
  char szTaskType[32] = {};
  // The whole 74-character session-key text of the built-in pair and more.
  char szSessionKey[512] = {};
  std::string strModuleName = "rivagent";
  std::string computer_name;
  std::string szSend;  // the last answer built in place

 private:
  std::string registration(EventLink& link, std::size_t size);
  // The agent's package file's time and size (left as given when unknown).
  static void package_file(std::time_t& date, long long& size);
  void send(EventLink& link, const std::string& text);
  void on_work_to_do(EventLink& link, EventHost& host);
  void on_send_file(const char* text, EventLink& link, EventHost& host);
  void on_inventory(EventLink& link);
  void on_time_sync(EventHost& host);
  void on_session_reply(EventLink& link);
  // The message last decoded is the answer to CreateSession (whole).
  bool decoded_session_reply() const { return nEventType == 2 && nAction == kCreateSession && !bOversized; }
  bool reboot_pending_ = false;
  std::string new_time_;  // the "New-Time=" text as it came
};

// 1 when the next reboot goes through the network (a DOS work order).
extern int ngBootMode;

// Reads control words from a pipe (the agent opens none): true for 1 (the
// configuration read again) and -1; 2 sets the debug switch from a second word.
bool CheckForUpdates(int fd);

}  // namespace torvex::deploy
