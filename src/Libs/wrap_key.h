// The device's wrap key: 32 random bytes from which the lock of the private key files is
// derived. The global file "/etc/wrap.key" wins whenever it exists; otherwise the per-id
// file "<id>.key" in the working folder is used. Key files are created once, readable by the
// owner only, and never overwritten: the key is written and synced as "<file>.new" and then
// linked to its name, so the name never holds a partial key.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* wrap_key_GlobalPath = "/etc/wrap.key";
constexpr size_t wrap_key_Bytes = 32;

// 0 read; 1 no wrap key file at all; -2 the file is not 32 bytes long; -3 cannot be opened;
// -4 short read.
int wrap_key_read(const char* id, uint8_t out[32]);

// 1 when "/etc/wrap.key" exists (left unchanged); else creates it, or when that fails the
// per-id file. 0 written, -1 no file could be created (also when the per-id file exists),
// -2 short write, failed sync or a link the file system refused.
int wrap_key_write(const char* id, const uint8_t key[32]);

// 0 with the existing wrap key; 1 with 32 new random bytes (not written); -1 when the
// random source fails.
int wrap_key_generate(const char* id, uint8_t out[32]);

// 1 when the path exists.
int File_Exist(const char* path);
