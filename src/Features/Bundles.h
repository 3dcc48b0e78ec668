// Bundles: the bundle module (not disposed by the controller). Only its existence is kept yet: created once, freed by Dispose.
#pragma once

// 1 when it exists already; 0 created; -1 out of memory.
int Bundles_Initialize();
