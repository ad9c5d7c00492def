// The operating-system-neutral service layer (OSC_) that the driver's
// hardware logic is written against: ROM calls and their register block, ROM
// environment variables, the operating-system shutdown scheduler, dates, the
// small formatter, message levels, and the table OSPtrs of service pointers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/common/instance.h"
#include "driver/include/vqxhealth_ioctl.h"

namespace vqxasm {

// The register block of a ROM call inside the driver. ESI and EDI carry
// pointers of this process, so they are 64 bits wide, and every call carries
// the sizes of the buffers they point to (0: none); a ROM service never goes
// outside them.
struct RomCallRegs {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  std::uint64_t esi = 0, edi = 0;
  std::uint16_t ds = 0, es = 0;
  std::uint32_t eflags = 0;
  std::uint32_t esi_size = 0, edi_size = 0;

  std::uint8_t al() const { return static_cast<std::uint8_t>(eax); }
  std::uint8_t ah() const { return static_cast<std::uint8_t>(eax >> 8); }
  bool carry() const { return (eflags & 1) != 0; }
};

// ROM-call types of OSC_MakeRomCall.
inline constexpr std::uint8_t kRomCallInt15 = 1;  // the INT 15h-compatible entry (or "$EVS")
inline constexpr std::uint8_t kRomCallDirect = 2;  // the given entry, far call
inline constexpr std::uint8_t kRomCallEnv = 4;     // environment variables

// Shutdown reasons of OSC_ScheduleOSShutdown.
inline constexpr std::uint32_t kShutdownFan = 1;
inline constexpr std::uint32_t kShutdownOverheat = 2;
inline constexpr std::uint32_t kShutdownVrm = 3;
inline constexpr std::uint32_t kShutdownNormal1 = 0x81;
inline constexpr std::uint32_t kShutdownNormal2 = 0x82;
inline constexpr std::uint32_t kShutdownPowerSwitch = 0x85;
inline constexpr std::uint32_t kShutdownImmediate = 0x87;
inline constexpr std::uint32_t kShutdownAsr = 0xF4;

// Message codes: the high nibble is the level (0, 1 trace; 2 notice; 3
// warning; 4 critical).
inline constexpr std::uint8_t kMsgTrace = 0x10;
inline constexpr std::uint8_t kMsgNotice = 0x20;
inline constexpr std::uint8_t kMsgWarning = 0x30;
inline constexpr std::uint8_t kMsgCritical = 0x40;

// The one entry into ROM code: the register block in, the registers the ROM
// left out (mode 1: an entry that returns with an interrupt return). 0 when
// the call was made.
int kasma_rom_call(RomCallRegs* regs, const void* entry, int mode);
std::uint8_t OSC_MakeRomCall(RomCallRegs* regs, const void* entry, std::uint8_t type);

std::uint8_t OSC_GetEV(const char* name, void* buffer, std::uint32_t size);
std::uint8_t OSC_SetEV(const char* name, const void* buffer, std::uint32_t size);
std::uint8_t OSC_EccNmiRomCall(std::uint8_t subfunction, void* buffer, std::uint32_t size);
std::uint8_t OSC_CRURequest(RomCallRegs* regs);
std::uint8_t OSC_GetEAAS();
std::uint8_t OSC_GetEvAsrStruct(void* buffer, std::uint32_t size);
std::uint8_t OSC_GetEvAsrEnable(std::uint8_t* out);
std::uint8_t OSC_SetAssetTagsEVs();

void OSC_ScheduleOSShutdown(std::uint32_t ignored, std::uint32_t reason);
std::uint8_t OSC_ShutdownRequiredNow(InstanceData* instance);
// One more pending request with this reason, carried out at once (the NMI
// path's recovery-timer shutdown).
void OSC_RequestShutdownNow(InstanceData* instance, std::uint32_t reason);

std::int32_t OSC_ImlLog(EventLogEntry* entry, std::uint16_t value);
std::int32_t OSC_ImlModify(EventLogEntry* entry);
// The whole log in one call of the ROM (its entries back to back, oldest
// first); false when it could not be read.
bool OSC_ImlReadAll(std::vector<std::uint8_t>& log);
std::uint8_t OSC_ImlDisplay(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
std::uint8_t OSC_ImlGetDate(std::uint8_t* out);
std::uint8_t OSC_GetTimeSecResolution(std::uint32_t* out);
void OSC_calculate_date_time(std::uint8_t* out, std::uint32_t seconds, const InstanceData* instance);
bool OSC_is_lunar_year(std::uint32_t year);

void OSC_MicroDelay(std::uint32_t microseconds);
void OSC_TimeOut(std::uint32_t, std::uint32_t, std::uint32_t microseconds);
void OSC_memcpy(void* to, const void* from, std::size_t n);
int OSC_memcmp(const void* a, const void* b, std::size_t n);
void OSC_memset(void* to, int value, std::size_t n);
void OSC_memzero(void* to, std::size_t n);
char* OSC_strcpy(char* to, const char* from);
char* OSC_strcat(char* to, const char* from);
std::size_t OSC_strlen(const char* s);
std::uint8_t OSC_InByte(std::uint16_t port);
std::uint16_t OSC_InWord(std::uint16_t port);
std::uint32_t OSC_InDword(std::uint16_t port);
void OSC_OutByte(std::uint16_t port, std::uint8_t value);
void OSC_OutWord(std::uint16_t port, std::uint16_t value);
void OSC_OutDword(std::uint16_t port, std::uint32_t value);
std::uint8_t OSC_InByteMem(const void* addr);
std::uint16_t OSC_InWordMem(const void* addr);
std::uint32_t OSC_InDwordMem(const void* addr);
void OSC_OutByteMem(void* addr, std::uint8_t value);
void OSC_OutWordMem(void* addr, std::uint16_t value);
void OSC_OutDwordMem(void* addr, std::uint32_t value);
void* OSC_Map32BitPhys(std::uint32_t phys, std::uint32_t length);
void OSC_UnMap32BitPhys(void* addr, std::uint32_t length);
void* OSC_Malloc(std::size_t size);
void OSC_Free(void* block, std::size_t size);
std::uint8_t OSC_SMBIOSIsAvailable();
std::uint8_t OSC_CountSMBIOSRecordsByType(std::uint8_t type);
std::uint8_t OSC_GetSMBIOSRecordByType(std::uint8_t type, std::uint16_t n, const std::uint8_t** record);
void OSC_Port84();
std::uint8_t OSC_AddMemory();

void OSC_OutErr(std::uint8_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The driver's small formatter (escapes \0 \b \n \t; %d %x %s with a width;
// %%). Writes at most size bytes including the terminating zero; answers the
// length written.
std::size_t OSC_sprintf(char* out, std::size_t size, const char* format, ...);
std::size_t OSC_vsprintf(char* out, std::size_t size, const char* format, va_list args);

// The table of service pointers the feature code calls through, by slot.
struct OSPtrsTable {
  void (*MicroDelay)(std::uint32_t);                                  // 0
  void (*TimeOut)(std::uint32_t, std::uint32_t, std::uint32_t);       // 1
  void (*memcpy)(void*, const void*, std::size_t);                    // 2
  int (*memcmp)(const void*, const void*, std::size_t);               // 3
  void (*memset)(void*, int, std::size_t);                            // 4
  char* (*strcpy)(char*, const char*);                                // 5
  char* (*strcat)(char*, const char*);                                // 6
  std::size_t (*strlen)(const char*);                                 // 7
  void (*memzero)(void*, std::size_t);                                // 8
  std::uint8_t (*InByte)(std::uint16_t);                              // 9
  std::uint16_t (*InWord)(std::uint16_t);                             // 10
  std::uint32_t (*InDword)(std::uint16_t);                            // 11
  void (*OutByte)(std::uint16_t, std::uint8_t);                       // 12
  void (*OutWord)(std::uint16_t, std::uint16_t);                      // 13
  void (*OutDword)(std::uint16_t, std::uint32_t);                     // 14
  void (*ScheduleOSShutdown)(std::uint32_t, std::uint32_t);           // 15
  std::uint8_t (*GetEAAS)();                                          // 16
  std::uint8_t (*GetEvAsrStruct)(void*, std::uint32_t);               // 17
  std::uint8_t (*GetEvAsrEnable)(std::uint8_t*);                      // 18
  std::uint8_t (*CRURequest)(RomCallRegs*);                           // 19
  void (*HealthRequestHook)();                                        // 20 (empty)
  std::int32_t (*ImlLog)(EventLogEntry*, std::uint16_t);              // 21
  std::int32_t (*ImlModify)(EventLogEntry*);                          // 22
  std::uint8_t (*ImlGetDate)(std::uint8_t*);                          // 23
  std::uint8_t (*GetTimeSecResolution)(std::uint32_t*);               // 24
  std::uint8_t (*ImlDisplay)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);  // 25
  std::uint8_t (*EccNmiRomCall)(std::uint8_t, void*, std::uint32_t);  // 26
  void (*OutErr)(std::uint8_t, const char*, ...);                     // 27
  void (*Port84)();                                                   // 28
  void (*DisplayText)(const char*, std::uint32_t, std::uint32_t);     // 29 (empty)
  void (*DisplayOne)(std::uint32_t);                                  // 30 (empty)
  void (*DisplayNone)();                                              // 31 (empty)
  std::uint8_t (*SMBIOSIsAvailable)();                                // 32
  std::uint8_t (*CountSMBIOSRecordsByType)(std::uint8_t);             // 33
  std::uint8_t (*GetSMBIOSRecordByType)(std::uint8_t, std::uint16_t, const std::uint8_t**);  // 34
  std::uint8_t (*AddMemory)();                                        // 35
  std::uint8_t (*InByteMem)(const void*);                             // 36
  std::uint16_t (*InWordMem)(const void*);                            // 37
  std::uint32_t (*InDwordMem)(const void*);                           // 38
  void (*OutByteMem)(void*, std::uint8_t);                            // 39
  void (*OutWordMem)(void*, std::uint16_t);                           // 40
  void (*OutDwordMem)(void*, std::uint32_t);                          // 41
  void* (*Map32BitPhys)(std::uint32_t, std::uint32_t);                // 42
  void (*UnMap32BitPhys)(void*, std::uint32_t);                       // 43
  void* (*Malloc)(std::size_t);                                       // 44
  void (*Free)(void*, std::size_t);                                   // 45
  std::uint8_t (*SetAssetTagsEVs)();                                  // 46
  std::uint8_t (*SetEV)(const char*, const void*, std::uint32_t);     // 47
  std::uint8_t (*GetEV)(const char*, void*, std::uint32_t);           // 48
};
static_assert(sizeof(OSPtrsTable) == 49 * sizeof(void*));

extern OSPtrsTable OSPtrs;
// Fills OSPtrs in slot order (slots 20, 29, 30 and 31 stay null).
void OSC_AbstractOSFuncs();

// Hooks into the recovery-timer feature used by the shutdown path.
void HandlerAsrAccelerate(AsmData* asm_data, std::uint32_t seconds);
// The recovery timer's private NMI-control flag (set when the features are enabled).
void AsrSetPrivNmiCntrlFlg(AsmData* asm_data, std::uint8_t value, std::uint8_t write_through);
void AsrNmiCntrl(AsmData* asm_data, std::uint8_t on);
// The driver's event-log operation (result 0 on success).
std::uint32_t kasmevt_iml_log(std::uint32_t operation, std::uint32_t a, std::uint32_t b, EventLogEntry* entry);
// The same; *changed tells whether the log changed (a mark whose entry does
// not match answers 0 and changes nothing; same_data as kasmevt_iml_log_area).
std::uint32_t kasmevt_iml_log(std::uint32_t operation, std::uint32_t a, std::uint32_t b, EventLogEntry* entry,
                              bool* changed, std::size_t same_data = 0);
std::uint8_t kasmevt_os_specific_log(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint8_t d);

}  // namespace vqxasm
