// FactoryReset: the script phase of the factory reset.
//
// An embedded shell script is written to "/tmp/vorn-factory-reset.sh" (RAM: the program
// and its working folder are on the SD card the script formats) and started as a detached
// process of its own session, which outlives the controller. The script stops the
// controller, reformats the SD card and restores the shipped program on it, resets the
// operating system's settings while keeping the device's identity and ownership files, and
// reboots the machine. Messages use the tag "FactoryReset".
//
// Results: 0 started; -1 the script file cannot be created; -2 it cannot be written;
// -3 it cannot be started. The interpreter that runs the script is the setting
// g_Settings.factoryResetShell ("/bin/sh").
#pragma once

constexpr const char* FACTORYRESET_SCRIPT_PATH = "/tmp/vorn-factory-reset.sh";
constexpr int FACTORYRESET_SCRIPT_MODE = 0700;
// Highest descriptor number (exclusive) the launcher closes before starting the shell.
constexpr int FACTORYRESET_MAX_CLOSE_FD = 65536;

// Writes the script (never reusing or following an existing file of that name) and starts
// it detached; returns once the shell has replaced the launcher's grandchild or failed to.
int VornController_FactoryReset_RunScript();
