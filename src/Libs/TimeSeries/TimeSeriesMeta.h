// TimeSeriesMeta: the optional JSON file TS/<uuid>.json beside a series, an object with
// the keys "name", "description" (texts), "insights" ({"x": number, "y": number}) and
// "visual" (text), all optional.
//
// Every operation takes the series uuid text first; a null, empty or non-uuid text gives
// -1, and paths are built from the uuid's canonical text. The file is written with an
// indent of 4 through TS/<uuid>.json.tmp and a rename (File_WriteAtomicTmp); a file whose
// last key is cleared is removed. A file that does not parse, or whose top level is not an
// object, counts as absent and is replaced on the next write.
//
// Write errors of the setting and clearing operations:
//   -2  the folder TS could not be created
//   -4  the JSON could not be written (the scratch file is removed)
//   -5  the rename failed (the scratch file is removed)
// Texts handed out are heap copies (WAllocator); the caller frees them with WAllocator_Free.
#pragma once

inline constexpr const char* TimeSeriesMeta_EXTENSION = ".json";
inline constexpr int TimeSeriesMeta_INDENT = 4;

enum TimeSeriesMeta_Result : int {
  TimeSeriesMeta_OK = 0,
  TimeSeriesMeta_ABSENT = 1,     // no file, or nothing of that kind in it
  TimeSeriesMeta_BAD_UUID = -1,  // null, empty or not a uuid
  TimeSeriesMeta_FOLDER = -2,    // Get: the file does not load; writes: TS not created
  TimeSeriesMeta_NO_MEMORY = -3,
  TimeSeriesMeta_WRITE = -4,
  TimeSeriesMeta_RENAME = -5,
};

// Sets "name" and "description" when the text is not empty, removes them when it is empty
// or null, and writes the file (removes it when nothing is left). 0; -3; write errors.
int TimeSeriesMeta_Set(const char* uuidText, const char* name, const char* description);
// Copies of "name" and "description" (null when absent). 0; 1 no file; -2 it does not load.
int TimeSeriesMeta_Get(const char* uuidText, char** name, char** description);
// Removes the file. 0; 1 no file; -2 removal failed.
int TimeSeriesMeta_Delete(const char* uuidText);
// Sets "insights" to {"x": x, "y": y} and writes the file. 0; -3; write errors.
int TimeSeriesMeta_SetInsights(const char* uuidText, double x, double y);
// Both outs 0 first. 0 with the numbers (a missing member stays 0); 1 no file or no
// "insights" object.
int TimeSeriesMeta_GetInsights(const char* uuidText, double* x, double* y);
// 1 no file or no "insights"; otherwise removes it and writes the file, or removes the
// file when nothing is left (that operation's result).
int TimeSeriesMeta_ClearInsights(const char* uuidText);
// Sets "visual"; an empty or null text clears it (0 also when there was nothing). 0; -3;
// write errors.
int TimeSeriesMeta_SetVisual(const char* uuidText, const char* text);
// The out null first. 0 and a copy when "visual" is a non-empty text; 1 otherwise.
int TimeSeriesMeta_GetVisual(const char* uuidText, char** text);
// As TimeSeriesMeta_ClearInsights for "visual".
int TimeSeriesMeta_ClearVisual(const char* uuidText);

// Called with the uuid text, name and description (either may be null) and the user value.
using TimeSeriesMeta_EnumerateFn = void (*)(const char* uuidText, const char* name, const char* description,
                                            void* user);
// Calls back for every meta file TS/<uuid>.json whose series file TS/<uuid>.ts exists.
// 0; -1 no callback; -2 the folder TS cannot be opened.
int TimeSeriesMeta_EnumerateAll(TimeSeriesMeta_EnumerateFn callback, void* user);
