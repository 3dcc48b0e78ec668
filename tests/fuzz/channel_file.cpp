// Channel files of any content: the input becomes "/PIO/0.pio" before the board starts. A
// file that loads is saved again and loads to the same header; one that does not is
// replaced by the empty configuration. Every channel's record builds and reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BoardHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_board::Board board(fuzz_board::Pristine());
  board.Mount();
  fuzz_board::PutFile(&board.fs, "/PIO/0.pio", std::vector<uint8_t>(data, data + size));
  board.Start();
  if (!board.started) return 0;
  Peripheral* channel = Hardware_GetPeripheral(&board.hardware, 0);
  if (!channel || channel->type >= Peripheral_TYPE_COUNT) std::abort();
  const Peripheral before = *channel;
  if (Peripheral_Save(channel) != 0) std::abort();
  if (Peripheral_Load(channel) != Peripheral_LOADED) std::abort();
  if (channel->saveTime != before.saveTime || channel->type != before.type || channel->id != before.id ||
      channel->direction != before.direction || channel->flags != before.flags ||
      std::strcmp(channel->name, before.name) != 0 || channel->logInterval != before.logInterval)
    std::abort();
  if (!board.ChannelsConsistent()) std::abort();
  return 0;
}
