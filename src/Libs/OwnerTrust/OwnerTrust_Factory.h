// The provisioning console: one command line in, one reply line out, for the manufacturing
// steps (device public key, master key id, device certificate, commissioning verifier, one
// SPAKE2+ handshake, the wipe and the security audit). It keeps no connection; nothing in
// this program feeds it lines.
//
// Reply: "OK", "OK <text>" or "ERR <code>" with one of the codes below. Arguments are base64
// text of at most 1024 decoded bytes. Every decoded argument, the verifier record and the
// handshake answers are wiped after use.
#pragma once

#include <cstddef>
#include <cstdint>

enum OwnerTrustFactoryResult : int {
  OwnerTrust_Factory_OK = 0,
  // No line, a line over 2048 characters, or a command that needs an argument got none.
  OwnerTrust_Factory_NO_LINE = -1,
  OwnerTrust_Factory_UNKNOWN = -2,
  // Refused by policy: already provisioned, or the module's reset conditions are not met.
  OwnerTrust_Factory_REFUSED = -3,
  // The argument is not valid base64 or has the wrong length.
  OwnerTrust_Factory_BAD_ARGUMENT = -4,
  OwnerTrust_Factory_FAILED = -5,
};

constexpr size_t OwnerTrust_Factory_LINE_MAX = 2048;
constexpr size_t OwnerTrust_Factory_ARGUMENT_MAX = 1024;
// Decoded "factory.verifier" payload: [u8 second version byte][u8 salt length S][u32 LE
// iterations][32 w0][65 L][S salt], so 103 + S bytes.
constexpr size_t OwnerTrust_Factory_VERIFIER_HEAD = 103;
constexpr size_t OwnerTrust_Factory_VERIFIER_MIN = 119;
constexpr size_t OwnerTrust_Factory_VERIFIER_MAX = 135;
constexpr char OwnerTrust_Factory_AUDIT[] =
    "audit secure_boot=0 secure_boot_release=0 flash_enc=0 flash_enc_mode=HOST flash_enc_release=0";
constexpr const char* OwnerTrust_Factory_VERIFIER_TMP = "/etc/vorn/certs/commissioning.verifier.tmp";

// Runs one command: its code (0 for OK). The reply line is written when reply is given with
// a capacity above 0 (cut to fit).
int OwnerTrust_Factory_Execute(const char* line, char* reply, size_t capacity);
// Clears the wiped flag (start of the program).
void OwnerTrust_Factory_Initialize();
// 1 once an allowed "factory.wipe" ran in this run.
int OwnerTrust_Factory_WipedThisBoot();
