/*
 * Runs the Event decoder, composer, path rules and dispatcher against doubles that record instead
 * of acting. Message texts go in, and the checks read what comes out: fields left in the Event,
 * messages in link.sent, and strings in host.calls, where "sh:" is a shell command, "run:" a
 * program and "reboot:" a reboot request. Tests that map "temp:" or "self:" paths first set the
 * install directory inside a temporary root. The encryption and time-sync switches, TZ and the
 * tool set belong to the whole process, so tests that change them set them back at their end.
 */
#include "deploy/event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "deploy/cnicinfo.h"
#include "deploy/runner.h"
#include "deploy/syscfg.h"
#include "deploy/sysinfo.h"
#include "deploy/testing/fixed_tools.h"
#include "deploy/testing/recording_link.h"
#include "deploy/tcpprocessor.h"
#include "platform/root.h"
#include "platform/testing/temp_root.h"
#include "sim/simulator.h"

namespace torvex::deploy {
namespace {

using deploy::testing::RecordingHost;
using deploy::testing::RecordingLink;

// One Event decodes all the messages in turn, so the checks also cover what one message leaves for
// the next: szID survives, while szFilePort and bOversized start afresh.
TEST(EventDecode, FieldsKindsAndEdges) {
  RecordingLink link;
  auto e = std::make_unique<Event>();
  e->DecodeEvent("Reply=UpdateComputer\nResult=Success\nID=17\n", &link);
  // Type 2 is a reply, the same value that decoded_session_reply() tests.
  EXPECT_EQ(e->nEventType, 2);
  EXPECT_EQ(e->nAction, kUpdateComputer);
  EXPECT_STREQ(e->szResult, "Success");
  EXPECT_STREQ(e->szID, "17");

  // A message holding both is a reply.
  e->DecodeEvent("Request=Ping\nReply=GetInventory\n", &link);
  // The order of the lines does not decide this: the Request line comes first, yet both the type
  // and the verb are taken from the Reply line.
  EXPECT_EQ(e->nEventType, 2);
  EXPECT_EQ(e->nAction, kGetInventory);
  // The ID stays from earlier messages.
  EXPECT_STREQ(e->szID, "17");

  // Port: SendFile keeps it for the file channel, others move the server port.
  e->DecodeEvent("Request=SendFile\nPort=5000\n", &link);
  EXPECT_STREQ(e->szFilePort, "5000");
  // 402 is the port the link held before any message, so the SendFile's 5000 did not reach
  // SetServerPort.
  EXPECT_EQ(link.port, 402);
  e->DecodeEvent("Request=WorkToDo\nPort=4020\n", &link);
  EXPECT_EQ(link.port, 4020);
  // The 5000 of the SendFile before is gone: a file port counts for one message only, unlike the
  // ID.
  EXPECT_STREQ(e->szFilePort, "");

  // A last key without its line end is not read.
  e->DecodeEvent("Request=WorkToDo\nExecute=ls", &link);
  // A key counts once its line end is there, so a command cut short in transit is dropped whole
  // instead of being run in part.
  EXPECT_EQ(e->nCmd, 0);
  EXPECT_STREQ(e->szExecute, "");

  e->DecodeEvent("Request=WorkToDo\nReboot=shutdown\n", &link);
  EXPECT_EQ(e->nCmd, 9);
  // The value after "Reboot=" selects the kind; 2 is the power-off kind of EventHost::Reboot.
  EXPECT_EQ(e->nShutdown, 2);

  e->DecodeEvent("Request=Frobnicate\n", &link);
  EXPECT_EQ(e->nAction, kNoVerb);
  // The unknown verb's text is kept because BuildRequest needs it to name the verb in its
  // NotSupported answer.
  EXPECT_STREQ(e->szEvent, "Frobnicate");

  // Over-long identifying fields make the message one not acted on.
  e->DecodeEvent(("Request=WorkToDo\nExecute=" + std::string(600, 'x') + "\n").c_str(), &link);
  EXPECT_TRUE(e->bOversized);
  // 600 characters do not fit the 512 bytes of szExecute. The field stays empty, since a shortened
  // command would be a different command.
  EXPECT_STREQ(e->szExecute, "");
  // Other fields are cut.
  e->DecodeEvent(("Request=WorkToDo\nStatus=" + std::string(600, 's') + "\n").c_str(), &link);
  EXPECT_FALSE(e->bOversized);
  // 511 characters and the terminator fill the 512 bytes of szStatus. A shortened status only
  // loses text, so the message still counts.
  EXPECT_EQ(std::string(e->szStatus).size(), 511u);
  // The whole session-key text is kept.
  const std::string key(74, '\xC1');
  // The key's bytes are outside ASCII, so the decoder has to carry them through as raw bytes.
  e->DecodeEvent(("Request=SendFile\nSession-Key=" + key + "\n").c_str(), &link);
  EXPECT_EQ(e->szSessionKey, key);
}

// Compares whole messages, so the order of the keys is fixed as well as their values. Schedule and
// verb are written straight into the fields, as a decoded message would have left them.
TEST(EventBuild, KindsTable) {
  torvex::testing::TempRoot root;
  RecordingLink link;
  auto e = std::make_unique<Event>();
  struct Case {
    int kind;
    int code;
    const char* status;
    const char* schedule;
    const char* verb;
    std::string want;
  };
  // Some rows turn on a single value. ResendNextSession composes nothing for schedule "0" but a
  // full answer for "2". A status of one blank counts as none, so CloseSession then has no Status
  // line. Without a known kind the verb in szEvent is answered NotSupported, and if that is empty
  // too the result is an empty text.
  const Case cases[] = {
      {kPing, 0, "", "", "", "Request=Ping\n"},
      {kWorkToDo, 0, "", "", "", "Request=WorkToDo\nMAC-Address=00508BC0FFEE\nIP-Address=10.0.0.1\nStatus=Success\n"},
      {kStatusReport, 3, "done", "4", "",
       "Reply=WorkToDo\nID=\nSchedule-ID=4\nTask-Sequence-ID=\nStatus=done\nStatus-Code=3\nStatus-Module=RIVagent\n"
       "Result=Success\n"},
      {kResendNextSession, 0, "later", "0", "", ""},
      {kResendNextSession, 0, "later", "2", "",
       "Reply=WorkToDo\nSchedule-ID=2\nTask-Sequence-ID=\nStatus=later\nResult=ResendNextSession\n"},
      {kGetMenuChoice, 1, "", "2", "", "Reply=GetMenuChoice\nID=\nSchedule-ID=2\nName=\nResult=Cancel\n"},
      {kCloseSession, 0, " ", "", "", "Request=CloseSession\n"},
      {kCloseSession, 0, "bye", "", "", "Request=CloseSession\nStatus=bye\n"},
      {kTimeSync, 0, "", "", "", "Reply=TimeSync\nResult=Success\n"},
      {kGetInventory, 0, "", "", "", "Reply=GetInventory\nResult=NotSupported\n"},
      {kNoVerb, 0, "", "", "Frob", "Reply=Frob\nResult=NotSupported\n"},
      {kNoVerb, 0, "", "", "", ""},
  };
  for (const auto& c : cases) {
    std::snprintf(e->szScheduleID, sizeof e->szScheduleID, "%s", c.schedule);
    std::snprintf(e->szEvent, sizeof e->szEvent, "%s", c.verb);
    // Module code 14 is passed for all rows, but only the StatusReport row prints it, as
    // "RIVagent".
    EXPECT_EQ(e->BuildRequest(c.kind, c.code, Event::GetModuleName(14), c.status, link), c.want) << c.kind;
  }
  // The registration: an ID only when non-zero, and always within its buffer.
  std::snprintf(e->szID, sizeof e->szID, "17");
  const std::string reg = e->BuildRequest(kUpdateComputer, 0, "rivagent", "", link);
  // rfind with position 0 looks at the start only, so comparing with 0 is a "begins with" test;
  // the same form is used further down.
  EXPECT_EQ(reg.rfind("Request=UpdateComputer\nID=17\nIP-Address=10.0.0.1\n", 0), 0u) << reg;
  EXPECT_NE(reg.find("\nTcpPort=402\n"), std::string::npos);
  EXPECT_NE(reg.find("\nStatus=From TCP session\n"), std::string::npos);
  // With room for 300 bytes some blocks do not fit. They are left out whole, so the text ends
  // below the limit instead of being cut inside a line.
  EXPECT_LT(e->BuildRequest(kAddComputer, 0, "rivagent", "", link, 300).size(), 300u);
  std::snprintf(e->szID, sizeof e->szID, "0");
  EXPECT_EQ(e->BuildRequest(kAddComputer, 0, "rivagent", "", link).rfind("Request=AddComputer\nIP-Address=", 0), 0u);
}

TEST(EventPaths, DecodePathMapsAndConfines) {
  torvex::testing::TempRoot root;
  const std::string install = root.path("/opt/tellano/deployment/rivagent/");
  ASSERT_TRUE(SetInstallDir(install));
  root.write_file("/opt/tellano/deployment/rivagent/tmp/x", "");
  // This link lies inside tmp but leads out of it. "temp:out/passwd" holds no "..", so a check of
  // the text alone would let it pass; the refusal has to come from where the path really leads.
  symlink("/etc", (install + "tmp/out").c_str());
  struct Case {
    const char* in;
    int result;
    std::string want;
  };
  // Accepted paths lose the drive letter and the quotes, and backslashes become slashes:
  // c:\data\"a b".txt becomes /data/a b.txt under the root. "temp:" and "settings:" both lead to
  // tmp, "self:" to the install directory itself. The "self:../../" row contains the package name
  // and is still refused, so holding that name is not enough.
  const Case cases[] = {
      {"c:\\data\\\"a b\".txt", 0, root.path("/data/a b.txt")},
      {"C:/vclient.cfg", 0, root.path("/vclient.cfg")},
      {"/srv/file", 0, root.path("/srv/file")},
      {"temp:p.rpm", 0, install + "tmp/p.rpm"},
      {"TEMP:sub\\s.bat", 0, install + "tmp/sub/s.bat"},
      {"settings:vclient.inp", 0, install + "tmp/vclient.inp"},
      {"self:tellano-rivagent-5.5-8.i386.rpm", 0, install + "tellano-rivagent-5.5-8.i386.rpm"},
      {"self:other.rpm", 3, ""},
      {"self:../../x-tellano-rivagent", 3, ""},
      {"temp:../x", 3, ""},
      {"temp:out/passwd", 3, ""},
      {"c:\\etc\\..\\..\\x", 3, ""},
  };
  for (const auto& c : cases) {
    std::string p = c.in;
    EXPECT_EQ(Event::DecodePath(p), c.result) << c.in;
    // A refused path is left as it came.
    EXPECT_EQ(p, c.result == 0 ? std::string(c.want) : std::string(c.in)) << c.in;
  }
}

// The table holds names on both sides of the ".bat" rule. A name that does not qualify must leave
// its file byte for byte as it was, because such a file is run as received.
TEST(EventPaths, PrepFileForExecutionConvertsOnlyBatchScripts) {
  torvex::testing::TempRoot root;
  const std::string text = "#!/bin/sh\r\necho one\r\necho two\n";
  struct Case {
    const char* name;
    const char* script;  // the converted script, "" when none is made
  } const cases[] = {
      {"/s.bat", "/s"},
      {"/S.BAT", "/S"},
      {"/run.sh", ""},      // runs as received
      {"/x.bat.sh", ""},    // ".bat" not at the end
      {"/bat", ""},
      {"/a.bat.bat", "/a.bat"},  // only the last ".bat" goes
      {"/.bat", ""},        // no name before it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write_file(c.name, text);
    const bool batch = *c.script != '\0';
    EXPECT_EQ(Event::PrepFileForExecution(root.path(c.name)), batch);
    if (batch) {
      // Each carriage return becomes a newline and the newline after it stays, so "#!/bin/sh\r\n"
      // turns into "#!/bin/sh\n\n". The extra empty lines mean nothing to the shell. The last line
      // had a plain newline and gains none.
      EXPECT_EQ(root.read_file(c.script), "#!/bin/sh\n\necho one\n\necho two\n");
      EXPECT_NE(access(root.path(c.name).c_str(), F_OK), 0);  // the received file is gone
    } else {
      EXPECT_EQ(root.read_file(c.name), text);  // left as it came
    }
  }
  // These are the names that "/run.sh" would give if its extension, or a fixed four characters,
  // were cut off without looking for ".bat".
  EXPECT_NE(access(root.path("/run").c_str(), F_OK), 0);
  EXPECT_NE(access(root.path("/ru").c_str(), F_OK), 0);
  root.write_file("/empty.bat", "");
  // An empty script and a missing one both return false, so a caller cannot tell them apart by the
  // result.
  EXPECT_FALSE(Event::PrepFileForExecution(root.path("/empty.bat")));
  EXPECT_FALSE(Event::PrepFileForExecution(root.path("/missing.bat")));
}

TEST(EventDispatch, RunScriptRunsABatchConvertedAndAnyOtherFileAsReceived) {
  torvex::testing::TempRoot root;
  const std::string install = root.path("/opt/tellano/deployment/rivagent/");
  ASSERT_TRUE(SetInstallDir(install));
  struct Case {
    const char* file;     // under tmp/
    const char* runs;     // the script bash is given, under tmp/
    const char* text = "exit 0\r\n";
  } const cases[] = {
      {"run.sh", "run.sh"},
      {"s.bat", "s"},
      {"S.Bat", "S"},
      {"a.bat.bat", "a.bat"},        // converted and cut at the last ".bat"
      {"a.BAT.bat.Bat", "a.BAT.bat"},
      {".bat", ".bat"},              // names no script: runs as received
      {"empty.bat", "empty", ""},    // nothing to convert
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RecordingLink link;
    RecordingHost host;
    auto e = std::make_unique<Event>();
    // The file is put in place beforehand, standing for what the file channel would have
    // delivered.
    root.write_file(std::string("/opt/tellano/deployment/rivagent/tmp/") + c.file, c.text);
    e->ProcessRequest((std::string("Request=SendFile\nFilename=temp:") + c.file +
                       "\nSize=8\nPort=6000\nTask-Type=RunScript\nExecute=temp:" + c.file + "\n")
                          .c_str(),
                      link, host);
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls.back(), "run:/bin/bash " + install + "tmp/" + c.runs);
    // Nothing left behind: the received file and the script are deleted.
    EXPECT_TRUE(std::filesystem::is_empty(install + "tmp"));
    // The status answer, twice.
    ASSERT_EQ(link.sent.size(), 3u);
    // The size check above has to end the test first when messages are lacking, because these
    // indexes would otherwise read past the end of the list.
    EXPECT_EQ(link.sent[1], link.sent[2]);
    EXPECT_NE(link.sent[2].find("\nStatus-Code=0\n"), std::string::npos);
  }
  // A command the path rules refuse ("self:" not naming the agent's
  // package): nothing runs, and nothing of the script is left either.
  for (const char* file : {"s.bat", "run.sh"}) {
    SCOPED_TRACE(file);
    RecordingLink link;
    RecordingHost host;
    auto e = std::make_unique<Event>();
    root.write_file(std::string("/opt/tellano/deployment/rivagent/tmp/") + file, "exit 0\r\n");
    // Filename maps without trouble and only Execute is refused, so the clean-up must not depend
    // on the command's path having been mapped.
    e->ProcessRequest((std::string("Request=SendFile\nFilename=temp:") + file +
                       "\nSize=8\nPort=6000\nTask-Type=RunScript\nExecute=self:" + file + "\n")
                          .c_str(),
                      link, host);
    EXPECT_EQ(host.calls, std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_empty(install + "tmp"));
  }
}

TEST(EventDispatch, TimeSyncSetsOnlyACheckedTime) {
  const char* tz = std::getenv("TZ");
  // The value is copied because the setenv below may invalidate the pointer from getenv. After
  // that, tz serves only to tell whether the variable was set.
  const std::string saved = tz != nullptr ? tz : "";
  // The argument for date is broken-down local time, so the zone must be fixed for the expected
  // texts to hold on any machine; tzset makes the C library take it over.
  setenv("TZ", "UTC", 1);
  tzset();
  g_bSyncTimeWithServer = true;
  struct Case {
    const char* value;
    const char* date;  // date's argument, "" when refused
  } const cases[] = {
      {"1024056000", "06141200" "2002"},
      {"0", "01010000" "1970"},
      {"253402300799", "12312359" "9999"},
      {"253402300800", ""},  // the year 10000
      {"99999999999999999999", ""},
      {"9223372036854775807", ""},
      {"-5", ""},
      {"12abc", ""},
      {" 12", ""},
      {"", ""},
  };
  // The argument is month, day, hour, minute and year: 1024056000 is 14 June 2002, 12:00 UTC,
  // hence 061412002002. 253402300799 is the last second of 9999; one more would need a five-digit
  // year, which the format has no room for. Values too large for the calendar or for 64 bits are
  // refused, and so is text that is not digits throughout, such as "12abc", " 12" or an empty
  // value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RecordingLink link;
    RecordingHost host;
    auto e = std::make_unique<Event>();
    EXPECT_TRUE(e->ProcessRequest((std::string("Request=TimeSync\nNew-Time=") + c.value + "\n").c_str(), link, host));
    EXPECT_EQ(host.calls, *c.date != '\0' ? std::vector<std::string>{std::string("run:date ") + c.date}
                                          : std::vector<std::string>{});
    // The agent carries on: the next order is done.
    e->ProcessRequest("Request=WorkToDo\nExecute=exit 3\n", link, host);
    EXPECT_EQ(host.calls.back(), "sh:exit 3");
  }
  // The file date's trace takes the same checked conversion.
  auto e = std::make_unique<Event>();
  // The link may be null because this message has no address or port to hand over. The 15 digits
  // and the terminator just fill the 16 bytes of szDate, and the text is kept even though the time
  // lies far beyond the year 9999.
  e->DecodeEvent("Request=SendFile\nDate=999999999999999\n", nullptr);
  EXPECT_STREQ(e->szDate, "999999999999999");
  g_bSyncTimeWithServer = false;
  // An unset TZ must be unset again and not set to an empty text, which the C library treats as
  // UTC instead of the system's own zone.
  if (tz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(EventDispatch, ReadCfgAnswersOnceFromTheTaskFile) {
  torvex::testing::TempRoot root;
  ASSERT_TRUE(SetInstallDir(root.path("/opt/tellano/deployment/rivagent/")));
  RecordingLink link;
  auto e = std::make_unique<Event>();
  EXPECT_FALSE(e->ReadCfg(link));  // no file
  root.write_file("/opt/tellano/deployment/rivagent/tmp/vclient.cfg",
                  "[Global]\nConfig=Reply\nStatus-Code=3\nStatus-Module=9\nTaskSequence=2\nScheduleId=8\n");
  std::snprintf(e->szID, sizeof e->szID, "17");
  // The answer is put together from two sources: the ID comes from the Event, and the schedule,
  // sequence and status code from the file.
  EXPECT_TRUE(e->ReadCfg(link));
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0],
            "Reply=WorkToDo\nID=17\nSchedule-ID=8\nTask-Sequence-ID=2\nStatus=Completed\nStatus-Code=3\nResult=Success\n");
  // Marked done: the next registration answer sends nothing.
  EXPECT_FALSE(e->ReadCfg(link));
  EXPECT_EQ(link.sent.size(), 1u);
}

