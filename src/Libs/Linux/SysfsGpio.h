// SysfsGpio: GPIO lines through the Linux sysfs interface under "/sys/class/gpio".
//
// A line is exported, given its direction and polarity, and then read or written through
// its "value" file, which the caller keeps open. Results are 0 (or a level) or a negative
// errno value. All messages use the ERR level and the tag "SysfsGpio"; read and write
// failures are logged once per process.
#pragma once

// Writes to the direction file while its line's folder is not there yet, 10 ms apart.
constexpr int SYSFSGPIO_DIRECTION_TRIES = 20;
constexpr int SYSFSGPIO_DIRECTION_WAIT_MS = 10;

// Exports the line (busy counts as exported) and sets direction ("out" or "in") and
// active_low: 0, or the first failure's negative errno; -22 for a negative number.
int SysfsGpio_Export(int gpio, int output, int activeLow);
// The descriptor of "/sys/class/gpio/gpio%d/value" opened for reading and writing, or a
// negative errno; -22 for a negative number.
int SysfsGpio_Open(int gpio);
// 1 or 0 (any character but "0" reads as 1), or a negative errno; -9 for no descriptor.
int SysfsGpio_Read(int fd);
// Writes "1" or "0" at offset 0: 0, or a negative errno; -9 for no descriptor.
int SysfsGpio_Write(int fd, int level);
// Closes a valid descriptor.
void SysfsGpio_Close(int fd);
// Writes the whole text to the attribute file: 0, a negative errno, -5 for a short write.
int SysfsGpio_WriteAttr(const char* path, const char* text);
