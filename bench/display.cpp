// The display road without the line: render ticks of the "Oled" service (a page, the
// homepage, the PIN dial), and the bytes the serial bridge sends for a full and for a
// typical partial update, with their time on the line at 115200 baud (10 bits per byte).
#include <jansson.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "Libs/Platform.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/Veltrum/I2C_Serial.h"
#include "Libs/Veltrum/Oled/Display.h"
#include "Libs/Veltrum/Oled/OledService.h"
#include "Libs/Veltrum/Oled/SH1106.h"

namespace {

constexpr double kBaud = 115200;

// The bridge on a line that takes everything and counts it.
struct Road {
  int64_t bytes = 0;
  I2C_Serial* bridge = nullptr;
  SH1106* panel = nullptr;
  Display* canvas = nullptr;

  static int Open(void*) { return 0; }
  static int Read(void*, uint8_t*, int) { return 0; }
  static int Write(void* h, const uint8_t*, int n)
  {
    static_cast<Road*>(h)->bytes += n;
    return n;
  }
  // The bench sends without waiting for acknowledgements: the bus is always ready.
  static int Ready(void*) { return 1; }
  static int BusWrite(void* bus, uint8_t address, const uint8_t* data, int length)
  {
    return I2C_Serial_Write(static_cast<I2C_Serial*>(bus), address, data, length);
  }

  Road()
  {
    char folder[] = "/tmp/vorn-bench-display-XXXXXX";
    if (!mkdtemp(folder) || chdir(folder) != 0) std::abort();
    setenv("VORN_ROOT", folder, 1);
    Platform_UseManualClock(1767225600000, 1000000);
    StateMachineWorker_Initialize();
    Services_InitializeGlobal();
    I2C_Serial_Initialize(nullptr, nullptr, &bridge);
    bridge->port = {this, Open, Read, Write, Open, Open, Open};
    for (uint64_t now = 1000; bridge->state != I2C_Serial_WAITING; now += 200)
      I2C_Serial_Work(bridge, now);
    // Announced: the line is running.
    bridge->state = I2C_Serial_RUNNING;
    bridge->idle = 1;
    SH1106_Initialize(SH1106_ADDRESS, 0, Ready, BusWrite, bridge, &panel);
    SH1106_BringupNow(panel);
    Display_Initialize(128, 64, SH1106_OnUpdate, panel, &canvas);
    OledService_Initialize();
    g_OledService->driver = panel;
    Register();
    bytes = 0;
  }
  static void Register()
  {
    const char* icon = R"("icon":{"w":16,"h":16,"xbm":"//8BgAGAAYBhhmGGAYABgAGAAYAZmBmYAYABgAGA//8="})";
    for (const char* name : {"Heating", "Light", "Air", "Water"}) {
      json_t* page =
          json_loads((std::string(R"({"id":")") + name + R"(","name":")" + name + R"(","pinnedToHome":true,)" + icon +
                      R"(,"elements":[{"type":"Text","x":2,"y":0,"text":"Heating"},)"
                      R"({"type":"Line","x":0,"y":11,"x2":123},)"
                      R"({"type":"Text","x":2,"y":16,"text":"Room"},)"
                      R"({"type":"Value","x":120,"y":16,"align":"right","point":"x.temp"},)"
                      R"({"type":"Led","x":6,"y":35,"point":"x.pump"},)"
                      R"({"type":"Button","x":2,"y":48,"width":60,"height":14,"text":"Setpoints","link":"Air"},)"
                      R"({"type":"Text","x":2,"y":90,"text":"Details","link":"Light"}]})")
                         .c_str(),
                     0, nullptr);
      OledService_RegisterPage("bench", page);
      json_decref(page);
    }
  }
};

Road& TheRoad()
{
  static Road road;
  return road;
}

// One render tick with a redraw due, in each mode; nothing changed on the screen, so the
// update finds no dirty chunk (the drawing is the cost).
void BM_RenderTick(benchmark::State& state)
{
  Road& road = TheRoad();
  OledNav& nav = g_OledService->nav;
  OledNav_PopToHome(&nav, 0);
  g_OledService->pinMode = 0;
  if (state.range(0) == 1) OledNav_Push(&nav, "Heating");
  if (state.range(0) == 2) {
    OledPin_Initialize(&g_OledService->pin);
    g_OledService->pinMode = 1;
  }
  uint64_t now = static_cast<uint64_t>(Platform_MonotonicMS());
  for (auto _ : state) {
    now += 1000;
    Platform_AdvanceManualClock(1000);
    g_OledService->activity = 1;
    nav.redraw = 1;
    g_OledService->pin.redraw = 1;
    g_OledService->nextRender = 0;
    OledService_RenderTick(road.canvas, now);
  }
  state.SetLabel(state.range(0) == 0 ? "homepage" : state.range(0) == 1 ? "page" : "PIN dial");
}
BENCHMARK(BM_RenderTick)->Arg(0)->Arg(1)->Arg(2);

// A whole picture: 8 page commands and 64 chunks (address commands and 16 data bytes).
void BM_FullUpdate(benchmark::State& state)
{
  Road& road = TheRoad();
  int64_t bytes = 0;
  for (auto _ : state) {
    road.bytes = 0;
    Display_Update(road.canvas, 1);
    bytes = road.bytes;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["line_ms"] = bytes * 10 / kBaud * 1000;
}
BENCHMARK(BM_FullUpdate);

// A point's value changing on a page: "21.5C" becomes "21.6C" (right-aligned at 120, row 16).
void BM_ValueChangeUpdate(benchmark::State& state)
{
  Road& road = TheRoad();
  int64_t bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    road.bytes = 0;
    Display_FillRect(road.canvas, 80, 16, 41, 10, Display_BLACK);
    Display_DrawString(road.canvas, 120, 16, flip ? "21.6C" : "21.5C", Monospaced_plain_8, Display_ALIGN_RIGHT,
                       Display_WHITE);
    flip = !flip;
    // The typical update, not the whole picture that every 100th one sends.
    if (road.canvas->updateCount % Display_REFRESH_EVERY == 0) road.canvas->updateCount++;
    Display_Update(road.canvas, 0);
    bytes = road.bytes;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["line_ms"] = bytes * 10 / kBaud * 1000;
}
BENCHMARK(BM_ValueChangeUpdate);

}  // namespace

BENCHMARK_MAIN();
