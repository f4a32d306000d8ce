/*
 * Tests the stamped configuration record and its shared holder. apply_configuration compares each
 * new field with the stored one and gives the new stamp only to fields that differ, plus one slot
 * that every apply renews. A field watch answers changed_since with true once per change and then
 * false, so it keeps the stamps it last saw. next_change_stamp must give increasing, never
 * repeated stamps across threads. SharedConfiguration copies share one record slot and one
 * listener list: load hands out snapshots that a later publish leaves alone, and each publish
 * calls every subscriber whose Subscription is still alive.
 */
#include "configuration/tracked_configuration.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <cmath>
#include <thread>

namespace quenvara {
namespace {

using F = ConfigurationField;

// Explicit stamps let the tests compare exact values. kLater differs from kStart only in its
// second member.
constexpr ChangeStamp kStart{100, 0};
constexpr ChangeStamp kLater{100, 1};

// Two watch sets with no field in common. Changing the scan rate limit must trip only the tracking
// watch.
const std::initializer_list<ConfigurationField> kSessionFields = {
    F::ScanningModel, F::ScanningOnnxSessionInterThreadCount, F::ScanningOnnxSessionIntraThreadCount,
    F::ScanningOnnxSessionExecutionProvider};
const std::initializer_list<ConfigurationField> kTrackingFields = {
    F::ScanningScanRateLimit, F::ScanningTrackingLowScoreThreshold, F::ScanningTrackingHighScoreThreshold,
    F::ScanningTrackingIouThreshold, F::ScanningTrackingMemoryDuration};

// Indices of the stamps that equal `stamp`.
std::vector<std::size_t> stamped_with(const TrackedConfiguration& record, ChangeStamp stamp) {
  std::vector<std::size_t> indices;
  // Scanning slots in index order gives ascending lists, which match the expected vectors in the
  // case table.
  for (std::size_t i = 0; i < kChangeStampCount; ++i)
    if (record.stamps[i] == stamp) indices.push_back(i);
  return indices;
}

TEST(TrackedConfiguration, ApplyStampsOnlyTheFieldsThatDiffer) {
  ConfigurationValues shift_off = default_configuration();
  shift_off.keybinds_exit.modifiers.shift = false;
  ConfigurationValues key_changed = default_configuration();
  key_changed.keybinds_save_frame.key = 32;
  ConfigurationValues rate_and_rows = default_configuration();
  rate_and_rows.scanning_scan_rate_limit = 30.0f;
  rate_and_rows.scanning_sectioning_section_rows = 3;
  ConfigurationValues provider = default_configuration();
  provider.scanning_onnx_session_execution_provider = ExecutionProvider::TensorRtRtx;

  // Slot 27 appears in every case, even "same values", because each apply renews it. A case that
  // changes two fields, such as rate and rows, stamps two slots (2 and 5) besides it.
  const struct {
    const char* name;
    ConfigurationValues values;
    std::vector<std::size_t> stamped;
  } cases[] = {
      {"same values", default_configuration(), {27}},
      {"exit shift", shift_off, {17, 27}},
      {"save-frame key", key_changed, {19, 27}},
      {"rate and rows", rate_and_rows, {2, 5, 27}},
      {"provider", provider, {10, 27}},
  };
  for (const auto& c : cases) {
    // A fresh record per case keeps stamps from an earlier case out of the comparison.
    TrackedConfiguration record = track_configuration(default_configuration(), kStart);
    apply_configuration(record, c.values, kLater);
    EXPECT_EQ(stamped_with(record, kLater), c.stamped) << c.name;
    // All values are stored as given, even though only the differing fields get the new stamp.
    EXPECT_EQ(record.values, c.values) << c.name;
  }
}

TEST(TrackedConfiguration, NegativeZeroLeavesTheStoredValueAndNanIsAlwaysAChange) {
  ConfigurationValues values = default_configuration();
  values.scanning_tracking_iou_threshold = 0.0f;
  TrackedConfiguration record = track_configuration(values, kStart);
  // -0.0 compares equal to 0.0, so no change is seen. The stored positive zero stays, and the
  // stamp stays kStart.
  values.scanning_tracking_iou_threshold = -0.0f;
  apply_configuration(record, values, kLater);
  EXPECT_FALSE(std::signbit(record.values.scanning_tracking_iou_threshold));
  EXPECT_EQ(record.stamp(F::ScanningTrackingIouThreshold), kStart);

  // NaN never compares equal, even to itself. Applying the same NaN twice restamps the field both
  // times, ending at {102, 0}.
  values.scanning_tracking_iou_threshold = NAN;
  apply_configuration(record, values, ChangeStamp{101, 0});
  apply_configuration(record, values, ChangeStamp{102, 0});
  EXPECT_EQ(record.stamp(F::ScanningTrackingIouThreshold), (ChangeStamp{102, 0}));
  EXPECT_TRUE(std::isnan(record.values.scanning_tracking_iou_threshold));
}

TEST(ConfigurationFieldWatchTest, AnswersOnceForEachChange) {
  TrackedConfiguration record = track_configuration(default_configuration());
  auto session = watch_configuration_fields(record, kSessionFields);
  auto tracking = watch_configuration_fields(record, kTrackingFields);
  // A watch made from a record starts level with it, so it reports nothing at first.
  EXPECT_FALSE(changed_since(session, record));
  EXPECT_FALSE(changed_since(tracking, record));

  // Equal values renew only the Any stamp.
  const ChangeStamp any_before = record.stamp(F::Any);
  // With no stamp argument, apply draws a new one. The Any stamp grows even though no field
  // differs.
  apply_configuration(record, default_configuration());
  EXPECT_GT(record.stamp(F::Any), any_before);
  EXPECT_FALSE(changed_since(session, record));
  EXPECT_FALSE(changed_since(tracking, record));

  ConfigurationValues slower = default_configuration();
  slower.scanning_scan_rate_limit = 30.0f;
  apply_configuration(record, slower);
  EXPECT_FALSE(changed_since(session, record));
  // The first query sees the new rate-limit stamp and takes it in, so the next query reports
  // false.
  EXPECT_TRUE(changed_since(tracking, record));
  EXPECT_FALSE(changed_since(tracking, record));

  // A restore makes a record whose stamps are all new.
  const TrackedConfiguration restored = track_configuration(default_configuration());
  EXPECT_TRUE(changed_since(session, restored));
  EXPECT_TRUE(changed_since(tracking, restored));
  EXPECT_FALSE(changed_since(session, restored));
}

TEST(ConfigurationFieldWatchTest, RemembersEveryEntryEvenAfterTheFirstChange) {
  TrackedConfiguration record = track_configuration(default_configuration(), kStart);
  // The repeated ScanningModel is kept once, so the watch holds two entries.
  auto watch = watch_configuration_fields(record, {F::ScanningModel, F::DebugLogoOverlay, F::ScanningModel});
  EXPECT_EQ(watch.entries().size(), 2u);
  ConfigurationValues both = default_configuration();
  both.scanning_model = DetectionModel::Model640m;
  both.debug_logo_overlay = false;
  apply_configuration(record, both, kLater);
  // Both entries changed. The watch takes in the new stamp of each one, not just the first it
  // meets, or the second query would still report true.
  EXPECT_TRUE(changed_since(watch, record));
  EXPECT_FALSE(changed_since(watch, record));
}

// Two threads draw 20000 stamps each. Each thread's run must rise strictly, and after merging and
// sorting no two neighbours may be equal, so no stamp was handed out twice.
TEST(ChangeStamps, StrictlyIncreasingAcrossThreads) {
  std::vector<ChangeStamp> a(20000), b(20000);
  std::thread other([&] {
    for (auto& s : b) s = next_change_stamp();
  });
  for (auto& s : a) s = next_change_stamp();
  other.join();
  for (std::size_t i = 1; i < a.size(); ++i) ASSERT_LT(a[i - 1], a[i]);
  for (std::size_t i = 1; i < b.size(); ++i) ASSERT_LT(b[i - 1], b[i]);
  std::vector<ChangeStamp> all = a;
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two readings share a stamp";
}

TEST(SharedConfigurationTest, SnapshotsShareTheRecordAndOutliveAPublish) {
  SharedConfiguration shared(track_configuration(default_configuration(), kStart));
  const SharedConfiguration clone = shared;
  const auto first = shared.load();
  // Both copies load the same object, so copying a SharedConfiguration shares the record.
  EXPECT_EQ(first.get(), clone.load().get());  // no copy of the record

  // The published record is a modified copy of the snapshot. The first snapshot must keep its old
  // values and stamp afterwards.
  TrackedConfiguration next = *first;
  ConfigurationValues values = default_configuration();
  values.debug_performance_overlay = true;
  apply_configuration(next, values, kLater);
  shared.publish(std::move(next));

  EXPECT_FALSE(first->values.debug_performance_overlay);
  EXPECT_EQ(first->stamp(F::Any), kStart);
  // The clone sees the record published through the original, because both read one slot.
  const auto second = clone.load();
  EXPECT_TRUE(second->values.debug_performance_overlay);
  EXPECT_EQ(second->stamp(F::DebugPerformanceOverlay), kLater);
}

TEST(SharedConfigurationTest, SubscribersHearOfEveryPublishUntilTheyLetGo) {
  SharedConfiguration shared(track_configuration(default_configuration(), kStart));
  SharedConfiguration clone = shared;
  int heard = 0, other = 0;
  // `heard` counts calls to the clone's listener and `other` counts the original's. Each publish,
  // through either copy, reaches both lists.
  std::optional<SharedConfiguration::Subscription> subscription = clone.subscribe([&] { ++heard; });
  {
    const auto second = shared.subscribe([&] { ++other; });
    shared.publish(track_configuration(default_configuration(), kStart));
    // publish also accepts a loaded snapshot, so republishing the current record still notifies
    // listeners.
    clone.publish(shared.load());
  }
  EXPECT_EQ(heard, 2) << "a copy shares the listeners";
  EXPECT_EQ(other, 2);
  SharedConfiguration::Subscription moved = std::move(*subscription);
  // Resetting the moved-from optional must not cancel the listener now held by `moved`.
  subscription.reset();
  shared.publish(shared.load());
  EXPECT_EQ(heard, 3) << "a moved subscription still holds";
  EXPECT_EQ(other, 2) << "a dropped one no longer";
  // Assigning an empty Subscription releases the one held, so the next publish no longer reaches
  // `heard`.
  moved = SharedConfiguration::Subscription();
  shared.publish(shared.load());
  EXPECT_EQ(heard, 3);
}

// Readers run while 20000 records are published. Each record holds one number in three fields, so
// any reader seeing unequal fields has read a half-written record.
TEST(SharedConfigurationTest, ReadersSeeWholeRecordsWhileAWriterPublishes) {
  // Every record published holds one number in three fields.
  ConfigurationValues values = default_configuration();
  values.scanning_sectioning_section_columns = values.scanning_sectioning_section_rows =
      values.scanning_onnx_session_inter_thread_count = 7;
  SharedConfiguration shared(track_configuration(values));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // Each reader captures its own copy of `shared`. The copies still read the slot the writer
    // publishes to.
    readers.emplace_back([&, reader = shared] {
      while (!done.load()) {
        const auto snapshot = reader.load();
        const auto& v = snapshot->values;
        if (v.scanning_sectioning_section_columns != v.scanning_sectioning_section_rows ||
            v.scanning_onnx_session_inter_thread_count != v.scanning_sectioning_section_rows)
          torn.fetch_add(1);
      }
    });
  }
  for (std::uint32_t i = 0; i < 20000; ++i) {
    TrackedConfiguration next = *shared.load();
    values.scanning_sectioning_section_columns = values.scanning_sectioning_section_rows =
        values.scanning_onnx_session_inter_thread_count = i;
    // Values for round i are all i. The final record must hold 19999, the last loop value.
    apply_configuration(next, values);
    shared.publish(std::move(next));
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(shared.load()->values.scanning_sectioning_section_rows, 19999u);
}

}  // namespace
}  // namespace quenvara
