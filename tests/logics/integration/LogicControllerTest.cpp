// A logic application inside the controller program: a forked child runs VornController_Init
// and the main loop as the console mode does, against the stand-in router and key server.
// Once the "Logics" service has started the child registers a document whose decimal input
// feeds a page and the page an output; the app client writes the input point and reads the
// output point through the router.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../LogicsFixture.h"
#include "ForkedController.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"

namespace {

using logics_test::Block;
using logics_test::Input;

constexpr const char* kApp = "5a3c1e2d-0000-4000-8000-0000000000aa";

// In -> page (Temp -> Result) -> Out.
std::string PlantDocument()
{
  const std::string page =
      std::string(R"({"version":3,"name":"Page","block":[)") + Block(1, 4, R"("constant":{"Name":"Temp"})", 11) + "," +
      Block(2, 5, R"("constant":{"Name":"Result"},"input":[)" + Input("DEC", "Input", "Output", 1) + "]", 12) + "]}";
  return logics_test::Document(
      Block(1, 4, R"("constant":{"Scope":3,"Name":"In"})") + "," +
          Block(2, 0, R"("pageData":)" + page + R"(,"input":[)" + Input("DEC", "Temp", "Output", 1) + "]") + "," +
          Block(3, 5, R"("constant":{"Scope":3,"Name":"Out"},"input":[)" + Input("DEC", "Input", "Result", 2) + "]"),
      kApp, "Plant");
}

// Registers the document once the "Logics" service has started; its result goes to
// "registered".
void RegisterOnceStarted()
{
  static bool registered = false;
  if (registered || !g_LogicsService || !g_LogicsService->service || !g_LogicsService->service->started ||
      !g_VirtualManager)
    return;
  json_t* document = json_loads(PlantDocument().c_str(), 0, nullptr);
  const int result = LogicsService_RegisterLogic(kApp, "Plant", document);
  json_decref(document);
  vorn_test::WriteFile("registered", std::to_string(result));
  registered = true;
}

class LogicController : public vorn_test::ForkedController {
protected:
  void SetUp() override
  {
    ForkedController::SetUp();
    StartController(RegisterOnceStarted);
  }

  // One request of the app client on the session "VirtualDevice": code and data.
  std::pair<int, json_t*> Point(const std::string& body) { return App("VirtualDevice", "point", body); }

  std::string Value(const char* name)
  {
    auto [code, data] = Point(std::string(R"({"cmd":"get","id":")") + kApp + "." + name + R"("})");
    const char* value = json_string_value(json_object_get(data, "value"));
    std::string text = code == 0 && value ? value : "";
    json_decref(data);
    return text;
  }
};

TEST_F(LogicController, AValueWrittenThroughTheRouterPassesThePageToTheOutputPoint)
{
  ASSERT_TRUE(vorn_test::WaitUntil([] { return vorn_test::ReadFile("registered") == "0"; }, 30000)) << Log();
  auto [written, reply] = Point(std::string(R"({"cmd":"write","id":")") + kApp + R"j(.In","value":"DOUBLE(12.5)"})j");
  EXPECT_EQ(written, 0) << Log();
  json_decref(reply);
  EXPECT_TRUE(vorn_test::WaitUntil([this] { return Value("Out") == "DOUBLE(12.5000)"; }, 20000)) << Log();
}

}  // namespace
