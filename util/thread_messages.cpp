/*
 * Keeps one message Queue per thread in a process-wide registry keyed by an id each thread draws
 * on first use. Posting finds the target's queue under the registry lock, appends under the
 * queue's own lock, then adds to an eventfd so a blocked owner wakes. The owner's wait pops first,
 * then polls the eventfd together with every registered source descriptor, running callbacks
 * outside the lock. Queues are shared, so a poster or waiter holding one keeps it alive after
 * destroy_queue drops it from the registry and closes it.
 */
#include "util/thread_messages.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "util/log.hpp"

namespace quenvara::thread_messages {

namespace {

constexpr const char* kTarget = "quenvara::util";

struct FdSource {
  int fd;
  std::shared_ptr<std::function<void()>> on_readable;
};

class Queue {
 public:
  // Non-blocking, so a push never stalls on a saturated counter and the drain read in wait() never
  // blocks.
  Queue() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) panic(fmt::format("Failed to create eventfd for a thread message queue: {}", std::strerror(errno)));
  }
  ~Queue() { ::close(wake_fd_); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void push(Message message) {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
    }
    std::uint64_t one = 1;
    // The counter only saturates after 2^64-2 unread wakes; EAGAIN is harmless.
    [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
  }

  std::optional<Message> pop() {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    Message m = messages_.front();
    messages_.pop_front();
    return m;
  }

  void add_source(SourceId id, FdSource source) {
    std::lock_guard lock(mutex_);
    sources_.emplace(id, std::move(source));
  }
  bool remove_source(SourceId id) {
    std::lock_guard lock(mutex_);
    return sources_.erase(id) > 0;
  }

  // Marks the queue as no longer the thread's; a wait in progress ends.
  void close() {
    closed_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
  }

  // Waits for a message, running the callbacks of readable sources meanwhile;
  // nothing when a callback destroyed the queue.
  std::optional<Message> wait() {
    for (;;) {
      if (auto m = pop()) return m;
      if (closed_) return std::nullopt;
      // Rebuilt every round, so sources added or removed by a callback take effect at the next
      // poll; slot 0 is the eventfd and fds[i] matches ids[i - 1].
      std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
      std::vector<SourceId> ids;
      {
        std::lock_guard lock(mutex_);
        for (const auto& [id, source] : sources_) {
          fds.push_back({source.fd, POLLIN, 0});
          ids.push_back(id);
        }
      }
      // No timeout: only a wake write or a readable source ends the poll.
      int n = poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        panic(fmt::format("Failed to poll thread message queue: {}", std::strerror(errno)));
      }
      if (fds[0].revents & POLLIN) {
        // Without EFD_SEMAPHORE one read resets the counter however many pushes came; the messages
        // themselves stay in the deque and are popped one per loop.
        std::uint64_t count;
        [[maybe_unused]] auto read_bytes = read(wake_fd_, &count, sizeof count);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        short revents = fds[i].revents;
        if (revents == 0) continue;
        SourceId id = ids[i - 1];
        if (revents & POLLNVAL) {
          // A closed descriptor would make poll return at once forever.
          QV_WARN(kTarget, "Removing message-queue source `{}`: its descriptor `{}` is not open", id, fds[i].fd);
          remove_source(id);
          continue;
        }
        // Copying the shared pointer keeps the callback alive even when it removes its own source
        // while running.
        std::shared_ptr<std::function<void()>> callback;
        {
          // An earlier callback of this round may have removed it.
          std::lock_guard lock(mutex_);
          auto it = sources_.find(id);
          if (it == sources_.end()) continue;
          callback = it->second.on_readable;
        }
        (*callback)();
        // A callback that called destroy_queue stops the round; messages already queued are still
        // returned by the next pop before closed_ is seen.
        if (closed_) break;
      }
    }
  }

 private:
  int wake_fd_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::deque<Message> messages_;
  std::map<SourceId, FdSource> sources_;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<ThreadId, std::shared_ptr<Queue>> queues;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may end after static destruction
  return *r;
}

std::shared_ptr<Queue> find_queue(ThreadId id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.queues.find(id);
  return it == r.queues.end() ? nullptr : it->second;
}

// Removes the thread's queue when the thread ends, as the system does.
struct QueueOwner {
  bool owns = false;
  ~QueueOwner() {
    if (owns) destroy_queue();
  }
};
thread_local QueueOwner queue_owner;

}  // namespace

ThreadId current_thread_id() {
  static std::atomic<ThreadId> next{1};
  // Counting starts at 1, so 0 is never handed out; relaxed order suffices because only uniqueness
  // matters.
  thread_local ThreadId id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

void create_queue() {
  ThreadId id = current_thread_id();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Returns early for a second call, so owns is set only by the call that made the queue.
  if (r.queues.contains(id)) return;
  r.queues.emplace(id, std::make_shared<Queue>());
  queue_owner.owns = true;
}

void destroy_queue() {
  ThreadId id = current_thread_id();
  std::shared_ptr<Queue> queue;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.queues.find(id);
    if (it == r.queues.end()) return;
    // The queue is taken out so close() runs after the registry lock is released; holders of the
    // shared pointer keep the object alive.
    queue = std::move(it->second);
    r.queues.erase(it);
  }
  queue->close();
  queue_owner.owns = false;
}

bool has_queue(ThreadId id) { return find_queue(id) != nullptr; }

Result<void> post(ThreadId id, Message message) {
  auto queue = find_queue(id);
  if (!queue) return Error(fmt::format("Thread `{}` has no message queue", id));
  queue->push(message);
  return {};
}

Result<void> post_quit(ThreadId id, std::uint32_t exit_code) {
  return post(id, Message{MessageKind::Quit, exit_code, 0});
}

SourceId add_fd_source(int fd, std::function<void()> on_readable) {
  static std::atomic<SourceId> next{1};
  create_queue();
  SourceId id = next.fetch_add(1, std::memory_order_relaxed);
  // create_queue() just ran for this thread, and only the owner removes its queue, so the lookup
  // is non-null.
  find_queue(current_thread_id())
      ->add_source(id, FdSource{fd, std::make_shared<std::function<void()>>(std::move(on_readable))});
  return id;
}

void remove_fd_source(SourceId id) {
  if (auto queue = find_queue(current_thread_id())) queue->remove_source(id);
}

Result<Message> get_message() {
  auto queue = find_queue(current_thread_id());
  if (!queue) return Error("The calling thread has no message queue");
  if (auto message = queue->wait()) return *message;
  // wait() yields nothing only after close(), meaning the queue was destroyed.
  return Error("The calling thread's message queue was destroyed while waiting");
}

std::optional<Message> peek_message() {
  auto queue = find_queue(current_thread_id());
  if (!queue) return std::nullopt;
  // Takes at most one message and, unlike get_message(), serves no fd sources.
  return queue->pop();
}

}  // namespace quenvara::thread_messages
