/*
 * Checks per-thread message queues: stable non-zero thread ids, queues that exist only between
 * create_queue and destroy_queue or the thread's end, ordered delivery across threads, peeks, and
 * descriptor sources whose callbacks run inside get_message on the owning thread. QueueThread
 * keeps a thread with a live queue until end(), and Pipe supplies descriptor pairs. Tests that
 * post wait on a latch until the target's queue exists, because posting to a thread without one
 * fails.
 */
#include "util/thread_messages.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <latch>
#include <thread>

namespace quenvara::thread_messages {
namespace {

// A thread with a queue that lives until the test releases it.
class QueueThread {
 public:
  // Returns only after the worker has created its queue and stored its id, so id() never reads the
  // initial 0.
  QueueThread() {
    thread_ = std::thread([this] {
      create_queue();
      id_ = current_thread_id();
      ready_.count_down();
      release_.wait();
    });
    ready_.wait();
  }
  ~QueueThread() { end(); }
  ThreadId id() const { return id_; }
  void end() {
    // After the first join the thread is no longer joinable, so the destructor's call after an
    // explicit end() returns here instead of counting release_ down a second time.
    if (!thread_.joinable()) return;
    release_.count_down();
    thread_.join();
  }

 private:
  std::latch ready_{1};
  std::latch release_{1};
  ThreadId id_ = 0;
  std::thread thread_;
};

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2];
};

TEST(ThreadMessagesTest, ThreadIdsAreStableNonZeroAndDistinct) {
  ThreadId mine = current_thread_id();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(current_thread_id(), mine);
  ThreadId other = 0;
  std::thread([&] { other = current_thread_id(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
}

// Covers three ways to lack a queue: it was never made, it was destroyed by its own thread, or the
// thread ended while the queue existed. The successful post before end() shows that the last queue
// was there.
TEST(ThreadMessagesTest, PostingQuitFailsWhenTheThreadHasNoQueue) {
  ThreadId never_created = 0;
  std::thread([&] { never_created = current_thread_id(); }).join();

  ThreadId destroyed = 0;
  std::thread([&] {
    create_queue();
    destroy_queue();
    destroyed = current_thread_id();
  }).join();

  QueueThread ended;
  ThreadId ended_id = ended.id();
  EXPECT_TRUE(post_quit(ended_id).ok());
  ended.end();  // the queue goes with its thread

  for (ThreadId id : {never_created, destroyed, ended_id}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(has_queue(id));
    Result<void> r = post_quit(id, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Thread `" + std::to_string(id) + "` has no message queue");
  }
}

TEST(ThreadMessagesTest, MessagesArriveInOrderFromOtherThreads) {
  std::latch ready(1);
  ThreadId receiver_id = 0;
  std::vector<Message> got;
  std::thread receiver([&] {
    create_queue();
    create_queue();  // idempotent: keeps what is queued
    receiver_id = current_thread_id();
    ready.count_down();
    for (;;) {
      auto m = get_message();
      ASSERT_TRUE(m.ok());
      got.push_back(*m);
      if (m->kind == MessageKind::Quit) break;
    }
    destroy_queue();
  });
  ready.wait();
  // The braces give kind, code and param, in that order.
  ASSERT_TRUE(post(receiver_id, {MessageKind::User, 1, 10}).ok());
  ASSERT_TRUE(post(receiver_id, {MessageKind::Close, 2, 20}).ok());
  ASSERT_TRUE(post_quit(receiver_id, 7).ok());
  receiver.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, MessageKind::User);
  EXPECT_EQ(got[0].param, 10u);
  EXPECT_EQ(got[1].kind, MessageKind::Close);
  EXPECT_EQ(got[2].kind, MessageKind::Quit);
  EXPECT_EQ(got[2].code, 7u);
}

TEST(ThreadMessagesTest, PeekAndGetWithoutAQueue) {
  // Without a queue, get_message fails at once instead of blocking. A peek that returns a message
  // also removes it, so the second peek is empty.
  std::thread([] {
    EXPECT_FALSE(peek_message().has_value());
    auto m = get_message();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().to_string(), "The calling thread has no message queue");
    create_queue();
    EXPECT_FALSE(peek_message().has_value());
    ASSERT_TRUE(post(current_thread_id(), {MessageKind::User, 5, 0}).ok());
    auto peeked = peek_message();
    ASSERT_TRUE(peeked.has_value());
    EXPECT_EQ(peeked->code, 5u);
    EXPECT_FALSE(peek_message().has_value());
  }).join();
}

TEST(ThreadMessagesTest, FdSourceCallbacksRunInsideGetMessageOnTheOwningThread) {
  Pipe active;
  Pipe removed;
  std::latch ready(1);
  ThreadId owner_id = 0;
  std::thread::id callback_thread;
  std::thread::id owner_thread;
  bool inside_get_message = false;
  bool callback_ran_inside = false;
  bool removed_callback_ran = false;
  char byte_read = 0;

  std::thread owner([&] {
    create_queue();
    owner_id = current_thread_id();
    owner_thread = std::this_thread::get_id();
    // Reading the byte drains the pipe, and the posted message is what get_message returns below.
    add_fd_source(active.fds[0], [&] {
      callback_thread = std::this_thread::get_id();
      callback_ran_inside = inside_get_message;
      ASSERT_EQ(read(active.fds[0], &byte_read, 1), 1);
      // The callback answers through the queue, which ends the wait below.
      ASSERT_TRUE(post(current_thread_id(), {MessageKind::User, 99, 0}).ok());
    });
    SourceId gone = add_fd_source(removed.fds[0], [&] { removed_callback_ran = true; });
    // Removed before its pipe gets any data, so its callback must not run after the write below.
    remove_fd_source(gone);
    ready.count_down();
    // Set on the owner thread, where the callback also runs, so no synchronisation is needed.
    inside_get_message = true;
    auto m = get_message();
    inside_get_message = false;
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->code, 99u);
    destroy_queue();
  });
  ready.wait();
  ASSERT_EQ(write(removed.fds[1], "r", 1), 1);
  ASSERT_EQ(write(active.fds[1], "x", 1), 1);
  owner.join();
  EXPECT_NE(owner_id, 0u);
  EXPECT_EQ(callback_thread, owner_thread);
  EXPECT_TRUE(callback_ran_inside);
  EXPECT_EQ(byte_read, 'x');
  EXPECT_FALSE(removed_callback_ran);
}

TEST(ThreadMessagesTest, GetMessageEndsWhenACallbackDestroysTheQueue) {
  Pipe pipe;
  std::thread([&] {
    create_queue();
    ThreadId self = current_thread_id();
    // Destroying the queue mid-wait makes get_message fail instead of waiting on. Later posts to
    // the thread fail because no queue remains.
    add_fd_source(pipe.fds[0], [] { destroy_queue(); });
    ASSERT_EQ(write(pipe.fds[1], "x", 1), 1);
    auto m = get_message();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().to_string(), "The calling thread's message queue was destroyed while waiting");
    EXPECT_FALSE(post_quit(self).ok());
  }).join();
}

}  // namespace
}  // namespace quenvara::thread_messages
