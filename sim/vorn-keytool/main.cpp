// vorn-keytool: test master keys for the local run, the tests and the stand-in key server.
//
// The controller trusts one master public key, read from a key file (by default
// "/etc/vorn/master.public" under the device root). A real maker's key is never part of
// these sources: this tool makes a test master pair and signs public key records with it.
//
//   vorn-keytool master <private.der> <master.public> [id] [mail]
//       a new 2048-bit pair: the private key as PKCS#1 DER (mode 0600) and the
//       self-signed version 3 PublicKeyBlob of the master id (random when not given)
//   vorn-keytool sign <private.der> <master.public> <in.public> <out.public> [time ms]
//       signs a PublicKeyBlob with the master key (signer id = master id)
//   vorn-keytool verify <master.public> <in.public>
//       exit 0 when the record is signed by the master and not self-signed
//   vorn-keytool show <in.public>
//       prints the record's facts
//   vorn-keytool export <keys folder> <out.der | out.pem>
//       the private key of a vorn-app keys folder (its "id" and key store) as PKCS#1, in PEM
//       when the name ends in ".pem", else DER (mode 0600), for the Python owner tools
//   vorn-keytool bundle <private.der> <master.public> <folder> <out.bundle> [options]
//       a signed bundle archive of the folder's files (see Bundle.cpp for the options that
//       make the failing variants)
#include "../SimOptions.h"
#include "KeyTool.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Settings.h"
#include "Libs/wString.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace keytool;

int Master(int argc, char** argv)
{
  if (argc < 4) return Fail("usage: master <private.der> <master.public> [id] [mail]");
  ComKey key{};
  if (ComKey_Initialize(&key) != 0 || ComKey_Generate(&key, ComKey_Size_2048) != 0)
    return Fail("key generation failed");
  uint8_t der[2048];
  size_t derLength = 0;
  if (ComKey_ToBytes(&key, ComKey_Form_Private, der, sizeof der, &derLength) != 0 ||
      !WriteAll(argv[2], der, derLength, 0600))
    return Fail("cannot write the private key");

  ComPublicKey record{};
  ComPublicKey_Initialize(&record, nullptr, 0);
  if (argc > 4) {
    if (uuid_Parse(&record.id, argv[4]) != 0) return Fail("bad id");
  } else {
    uuid_Generate(&record.id);
  }
  if (ComPublicKey_SetMail(&record, argc > 5 ? argv[5] : "") != 0) return Fail("mail over 64 characters");
  if (!FillPublicRecord(&key, ComKey_Size_2048, &record)) return Fail("cannot export the public key");
  if (ComPublicKey_Sign(&record, 0, record.id.bytes, &key) != 0 || !SaveRecord(argv[3], &record))
    return Fail("cannot write the master record");
  std::printf("%s\n", record.id.text);
  ComPublicKey_Dispose(&record);
  ComKey_Dispose(&key);
  return 0;
}

int Sign(int argc, char** argv)
{
  if (argc < 6) return Fail("usage: sign <private.der> <master.public> <in.public> <out.public> [time ms]");
  ComKey key{};
  ComPublicKey master{}, record{};
  if (!LoadPrivate(argv[2], &key)) return Fail("cannot read the private key");
  if (!LoadRecord(argv[3], &master)) return Fail("cannot read the master record");
  if (!LoadRecord(argv[4], &record)) return Fail("cannot read the record to sign");
  const uint64_t time = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 0;
  if (ComPublicKey_Sign(&record, time, master.id.bytes, &key) != 0 || !SaveRecord(argv[5], &record))
    return Fail("signing failed");
  ComPublicKey_Dispose(&record);
  ComPublicKey_Dispose(&master);
  ComKey_Dispose(&key);
  return 0;
}

