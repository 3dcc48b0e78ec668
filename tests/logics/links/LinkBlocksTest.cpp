// Link chains a logic builds from its link blocks, against peers of their own: the frame
// peer (link_peer.py) on a pseudo-terminal or on loopback TCP, and UDP inside a network
// namespace the test makes. The chain runs on a driven clock, the peers in real time; the
// test stands as the layer above the top network block by filling its line record.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pty.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../comm/LinkTestSupport.h"
#include "../LogicsFixture.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Logics/Blocks/Global/LinkBlocks.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "LinkPeer.h"
#include "LogCapture.h"
#include "NetPeers.h"
#include "PointBusFixture.h"
#include "ScopedEnv.h"
#include "TestSupport.h"

using link_test::Bytes;
using logics_test::Block;
using logics_test::Document;
using logics_test::Input;
using logics_test::Json;

namespace {

std::string Hex(const Bytes& bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// The network header before a bare message's body: version 1, a sequence 0, one hop.
const Bytes kHeader{0x01, 0x02, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00};

Bytes WithHeader(const Bytes& body)
{
  Bytes all = kHeader;
  all.insert(all.end(), body.begin(), body.end());
  return all;
}

// A clock message ("UTC", a Service message) for ms since 1970, as a link carries it.
Bytes ClockMessage(uint64_t ms)
{
  uint8_t in[32], out[64];
  ComMessage message, built;
  ComMessage_Clear(&message);
  ComMessage_Clear(&built);
  Buffer_Set(&message.body, in, sizeof in);
  Buffer_Set(&built.body, out, sizeof out);
  message.type = ComMessage_Type_Service;
  message.proto = ComMessage_ProtoType_WCOM;
  EXPECT_GT(ComValue_Parse("STRING(UTC)", &message.method), 0);
  Bytes body{wComNetwork_UTC_FORMAT_UINT64};
  for (int i = 7; i >= 0; --i)
    body.push_back(static_cast<uint8_t>(ms >> (8 * i)));
  Buffer_AddBuffer(&message.body, body.data(), static_cast<uint32_t>(body.size()));
  wComNetwork layer;
  wComNetwork_Initialize(&layer);
  EXPECT_EQ(wComNetwork_BuildMessage(&layer, &built, &message), 0);
  return Bytes(built.body.start, built.body.start + built.body.written);
}

// A carrier (block 1), a data link over it (2) and a network layer on the link (3).
std::string Chain(const std::string& carrier)
{
  return Document(carrier + "," +
                  Block(2, 1112, R"("input":[)" + Input("CARRIER_LINE", "Carrier", "Carrier", 1) + "]") + "," +
                  Block(3, 1121, R"("input":[)" + Input("NETWORK_LINE", "Network", "Network", 2) + "]"));
}

class LinkLogic : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  vorn_test::LogCapture log;
  Logic* logic = nullptr;

  void SetUp() override { StateMachineWorker_Initialize(); }
  void TearDown() override
  {
    Logic_Dispose(logic);
    StateMachineWorker_Dispose();
  }

  void Build(const std::string& text)
  {
    json_t* document = Json(text);
    ASSERT_EQ(Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic), Logic_OK);
    json_decref(document);
  }
  template <typename T>
  T* Instance(uint32_t id)
  {
    LogicBlock* block = Logic_GetBlock(logic, id);
    return block ? static_cast<T*>(block->instance) : nullptr;
  }
  NetworkLine* Line(uint32_t id)
  {
    void* address = nullptr;
    EXPECT_EQ(LogicBlock_GetOutput(Logic_GetBlock(logic, id), "NETWORK_LINE", "Network", &address), 1);
    return static_cast<NetworkLine*>(address);
  }
  // The test as the layer above a network block.
  void Attach(uint32_t id, link_test::Upper* upper)
  {
    NetworkLine* line = Line(id);
    line->upperContext = upper;
    line->upperNextMessage = link_test::Upper::Next;
    line->upperMessageReceived = link_test::Upper::Received;
  }
  void Detach(uint32_t id)
  {
    NetworkLine* line = Line(id);
    line->upperContext = nullptr;
    line->upperNextMessage = nullptr;
    line->upperMessageReceived = nullptr;
  }
};

