// Process documents: validation naming the first invalid field, revisions, tombstones, the
// 64-file room rule, atomic writes and the removal of a stray scratch file.
#include "Libs/VirtualDevice/ProcessStore.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Libs/File.h"
#include "ChildProcess.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

using vorn_test::Exists;
using vorn_test::ReadFile;
using vorn_test::WriteFile;

constexpr const char* kId = "0f1e2d3c-4b5a-4697-8899-aabbccddeeff";

std::string Compact(const json_t* v)
{
  if (!v) return "none";
  char* text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
  std::string s = text ? text : "";
  free(text);
  return s;
}

json_t* Json(const std::string& text)
{
  json_error_t error;
  json_t* value = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
  EXPECT_NE(value, nullptr) << text << ": " << error.text;
  return value;
}

// A JSON text in the compact form with sorted keys.
std::string Canonical(const std::string& text)
{
  json_t* value = Json(text);
  const std::string compact = Compact(value);
  json_decref(value);
  return compact;
}

// The nth document id: a valid uuid text.
std::string IdOf(int n)
{
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

std::string Document(const std::string& id, int rev, const std::string& extra = "")
{
  return R"({"v":1,"id":")" + id + R"(","name":"Hall","rev":)" + std::to_string(rev) +
         R"(,"blocks":[{"kind":"event","point":"p","row":0}])" + extra + "}";
}

std::string PathOf(const std::string& id, const char* extension = "json")
{
  return std::string(ProcessStore_FOLDER) + "/" + id + "." + extension;
}

struct Result {
  int code;
  std::string reply;
};

class ProcessStore : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;

  void SetUp() override { ASSERT_EQ(ProcessStore_Initialize(), 0); }
  void TearDown() override { g_File_AtomicStepHook = nullptr; }

  static Result Call(int (*operation)(json_t*, json_t**), const std::string& request)
  {
    json_t* body = Json(request);
    json_t* reply = nullptr;
    const int code = operation(body, &reply);
    json_decref(body);
    Result result{code, reply ? Compact(reply) : "none"};
    json_decref(reply);
    return result;
  }
  static Result Save(const std::string& document) { return Call(ProcessStore_Save, R"({"process":)" + document + "}"); }
  static Result Delete(const std::string& id, int rev, bool tombstone)
  {
    return Call(ProcessStore_Delete, R"({"id":")" + id + R"(","rev":)" + std::to_string(rev) + R"(,"tombstone":)" +
                                         (tombstone ? "true" : "false") + "}");
  }
  static Result Get(const std::string& id) { return Call(ProcessStore_Get, R"({"id":")" + id + R"("})"); }
  static Result List() { return Call(ProcessStore_List, "{}"); }

  // Sets a file's modification time to the given second.
  static void Touch(const std::string& path, time_t seconds)
  {
    const timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
  }
};

