// NotificationEngine: the notification definitions of the controller, loaded from the folder
// "notifications", each with three points on the device "Notifications" of the point bus
// (model "notifications"): a trigger input and the last-sent and last-status outputs. Its work
// runs every definition's schedule and trigger; its methods "list", "get", "create", "update"
// and "delete" serve the apps.
//
// The model and the device outlive the engine: a later start takes the model by its type
// name and the device by its id, and finds the points by name. Definitions that share a name
// share their points; when one of them destroys them, every definition that held them
// forgets them and sets them up again on its next pass.
//
// Log tag "NotificationEngine".
#pragma once

#include <jansson.h>

#include <cstdint>
#include <vector>

struct ComMessage;
struct NotificationDefinition;
struct VirtualDevice;
struct VirtualModel;

inline constexpr const char* NotificationEngine_MODEL_TYPE = "notifications";
inline constexpr const char* NotificationEngine_DEVICE_NAME = "Notifications";
// The device id is the uuid whose bytes are the MD5 of this text.
inline constexpr const char* NotificationEngine_DEVICE_SEED = "notifications-device";

struct NotificationEngine {
  std::vector<NotificationDefinition*> definitions;  // load order, then creation order
  VirtualModel* model;                               // "notifications"
  VirtualDevice* device;                             // "Notifications", or none
};

// Creates the folder, loads the definitions and sets up the model, the device and the
// points: 0 (also without a device); -1 no out; -2 out of memory; -3 the folder could not be
// created.
int NotificationEngine_Initialize(NotificationEngine** out);
// Disposes every definition, the list and the engine; the model, device and points stay.
void NotificationEngine_Dispose(NotificationEngine* engine);
// Each definition in order: its points set up again when one is missing and the device
// exists, then its work pass.
void NotificationEngine_Work(NotificationEngine* engine, uint64_t now);
// After a pass, when the next one has work: the earliest scheduled send of an enabled definition
// (wall clock), its trigger's next read; now while one is still to be scheduled or its points are
// to be set up again; UINT64_MAX when nothing is timed (no definition, or the wall clock not
// set: looked at again when the service's rest ends).
uint64_t NotificationEngine_NextDue(const NotificationEngine* engine, uint64_t now);
// Takes or creates a definition's missing points and publishes its status: 0; -1 missing
// argument; -2 no device; -3 an empty point name; -4 trigger, -5 last-sent, -6 last-status
// point not made (the last failure's code).
int NotificationEngine_EnsurePoint(NotificationEngine* engine, NotificationDefinition* definition);
// Destroys the definition's points on the device; every definition forgets them.
void NotificationEngine_RemovePoint(NotificationEngine* engine, NotificationDefinition* definition);
// The methods. The reply is the data of {"code": result, "data": reply}: 0 (also for
// failures told in the reply); -2 no method; -3 unknown method.
int NotificationEngine_HandleMessage(NotificationEngine* engine, ComMessage* message, json_t* body, json_t** reply);
