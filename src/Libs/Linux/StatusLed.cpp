#include "Libs/Linux/StatusLed.h"

#include "Libs/Linux/SysfsGpio.h"
#include "Libs/VLog/VLog.h"

#include <algorithm>
#include <array>

namespace {

constexpr const char* kTag = "StatusLed";

struct Channel {
  int gpio;
  int fd;  // -1 when none
  int mode;
  int levelWritten;  // -1 when unknown
  bool failureLogged;
};

struct BlinkClock {
  int phase;
  uint64_t nextToggle;
};

struct StatusLedState {
  bool initiated;
  std::array<Channel, STATUSLED_CHANNELS> channels;
  BlinkClock slow;
  BlinkClock fast;
};

StatusLedState s_led{};

void WriteChannel(Channel& channel, int level)
{
  if (channel.fd < 0) return;
  const int rc = SysfsGpio_Write(channel.fd, level);
  if (rc != 0 && !channel.failureLogged) {
    channel.failureLogged = true;
    VLOG(VLOG_LEVEL_ERR, kTag, "gpio%d: write failed (%d); further failures on this channel are silenced", channel.gpio,
         rc);
  }
  channel.levelWritten = level;
}

void Advance(BlinkClock& clock, uint64_t now, uint64_t phaseMS)
{
  if (now >= clock.nextToggle) {
    clock.phase = !clock.phase;
    clock.nextToggle = now + phaseMS;
  }
}

}  // namespace

int StatusLed_Initiate(int gpio0, int gpio1, int gpio2)
{
  const std::array<int, STATUSLED_CHANNELS> gpios{gpio0, gpio1, gpio2};
  int firstError = 0;
  for (int i = 0; i < STATUSLED_CHANNELS; ++i) {
    Channel& channel = s_led.channels[i];
    channel = Channel{gpios[i], -1, STATUSLED_OFF, -1, false};
    int rc = SysfsGpio_Export(channel.gpio, 1, 0);
    if (rc == 0) {
      rc = SysfsGpio_Open(channel.gpio);
      if (rc >= 0) {
        channel.fd = rc;
        rc = 0;
      }
    }
    if (rc != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "channel %d (gpio%d) unavailable: %d", i, channel.gpio, rc);
      if (firstError == 0) firstError = rc;
      continue;
    }
    WriteChannel(channel, 0);
  }
  s_led.slow = BlinkClock{0, 0};
  s_led.fast = BlinkClock{0, 0};
  s_led.initiated = true;
  return firstError;
}

void StatusLed_Set(int channel, int mode)
{
  if (!s_led.initiated || channel < 0 || channel >= STATUSLED_CHANNELS) return;
  Channel& c = s_led.channels[channel];
  if (c.mode != mode) {
    c.mode = mode;
    c.levelWritten = -1;
  }
}

void StatusLed_Work(uint64_t now)
{
  if (!s_led.initiated) return;
  Advance(s_led.slow, now, STATUSLED_SLOW_PHASE_MS);
  Advance(s_led.fast, now, STATUSLED_FAST_PHASE_MS);
  for (Channel& channel : s_led.channels) {
    int level = 0;
    switch (channel.mode) {
      case STATUSLED_ON: level = 1; break;
      case STATUSLED_BLINK_SLOW: level = s_led.slow.phase; break;
      case STATUSLED_BLINK_FAST: level = s_led.fast.phase; break;
      default: level = 0; break;
    }
    if (level != channel.levelWritten) WriteChannel(channel, level);
  }
}

uint64_t StatusLed_NextDue(uint64_t now)
{
  if (!s_led.initiated) return UINT64_MAX;
  uint64_t due = UINT64_MAX;
  for (const Channel& channel : s_led.channels) {
    if (channel.fd < 0) continue;  // nothing is ever written
    const BlinkClock* clock = channel.mode == STATUSLED_BLINK_SLOW   ? &s_led.slow
                              : channel.mode == STATUSLED_BLINK_FAST ? &s_led.fast
                                                                     : nullptr;
    const int level = clock ? clock->phase : channel.mode == STATUSLED_ON ? 1 : 0;
    if (level != channel.levelWritten) return now;
    if (clock) due = std::min(due, clock->nextToggle);
  }
  return due;
}

int StatusLed_HasLine()
{
  if (!s_led.initiated) return 0;
  return std::any_of(s_led.channels.begin(), s_led.channels.end(), [](const Channel& c) { return c.fd >= 0; }) ? 1 : 0;
}

void StatusLed_Dispose()
{
  if (!s_led.initiated) return;
  for (Channel& channel : s_led.channels) {
    if (channel.fd >= 0) {
      SysfsGpio_Write(channel.fd, 0);
      SysfsGpio_Close(channel.fd);
      channel.fd = -1;
    }
    channel.mode = STATUSLED_OFF;
    channel.levelWritten = -1;
  }
  s_led.initiated = false;
}
