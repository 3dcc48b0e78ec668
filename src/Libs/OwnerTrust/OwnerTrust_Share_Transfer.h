// Owner key rotation: the signed owner-transfer instruction. Its layout could name a new
// owner, but the device takes it only as a rotation: a Verified owner replaces its own key
// with a new owner-class key for the same uuid. Ownership itself never changes hands this
// way (factory reset on a single-owner device, the enrollment window on a multi-owner one).
//
// OwnerTransfer, 389 + K bytes, integers little-endian:
//    0   1 kind 1               1  16 identifier (signed, not read)   17  16 deviceId
//   33  16 newOwnerId          49  64 newOwnerMail, NUL-padded      113   1 zero
//  114   2 K, 1..1024         116   K key (PublicKeyBlob)           116+K 8 time s (signed, not read)
//  124+K 8 expiresAt s (0 never)                 132+K 1 scheme 1 or 2     133+K 256 signature
// Signed body (146 + K bytes): "VornOwnerXfer1", then bytes 0..131+K (kind through expiresAt).
//
// Results are the share result codes of OwnerTrust_Share.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/uuid.h"

constexpr size_t OwnerTrust_Share_TRANSFER_FIXED = 389;  // the size without the key
constexpr size_t OwnerTrust_Share_TRANSFER_KEY_MAX = 1024;
constexpr size_t OwnerTrust_Share_TRANSFER_BODY_FIXED = 146;  // prefix + bytes 0..131 without the key
constexpr const char* OwnerTrust_Share_TRANSFER_PREFIX = "VornOwnerXfer1";

struct OwnerTransfer {
  uint8_t kind;
  uuid identifier;
  uuid deviceId;
  uuid newOwnerId;
  char newOwnerMail[OwnerTrust_Share_MAIL_SIZE + 1];  // always NUL-terminated
  uint16_t keyLength;
  uint8_t key[OwnerTrust_Share_TRANSFER_KEY_MAX];
  uint64_t time;
  uint64_t expiresAt;
  uint8_t scheme;
  uint8_t signature[OwnerTrust_Share_SIGNATURE_SIZE];
};

// Applies a rotation: 0, else a share result code; nothing changes unless it is applied.
// Checked in order: layout and kind (-1), Verified device (-5), this device (-2), newOwnerId
// and mail present (-1), expiry (-9, -8) and an owner (-12), scheme (-1), K non-zero (-13),
// not the owner's current key (-14), a Verified owner's signature (-12 no usable key, -5 a
// Pending owner's, -4 none), an owner-class key of newOwnerId with its mail (-13), newOwnerId
// an owner (-20), signed by newOwnerId itself (-14); a failed key replacement gives -14, -13
// or -15. On success the pinned signer keys and the share table are dropped.
int OwnerTrust_Share_Transfer(const uint8_t* bytes, size_t length);
// 0; -1 null or under 389 bytes; -2 K over 1024; -3 length is not 389 + K.
int OwnerTrust_Share_ParseTransfer(const uint8_t* bytes, size_t length, OwnerTransfer* out);
// The signed body: its length (146 + K), or -1 for a null argument or a buffer under it.
int OwnerTrust_Share_TransferSignBody(const OwnerTransfer* transfer, uint8_t* out, size_t size);
// The layout: its length (389 + K), or -1 for a null argument, K over 1024 or a short buffer.
int OwnerTrust_Share_SerializeTransfer(const OwnerTransfer* transfer, uint8_t* out, size_t size);
