// ReportEngine: every report of the controller. Loads "reports/*.json" at start, keeps the
// device "Reports" (model "reports", a fixed id) with a trigger and a lastGenerated point per
// report, runs each report's work in turn under one read budget per pass, and answers the methods
// "list", "get", "create", "update" and "delete".
//
// Reports of the same name share their points. Destroying a report's points (a renaming
// "update", a "delete") makes every report that held them forget them; each sets its points
// up again on its next pass, so none keeps a destroyed point.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <vector>

#include "Libs/Report/ReportDefinition.h"

struct ComMessage;
struct VirtualDevice;
struct VirtualModel;

inline constexpr const char* ReportEngine_FOLDER = "reports";
inline constexpr const char* ReportEngine_MODEL = "reports";
inline constexpr const char* ReportEngine_DEVICE_NAME = "Reports";
inline constexpr const char* ReportEngine_DEVICE_HASH_TEXT = "reports-device";
// Series reads of one pass, shared by all reports.
inline constexpr int ReportEngine_READS_PER_PASS = 512;

// ReportEngine_Initialize.
enum ReportEngine_InitResult : int {
  ReportEngine_STARTED = 0,
  ReportEngine_NO_OUT = -1,
  ReportEngine_NO_MEMORY = -2,
  ReportEngine_NO_FOLDER = -3,  // "reports" not created (logged)
};

// ReportEngine_HandleMessage; a failure of a known method still replies and gives 0.
enum ReportEngine_MessageResult : int {
  ReportEngine_HANDLED = 0,
  ReportEngine_NOT_RUNNING = -1,  // no engine, message or reply slot: no reply
  ReportEngine_NO_METHOD = -2,
  ReportEngine_UNKNOWN_METHOD = -3,
};

// ReportEngine_EnsurePoint.
enum ReportEngine_PointResult : int {
  ReportEngine_POINTS_READY = 0,
  ReportEngine_POINT_MISSING_ARGUMENT = -1,
  ReportEngine_POINT_NO_DEVICE = -2,
  ReportEngine_POINT_NO_NAME = -3,
  ReportEngine_POINT_NO_TRIGGER = -4,
  ReportEngine_POINT_NO_LAST_GENERATED = -5,  // also when neither was created
};

struct ReportEngine {
  std::vector<ReportDefinition*> definitions;  // load order, then creation order
  VirtualModel* model;                         // "reports", kept by the point manager
  VirtualDevice* device;                       // "Reports", or none
  int startIndex;                              // the definition the next pass begins with
};

int ReportEngine_Initialize(ReportEngine** out);
// Disposes every definition (outputs in production are dropped) and frees the engine; the model and the device stay
// with the point manager (the model no longer calls back into this engine).
void ReportEngine_Dispose(ReportEngine* engine);
// One pass with the task clock's now.
void ReportEngine_Work(ReportEngine* engine, uint64_t now);
// After a pass, when the next one has work: the earliest run of an enabled report (now while it
// catches up or generates), the end of its period (wall clock), its trigger's next read, the
// next look for the sources of one not set up yet; now while a report's points are to be set up
// again; UINT64_MAX when nothing is timed (no report, or the wall clock not set: looked at again
// when the service's rest ends).
uint64_t ReportEngine_NextDue(const ReportEngine* engine, uint64_t now);
// A ReportEngine_MessageResult; *reply gets a new reference.
int ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* body, json_t** reply);
// Gives the definition its trigger and lastGenerated points (an existing point of the name
// is taken).
int ReportEngine_EnsurePoint(ReportEngine* engine, ReportDefinition* definition);
// Destroys the definition's points; every definition holding them forgets them.
void ReportEngine_RemovePoint(ReportEngine* engine, ReportDefinition* definition);

// Model slots.
int ReportEngine_DeviceCreate(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
json_t* ReportEngine_DeviceGet(void* owner);
int ReportEngine_DeviceDestroy(void* owner, const char* deviceUuid);
