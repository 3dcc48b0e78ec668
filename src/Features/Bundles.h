// Bundles: the bundle module. Only its existence is kept yet: created once and never disposed.
#pragma once

// 1 when it exists already; 0 created (-1, out of memory, once it holds state).
int Bundles_Initialize();
