// A board's line traffic on a tape, so that a second copy of the board can make the first
// one's passes again. The building harness's child works its copy of the I/O board on the line
// and records each pass (its times and the child's ask) with what the board's link read and
// wrote; the harness makes the same passes on its own copy from the tape, reading what was read
// and checking that it writes what was written. Both copies start alike and take the same
// commands between passes; the tape tells when they went apart.
//
// A record is [kind u8][size u32][size bytes]: a pass (wall ms, monotonic ms, ask, as int64),
// a read (the bytes read) or a write (the count written as int32, then the bytes offered). A
// link's pass reads and writes at most once each (wComLink_ProcessRead, wComLink_ProcessWrite).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "Libs/Carrier.h"
#include "Libs/wCom/wComLink.h"

namespace sim {

class BoardTape {
  enum Kind : uint8_t { kPass = 1, kRead = 2, kWrite = 3 };
  static constexpr uint32_t kHeader = 5;

public:
  struct Pass {
    int64_t wall, monotonic, ask;
  };
  // Room for one pass's records, kept free while recording.
  static constexpr uint32_t kPassRoom = 3 * kHeader + sizeof(Pass) + wComLink_READ_CHUNK + 4 + LinkFrame_MAX_SIZE;

  // A tape in `bytes` whose fill count is *used: memory both copies see (shared over a fork).
  BoardTape(uint8_t* bytes, uint32_t capacity, std::atomic<uint32_t>* used)
      : bytes_(bytes), capacity_(capacity), used_(used)
  {}
  BoardTape(const BoardTape&) = delete;
  BoardTape& operator=(const BoardTape&) = delete;

  // The carrier the board's link runs on: the descriptor while recording, else the tape.
  const Carrier* Line() const { return &line_; }

