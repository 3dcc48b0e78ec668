// The Modbus service with its devices on the point bus, driving the libmodbus stand-in daemon:
// master devices against a pymodbus slave (every combine mode read, outputs written with
// function 5 and 6, every change delivered), slave devices against mbpoll, the master
// registry's sharing and limits, devices made and torn down by "type", and the daemon path
// the configuration may pick.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PointBusFixture.h"
#include "ChildProcess.h"
#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/Modbus/ModbusSlaveDevice.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/Settings.h"
#include "NetPeers.h"

namespace {

namespace fs = std::filesystem;
using points_test::Json;
using points_test::Text;
using points_test::Value;

class ModbusBus : public points_test::PointBus {
protected:
  vorn_test::ChildProcess slave_;  // the pymodbus peer
  uint16_t port_ = 0;

  void SetUp() override
  {
    PointBus::SetUp();
    fs::create_directories(root_.device("/tmp"));
    fs::create_directories(root_.device("/usr/bin"));
    fs::create_symlink(vorn_test::BinaryPath("sim/ModbusDaemon"), root_.device("/usr/bin/ModbusDaemon"));
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, ModbusService_Initialize());
    ASSERT_EQ(1, ModbusService_Initialize());
    ASSERT_EQ(0, Service()->start(Service()->context));
  }
  void TearDown() override
  {
    if (Service()) Service()->stop(Service()->context);
    ModbusService_Dispose();
    Services_DisposeGlobal();
    slave_.Stop();
    PointBus::TearDown();
  }

  static ::Service* Service() { return g_ModbusService ? g_ModbusService->service : nullptr; }

  // Turns the worker on the driven clock until done or 20 s of real time passed.
  bool RunUntil(const std::function<bool()>& done, int64_t step = 10)
  {
    return vorn_test::WaitUntil(done, 20000, [&] {
      clock_.advance(step);
      StateMachineWorker_Work(nullptr);
    });
  }
  // One work pass of the service; its result.
  int ServiceWork() { return Service()->work(Service()->context, Now()); }

  void StartPymodbus(const std::string& registers)
  {
    port_ = net_test::FreePort(SOCK_STREAM);
    ASSERT_TRUE(
        slave_.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/hardware/modbus/pymodbus_slave.py",
                      "--tcp", std::to_string(port_), "--regs", registers}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
  }

