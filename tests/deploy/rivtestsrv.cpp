// rivtestsrv: the server side of the deployment link, for tests. It speaks
// the protocol a deployment server speaks to rivagent (NUL-ended messages,
// the secure session with the agent's key pair, the file channel) and plays a
// scenario: a list of steps, one per line.
//
//   rivtestsrv -p PORT -f FILEPORT -s SCENARIO [-t TRANSCRIPT] [-e] [-k KEYFILE] [-T] [-m MODE [-n NAME]]
//   rivtestsrv -p PORT -f FILEPORT -d FIFO [-e] [-k KEYFILE]
//     -e  the agent must open every connection with CreateSession
//     -T  each step's wall time is printed ("time SECONDS STEP")
//     -m  also a discovery responder: UDP port 402 joined to 225.1.2.3 on the
//         loopback (only inside a test's own network namespace), answering
//         each "Request=GetServer" to the group with "Reply=GetServer",
//         TCP-Address 127.0.0.1, Port PORT and Server-Name NAME (-n; default
//         rivtestsrv); each request is printed ("GetServer request N").
//         MODE known: with "Known=Yes"; named, unknown: without it; silent:
//         the first two requests unanswered, then known; noise: before each
//         known answer, datagrams to the group an agent must skip (another
//         verb, an address or port too long for its setting); unicast: the
//         first request answered known, naming port 17402, to 127.0.0.1:402
//         instead of the group, and known to the group from a port other
//         than 402 (as any local user can), naming this server's port; later
//         ones known to the group. Nothing else it receives is answered, its
//         own datagrams included.
//     -d  demo mode: registrations are answered Success (ID 1), every message
//         is printed, and each line written to FIFO is sent as a message
//         ("\n" in it is a line end; one is added at its end when missing),
//         e.g. echo 'Request=GetInventory' >FIFO; SIGINT or SIGTERM ends it
//         with status 0
//
// Steps (blank lines and lines starting with "#" are skipped):
//   expect VERB [KEY=VALUE ...]   the next message (UpdateUser is accepted
//                                 anywhere and skipped unless VERB is
//                                 UpdateUser) has the verb and keys;
//                                 VALUE "*" takes any value
//   unordered N                   the next N steps are expect steps whose
//                                 messages may come in any order
//   registration FILE             the next message is a registration whose
//                                 keys match FILE's KEY=VALUE lines ("*" any)
//   send TEXT                     one message (\n in TEXT is a line end)
//   fragment TEXT                 one message in two writes 100 ms apart
//   twice TEXT1 | TEXT2           two messages in one write
//   corrupt TEXT                  one enciphered message with a damaged byte
//   long N                        N bytes without a NUL
//   padded N PIECE TEXT           one message: TEXT and a Status key of N
//                                 bytes, written PIECE bytes at a time
//   push LOCAL NAME TASK [EXEC]   SendFile of LOCAL as NAME with Task-Type TASK
//                                 (and Execute EXEC), then serve the file channel
//   push/half ...                 every attempt (three) closes halfway
//   push/slow ...                 a pause of 6 s halfway, then the rest
//   push/stall ...                every attempt (three) sends half, then
//                                 nothing until the agent gives up
//   push/extra ...                one byte more than the Size (plain: every
//                                 attempt, three; enciphered: one)
//   push/none ...                 sends no data: complete only for an agent
//                                 that already holds the same file
//   reconnect N                   N times: close, the registration (with the
//                                 ID), answered Success
//   drop N                        N times: close, the agent's next connection
//                                 read up to its first message and closed
//   clear TEXT                    close; the next connection's CreateSession
//                                 answered in clear with TEXT (-e): the agent
//                                 must close it without a word
//   refuse SECONDS                for that long every connection must begin
//                                 with CreateSession, which is refused, and
//                                 nothing may follow it; the agent must try
//                                 at least twice
//   fds PIDFILE                   the open descriptors and the stack size
//                                 (VmStk) of the process PIDFILE names: the
//                                 first time noted (the least count seen
//                                 over a second), later back to it (within
//                                 a minute)
//   exec PROGRAM [ARG ...]        runs a local program of the scenario's and
//                                 waits (e.g. torvexsim ctl: a user logs in)
//   close                         closes the connection; the next step that
//                                 needs one waits for the agent to come back
//   flood N TEXT                  N messages in one write, the connection's
//                                 receive buffer made small; from then on
//                                 nothing more is read from it. Ends once the
//                                 agent's answers begin to come in (unread)
//   abandon                       the agent gives up the connection it cannot
//                                 send on: its next connection comes (the
//                                 old one still unread), which later steps use
//   hold PIDFILE                  a child keeps the connection open, never
//                                 reading, until the process PIDFILE names
//                                 has ended (10 minutes at most); the
//                                 scenario goes on without it
//   silence SECONDS               nothing arrives for that long (UpdateUser
//                                 aside; silence/all: not even that)
//   requests N                    the discovery responder (-m) has had N
//                                 requests (waited for)
// Windows and pauses (silence, refuse, fragment, push/slow) follow
// TORVEX_TIME_SCALE; a wait for what the agent must do (a connection, a
// message, a close) ends at it, within at least 10 minutes of real time.
// It never runs anything it receives. The end:
// "N passed, M failed" and the exit status (0 when nothing failed).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deploy/clientss.h"
#include "deploy/keys.h"
#include "deploy/serverss.h"
#include "deploy/trace.h"
#include "platform/clock.h"

