// Test support: the deployment link's connection and machine as recorders
// (what was sent, which files were asked for, which commands would run).
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "deploy/event.h"

namespace torvex::deploy::testing {

// The connection as a recorder: what was sent, which files were asked for.
class RecordingLink : public EventLink {
 public:
  // Keeps a copy of each text in call order and answers true, so the caller sees a working
  // connection. The text must not be null, since a std::string is built from it.
  bool Send(const char* text) override {
    sent.emplace_back(text);
    return true;
  }
  // Opens no connection and writes no file. A request for "/tmp/a" on port 402 is kept as
  // "/tmp/a@402". With receive_result 0 a size of 1200 is answered with 1200; a test sets -2 to
  // have its caller see a network failure.
  long ReceiveFile(const std::string& path, std::time_t, int, long size, int port, const std::string&) override {
    files.push_back(path + "@" + std::to_string(port));
    return receive_result == 0 ? size : receive_result;
  }
  // Only sets the flag: Send goes on recording and answering true afterwards.
  void Close() override { closed = true; }
  void SetServerAddress(const std::string& a) override { server = a; }
  void SetServerPort(const std::string& p) override { port = std::atoi(p.c_str()); }
  std::string MacAddress() override { return "00508BC0FFEE"; }
  std::string IpAddress() override { return "10.0.0.5"; }
  std::string ServerAddress() override { return server; }
  int ServerPort() override { return port; }
  std::string Gateway() override { return ""; }
  std::string Netmask() override { return ""; }
  int NicInfo(std::string& out, std::size_t) override {
    out.clear();
    return 0;
  }
  bool Encrypted() override { return encrypted; }
  void SetEncrypted(bool on) override { encrypted = on; }

  std::vector<std::string> sent, files;
  std::string server = "10.0.0.1";
  int port = 402;
  long receive_result = 0;  // 0: the whole size
  bool closed = false, encrypted = false;
};

class RecordingHost : public EventHost {
 public:
  // The status comes from shell_status, so a test can make commands fail; the prefix keeps them
  // apart from the entries of Program.
  int Shell(const std::string& c) override {
    calls.push_back("sh:" + c);
    return shell_status;
  }
  int Program(const std::vector<std::string>& argv) override {
    std::string s = "run:";
    // "run:" has 4 characters, so the first argument gets no space before it: {"ls", "-l"} becomes
    // "run:ls -l".
    for (const auto& a : argv) s += (s.size() > 4 ? " " : "") + a;
    calls.push_back(s);
    return 0;
  }
  // Returns at once, so waits in the code under test take no time.
  void Pause(double) override {}
  void Reboot(int kind, bool polite, EventLink&) override {
    // Kind 2 asked for politely is kept as "reboot:2p", otherwise as "reboot:2".
    calls.push_back("reboot:" + std::to_string(kind) + (polite ? "p" : ""));
  }
  bool Upgrade(const std::string& p) override {
    calls.push_back("upgrade:" + p);
    return true;
  }
  bool Restart() override {
    calls.push_back("restart");
    return true;
  }
  void ReportUser(EventLink&) override { calls.push_back("report-user"); }
  void WatchUsers(EventLink&) override {}
  std::vector<std::string> calls;
  int shell_status = 0;
};

}  // namespace torvex::deploy::testing
