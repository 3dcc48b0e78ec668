// Device attestation, as far as the ownership layer needs it before attestation is built:
// the start-up step and the device's signer. Stand-in: no certificate is loaded; the device
// id comes from the core record and the device key is its key store pair (key type 1).
#pragma once

#include <cstdint>

#include "Libs/Communication/ComKey.h"

// Loads and checks the attestation certificate: 0 (the stand-in checks nothing).
int OwnerTrust_Attest_Initialize();
// Drops the device key.
void OwnerTrust_Attest_Dispose();
// 0 with the device's private key (owned here, loaded on first use) and/or its 16-byte id;
// -1 both outputs null; -7 unavailable or locked.
int OwnerTrust_Attest_GetDeviceSigner(ComKey** key, uint8_t* id);
// 0 with the device's public key record as a PublicKeyBlob in out and its length in
// *capacity; -1 bad arguments; -3 does not fit; -7 unavailable. The stand-in has no device
// key: -7, logged.
int OwnerTrust_Attest_GetDevicePublicKey(uint8_t* out, int* capacity);
// Stores a master-signed device certificate: 0; -1 length outside 1..1024; -7 not initialised
// or no key; -3..-6 refused; -9 file error. The stand-in has no device key: -7.
int OwnerTrust_Attest_StoreCert(const uint8_t* bytes, int length);
