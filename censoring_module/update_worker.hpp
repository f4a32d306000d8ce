#pragma once
// The thread that prepares censoring-module updates for an engine, one after
// the other in the order they were submitted, so that a slow or hostile
// update never holds up painting. It also releases what installing an update
// replaced (configuration parts, caption layouts, fonts: nothing of GL).
//
// Thread: the engine's thread submits, takes the prepared updates and hands
// back what it replaced; the worker thread does the rest. The worker keeps
// the basis of the next preparation, so a preparation builds on the updates
// prepared before it, installed or not.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "censoring_module/update_budget.hpp"
#include "censoring_module/update_prepare.hpp"
#include "util/error.hpp"

namespace quenvara::censoring {

class UpdateWorker {
 public:
  // Messages waiting to be prepared may hold at most this many bytes (one
  // message of the API's largest size) and be at most this many; more are
  // refused until the worker has caught up.
  static constexpr std::size_t kMaxWaitingBytes = std::size_t{64} << 20;
  static constexpr std::size_t kMaxWaitingUpdates = 256;

  explicit UpdateWorker(UpdateBudget budget);
  // Stops after the preparation at hand; the waiting messages are dropped.
  ~UpdateWorker();
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  // Called on the worker's thread after each preparation.
  void set_ready_callback(std::function<void()> ready);

  // Queues a message. With `basis` the preparation starts from it (the engine
  // passes one when nothing is in flight), else from where the last one ended.
  Result<void> submit(std::vector<std::uint8_t> bytes, std::optional<UpdateBasis> basis);

  // The updates prepared so far, in submission order.
  std::list<PreparedUpdate> take_prepared();

  // Puts taken updates back in front of the ones prepared since.
  void give_back(std::list<PreparedUpdate> updates);

  // Releases replaced parts on the worker's thread.
  void release(ReplacedParts parts);

  // An update has been installed: what it replaced no longer counts.
  void installed(std::size_t released_bytes);

 private:
  struct Prepare {
    std::vector<std::uint8_t> bytes;
    std::optional<UpdateBasis> basis;
    std::list<PreparedUpdate> slot;  // one element: where the result goes
  };
  using Job = std::variant<Prepare, ReplacedParts>;

  void run();

  const UpdateBudget budget_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t waiting_bytes_ = 0;
  std::size_t waiting_updates_ = 0;
  std::list<PreparedUpdate> prepared_;
  // Replaced items of prepared updates not yet installed: still in memory.
  std::size_t held_ = 0;
  std::function<void()> ready_;
  bool stopping_ = false;
  UpdateBasis basis_;  // worker thread only
  std::thread thread_;
};

}  // namespace quenvara::censoring
