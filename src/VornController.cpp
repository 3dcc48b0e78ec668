#include "VornController.h"

#include "Libs/Args.h"
#include "FactoryReset.h"
#include "FactoryResetMcu.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/BNS/BNSService.h"
#include "Libs/Bundles/BundleManager.h"
#include "ControllerModule.h"
#include "ControllerEnroll.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Hardware/HardwareService.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Mcp/McpService.h"
#include "Libs/Metrics/MetricsService.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/Notification/NotificationService.h"
#include "Libs/Report/ReportService.h"
#include "Libs/Veltrum/Oled/OledService.h"
#include "Libs/Replay/Replay.h"
#include "Libs/Shelly/ShellyService.h"
#include "Libs/Spotprice/SpotpriceService.h"
#include "Libs/Weather/WeatherService.h"
#include "Libs/File.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/McuInstall.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/MD5.h"
#include "Libs/MD5File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "Libs/Platform.h"
#include "core/Progress.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/Settings.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "core/VLog_Sink_WCom.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/ota.h"
#include "Libs/Bash.h"
#include "Storage_Migrate.h"
#include "core/VornCoreRuntime.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

VornController g_VornController{};

namespace {

constexpr const char* kTag = "VornController";
std::array<uint8_t, 16> s_ota_digest{};

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd;
  ~Fd()
  {
    if (fd >= 0) close(fd);
  }
};

// Copies the download to a sibling scratch file of the program, makes it durable, checks its
// digest again, makes it executable and renames it over the program. On any failure the
// scratch file goes and the program stays as it was. 0, or -1 (logged). Each step is
// announced to the atomic-write step hook before it runs.
int InstallProgram(const uint8_t* digest)
{
  const std::string program = g_Settings.programFile;
  std::string scratch = program + ".XXXXXX";
  const char* step = "scratch file";
  int result = -1;
  {
    File_AtomicStepReached(File_AtomicStep_Open);
    Fd out{mkstemp(scratch.data())};
    if (out.fd < 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Software install failed: %s (%s)", step, std::strerror(errno));
      return -1;
    }
    File_AtomicStepReached(File_AtomicStep_Write);
    Fd in{open(Platform_Path(VornController_OTA_DOWNLOAD).c_str(), O_RDONLY | O_CLOEXEC)};
    step = "open download";
    if (in.fd >= 0) {
      step = "copy";
      char buffer[8192];
      ssize_t n = 0;
      bool written = true;
      while (written && (n = read(in.fd, buffer, sizeof buffer)) > 0)
        for (ssize_t done = 0; written && done < n;) {
          const ssize_t w = write(out.fd, buffer + done, static_cast<size_t>(n - done));
          written = w > 0;
          done += w > 0 ? w : 0;
        }
      if (written && n == 0) {
        step = "fsync";
        File_AtomicStepReached(File_AtomicStep_Sync);
        if (fsync(out.fd) == 0) result = 0;
      }
    }
    if (result == 0) File_AtomicStepReached(File_AtomicStep_Close);
  }
  if (result == 0) {
    result = -1;
    step = "digest of the copy";
    File_AtomicStepReached(File_AtomicStep_Verify);
    if (MD5_ValidateFile(scratch.c_str(), digest) == 1) {
      step = "chmod";
      File_AtomicStepReached(File_AtomicStep_Permissions);
      if (chmod(scratch.c_str(), 0755) == 0) {
        step = "rename";
        File_AtomicStepReached(File_AtomicStep_Rename);
        if (std::rename(scratch.c_str(), program.c_str()) == 0) {
          File_SyncFolderOf(program.c_str());
          File_AtomicStepReached(File_AtomicStep_Done);
          return 0;
        }
      }
    }
  }
  VLOG(VLOG_LEVEL_ERR, kTag, "Software install failed at %s; keeping the installed program", step);
  unlink(scratch.c_str());
  return -1;
}

void OTADownloaded(void*, int status, SimpleHTTPClient*)
{
  if (status == 2) return;
  if (status != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "OTA_CheckLatestCallback: HTTP error");
    return;
  }
  if (InstallProgram(s_ota_digest.data()) == 0)
    VornCore_Reboot(VornController_OTA_RESTART_MS, VornController_OTA_RESTART_REASON);
}

