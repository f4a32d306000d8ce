/*
 * Encodes and writes saved frames on the saver's own thread. submit appends a job under the mutex
 * and starts the writer on the first save. run takes jobs one at a time and writes each with the
 * lock released. busy_ covers the job in hand, so idle() and wait_idle() report idle only when
 * nothing is queued and nothing is being written. The destructor sets closing_, and the writer
 * exits only once the queue is empty.
 */
#include "display_process/paint/frame_saver.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>

#include "configuration/folders.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace quenvara::display_process {
namespace {

Result<void> write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Each step runs only while the stream is good, so a failed open skips the write and close and
  // falls through to the error.
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) return Error(fmt::format("Failed to write `{}`: {}", path.string(), system_error_text(errno)));
  return ok();
}

}  // namespace

FrameSaver::FrameSaver(FrameSaveSettings settings, std::size_t max_queued)
    : settings_(std::move(settings)), max_queued_(max_queued) {}

FrameSaver::~FrameSaver() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
  if (writer_.joinable()) writer_.join();
}

Result<void> FrameSaver::submit(std::unique_ptr<FrameImage> captured, std::unique_ptr<FrameImage> rendered) {
  const std::time_t now = settings_.now();
  {
    std::lock_guard lock(mutex_);
    // The job being written has been popped already, so it does not count; with max 4 and 4
    // waiting, a fifth is refused.
    if (queue_.size() >= max_queued_)
      return Error(fmt::format("{} saved frames are still being written", queue_.size()));
    queue_.push_back(Job{std::move(captured), std::move(rendered), now});
    // Checked under the lock, so concurrent submits start at most one writer.
    if (!writer_.joinable()) writer_ = start_thread([this] { run(); });
  }
  work_.notify_one();
  return ok();
}

bool FrameSaver::idle() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && !busy_;
}

void FrameSaver::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void FrameSaver::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return !queue_.empty() || closing_; });
    // The wait also wakes for closing_, but a non-empty queue is still drained; only closing with
    // an empty queue ends the thread.
    if (queue_.empty()) return;  // closing, with nothing left to write
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    auto written = write(job);
    // Releases both images before retaking the lock, so a written job's memory is freed before the
    // next job starts.
    job = Job{};
    if (!written.ok()) {
      // A failed save is reported once, to the settings' handler or else the log, and is not
      // retried.
      if (settings_.failed)
        settings_.failed(std::move(written).error());
      else
        QV_ERROR("quenvara::display_process", "Failed to save frame: {}", written.error().to_string());
    }
    lock.lock();
    busy_ = false;
    // Wakes wait_idle(), which rechecks both the queue and busy_.
    idle_.notify_all();
  }
}

Result<void> FrameSaver::write(const Job& job) const {
  QV_TRY_ASSIGN_CTX(std::filesystem::path folder, settings_.folder(), "Failed to get saved frames folder path");
  QV_TRY_CTX(ensure_folder_exists(folder), "Failed to ensure saved frames folder exists");
  // Both pictures are encoded before either file is named or written, so an encoding failure
  // leaves no file behind.
  QV_TRY_ASSIGN_CTX(auto captured_png, job.captured->encode_png(), "Image on capture could not be encoded");
  QV_TRY_ASSIGN_CTX(auto rendered_png, job.rendered->encode_png(), "Image on render could not be encoded");
  // Chosen only now: an earlier save of the same second has been written by
  // this thread already, so its names count as taken.
  const SavedFramePaths paths = saved_frame_paths(folder, job.now);
  QV_TRY_CTX(write_file(paths.captured, captured_png), "Failed to write encoded image on capture to file");
  QV_TRY_CTX(write_file(paths.rendered, rendered_png), "Failed to write encoded image on render to file");
  return ok();
}

}  // namespace quenvara::display_process
