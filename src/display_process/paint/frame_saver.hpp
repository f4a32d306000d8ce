#pragma once
// Saved frames are encoded and written off the display-process thread, so a
// save never stalls the overlay: the display thread reads the two pictures
// back from the GPU and queues them; one writer thread of the saver encodes
// them as PNG and writes them, save after save in the order they were asked
// for (so the "-2" rule sees the earlier save's files).
// Threads: submit() on the display-process thread; the writer is the saver's
// own thread, which ends with the saver after writing what was queued.

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "display_process/paint/censoring_engine.hpp"
#include "display_process/paint/paint_frame.hpp"
#include "util/error.hpp"

namespace quenvara::display_process {

// Each queued save holds two whole frames in memory; more than this many
// waiting is refused rather than letting a held-down key grow the queue.
inline constexpr std::size_t kMaxQueuedFrameSaves = 4;

class FrameSaver {
 public:
  explicit FrameSaver(FrameSaveSettings settings, std::size_t max_queued = kMaxQueuedFrameSaves);
  // Writes what is queued, then ends the writer.
  ~FrameSaver();
  FrameSaver(const FrameSaver&) = delete;
  FrameSaver& operator=(const FrameSaver&) = delete;

  // Queues the pair (both read back already) with the time of now. Fails,
  // dropping it, when the queue is full. A save that fails later on the
  // writer goes to the settings' `failed`.
  Result<void> submit(std::unique_ptr<FrameImage> captured, std::unique_ptr<FrameImage> rendered);

  // Whether every queued save has been written or has failed.
  bool idle();
  // Blocks until idle().
  void wait_idle();

 private:
  struct Job {
    std::unique_ptr<FrameImage> captured;
    std::unique_ptr<FrameImage> rendered;
    std::time_t now;
  };
  void run();
  Result<void> write(const Job& job) const;

  const FrameSaveSettings settings_;
  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread writer_;  // started with the first save
};

}  // namespace quenvara::display_process
