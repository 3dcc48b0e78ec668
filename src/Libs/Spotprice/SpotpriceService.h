// SpotpriceService: the service "Spotprice", off by default. While it runs it is a user of
// the price store and publishes the store's figures as eleven points of the device
// "Spotprice" (model "spotprice", a fixed id hashed from "spotprice-device"), every 30 s.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Services/Service.h"

struct VirtualModel;
struct VirtualDevice;
struct VirtualPoint;

inline constexpr const char* SpotpriceService_UUID = "562a23a1-c255-4bc3-9736-7579831030db";
inline constexpr const char* SpotpriceService_MODEL = "spotprice";
inline constexpr const char* SpotpriceService_DEVICE_HASH = "spotprice-device";
inline constexpr uint64_t SpotpriceService_PUSH_MS = 30000;
inline constexpr int SpotpriceService_POINTS = 11;
// Figures beyond this (the empty-window markers) or not finite are never published.
inline constexpr double SpotpriceService_LIMIT = 9000000.0;

struct SpotpriceService {
  Service* service;  // first field, as for every service module
  VirtualModel* model;
  VirtualDevice* device;
  uint64_t nextPush;                              // monotonic ms
  VirtualPoint* points[SpotpriceService_POINTS];  // "now" ... "area", as published
};

extern SpotpriceService* g_SpotpriceService;

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed (logged).
int SpotpriceService_Initialize();
// Stops, unregisters the service and frees the record.
void SpotpriceService_Dispose();

// Joins the store and sets up the device: 0; -1 no record; -2 the store could not be joined.
int SpotpriceService_Start(void* context);
// Leaves the store and forgets the device (it stays on the point bus): 0; -1 no record.
int SpotpriceService_Stop(void* context);
// Publishes the store's figures every 30 s; 0.
int SpotpriceService_Work(void* context, uint64_t now);
// The next push (the work's due time).
uint64_t SpotpriceService_Due(void* context, uint64_t now);

// Model handlers.
int SpotpriceService_DeviceCreate(VirtualModel* model, void* service, json_t* data, VirtualDevice* device);
json_t* SpotpriceService_DeviceGet(void* service);
int SpotpriceService_DeviceDestroy(void* service, const char* deviceUuid);
