// BundleArchive: the ZIP reader of bundles (minizip), extracting members to memory with a cap.
//
// A member's size comes from the central directory and is checked against the caller's cap
// before anything is allocated or inflated; inflation stops at that size, so an archive that
// states a small size and holds more (a zip bomb) fails, as does a CRC mismatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Libs/WAllocator.h"

// Member bytes from WAllocator, freed with the holder.
struct BundleBytes {
  uint8_t* data = nullptr;
  size_t length = 0;
  BundleBytes() = default;
  BundleBytes(const BundleBytes&) = delete;
  BundleBytes& operator=(const BundleBytes&) = delete;
  ~BundleBytes() { WAllocator_Free(data); }
};

class BundleArchive {
public:
  // Opens the archive file (working-folder or device path); IsOpen tells the result.
  explicit BundleArchive(const char* path);
  ~BundleArchive();
  BundleArchive(const BundleArchive&) = delete;
  BundleArchive& operator=(const BundleArchive&) = delete;

  bool IsOpen() const { return zip_ != nullptr; }
  // Extracts the member of exactly that name: false when absent, over the cap, out of
  // memory or failing to inflate to its stated size.
  bool Extract(const char* name, size_t cap, BundleBytes* out);
  // Member walk in archive order: First/Next position on a member (false at the end);
  // Name is the current member's full name; ExtractCurrent as Extract.
  bool First();
  bool Next();
  const std::string& Name() const { return name_; }
  bool ExtractCurrent(size_t cap, BundleBytes* out);

private:
  bool ReadName();

  void* zip_ = nullptr;  // unzFile
  std::string name_;
};
