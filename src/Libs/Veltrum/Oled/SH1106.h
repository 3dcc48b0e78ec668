// SH1106: the 128 x 64 monochrome OLED panel's controller, reached over an I2C carrier that
// offers a ready and a write operation (the serial bridge, address byte 0x78).
//
// The driver brings the panel up with a fixed command sequence, sends the 16-column chunks
// of the frame buffer that changed, switches the panel on and off, and watches presence
// with a no-operation command every 1500 ms, reporting a change only after four consistent
// results. Its owner runs SH1106_Work on every pass of its priority task.
//
// A command travels as 0x80 (one command follows) and the command byte; display data as
// 0x40 (data follows) and 16 bytes. RAM: 8 pages of 8 rows; the first visible column is 2.
#pragma once

#include <cstdint>

struct SH1106;

inline constexpr uint8_t SH1106_ADDRESS = 0x78;
inline constexpr uint8_t SH1106_CONTROL_COMMAND = 0x80;
inline constexpr uint8_t SH1106_CONTROL_DATA = 0x40;
inline constexpr uint8_t SH1106_FIRST_COLUMN = 2;
inline constexpr int SH1106_PAGES = 8;
inline constexpr int SH1106_CHUNKS = 8;  // per page, 16 columns each
inline constexpr int SH1106_CHUNK_BYTES = 16;
inline constexpr int SH1106_WIDTH = 128;
inline constexpr uint64_t SH1106_START_WAIT_MS = 1500;
inline constexpr uint64_t SH1106_INIT_WAIT_MS = 100;
inline constexpr uint64_t SH1106_SETTLE_MS = 1000;
inline constexpr uint64_t SH1106_PROBE_MS = 1500;
inline constexpr int SH1106_PRESENCE_DEBOUNCE = 4;

// Commands.
enum SH1106_Command : uint8_t {
  SH1106_DISPLAY_OFF = 0xAE,
  SH1106_DISPLAY_ON = 0xAF,
  SH1106_NOP = 0xE3,
  SH1106_PAGE_ADDRESS = 0xB0,  // + page
  SH1106_COLUMN_LOW = 0x00,    // + low nibble
  SH1106_COLUMN_HIGH = 0x10,   // + high nibble
  SH1106_SEGMENT_NORMAL = 0xA0,
  SH1106_SEGMENT_REMAP = 0xA1,
  SH1106_COM_SCAN_NORMAL = 0xC0,
  SH1106_COM_SCAN_REMAP = 0xC8,
  SH1106_INVERT = 0xA7,
  SH1106_NORMAL = 0xA6,
  SH1106_FOLLOW_RAM = 0xA4,
  SH1106_CONTRAST = 0x81,
  SH1106_PRECHARGE = 0xD9,
  SH1106_COM_DESELECT = 0xDB,
};

// Bring-up states.
enum SH1106_State : uint8_t {
  SH1106_START = 0,
  SH1106_START_WAITED = 1,
  SH1106_WAIT_BUS = 2,
  SH1106_INITIALISING = 3,
  SH1106_SETTLING = 4,
  SH1106_RUNNING = 5,
  SH1106_SWITCHING_OFF = 6,
  SH1106_OFF = 7,
};

// SH1106_Update results.
enum SH1106_UpdateResult : int {
  SH1106_UPDATE_SENT = 0,
  SH1106_UPDATE_BUSY = 1,    // the bus cannot take a request now; try again later
  SH1106_UPDATE_NOT_UP = 2,  // the panel is not brought up (state not 4 or 5)
};

// (bus) 1 when the bus can take a request now.
using SH1106_BusReadyFn = int (*)(void* bus);
// (bus, address byte, data, length) 0 when the request was accepted.
using SH1106_BusWriteFn = int (*)(void* bus, uint8_t address, const uint8_t* data, int length);
// The bus's acknowledge callback: (user data, address byte, acknowledged 0 or 1).
using SH1106_AckFn = void (*)(void* user, uint8_t address, uint8_t acknowledged);
// Registers an acknowledge callback for the address on the bus.
using SH1106_AckSourceFn = int (*)(void* bus, uint8_t address, SH1106_AckFn callback, void* user);
using SH1106_PresenceFn = void (*)(SH1106* driver, uint8_t present, void* user);