  // From now on the line is the descriptor (non-blocking), and what passes on it is recorded.
  // When it is a pseudo-terminal's master, the far side is opened too, to see what reached it.
  void Record(int fd)
  {
    fd_ = fd;
    if (const char* far = ptsname(fd)) far_ = ::open(far, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (far_ >= 0 && fstat(far_, &st) == 0) farDevice_ = st.st_rdev;
  }

  // Whether `fd` is the line's far side as another opened it (the controller's serial port).
  bool IsFarSide(int fd) const
  {
    struct stat st {};
    return farDevice_ != 0 && fd != far_ && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == farDevice_;
  }

  // The far side's writer wrote `written` bytes, when this side had `before` to read (Queued):
  // they have reached this side before the writer goes on, so that the board's next pass reads
  // all of them, not what the kernel worker moved so far.
  int Queued() const { return QueuedOn(fd_); }
  void AwaitWritten(int before, int written) const { AwaitOn(fd_, before, written); }

  // Recording: a pass begins. False, and nothing recorded, when less than a pass's room is left:
  // the tape must be made again and emptied first.
  bool BeginPass(const Pass& pass) { return Room() && Put(kPass, &pass, sizeof pass, nullptr, 0); }
  // Recording: at least a pass's room is left.
  bool Room() const { return used_->load() + kPassRoom <= capacity_; }

  // Replaying: work(pass) for each recorded pass, its reads and writes taken from the tape, which
  // is empty after. False when the copies went apart (this one read or wrote other than the
  // recorded one, or left a record unread); a tape that went apart stays so.
  template <typename Work>
  bool Replay(Work work)
  {
    const uint32_t end = used_->load();
    for (at_ = 0; at_ < end && !apart_;) {
      uint32_t size = 0;
      const uint8_t* record = Take(kPass, &size);
      Pass pass{};
      if (record == nullptr || size != sizeof pass) {
        apart_ = true;
        break;
      }
      std::memcpy(&pass, record, sizeof pass);
      work(pass);
    }
    used_->store(0);
    return !apart_;
  }

private:
  bool Put(Kind kind, const void* head, uint32_t headSize, const void* tail, uint32_t tailSize)
  {
    const uint32_t at = used_->load(), size = headSize + tailSize;
    if (at + kHeader + size > capacity_) return false;
    uint8_t* record = bytes_ + at;
    record[0] = kind;
    std::memcpy(record + 1, &size, sizeof size);
    if (headSize) std::memcpy(record + kHeader, head, headSize);
    if (tailSize) std::memcpy(record + kHeader + headSize, tail, tailSize);
    used_->store(at + kHeader + size);
    return true;
  }

  // The next record's bytes when it is of the kind (its size in *size); else null, and apart.
  const uint8_t* Take(Kind kind, uint32_t* size)
  {
    const uint32_t end = used_->load();
    const uint8_t* record = bytes_ + at_;
    if (!apart_ && at_ + kHeader <= end && record[0] == kind) {
      std::memcpy(size, record + 1, sizeof *size);
      if (at_ + kHeader + *size <= end) {
        at_ += kHeader + *size;
        return record + kHeader;
      }
    }
    apart_ = true;
    return nullptr;
  }

  static int Read(void* user, uint8_t* buffer, int size)
  {
    auto* tape = static_cast<BoardTape*>(user);
    uint32_t count = 0;
    if (tape->fd_ >= 0) {
      // A pseudo-terminal moves bytes across in a kernel worker, and a read returns what has
      // come so far; only a read that finds nothing waits for the worker. So the line is read
      // until it has nothing more: everything written before the pass, whatever that worker did.
      for (ssize_t n; count < uint32_t(size) && (n = ::read(tape->fd_, buffer + count, size_t(size) - count)) > 0;)
        count += uint32_t(n);
      tape->Put(kRead, nullptr, 0, buffer, count);
      return int(count);
    }
    const uint8_t* bytes = tape->Take(kRead, &count);
    if (bytes == nullptr || count > uint32_t(size)) {
      tape->apart_ = true;
      return 0;
    }
    std::memcpy(buffer, bytes, count);
    return int(count);
  }

  static int Write(void* user, const uint8_t* bytes, int count)
  {
    auto* tape = static_cast<BoardTape*>(user);
    int32_t written = 0;
    if (tape->fd_ >= 0) {
      const int before = QueuedOn(tape->far_);
      const ssize_t n = ::write(tape->fd_, bytes, size_t(count));
      written = n > 0 ? int32_t(n) : 0;
      AwaitOn(tape->far_, before, written);
      tape->Put(kWrite, &written, sizeof written, bytes, uint32_t(count));
      return written;
    }
    uint32_t size = 0;
    const uint8_t* record = tape->Take(kWrite, &size);
    if (record == nullptr || size != sizeof written + uint32_t(count) ||
        std::memcmp(record + sizeof written, bytes, size_t(count)) != 0) {
      tape->apart_ = true;
      return 0;
    }
    std::memcpy(&written, record, sizeof written);
    return written;
  }

  // What a side of the line has to read; -1 when it cannot tell (no such side).
  static int QueuedOn(int fd)
  {
    int queued = 0;
    return fd >= 0 && ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
  }

  // Waits until a side, which had `before` bytes to read, can read the `written` ones the other
  // side wrote too, so that its reader finds what was written, not what the kernel worker moved
  // so far: at most kFarWait, and no more than a terminal's queue takes (nobody reads it
  // meanwhile: the board and the controller take turns in one process).
  static void AwaitOn(int fd, int before, int written)
  {
    if (before < 0 || written <= 0) return;
    const int queued = std::min(before + written, kFarQueue);
    const auto until = std::chrono::steady_clock::now() + kFarWait;
    while (QueuedOn(fd) < queued && std::chrono::steady_clock::now() < until)
      sched_yield();
  }

  static constexpr int kFarQueue = 4095;  // a terminal's input queue
  static constexpr std::chrono::milliseconds kFarWait{1000};

  uint8_t* bytes_;
  uint32_t capacity_;
  std::atomic<uint32_t>* used_;
  int fd_ = -1;
  int far_ = -1;  // the pseudo-terminal's far side, to see what reached it
  dev_t farDevice_ = 0;
  uint32_t at_ = 0;
  bool apart_ = false;
  const Carrier line_{this, nullptr, Read, Write, nullptr, nullptr, nullptr};
};

}  // namespace sim