  VirtualDevice* Create(const char* id, const std::string& data)
  {
    json_t* json = Json(std::string(R"({"name":")") + id + R"(","data":)" + data + "}");
    VirtualDevice* device = nullptr;
    if (VirtualManager_CreateDevice(MBS_TYPE_NAME, json, &device) != 0) device = nullptr;
    json_decref(json);
    return device;
  }
  std::string TcpMaster(int slaveId, const std::string& points) const
  {
    return R"({"type":"master","tcp_host":"127.0.0.1","tcp_port":)" + std::to_string(port_) + R"(,"slave_id":)" +
           std::to_string(slaveId) + R"(,"points":)" + points + "}";
  }

  // What the point bus does to delete a device: the model's destroy slot, then the device.
  static int Delete(VirtualDevice* device)
  {
    VirtualModel* model = device->model;
    if (const int destroyed = model->destroy(model->owner, device->id.text); destroyed != 0) return destroyed;
    return VirtualManager_DestroyDevice(&device, 1);
  }

  static std::string ValueOf(VirtualDevice* device, const char* name)
  {
    VirtualPoint* point = PointOf(device, name);
    return point ? Text(point->value) : "";
  }
};

TEST_F(ModbusBus, MasterReadsEveryCombineMode)
{
  StartPymodbus(R"({"3":{"0":65535,"1":65535,"2":1,"3":2,"4":1,"5":2,"6":65535,"7":65534,"8":65534,"9":65535,
    "10":16712,"11":0,"12":0,"13":16712,"14":1,"17":2,"18":2,"21":1,"22":65535,"23":65535,"24":65535,"25":65535,
    "26":65534,"27":65535,"28":65535,"29":65535,"30":16376,"37":16376,"40":20},
    "4":{"5":77},"1":{"3":1},"2":{"6":1}})");
  const struct {
    const char* name;
    const char* point;  // the point's keys besides name and direction
    const char* expected;
  } cases[] = {
      {"raw16", R"("type":10,"modbus_address":0,"scale":0.1)", "FLOAT(6553.50)"},
      {"raw16s", R"("type":6,"combine":"raw16s","modbus_address":1)", "I16(-1)"},
      {"u32be", R"("type":3,"combine":"uint32_be","registers":[{"address":2},{"address":3}])", "UI32(65538)"},
      {"u32le", R"("type":3,"combine":"uint32_le","registers":[{"address":4},{"address":5}])", "UI32(131073)"},
      {"i32be", R"("type":7,"combine":"int32_be","registers":[{"address":6},{"address":7}])", "I32(-2)"},
      {"i32le", R"("type":7,"combine":"int32_le","registers":[{"address":8},{"address":9}])", "I32(-2)"},
      {"f32be", R"("type":10,"combine":"float32_be","registers":[{"address":10},{"address":11}])", "FLOAT(12.50)"},
      {"f32le", R"("type":10,"combine":"float32_le","registers":[{"address":12},{"address":13}])", "FLOAT(12.50)"},
      {"u64be",
       R"("type":4,"combine":"uint64_be","registers":[{"address":14},{"address":15},{"address":16},{"address":17}])",
       "UI64(281474976710658)"},
      {"u64le",
       R"("type":4,"combine":"uint64_le","registers":[{"address":18},{"address":19},{"address":20},{"address":21}])",
       "UI64(281474976710658)"},
      {"i64be",
       R"("type":8,"combine":"int64_be","registers":[{"address":22},{"address":23},{"address":24},{"address":25}])",
       "I64(-1)"},
      {"i64le",
       R"("type":8,"combine":"int64_le","registers":[{"address":26},{"address":27},{"address":28},{"address":29}])",
       "I64(-2)"},
      {"f64be",
       R"("type":11,"combine":"float64_be","registers":[{"address":30},{"address":31},{"address":32},{"address":33}])",
       "DOUBLE(1.5000)"},
      {"f64le",
       R"("type":11,"combine":"float64_le","registers":[{"address":34},{"address":35},{"address":36},{"address":37}])",
       "DOUBLE(1.5000)"},
      {"scaled", R"("type":10,"modbus_address":40,"scale":0.5,"offset":-3)", "FLOAT(7.00)"},
      {"input", R"("type":2,"modbus_function":4,"modbus_address":5,"poll_interval":200)", "UI16(77)"},
      {"coil", R"("type":9,"modbus_function":1,"modbus_address":3)", "BOOL(True)"},
      {"discrete", R"("type":9,"modbus_function":2,"modbus_address":6)", "BOOL(True)"},
  };
  std::string points = "[";
  for (const auto& c : cases)
    points +=
        std::string(points.size() > 1 ? "," : "") + R"({"name":")" + c.name + R"(","direction":1,)" + c.point + "}";
  points += "]";
  VirtualDevice* device = Create("meter", TcpMaster(1, points));
  ASSERT_NE(nullptr, device);
  ASSERT_NE(nullptr, device->modelData);
  auto* record = static_cast<ModbusMasterDevice*>(device->modelData);
  EXPECT_EQ(int(std::size(cases)), record->pointCount);
  ASSERT_TRUE(RunUntil([&] {
    for (const auto& c : cases)
      if (ValueOf(device, c.name) != c.expected) return false;
    return true;
  })) <<
      [&] {
        std::string s;
        for (const auto& c : cases)
          s += std::string(c.name) + "=" + ValueOf(device, c.name) + " ";
        return s;
      }();
  EXPECT_EQ(1, record->online);
}

