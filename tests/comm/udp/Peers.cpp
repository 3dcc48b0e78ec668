#include "../peers/NetPeers.cpp.inc"