void FactoryResetFinish()
{
  VLog_FlushAll();
  VLOG(VLOG_LEVEL_WRN, kTag, "Factory reset: handing over to the embedded reset script (/tmp)");
  const int result = VornController_FactoryReset_RunScript();
  if (result != 0) VLOG(VLOG_LEVEL_ERR, kTag, "Factory reset: the reset script could not be started (%i)", result);
}

int StartMcuInstall()
{
  McuInstall_Initialize(g_Hardware);
  return 0;
}

void AttachHardware() { Hardware_AttachVirtual(g_Hardware); }
// The board stays up; its points and model live on the bus, which goes.
void DetachHardware() { Hardware_DetachVirtual(g_Hardware); }
int StartStatusLed() { return StatusLed_Initiate(22, 18, 23); }

// The button's failures are logged here, in their own words, and never stop the start.
int StartButton()
{
  Button& button = g_VornController.button;
  const int result = Button_InitiateLinux(&button, VornController_BUTTON_GPIO, VornController_BUTTON_IDLE_MS, 1);
  if (result != 0)
    VLOG(VLOG_LEVEL_ERR, kTag,
         "Button_InitiateLinux(gpio%i) failed (%i) — the button will never fire and UM can never open",
         VornController_BUTTON_GPIO, result);
  Button_Attach(&button, VornController_ButtonEvent, nullptr);
  const int registered = VornCore_RegisterButton(&button);
  if (registered != 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "VornCore_RegisterButton failed (%i) — the button is unpumped and UM can never open",
         registered);
  return 0;
}

void StopButton()
{
  VornCore_UnregisterButton(&g_VornController.button);
  Button_Dispose(&g_VornController.button);
}

// The controller's modules in start order; stop runs them by rank (1 first, 0 nothing). A
// kept module outlives a stop: the next start gives it its re-attach step instead of its
// initialisation, so that it serves the modules started anew.
constexpr std::array kModules = {
    VornController_Module{"TimeSeriesRegistry", TimeSeriesRegistry_Initialize, TimeSeriesRegistry_Dispose, 20},
    VornController_Module{"Alarms", Alarms_Initialize, Alarms_Dispose, 19},
    VornController_Module{"Replay", Replay_Initialize, nullptr, 0, true},
    VornController_Module{"VirtualManager", VirtualManager_Initialize, VirtualManager_Dispose, 18},
    VornController_Module{"Hardware", HardwareService_Initialize, DetachHardware, 17, true, AttachHardware},
    VornController_Module{"McuInstall", StartMcuInstall, nullptr, 0, true, [] { StartMcuInstall(); }},
    VornController_Module{"Calendar", DeviceCalendarService_Initialize, DeviceCalendarService_Dispose, 14},
    VornController_Module{"BNS", BNSService_Initialize, BNSService_Dispose, 13},
    VornController_Module{"Logics", LogicsService_Initialize, LogicsService_Dispose, 12},
    VornController_Module{"Oled", OledService_Initialize, OledService_Dispose, 11},
    VornController_Module{"Bundles", Bundles_Initialize, Bundles_Detach, 10, true, Bundles_Reattach},
    VornController_Module{"Spotprice", SpotpriceService_Initialize, SpotpriceService_Dispose, 9},
    VornController_Module{"Weather", WeatherService_Initialize, WeatherService_Dispose, 8},
    VornController_Module{"Metrics", MetricsService_Initialize, MetricsService_Dispose, 7},
    VornController_Module{"Report", ReportService_Initialize, ReportService_Dispose, 6},
    VornController_Module{"Notification", NotificationService_Initialize, NotificationService_Dispose, 5},
    VornController_Module{"MCP", McpService_Initialize, McpService_Dispose, 4},
    VornController_Module{"Modbus", ModbusService_Initialize, ModbusService_Dispose, 16},
    VornController_Module{"Shelly", ShellyService_Initialize, ShellyService_Dispose, 15},
    VornController_Module{"ControllerModule", ControllerModule_Register, nullptr, 0, true},
    VornController_Module{"StatusLed", StartStatusLed, StatusLed_Dispose, 3},
    VornController_Module{"Button", StartButton, StopButton, 2},
    VornController_Module{"ControllerEnroll", ControllerEnroll_Initialize, ControllerEnroll_Dispose, 1},
};