TEST_F(ModbusBus, MasterWritesEveryChangeWithFunctionFiveOrSix)
{
  StartPymodbus("{}");
  VirtualDevice* device = Create("actuator", TcpMaster(1, R"([
      {"name":"relay","direction":0,"type":9,"modbus_function":1,"modbus_address":10},
      {"name":"setpoint","direction":0,"type":2,"modbus_address":50},
      {"name":"wide","direction":0,"type":7,"combine":"int32_be","registers":[{"address":60},{"address":61}]},
      {"name":"level","direction":0,"type":10,"modbus_address":70,"scale":0.5,"offset":-3}])"));
  ASSERT_NE(nullptr, device);
  ASSERT_NE(nullptr, device->modelData);
  auto* record = static_cast<ModbusMasterDevice*>(device->modelData);
  ASSERT_TRUE(RunUntil([&] { return ModbusMaster_IsReady(record->master) == 1; }));
  // Nothing is written while the points keep the value they started with.
  EXPECT_EQ(1, ServiceWork());
  const auto write = [&](const char* name, const char* value) {
    const ComValue v = Value(value);
    return VirtualPoint_WriteValue(PointOf(device, name), &v);
  };
  write("relay", "BOOL(true)");
  write("setpoint", "UI16(1234)");
  write("wide", "I32(-2)");
  write("level", "FLOAT(7)");
  EXPECT_EQ(1, ServiceWork());
  for (const char* line : {"write 1 10 1", "write 3 50 1234", "write 3 60 65535", "write 3 61 65534", "write 3 70 20"})
    EXPECT_TRUE(slave_.WaitFor(line, 10000)) << line << "\n" << slave_.Output();
  // A change reaches the slave also when the point's own work took its changed flag first;
  // a value equal to what was last sent writes nothing.
  write("setpoint", "UI16(5)");
  Run(200);
  EXPECT_EQ(1, ServiceWork());
  EXPECT_TRUE(slave_.WaitFor("write 3 50 5", 10000)) << slave_.Output();
  EXPECT_EQ(VirtualPoint_UNCHANGED, write("wide", "I32(-2)"));
  EXPECT_EQ(VirtualPoint_TAKEN, write("relay", "BOOL(false)"));
  EXPECT_EQ(VirtualPoint_TAKEN, write("relay", "BOOL(true)"));  // back before a pass saw it
  EXPECT_EQ(1, ServiceWork());
  write("setpoint", "UI16(6)");
  EXPECT_EQ(1, ServiceWork());
  EXPECT_TRUE(slave_.WaitFor("write 3 50 6", 10000)) << slave_.Output();
  EXPECT_EQ(1u, slave_.Count("write 1 10 1"));
  EXPECT_EQ(1u, slave_.Count("write 3 60 65535"));
}

TEST_F(ModbusBus, MasterWritesAChangeMadeWhileTheDaemonWasDown)
{
  StartPymodbus("{}");
  VirtualDevice* device =
      Create("actuator", TcpMaster(1, R"([{"name":"setpoint","direction":0,"type":2,"modbus_address":50}])"));
  ASSERT_NE(nullptr, device);
  auto* record = static_cast<ModbusMasterDevice*>(device->modelData);
  const ComValue v = Value("UI16(99)");
  VirtualPoint_WriteValue(PointOf(device, "setpoint"), &v);
  EXPECT_EQ(0, ModbusMaster_IsReady(record->master));
  EXPECT_EQ(1, ServiceWork());  // not connected: nothing due, the value taken over
  ASSERT_TRUE(RunUntil([&] { return ModbusMaster_IsReady(record->master) == 1; }));
  EXPECT_EQ(1, ServiceWork());
  EXPECT_TRUE(slave_.WaitFor("write 3 50 99", 10000)) << slave_.Output();
}

TEST_F(ModbusBus, ReadyDaemonRenewsSubscriptionsAndLossGoesOffline)
{
  StartPymodbus(R"({"3":{"0":5}})");
  VirtualDevice* device = Create("meter", TcpMaster(1, R"([{"name":"a","direction":1,"type":2,"poll_interval":100},
      {"name":"b","direction":0,"type":2}])"));
  ASSERT_NE(nullptr, device);
  auto* record = static_cast<ModbusMasterDevice*>(device->modelData);
  ASSERT_TRUE(RunUntil([&] { return ValueOf(device, "a") == "UI16(5)"; }));
  EXPECT_EQ(1, record->online);
  // The daemon dies: the device goes offline; the next daemon knows no subscription until
  // the device renews it, which the value written through "b" shows.
  kill(record->master->daemon.pid, SIGKILL);
  ASSERT_TRUE(RunUntil([&] { return log_.has("Daemon lost"); }));
  EXPECT_TRUE(log_.has("ModbusMaster(127.0.0.1:" + std::to_string(port_) + "): Daemon lost — notifying 1 slave(s)"));
  EXPECT_EQ(0, record->online);
  ASSERT_TRUE(RunUntil([&] { return ModbusMaster_IsReady(record->master) == 1; }, 50));
  const ComValue six = Value("UI16(6)");
  VirtualPoint_WriteValue(PointOf(device, "b"), &six);
  EXPECT_EQ(1, ServiceWork());
  ASSERT_TRUE(RunUntil([&] { return ValueOf(device, "a") == "UI16(6)"; }));
  EXPECT_EQ(1, record->online);
}

