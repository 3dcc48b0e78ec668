// Logics: the logic engine. It owns every running logic application: an application is a
// point-bus device of the model "LOGIC" whose "data" is its logic document, built when the
// point bus creates the device and disposed when its destroy handler is called. The engine
// keeps the folder of the block storage files and a component session "Logics" for app
// requests (only when the core has its session).
//
// The model outlives the engine; the engine is its owner context while it exists and takes
// over a model registered before, so a new engine after a disposed one serves it again.
// With no engine the create handler refuses (-1) and the destroy handler finds nothing (1).
// The model is the engine's only: the point bus refuses users' "create", "set" of "data",
// "commit" and "delete" on it, so logic comes from bundles alone.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/wString.h"
#include "core/ComponentSession.h"

struct ComMessage;
struct Logic;
struct StateMachineTask;
struct VirtualDevice;
struct VirtualModel;
struct wComSession;

inline constexpr const char* Logics_MODEL = "LOGIC";
inline constexpr const char* Logics_MODEL_KIND = "process";
inline constexpr const char* Logics_MODEL_NAME = "Logic application";
inline constexpr int Logics_MODEL_VERSION = 6;
inline constexpr const char* Logics_TASK_NAME = "Logics";
inline constexpr const char* Logics_SESSION_IDENTITY = "STRING(Logics)";
inline constexpr const char* Logics_SESSION_TYPE = "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff";
inline constexpr const char* Logics_COMMIT = "Commit";
inline constexpr int Logics_COMMIT_VERSION = 1;

struct Logics {
  wString storageFolder;     // "storage"
  ComponentSession session;  // not open without a core session
  StateMachineTask* task;    // "Logics", idle
  LinkedList applications;   // Logic, in build order
};

// Logics_Initialize results.
enum {
  Logics_OK = 0,
  Logics_NO_MEMORY = -1,
  Logics_NO_FOLDER = -4,
  Logics_NO_SESSION = -5,  // logged
  Logics_NO_TASK = -6,
};
int Logics_Initialize(Logics** out);
// Deletes the task, disposes every application, withdraws the session, leaves the model
// without owner and frees the engine.
void Logics_Dispose(Logics* engine);

// Builds a top-level logic for the device: 0 and the logic (appended); -1 it failed.
int Logics_LoadApplication(Logics* engine, VirtualDevice* device, json_t* document, Logic** out);
// The application of that uuid text, or none.
Logic* Logics_GetApplication(Logics* engine, const char* uuidText);
// Takes the logic out of the list without disposing it.
void Logics_RemoveApplication(Logics* engine, Logic* logic);

// The model's slots. Create: 0, or -1 (no engine, or the build failed). Get: {"version":6}.
// Destroy: 0 disposed the application built for that device; 1 none (or no engine).
int Logics_CreateHandle(VirtualModel* model, void* engine, json_t* data, VirtualDevice* device);
json_t* Logics_GetHandle(void* engine);
int Logics_DestroyHandle(void* engine, const char* deviceId);

// The session's requests, from senders the gate admits at scope 0 (-403 else): "Commit"
// answers one of its four codes with a text; any other method -1 "Unknown method".
enum {
  Logics_COMMIT_BAD_VERSION = -1,
  Logics_COMMIT_NO_UUID = -2,
  Logics_COMMIT_NO_APP = -3,
  Logics_COMMIT_FAILED = -4,
};
int Logics_JSONMessageReceived(void* engine, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