struct SH1106 {
  SH1106_BusReadyFn busReady;
  SH1106_BusWriteFn busWrite;
  void* bus;
  uint8_t address;
  uint8_t geometry;       // 0: the 64-row panel; other: the alternative COM pins and contrast
  uint8_t state;          // SH1106_State
  uint64_t waitDeadline;  // monotonic ms; 0 none
  uint8_t flipRequested;
  uint8_t flipped;
  uint8_t displayOn;
  uint8_t enabled;
  uint8_t presenceChecks;  // set by the owner
  uint64_t probeDeadline;
  uint8_t presence;  // last reported: 0 absent, 1 present
  int contraryCount;
  SH1106_PresenceFn presenceCallback;
  void* presenceUser;
  uint8_t probeAwaited;
  SH1106_AckSourceFn ackSource;
};

// A driver at its initial values (state 0, display on, not enabled, no presence checks).
// 0, or -1 out of memory.
int SH1106_Initialize(uint8_t address, uint8_t geometry, SH1106_BusReadyFn ready, SH1106_BusWriteFn write, void* bus,
                      SH1106** out);
void SH1106_SetPresenceCallback(SH1106* driver, SH1106_PresenceFn callback, void* user);
// Stores the source and, when not null, registers SH1106_OnBridgeAck with it at once.
void SH1106_SetAckSource(SH1106* driver, SH1106_AckSourceFn source);
// Bring-up, switch-off and presence steps at the monotonic time now.
void SH1106_Work(SH1106* driver, uint64_t now);
// After a step, when SH1106_Work next acts (monotonic ms): the end of a wait, the next presence
// probe; now while a step follows at once or the bus is awaited; UINT64_MAX nothing timed.
uint64_t SH1106_NextDue(const SH1106* driver, uint64_t now);
// 0 when already enabled; else enabled, state 2 (wait for the bus), no wait; 1.
int SH1106_Bringup(SH1106* driver);
// When enabled: not enabled, no wait; the next SH1106_Work switches the panel off.
void SH1106_Bringdown(SH1106* driver);
// Presence from scratch: absent, no contrary results, no probe awaited.
void SH1106_ResetPresence(SH1106* driver);
// Sends the chunks whose flag (page x 8 + chunk) is 1 from the 1024-byte frame buffer
// (page x 128 + column). SH1106_UpdateResult; nothing is sent unless 0. Flags stay.
int SH1106_Update(SH1106* driver, const uint8_t* dirty, const uint8_t* buffer);
// SH1106_Update with the argument order of the canvas's update callback.
int SH1106_OnUpdate(const uint8_t* buffer, const uint8_t* dirty, void* driver);
void SH1106_DisplayOn(SH1106* driver);
void SH1106_DisplayOff(SH1106* driver);
// The acknowledge callback (user data: the driver): a result for this address ends an
// awaited probe and counts towards presence.
void SH1106_OnBridgeAck(void* driver, uint8_t address, uint8_t acknowledged);
void SH1106_Dispose(SH1106* driver);

// The initialisation sequence, one command per byte.
void SH1106_SendInitCommands(SH1106* driver);
void SH1106_ResetOrientation(SH1106* driver);
// Offered, not used by the program.
void SH1106_BringupNow(SH1106* driver);
void SH1106_FlipScreenVertically(SH1106* driver);
void SH1106_MirrorScreen(SH1106* driver);
void SH1106_InvertDisplay(SH1106* driver);
void SH1106_NormalDisplay(SH1106* driver);
void SH1106_SetContrast(SH1106* driver, uint8_t contrast, uint8_t precharge, uint8_t comDetect);
void SH1106_SetBrightness(SH1106* driver, uint8_t brightness);