// A device root with a "/dev" folder that sees the machine's device list, by which a serial
// carrier tells terminals.
void SeeMachineDevices(const vorn_test::TempRoot& root)
{
  std::filesystem::create_directories(root.device("/dev"));
  std::filesystem::create_directories(root.device("/proc"));
  std::filesystem::create_symlink("/proc/devices", root.device("/proc/devices"));
}

// Chains over the frame peer, on the driven clock.
class PeerChain : public LinkLogic {
protected:
  vorn_test::ManualClock clock;
  link_test::Upper upper;
  Logics_wComDataLink* link = nullptr;

  // One turn of the logic, then a pass of the worker (the data link's task), step ms later.
  void Turn(int64_t step = 10)
  {
    clock.advance(step);
    const auto now = static_cast<uint64_t>(Platform_MonotonicMS());
    Logic_Work(logic, static_cast<double>(now) / 1000.0, -1);
    StateMachineWorker_Work(&now);
  }
  // Turns 1 ms apart until done holds, waiting up to 20 ms of real time between turns for
  // the carrier to have bytes; false after 5 s of real time. A slow peer moves the driven
  // clock at most 250 ms, far from the link's 6 s alive deadline.
  bool TurnUntil(const std::function<bool()>& done, const std::function<int()>& descriptor)
  {
    const uint64_t until = vorn_test::RealMS() + 5000;
    while (!done()) {
      if (vorn_test::RealMS() >= until) return false;
      if (const int fd = descriptor(); fd >= 0) vorn_test::WaitReadable(fd, 1, 20);
      Turn(1);
    }
    return true;
  }
  // Builds the chain and turns until the link is up and opened its carrier.
  void Start(const std::string& carrier, const std::function<int()>& descriptor)
  {
    Build(Chain(carrier));
    ASSERT_NE(link = Instance<Logics_wComDataLink>(2), nullptr);
    ASSERT_TRUE(TurnUntil([&] { return link->link.open == 1; }, descriptor));
    Turn();
    Attach(3, &upper);
  }

  // A message both ways: the peer sees the header and the body, and the body of the peer's
  // message reaches the layer above.
  void Exchange(vorn_test::LinkPeer& peer, const std::function<int()>& descriptor)
  {
    upper.outgoing.push_back({0xDE, 0xAD});
    Turn();
    std::vector<std::string> before;
    EXPECT_TRUE(peer.Until("frame ff " + Hex(WithHeader({0xDE, 0xAD})), &before)) << ::testing::PrintToString(before);
    peer.Command("data " + Hex(WithHeader({1, 2, 3})));
    ASSERT_TRUE(TurnUntil([&] { return !upper.received.empty(); }, descriptor));
    EXPECT_EQ(upper.received[0], (Bytes{1, 2, 3}));
  }
};

class SerialChain : public PeerChain {
protected:
  vorn_test::ScopedEnv pseudoTerminals{Settings_SERIAL_PSEUDO_TERMINALS_ENV};  // the peer's line is one
  vorn_test::LinkPeer peer;
  Logics_SerialCarrier* carrier = nullptr;

  void SetUp() override
  {
    PeerChain::SetUp();
    pseudoTerminals.set("1");
    const std::string slave = peer.Ready();
    ASSERT_FALSE(slave.empty());
    SeeMachineDevices(root);
    std::filesystem::create_symlink(slave, root.device("/dev/ttyUSB7"));
    Start(Block(1, 1101, R"("constant":{"Port":"/dev/ttyUSB7","Baud":9600})"), [this] { return Fd(); });
    ASSERT_NE(carrier = Instance<Logics_SerialCarrier>(1), nullptr);
  }
  int Fd() { return carrier ? carrier->serial.fd : -1; }
  std::function<int()> Descriptor()
  {
    return [this] { return Fd(); };
  }
};

