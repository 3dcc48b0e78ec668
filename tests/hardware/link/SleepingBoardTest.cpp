// The board link run by the board master's priority task on a worker that sleeps through
// cycles, against the scripted MCU: the MCU works every millisecond of the driven clock inside
// the worker's wait, and bytes it writes end the wait as a watched port's input does. Timers
// keep their times, and what arrives or is written is handled at once, although the master
// tells the worker to wake it only for its next timed work.
#include "../BoardFixture.h"
#include "Libs/Hardware/HardwareMaster.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "SleepingWorker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace {

using board_test::Bytes;
using board_test::Pio;
using vorn_test::SleepingWorker;

constexpr uint64_t kStartWall = 1767225600000ULL;  // the driven wall clock at set-up
// A device beside the board.
constexpr const char* kLogic = "aaaaaaaa-1111-4111-8111-000000000001";

class SleepingBoard : public board_test::Board {
protected:
  static inline SleepingBoard* s_self = nullptr;
  HardwareMaster* master_ = nullptr;
  std::map<int64_t, std::function<void()>> mcuAt_;   // what the MCU does at a time
  std::deque<std::function<void()>> chores_;         // ordinary tasks' work, see At
  std::vector<std::pair<int64_t, uint8_t>> frames_;  // the controller's frames: written at, marker
  LinkFrame_Reader reader_{};
  wComLinkBuffer parse_{};
  std::vector<int64_t> ready_;  // when bytes from the MCU ended a wait
  // A message's handling, done at s_arrivalAt.
  static inline std::function<void()> s_arrival;
  static inline int64_t s_arrivalAt = 0;

  void SetUp() override
  {
    Board::SetUp();
    s_self = this;
    link_.carrier.write = RecordedWrite;
    // The worker waits only with an ordinary task; this one has nothing to do.
    StateMachineWorker_SuspendTask(StateMachineWorker_CreateTask(
                                       nullptr, [](StateMachineTask*, uint64_t) {}, "idle", nullptr),
                                   0);
    Platform_SetWait(Wait);
  }
  void TearDown() override
  {
    Platform_SetWait(nullptr);
    HardwareMaster_DisposePtr(&master_);
    Board::TearDown();
  }

  static int Wait(int64_t ms)
  {
    SleepingBoard& t = *s_self;
    for (int64_t waited = 0; waited < ms; ++waited) {
      Platform_AdvanceManualClock(1);
      const int64_t now = SleepingWorker::Now();
      while (!t.mcuAt_.empty() && t.mcuAt_.begin()->first <= now) {
        const std::function<void()> act = t.mcuAt_.begin()->second;
        t.mcuAt_.erase(t.mcuAt_.begin());
        act();
      }
      t.peer_.Work(uint64_t(now));
      if (!t.toController_.bytes.empty()) {
        t.ready_.push_back(now);
        return 1;
      }
    }
    return 0;
  }
  static int RecordedWrite(void* user, const uint8_t* bytes, int count)
  {
    SleepingBoard& t = *s_self;
    for (int i = 0; i < count; ++i)
      if (LinkFrame_ReadByte(&t.reader_, &t.parse_, bytes[i], 500) == LinkFrame_Read_FRAME)
        t.frames_.push_back({SleepingWorker::Now(), t.parse_.marker});
    return board_test::End::Write(user, bytes, count);
  }

  // Work of an ordinary task at the time `when`, as another part of the program would do it.
  void At(int64_t when, std::function<void()> work)
  {
    chores_.push_back(std::move(work));
    StateMachineTask* task = StateMachineWorker_CreateTask(
        &chores_.back(),
        [](StateMachineTask* self, uint64_t) {
          (*static_cast<std::function<void()>*>(self->owner))();
          StateMachineWorker_SuspendTask(self, 0);
        },
        "chore", nullptr);
    StateMachineWorker_SuspendTask(task, uint64_t(when - SleepingWorker::Now()));
  }

  // The board and its master up, synced with the MCU, and a settled worker.
  void Start(SleepingWorker& worker)
  {
    ASSERT_TRUE(StartBoard());
    ASSERT_EQ(HardwareMaster_InitializePtr(hw_, &master_), 0);
    const int64_t until = worker.Now() + 15000;
    const auto synced = [&] {
      if (!hw_->deviceSynced) return false;
      for (LinkedListNode* n = hw_->channels.first; n; n = n->next)
        if (static_cast<Peripheral*>(n->item)->syncState != Peripheral_SYNC_DONE) return false;
      return true;
    };
    while (worker.Now() < until && !synced())
      worker.RunFor(100);
    ASSERT_TRUE(synced());
    worker.RunFor(12000);  // every channel's first value went out
    peer_.got.clear();
    frames_.clear();
    ready_.clear();
  }

