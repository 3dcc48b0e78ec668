// Device attestation, as far as the ownership layer needs it before attestation is built:
// the start-up step and the device's signer. Stand-in: no certificate is loaded and the
// device key is not offered; the device id comes from the core record.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComKey.h"

// Loads and checks the attestation certificate: 0 (the stand-in checks nothing).
int OwnerTrust_Attest_Initialize();
// 0 with the device's private key (owned here) and/or its 16-byte id; -1 both outputs null;
// -7 unavailable. The stand-in gives the id and answers -7 when the key is asked for.
int OwnerTrust_Attest_GetDeviceSigner(ComKey** key, uint8_t* id);
// 0 with the device's public key record as a PublicKeyBlob in out and its length in
// *capacity; -1 bad arguments; -3 does not fit; -7 unavailable. The stand-in has no device
// key: -7, logged.
int OwnerTrust_Attest_GetDevicePublicKey(uint8_t* out, int* capacity);
// Stores a master-signed device certificate: 0; -1 length outside 1..1024; -7 not initialised
// or no key; -3..-6 refused; -9 file error. The stand-in has no device key: -7.
int OwnerTrust_Attest_StoreCert(const uint8_t* bytes, int length);