// The rows with a stop step, by rank.
constexpr auto kStopOrder = [] {
  constexpr size_t count = std::count_if(kModules.begin(), kModules.end(), [](auto& m) { return m.stopRank > 0; });
  std::array<size_t, count> order{};
  size_t n = 0;
  for (size_t i = 0; i < kModules.size(); ++i)
    if (kModules[i].stopRank > 0) order[n++] = i;
  std::sort(order.begin(), order.end(), [](size_t a, size_t b) { return kModules[a].stopRank < kModules[b].stopRank; });
  return order;
}();

// Whether each row's module is up (a kept one stays so over a stop).
std::array<bool, kModules.size()> s_started{};

constexpr ServiceModuleTable kService = {VornController_SERVICE_UUID,
                                         "VornController",
                                         "5881095",
                                         1,
                                         kTag,
                                         "Services_Register: Failed to initialize Service. Errorocode: %i",
                                         VornController_Start,
                                         nullptr,
                                         nullptr,
                                         VornController_Work,
                                         VornController_Stop,
                                         nullptr,
                                         VornController_Due};

}  // namespace

int get_mac_address(const char* interfaceName, uint8_t mac[6])
{
  Fd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return -1;
  ifreq request{};
  std::strncpy(request.ifr_name, interfaceName, IFNAMSIZ - 1);
  if (ioctl(sock.fd, SIOCGIFHWADDR, &request) != 0) return -1;
  std::memcpy(mac, request.ifr_hwaddr.sa_data, 6);
  return 0;
}

int get_default_route_interface(char name[16])
{
  FILE* file = std::fopen(Platform_Path("/proc/net/route").c_str(), "r");
  if (!file) return -1;
  char line[256];
  int result = -1;
  if (std::fgets(line, sizeof line, file)) {
    while (std::fgets(line, sizeof line, file)) {
      char interfaceName[16];
      unsigned long destination = 0;
      if (std::sscanf(line, "%15s %lx", interfaceName, &destination) != 2) continue;
      if (destination == 0) {
        std::memcpy(name, interfaceName, 16);
        result = 0;
        break;
      }
    }
  }
  std::fclose(file);
  return result;
}

int get_mac_default_route(uint8_t mac[6])
{
  char name[16];
  if (get_default_route_interface(name) != 0) return -1;
  return get_mac_address(name, mac);
}

const char* VornController_MacInterface()
{
  const char* interfaceName = Args_Read(VornController_MAC_INTERFACE_ARG);
  return *interfaceName ? interfaceName : g_Settings.macInterface;
}

int VornController_Init()
{
  // Copies: the arguments are freed before the program ends.
  static std::string firmwareServer, softwareServer, weatherServer, spotpriceServer;
  const auto replace = [](const char* argument, std::string* copy, const char** setting) {
    if (const char* server = Args_Read(argument); *server) {
      *copy = server;
      *setting = copy->c_str();
    }
  };
  replace(VornController_FIRMWARE_SERVER_ARG, &firmwareServer, &g_Settings.firmwareServer);
  replace(VornController_SOFTWARE_SERVER_ARG, &softwareServer, &g_Settings.softwareServer);
  replace(VornController_WEATHER_SERVER_ARG, &weatherServer, &g_Settings.weatherServer);
  replace(VornController_SPOTPRICE_SERVER_ARG, &spotpriceServer, &g_Settings.spotpriceServer);
  Storage_Migrate_Run();
  const char* interfaceName = VornController_MacInterface();
  uint8_t mac[6];
  if (get_mac_address(interfaceName, mac) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to get MAC from %s.", interfaceName);
    VLog_FlushAll();
    std::exit(1);
  }
  OwnerTrust_RegisterSteps();
  VornCore_Init(mac, "VornController");
  Bash_Init();
  VLog_Sink_WCom_Start();
  ProgressService_Start();
  if (ServiceModule_Register(kService, &g_VornController) != 0) return -1;
  if (g_OTA) g_OTA->Start = VornController_OTAStart;
  return 0;
}

