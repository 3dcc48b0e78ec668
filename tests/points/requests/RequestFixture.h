// The point bus behind the core session of two in-process stacks: the device (stack B) runs
// the manager on its cloud network's device and core session, the app (stack A) sends
// requests to the channel "STRING(VirtualDevice)" and records what the bus pushes back.
// Two models: "TEST" (points from "data") and "SLOTS" (every slot, scripted results).
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "CoreStackFixture.h"
#include "PointBusFixture.h"
#include "Libs/Scheduler.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "LogCapture.h"
#include "OwnerRecords.h"

namespace requests_test {

using points_test::TestModel;

// A model with every slot; results are taken from the front of the queues (then 0).
struct SlotModel {
  VirtualModel* model = nullptr;
  std::deque<int> results;
  std::deque<json_t*> statuses;  // owned until handed out; none: the slot returns none
  std::vector<std::string> calls;

  ~SlotModel()
  {
    for (json_t* status : statuses)
      json_decref(status);
  }
  static SlotModel* Of(void* owner) { return static_cast<SlotModel*>(owner); }
  int Next()
  {
    if (results.empty()) return 0;
    const int result = results.front();
    results.pop_front();
    return result;
  }
  json_t* NextStatus()
  {
    if (statuses.empty()) return nullptr;
    json_t* status = statuses.front();
    statuses.pop_front();
    return status;
  }
  static int Create(VirtualModel*, void*, json_t*, VirtualDevice*) { return 0; }
  static json_t* Get(void*) { return json_pack("{s:b}", "slots", 1); }
  static int Destroy(void* o, const char* id) { return Of(o)->Record("destroy " + std::string(id)); }
  static int Reset(void* o, const char* id) { return Of(o)->Record("reset " + std::string(id)); }
  static json_t* ResetStatus(void* o) { return Of(o)->NextStatus(); }
  static json_t* FirmwareStatus(void* o) { return Of(o)->NextStatus(); }
  static void Scan(void*, json_t* request, json_t* devices, uint8_t* done)
  {
    json_array_append_new(devices, json_pack("{s:O}", "echo", json_object_get(request, "echo")));
    *done = 0;
  }
  static int SensorInstall(void* o, const char* name, json_t* curve)
  {
    char* text = json_dumps(curve, JSON_COMPACT | JSON_ENCODE_ANY);
    const int result = Of(o)->Record("install " + std::string(name) + " " + text);
    free(text);
    return result;
  }
  static int SensorDelete(void* o, const char* name) { return Of(o)->Record("delete " + std::string(name)); }
  static int FirmwareStart(void* o, const char* id, json_t* request)
  {
    return Of(o)->Record("firmware " + std::string(id) + " " + points_test::Compact(json_object_get(request, "url")));
  }
  int Record(const std::string& call)
  {
    calls.push_back(call);
    return Next();
  }

  VirtualModel* Register()
  {
    model = VirtualManager_RegisterModel(this, "device", "SLOTS", "Slot device");
    if (!model) return nullptr;
    model->create = Create;
    model->get = Get;
    model->destroy = Destroy;
    model->reset = Reset;
    model->resetStatus = ResetStatus;
    model->scan = Scan;
    model->sensorInstall = SensorInstall;
    model->sensorDelete = SensorDelete;
    model->firmwareStatus = FirmwareStatus;
    model->firmwareStart = FirmwareStart;
    return model;
  }
};

// What the app received on its session.
struct Push {
  std::string method;
  std::string body;
  uint64_t at;
};

class BusStack : public stack_test::CoreStackPair {
protected:
  vorn_test::LogCapture log_;
  CloudClientNetwork network_{};
  TestModel test_;
  SlotModel slots_;
  wComSession* app_ = nullptr;
  std::vector<Push> pushes_;
  std::optional<vorn_test::OwnershipRecord> ownership_;

  void SetUp() override
  {
    CoreStackPair::SetUp();
    ASSERT_EQ(Scheduler_Initialize(), 0);
    network_.device = devB_;
    g_CloudNetwork = &network_;
    ASSERT_EQ(vorn_test::StartPointBus(devB_, core_), 0);
    ASSERT_NE(test_.Register(), nullptr);
    ASSERT_NE(slots_.Register(), nullptr);
    app_ = Client(stack_test::Str("VirtualDevice"), false);
    app_->user = this;
    app_->jsonHandler = [](void* user, ComMessage* message, json_t* body, json_t**, uint64_t) {
      auto* self = static_cast<BusStack*>(user);
      self->pushes_.push_back({stack_test::Text(message->method), points_test::Compact(body), self->Now()});
      return 0;
    };
  }

  void TearDown() override
  {
    ownership_.reset();
    VirtualManager_Dispose();
    TimeSeriesRegistry_Dispose();
    g_CloudNetwork = nullptr;
    Scheduler_Dispose();
    CoreStackPair::TearDown();
  }

  // The gate refuses the app's unsigned requests: the device is owned by someone else.
  void RefuseEveryone() { ownership_.emplace().OwnedByAStranger(); }

  // A request from the app: the response {"code", "data"} with sorted keys, "" for none.
  std::string Request(const char* method, const std::string& body = "{}")
  {
    return Ask(app_, method, points_test::Json(body));
  }

  static VirtualDevice* MakeDevice(const std::string& json, const char* typeName = "TEST")
  {
    json_t* value = points_test::Json(json);
    VirtualDevice* device = nullptr;
    EXPECT_EQ(VirtualManager_CreateDevice(typeName, value, &device), 0) << json;
    json_decref(value);
    return device;
  }

  // One manager pass at the clock's time.
  static void ManagerPass() { VirtualManager_Work(g_VirtualManager->task, SystemMonotonicMS(nullptr)); }
};

}  // namespace requests_test