  // A time from `from` on with neither side's heartbeat (nor the frames around it) within the
  // 400 ms after it: a wake that is missed is then not made up for by other work.
  int64_t QuietTime(int64_t from) const
  {
    const auto clear = [](int64_t t, uint64_t beat) {
      const int64_t phase = ((t - int64_t(beat)) % 1000 + 1000) % 1000;
      return phase >= 50 && phase <= 600;
    };
    while (!clear(from, hw_->heartbeatDue) || !clear(from, peer_.nextHeartbeat))
      ++from;
    return from;
  }

  // The master told a time to come, so it sleeps until then.
  void ExpectTold(const SleepingWorker& worker) const
  {
    EXPECT_NE(master_->task->resume_ms, 0u) << "untold: a run every cycle";
    EXPECT_GE(master_->task->resume_ms, uint64_t(worker.Now()));
  }

  // The point bus's "point" request "set" of the point ("<device uuid>.<name>") to the value.
  static void SetPoint(const std::string& point, const char* value)
  {
    json_t* request = points_test::Json(R"({"cmd":"set","id":")" + point + R"(","value":")" + value + "\"}");
    ComMessage message;
    ComMessage_Clear(&message);
    message.type = ComMessage_Type_Request;
    ComMessage_SetMethodString(&message, "point");
    json_t* reply = nullptr;
    EXPECT_EQ(VirtualManager_JSON_Received(g_VirtualManager, &message, request, &reply, Now()), 0);
    json_decref(reply);
    json_decref(request);
  }

  // When the MCU received the messages of a method, or the values of a channel ("" and index).
  std::vector<int64_t> ArrivalsOf(const std::string& method, int index = -1)
  {
    std::vector<int64_t> at;
    for (const board_test::Got& g : peer_.Seen(method))
      if (index < 0 || (g.body.size() >= 2 && (g.body[0] << 8 | g.body[1]) == index)) at.push_back(int64_t(g.at));
    return at;
  }
};

// Without channels the master sleeps until its heartbeat, the link's keepalive and what the
// MCU sends: the heartbeat keeps its period to the millisecond and the link never leaves more
// than its window between two frames. An EEPROM reset asked for off the cycle's grid sends its
// request 300 ms later and repeats it 1000 ms after that (in the cycle after that time, as the
// transport hands a resend down at its next pass).
TEST_F(SleepingBoard, TimersKeepTheirTimesWhileTheWorkerSleeps)
{
  SleepingWorker worker;
  Start(worker);
  ASSERT_EQ(hw_->mcuOnline, 1);
  const int64_t beat = int64_t(hw_->heartbeatDue);
  worker.RunFor(6000);
  const std::vector<int64_t> beats = ArrivalsOf("Heartbeat");
  ASSERT_GE(beats.size(), 5u);
  for (size_t i = 0; i < beats.size(); ++i)  // read by the MCU in the millisecond after
    EXPECT_EQ(beats[i], beat + int64_t(i * Hardware_HEARTBEAT_MS) + 1) << i;
  ASSERT_GE(frames_.size(), 6u);
  for (size_t i = 1; i < frames_.size(); ++i)
    EXPECT_LE(frames_[i].first - frames_[i - 1].first, int64_t(wComLink_WINDOW_MS)) << i;
  EXPECT_EQ(hw_->mcuOnline, 1);
  ExpectTold(worker);

  peer_.answersErase = false;
  const int64_t asked = QuietTime(worker.Now() + 437);
  At(asked, [this] { EXPECT_EQ(Hardware_Reset(hw_), 0); });
  worker.RunFor(2500);
  const std::vector<int64_t> erase = ArrivalsOf("EraseEEPROM");
  ASSERT_EQ(erase.size(), 2u);
  // Written in the master's run, read by the MCU in its next millisecond.
  EXPECT_EQ(erase[0] - asked, int64_t(Hardware_ERASE_DELAY_MS) + 1);
  EXPECT_GE(erase[1] - erase[0], int64_t(Hardware_ERASE_TIMEOUT_MS / Hardware_ERASE_RETRIES));
  EXPECT_LE(erase[1] - erase[0], int64_t(Hardware_ERASE_TIMEOUT_MS / Hardware_ERASE_RETRIES) + 20);

  // A silent MCU counts as offline when its last heartbeat is that old (within the cycle: a
  // told time that falls in a cycle the worker runs comes at that cycle's end). A priority task
  // that tells nothing runs after the master whenever it runs, and notes the time.
  static int64_t s_offlineAt;
  s_offlineAt = 0;
  StateMachineTask* watch = StateMachineWorker_CreatePrio(hw_, [](StateMachineTask* self, uint64_t now) {
    if (!static_cast<Hardware*>(self->owner)->mcuOnline && s_offlineAt == 0) s_offlineAt = int64_t(now);
    StateMachineWorker_SuspendTask(self, 0);
  });
  peer_.nextHeartbeat = uint64_t(worker.Now()) + 500;  // half a period from the controller's
  worker.RunFor(1600);
  peer_.silent = true;
  worker.RunFor(100);
  const int64_t offline = int64_t(hw_->lastHeartbeat + Hardware_OFFLINE_MS);
  worker.RunUntil(offline + 1000);
  StateMachineWorker_DeleteTask(watch);
  EXPECT_GE(s_offlineAt, offline);
  EXPECT_LE(s_offlineAt, offline + 20);
  EXPECT_EQ(hw_->quiet, 1);
}

