// ProcessStore: the user interface's "process" documents, kept for it under
// "virtual/processes", one file "<id>.json" per document, synchronised between app
// instances by revision numbers and tombstones. Nothing else in the controller reads them.
//
// Document (the "process" object of a save, stored compactly as sent, at most
// ProcessStore_MAX_BYTES):
//   {"v": 1, "id": <id>, "name": 1..64 bytes, "rev": 1..2147483647,
//    "controllers": [<1..36 bytes>, ...] (optional, at most 64),
//    "blocks": [{"kind": "event"|"action", "point": 1..96 bytes, "row": 0..4095}
//             | {"kind": "logic", "device": 1..96 bytes, "step": 0..63, "row": 0..4095}, ...]
//              (at most 64),
//    "connections": [{"src": 1..96 bytes, "dst": 1..96 bytes}, ...] (optional, at most 128,
//                   no pair twice)}
// Tombstone, left by a deletion for the other instances: {"v": 1, "id", "rev", "deleted": true}.
// An id is the canonical lower-case uuid text. At most ProcessStore_MAX_FILES files;
// tombstones, oldest first, make room for new documents, live documents never do.
//
// Files are replaced atomically through "<id>.tmp"; a stray scratch file of an interrupted
// write is removed before the next save or delete of that id, never promoted.
//
// The request operations take the point-bus request and a reply out-pointer; their result
// is the response code:
//    0  done (reply set)
//    1  the stored revision is not older: nothing changed, reply {"rev": <stored>}
//   -1  invalid id (no reply)
//   -2  no readable document (Get; no reply)
//   -3  invalid field: reply {"field": <name>}
//   -4  the document is over ProcessStore_MAX_BYTES
//   -5  the store is full of live documents
//   -6  a storage failure
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

inline constexpr const char* ProcessStore_FOLDER = "virtual/processes";
inline constexpr const char* ProcessStore_PATH_FORMAT = "%s/%s.%s";
inline constexpr const char* ProcessStore_EXTENSION = "json";
inline constexpr const char* ProcessStore_SCRATCH_EXTENSION = "tmp";
inline constexpr size_t ProcessStore_ID_LENGTH = 36;
inline constexpr size_t ProcessStore_MAX_BYTES = 8192;
inline constexpr int ProcessStore_MAX_FILES = 64;
inline constexpr size_t ProcessStore_MAX_NAME = 64;
inline constexpr size_t ProcessStore_MAX_CONTROLLERS = 64;
inline constexpr size_t ProcessStore_MAX_CONTROLLER = 36;
inline constexpr size_t ProcessStore_MAX_BLOCKS = 64;
inline constexpr size_t ProcessStore_MAX_CONNECTIONS = 128;
inline constexpr size_t ProcessStore_MAX_REFERENCE = 96;  // "point", "device", "src", "dst"
inline constexpr int ProcessStore_MAX_STEP = 63;
inline constexpr int ProcessStore_MAX_ROW = 4095;
inline constexpr int64_t ProcessStore_MAX_REV = 2147483647;
// The field named in a -3 reply is cut to this many characters.
inline constexpr size_t ProcessStore_MAX_FIELD = 47;

enum ProcessStore_Result : int {
  ProcessStore_OK = 0,
  ProcessStore_NOT_NEWER = 1,
  ProcessStore_BAD_ID = -1,
  ProcessStore_NOT_FOUND = -2,
  ProcessStore_BAD_FIELD = -3,
  ProcessStore_TOO_LARGE = -4,
  ProcessStore_FULL = -5,
  ProcessStore_STORAGE = -6,
};

// Creates the folder: 0, or -1 after the warning "Failed to create folder: %s".
int ProcessStore_Initialize();
// 1 when the text is a document id, else 0 (also for none).
int ProcessStore_IsValidId(const char* text);

// 0, {"processes": [{"id", "rev", "name"} | {"id", "rev", "deleted": true}, ...]} in
// directory order; unreadable files are warned about and left out.
int ProcessStore_List(json_t* request, json_t** reply);
// "id": 0 and the stored document (a tombstone too); -1; -2.
int ProcessStore_Get(json_t* request, json_t** reply);
// "process": validates and stores the document: 0, {"rev": <saved>}; 1; -1; -3 to -6.
int ProcessStore_Save(json_t* request, json_t** reply);
// "id", "rev", "tombstone" (bool): removes the document, leaving a tombstone when asked:
// 0, {}; 1; -1; -3 ("rev" or "tombstone"); -4 to -6.
int ProcessStore_Delete(json_t* request, json_t** reply);
