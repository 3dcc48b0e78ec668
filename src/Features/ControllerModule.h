// ControllerEnroll: the enrollment window's connection to the controller.
//
// Stand-in until controller enrollment is built: no setup code, display or enrollment
// channel; status LED 0 blinks while the window is open.
#pragma once

#include <cstdint>

// Installs the window listener: 0.
int ControllerEnroll_Initialize();
void ControllerEnroll_Work(uint64_t now);
// Marks a factory reset as running, so that enrollment is no longer offered.
void ControllerEnroll_SetResetInProgress();
// 1 after ControllerEnroll_SetResetInProgress until ControllerEnroll_Dispose.
int ControllerEnroll_ResetInProgress();
// Removes the listener.
void ControllerEnroll_Dispose();