int VornController_DaemonWork(void*)
{
  VornCore_Work();
  return g_VornCore.restart ? 2 : 0;
}

void VornController_Dispose()
{
  Bash_Dispose();
  ProgressService_Dispose();
  VLog_Sink_WCom_Dispose();
  VornCore_Dispose();
  VLog_FlushAll();
}

int VornController_Start(void*)
{
  for (size_t i = 0; i < kModules.size(); ++i) {
    const VornController_Module& module = kModules[i];
    if (s_started[i] && module.kept) {
      if (module.reattach) module.reattach();
      continue;
    }
    const int result = module.initialise();
    s_started[i] = result >= 0;
    if (result < 0) VLOG(VLOG_LEVEL_ERR, kTag, "%s did not start (%i)", module.name, result);
  }
  return 0;
}

int VornController_Work(void*, uint64_t now)
{
  ControllerEnroll_Work(now);
  StatusLed_Work(now);
  FactoryResetMcu_Work(now);
  McuInstall_Work(now);
  return 0;
}

uint64_t VornController_Due(void*, uint64_t now)
{
  return std::min(
      {ControllerEnroll_NextDue(now), StatusLed_NextDue(now), FactoryResetMcu_NextDue(now), McuInstall_NextDue(now)});
}

void VornController_Wake()
{
  if (g_VornController.service) Service_Wake(g_VornController.service);
}

int VornController_Stop(void*)
{
  for (const size_t i : kStopOrder) {
    const VornController_Module& module = kModules[i];
    // A kept module that never came up has nothing to let go; the others' disposes take
    // what a failed start left.
    if (module.kept && !s_started[i]) continue;
    if (module.dispose) module.dispose();
    s_started[i] = module.kept;
  }
  return 0;
}

std::span<const VornController_Module> VornController_Modules() { return kModules; }

int VornController_OTAStart(const char* url, const uint8_t md5[16])
{
  SimpleHTTPClient_Config config{};
  std::snprintf(config.url, sizeof config.url, "%s", url);
  std::snprintf(config.filePath, sizeof config.filePath, "%s", VornController_OTA_DOWNLOAD);
  config.timeout = VornController_OTA_TIMEOUT_MS;
  config.maxFileBytes = g_Settings.softwareImageMaxBytes;
  std::memcpy(config.expectedMD5, md5, 16);
  std::memcpy(s_ota_digest.data(), md5, 16);
  config.callback = OTADownloaded;
  const int result = SimpleHTTPClient_DOWNLOAD(&config);
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VornController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: %i", result);
    return -1;
  }
  return 0;
}

void VornController_ButtonEvent(void*, int pressCount, uint64_t)
{
  if (pressCount == VornController_RESET_PRESSES) VornController_FactoryReset();
}

int VornController_FactoryReset()
{
  const OwnerTrustModule* module = OwnerTrust_GetModule();
  if (!module || !module->resetAllowed || module->resetAllowed(module->user) != 1) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Factory reset refused by the module");
    StatusLed_Set(0, 3);
    VornController_Wake();
    return -1;
  }
  ControllerEnroll_SetResetInProgress();
  if (OwnerTrust_UM_IsOpen() == 1) OwnerTrust_UM_Close(OwnerTrust_UM_BY_CONTROLLER);
  if (const int result = OwnerTrust_Reset(); result != 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "OwnerTrust_Reset: %i — enrollment may need one power cycle", result);
  File_Remove("/etc/vorn/owner.trust.bak");
  File_Remove("/etc/vorn/owner.trust.tmp");
  if (const int purged = OwnerTrust_PurgeForeignCerts(); purged < 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "Factory reset: cert purge failed (%i) — a previous owner's share certs may remain",
         purged);
  FactoryResetMcu_Start(g_Hardware, static_cast<uint64_t>(Platform_MonotonicMS()), FactoryResetFinish);
  VornController_Wake();
  return 0;
}
