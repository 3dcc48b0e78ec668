#include "Libs/Settings.h"

#include <cstdlib>
#include <string_view>

Settings g_Settings = Settings_DEFAULTS;

const char* Settings_Root()
{
  const char* root = std::getenv(Settings_ROOT_ENV);
  return root ? root : "";
}

uint64_t Settings_HeartbeatTimeoutMS()
{
  const char* text = std::getenv(Settings_HEARTBEAT_TIMEOUT_ENV);
  if (!text) return 0;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  return (end != text && *end == '\0') ? ms : 0;
}

int Settings_ShellyDiscovery()
{
  const char* text = std::getenv(Settings_SHELLY_DISCOVERY_ENV);
  return (text && std::string_view(text) == "0") ? 0 : 1;
}

namespace {

// 1 when the variable is exactly "1".
int SwitchedOn(const char* name)
{
  const char* text = std::getenv(name);
  return (text && std::string_view(text) == "1") ? 1 : 0;
}

}  // namespace

int Settings_OwnClock() { return SwitchedOn(Settings_OWN_CLOCK_ENV); }

int Settings_SerialPseudoTerminals() { return SwitchedOn(Settings_SERIAL_PSEUDO_TERMINALS_ENV); }

const char* Settings_TestClockSets()
{
  const char* file = std::getenv(Settings_TEST_CLOCK_SETS_ENV);
  return file && file[0] ? file : nullptr;
}

const char* Settings_ModbusProgramFolder()
{
  const char* folder = std::getenv(Settings_MODBUS_PROGRAM_FOLDER_ENV);
  return folder && folder[0] ? folder : g_Settings.modbusProgramFolder;
}
