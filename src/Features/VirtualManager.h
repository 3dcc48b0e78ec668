// VirtualManager: the point bus. Only its existence is kept yet: created once, forgotten by Dispose.
#pragma once

// 1 when it exists already; 0 created (-1, out of memory, once it holds state).
int VirtualManager_Initialize();
// Forgets it; nothing when it does not exist.
void VirtualManager_Dispose();