TEST_F(ModbusBus, MasterOverRtuOnAPseudoTerminalPair)
{
  // socat joins two pseudo-terminals: pymodbus answers on one, the daemon polls the other.
  const std::string a = root_.work() + "/ttyA", b = root_.work() + "/ttyB";
  vorn_test::ChildProcess socat;
  ASSERT_TRUE(socat.Start({"/usr/bin/socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}));
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return vorn_test::Exists(a) && vorn_test::Exists(b); }, 10000));
  ASSERT_TRUE(
      slave_.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/hardware/modbus/pymodbus_slave.py",
                    "--rtu", b, "--regs", R"({"3":{"4":16712,"5":0}})"}));
  ASSERT_TRUE(slave_.WaitFor("ready", 20000));
  VirtualDevice* device = Create("rtu", R"({"type":"master","port":")" + a + R"(","points":[
      {"name":"t","direction":1,"type":10,"combine":"float32_be","registers":[{"address":4},{"address":5}]},
      {"name":"out","direction":0,"type":2,"modbus_address":9}]})");
  ASSERT_TRUE(device && device->modelData);
  auto* record = static_cast<ModbusMasterDevice*>(device->modelData);
  EXPECT_EQ(0u, std::string(record->master->daemon.socketPath).rfind("/run/vorn/modbus/master_ttyA_", 0))
      << record->master->daemon.socketPath;
  ASSERT_TRUE(RunUntil([&] { return ValueOf(device, "t") == "FLOAT(12.50)"; }, 20));
  const ComValue v = Value("UI16(321)");
  VirtualPoint_WriteValue(PointOf(device, "out"), &v);
  EXPECT_EQ(1, ServiceWork());
  EXPECT_TRUE(slave_.WaitFor("write 3 9 321", 10000)) << slave_.Output();
}

TEST_F(ModbusBus, MastersAreSharedPerBusAndLimited)
{
  port_ = 1502;  // nothing listens: the daemons run, their polls fail
  // Two devices on one serial port with different settings share the first one's master.
  VirtualDevice* a = Create("a", R"({"type":"master","port":"/dev/ttyX0","baud":19200,"parity":"Even"})");
  VirtualDevice* b = Create("b", R"({"type":"master","port":"/dev/ttyX0","baud":9600,"slave_id":2})");
  ASSERT_TRUE(a && a->modelData && b && b->modelData);
  ModbusMaster* master = static_cast<ModbusMasterDevice*>(a->modelData)->master;
  EXPECT_EQ(master, static_cast<ModbusMasterDevice*>(b->modelData)->master);
  EXPECT_EQ(1, g_ModbusMasterRegistry->count);
  EXPECT_EQ(19200, master->daemon.baud);
  EXPECT_EQ('E', master->daemon.parity);
  EXPECT_EQ(master, ModbusMasterRegistry_Find(g_ModbusMasterRegistry, "/dev/ttyX0"));
  // Values, errors and status go to the first device with the slave id.
  VirtualDevice* twin = Create("twin", R"({"type":"master","port":"/dev/ttyX0","slave_id":2})");
  ASSERT_TRUE(twin && twin->modelData);
  EXPECT_EQ(b->modelData, ModbusMaster_FindSlave(master, 2));
  EXPECT_EQ(nullptr, ModbusMaster_FindSlave(master, 9));
  // Eight buses in all; a ninth gets no master and its device is not made.
  for (int i = 1; i < ModbusMasterRegistry_MASTERS; ++i) {
    const std::string id = "bus" + std::to_string(i);
    VirtualDevice* d =
        Create(id.c_str(), R"({"type":"master","tcp_host":"127.0.0.1","tcp_port":)" + std::to_string(20000 + i) + "}");
    ASSERT_TRUE(d && d->modelData) << id;
  }
  EXPECT_EQ(ModbusMasterRegistry_MASTERS, g_ModbusMasterRegistry->count);
  EXPECT_EQ(nullptr, Create("ninth", R"({"type":"master","tcp_host":"127.0.0.1","tcp_port":20100})"));
  EXPECT_TRUE(log_.has("Failed to get/create master for 127.0.0.1"));
  EXPECT_TRUE(log_.has("ModbusMasterDevice_Create: _Initialize failed: -3"));
  // 32 devices on one master; the 33rd is refused.
  for (int i = 3; i < ModbusMaster_SLAVES; ++i) {
    const std::string id = "s" + std::to_string(i);
    ASSERT_NE(nullptr, Create(id.c_str(), R"({"type":"master","port":"/dev/ttyX0"})")) << id;
  }
  EXPECT_EQ(ModbusMaster_SLAVES, master->slaveCount);
  clock_.advance(VLOG_SITE_INTERVAL_MS);  // the create road's lines come once a second
  EXPECT_EQ(nullptr, Create("s33", R"({"type":"master","port":"/dev/ttyX0"})"));
  EXPECT_TRUE(log_.has("ModbusMasterDevice: ModbusMaster_AddSlave failed: -1"));
  EXPECT_TRUE(log_.has("ModbusMasterDevice_Create: _Initialize failed: -4"));
  // Deleting a device detaches it from its master; the master stays.
  ASSERT_EQ(0, Delete(a));
  EXPECT_EQ(ModbusMaster_SLAVES - 1, master->slaveCount);
  EXPECT_EQ(ModbusMasterRegistry_MASTERS, g_ModbusMasterRegistry->count);
}

