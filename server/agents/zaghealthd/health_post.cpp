/*
 * Reads nine POST code bytes from a ROM variable at start-up, publishes them as objects and lets a
 * station clear them. PostModule::init derives one condition from the bytes, hands it to the
 * agent's roll-up and creates a message object for each nonzero byte, with the text that
 * postmsg_text finds. A SET on the event item comes back through post_action, a plain function
 * that reaches the module by the file-level pointer init stores. PostModule::set_action then
 * zeroes the ROM variable first and brings the objects into line afterwards, so a SET can succeed
 * only once init has run.
 */
#include "server/agents/zaghealthd/health_post.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "server/agents/zaghealthd/health_agent.h"
#include "server/rom/rom.h"

namespace zaghealthd {
namespace {

struct Text {
  int code;
  const char* text;
};
// The codes have gaps (8 and 26 have no row), so a byte from the ROM may find no text. Doubled and
// trailing blanks belong to the texts and are shown as they stand.
const Text kTexts[] = {
    {4, "101-ROM Error"},
    {5, "101-I/O ROM Error"},
    {6, "102-System Board Failure"},
    {7, "162-System Options Not Set"},
    {9, "163-Time & Date Not Set"},
    {10, "164-Memory Size Error"},
    {11, "201-Memory Error"},
    {12, "203-Memory Address Error"},
    {13, "301-Keyboard Error or Test Fixture Installed"},
    {14, "301-Keyboard Error"},
    {15, "303-Keyboard Controller Error"},
    {16, "304-Keyboard or System Unit Error"},
    {17, "402-Monochrome Adapter Failure"},
    {18, "501-Display Adapter Failure"},
    {19, "601-Diskette Controller Error"},
    {20, "605-Diskette Drive Type Error"},
    {21, "1780-Disk 0 Failure"},
    {22, "1781-Disk 1 Failure"},
    {23, "1782-Disk Controller Failure"},
    {24, "1790-Disk 0 Error"},
    {25, "1791-Disk 1 Error"},
    {27, "Network Server Mode Active and No Keyboard Attached"},
    {39, "205-Cache Memory Error"},
    {40, "207-Invalid Memory Configuration- Check SIMM Installation"},
    {41, "208-Invalid Memory Speed- Check SIMM Installation"},
    {45, "401-Parallel Port 1 Address Assignment Conflict"},
    {46, "402-Parallel Port 2 Address Assignment Conflict"},
    {47, "403-Parallel Port 3 Address Assignment Conflict"},
    {52, "611-Primary  Floppy Port Address Assignment  Conflict"},
    {53, "612-Secondary Floppy Port Address Assignment Conflict"},
    {55, "702-A coprocessor has been detected that is not reported in CMOS"},
    {56, "703-CMOS reports a coprocessor that has not been detected"},
    {59, "1151-Comm Port 1 Address Assignment Conflict"},
    {60, "1152-Comm Port 2, 3, or 4 Address Assignment Conflict"},
    {61, "1771-Primary Disk Port Address  Assignment Conflict "},
    {62, "1772-Secondary Disk Port Address Assignment Conflict"},
    {64, "1792-Secondary Disk Controller Failure"},
    {65, "1793-Secondary Controller or Disk Failure"},
    {66, "170-EISA Expansion Device Not Responding"},
    {67, "172-EISA Configuration Nonvolatile Memory Invalid "},
    {68, "173-EISA Slot ID Mismatch"},
    {69, "174-EISA Configuration/Slot Mismatch, Device Not Found"},
    {70, "175-EISA Configuration/Slot Mismatch, Device Found"},
    {71, "176-Slot with Not Readable ID Yields Valid ID"},
    {72, "177-Configuration Not Complete"},
    {73, "178-Processor Configuration Invalid"},
    {74, "1730-Fixed Disk 0 does not support DMA Mode"},
    {75, "1731-Fixed Disk 1 does not support DMA Mode"},
    {76, "1740-Fixed Disk 0 failed Set Block Mode command"},
    {77, "1741-Fixed Disk 1 failed Set Block Mode command"},
    {78, "1750-Fixed Disk 0 failed Identify command"},
    {79, "1751-Fixed Disk 1 failed Identify command"},
    {80, "1760-Fixed Disk 0 does not support Block Mode"},
    {81, "1761-Fixed Disk 1 does not support Block Mode"},
    {82, "1773-Primary Fixed Disk Port Assignment Conflict "},
    {83, "1783-Intelligent Drive Array Controller Failure"},
    {84, "1784-Drive Array Drive Failure, Physical Drive "},
    {85, "1785-Drive Array not Configured"},
    {86, "1786-Drive Array Recovery Needed"},
    {87, "1787-Drive Array Operating in Interim Recovery Mode"},
    {88, "1788-Incorrect Drive Replaced"},
    {89, "1789-Drive Not Responding, Physical Drive "},
    {90, "1778-Drive Array resuming Automatic Data Recovery process"},
    {91, "1779-Drive Array Controller detects replacement drives"},
    {92, "1792-Drive Array Reports Valid Data Found in Array Accelerator"},
    {93, "1793-Drive Array Array Accelerator Battery Depleted - Data Lost"},
    {94, "1794-Drive Array Array Accelerator Battery Charge Low"},
    {95, "1795-Drive Array Array Accelerator Configuration Error"},
    {96, "1796-Drive Array Array Accelerator Not Responding"},
    {97, "1797-Drive Array Array Accelerator Read Error Occurred"},
    {98, "1798-Drive Array Array Accelerator Write Error Occurred"},
    {99, "1799-Drive Array Drive(s) Disabled due to A.A. Data Loss"},
    {100, "1776-Drive Array - SCSI Port Termination Error"},
    {101, "1777-Drive Array - External Stalwyne Drive Subsystem Error"},
    {177, "206-Cache Controller Error"},
    {178, "179-System Revision Mismatch"},
    {179, "213-System Processor Not Installed"},
    {180, "212-System Processor Failed/Mapped out"},
    {181, "104- ASR Timer Failure"},
    {182, "1600- Ardvane/R Failure"},
    {183, "A Critical Error occurred prior to this power-up"},
    {184, "A Correctable Memory Error occurred prior to this power-up"},
    {185, "1610- Temperature violation detected. Waiting for system to cool"},
    {186, "1611-Fan failure detected"},
    {187, "211-Cache Switch Set Incorrectly"},
};

constexpr const char* kPostText = "Power on Self-Test (POST) errors occurred during the\nserver restart process.\n";

// Set by PostModule::init and never cleared here, so the module has to outlive any SET that can
// still arrive.
PostModule* g_post = nullptr;

// The action callback gets no module pointer that it uses, hence the detour through g_post. Before
// init it answers -1, which is also what set_action gives for a refused SET.
int post_action(int phase, obj_t* obj, info_t* info, void*, unsigned) {
  return g_post ? g_post->set_action(phase, obj, info) : -1;
}

}  // namespace

// Linear search in the table; 11 gives "201-Memory Error" and 26 gives "". The result is never
// null, which init relies on when it passes it straight to strlen.
const char* postmsg_text(int code) {
  for (const Text& t : kTexts)
    if (t.code == code) return t.text;
  return "";
}

int PostModule::init() {
  g_post = this;
  // 16 bytes hold the condition at offset 0 and the nine code bytes at 4 to 12. The second item is
  // the only writable one and the only one with an action.
  obj_t* cond = create_obj(agent_.objects(), get_id(), (agent_.dir() + "/postmsg_cond").c_str(), 0, 16, 2);
  if (!cond) return -1;
  init_info(0, &cond->info()[0], "vqxHePostMsgCondition", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, cond->data(),
            nullptr);
  init_info(1, &cond->info()[1], "vqxHePostMsgEv", 9, ITEM_RAW, ACCESS_RDWR, STATE_ENABLED, cond->data() + 4,
            post_action);
  std::uint8_t codes[9] = {};
  // Condition values: 1 when the variable was not read, 2 when it was read and all bytes are zero,
  // 3 when at least one code is set.
  int condition = 1;
  // With an event log present the ROM variable is not read at all: the condition stays 1 and no
  // message objects are made.
  if (agent_.driver().event_log_present == 0) {
    int length = sizeof codes;
    if (get_ev("JXHPMS", codes, &length) != 0) {
      // A failed read may have left some bytes behind; zeroing them keeps the published codes in
      // agreement with condition 1.
      std::memset(codes, 0, sizeof codes);
    } else {
      condition = 2;
      for (std::uint8_t b : codes)
        if (b) condition = 3;
    }
  }
  obj_set_int(cond, 0, condition);
  obj_set_raw(cond, 1, codes, sizeof codes);
  log_data(cond);
  // The roll-up is told before the message objects are made, so it holds condition 3 even if one
  // of them cannot be created and init returns -1.
  agent_.update_health_condition(condition, kPost);
  if (condition != 3) return 0;
  bool trapped = false;
  for (int i = 0; i < 9; ++i) {
    if (!codes[i]) continue;
    char name[128];
    // The number is the byte's position, not a running count: codes {0, 11, 0, 13, 0, 0, 0, 0, 0}
    // give postmsg.2 and postmsg.4. set_action depends on these names to find the objects again.
    std::snprintf(name, sizeof name, "%s/%s.%d", agent_.dir().c_str(), "postmsg", i + 1);
    // 264 bytes: index at 0, code at 4 and 256 bytes of text from 8.
    obj_t* msg = create_obj(agent_.objects(), get_id(), name, 1, 264, 3);
    if (!msg) return -1;
    init_info(0, &msg->info()[0], "vqxHePostMsgIndex", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, msg->data(), nullptr);
    init_info(1, &msg->info()[1], "vqxHePostMsgCode", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, msg->data() + 4,
              nullptr);
    init_info(2, &msg->info()[2], "vqxHePostMsgDesc", 256, ITEM_STRING, ACCESS_RD, STATE_ENABLED, msg->data() + 8,
              nullptr);
    obj_set_int(msg, 0, i + 1);
    obj_set_int(msg, 1, codes[i]);
    const char* text = postmsg_text(codes[i]);
    obj_set_text(msg, 2, text, std::strlen(text));
    log_data(msg);
    // One trap covers all codes. It goes out after the first message object is filled and logged,
    // so a station that reacts to it finds at least one.
    if (!trapped) {
      agent_.env().trap(nullptr, nullptr, 0, kPostText, 6027);
      trapped = true;
    }
  }
  return 0;
}

int PostModule::set_action(int phase, obj_t* obj, info_t* info) {
  // Only the event item may be set; its address within this object's item array identifies it.
  if (!obj || !info || info != &obj->info()[1]) return -1;
  // Phases other than 2 are accepted without doing anything; the clearing happens in phase 2
  // alone.
  if (phase != 2) return 0;
  const std::uint8_t zero[9] = {};
  int length = sizeof zero;
  // The ROM comes first: if the write fails, the code bytes, the message objects and the condition
  // all stay as they were and the SET can be repeated.
  if (set_ev("JXHPMS", zero, &length) != 0) return -1;
  obj_set_raw(obj, 1, zero, sizeof zero);
  // Tries all nine positions because the numbering can have holes; names that are not found are
  // passed over.
  for (int n = 1; n <= 9; ++n) {
    if (obj_t* msg = agent_.find("postmsg." + std::to_string(n))) delete_obj(agent_.objects(), msg, 0);
  }
  // 2 is the same condition init gives for a variable that was read and found empty.
  obj_set_int(obj, 0, 2);
  agent_.update_health_condition(2, kPost);
  log_data(obj);
  return 0;
}

}  // namespace zaghealthd