// One Event, link and host serve all the steps, so their order matters: later steps compare with
// counts taken earlier, and the DOS reboot depends on state kept from the message before.
TEST(EventDispatch, WorkOrdersAndFiles) {
  torvex::testing::TempRoot root;
  const std::string install = root.path("/opt/tellano/deployment/rivagent/");
  ASSERT_TRUE(SetInstallDir(install));
  root.write_file("/opt/tellano/deployment/rivagent/tmp/p.rpm", "rpm");
  RecordingLink link;
  RecordingHost host;
  auto e = std::make_unique<Event>();

  // A raw wait status holds the exit code in its second byte: exit 3 is 3 * 256 = 768. The answer
  // passes that number on unshifted.
  host.shell_status = 768;
  e->ProcessRequest("Request=WorkToDo\nExecute=exit 3\n", link, host);
  EXPECT_EQ(host.calls.back(), "sh:exit 3");
  EXPECT_EQ(link.sent.back(), "Reply=WorkToDo\nStatus-Code=768\nStatus-Module=rivagent\nResult=Success\n");

  e->ProcessRequest("Request=WorkToDo\nSchedule-ID=5\nTask-Sequence-ID=1\nReboot=Logout\n", link, host);
  // The CloseSession is the last message but one, because another is sent after it.
  EXPECT_EQ(link.sent[link.sent.size() - 2],
            "Request=CloseSession\nSchedule-ID=5\nTask-Sequence-ID=1\nResult=Success\n");
  EXPECT_EQ(host.calls.back(), "reboot:4");

  // DOS: two messages, the reboot only on the CloseSession answer.
  const std::size_t before = host.calls.size();
  e->ProcessRequest("Request=WorkToDo\nSchedule-ID=6\nExecute=x\nOS-Required=dos\n", link, host);
  EXPECT_EQ(host.calls.size(), before);
  EXPECT_EQ(ngBootMode, 1);
  // The same Event has to see this reply, since it remembers the pending reboot between the two
  // messages.
  e->ProcessRequest("Reply=CloseSession\n", link, host);
  EXPECT_EQ(host.calls.back(), "reboot:1");

  // DistPkg: rpm by argument vector with the options.
  e->ProcessRequest(
      "Request=SendFile\nFilename=temp:p.rpm\nSize=3\nPort=6000\nTask-Type=DistPkg\nExecute=temp:p.rpm --nodeps\n",
      link, host);
  EXPECT_EQ(link.files.back(), install + "tmp/p.rpm@6000");
  // Options follow the package path in Execute but are moved in front of it for rpm.
  EXPECT_EQ(host.calls.back(), "run:rpm -i --nodeps " + install + "tmp/p.rpm");
  EXPECT_EQ(link.sent.back(),
            "Reply=SendFile\nSchedule-ID=\nTask-Sequence-ID=\nStatus=Completed\nStatus-Code=0\nStatus-Module=Unknown\n"
            "Result=Success\n");

  // CopyFile after three failed attempts: Status-Code -1, short form.
  link.receive_result = -2;
  const std::size_t files_before = link.files.size();
  e->ProcessRequest("Request=SendFile\nFilename=c:\\data\\f\nSize=9\nPort=6001\nTask-Type=CopyFile\n", link, host);
  EXPECT_EQ(link.files.size(), files_before + 3);
  // Result stays Success although no attempt worked; the failure shows only in Status-Code.
  EXPECT_EQ(link.sent.back(), "Reply=SendFile\nResult=Success\nStatus-Code=-1\nStatus-Module=rivagent\n");
  link.receive_result = 0;

  // Refused paths and over-long values: nothing received, run or answered.
  const std::size_t sent_before = link.sent.size();
  const std::size_t calls_before = host.calls.size();
  for (const char* m : {"Request=SendFile\nFilename=temp:../x\nSize=1\nTask-Type=CopyFile\n",
                        "Request=SendFile\nFilename=self:../../x-tellano-rivagent\nSize=1\nTask-Type=CopyFile\n"}) {
    e->ProcessRequest(m, link, host);
  }
  e->ProcessRequest(("Request=WorkToDo\nExecute=" + std::string(700, 'x') + "\n").c_str(), link, host);
  EXPECT_EQ(link.sent.size(), sent_before);
  EXPECT_EQ(host.calls.size(), calls_before);

  // Ignored verbs bring nothing; an unknown one NotSupported.
  for (const char* verb : {"Ping", "GetServer", "ReadComputer", "NewName", "ReceiveFile", "ListNewComputers",
                           "GetMenuChoice", "ResendNextSession"})
    e->ProcessRequest(("Request=" + std::string(verb) + "\n").c_str(), link, host);
  EXPECT_EQ(link.sent.size(), sent_before);
  e->ProcessRequest("Request=Frob\n", link, host);
  EXPECT_EQ(link.sent.back(), "Reply=Frob\nResult=NotSupported\n");

  // The UnableToLocate answer in any case brings AddComputer.
  e->ProcessRequest("Reply=UpdateComputer\nResult=unabletolocate\n", link, host);
  EXPECT_EQ(link.sent.back().rfind("Request=AddComputer\n", 0), 0u);

  // CreateSession answers switch the link.
  e->ProcessRequest("Reply=CreateSession\nResult=Success\n", link, host);
  EXPECT_TRUE(link.encrypted);
  e->ProcessRequest("Reply=CreateSession\nResult=Failure\n", link, host);
  EXPECT_FALSE(link.encrypted);
}