// Hosts and device paths that share their start and their end: each that fits its field gets
// a bus of its own (master, key, socket, the whole host dialled); a longer one is refused
// rather than cut into another bus.
TEST_F(ModbusBus, LongHostsAndPathsSharingStartAndEndNeverShareABus)
{
  const auto text = [](size_t length, char middle) {
    std::string s(length, 'h');
    s[length / 2] = middle;
    return s;
  };
  const auto tcp = [](const std::string& host, int port) {
    return R"({"type":"master","tcp_host":")" + host + R"(","tcp_port":)" + std::to_string(port) + "}";
  };
  const auto rtu = [](const std::string& path) { return R"({"type":"master","port":"/dev/)" + path + R"("})"; };
  const std::string atMost = text(ModbusDaemon_HOST_MAX, 'a'), atMostToo = text(ModbusDaemon_HOST_MAX, 'b');
  const std::string over = text(ModbusDaemon_HOST_MAX + 7, 'a'), overToo = text(ModbusDaemon_HOST_MAX + 7, 'b');
  const size_t pathRoom = ModbusDaemon_DEVICE_PATH_MAX - std::string("/dev/").size();
  const struct {
    const char* what;
    std::string first, second;
    bool made;
  } cases[] = {
      {"hosts of the longest length", tcp(atMost, 502), tcp(atMostToo, 502), true},
      {"one longest host, two ports", tcp(atMost, 50200), tcp(atMost, 50201), true},
      {"device paths of the longest length", rtu(text(pathRoom, 'a')), rtu(text(pathRoom, 'b')), true},
      {"hosts longer than the field", tcp(over, 502), tcp(overToo, 502), false},
      {"device paths longer than the field", rtu(text(pathRoom + 1, 'a')), rtu(text(pathRoom + 1, 'b')), false},
  };
  int count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualDevice* first = Create((std::string("first ") + c.what).c_str(), c.first);
    VirtualDevice* second = Create((std::string("second ") + c.what).c_str(), c.second);
    if (!c.made) {
      EXPECT_EQ(first, nullptr);
      EXPECT_EQ(second, nullptr);
      EXPECT_EQ(g_ModbusMasterRegistry->count, count);
      continue;
    }
    ASSERT_TRUE(first && first->modelData && second && second->modelData);
    const ModbusMaster* a = static_cast<ModbusMasterDevice*>(first->modelData)->master;
    const ModbusMaster* b = static_cast<ModbusMasterDevice*>(second->modelData)->master;
    count += 2;
    ASSERT_NE(a, b);
    EXPECT_EQ(g_ModbusMasterRegistry->count, count);
    EXPECT_STRNE(a->key, b->key);
    EXPECT_STRNE(a->daemon.name, b->daemon.name);
    EXPECT_STRNE(a->daemon.socketPath, b->daemon.socketPath);
    json_t* data = Json(c.first);
    if (const char* host = json_string_value(json_object_get(data, "tcp_host"))) {
      EXPECT_STREQ(a->daemon.host, host);  // dialled whole
      EXPECT_EQ(std::string(a->key), std::string(host) + ":" + std::to_string(a->port));
    } else {
      EXPECT_STREQ(a->key, json_string_value(json_object_get(data, "port")));
    }
    json_decref(data);
  }
  EXPECT_TRUE(log_.has("ModbusDaemon: refused a host of 70 characters (at most 63)"));
}

// A point-bus "create" carries the sender's device data: a flood of bad ones writes each of
// its lines once a second, not once a message.
TEST_F(ModbusBus, AFloodOfBadCreatesWritesABoundedNumberOfLines)
{
  const struct {
    const char* what;
    std::string data;
    const char* line;
  } cases[] = {
      {"no bus", R"({"type":"master"})", "ModbusMasterDevice_Create: _Initialize failed: -2"},
      {"a host too long", R"({"type":"master","tcp_host":")" + std::string(300, 'h') + R"("})",
       "ModbusDaemon: refused a host of 300 characters (at most 63)"},
      {"a combine mode unknown",
       R"({"type":"master","port":"/dev/ttyX0","points":[{"name":"p","type":3,"registers":[{"address":1,"function":3}],"combine":")" +
           std::string(200, 'c') + R"("}]})",
       "ModbusCombine_Parse: Unknown combine mode"},
      {"no type", R"({"port":"/dev/ttyX0"})", "MBS_Create: missing required 'type' field"},
      {"an unknown type", R"({"type":"ring"})", "MBS_Create: unknown type 'ring'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.advance(VLOG_SITE_INTERVAL_MS);
    log_.clear();
    for (int i = 0; i < 200; ++i) {
      VirtualDevice* device = Create(("flood " + std::to_string(i)).c_str(), c.data);
      if (device) {
        ASSERT_EQ(0, Delete(device));
      }
    }
    EXPECT_EQ(log_.count(c.line), 1);
    EXPECT_LE(log_.all().size(), 10u);  // each site of the road once
  }
}

