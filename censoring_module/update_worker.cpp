/*
 * Runs one worker thread that takes jobs from jobs_ in order. Prepare jobs are prepared against
 * basis_ and their results appended to prepared_, while ReplacedParts jobs are only destroyed
 * there. mutex_ guards all shared state; basis_ is touched only by the worker. held_ grows by each
 * prepared update's released bytes and shrinks when installed() reports them, and each preparation
 * reads it as `held`.
 */
#include "censoring_module/update_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quenvara::censoring {

UpdateWorker::UpdateWorker(UpdateBudget budget) : budget_(budget) { thread_ = std::thread([this] { run(); }); }

UpdateWorker::~UpdateWorker() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the lock so the wait predicate in run() cannot miss it.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void UpdateWorker::set_ready_callback(std::function<void()> ready) {
  const std::lock_guard lock(mutex_);
  ready_ = std::move(ready);
}

Result<void> UpdateWorker::submit(std::vector<std::uint8_t> bytes, std::optional<UpdateBasis> basis) {
  {
    const std::lock_guard lock(mutex_);
    // Written as a subtraction so it cannot overflow; waiting_bytes_ never exceeds the limit. With
    // 60 MiB waiting, a 5 MiB message exceeds the 4 MiB left and is refused.
    if (waiting_updates_ >= kMaxWaitingUpdates || bytes.size() > kMaxWaitingBytes - waiting_bytes_) {
      return Error(fmt::format("Update refused: {} updates of {} bytes are still waiting to be prepared",
                               waiting_updates_, waiting_bytes_));
    }
    waiting_bytes_ += bytes.size();
    ++waiting_updates_;
    Prepare job{std::move(bytes), std::move(basis), {}};
    // The result's list node is allocated here, so handing the result over on the worker allocates
    // nothing.
    job.slot.emplace_back();
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return ok();
}

std::list<PreparedUpdate> UpdateWorker::take_prepared() {
  const std::lock_guard lock(mutex_);
  return std::exchange(prepared_, {});
}

void UpdateWorker::give_back(std::list<PreparedUpdate> updates) {
  const std::lock_guard lock(mutex_);
  prepared_.splice(prepared_.begin(), updates);
}

void UpdateWorker::release(ReplacedParts parts) {
  try {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(parts));
  } catch (const std::bad_alloc&) {
    return;  // released here instead, as `parts` goes
  }
  wake_.notify_one();
}

void UpdateWorker::installed(std::size_t released_bytes) {
  const std::lock_guard lock(mutex_);
  // std::min keeps held_ from wrapping below zero if more is reported than was counted.
  held_ -= std::min(held_, released_bytes);
}

void UpdateWorker::run() {
  for (;;) {
    std::optional<Job> job;
    std::size_t held = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Checked before the queue, so the jobs still waiting are dropped on shutdown.
      if (stopping_) return;
      job.emplace(std::move(jobs_.front()));
      jobs_.pop_front();
      if (const auto* prepare = std::get_if<Prepare>(&*job)) {
        waiting_bytes_ -= prepare->bytes.size();
        --waiting_updates_;
      }
      // A snapshot: installs that happen during this preparation do not lower its held count.
      held = held_;
    }
    auto* prepare = std::get_if<Prepare>(&*job);
    if (!prepare) continue;  // replaced parts: released here, as `job` goes
    std::list<PreparedUpdate> slot = std::move(prepare->slot);

    PreparedUpdate prepared;
    try {
      if (prepare->basis) basis_ = std::move(*prepare->basis);
      prepared = prepare_update_message(prepare->bytes, basis_, budget_, held);
    } catch (...) {
      // Nothing may end this thread: an update that fails in an unforeseen
      // way is refused like one that runs out of memory.
      prepared = PreparedUpdate{};
      prepared.refused = true;
      prepared.error = Error("Preparing the update failed: " + panic_text(std::current_exception()))
                           .context("Failed to update censoring module");
    }
    job.reset();  // the message's bytes go now
    std::function<void()> ready;
    {
      const std::lock_guard lock(mutex_);
      // The items this update replaces stay in memory until it is installed and reported through
      // installed().
      held_ += prepared.released;
      // The slot was allocated when the message came: handing the result
      // over allocates nothing.
      slot.front() = std::move(prepared);
      prepared_.splice(prepared_.end(), slot);
      ready = ready_;
    }
    // Called outside the lock, so the callback may call take_prepared without deadlocking.
    if (ready) ready();
  }
}

}  // namespace quenvara::censoring