TEST_F(ProcessStore, ValidationNamesTheFirstInvalidField)
{
  struct Case {
    const char* document;  // "%" stands for the id
    int code;
    const char* field;
  };
  const Case cases[] = {
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[]})", 0, nullptr},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[],"deleted":true})", -3, "deleted"},
      {R"({"id":"%","name":"n","rev":1,"blocks":[],"extra":1})", -3, "extra"},
      {R"({"v":2,"id":"%","name":"n","rev":1,"blocks":[]})", -3, "v"},
      {R"({"id":"%","name":"n","rev":1,"blocks":[]})", -3, "v"},
      {R"({"v":1,"id":"%","name":"","rev":1,"blocks":[]})", -3, "name"},
      {R"({"v":1,"id":"%","name":"0123456789012345678901234567890123456789012345678901234567890123x","rev":1,)"
       R"("blocks":[]})",
       -3, "name"},
      {R"({"v":1,"id":"%","name":"n","rev":0,"blocks":[]})", -3, "rev"},
      {R"({"v":1,"id":"%","name":"n","rev":2147483648,"blocks":[]})", -3, "rev"},
      {R"({"v":1,"id":"%","name":"n","rev":1.0,"blocks":[]})", -3, "rev"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"controllers":"x","blocks":[]})", -3, "controllers"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"controllers":["a",""],"blocks":[]})", -3, "controllers[1]"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"controllers":["0123456789012345678901234567890123456"],)"
       R"("blocks":[]})",
       -3, "controllers[0]"},
      {R"({"v":1,"id":"%","name":"n","rev":1})", -3, "blocks"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[1]})", -3, "blocks[0]"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[{"kind":"timer","row":0}]})", -3, "blocks[0].kind"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[{"kind":"event","point":"p","row":0,"step":1}]})", -3,
       "blocks[0].step"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[{"kind":"action","row":0}]})", -3, "blocks[0].point"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[{"kind":"logic","device":"d","step":64,"row":0}]})", -3,
       "blocks[0].step"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[{"kind":"logic","point":"p","device":"d","step":1,)"
       R"("row":0}]})",
       -3, "blocks[0].point"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[{"kind":"logic","step":1,"row":0}]})", -3, "blocks[0].device"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[{"kind":"logic","device":"d","step":63,"row":4096}]})", -3,
       "blocks[0].row"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[{"kind":"event","point":"p","row":4095}],)"
       R"("connections":{}})",
       -3, "connections"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[],"connections":[{"src":"a","dst":"b"},"x"]})", -3,
       "connections[1]"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[],"connections":[{"src":"a","dst":"b","via":"c"}]})", -3,
       "connections[0].via"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[],"connections":[{"dst":"b"}]})", -3, "connections[0].src"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[],"connections":[{"src":"a","dst":""}]})", -3,
       "connections[0].dst"},
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[],"connections":[{"src":"a","dst":"b"},{"src":"a","dst":"c"},)"
       R"({"src":"a","dst":"b"}]})",
       -3, "connections[2]"},
      // A long unknown block key is named cut to 47 characters.
      {R"({"v":1,"id":"%","name":"n","rev":1,"blocks":[{"kind":"event","point":"p","row":0,)"
       R"("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz":1}]})",
       -3, "blocks[0].abcdefghijklmnopqrstuvwxyzabcdefghijk"},
  };
  int rev = 1;
  for (const Case& c : cases) {
    std::string document = c.document;
    document.replace(document.find('%'), 1, kId);
    // Each valid case must raise the revision.
    const size_t at = document.find("\"rev\":1,");
    if (c.code == 0 && at != std::string::npos) document.replace(at, 8, "\"rev\":" + std::to_string(rev++) + ",");
    const Result result = Save(document);
    EXPECT_EQ(result.code, c.code) << document;
    if (c.field) {
      EXPECT_EQ(result.reply, std::string(R"({"field":")") + c.field + "\"}") << document;
      EXPECT_TRUE(log_.has(std::string("processSave ") + kId + ": invalid field \"" + c.field + "\"")) << c.field;
    }
  }
  EXPECT_EQ(Save("7").reply, R"({"field":"process"})");
  EXPECT_EQ(Call(ProcessStore_Save, "{}").code, -3);
}

TEST_F(ProcessStore, IdsAreCanonicalLowerCaseUuidTexts)
{
  EXPECT_EQ(ProcessStore_IsValidId(kId), 1);
  for (const char* bad : {"0F1E2D3C-4B5A-4697-8899-AABBCCDDEEFF", "0f1e2d3c-4b5a-4697-8899-aabbccddeef",
                          "0f1e2d3c-4b5a-4697-8899-aabbccddeeff0", "0f1e2d3c04b5a-4697-8899-aabbccddeeff",
                          "0f1e2d3c-4b5a-4697-8899-aabbccddeefg", "../../../../etc/vorn/owner.trust.xxxxx", ""}) {
    EXPECT_EQ(ProcessStore_IsValidId(bad), 0) << bad;
    std::string upper = Document(bad, 1);
    EXPECT_EQ(Save(upper).code, -1) << bad;
    EXPECT_EQ(Get(bad).code, -1) << bad;
    EXPECT_EQ(Delete(bad, 1, true).code, -1) << bad;
  }
  EXPECT_EQ(ProcessStore_IsValidId(nullptr), 0);
  EXPECT_EQ(Call(ProcessStore_Get, "{}").code, -1);
  EXPECT_EQ(Get(kId).code, -2);
}

TEST_F(ProcessStore, ASaveMustRaiseTheRevisionAndIsStoredCompactlyAsSent)
{
  const std::string third = Document(kId, 3, R"(,"controllers":["c1"])");
  ASSERT_EQ(Save(third).code, 0);
  const std::string stored = ReadFile(PathOf(kId));
  // Keys stay in the order they came in.
  EXPECT_EQ(stored, R"({"v":1,"id":")" + std::string(kId) +
                        R"(","name":"Hall","rev":3,"blocks":[{"kind":"event","point":"p","row":0}],)"
                        R"("controllers":["c1"]})");

  const Result again = Save(Document(kId, 3));
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.reply, R"({"rev":3})");
  EXPECT_EQ(Save(Document(kId, 2)).reply, R"({"rev":3})");
  EXPECT_EQ(ReadFile(PathOf(kId)), stored);

  const Result fourth = Save(Document(kId, 4));
  EXPECT_EQ(fourth.code, 0);
  EXPECT_EQ(fourth.reply, R"({"rev":4})");
  EXPECT_EQ(Get(kId).reply, Canonical(Document(kId, 4)));
  EXPECT_FALSE(Exists(PathOf(kId, "tmp")));
}