TEST_F(ModbusBus, DevicesByTypeAndTheServiceLifecycle)
{
  EXPECT_EQ(nullptr, Create("none", R"({"port":"/dev/ttyX0"})"));
  EXPECT_TRUE(log_.has("MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')"));
  EXPECT_EQ(nullptr, Create("odd", R"({"type":"gateway","port":"/dev/ttyX0"})"));
  EXPECT_TRUE(log_.has("MBS_Create: unknown type 'gateway' (expected 'master' or 'slave')"));
  EXPECT_EQ(nullptr, Create("nowhere", R"({"type":"master"})"));
  EXPECT_TRUE(log_.has("ModbusMasterDevice_Create: _Initialize failed: -2"));
  EXPECT_EQ(nullptr, Create("nowhere2", R"({"type":"slave"})"));
  EXPECT_TRUE(log_.has("ModbusSlaveDevice_Create: _Initialize failed: -1"));

  VirtualDevice* master = Create("m", R"({"type":"master","port":"/dev/ttyX0","points":[{"name":"p"}]})");
  VirtualDevice* slave = Create("s", R"({"type":"slave","port":"/dev/ttyX1"})");
  ASSERT_TRUE(master && master->modelData && slave && slave->modelData);
  auto* slaveRecord = static_cast<ModbusSlaveDevice*>(slave->modelData);
  EXPECT_STREQ("/run/vorn/modbus/slave_ttyX1_2d89e9d3.sock", slaveRecord->daemon.socketPath);
  // Default image sizes.
  EXPECT_EQ(0, slaveRecord->daemon.nbBits);
  EXPECT_EQ(0, slaveRecord->daemon.nbInputBits);
  EXPECT_EQ(100, slaveRecord->daemon.nbRegisters);
  EXPECT_EQ(0, slaveRecord->daemon.nbInputRegisters);
  // Stop tears every record and daemon down; start makes them again.
  ASSERT_EQ(0, Service()->stop(Service()->context));
  EXPECT_EQ(nullptr, master->modelData);
  EXPECT_EQ(nullptr, slave->modelData);
  EXPECT_EQ(nullptr, g_ModbusMasterRegistry);
  ASSERT_EQ(0, Service()->start(Service()->context));
  EXPECT_NE(nullptr, master->modelData);
  EXPECT_NE(nullptr, slave->modelData);
  EXPECT_EQ(1, g_ModbusMasterRegistry->count);
  // Deleting tears each down by its type.
  ASSERT_EQ(0, Delete(slave));
  ASSERT_EQ(0, Delete(master));
  EXPECT_EQ(-1, MBS_Destroy(nullptr, "00000000-0000-4000-8000-000000000000"));
  EXPECT_EQ(0, g_ModbusMasterRegistry->masters[0]->slaveCount);
}