TEST_F(SerialChain, ExchangesMessagesWithThePeerAndSendsNothingOfItsOwnAboveTheLink)
{
  ASSERT_GE(Fd(), 0);
  Exchange(peer, Descriptor());

  // Without a layer above the top network block, a message from the peer stops there, and
  // the chain sends nothing but its link's keepalives.
  Detach(3);
  Turn();
  peer.Forget();
  const uint32_t frames = link->link.goodFrames;
  peer.Command("data " + Hex(WithHeader({4, 5})));
  ASSERT_TRUE(TurnUntil([&] { return link->link.goodFrames > frames; }, Descriptor()));
  for (int i = 0; i < 25; ++i)
    Turn(100);
  EXPECT_EQ(upper.received.size(), 1u);
  EXPECT_TRUE(peer.WaitFor("frame aa "));
  for (const std::string& line : peer.Reported())
    EXPECT_EQ(line, "frame aa ");

  // A clock message from the peer reaches the top layer, which never sets the clock.
  const int64_t offset = Platform_WallClockMS() - Platform_MonotonicMS();
  const uint32_t before = link->link.goodFrames;
  peer.Command("data " + Hex(ClockMessage(1893456000123ULL)));
  ASSERT_TRUE(TurnUntil([&] { return link->link.goodFrames > before; }, Descriptor()));
  EXPECT_EQ(Platform_WallClockMS() - Platform_MonotonicMS(), offset);
}

// Each gate alone: sending or receiving stops while it is set, the port stays open, and what
// waited goes once the gate opens again.
TEST_F(SerialChain, DisableTXAndDisableRXGateTheLinkWithoutClosingThePort)
{
  const int fd = Fd();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(peer.WaitFor("frame aa "));  // sent on opening
  void** slot = nullptr;
  uint8_t disableTX = 1, disableRX = 0;
  ASSERT_EQ(LogicBlock_GetInput(Logic_GetBlock(logic, 2), "BOOL", "DisableTX", &slot), 1);
  *slot = &disableTX;
  ASSERT_EQ(LogicBlock_GetInput(Logic_GetBlock(logic, 2), "BOOL", "DisableRX", &slot), 1);
  *slot = &disableRX;

  upper.outgoing.push_back({0x77});
  for (int i = 0; i < 30; ++i)
    Turn(100);  // three keepalive windows
  EXPECT_FALSE(peer.WaitFor("frame aa ", 300));
  EXPECT_EQ(upper.outgoing.size(), 1u);
  EXPECT_EQ(Fd(), fd);
  disableTX = 0;
  Turn();
  Turn();
  EXPECT_TRUE(peer.WaitFor("frame ff " + Hex(WithHeader({0x77}))));

  disableRX = 1;
  Turn();
  peer.Command("data " + Hex(WithHeader({0x88})));
  ASSERT_TRUE(vorn_test::WaitReadable(fd, 1, 5000));
  for (int i = 0; i < 20; ++i)
    Turn(100);
  EXPECT_TRUE(upper.received.empty());
  EXPECT_EQ(Fd(), fd);
  disableRX = 0;
  ASSERT_TRUE(TurnUntil([&] { return !upper.received.empty(); }, Descriptor()));
  EXPECT_EQ(upper.received[0], (Bytes{0x88}));
}

// The link's task tells the worker its next timed work: with only network layers above it,
// the link's own times (its keepalive window); with a producer above the top layer, whose
// messages the link cannot foresee, a run every cycle. A gate switched by the logic wakes it.
TEST_F(SerialChain, TheLinksTaskSleepsUntilItsOwnTimesUnlessAProducerIsAbove)
{
  Turn();
  EXPECT_EQ(link->task->resume_ms, 0u) << "a producer above: asked at every pass";
  Detach(3);
  Turn();
  Turn();
  const uint64_t now = static_cast<uint64_t>(Platform_MonotonicMS());
  EXPECT_GT(link->task->resume_ms, now);
  EXPECT_LE(link->task->resume_ms, now + wComLink_WINDOW_MS);

  void** slot = nullptr;
  uint8_t disableTX = 1;
  ASSERT_EQ(LogicBlock_GetInput(Logic_GetBlock(logic, 2), "BOOL", "DisableTX", &slot), 1);
  *slot = &disableTX;
  g_StateMachineWorker.wake_at = 0;
  clock.advance(10);
  Logic_Work(logic, static_cast<double>(Platform_MonotonicMS()) / 1000.0, -1);
  EXPECT_EQ(g_StateMachineWorker.wake_at, static_cast<uint64_t>(Platform_MonotonicMS()));
  EXPECT_EQ(link->link.tx.enabled, 0);
}