// A configuration work order reboots the machine only when what it applied
// needs it: one that repeats the machine's settings is answered and applied,
// and the machine keeps running.
TEST(EventDispatch, AConfigurationThatChangesNothingDoesNotReboot) {
  torvex::testing::TempRoot root;
  ASSERT_TRUE(SetInstallDir(root.path("/opt/tellano/deployment/rivagent/")));
  // The interface table is shared by the whole process, so it is reset before the simulated
  // machine is read, and again at the end to keep that machine out of later tests.
  CNicTbl::Reset();
  torvex::sim::Simulator sim(torvex::sim::Profile::load(TORVEX_SIM_PROFILES "/default.profile"),
                             std::vector<std::string>{"pci", "host"});
  sim.layout();
  std::filesystem::create_directories(root.path("/opt/tellano/deployment/rivagent/tmp"));
  RecordingLink link;
  RecordingHost host;
  auto e = std::make_unique<Event>();
  // The first address is the one the simulated machine already has and the second is new, so only
  // the second order may lead to a reboot.
  for (const char* address : {"192.168.1.10", "192.168.1.11"}) {
    SCOPED_TRACE(address);
    root.write_file("/vclient.cfg",
                    std::string("[Global]\nConfig=New\n[TCP/IP]\nSetIPInfo=True\nDHCP=False\nAddress=") + address + "\n");
    // Cleared for each address, so that a reboot found below belongs to this order.
    host.calls.clear();
    e->ProcessRequest("Request=WorkToDo\nSchedule-ID=9\nTask-Sequence-ID=3\nTask-Type=Configure\n", link, host);
    EXPECT_EQ(link.sent.back(), "Reply=WorkToDo\nID=\nSchedule-ID=9\nTask-Sequence-ID=3\nResult=Success\n");
    // "Config=Reply" is the state in which ReadCfg finds an answer to send from this file.
    EXPECT_NE(root.read_file("/opt/tellano/deployment/rivagent/tmp/vclient.cfg").find("Config=Reply"),
              std::string::npos);
    const bool rebooted = std::find(host.calls.begin(), host.calls.end(), "reboot:1p") != host.calls.end();
    EXPECT_EQ(rebooted, std::string(address) != "192.168.1.10");
  }
  CNicTbl::Reset();
}

