// MetricsEngine: every metric of the controller. Loads "metrics/*.json" at start, keeps the
// device "Metrics" (model "metrics", a fixed id) with a live and a trigger point per metric,
// runs each metric's work in turn under one read budget per pass, and answers the methods
// "list", "get", "create", "update" and "delete".
//
// Metrics of the same name share their points. Destroying a metric's points (a renaming
// "update", a "delete") makes every metric that held them forget them; each sets its points
// up again on its next pass, so none keeps a destroyed point.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <vector>

#include "Libs/Metrics/MetricsDefinition.h"

struct ComMessage;
struct VirtualDevice;
struct VirtualModel;

inline constexpr const char* MetricsEngine_FOLDER = "metrics";
inline constexpr const char* MetricsEngine_MODEL = "metrics";
inline constexpr const char* MetricsEngine_DEVICE_NAME = "Metrics";
inline constexpr const char* MetricsEngine_DEVICE_HASH_TEXT = "metrics-device";
// Series reads of one pass, shared by all metrics.
inline constexpr int MetricsEngine_READS_PER_PASS = 512;
inline constexpr int MetricsEngine_DEFAULT_HISTORY = 100;
inline constexpr int MetricsEngine_MAX_HISTORY = 10000;

// MetricsEngine_Initialize.
enum MetricsEngine_InitResult : int {
  MetricsEngine_STARTED = 0,
  MetricsEngine_NO_OUT = -1,
  MetricsEngine_NO_MEMORY = -2,
  MetricsEngine_NO_FOLDER = -3,  // "metrics" not created (logged)
};

// MetricsEngine_HandleMessage; a failure of a known method still replies and gives 0.
enum MetricsEngine_MessageResult : int {
  MetricsEngine_HANDLED = 0,
  MetricsEngine_NOT_RUNNING = -1,  // no engine, message or reply slot: no reply
  MetricsEngine_NO_METHOD = -2,
  MetricsEngine_UNKNOWN_METHOD = -3,
};

// MetricsEngine_EnsurePoint.
enum MetricsEngine_PointResult : int {
  MetricsEngine_POINTS_READY = 0,
  MetricsEngine_POINT_MISSING_ARGUMENT = -1,
  MetricsEngine_POINT_NO_DEVICE = -2,
  MetricsEngine_POINT_NO_NAME = -3,
  MetricsEngine_POINT_NO_LIVE = -4,
  MetricsEngine_POINT_NO_TRIGGER = -5,  // also when neither was created
};

struct MetricsEngine {
  std::vector<MetricsDefinition*> definitions;  // load order, then creation order
  VirtualModel* model;                          // "metrics", kept by the point manager
  VirtualDevice* device;                        // "Metrics", or none
  int startIndex;                               // the definition the next pass begins with
};

int MetricsEngine_Initialize(MetricsEngine** out);
// Flushes and disposes every definition and frees the engine; the model and the device stay
// with the point manager (the model no longer calls back into this engine).
void MetricsEngine_Dispose(MetricsEngine* engine);
void MetricsEngine_SyncAll(MetricsEngine* engine);
// One pass with the task clock's now.
void MetricsEngine_Work(MetricsEngine* engine, uint64_t now);
// After a pass, when the next one has work: the earliest poll of an enabled metric (now while
// one has catch-up work left in its budget), its trigger's next read, now while a metric's points
// are to be set up again; UINT64_MAX when nothing is timed (no metric, or the wall clock not
// set: looked at again when the service's rest ends).
uint64_t MetricsEngine_NextDue(const MetricsEngine* engine, uint64_t now);
// A MetricsEngine_MessageResult; *reply gets a new reference.
int MetricsEngine_HandleMessage(MetricsEngine* engine, ComMessage* message, json_t* body, json_t** reply);
// Gives the definition its live and trigger points (an existing point of the name is taken).
int MetricsEngine_EnsurePoint(MetricsEngine* engine, MetricsDefinition* definition);
// Destroys the definition's points; every definition holding them forgets them.
void MetricsEngine_RemovePoint(MetricsEngine* engine, MetricsDefinition* definition);

// Model slots.
int MetricsEngine_DeviceCreate(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
json_t* MetricsEngine_DeviceGet(void* owner);
int MetricsEngine_DeviceDestroy(void* owner, const char* deviceUuid);
