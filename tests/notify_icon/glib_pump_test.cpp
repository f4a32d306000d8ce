#include "notify_icon/glib_pump.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace quenvara::notify_icon {
namespace {

namespace tm = thread_messages;

// A context of its own, so the test shares nothing with the default one.
struct OwnContext {
  GMainContext* context = g_main_context_new();
  ~OwnContext() { g_main_context_unref(context); }
};

struct Seen {
  tm::ThreadId owner = 0;
  tm::ThreadId ran_on = 0;
};

gboolean post_quit_from_glib(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  seen->ran_on = tm::current_thread_id();
  (void)tm::post_quit(seen->owner);
  return G_SOURCE_REMOVE;
}

// Runs `arm` on a thread blocked in get_message() with a pump attached, and
// returns the thread the GLib callback ran on once the quit it posts arrives.
template <class Arm>
tm::ThreadId serve_until_quit(Arm arm, std::recursive_mutex* dispatch_lock = nullptr) {
  OwnContext own;
  std::promise<tm::ThreadId> owner_id;
  Seen seen;
  auto owner = std::async(std::launch::async, [&]() -> tm::ThreadId {
    tm::create_queue();
    seen.owner = tm::current_thread_id();
    auto pump = GlibPump::attach(own.context, dispatch_lock);
    owner_id.set_value(pump.ok() ? seen.owner : 0);
    if (!pump.ok()) return 0;
    for (;;) {
      auto message = tm::get_message();
      if (!message.ok() || message->kind == tm::MessageKind::Quit) break;
    }
    pump->reset();
    tm::destroy_queue();
    return seen.owner;
  });
  const tm::ThreadId id = owner_id.get_future().get();
  if (id == 0) return 0;
  arm(own.context, &seen);
  EXPECT_EQ(owner.get(), id);
  return seen.ran_on == id ? id : 0;
}

TEST(GlibPump, ServesTimeoutsOfTheContextFromTheQueue) {
  const auto ran_on = serve_until_quit([&](GMainContext* context, Seen* seen) {
    // Sources attached from another thread wake the context, which wakes the queue.
    GSource* timeout = g_timeout_source_new(5);
    g_source_set_callback(timeout, post_quit_from_glib, seen, nullptr);
    g_source_attach(timeout, context);
    g_source_unref(timeout);
  });
  EXPECT_NE(ran_on, 0u);
}

TEST(GlibPump, ServesCallsInvokedFromOtherThreads) {
  const auto ran_on = serve_until_quit([](GMainContext* context, Seen* seen) {
    g_main_context_invoke(context, post_quit_from_glib, seen);
  });
  EXPECT_NE(ran_on, 0u);
}

// What GLib callbacks run under the lock: the toolkit's X work must take turns
// with the opening of X connections on other threads.
TEST(GlibPump, CallbacksRunHoldingTheDispatchLock) {
  std::recursive_mutex lock;
  struct Probe {
    Seen* seen = nullptr;
    std::recursive_mutex* lock = nullptr;
    bool free_for_others = true;
  } probe;
  probe.lock = &lock;
  const auto ran_on = serve_until_quit(
      [&](GMainContext* context, Seen* seen) {
        probe.seen = seen;
        g_main_context_invoke(
            context,
            [](gpointer data) -> gboolean {
              auto* probe = static_cast<Probe*>(data);
              std::thread other([probe] {
                probe->free_for_others = probe->lock->try_lock();
                if (probe->free_for_others) probe->lock->unlock();
              });
              other.join();
              return post_quit_from_glib(probe->seen);
            },
            &probe);
      },
      &lock);
  EXPECT_NE(ran_on, 0u);
  EXPECT_FALSE(probe.free_for_others);
  // Between turns the lock is free.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(GlibPump, RefusesAContextOwnedByAnotherThread) {
  OwnContext own;
  ASSERT_TRUE(g_main_context_acquire(own.context));
  auto refused = std::async(std::launch::async, [&] {
    tm::create_queue();
    auto pump = GlibPump::attach(own.context);
    tm::destroy_queue();
    return pump.ok();
  });
  EXPECT_FALSE(refused.get());
  g_main_context_release(own.context);
}

}  // namespace
}  // namespace quenvara::notify_icon
