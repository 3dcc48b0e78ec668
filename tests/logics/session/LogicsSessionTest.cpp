// The engine's session "Logics" answering real messages from a client stack.
#include <gtest/gtest.h>

#include <string>

#include "CoreStackFixture.h"
#include "../LogicsFixture.h"
#include "Libs/Logics/Logics.h"

namespace {

class LogicsSession : public stack_test::CoreStackPair {
protected:
  Logics* engine_ = nullptr;

  void SetUp() override
  {
    CoreStackPair::SetUp();
    ASSERT_EQ(Logics_Initialize(&engine_), Logics_OK);
    ASSERT_NE(engine_->session.session, nullptr);
  }
  void TearDown() override
  {
    Logics_Dispose(engine_);
    CoreStackPair::TearDown();
  }
};

TEST_F(LogicsSession, CommitAnswersOneOfItsFourRowsAndOtherMethodsAreUnknown)
{
  json_t* document = logics_test::Json(logics_test::Document(""));
  ASSERT_EQ(Logics_LoadApplication(engine_, nullptr, document, nullptr), 0);
  json_decref(document);
  wComSession* client = Client(stack_test::Str("Logics"), false);
  struct Case {
    const char* method;
    const char* body;
    const char* answer;
  };
  const Case cases[] = {
      {"Commit", R"({"uuid":"5a3c1e2d-0000-4000-8000-000000000001"})",
       R"({"code":-1,"data":"Unknown request version!"})"},
      {"Commit", R"({"version":2,"uuid":"5a3c1e2d-0000-4000-8000-000000000001"})",
       R"({"code":-1,"data":"Unknown request version!"})"},
      {"Commit", R"({"version":1,"uuid":7})", R"({"code":-2,"data":"No uuid in request!"})"},
      {"Commit", R"({"version":1,"uuid":"5a3c1e2d-0000-4000-8000-0000000000ff"})",
       R"({"code":-3,"data":"Failed to find app!"})"},
      {"Commit", R"({"version":1,"uuid":"5a3c1e2d-0000-4000-8000-000000000001"})",
       R"({"code":-4,"data":"Failed to commit .save file!"})"},
      {"commit", R"({"version":1})", R"({"code":-1,"data":"Unknown method"})"},
      {"list", "{}", R"({"code":-1,"data":"Unknown method"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    EXPECT_EQ(Ask(client, c.method, logics_test::Json(c.body)), c.answer);
  }
}

}  // namespace