TEST(EventLinkFilter, RequiredEncryptionTakesInClearOnlyTheCreateSessionReply) {
  // The reply counts only as a key of its own with exactly this verb: not inside the value of
  // Note, not as the start of CreateSessionX, and not as a Request. The 40-character ID does not
  // fit the 32 bytes of szID, which makes that message oversized, so it is not taken either.
  struct Case {
    const char* message;
    bool create_session_reply;
  } const cases[] = {
      {"Reply=CreateSession\nResult=Success\n", true},
      // Acted on as that reply only: the server's address and port stay.
      {"Reply=CreateSession\nResult=Failure\nTCP-Address=127.0.0.9\nPort=17999\n", true},
      {"Reply=CreateSession\nResult=Failure\nExecute=touch X1\n", true},  // acted on as that reply only
      {"Reply=WorkToDo\nExecute=touch X3\nNote=Reply=CreateSession\n", false},
      {"Request=WorkToDo\nExecute=touch X4\nReply=CreateSessionX\n", false},
      {"Request=CreateSession\nExecute=touch X5\n", false},
      {"Reply=CreateSession", false},  // no line end: no verb
      {"Reply=CreateSession\nID=0123456789012345678901234567890123456789\n", false},  // not acted on
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Event::IsCreateSessionReply(c.message), c.create_session_reply) << c.message;

  // Through the connection's dispatch: nothing in clear runs a command.
  torvex::testing::TempRoot root;
  g_bRequireEncrypt = true;
  RecordingHost host;
  TCPProcessor tcp(host);
  tcp.SetServerAddress("127.0.0.1");
  tcp.SetServerPort("16402");
  for (const auto& c : cases) {
    // The terminating zero is part of the block and counted in its size, since it marks the end of
    // a message in the received stream.
    const std::string block = std::string(c.message) + '\0';
    tcp.AddToQueue(block.data(), block.size());
  }
  // This includes the row that is accepted as a session reply but carries an Execute line: being
  // accepted does not get its command run.
  EXPECT_EQ(host.calls, std::vector<std::string>{});
  EXPECT_EQ(tcp.ServerAddress(), "127.0.0.1");
  EXPECT_EQ(tcp.ServerPort(), 16402);
  const std::string reply = std::string("Reply=CreateSession\nResult=Success\n") + '\0';
  tcp.AddToQueue(reply.data(), reply.size());
  // The messages turned away before do not block the queue; a proper reply after them still
  // switches encryption on.
  EXPECT_TRUE(tcp.Encrypted());
  g_bRequireEncrypt = false;

  // Nor does such a message leave any of its keys behind for later
  // messages: the registration's ID, the server's name, the file channel's
  // session key stay as the enciphered session gave them.
  g_bRequireEncrypt = true;
  RecordingLink link;
  auto e = std::make_unique<Event>();
  e->DecodeEvent("Reply=UpdateComputer\nResult=Success\nID=17\nServer-Name=deploy1\n", &link);
  EXPECT_TRUE(e->ProcessSessionReply("Reply=CreateSession\nResult=Failure\nID=99\nServer-Name=other\n"
                                     "Session-Key=planted\n",
                                     link));
  // With encryption required, a failed session closes the connection, as going on would mean
  // talking in clear.
  EXPECT_TRUE(link.closed);
  EXPECT_STREQ(e->szID, "17");
  EXPECT_STREQ(e->szServerName, "deploy1");
  EXPECT_STREQ(e->szSessionKey, "");
  EXPECT_FALSE(e->ProcessSessionReply("Reply=WorkToDo\nID=98\n", link));
  EXPECT_STREQ(e->szID, "17");
  g_bRequireEncrypt = false;
}