TEST_F(ProcessStore, ADocumentOver8192BytesIsRefused)
{
  std::string controllers = R"(,"controllers":[)";
  for (int i = 0; i < 64; ++i)
    controllers += std::string(i ? "," : "") + "\"" + std::string(36, 'c') + "\"";
  controllers += "]";
  std::string connections = R"(,"connections":[)";
  for (int i = 0; i < 100; ++i)
    connections +=
        std::string(i ? "," : "") + R"({"src":")" + std::string(60, 's') + std::to_string(i) + R"(","dst":"d"})";
  connections += "]";
  EXPECT_EQ(Save(Document(kId, 1, controllers + connections)).code, -4);
  EXPECT_FALSE(Exists(PathOf(kId)));
  EXPECT_EQ(Save(Document(kId, 1, controllers)).code, 0);
}

TEST_F(ProcessStore, DeletingLeavesATombstoneOrNothing)
{
  ASSERT_EQ(Save(Document(kId, 5)).code, 0);
  EXPECT_EQ(Delete(kId, 5, true).reply, R"({"rev":5})");
  EXPECT_EQ(Delete(kId, 5, true).code, 1);

  EXPECT_EQ(Call(ProcessStore_Delete, R"({"id":")" + std::string(kId) + R"(","rev":0,"tombstone":true})").reply,
            R"({"field":"rev"})");
  EXPECT_EQ(Call(ProcessStore_Delete, R"({"id":")" + std::string(kId) + R"(","rev":6,"tombstone":1})").reply,
            R"({"field":"tombstone"})");
  EXPECT_EQ(Call(ProcessStore_Delete, R"({"id":")" + std::string(kId) + R"(","rev":6})").code, -3);

  const Result tombstone = Delete(kId, 6, true);
  EXPECT_EQ(tombstone.code, 0);
  EXPECT_EQ(tombstone.reply, "{}");
  EXPECT_EQ(Get(kId).reply, Canonical(R"({"v":1,"id":")" + std::string(kId) + R"(","rev":6,"deleted":true})"));
  const std::string other = IdOf(1);
  ASSERT_EQ(Save(Document(other, 1)).code, 0);
  const std::string list = List().reply;
  EXPECT_NE(list.find(R"({"deleted":true,"id":")" + std::string(kId) + R"(","rev":6})"), std::string::npos) << list;
  EXPECT_NE(list.find(R"({"id":")" + other + R"(","name":"Hall","rev":1})"), std::string::npos) << list;

  // A save with a higher revision turns the tombstone back into a document.
  EXPECT_EQ(Save(Document(kId, 7)).code, 0);
  EXPECT_EQ(Delete(kId, 8, false).code, 0);
  EXPECT_FALSE(Exists(PathOf(kId)));
  EXPECT_EQ(Get(kId).code, -2);
  // Deleting what is not there is done too, with or without a tombstone.
  EXPECT_EQ(Delete(kId, 9, false).code, 0);
  EXPECT_EQ(Delete(IdOf(2), 1, true).code, 0);
  EXPECT_EQ(Get(IdOf(2)).code, 0);
}

TEST_F(ProcessStore, ListShowsEveryReadableDocumentAndSkipsTheRest)
{
  ASSERT_EQ(Save(Document(IdOf(1), 2)).code, 0);
  WriteFile(PathOf(IdOf(2)), "{not json");
  WriteFile(PathOf(IdOf(3)), R"({"id":"x","rev":"7","name":5})");
  WriteFile(std::string(ProcessStore_FOLDER) + "/notes.json", R"({"name":"ignored"})");
  WriteFile(PathOf(IdOf(4), "tmp"), "{");
  const std::string list = List().reply;
  EXPECT_NE(list.find(R"({"id":")" + IdOf(1) + R"(","name":"Hall","rev":2})"), std::string::npos) << list;
  EXPECT_NE(list.find(R"({"id":")" + IdOf(3) + R"(","name":"","rev":0})"), std::string::npos) << list;
  EXPECT_EQ(list.find(IdOf(2)), std::string::npos) << list;
  EXPECT_EQ(list.find(IdOf(4)), std::string::npos) << list;
  EXPECT_EQ(list.find("ignored"), std::string::npos) << list;
  EXPECT_TRUE(log_.has("processList: "));
  EXPECT_TRUE(log_.has(IdOf(2) + ".json is unreadable, skipped"));
}

