// The "Calendar" service behind the core session of two in-process stacks: the device (stack
// B) runs the service registry and the service, the app (stack A) reaches the service's
// session encrypted and signs its requests with its key, which the device's ownership record
// knows as an owner's. Calendars are opened in-process, as the booking block opens them.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <optional>
#include <string>

#include "CoreStackFixture.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Services/Services.h"
#include "LogCapture.h"
#include "OwnerRecords.h"

namespace calendar_service_test {

// One VEVENT in a VCALENDAR; pad adds X-PAD lines until the text is at least that long.
inline std::string Event(const std::string& uid, const std::string& extra = "", size_t pad = 0)
{
  std::string head = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                     "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260105T080000Z\r\nDTEND:20260105T090000Z\r\n" + extra;
  const std::string tail = "SUMMARY:Meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  while (head.size() + tail.size() < pad) {
    const size_t room = pad - head.size() - tail.size();
    head += "X-PAD:" + std::string(room < 8 ? 0 : std::min<size_t>(room - 8, 60), 'p') + "\r\n";
  }
  return head + tail;
}

// The response parsed (a new reference, none when there was none).
inline json_t* Parsed(const std::string& response) { return json_loads(response.c_str(), 0, nullptr); }

class ServiceStack : public stack_test::CoreStackPair {
protected:
  std::optional<vorn_test::OwnershipRecord> owners_;
  wComSession* app_ = nullptr;
  vorn_test::LogCapture log_;

  void SetUp() override
  {
    CoreStackPair::SetUp();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(DeviceCalendarService_Initialize(), 0);
    owners_.emplace();
    owners_->AddOwner(kClient);
    app_ = Client(Uuid(DeviceCalendarService_UUID), true);
  }
  void TearDown() override
  {
    DeviceCalendarService_Dispose();
    Services_DisposeGlobal();
    owners_.reset();
    CoreStackPair::TearDown();
  }

  // A request of the app (signed unless asked otherwise) on a session: the response
  // {"code", "data"} compact with sorted keys, "" when none came.
  std::string Send(wComSession* session, const char* method, json_t* body, bool sign = true)
  {
    ComPrivateKey* key = nullptr;
    if (sign) {
      EXPECT_EQ(ComPrivateKey_InitializePtr(kClient, 0, &key), 1);
      ComPrivateKey_SoftUnlock(key);
    }
    stack_test::Recorder r;
    ComMessage* m = nullptr;
    EXPECT_EQ(wComSession_CreateJSONMessage(session, nullptr, ComMessage_Type_Request, method, body, &m), 0);
    json_decref(body);
    const int sent = sign ? wComSession_SendSignedMessage(session, key, m, 10000, 1, stack_test::Recorder::Callback, &r)
                          : wComSession_SendMessage(session, m, 10000, 1, stack_test::Recorder::Callback, &r);
    EXPECT_EQ(sent, 0);
    for (int i = 0; i < 1000 && r.Count(ComMessage_Event_RESPONSE) == 0; ++i)
      Step(10);
    wComSession_RemoveCallbacks(session, &r);
    ComPrivateKey_DisposePtr(&key);
    return r.Find(ComMessage_Event_RESPONSE).otherJson;
  }

  std::string Request(const char* method, const std::string& body = "{}")
  {
    json_error_t error;
    json_t* value = json_loads(body.c_str(), JSON_DECODE_ANY, &error);
    EXPECT_NE(value, nullptr) << body;
    return Send(app_, method, value);
  }

  static DeviceCalendar* Open(const char* id, const char* name = nullptr)
  {
    DeviceCalendar* calendar = nullptr;
    EXPECT_EQ(DeviceCalendarService_Open(id, name, &calendar), 0) << id;
    return calendar;
  }

  // A commit of put operations {name: ics} with a txid: the response.
  std::string Put(const char* id, const std::string& txid,
                  const std::vector<std::pair<std::string, std::string>>& files)
  {
    json_t* ops = json_array();
    for (const auto& [name, ics] : files)
      json_array_append_new(ops, json_pack("{s:s,s:s,s:s}", "op", "put", "name", name.c_str(), "ics", ics.c_str()));
    json_t* body = json_pack("{s:s,s:s,s:o}", "id", id, "txid", txid.c_str(), "ops", ops);
    return Send(app_, "commit", body);
  }
};

}  // namespace calendar_service_test