using namespace torvex::deploy;

namespace {

int g_pass = 0, g_fail = 0;
// The GetServer requests the discovery responder has had.
std::atomic<int> g_requests{0};
std::FILE* g_transcript = nullptr;

void note(const char* dir, const std::string& text) {
  if (g_transcript == nullptr) return;
  std::fprintf(g_transcript, "%s %s\n", dir, MaskSecrets(text).c_str());
  std::fflush(g_transcript);
}

void check(bool ok, const std::string& what) {
  if (ok) {
    ++g_pass;
    std::printf("ok   - %s\n", what.c_str());
  } else {
    ++g_fail;
    std::printf("FAIL - %s\n", what.c_str());
  }
  std::fflush(stdout);
}

double real_seconds(double machine) { return machine / torvex::clock::scale(); }

// The bound of a wait for something the agent must do (connect, send, close):
// `machine` seconds of the machine's clock, and never less than 10 minutes of
// real time (a machine loaded ten times over has made the agent take more
// than 3 minutes to compose its inventory). The wait ends at the event; a
// loaded machine only makes it take longer. A window in which something must
// NOT happen (silence, refuse) keeps the machine's seconds: there the time is
// what is checked.
double arrival(double machine) { return std::max(machine, 600.0 * torvex::clock::scale()); }

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

int listen_on(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
    std::perror("rivtestsrv: listen");
    std::exit(2);
  }
  return fd;
}

bool readable(int fd, double machine_seconds) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  const double s = real_seconds(machine_seconds);
  timeval tv{static_cast<time_t>(s), static_cast<suseconds_t>((s - static_cast<long>(s)) * 1e6)};
  return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
}

