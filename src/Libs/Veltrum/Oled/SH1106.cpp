#include "Libs/Veltrum/Oled/SH1106.h"

#include <algorithm>
#include <array>

#include "Libs/WAllocator.h"

namespace {

int Command(SH1106* driver, uint8_t command)
{
  const std::array<uint8_t, 2> bytes{SH1106_CONTROL_COMMAND, command};
  return driver->busWrite(driver->bus, driver->address, bytes.data(), static_cast<int>(bytes.size()));
}

void Debounce(SH1106* driver, uint8_t result)
{
  if (result == driver->presence) {
    driver->contraryCount = 0;
    return;
  }
  if (++driver->contraryCount < SH1106_PRESENCE_DEBOUNCE) return;
  driver->presence = result;
  driver->contraryCount = 0;
  if (driver->presenceCallback) driver->presenceCallback(driver, result, driver->presenceUser);
}

void Probe(SH1106* driver, uint64_t now)
{
  if (!driver->presenceChecks || now < driver->probeDeadline) return;
  driver->probeDeadline = now + SH1106_PROBE_MS;
  if (driver->ackSource) {
    if (!driver->probeAwaited && Command(driver, SH1106_NOP) == 0) driver->probeAwaited = 1;
    return;
  }
  Debounce(driver, Command(driver, SH1106_NOP) == 0 ? 1 : 0);
}

}  // namespace

int SH1106_Initialize(uint8_t address, uint8_t geometry, SH1106_BusReadyFn ready, SH1106_BusWriteFn write, void* bus,
                      SH1106** out)
{
  auto* driver = static_cast<SH1106*>(WAllocator_Calloc(sizeof(SH1106)));
  if (!driver) return -1;
  driver->busReady = ready;
  driver->busWrite = write;
  driver->bus = bus;
  driver->address = address;
  driver->geometry = geometry;
  driver->state = SH1106_START;
  driver->displayOn = 1;
  *out = driver;
  return 0;
}

void SH1106_SetPresenceCallback(SH1106* driver, SH1106_PresenceFn callback, void* user)
{
  driver->presenceCallback = callback;
  driver->presenceUser = user;
}

void SH1106_SetAckSource(SH1106* driver, SH1106_AckSourceFn source)
{
  driver->ackSource = source;
  if (source) source(driver->bus, driver->address, SH1106_OnBridgeAck, driver);
}

void SH1106_Work(SH1106* driver, uint64_t now)
{
  if (driver->waitDeadline != 0 && now < driver->waitDeadline) return;
  if (!driver->enabled && driver->state != SH1106_SWITCHING_OFF && driver->state != SH1106_OFF)
    driver->state = SH1106_SWITCHING_OFF;
  switch (driver->state) {
    case SH1106_START:
      driver->waitDeadline = now + SH1106_START_WAIT_MS;
      driver->state = SH1106_START_WAITED;
      return;
    case SH1106_START_WAITED: driver->state = SH1106_WAIT_BUS; return;
    case SH1106_WAIT_BUS:
      if (driver->busReady(driver->bus)) driver->state = SH1106_INITIALISING;
      return;
    case SH1106_INITIALISING:
      SH1106_SendInitCommands(driver);
      if (driver->flipRequested) SH1106_FlipScreenVertically(driver);
      driver->waitDeadline = now + SH1106_INIT_WAIT_MS;
      driver->state = SH1106_SETTLING;
      return;
    case SH1106_SETTLING:
      driver->waitDeadline = now + SH1106_SETTLE_MS;
      driver->state = SH1106_RUNNING;
      return;
    case SH1106_RUNNING:
      if (driver->flipRequested && !driver->flipped) SH1106_FlipScreenVertically(driver);
      Probe(driver, now);
      return;
    case SH1106_SWITCHING_OFF:
      SH1106_DisplayOff(driver);
      driver->state = SH1106_OFF;
      return;
    case SH1106_OFF: Probe(driver, now); return;
    default: return;
  }
}

uint64_t SH1106_NextDue(const SH1106* driver, uint64_t now)
{
  if (driver->waitDeadline != 0 && now < driver->waitDeadline) return driver->waitDeadline;
  const bool off = driver->state == SH1106_SWITCHING_OFF || driver->state == SH1106_OFF;
  if (!driver->enabled && !off) return now;
  switch (driver->state) {
    case SH1106_RUNNING:
      if (driver->flipRequested && !driver->flipped) return now;
      [[fallthrough]];
    case SH1106_OFF: return driver->presenceChecks ? std::max(driver->probeDeadline, now) : UINT64_MAX;
    case SH1106_START:
    case SH1106_START_WAITED:
    case SH1106_WAIT_BUS:
    case SH1106_INITIALISING:
    case SH1106_SETTLING:
    case SH1106_SWITCHING_OFF: return now;
    default: return UINT64_MAX;
  }
}

int SH1106_Bringup(SH1106* driver)
{
  if (driver->enabled) return 0;
  driver->enabled = 1;
  driver->state = SH1106_WAIT_BUS;
  driver->waitDeadline = 0;
  return 1;
}

void SH1106_Bringdown(SH1106* driver)
{
  if (!driver->enabled) return;
  driver->enabled = 0;
  driver->waitDeadline = 0;
}

void SH1106_ResetPresence(SH1106* driver)
{
  driver->presence = 0;
  driver->contraryCount = 0;
  driver->probeAwaited = 0;
}

