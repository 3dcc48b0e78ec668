// The point bus fixture with a logic engine on it: logic applications registered as the
// bundle manager does, worked turn by turn on the driven clock.
#pragma once

#include <string>

#include "PointBusFixture.h"
#include "LogicsFixture.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Logics/LogicsService.h"

namespace logics_test {

class LogicBus : public points_test::PointBus {
protected:
  static constexpr const char* kApp = "5a3c1e2d-0000-4000-8000-000000000001";
  Logics* engine_ = nullptr;

  void SetUp() override
  {
    PointBus::SetUp();
    ASSERT_EQ(Logics_Initialize(&engine_), Logics_OK);
  }
  void TearDown() override
  {
    Logics_Dispose(engine_);
    PointBus::TearDown();
  }

  // Registers the document as the application kApp: the service's result.
  static int Register(const std::string& document, const char* id = kApp)
  {
    json_t* json = Json(document);
    const int result = LogicsService_RegisterLogic(id, "Plant", json);
    json_decref(json);
    return result;
  }

  Logic* App(const char* id = kApp) { return Logics_GetApplication(engine_, id); }
  static VirtualDevice* Device(const char* id = kApp)
  {
    VirtualDevice* device = nullptr;
    VirtualManager_GetDeviceByID(id, &device);
    return device;
  }
  static VirtualPoint* Point(const char* name, const char* id = kApp)
  {
    VirtualPoint* point = nullptr;
    if (VirtualDevice* device = Device(id)) VirtualDevice_GetPoint(device, name, &point);
    return point;
  }

  // A request to the point bus as a user's app sends it: the code, and the reply in *text.
  static int BusRequest(const char* method, const std::string& body, std::string* text = nullptr)
  {
    json_t* request = Json(body);
    ComMessage message;
    ComMessage_Clear(&message);
    message.type = ComMessage_Type_Request;
    ComMessage_SetMethodString(&message, method);
    json_t* reply = nullptr;
    const int code = VirtualManager_JSON_Received(g_VirtualManager, &message, request, &reply, Now());
    if (text) *text = points_test::Compact(reply);
    json_decref(reply);
    json_decref(request);
    ComMessage_Dispose(&message);
    return code;
  }

  // One turn of the application's task at the clock's time, then 20 ms pass.
  void Turn(const char* id = kApp)
  {
    Logic* logic = App(id);
    ASSERT_NE(logic, nullptr);
    Logic_TaskWork(logic->task, Now());
    clock_.advance(20);
  }
};

}  // namespace logics_test