TEST(EventBuild, RegistrationTakesThePackageFileFromOneQuery) {
  torvex::testing::TempRoot root;
  const std::string install = root.path("/opt/tellano/deployment/rivagent/");
  ASSERT_TRUE(SetInstallDir(install));
  // The fixed tools find an answer by the exact command text, so this must match the agent's query
  // to the last newline.
  const std::string query =
      "rpm -q tellano-rivagent --queryformat=Version:%{VERSION}\nBuild:%{RELEASE}\nArchitecture:%{ARCH}\n"
      "Name:%{NAME}\n\n";
  const std::string installed = "Version:5.5\nBuild:7\nArchitecture:i386\nName:tellano-rivagent\n\n";
  struct Case {
    const char* name;
    const char* answer;  // null: rpm cannot be started
    bool file;
    std::string date, size;
    bool skip_update;
  } const cases[] = {
      {"the package file present", installed.c_str(), true, "1024056000", "4", false},
      {"the package file missing", installed.c_str(), false, "1", "1", true},
      {"the package not installed", "package tellano-rivagent is not installed\n", false, "1", "1", true},
      {"no rpm", nullptr, false, "1", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Package facts are remembered between calls, so without this reset a later case would see the
    // answer of the one before.
    sysinfo_reset();
    testing::FixedTools tools;
    if (c.answer != nullptr) tools.out[query] = c.answer;
    set_tools(&tools);
    // The file name is built from the query's answer as name-version-build.architecture:
    // tellano-rivagent, 5.5, 7 and i386.
    const std::string file = "/opt/tellano/deployment/rivagent/tellano-rivagent-5.5-7.i386.rpm";
    if (c.file) {
      root.write_file(file, "pkg!");
      // The modification time is set by hand, so the Date line is predictable; the four bytes of
      // "pkg!" give the Size.
      const timeval times[2] = {{1024056000, 0}, {1024056000, 0}};
      ASSERT_EQ(utimes(root.path(file).c_str(), times), 0);
    } else {
      // The first case leaves its file behind, and the cases after it need it gone.
      unlink(root.path(file).c_str());
    }
    RecordingLink link;
    auto e = std::make_unique<Event>();
    const std::string reg = e->BuildRequest(kUpdateComputer, 0, "rivagent", "", link);
    // The tools object lives only for this pass of the loop, so the global pointer must be
    // withdrawn before it is destroyed.
    set_tools(nullptr);
    EXPECT_NE(reg.find("\nDate=" + c.date + "\nSize=" + c.size + "\n"), std::string::npos) << reg;
    // The update is skipped when rpm answers but no package file is found. When rpm cannot be
    // started at all, the flag stays false, although Date and Size fall back to 1 in the same way.
    EXPECT_EQ(bDontUpdate, c.skip_update);
    // One query, never rpm's plain form.
    EXPECT_EQ(std::count(tools.calls.begin(), tools.calls.end(), query), 1);
    EXPECT_EQ(std::count(tools.calls.begin(), tools.calls.end(), "rpm -q tellano-rivagent"), 0);
  }
  sysinfo_reset();
}

TEST(EventDispatch, CheckForUpdatesControlWords) {
  struct Case {
    std::vector<std::int32_t> words;
    bool want;
  };
  const Case cases[] = {{{-1}, true}, {{2, 1}, false}, {{7}, false}, {{}, false}};
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Control words travel as raw 32-bit integers in the machine's own byte order, not as text.
    for (auto w : c.words) ASSERT_EQ(write(fds[1], &w, sizeof w), static_cast<ssize_t>(sizeof w));
    // In the last case nothing was written and the write end is still open, so a blocking read
    // would hang here: an empty pipe must return false at once.
    EXPECT_EQ(CheckForUpdates(fds[0]), c.want);
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
}  // namespace torvex::deploy