// A value from the MCU is taken in the millisecond it arrives. A value a logic block sets, and
// a point write to an output that follows its point, reach the MCU within a few cycles: the
// owner side offers one channel a turn, and the transport alternates it with its devices.
TEST_F(SleepingBoard, WhatArrivesOrIsWrittenIsHandledAtOnce)
{
  const uint64_t t = kStartWall - 1000;
  peer_.channels[0] =
      Pio(t, Peripheral_TYPE_DIGITAL_INPUT, 1, Peripheral_DIRECTION_MRSW, 3, "DI1", 0, board_test::DigitalSettings());
  peer_.channels[1] =
      Pio(t, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1", 0, board_test::DigitalSettings());
  peer_.channels[2] =
      Pio(t, Peripheral_TYPE_DIGITAL_OUTPUT, 2, Peripheral_DIRECTION_MWSR, 3, "DO2", 0, board_test::DigitalSettings());
  McuHasChannels(3);
  SleepingWorker worker;
  int owner = 0;
  Start(worker);
  Peripheral* input = Hardware_GetPeripheral(hw_, 0);
  Peripheral* followed = Hardware_GetPeripheral(hw_, 1);
  Peripheral* owned = Hardware_GetPeripheral(hw_, 2);
  ASSERT_NE(followed->point, nullptr);
  // Both outputs belong to logic blocks, so the master sleeps between its timers.
  ASSERT_EQ(Peripheral_TakeOwnership(followed, nullptr, &owner), 0);
  ASSERT_EQ(Peripheral_TakeOwnership(owned, nullptr, &owner), 0);
  worker.RunFor(12000);  // past the values' repeats the start brought
  peer_.got.clear();
  ready_.clear();
  ExpectTold(worker);
  constexpr int64_t kFewCycles = 6 * 20 + 1;

  const int64_t sent = QuietTime(worker.Now() + 100);
  mcuAt_[sent] = [this] { peer_.SendValue(0, points_test::Value("BOOL(true)")); };
  worker.RunUntil(sent + 300);
  EXPECT_EQ(points_test::Text(input->remoteValue), "BOOL(True)");
  ASSERT_FALSE(ready_.empty());
  EXPECT_LE(ready_.front() - sent, 2) << "the MCU's own turn";
  EXPECT_EQ(int64_t(input->remoteArrived), ready_.front());

  const int64_t set = QuietTime(worker.Now() + 100);
  At(set, [&] {
    const ComValue on = points_test::Value("BOOL(true)");
    EXPECT_EQ(Peripheral_SetValue(owned, &on), 0);
  });
  worker.RunUntil(set + 300);
  const std::vector<int64_t> ownedAt = ArrivalsOf("", 2);
  ASSERT_EQ(ownedAt.size(), 1u);
  EXPECT_GT(ownedAt[0], set);
  EXPECT_LE(ownedAt[0] - set, kFewCycles);

  // The value a logic block set is repeated ten seconds after it went out.
  worker.RunUntil(ownedAt[0] + int64_t(Hardware_VALUE_REPEAT_MS) + 300);
  const std::vector<int64_t> repeatedAt = ArrivalsOf("", 2);
  ASSERT_EQ(repeatedAt.size(), 2u);
  EXPECT_GE(repeatedAt[1] - repeatedAt[0], int64_t(Hardware_VALUE_REPEAT_MS));
  EXPECT_LE(repeatedAt[1] - repeatedAt[0], int64_t(Hardware_VALUE_REPEAT_MS) + kFewCycles);

  // A value received by the point of an output that follows it reaches the MCU at once, and
  // so does the point's value when the output's owner gives it back.
  const int64_t received = QuietTime(worker.Now() + 100);
  At(received, [&] {
    const ComValue on = points_test::Value("BOOL(true)");
    EXPECT_EQ(VirtualPoint_ReceivedValue(followed->point, &on), VirtualPoint_TAKEN);
  });
  const int64_t released = QuietTime(received + 300);
  At(released, [&] { EXPECT_EQ(Peripheral_ReleaseOwnership(followed, nullptr, &owner), 0); });
  worker.RunUntil(released + 150);  // the releasing task the last of its cycle
  const int64_t again = QuietTime(worker.Now() + 150);
  At(again, [&] {
    const ComValue off = points_test::Value("BOOL(false)");
    EXPECT_EQ(VirtualPoint_ReceivedValue(followed->point, &off), VirtualPoint_TAKEN);
  });
  worker.RunUntil(again + 300);
  std::vector<int64_t> followedAt = ArrivalsOf("", 1);  // its repeats left out
  std::erase_if(followedAt, [&](int64_t at) { return at <= released; });
  ASSERT_EQ(followedAt.size(), 2u);
  EXPECT_LE(followedAt[0] - released, kFewCycles);
  EXPECT_GT(followedAt[1], again);
  EXPECT_LE(followedAt[1] - again, kFewCycles);
}

// An output that follows its point leaves the master asleep until the point takes a new
// value, from a connection's transmit or from a "set" request handled as it arrives; the value
// then reaches the MCU within two cycles. The point bus takes the last turn of a cycle, so no
// pass follows its transmit, and the request is handled by a priority task that runs after the
// master's run.
TEST_F(SleepingBoard, AnOutputThatFollowsItsPointSleepsUntilThePointTakesAValue)
{
  peer_.channels[0] = Pio(kStartWall - 1000, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1", 0,
                          board_test::DigitalSettings());
  McuHasChannels(1);
  SleepingWorker worker;
  Start(worker);
  Peripheral* output = Hardware_GetPeripheral(hw_, 0);
  ASSERT_NE(output->point, nullptr);
  ASSERT_EQ(output->owner, nullptr);
  const std::string target = std::string(hw_->ioDevice->id.text) + ".DO1";
  points_test::TestModel model;
  ASSERT_NE(model.Register(), nullptr);
  VirtualDevice* logic = MakeDevice(kLogic, "Logic", R"([{"name":"O","type":9,"direction":1}])");
  ASSERT_NE(logic, nullptr);
  VirtualPoint* source = PointOf(logic, "O");
  ASSERT_EQ(VirtualDevice_ConnectPoint(logic, "O", target.c_str()), 0);
  ASSERT_EQ(LinkedList_MoveToEnd(&g_StateMachineWorker.tasks, g_VirtualManager->task), 0);
  // What arrives is handled by a priority task after the master's run.
  StateMachineTask* arrival = StateMachineWorker_CreatePrio(nullptr, [](StateMachineTask* self, uint64_t now) {
    if (s_arrival && int64_t(now) >= s_arrivalAt) std::exchange(s_arrival, nullptr)();
    StateMachineWorker_TellNextWork(self, s_arrival ? uint64_t(s_arrivalAt) : UINT64_MAX);
  });
  worker.RunFor(3000);
  peer_.got.clear();
  constexpr int64_t kTwoCycles = 2 * 20 + 1;

  // At a quiet time, the change; then the value at the MCU within two cycles of `since`, and
  // nothing pending: the master sleeps.
  const auto expect = [&](const char* value, const std::function<void()>& change,
                          const std::function<int64_t(int64_t)>& since) {
    SCOPED_TRACE(value);
    const int64_t at = QuietTime(worker.Now() + 100);
    s_arrival = change;
    s_arrivalAt = at;
    StateMachineWorker_TellNextWork(arrival, uint64_t(at));
    worker.RunUntil(at + 400);
    const std::vector<board_test::Got> got = peer_.Seen("");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(points_test::Text(output->value), value);
    EXPECT_GE(int64_t(got[0].at), since(at));
    EXPECT_LE(int64_t(got[0].at) - since(at), kTwoCycles);
    ExpectTold(worker);
    EXPECT_GT(Hardware_NextDue(hw_, uint64_t(worker.Now())), uint64_t(worker.Now()) + 20);
    peer_.got.clear();
  };
  const auto transmitted = [&](int64_t) { return int64_t(source->lastTransmit); };
  for (const char* value : {"BOOL(True)", "BOOL(False)"})
    expect(
        value,
        [&, value] {
          const ComValue v = points_test::Value(value);
          ASSERT_EQ(VirtualPoint_SetValue(source, &v), 0);
        },
        transmitted);
  ASSERT_GE(hw_->ioDevice->pointsUrgency, VirtualDevice_URGENCY_RECEIVED);

  ASSERT_EQ(VirtualDevice_DisconnectPoint(logic, "O", target.c_str()), 0);
  for (const char* value : {"BOOL(True)", "BOOL(False)"})
    expect(
        value, [&, value] { SetPoint(target, value); }, [](int64_t at) { return at; });
  StateMachineWorker_DeleteTask(arrival);
}

}  // namespace