TEST_F(ProcessStore, TombstonesOldestFirstMakeRoomLiveDocumentsNever)
{
  for (int i = 0; i < 62; ++i)
    ASSERT_EQ(Save(Document(IdOf(i), 1)).code, 0);
  ASSERT_EQ(Delete(IdOf(100), 1, true).code, 0);
  ASSERT_EQ(Delete(IdOf(101), 1, true).code, 0);
  Touch(PathOf(IdOf(100)), 2000000000);
  Touch(PathOf(IdOf(101)), 1000000000);

  // 64 files: updating an existing document needs no room, a new one takes the oldest
  // tombstone's.
  EXPECT_EQ(Save(Document(IdOf(0), 2)).code, 0);
  EXPECT_EQ(Save(Document(IdOf(200), 1)).code, 0);
  EXPECT_FALSE(Exists(PathOf(IdOf(101))));
  EXPECT_TRUE(Exists(PathOf(IdOf(100))));
  // A new tombstone needs room too.
  EXPECT_EQ(Delete(IdOf(300), 1, true).code, 0);
  EXPECT_FALSE(Exists(PathOf(IdOf(100))));
  // Two tombstones of the same time: the lower id goes first.
  ASSERT_EQ(Delete(IdOf(0), 3, true).code, 0);
  Touch(PathOf(IdOf(0)), 1000000000);
  Touch(PathOf(IdOf(300)), 1000000000);
  EXPECT_EQ(Save(Document(IdOf(201), 1)).code, 0);
  EXPECT_FALSE(Exists(PathOf(IdOf(0))));
  EXPECT_TRUE(Exists(PathOf(IdOf(300))));
  EXPECT_EQ(Save(Document(IdOf(202), 1)).code, 0);
  EXPECT_FALSE(Exists(PathOf(IdOf(300))));

  // 64 live documents: nothing makes room.
  const Result full = Save(Document(IdOf(203), 1));
  EXPECT_EQ(full.code, -5);
  EXPECT_EQ(full.reply, "none");
  EXPECT_EQ(Delete(IdOf(204), 1, true).code, -5);
  EXPECT_FALSE(Exists(PathOf(IdOf(203))));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ProcessStore_FOLDER))
    files += entry.path().extension() == ".json";
  EXPECT_EQ(files, 64);
}

TEST_F(ProcessStore, AStrayScratchFileIsRemovedAndAWriteFailureIsReported)
{
  ASSERT_EQ(Save(Document(kId, 1)).code, 0);
  WriteFile(PathOf(kId, "tmp"), R"({"v":1,"id":"half)");
  EXPECT_EQ(Save(Document(kId, 2)).code, 0);
  EXPECT_FALSE(Exists(PathOf(kId, "tmp")));
  EXPECT_TRUE(log_.has(std::string("Removing a stray ") + PathOf(kId, "tmp")));

  WriteFile(PathOf(kId, "tmp"), "x");
  EXPECT_EQ(Delete(kId, 3, false).code, 0);
  EXPECT_FALSE(Exists(PathOf(kId, "tmp")));

  // The scratch name taken by a folder: the write fails and nothing changes.
  ASSERT_EQ(Save(Document(kId, 4)).code, 0);
  const std::string stored = ReadFile(PathOf(kId));
  std::filesystem::create_directories(PathOf(kId, "tmp") + "/x");
  EXPECT_EQ(Save(Document(kId, 5)).code, -6);
  EXPECT_EQ(ReadFile(PathOf(kId)), stored);
  EXPECT_TRUE(log_.has(std::string("Could not write ") + PathOf(kId) + ": "));
}

TEST_F(ProcessStore, ASaveCutAtAnyStepLeavesTheOldDocumentOrTheNewOne)
{
  const std::string first = Document(kId, 1);
  ASSERT_EQ(Save(first).code, 0);
  const std::string before = ReadFile(PathOf(kId));
  for (int step = 1; step <= 8; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    static int s_cut;
    s_cut = step;
    const int status = vorn_test::RunInChild([] {
      g_File_AtomicStepHook = [](int at) {
        if (at == s_cut) _exit(100);
      };
      return Save(Document(kId, 2)).code;
    });
    ASSERT_EQ(status, 100);
    const std::string text = ReadFile(PathOf(kId));
    if (step <= 6)
      EXPECT_EQ(text, before);
    else
      EXPECT_EQ(Canonical(text), Canonical(Document(kId, 2)));
    // Whatever the cut left behind, the next save goes through and leaves no scratch file.
    const Result next = Save(Document(kId, 3));
    EXPECT_EQ(next.code, 0);
    EXPECT_FALSE(Exists(PathOf(kId, "tmp")));
    EXPECT_EQ(Delete(kId, 4, false).code, 0);
    ASSERT_EQ(Save(first).code, 0);
  }
}

}  // namespace
