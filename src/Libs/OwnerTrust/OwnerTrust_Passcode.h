// The setup code's verifier file and passcode session, as far as the provisioning console
// needs them. Stand-in until the passcode module lands: no verifier is written or loaded and
// no session begins.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t OwnerTrust_Passcode_SALT_MIN = 16;
constexpr uint8_t OwnerTrust_Passcode_SALT_MAX = 32;
constexpr const char* OwnerTrust_Passcode_PATH = "/etc/vorn/certs/commissioning.verifier";

struct OwnerTrustPasscodeVerifier {
  uint8_t version;     // 1
  uint8_t version2;    // equals version
  uint8_t saltLength;  // 16..32
  uint32_t iterations;
  uint8_t w0[32];
  uint8_t L[65];
  uint8_t salt[OwnerTrust_Passcode_SALT_MAX];
};

struct OwnerTrustPasscodeSession {
  int state;
  OwnerTrustPasscodeVerifier verifier;
};

// Stand-in: -8, nothing is written.
int OwnerTrust_Passcode_WriteVerifier(const OwnerTrustPasscodeVerifier* record);
// Stand-in: 0.
int OwnerTrust_Passcode_IsProvisioned();
// Stand-in: -2 (no verifier file), the session wiped; -1 null.
int OwnerTrust_Passcode_BeginSession(OwnerTrustPasscodeSession* session);
// Stand-in: -4 with *outLen 0; -1 null pointers or a negative length.
int OwnerTrust_Passcode_Step(OwnerTrustPasscodeSession* session, const uint8_t* input, int32_t len, uint8_t* out,
                             size_t* outLen);
// Wipes the whole session.
void OwnerTrust_Passcode_EndSession(OwnerTrustPasscodeSession* session);