bool write_all(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

class Server {
 public:
  Server(int port, int file_port, bool encrypt, const KeyPair& keys)
      : listen_(listen_on(port)), file_port_(file_port), encrypt_(encrypt), keys_(keys) {}

  // The next message (deciphered), "" on timeout or a closed connection;
  // UpdateUser messages are skipped unless users is set.
  std::string next(double seconds, bool users = false) {
    for (;;) {
      if (!ensure(seconds)) return {};
      std::string m;
      if (!take(m, seconds)) {
        if (conn_ < 0) continue;  // the agent closed: it comes back on a new connection
        return {};
      }
      if (!users && m.rfind("Request=UpdateUser", 0) == 0) continue;
      return m;
    }
  }

  // mode 0 one write, 1 two writes 100 ms apart, 2 a damaged cipher text,
  // 3 kept for the next message's write (two messages in one write).
  bool send_message(const std::string& text, int mode = 0) {
    if (!ensure(connect_wait_)) return false;
    note(">", text);
    std::string wire = text;
    if (encrypted_) {
      CString plain(text.c_str()), cipher;
      if (!session_->Encrypt(plain, cipher)) return false;
      wire = cipher.c_str();
      if (mode == 2 && !wire.empty()) wire[wire.size() / 2] = static_cast<char>(wire[wire.size() / 2] ^ 0x01);
    }
    wire.push_back('\0');
    if (mode == 3) {
      held_ += wire;
      return true;
    }
    wire = held_ + wire;
    held_.clear();
    if (piece_ > 0) {
      for (std::size_t at = 0; at < wire.size(); at += piece_)
        if (!write_all(conn_, wire.data() + at, std::min(piece_, wire.size() - at))) return false;
      return true;
    }
    if (mode == 1) {
      const std::size_t half = wire.size() / 2;
      if (!write_all(conn_, wire.data(), half)) return false;
      std::this_thread::sleep_for(std::chrono::duration<double>(real_seconds(0.1)));
      return write_all(conn_, wire.data() + half, wire.size() - half);
    }
    return write_all(conn_, wire.data(), wire.size());
  }

  // Later messages go out in writes of this many bytes (0: at once).
  void set_piece(std::size_t bytes) { piece_ = bytes; }

  bool send_raw(const std::string& bytes) { return ensure(connect_wait_) && write_all(conn_, bytes.data(), bytes.size()); }

  // How long a message to send waits for the agent to connect (machine
  // seconds): a scenario's message is for an agent that comes; demo mode's
  // lines give up sooner.
  void set_connect_wait(double seconds) { connect_wait_ = seconds; }

  void close_conn() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    pending_.clear();
    encrypted_ = false;
  }

  // Nothing arrives for `seconds`: true.
  // UpdateUser messages do not count unless users is set.
  bool silent(double seconds, bool users = false) {
    if (conn_ < 0 && !pending_.empty()) return false;
    if (conn_ < 0) return !readable(listen_, seconds);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds(seconds));
    for (;;) {
      const double left =
          std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count() * torvex::clock::scale();
      std::string m;
      if (left <= 0) return true;
      if (!take(m, left)) {
        // A closed connection: silent while the agent does not come back.
        const double rest =
            std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count() * torvex::clock::scale();
        return conn_ >= 0 || !readable(listen_, rest > 0 ? rest : 0);
      }
      if (users || m.rfind("Request=UpdateUser", 0) != 0) return false;
    }
  }

  // A SendFile of `local` and its file channel; the agent's attempts served.
  enum class Feed { kWhole, kHalf, kSlow, kStall, kExtra, kNone };
  bool push(const std::string& local, const std::string& name, const std::string& task, const std::string& exec,
            Feed feed = Feed::kWhole) {
    std::ifstream in(local, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    struct stat st {};
    stat(local.c_str(), &st);
    const int lf = listen_on(file_port_);
    std::string key_text;
    std::unique_ptr<CClientSecureSession> file_ss;
    if (encrypted_) {
      file_ss = std::make_unique<CClientSecureSession>(false, SS_RC4, &keys_);
      CString k;
      if (!file_ss->GetSessionMessage(k)) return false;
      key_text = k.c_str();
    }
    std::string msg = "Request=SendFile\nFilename=" + name + "\nSize=" + std::to_string(data.size()) +
                      "\nDate=" + std::to_string(static_cast<long long>(st.st_mtime)) + "\nAttributes=0\nPort=" +
                      std::to_string(file_port_) + "\nTask-Type=" + task + "\n";
    if (!exec.empty()) msg += "Execute=" + exec + "\n";
    if (!key_text.empty()) msg += "Session-Key=" + key_text + "\n";
    if (!send_message(msg)) return false;
    bool served = false;
    // A failed channel makes the agent try again, three times in all.
    const bool fails = feed == Feed::kHalf || feed == Feed::kStall || (feed == Feed::kExtra && !encrypted_);
    for (int attempt = 0; attempt < (fails ? 3 : 1) && readable(lf, arrival(30)); ++attempt) {
      const int c = accept4(lf, nullptr, nullptr, SOCK_CLOEXEC);
      std::uint8_t id[4] = {};
      std::size_t got = 0;
      while (got < 4 && readable(c, arrival(10))) {
        const ssize_t n = recv(c, id + got, 4 - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      note("file-id", std::to_string(id[0] | id[1] << 8 | id[2] << 16 | id[3] << 24));
      std::string wire = feed == Feed::kNone ? std::string() : data;
      if (feed == Feed::kExtra) wire.push_back('\0');
      if (file_ss != nullptr && !wire.empty()) {
        // (Only the variants that fail repeat; their later attempts go on
        // with the keystream, which the agent never reads that far.)
        std::vector<std::uint8_t> out(wire.size() + 64);
        unsigned out_len = static_cast<unsigned>(out.size());
        file_ss->BinaryEncrypt(reinterpret_cast<const std::uint8_t*>(wire.data()), static_cast<unsigned>(wire.size()),
                               out.data(), &out_len);
        wire.assign(reinterpret_cast<char*>(out.data()), out_len);
      }
      const bool part = feed == Feed::kHalf || feed == Feed::kSlow || feed == Feed::kStall;
      const std::size_t half = part ? wire.size() / 2 : wire.size();
      served = write_all(c, wire.data(), half);
      if (feed == Feed::kSlow) {
        std::this_thread::sleep_for(std::chrono::duration<double>(real_seconds(6)));
        served = served && write_all(c, wire.data() + half, wire.size() - half);
      }
      // A stalled sender keeps its side open until the agent gives up.
      if (feed != Feed::kStall) shutdown(c, SHUT_WR);
      // Until the agent has read what it wants and closed its side.
      char sink[256];
      const double bound = feed == Feed::kStall ? 120 : arrival(10);
      while (readable(c, bound) && recv(c, sink, sizeof sink, 0) > 0) {
      }
      close(c);
    }
    close(lf);
    return served;
  }

  // n times: the connection closed, the agent's next one accepted, its first
  // message read (CreateSession with -e, else the registration), closed at
  // once. The number of such connections.
  int drop(int n) {
    int dropped = 0;
    for (; dropped < n; ++dropped) {
      close_conn();
      if (!readable(listen_, arrival(300))) break;
      conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      // (In clear the first message is the registration, which takes the
      // agent a while to compose.)
      std::string m;
      if (conn_ < 0 || !take(m, arrival(300))) break;
    }
    close_conn();
    return dropped;
  }

  // The agent's next connection: its CreateSession answered in clear with
  // `text`, which the agent must not act on; it closes that connection and
  // sends nothing more on it. True when so.
  bool clear_answer(const std::string& text) {
    close_conn();
    if (!readable(listen_, arrival(300))) return false;
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string m;
    if (conn_ < 0 || !take(m, arrival(30)) || m.rfind("Request=CreateSession\n", 0) != 0) {
      close_conn();
      return false;
    }
    note(">", text);
    write_all(conn_, text.c_str(), text.size() + 1);
    // Nothing but the close (take() reports anything sent in clear).
    const bool quiet = !take(m, arrival(60)) && conn_ < 0;
    close_conn();
    return quiet;
  }

  // N copies of text written at once to a connection whose receive buffer
  // is made small, never read again; true once the agent's answers begin to
  // arrive (a wait of at most `seconds`).
  bool flood(int n, const std::string& text, double seconds) {
    if (!ensure(connect_wait_)) return false;
    const int small = 4096;
    setsockopt(conn_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // (What the agent sent before, a user it reports, does not count.)
    int before = 0;
    ioctl(conn_, FIONREAD, &before);
    for (int i = 0; i < n - 1; ++i)
      if (!send_message(text, 3)) return false;
    if (n > 0 && !send_message(text)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds(seconds));
    while (std::chrono::steady_clock::now() < end) {
      int unread = 0;
      if (ioctl(conn_, FIONREAD, &unread) == 0 && unread > before) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The agent's next connection, the current one left unread; true when it
  // came within `seconds`. The old one is closed then.
  bool abandoned(double seconds) {
    if (!readable(listen_, seconds)) return false;
    close_conn();
    return true;
  }

  // A child holds the connection, unread, until the process the pid file
  // names has ended (a zombie counts as ended), 10 minutes at most.
  bool hold(const std::string& pidfile) {
    if (conn_ < 0) return false;
    std::ifstream f(pidfile);
    long pid = 0;
    f >> pid;
    if (pid <= 0) return false;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      for (int i = 0; i < 600 * 20; ++i) {
        char buf[512] = {};
        const int fd = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) _exit(0);
        const ssize_t got = read(fd, buf, sizeof buf - 1);
        close(fd);
        const char* paren = got > 0 ? std::strrchr(buf, ')') : nullptr;
        if (paren == nullptr || paren[1] == '\0' || paren[2] == 'Z') _exit(0);
        usleep(50 * 1000);
      }
      _exit(0);
    }
    close(conn_);  // the child's copy keeps it open
    conn_ = -1;
    pending_.clear();
    encrypted_ = false;
    return true;
  }

  // Every connection within `seconds` must open with CreateSession, which is
  // refused, and send nothing after it; the number of connections. Past the
  // window a second connection is waited for (the agent must try again),
  // however long a loaded machine makes it take.
  int refuse(double seconds) {
    close_conn();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds(seconds));
    auto left = [&] {
      return std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count() *
             torvex::clock::scale();
    };
    int count = 0;
    for (;;) {
      const bool window = left() > 0;
      const double wait = window ? left() : count < 2 ? arrival(30) : 0;
      if (wait <= 0) break;
      if (!readable(listen_, wait)) {
        if (window) continue;
        break;
      }
      conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_ < 0) continue;
      ++count;
      std::string m;
      if (!take(m, arrival(10)) || m.rfind("Request=CreateSession\n", 0) != 0) {
        check(false, "a connection begins with CreateSession, not [" + m.substr(0, 40) + "]");
      } else {
        const std::string answer = "Reply=CreateSession\nResult=Failure\n";
        note(">", answer);
        write_all(conn_, answer.c_str(), answer.size() + 1);
        // take() fails whatever comes in clear after it; ends at the close.
        while (conn_ >= 0 && left() > 0 && take(m, left())) {
        }
      }
      close_conn();
    }
    return count;
  }

 private:
  // A connection (accepting one when needed) with its session set up.
  bool ensure(double seconds) {
    while (conn_ < 0) {
      if (!readable(listen_, seconds)) return false;
      conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      pending_.clear();
      encrypted_ = false;
      if (conn_ >= 0 && encrypt_ && !open_session(seconds)) close_conn();
    }
    return true;
  }

  bool open_session(double seconds) {
    std::string m;
    if (!take(m, seconds)) return false;
    if (m.rfind("Request=CreateSession\n", 0) != 0) {
      check(false, "a connection begins with CreateSession, not [" + m.substr(0, 40) + "]");
      return false;
    }
    const std::size_t at = m.find("Session-Key=") + 12;
    const std::string key = m.substr(at, m.find('\n', at) - at);
    session_ = std::make_unique<CServerSecureSession>(true, SS_RC4, &keys_);
    const bool ok = session_->VerifySessionMessage(CString(key.c_str()));
    check(ok, "the session key of a CreateSession verifies");
    const std::string answer = ok ? "Reply=CreateSession\nResult=Success\n" : "Reply=CreateSession\nResult=Failure\n";
    note(">", answer);
    std::string wire = answer;
    wire.push_back('\0');
    write_all(conn_, wire.data(), wire.size());
    encrypted_ = ok;
    return true;
  }

  // One raw message off the connection, deciphered once the session is on.
  bool take(std::string& m, double seconds) {
    for (;;) {
      const std::size_t nul = pending_.find('\0');
      if (nul != std::string::npos) {
        m = pending_.substr(0, nul);
        pending_.erase(0, nul + 1);
        if (encrypted_) {
          CString cipher(m.c_str()), plain;
          if (!session_->Decrypt(cipher, plain)) {
            check(false, "a message from the agent deciphers with its CRC");
            return false;
          }
          m.assign(plain.c_str(), strnlen(plain.c_str(), static_cast<std::size_t>(plain.GetSize())));
        } else if (encrypt_ && m.rfind("Request=CreateSession", 0) != 0) {
          check(false, "nothing but CreateSession in clear: [" + m.substr(0, 40) + "]");
        }
        note("<", m);
        return true;
      }
      if (!readable(conn_, seconds)) return false;
      char buf[8192];
      const ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) {
        close_conn();
        return false;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int listen_;
  int file_port_;
  bool encrypt_;
  KeyPair keys_;
  int conn_ = -1;
  double connect_wait_ = arrival(30);
  bool encrypted_ = false;
  std::string pending_, held_;
  std::size_t piece_ = 0;
  std::unique_ptr<CServerSecureSession> session_;
};

std::map<std::string, std::string> keys_of(const std::string& message) {
  std::map<std::string, std::string> m;
  std::istringstream in(message);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos && m.count(line.substr(0, eq)) == 0) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

std::string verb_of(const std::string& message) {
  const std::size_t eq = message.find('=');
  const std::size_t nl = message.find('\n');
  return eq == std::string::npos ? "" : message.substr(eq + 1, nl == std::string::npos ? nl : nl - eq - 1);
}

bool keys_match(const std::map<std::string, std::string>& got, const std::vector<std::string>& wanted,
                std::string& why) {
  for (const auto& kv : wanted) {
    const std::size_t eq = kv.find('=');
    const std::string k = kv.substr(0, eq), v = eq == std::string::npos ? "*" : kv.substr(eq + 1);
    const auto it = got.find(k);
    if (it == got.end()) {
      why = k + " missing";
      return false;
    }
    if (v != "*" && it->second != v) {
      why = k + "=" + it->second + " (expected " + v + ")";
      return false;
    }
  }
  return true;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

// Whether the message is what `expect ARG` (VERB [KEY=VALUE ...]) wants.
bool expected(const std::string& m, const std::string& arg) {
  const auto w = words(arg);
  std::string why;
  return !m.empty() && !w.empty() && verb_of(m) == w[0] &&
         keys_match(keys_of(m), std::vector<std::string>(w.begin() + 1, w.end()), why);
}

// The discovery responder (-m); runs beside the scenario until the end.
void respond(const std::string& mode, const std::string& name, int tcp_port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Bound to the group: a datagram sent to the port at an address (the
  // unicast answer below) reaches the agent alone.
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(402);
  inet_pton(AF_INET, "225.1.2.3", &group.sin_addr);
  ip_mreq join{};
  join.imr_multiaddr = group.sin_addr;
  join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &join.imr_interface, sizeof join.imr_interface) != 0) {
    std::perror("rivtestsrv: discovery responder");
    std::exit(2);
  }
  auto answer = [&](const std::string& text) {
    sendto(fd, text.c_str(), text.size() + 1, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  };
  const std::string reply =
      "Reply=GetServer\nTCP-Address=127.0.0.1\nPort=" + std::to_string(tcp_port) + "\nServer-Name=" + name + "\n";
  for (int requests = 0;;) {
    char buf[513] = {};
    const ssize_t n = recv(fd, buf, 512, 0);
    if (n <= 0 || std::strncmp(buf, "Request=GetServer\n", 18) != 0) continue;
    std::printf("rivtestsrv: GetServer request %d\n", ++requests);
    std::fflush(stdout);
    g_requests = requests;
    if (mode == "silent" && requests <= 2) continue;
    if (mode == "unicast" && requests == 1) {
      // Straight to the agent's port, not to the group: a server elsewhere.
      sockaddr_in to = group;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const std::string text = "Reply=GetServer\nTCP-Address=127.0.0.1\nPort=17402\nKnown=Yes\n";
      sendto(fd, text.c_str(), text.size() + 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // To the group, from a port any local user may send from. (It names
      // this server, so an agent that took it would still register: the
      // agent's trace tells.)
      const int any = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      setsockopt(any, IPPROTO_IP, IP_MULTICAST_IF, &join.imr_interface, sizeof join.imr_interface);
      const std::string spoof = reply + "Known=Yes\n";
      sendto(any, spoof.c_str(), spoof.size() + 1, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
      close(any);
      continue;
    }
    if (mode == "noise") {
      answer("Reply=Ping\nTCP-Address=127.0.0.9\nPort=1\nServer-Name=" + name + "\nKnown=Yes\n");
      answer("Reply=GetServer\nTCP-Address=127.0.0.9.far.too.long\nPort=1\nKnown=Yes\n");
      answer("Reply=GetServer\nTCP-Address=127.0.0.9\nPort=12345678\nKnown=Yes\n");
    }
    answer(reply + (mode == "named" || mode == "unknown" ? "" : "Known=Yes\n"));
  }
}

volatile sig_atomic_t g_demo_stop = 0;
void on_demo_stop(int) { g_demo_stop = 1; }

// Demo mode (see the top of the file); SIGINT or SIGTERM ends it with status
// 0 ("rivtestsrv: stopped"): a wait the signal interrupts returns, and the
// loop looks at the flag at least every 0.2 s.
int demo(Server& server, const std::string& fifo) {
  struct sigaction sa {};
  sa.sa_handler = on_demo_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
    std::perror("rivtestsrv: mkfifo");
    return 2;
  }
  // Opened for writing too, so the FIFO never reports an end when a writer leaves.
  const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::perror("rivtestsrv: open the FIFO");
    return 2;
  }
  std::printf("rivtestsrv: demo mode; write messages to %s\n", fifo.c_str());
  std::fflush(stdout);
  std::string partial;
  while (!g_demo_stop) {
    const std::string m = server.next(0.2);
    if (!m.empty()) {
      std::printf("<<<\n%s\n", MaskSecrets(m).c_str());
      const std::string verb = verb_of(m);
      if (m.rfind("Request=", 0) == 0 && (verb == "UpdateComputer" || verb == "AddComputer")) {
        const std::string answer = "Reply=" + verb + "\nResult=Success\nID=1\n";
        std::printf(">>>\n%s\n", answer.c_str());
        server.send_message(answer);
      }
      std::fflush(stdout);
    }
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) partial.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      const std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      if (line.empty()) continue;
      // Each line is one message; its last key gets the line end it needs.
      std::string message = unescape(line);
      if (message.back() != '\n') message += '\n';
      std::printf(">>>\n%s", MaskSecrets(message).c_str());
      if (!server.send_message(message)) std::printf("(no agent connected: not sent)\n");
      std::fflush(stdout);
    }
  }
  std::printf("rivtestsrv: stopped\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 16402, file_port = 16403;
  bool encrypt = false, timed = false;
  std::string scenario, transcript, key_file, fifo, discovery, server_name = "rivtestsrv";
  for (int c; (c = getopt(argc, argv, "p:f:s:t:ek:d:Tm:n:")) != -1;) {
    switch (c) {
      case 'p': port = std::atoi(optarg); break;
      case 'f': file_port = std::atoi(optarg); break;
      case 's': scenario = optarg; break;
      case 't': transcript = optarg; break;
      case 'e': encrypt = true; break;
      case 'k': key_file = optarg; break;
      case 'd': fifo = optarg; break;
      case 'T': timed = true; break;
      case 'm': discovery = optarg; break;
      case 'n': server_name = optarg; break;
      default: return 2;
    }
  }
  KeyPair keys = builtin_keys();
  if (!key_file.empty()) {
    std::string why;
    if (!read_key_file(key_file, keys, why)) {
      std::fprintf(stderr, "rivtestsrv: %s: %s\n", key_file.c_str(), why.c_str());
      return 2;
    }
  }
  if (!fifo.empty()) {
    Server server(port, file_port, encrypt, keys);
    server.set_connect_wait(30);
    std::printf("rivtestsrv: listening on 127.0.0.1:%d\n", port);
    return demo(server, fifo);
  }
  if (!transcript.empty()) g_transcript = std::fopen(transcript.c_str(), "w");
  std::ifstream in(scenario);
  if (!in) {
    std::fprintf(stderr, "rivtestsrv: cannot read %s\n", scenario.c_str());
    return 2;
  }
  Server server(port, file_port, encrypt, keys);
  std::printf("rivtestsrv: listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  if (!discovery.empty()) {
    if (discovery != "known" && discovery != "named" && discovery != "unknown" && discovery != "silent" &&
        discovery != "noise" && discovery != "unicast") {
      std::fprintf(stderr, "rivtestsrv: unknown discovery mode %s\n", discovery.c_str());
      return 2;
    }
    std::thread(respond, discovery, server_name, port).detach();
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t sp = line.find(' ');
    const std::string op = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    const auto started = std::chrono::steady_clock::now();
    struct Timer {
      bool on;
      std::chrono::steady_clock::time_point from;
      std::string step;
      ~Timer() {
        if (on)
          std::printf("time %.6f %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count(),
                      step.substr(0, 60).c_str());
      }
    } timer{timed, started, line};
    if (op == "expect" || op == "registration") {
      std::vector<std::string> wanted;
      std::string verb;
      if (op == "expect") {
        auto w = words(arg);
        verb = w.empty() ? "" : w[0];
        wanted.assign(w.begin() + (w.empty() ? 0 : 1), w.end());
      }
      const std::string m = server.next(arrival(300), verb == "UpdateUser");
      if (op == "registration") {
        std::ifstream f(arg);
        std::string l;
        while (std::getline(f, l))
          if (!l.empty() && l[0] != '#') wanted.push_back(l);
        verb = "UpdateComputer|AddComputer";
      }
      std::string why;
      const std::string got_verb = verb_of(m);
      const bool verb_ok = m.empty() ? false
                           : verb.find('|') != std::string::npos
                               ? (got_verb == "UpdateComputer" || got_verb == "AddComputer")
                               : got_verb == verb;
      const bool ok = verb_ok && keys_match(keys_of(m), wanted, why);
      check(ok, line + (ok ? "" : (m.empty() ? ": nothing arrived" : ": got " + got_verb + " " + why)));
    } else if (op == "unordered") {
      // Messages whose order depends on the agent's timing (e.g. the console
      // user after the registration's answer and the logins seen at an idle
      // wait): each must come once, in any order.
      std::vector<std::string> steps;
      for (std::string l; static_cast<int>(steps.size()) < std::atoi(arg.c_str()) && std::getline(in, l);) {
        if (l.empty() || l[0] == '#') continue;
        if (l.rfind("expect ", 0) != 0) {
          check(false, "unordered: not an expect step: " + l);
          break;
        }
        steps.push_back(l.substr(7));
      }
      const bool users = std::any_of(steps.begin(), steps.end(),
                                     [](const std::string& s) { return s.rfind("UpdateUser", 0) == 0; });
      while (!steps.empty()) {
        const std::string m = server.next(arrival(300), users);
        const auto it =
            std::find_if(steps.begin(), steps.end(), [&](const std::string& s) { return expected(m, s); });
        if (it == steps.end()) {
          for (const auto& s : steps)
            check(false, "expect " + s + (m.empty() ? ": nothing arrived" : ": got " + m.substr(0, 60)));
          break;
        }
        check(true, "expect " + *it);
        steps.erase(it);
      }
    } else if (op == "send" || op == "fragment" || op == "corrupt") {
      check(server.send_message(unescape(arg), op == "fragment" ? 1 : op == "corrupt" ? 2 : 0), line);
    } else if (op == "twice") {
      const std::size_t bar = arg.find(" | ");
      const std::string a = unescape(arg.substr(0, bar)), b = unescape(arg.substr(bar + 3));
      check(server.send_message(a, 3) && server.send_message(b), line);
    } else if (op == "padded") {
      const auto w = words(arg);
      const std::size_t sp2 = arg.find(' ', arg.find(' ') + 1);
      if (w.size() < 3 || sp2 == std::string::npos) {
        check(false, "padded N PIECE TEXT: " + line);
        continue;
      }
      const std::string text =
          unescape(arg.substr(sp2 + 1)) + "Status=" + std::string(std::strtoul(w[0].c_str(), nullptr, 10), 'x') + "\n";
      server.set_piece(std::strtoul(w[1].c_str(), nullptr, 10));
      check(server.send_message(text), "padded " + w[0] + " " + w[1]);
      server.set_piece(0);
    } else if (op == "long") {
      check(server.send_raw(std::string(static_cast<std::size_t>(std::atol(arg.c_str())), 'x')), line);
    } else if (op.rfind("push", 0) == 0) {
      const auto w = words(arg);
      std::string exec;
      for (std::size_t i = 3; i < w.size(); ++i) exec += (exec.empty() ? "" : " ") + w[i];
      static const std::map<std::string, Server::Feed> feeds = {
          {"push", Server::Feed::kWhole},        {"push/half", Server::Feed::kHalf},
          {"push/slow", Server::Feed::kSlow},    {"push/stall", Server::Feed::kStall},
          {"push/extra", Server::Feed::kExtra},  {"push/none", Server::Feed::kNone}};
      const auto feed = feeds.find(op);
      if (feed == feeds.end()) {
        check(false, "unknown step: " + line);
        continue;
      }
      check(w.size() >= 3 && server.push(w[0], w[1], w[2], exec, feed->second), line);
    } else if (op == "reconnect") {
      const int n = std::atoi(arg.c_str());
      int renewed = 0;
      std::string why;
      for (int i = 0; i < n; ++i) {
        server.close_conn();
        const std::string m = server.next(arrival(300));
        if (verb_of(m) != "UpdateComputer" || !keys_match(keys_of(m), {"ID=17"}, why)) {
          why = m.empty() ? "nothing arrived" : verb_of(m) + " " + why;
          break;
        }
        ++renewed;
        server.send_message("Reply=UpdateComputer\nResult=Success\n");
      }
      check(renewed == n, line + (renewed == n ? "" : ": after " + std::to_string(renewed) + ": " + why));
    } else if (op == "drop") {
      const int n = std::atoi(arg.c_str());
      const int dropped = server.drop(n);
      check(dropped == n, line + ": " + std::to_string(dropped) + " connections");
    } else if (op == "clear") {
      check(server.clear_answer(unescape(arg)), line);
    } else if (op == "refuse") {
      const int count = server.refuse(std::atof(arg.c_str()));
      check(count >= 2, line + ": " + std::to_string(count) + " connections");
    } else if (op == "fds") {
      // The agent opens descriptors for a while now and then (the idle
      // login check's pipe, a command's), which a loaded machine keeps open
      // longer: the first count is the least seen over a second of real
      // time; a later one must come back to it (or below), within a minute.
      static long baseline = -1, stack_baseline = -1;
      std::ifstream pf(arg);
      long pid = 0;
      pf >> pid;
      auto sample = [pid](long& count, long& stack) {
        count = 0;
        stack = -1;
        if (pid <= 0) return;
        if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
          while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++count;
          closedir(d);
        }
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string l; std::getline(status, l);)
          if (l.rfind("VmStk:", 0) == 0) stack = std::atol(l.c_str() + 6);
      };
      long count = 0, stack = -1;
      sample(count, stack);
      const bool first = baseline < 0;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(first ? 1 : 60);
      auto settled = [&] { return !first && count > 0 && count <= baseline && stack == stack_baseline; };
      while (!settled() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        long c = 0, st = -1;
        sample(c, st);
        if (!first || (c > 0 && c < count)) count = c, stack = st;
      }
      const bool ok = count > 0 && stack > 0 && (first || settled());
      check(ok, line + ": " + std::to_string(count) + " open, VmStk " + std::to_string(stack) + " kB" +
                    (first ? ""
                           : " (before: " + std::to_string(baseline) + ", " + std::to_string(stack_baseline) +
                                 " kB)"));
      if (first) {
        baseline = count;
        stack_baseline = stack;
      }
    } else if (op == "exec") {
      // A local command of the scenario's own (the machine changes under
      // the agent); never anything received.
      const auto w = words(arg);
      std::vector<char*> argv;
      for (const auto& x : w) argv.push_back(const_cast<char*>(x.c_str()));
      argv.push_back(nullptr);
      int status = -1;
      const pid_t pid = w.empty() ? -1 : fork();
      if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
      }
      if (pid > 0) waitpid(pid, &status, 0);
      check(status == 0, line);
    } else if (op == "close") {
      server.close_conn();
      check(true, line);
    } else if (op == "flood") {
      const std::size_t sp2 = arg.find(' ');
      const int n = std::atoi(arg.c_str());
      check(sp2 != std::string::npos && n > 0 && server.flood(n, unescape(arg.substr(sp2 + 1)), arrival(300)),
            line.substr(0, 60) + ": the agent's answers begin to come, unread");
    } else if (op == "abandon") {
      check(server.abandoned(arrival(300)), line + ": the agent connects again");
    } else if (op == "hold") {
      check(server.hold(arg), line);
    } else if (op == "requests") {
      const int n = std::atoi(arg.c_str());
      const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds(arrival(30)));
      while (g_requests < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      check(g_requests >= n, line + ": " + std::to_string(g_requests) + " requests");
    } else if (op == "silence" || op == "silence/all") {
      check(server.silent(std::atof(arg.c_str()), op == "silence/all"), line);
    } else {
      check(false, "unknown step: " + line);
    }
  }
  std::printf("%d passed, %d failed\n", g_pass, g_fail);
  if (g_transcript != nullptr) std::fclose(g_transcript);
  return g_fail == 0 ? 0 : 1;
}