int Verify(int argc, char** argv)
{
  if (argc < 4) return Fail("usage: verify <master.public> <in.public>");
  ComPublicKey master{}, record{};
  if (!LoadRecord(argv[2], &master) || !LoadRecord(argv[3], &record)) return Fail("cannot read the records");
  const int rc = ComPublicKey_Verify(&record, master.key);
  const bool chained = rc == 0 && !record.isSelfSigned;
  std::printf("%s\n", chained ? "master-signed" : "not master-signed");
  ComPublicKey_Dispose(&record);
  ComPublicKey_Dispose(&master);
  return chained ? 0 : 2;
}

int Show(int argc, char** argv)
{
  if (argc < 3) return Fail("usage: show <in.public>");
  ComPublicKey record{};
  if (!LoadRecord(argv[2], &record)) return Fail("not a public key record");
  std::printf("id %s\nversion %u\nmail %s\nkey type %u\nkey bits %d\ntime %" PRIu64 "\n", record.id.text,
              record.version, record.mail, record.keyType, ComKey_Size_Value(record.keySize), record.time);
  if (record.isSigned)
    std::printf("signer %s%s\n", record.signerId.text, record.isSelfSigned ? " (self)" : "");
  else
    std::printf("unsigned\n");
  ComPublicKey_Dispose(&record);
  return 0;
}

int Export(int argc, char** argv)
{
  if (argc != 4) return Fail("usage: export <keys folder> <out.der | out.pem>");
  const std::string folder = argv[2], out = argv[3];
  std::ifstream idFile(folder + "/id");
  std::string id;
  if (!(idFile >> id)) return Fail("the keys folder has no id");
  setenv(Settings_ROOT_ENV, (folder + "/root").c_str(), 1);
  ComPrivateKey* record = nullptr;
  if (ComPrivateKey_InitializePtr(id.c_str(), 0, &record) != 1) {
    ComPrivateKey_DisposePtr(&record);
    return Fail("the keys folder holds no private key");
  }
  ComKey* key = ComPrivateKey_SoftUnlock(record);
  uint8_t der[2048];
  size_t length = 0;
  const bool exported = key && ComKey_ToBytes(key, ComKey_Form_Private, der, sizeof der, &length) == 0;
  ComPrivateKey_DisposePtr(&record);
  if (!exported) return Fail("cannot unlock the private key");
  std::string written(reinterpret_cast<const char*>(der), length);
  if (out.size() > 4 && out.compare(out.size() - 4, 4, ".pem") == 0) {
    std::string text(size_t(base64_length(int(length))) + 1, '\0');
    text.resize(size_t(base64_encode_s(der, int(length), text.data(), int(text.size()))));
    written = "-----BEGIN RSA PRIVATE KEY-----\n";
    for (size_t at = 0; at < text.size(); at += 64)
      written += text.substr(at, 64) + "\n";
    written += "-----END RSA PRIVATE KEY-----\n";
  }
  if (!WriteAll(out.c_str(), reinterpret_cast<const uint8_t*>(written.data()), written.size(), 0600))
    return Fail("cannot write the key");
  return 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: vorn-keytool master <private.der> <master.public> [id] [mail]\n"
    "       vorn-keytool sign <private.der> <master.public> <in.public> <out.public> [time ms]\n"
    "       vorn-keytool verify <master.public> <in.public>\n"
    "       vorn-keytool show <in.public>\n"
    "       vorn-keytool export <keys folder> <out.der | out.pem>\n"
    "       vorn-keytool bundle <private.der> <master.public> <folder> <out.bundle> [variant]\n"
    "       vorn-keytool --help | --version\n";

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "vorn-keytool", kUsage, &line); rc >= 0) return rc;
  argc = line.argc;
  argv = line.argv;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "master") return Master(argc, argv);
  if (command == "sign") return Sign(argc, argv);
  if (command == "verify") return Verify(argc, argv);
  if (command == "show") return Show(argc, argv);
  if (command == "bundle") return BundleCommand(argc, argv);
  if (command == "export") return Export(argc, argv);
  return Fail("commands: master, sign, verify, show, export, bundle");
}
