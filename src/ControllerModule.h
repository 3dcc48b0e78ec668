// ControllerModule: this controller's device-type module for the ownership layer: the build
// device type, permissive admission, several owners, a window opened by the button (never
// always open), opening and factory reset always allowed, and a module state of one byte.
// Registration lines go to standard output.
#pragma once

// Registers the module and its persistence: 0; -1 the build constant is not a uuid; -2
// registration refused; -3 persistence refused.
int ControllerModule_Register();
// 1 once the module's state has been restored.
int ControllerModule_IsRestored();