TEST_F(PeerChain, TCPCarrierExchangesMessagesWithAPeerOnLoopback)
{
  vorn_test::LinkPeer peer("tcp");
  const std::string port = peer.Ready();
  ASSERT_FALSE(port.empty());
  auto descriptor = [this] {
    auto* carrier = Instance<Logics_TCPCarrier>(1);
    return carrier && carrier->client->socket ? carrier->client->socket->descriptor : -1;
  };
  Start(Block(1, 1102, R"("constant":{"Address":"127.0.0.1","Port":)" + port + "}"), descriptor);
  EXPECT_TRUE(peer.WaitFor("connected"));
  EXPECT_EQ(Instance<Logics_TCPCarrier>(1)->error, 0);
  Exchange(peer, descriptor);
}

// What the carriers put in their line records, and what a chain does with a carrier that
// cannot work.
TEST_F(LinkLogic, CarriersFillTheirLineRecords)
{
  vorn_test::ManualClock clock;
  Build(Document(
      Block(1, 1101, R"("constant":{"Port":"/dev/none","Baud":19200,"Parity":true,"DataBits":7,"StopBits":2})") + "," +
      Block(2, 1102) + "," + Block(3, 1112, R"("input":[)" + Input("CARRIER_LINE", "Carrier", "Carrier", 2) + "]")));
  auto* serial = Instance<Logics_SerialCarrier>(1);
  auto* tcp = Instance<Logics_TCPCarrier>(2);
  ASSERT_NE(serial, nullptr);
  ASSERT_NE(tcp, nullptr);

  const CarrierLine& line = serial->carrier;
  EXPECT_EQ(line.handle, &serial->serial);
  for (const void* operation : {reinterpret_cast<const void*>(line.open), reinterpret_cast<const void*>(line.flushRX),
                                reinterpret_cast<const void*>(line.flushTX), reinterpret_cast<const void*>(line.read),
                                reinterpret_cast<const void*>(line.write), reinterpret_cast<const void*>(line.close),
                                reinterpret_cast<const void*>(line.getBaudRate)})
    EXPECT_NE(operation, nullptr);
  EXPECT_EQ(line.getBaudRate(line.handle), 19200u);
  EXPECT_EQ(serial->serial.parity, 'y');
  EXPECT_EQ(serial->serial.dataBits, 7);
  EXPECT_EQ(serial->serial.stopBits, 2);
  EXPECT_EQ(line.flushRX(line.handle), -1);  // nothing is opened before a link opens it
  EXPECT_EQ(serial->serial.fd, -1);

  // A TCP carrier without an Address still fills its line; the flushes and the speed stay
  // empty, and its link's connect fails in the stack.
  EXPECT_EQ(tcp->error, 0);
  EXPECT_EQ(tcp->carrier.handle, tcp->client);
  EXPECT_NE(tcp->carrier.open, nullptr);
  EXPECT_NE(tcp->carrier.read, nullptr);
  EXPECT_EQ(tcp->carrier.flushRX, nullptr);
  EXPECT_EQ(tcp->carrier.flushTX, nullptr);
  EXPECT_EQ(tcp->carrier.getBaudRate, nullptr);
  auto* link = Instance<Logics_wComDataLink>(3);
  for (int i = 0; i < 5; ++i) {
    clock.advance(10);
    const auto now = static_cast<uint64_t>(Platform_MonotonicMS());
    Logic_Work(logic, now / 1000.0, -1);
    StateMachineWorker_Work(&now);
  }
  EXPECT_EQ(link->up, 1);
  EXPECT_EQ(link->error, 0);
  EXPECT_EQ(link->link.open, 0);
}

