/*
 * Tests the channel kinds in util/channel: mpsc with copyable senders and one receiver, oneshot
 * carrying a single value with a sender that send consumes, broadcast with a fixed capacity where
 * each receiver reads what was sent after it subscribed, and shutdown_signal. Each test checks how
 * one end learns the other is gone: receiving reports Disconnected, Closed or an empty optional
 * once the senders are gone and the queue is drained, and send fails once no receiver is left.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quenvara {
namespace {

using namespace std::chrono_literals;

TEST(MpscTest, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 10000;
  auto [tx, rx] = mpsc::channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread captures its own copy of the sender, so the channel stays open while any
    // producer still holds one.
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(tx.send({p, i}).ok());
    });
  }
  { auto dropped = std::move(tx); }

  // next[p] is the index expected next from producer p; order is checked per producer only, since
  // messages of different producers may interleave.
  std::vector<int> next(kProducers, 0);
  int received = 0;
  // The original sender was dropped above, so receive returns an empty optional only after every
  // producer thread has finished and destroyed its copy.
  while (auto message = rx.receive()) {
    auto [p, i] = *message;
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
  // With the queue drained and no sender left, try_receive reports Disconnected rather than Empty.
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Disconnected);
}

TEST(MpscTest, TryReceiveTellsMessageEmptyAndDisconnected) {
  auto [tx, rx] = mpsc::channel<std::unique_ptr<int>>();
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Empty);
  // Nothing was sent yet and the sender still exists, so both calls report Empty, receive_for
  // after waiting 1 ms.
  EXPECT_EQ(rx.receive_for(1ms).status, ReceiveStatus::Empty);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).ok());
  ASSERT_TRUE(tx.send(std::make_unique<int>(2)).ok());
  // The clone keeps the channel connected after tx itself is dropped.
  auto clone = tx;
  { auto dropped = std::move(tx); }
  // Messages sent before the last sender left are still delivered.
  { auto dropped = std::move(clone); }
  auto first = rx.try_receive();
  ASSERT_EQ(first.status, ReceiveStatus::Message);
  EXPECT_EQ(**first.message, 1);
  // A message is already queued, so receive_for returns it at once despite the one-hour limit.
  auto second = rx.receive_for(1h);
  ASSERT_EQ(second.status, ReceiveStatus::Message);
  EXPECT_EQ(**second.message, 2);
  EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Disconnected);
  EXPECT_EQ(rx.receive_for(1h).status, ReceiveStatus::Disconnected);
  EXPECT_FALSE(rx.receive().has_value());
}

TEST(MpscTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = mpsc::channel<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1).ok());
}

TEST(MpscTest, BlockingReceiveWakesForAMessageFromAnotherThread) {
  auto [tx, rx] = mpsc::channel<std::string>();
  std::thread sender([tx = tx] { EXPECT_TRUE(tx.send("hello").ok()); });
  EXPECT_EQ(rx.receive(), std::optional<std::string>("hello"));
  sender.join();
}

TEST(OneshotTest, DeliversTheValueOrReportsTheDroppedSender) {
  {
    auto [tx, rx] = oneshot::channel<std::uint32_t>();
    // send is called on an rvalue sender, so sending consumes it and no second value can follow.
    std::thread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send(1234).ok()); });
    EXPECT_EQ(rx.receive(), std::optional<std::uint32_t>(1234));
    sender.join();
    // The only value was taken and the sender is gone, so the receiver now reports Disconnected.
    EXPECT_EQ(rx.try_receive().status, ReceiveStatus::Disconnected);
  }
  {
    auto [tx, rx] = oneshot::channel<std::uint32_t>();
    EXPECT_EQ(rx.receive_for(1ms).status, ReceiveStatus::Empty);
    // The thread only destroys the captured sender, which makes the following receive return empty
    // instead of blocking.
    std::thread dropper([tx = std::move(tx)] {});
    dropper.join();
    EXPECT_FALSE(rx.receive().has_value());
  }
  {
    auto [tx, rx] = oneshot::channel<std::uint32_t>();
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(std::move(tx).send(1).ok());
  }
}

TEST(BroadcastTest, SubscriberSeesOnlyWhatWasSentAfterSubscribing) {
  auto [tx, first] = broadcast::channel<int>(4);
  ASSERT_TRUE(tx.send(1).ok());
  auto second = tx.subscribe();
  // The value from send here is 2, with both first and second subscribed.
  ASSERT_EQ(*tx.send(2), 2u);
  EXPECT_EQ(first.try_receive().message, 1);
  EXPECT_EQ(first.try_receive().message, 2);
  EXPECT_EQ(second.try_receive().message, 2);
  EXPECT_EQ(second.try_receive().status, broadcast::Status::Empty);
  EXPECT_EQ(second.receive_for(1ms).status, broadcast::Status::Empty);
}

TEST(BroadcastTest, ReceiverThatFallsBehindLearnsHowManyItMissed) {
  // Capacity 3: a receiver more than three values behind loses the oldest ones.
  auto [tx, slow] = broadcast::channel<int>(3);
  auto fast = tx.subscribe();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(tx.send(i).ok());
    EXPECT_EQ(fast.try_receive().message, i);
  }
  auto lag = slow.try_receive();
  EXPECT_EQ(lag.status, broadcast::Status::Lagged);
  // Worked case: five values sent into capacity 3 while slow read none, so values 1 and 2 were
  // overwritten; slow is told it missed 2 and then reads 3, 4 and 5.
  EXPECT_EQ(lag.missed, 2u);
  for (int expected : {3, 4, 5}) {
    auto r = slow.receive();
    ASSERT_EQ(r.status, broadcast::Status::Message);
    EXPECT_EQ(*r.message, expected);
  }
  EXPECT_EQ(slow.try_receive().status, broadcast::Status::Empty);
  // Exactly the capacity behind is not a lag.
  for (int i = 6; i <= 8; ++i) ASSERT_TRUE(tx.send(i).ok());
  // slow had read everything, so three further sends exactly fill the capacity and 6 is still
  // there.
  EXPECT_EQ(slow.try_receive().message, 6);
}

TEST(BroadcastTest, SendFailsWithoutReceiversAndReceiversSeeTheClose) {
  auto [tx, rx] = broadcast::channel<std::string>(2);
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.send("lost").ok());
  auto late = tx.subscribe();
  // The value sent with no receivers was not kept, so a later subscriber finds nothing.
  EXPECT_EQ(late.try_receive().status, broadcast::Status::Empty);
  ASSERT_TRUE(tx.send("kept").ok());
  { auto dropped = std::move(tx); }
  EXPECT_EQ(late.receive().message, "kept");
  // After the last queued value, the dropped sender shows up as Closed.
  EXPECT_EQ(late.receive().status, broadcast::Status::Closed);
}

TEST(ShutdownSignalTest, FiresOnTriggerOrWhenTheTriggerIsDestroyed) {
  {
    auto [trigger, signal] = shutdown_signal();
    EXPECT_FALSE(signal.is_fired());
    EXPECT_FALSE(signal.wait_for(1ms));
    trigger.trigger();
    EXPECT_TRUE(signal.is_fired());
  }
  {
    auto [trigger, signal] = shutdown_signal();
    auto copy = signal;
    // The thread only destroys the trigger, which fires the signal and wakes copy.wait.
    std::thread owner([trigger = std::move(trigger)] {});
    copy.wait();
    owner.join();
    EXPECT_TRUE(signal.is_fired());
  }
}

TEST(ShutdownSignalTest, WakersRunOnceWhenFired) {
  auto [trigger, signal] = shutdown_signal();
  int woken = 0;
  ASSERT_TRUE(signal.register_waker([&] { ++woken; }));
  trigger.trigger();
  // The second trigger does not run the waker again, and once fired, register_waker returns false.
  trigger.trigger();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(signal.register_waker([&] { ++woken; }));
}

}  // namespace
}  // namespace quenvara
