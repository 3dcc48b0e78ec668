// Bundles: signed app bundles, checked and installed from ZIP archives.
//
// An archive carries "publickey.cpk" (the publisher's PublicKeyBlob, signed by the master
// key), "manifest.json" (the signed bytes) and "signature.bin" (the publisher's signature over
// them: PKCS#1 v1.5 over the bare SHA-256 digest), and payloads listed in the manifest's
// "files" with their SHA-256: ".logic" documents for the logic engine, ".oled" pages and
// ".font" fonts for the display, and "icon.svg". Installing checks the chain and each
// payload's hash, registers the payloads (fonts and logics as met, then every page with its
// points resolved to the bundle's logics) and keeps a Bundle record in the installed list.
// Messages are logged under the tag "Bundles".
#pragma once

#include <cstddef>
#include <cstdint>

#include <jansson.h>

#include "Libs/LinkedList.h"

struct ComPublicKey;
struct tolmClientFile;

inline constexpr const char* Bundles_TAG = "Bundles";
inline constexpr const char* Bundles_FOLDER = "bundles";
inline constexpr size_t Bundles_ASSET_NAME_MAX = 256;  // capacity of an asset name
inline constexpr size_t Bundles_PEEK_ID_MAX = 63;
inline constexpr size_t Bundles_PEEK_VERSION_MAX = 31;

struct Bundle {
  char* id;  // the manifest's "uuid"
  char* name;
  char* version;
  char* description;
  char* entry;
  char* path;  // the archive file
  uint8_t autostart;
  char** authors;
  size_t authorCount;
  LinkedList logicIds;  // texts: the logic applications it registered
  // Kept for the bundle manager: the icon extracted for download and the transfers.
  char* iconPath;
  tolmClientFile* iconTransfer;
  tolmClientFile* archiveTransfer;
};

// Bundles_ProcessFile results.
enum {
  Bundles_OK = 0,
  Bundles_NO_MASTER_KEY = -1,
  Bundles_NOT_AN_ARCHIVE = -2,
  Bundles_NO_PUBLIC_KEY = -3,
  Bundles_NO_MANIFEST = -4,
  Bundles_NO_SIGNATURE = -5,
  Bundles_KEY_RECORD_FAILED = -6,
  Bundles_BAD_PUBLIC_KEY = -7,
  Bundles_KEY_NOT_SIGNED = -8,
  Bundles_KEY_NOT_VERIFIED = -9,
  Bundles_MANIFEST_NOT_VERIFIED = -10,
  Bundles_MANIFEST_NOT_JSON = -11,
  Bundles_NO_FILES = -12,
  Bundles_NO_MEMORY = -13,
  Bundles_NO_ID = -14,
  Bundles_ALREADY_INSTALLED = -15,
};

// The installed bundles (Bundle records) in installation order.
LinkedList* Bundles_Installed();

// Checks and installs one archive with the master key (a record holding the key): 0 and the
// new Bundle (appended to the installed list; out may be none), or a code above. Skipped
// payloads are logged and do not fail the bundle.
int Bundles_ProcessFile(const char* path, ComPublicKey* masterKey, Bundle** out);
// Installs every "*.bundle" file of the folder "bundles": 0, or -1 the folder cannot be read.
int Bundles_ScanFolder(ComPublicKey* masterKey);
// Reads "uuid" (up to 63 characters) and "version" (up to 31; may be none) of the manifest
// without any check: 0; -1 no path; -2 not a ZIP; -3 no "manifest.json"; -4 not JSON;
// -5 no "uuid".
int Bundles_PeekManifestIdentity(const char* path, char id[Bundles_PEEK_ID_MAX + 1],
                                 char version[Bundles_PEEK_VERSION_MAX + 1]);
// The "sha256" text of the "files" entry whose "path" is the name, or none.
const char* Bundles_LookupManifestHash(const json_t* files, const char* name);
// The 64-character lower-case hex SHA-256 of the bytes (out holds 65).
void Bundles_Sha256Hex(const uint8_t* bytes, size_t length, char out[65]);
// The name without folders and last extension, cut to capacity - 1: 1 when not empty.
int Bundles_AssetNameFromPath(const char* path, char* out, size_t capacity);
// 1 when the text ends with the ending, either case.
int Bundles_EndsWithCI(const char* text, const char* ending);

// The installed bundle of that id, or none.
Bundle* Bundles_FindByID(const char* id);
// Withdraws its pages, fonts and logics, removes it from the installed list and disposes it.
void Bundles_UnregisterLogicsAndRemove(Bundle* bundle);
// Frees the record: its transfers closed, its extracted icon file deleted.
void Bundle_Dispose(Bundle* bundle);
// {"id","name","version","description","entry","autostart","authors"}.
json_t* Bundle_ToSummaryJSON(const Bundle* bundle);