// A pseudo-terminal for the test's lifetime; the slave's path names it.
struct PseudoTerminal {
  int master = -1, slave = -1;
  std::string path;
  PseudoTerminal()
  {
    char name[64] = "";
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  ~PseudoTerminal()
  {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

// Serial carriers beside the controller's own lines: the board's, the display bridge's and
// those of the Modbus devices on the point bus (a stand-in model "MBS" keeps their data).
class SerialLines : public points_test::PointBus {
protected:
  points_test::TestModel modbus;
  Logic* logic = nullptr;

  void SetUp() override
  {
    PointBus::SetUp();
    ASSERT_NE(modbus.Register(MBS_TYPE_NAME), nullptr);
  }
  void TearDown() override
  {
    Logic_Dispose(logic);
    PointBus::TearDown();
  }
  static void AddModbusDevice(const char* id, const std::string& data)
  {
    json_t* json = Json(std::string(R"({"id":")") + id + R"(","name":"Meter","data":)" + data + "}");
    VirtualDevice* device = nullptr;
    EXPECT_EQ(VirtualManager_CreateDevice(MBS_TYPE_NAME, json, &device), 0) << data;
    json_decref(json);
  }
  // A logic of one serial carrier on the port: its carrier.
  Logics_SerialCarrier* Carrier(const std::string& port)
  {
    Logic_Dispose(logic);
    logic = nullptr;
    json_t* document = Json(Document(Block(1, 1101, R"("constant":{"Port":")" + port + R"("})")));
    EXPECT_EQ(Logic_Initialize(nullptr, nullptr, document, nullptr, nullptr, &logic), Logic_OK);
    json_decref(document);
    LogicBlock* block = logic ? Logic_GetBlock(logic, 1) : nullptr;
    return block ? static_cast<Logics_SerialCarrier*>(block->instance) : nullptr;
  }
};

// A serial carrier opens only a terminal that none of the controller's lines uses, by
// whatever name, and a pseudo-terminal only under its setting: any other node is refused
// before it is opened.
TEST_F(SerialLines, TheSerialCarrierOpensOnlyATerminalThatTheControllerDoesNotUse)
{
  PseudoTerminal line, board, bridge, master, slave;
  for (const PseudoTerminal* terminal : {&line, &board, &bridge, &master, &slave})
    ASSERT_FALSE(terminal->path.empty());
  SeeMachineDevices(root_);
  const auto link = [&](const std::string& node, const std::string& devicePath) {
    std::filesystem::create_symlink(node, root_.device(devicePath));
  };
  link(line.path, "/dev/ttyUSB7");
  link(board.path, g_Settings.hardwareSerialPath);
  link(board.path, "/dev/ttyBoard");
  link(bridge.path, g_Settings.displayBridgePort);
  link(master.path, "/dev/ttyModbus");
  link(master.path, "/dev/ttyRS485");
  link(slave.path, "/dev/ttySlave");
  link("/dev/null", "/dev/ttyNull");
  vorn_test::WriteFile(root_.device("/dev/ttyFile"), "");
  // An RTU master and slave; a TCP device's "port" names no line it uses.
  AddModbusDevice("eeeeeeee-5555-4555-8555-0000000000b1", R"({"type":"master","port":"/dev/ttyModbus","baud":19200})");
  AddModbusDevice("eeeeeeee-5555-4555-8555-0000000000b2", R"({"type":"slave","port":"/dev/ttySlave"})");
  AddModbusDevice("eeeeeeee-5555-4555-8555-0000000000b3",
                  R"({"type":"master","tcp_host":"127.0.0.1","port":"/dev/ttyUSB7"})");
  AddModbusDevice("eeeeeeee-5555-4555-8555-0000000000b4",
                  R"({"type":"slave","tcp_bind":"127.0.0.1","port":"/dev/ttyUSB7"})");

  vorn_test::ScopedEnv pseudoTerminals(Settings_SERIAL_PSEUDO_TERMINALS_ENV);
  struct Row {
    std::string port;
    std::string node;  // watched for opens; empty: not watched (others open it)
    bool pseudoTerminals;
    bool opens;
  } rows[] = {
      {"/dev/ttyUSB7", line.path, true, true},
      {"/dev/ttyUSB7", line.path, false, false},  // a pseudo-terminal without the setting
      {g_Settings.hardwareSerialPath, board.path, true, false},
      {"/dev/ttyBoard", board.path, true, false},  // the board's device under another name
      {g_Settings.displayBridgePort, bridge.path, true, false},
      {"/dev/ttyModbus", master.path, true, false},
      {"/dev/ttyRS485", master.path, true, false},  // a Modbus master's line under another name
      {"/dev/ttySlave", slave.path, true, false},
      {"/dev/ttyNull", "", true, false},  // a character device, no terminal
      {"/dev/ttyFile", root_.device("/dev/ttyFile"), true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port + (row.pseudoTerminals ? " with pseudo-terminals" : " without pseudo-terminals"));
    if (row.pseudoTerminals)
      pseudoTerminals.set("1");
    else
      pseudoTerminals.clear();
    clock_.advance(61000);  // past the pace of the refusal line
    log_.clear();
    Logics_SerialCarrier* carrier = Carrier(row.port);
    ASSERT_NE(carrier, nullptr);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    if (!row.node.empty()) {
      ASSERT_GE(inotify_add_watch(watch, row.node.c_str(), IN_OPEN), 0);
    }
    const CarrierLine& opened = carrier->carrier;
    EXPECT_EQ(opened.open(opened.handle), row.opens ? CARRIER_CONNECT_READY : CARRIER_CONNECT_FAILED);
    EXPECT_EQ(carrier->serial.fd >= 0, row.opens);
    char events[4096];
    if (!row.node.empty()) {
      EXPECT_EQ(read(watch, events, sizeof events) > 0, row.opens);
    }
    close(watch);
    EXPECT_EQ(log_.has("SerialCarrier: \"" + row.port + "\" is not a terminal a logic may open"), !row.opens);
    EXPECT_FALSE(log_.has("no device list"));
  }

  // Without the device list no node counts as a terminal: the carrier fails closed and says why.
  std::filesystem::remove(root_.device("/proc/devices"));
  pseudoTerminals.set("1");
  clock_.advance(61000);
  log_.clear();
  Logics_SerialCarrier* carrier = Carrier("/dev/ttyUSB7");
  ASSERT_NE(carrier, nullptr);
  EXPECT_EQ(carrier->carrier.open(carrier->carrier.handle), CARRIER_CONNECT_FAILED);
  EXPECT_EQ(carrier->serial.fd, -1);
  EXPECT_TRUE(
      log_.has("SerialCarrier: \"/dev/ttyUSB7\" is not a terminal a logic may open - no device list "
               "/proc/devices to tell terminals"));
}

// Layers see their neighbours whatever the order of the blocks; an unconnected data link
// makes no task, and a layer without a block above keeps an empty upper side.
TEST_F(LinkLogic, WiringReachesEveryLayerAndNothingMore)
{
  vorn_test::ManualClock clock;
  // Top first: network 1 on network 2 on data link 3 over carrier 4; data link 5 unwired.
  Build(Document(Block(1, 1121, R"("input":[)" + Input("NETWORK_LINE", "Network", "Network", 2) + "]") + "," +
                 Block(2, 1121, R"("input":[)" + Input("NETWORK_LINE", "Network", "Network", 3) + "]") + "," +
                 Block(3, 1112, R"("input":[)" + Input("CARRIER_LINE", "Carrier", "Carrier", 4) + "]") + "," +
                 Block(4, 1102, R"("constant":{"Address":"127.0.0.1","Port":1})") + "," + Block(5, 1112)));
  const size_t tasks = g_StateMachineWorker.prio_tasks.count;
  for (int i = 0; i < 3; ++i)
    Logic_Work(logic, 1.0 + i, -1);

  auto* top = Instance<Logics_wComNetwork>(1);
  auto* middle = Instance<Logics_wComNetwork>(2);
  auto* link = Instance<Logics_wComDataLink>(3);
  auto* idle = Instance<Logics_wComDataLink>(5);
  EXPECT_EQ(g_StateMachineWorker.prio_tasks.count, tasks + 1);
  EXPECT_EQ(idle->task, nullptr);
  EXPECT_EQ(idle->network.lowerContext, nullptr);
  EXPECT_EQ(idle->error, 0);

  EXPECT_EQ(link->network.upperContext, middle->layer);
  EXPECT_EQ(link->link.upper.user, middle->layer);
  EXPECT_EQ(link->link.upper.next_message, wComNetwork_NextMessage);
  EXPECT_EQ(middle->layer->lower.lower, &link->link);
  EXPECT_EQ(middle->network.upperContext, top->layer);
  EXPECT_EQ(middle->network.upperExtra, nullptr);
  EXPECT_EQ(top->layer->lower.lower, middle->layer);
  const wCom_UpperSlots empty{};
  EXPECT_EQ(top->layer->upper.user, empty.user);
  EXPECT_EQ(top->layer->upper.next_message, nullptr);
  EXPECT_EQ(top->layer->upper.message_received, nullptr);

  // Each layer takes its header off what the line below carries.
  ComMessage message;
  ComMessage_Clear(&message);
  const auto header = static_cast<int>(wComNetwork_GetHeaderSize(&message));
  const int belowTop = middle->network.lowerGetMaxSize(middle->network.lowerContext, &message);
  const int atTop = top->network.lowerGetMaxSize(top->network.lowerContext, &message);
  EXPECT_EQ(belowTop, ComMessage_MAX_SIZE - header);
  EXPECT_EQ(atTop, belowTop - header);
}

// UDP lines inside a network namespace of the test's own, on the real clock.
class UDPLink : public LinkLogic {
protected:
  void SetUp() override
  {
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace can be made here (needs root)";
    ASSERT_EQ(0, net_test::Run("ip link set lo up && ip link set lo multicast on && "
                               "ip route add 224.0.0.0/4 dev lo && ip route add default dev lo"));
    LinkLogic::SetUp();
  }
  bool Pump(const std::function<bool()>& done)
  {
    return vorn_test::WaitUntil(done, 5000, [this] {
      Logic_Work(logic, Platform_MonotonicMS() / 1000.0, -1);
      StateMachineWorker_Work(nullptr);
    });
  }
};

TEST_F(UDPLink, MulticastChainsOnTheDefaultPortReachEachOther)
{
  const std::string group = R"("constant":{"GroupIP":"239.1.2.3"})";
  Build(Document(Block(1, 1114, group) + "," +
                 Block(2, 1121, R"("input":[)" + Input("NETWORK_LINE", "Network", "Network", 1) + "]") + "," +
                 Block(3, 1114, group) + "," +
                 Block(4, 1121, R"("input":[)" + Input("NETWORK_LINE", "Network", "Network", 3) + "]")));
  auto* a = Instance<Logics_UDPDataLink>(1);
  ASSERT_EQ(a->error, 0);
  EXPECT_EQ(a->multicast, 1);
  EXPECT_EQ(a->link->port, Logics_UDPDataLink_DEFAULT_PORT);
  link_test::Upper upperA, upperB;
  Attach(2, &upperA);
  Attach(4, &upperB);
  upperA.outgoing.push_back({'h', 'i'});
  ASSERT_TRUE(Pump([&] { return !upperB.received.empty(); }));
  EXPECT_EQ(upperB.received[0], (Bytes{'h', 'i'}));
}

TEST_F(UDPLink, BroadcastWithoutAGroupAndAGroupThatIsNoAddress)
{
  Build(Document(Block(1, 1114, R"("constant":{"Port":112537})") + "," +
                 Block(2, 1121, R"("input":[)" + Input("NETWORK_LINE", "Network", "Network", 1) + "]") + "," +
                 Block(3, 1114, R"("constant":{"GroupIP":"lobby"})")));
  auto* broadcast = Instance<Logics_UDPDataLink>(1);
  ASSERT_EQ(broadcast->error, 0);
  EXPECT_EQ(broadcast->multicast, 0);
  EXPECT_EQ(broadcast->link->port, 112537 % 65536);
  link_test::Upper upper;
  Attach(2, &upper);
  upper.outgoing.push_back({'a', 'l', 'l'});
  ASSERT_TRUE(Pump([&] { return !upper.received.empty(); }));  // a broadcast link hears itself
  EXPECT_EQ(upper.received[0], (Bytes{'a', 'l', 'l'}));

  auto* failed = Instance<Logics_UDPDataLink>(3);
  ASSERT_NE(failed, nullptr);  // the block stays in its logic
  EXPECT_EQ(failed->error, 1);
  EXPECT_EQ(failed->link, nullptr);
  EXPECT_TRUE(log.has("LogicsUDPDataLink: Failed to initialize UDPMulticast client! Errorcode: -2"));
  Logic_Work(logic, 1.0, -1);
  EXPECT_EQ(failed->network.lowerContext, nullptr);
}

}  // namespace