TEST_F(ModbusBus, DaemonPathOnlyNamesAProgramInTheProgramFolder)
{
  fs::create_directories(root_.device("/usr/bin/sub"));
  vorn_test::WriteFile(root_.device("/usr/bin/sub/OtherDaemon"), "#!/bin/sh\n");
  chmod(root_.device("/usr/bin/sub/OtherDaemon").c_str(), 0755);
  vorn_test::WriteFile(root_.device("/usr/bin/plain"), "data");
  fs::create_directories(root_.device("/opt"));
  vorn_test::WriteFile(root_.device("/opt/Daemon"), "#!/bin/sh\n");
  chmod(root_.device("/opt/Daemon").c_str(), 0755);
  const struct {
    const char* path;
    int allowed;
  } cases[] = {{"/usr/bin/ModbusDaemon", 1},
               {"/usr/bin/sub/OtherDaemon", 1},
               {"/usr/bin/plain", 0},
               {"/usr/bin/missing", 0},
               {"/usr/bin/sub", 0},
               {"/usr/bin/../../opt/Daemon", 0},
               {"/opt/Daemon", 0},
               {"usr/bin/ModbusDaemon", 0},
               {"/usr/binx/ModbusDaemon", 0},
               {"/usr/bin/", 0},
               {"", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(c.allowed, ModbusService_DaemonPathAllowed(c.path)) << c.path;

  const auto configure = [&](const char* app) {
    json_t* result = Service()->configure(Service()->context, Json(app));
    const std::string text = points_test::Compact(result);
    json_decref(result);
    return text;
  };
  EXPECT_EQ(R"({"daemon_path":"/usr/bin/sub/OtherDaemon"})",
            configure(R"({"daemon_path":"/usr/bin/sub/OtherDaemon"})"));
  // A refused path fails the write ("write_config" answers -1) and stores nothing.
  EXPECT_EQ(nullptr, Service()->configure(Service()->context, Json(R"({"daemon_path":"/opt/Daemon"})")));
  EXPECT_TRUE(log_.has("daemon_path \"/opt/Daemon\" refused"));
  json_t* request = Json(R"({"daemon_path":"/opt/Daemon"})");
  EXPECT_LT(Service_UpdateConfig(Service(), request), 0);
  json_decref(request);
  json_t* stored = Service_GetConfig(Service());
  EXPECT_EQ(std::string::npos, points_test::Compact(stored).find("/opt/Daemon"));
  json_decref(stored);
  EXPECT_EQ(R"({"daemon_path":"/usr/bin/sub/OtherDaemon"})",
            configure(R"({"daemon_path":"/usr/bin/sub/OtherDaemon"})"));
  EXPECT_EQ(R"({"daemon_path":"/usr/bin/ModbusDaemon"})", configure("{}"));

  // The environment names another folder (a lab run's); empty leaves the setting's.
  const struct {
    const char* folder;
    const char* path;
    int allowed;
  } overridden[] = {{"/opt", "/opt/Daemon", 1},           {"/opt/", "/opt/Daemon", 1},
                    {"/opt", "/usr/bin/ModbusDaemon", 0}, {"/opt", "/opt/../usr/bin/ModbusDaemon", 0},
                    {"", "/usr/bin/ModbusDaemon", 1},     {"", "/opt/Daemon", 0}};
  for (const auto& c : overridden) {
    setenv(Settings_MODBUS_PROGRAM_FOLDER_ENV, c.folder, 1);
    EXPECT_EQ(c.allowed, ModbusService_DaemonPathAllowed(c.path)) << c.folder << " " << c.path;
  }
  setenv(Settings_MODBUS_PROGRAM_FOLDER_ENV, "/opt", 1);
  json_t* taken = Service()->configure(Service()->context, Json(R"({"daemon_path":"/opt/Daemon"})"));
  EXPECT_EQ(R"({"daemon_path":"/opt/Daemon"})", points_test::Compact(taken));
  json_decref(taken);
  unsetenv(Settings_MODBUS_PROGRAM_FOLDER_ENV);
  EXPECT_EQ(0, ModbusService_DaemonPathAllowed("/opt/Daemon"));
}

TEST_F(ModbusBus, SlaveDeviceServesMbpoll)
{
  port_ = net_test::FreePort(SOCK_STREAM);
  VirtualDevice* device = Create("image", R"({"type":"slave","tcp_bind":"127.0.0.1","port":"/dev/ttyX9","tcp_port":)" +
                                              std::to_string(port_) + R"j(,"points":[
      {"name":"temp","direction":0,"type":10,"modbus_address":0,"scale":0.1,"value":"FLOAT(21.5)"},
      {"name":"count","direction":0,"type":3,"combine":"uint32_be","registers":[{"address":2},{"address":3}]},
      {"name":"target","direction":1,"type":7,"combine":"int32_be","registers":[{"address":10},{"address":11}]},
      {"name":"flag","direction":1,"type":9,"modbus_function":1,"modbus_address":4}],
      "nb_bits":8})j");
  ASSERT_TRUE(device && device->modelData);
  auto* record = static_cast<ModbusSlaveDevice*>(device->modelData);
  EXPECT_EQ(ModbusDaemon_KIND_TCP_SLAVE, record->daemon.kind);  // "tcp_bind" wins over "port"
  ASSERT_TRUE(RunUntil([&] { return ModbusDaemon_IsReady(&record->daemon) == 1; }));
  ASSERT_TRUE(net_test::WaitForTcp(port_));
  const ComValue count = Value("UI32(65538)");
  VirtualPoint_WriteValue(PointOf(device, "count"), &count);
  const ComValue warmer = Value("FLOAT(22.5)");
  VirtualPoint_WriteValue(PointOf(device, "temp"), &warmer);
  EXPECT_EQ(1, ServiceWork());
  const std::string mbpoll = "mbpoll -m tcp -p " + std::to_string(port_) + " -0 -1 -q ";
  const std::string out = root_.work() + "/mbpoll.txt";
  // Published values reach the image (the first pass after connecting publishes them all).
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        net_test::Run(mbpoll + "-r 0 -c 4 127.0.0.1 > " + out + " 2>&1");
        const std::string text = vorn_test::ReadFile(out);
        return text.find("[0]: \t225") != std::string::npos && text.find("[2]: \t1") != std::string::npos &&
               text.find("[3]: \t2") != std::string::npos;
      },
      20000,
      [&] {
        clock_.advance(10);
        StateMachineWorker_Work(nullptr);
        ServiceWork();
      }))
      << vorn_test::ReadFile(out);
  // A remote write of both registers of the int32 point gives one received value; one of
  // a published point's registers is ignored.
  ASSERT_EQ(0, net_test::Run(mbpoll + "-r 10 127.0.0.1 -- 65535 65534 > " + out + " 2>&1")) << vorn_test::ReadFile(out);
  ASSERT_EQ(0, net_test::Run(mbpoll + "-t 0 -r 4 127.0.0.1 -- 1 > " + out + " 2>&1")) << vorn_test::ReadFile(out);
  ASSERT_EQ(0, net_test::Run(mbpoll + "-r 2 127.0.0.1 -- 7 > " + out + " 2>&1")) << vorn_test::ReadFile(out);
  VirtualPoint* target = PointOf(device, "target");
  VirtualPoint* flag = PointOf(device, "flag");
  ASSERT_TRUE(RunUntil([&] { return Text(target->pending) == "I32(-2)" && Text(flag->pending) == "BOOL(True)"; }))
      << Text(target->pending) << " " << Text(flag->pending);
  EXPECT_EQ("UI32(65538)", ValueOf(device, "count"));
}

