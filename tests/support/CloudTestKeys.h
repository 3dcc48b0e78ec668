// Key pairs that the cloud tests make in the current device root's key store.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"

namespace cloud_test {

// A key pair of that size and key type in the key store; the DER form of one half goes to
// derFile when one is named.
inline void MakeKeyPair(const char* id, int sizeCode, uint8_t keyType, int form = ComKey_Form_Public,
                        const std::string& derFile = "")
{
  ASSERT_EQ(ComKey_CreateKeyStore(), 0);
  ComPrivateKey* priv = nullptr;
  ASSERT_GE(ComPrivateKey_InitializePtr(nullptr, 0, &priv), 0);
  ASSERT_EQ(ComPrivateKey_Generate(priv, sizeCode, id, keyType), 0);
  ASSERT_EQ(ComPrivateKey_Save(priv), 0);
  ComPublicKey* pub = nullptr;
  ASSERT_GE(ComPublicKey_InitializePtr(nullptr, 0, &pub), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(priv, pub), 0);
  ASSERT_EQ(ComPublicKey_Save(pub), 0);
  if (derFile.empty()) {
    ComPublicKey_DisposePtr(&pub);
    ComPrivateKey_DisposePtr(&priv);
    return;
  }
  std::vector<uint8_t> der(2048);
  size_t length = 0;
  ComKey* key = form == ComKey_Form_Private ? ComPrivateKey_SoftUnlock(priv) : ComPublicKey_GetKey(pub);
  ASSERT_EQ(ComKey_ToBytes(key, form, der.data(), der.size(), &length), 0);
  std::ofstream(derFile, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), static_cast<long>(length));
  ComPublicKey_DisposePtr(&pub);
  ComPrivateKey_DisposePtr(&priv);
}

}  // namespace cloud_test