int SH1106_Update(SH1106* driver, const uint8_t* dirty, const uint8_t* buffer)
{
  if (!driver->busReady(driver->bus)) return SH1106_UPDATE_BUSY;
  if (driver->state != SH1106_SETTLING && driver->state != SH1106_RUNNING) return SH1106_UPDATE_NOT_UP;
  for (int page = 0; page < SH1106_PAGES; ++page) {
    bool addressed = false;
    for (int chunk = 0; chunk < SH1106_CHUNKS; ++chunk) {
      if (dirty[page * SH1106_CHUNKS + chunk] != 1) continue;
      if (!addressed) {
        Command(driver, static_cast<uint8_t>(SH1106_PAGE_ADDRESS + page));
        addressed = true;
      }
      Command(driver, SH1106_COLUMN_LOW + SH1106_FIRST_COLUMN);
      Command(driver, static_cast<uint8_t>(SH1106_COLUMN_HIGH + chunk));
      std::array<uint8_t, SH1106_CHUNK_BYTES + 1> data;
      data[0] = SH1106_CONTROL_DATA;
      const uint8_t* from = buffer + page * SH1106_WIDTH + chunk * SH1106_CHUNK_BYTES;
      std::copy(from, from + SH1106_CHUNK_BYTES, data.begin() + 1);
      driver->busWrite(driver->bus, driver->address, data.data(), static_cast<int>(data.size()));
    }
  }
  return SH1106_UPDATE_SENT;
}

int SH1106_OnUpdate(const uint8_t* buffer, const uint8_t* dirty, void* driver)
{
  return SH1106_Update(static_cast<SH1106*>(driver), dirty, buffer);
}

void SH1106_DisplayOn(SH1106* driver)
{
  if (Command(driver, SH1106_DISPLAY_ON) == 0) driver->displayOn = 1;
}

void SH1106_DisplayOff(SH1106* driver)
{
  if (Command(driver, SH1106_DISPLAY_OFF) == 0) driver->displayOn = 0;
}

void SH1106_OnBridgeAck(void* user, uint8_t address, uint8_t acknowledged)
{
  auto* driver = static_cast<SH1106*>(user);
  if (address != (driver->address & 0xFE)) return;
  driver->probeAwaited = 0;
  Debounce(driver, acknowledged ? 1 : 0);
}

void SH1106_Dispose(SH1106* driver) { WAllocator_Free(driver); }

void SH1106_SendInitCommands(SH1106* driver)
{
  const bool tall = driver->geometry == 0;
  for (const uint8_t command : {
           0xAE,        // display off
           0xD5, 0xF0,  // clock divide ratio and oscillator frequency
           0xA8, 0x7F,  // multiplex ratio
           0xD3, 0x00,  // display offset 0
           0x40,        // display start line 0
           0x8D, 0x14,  // charge pump on
           0x20, 0x00,  // memory addressing mode
       })
    Command(driver, command);
  SH1106_ResetOrientation(driver);
  for (const uint8_t command : {
           uint8_t{0xDA}, uint8_t(tall ? 0x12 : 0x02),  // COM pins configuration
           uint8_t{0x81}, uint8_t(tall ? 0xCF : 0x8F),  // contrast
           uint8_t{0xD9}, uint8_t{0xF1},                // pre-charge period
           uint8_t{0xDB}, uint8_t{0x40},                // COM deselect level
           uint8_t{0xA4},                               // display follows RAM
           uint8_t{0xA6},                               // not inverted
           uint8_t{0x2E},                               // scrolling off
           uint8_t{0xAF},                               // display on
       })
    Command(driver, command);
}

void SH1106_ResetOrientation(SH1106* driver)
{
  Command(driver, SH1106_SEGMENT_NORMAL);
  Command(driver, SH1106_COM_SCAN_NORMAL);
}

void SH1106_BringupNow(SH1106* driver)
{
  SH1106_SendInitCommands(driver);
  if (driver->flipRequested) SH1106_FlipScreenVertically(driver);
  driver->displayOn = 1;
  driver->enabled = 1;
  driver->waitDeadline = 0;
  driver->state = SH1106_RUNNING;
}

void SH1106_FlipScreenVertically(SH1106* driver)
{
  Command(driver, SH1106_SEGMENT_REMAP);
  Command(driver, SH1106_COM_SCAN_REMAP);
  driver->flipped = 1;
}

void SH1106_MirrorScreen(SH1106* driver)
{
  Command(driver, SH1106_SEGMENT_NORMAL);
  Command(driver, SH1106_COM_SCAN_REMAP);
}

void SH1106_InvertDisplay(SH1106* driver) { Command(driver, SH1106_INVERT); }

void SH1106_NormalDisplay(SH1106* driver) { Command(driver, SH1106_NORMAL); }

void SH1106_SetContrast(SH1106* driver, uint8_t contrast, uint8_t precharge, uint8_t comDetect)
{
  for (const uint8_t command :
       {uint8_t{SH1106_PRECHARGE}, precharge, uint8_t{SH1106_CONTRAST}, contrast, uint8_t{SH1106_COM_DESELECT},
        comDetect, uint8_t{SH1106_FOLLOW_RAM}, uint8_t{SH1106_NORMAL}, uint8_t{SH1106_DISPLAY_ON}})
    Command(driver, command);
}

void SH1106_SetBrightness(SH1106* driver, uint8_t brightness)
{
  const double scaled = brightness * 1.171 - (brightness >= 128 ? 43 : 0);
  const auto contrast = static_cast<uint8_t>(static_cast<int>(scaled));
  const uint8_t precharge = brightness == 0 ? 0 : 0xF1;
  SH1106_SetContrast(driver, contrast, precharge, static_cast<uint8_t>(brightness / 8));
}