TEST_F(ModbusBus, RtuSlaveDeviceServesMbpollOnAPseudoTerminalPair)
{
  // socat joins two pseudo-terminals: the slave daemon answers on one, mbpoll asks on the other.
  const std::string a = root_.work() + "/ttyA", b = root_.work() + "/ttyB";
  vorn_test::ChildProcess socat;
  ASSERT_TRUE(socat.Start({"/usr/bin/socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}));
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return vorn_test::Exists(a) && vorn_test::Exists(b); }, 10000));
  VirtualDevice* device =
      Create("panel", R"({"type":"slave","port":")" + a + R"j(","baud":19200,"parity":"Even","points":[
      {"name":"level","direction":0,"type":2,"modbus_address":1,"value":"UI16(40)"},
      {"name":"mode","direction":1,"type":2,"modbus_address":5}]})j");
  ASSERT_TRUE(device && device->modelData);
  auto* record = static_cast<ModbusSlaveDevice*>(device->modelData);
  EXPECT_EQ(ModbusDaemon_KIND_RTU_SLAVE, record->daemon.kind);
  ASSERT_TRUE(RunUntil([&] { return ModbusDaemon_IsReady(&record->daemon) == 1; }));
  const ComValue level = Value("UI16(41)");
  VirtualPoint_WriteValue(PointOf(device, "level"), &level);
  EXPECT_EQ(1, ServiceWork());
  const std::string mbpoll = "mbpoll -m rtu -b 19200 -P even -a 1 -0 -1 -q -o 2 ";
  const std::string out = root_.work() + "/mbpoll.txt";
  ASSERT_TRUE(vorn_test::WaitUntil(
      [&] {
        net_test::Run(mbpoll + "-r 1 " + b + " > " + out + " 2>&1");
        return vorn_test::ReadFile(out).find("[1]: \t41") != std::string::npos;
      },
      20000,
      [&] {
        clock_.advance(10);
        StateMachineWorker_Work(nullptr);
        ServiceWork();
      }))
      << vorn_test::ReadFile(out);
  // A remote write over the serial line reaches the consumed point.
  ASSERT_EQ(0, net_test::Run(mbpoll + "-r 5 " + b + " -- 3 > " + out + " 2>&1")) << vorn_test::ReadFile(out);
  VirtualPoint* mode = PointOf(device, "mode");
  ASSERT_TRUE(RunUntil([&] { return Text(mode->pending) == "UI16(3)"; })) << Text(mode->pending);
}

}  // namespace
