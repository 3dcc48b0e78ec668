// Reads every record of an outside DNS message, as the mDNS browser does with each datagram.
#include "Libs/DNS/Vorn_MDNS_Record.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  DNS_Reader reader;
  if (DNS_Query_Begin(&reader, data, uint32_t(size)) != 0) return 0;
  DNS_Record record;
  for (int i = 0; i < 1000 && DNS_Reader_NextRecord(&reader, &record) == 1; i++) {}
  char name[DNS_NAME_TEXT_SIZE];
  for (uint32_t offset = 0; offset < size && offset < 64; offset++)
    DNS_ParseName(data, uint32_t(size), offset, name, sizeof(name));
  return 0;
}
