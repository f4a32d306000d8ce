#pragma once
// The running configuration: values with one change stamp per field, a watch
// over some fields' stamps, and the shared record that readers load without
// locking while the API's handler publishes whole new records.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "configuration/configuration_values.hpp"
#include "util/atomic_shared.hpp"

namespace quenvara {

// A field of ConfigurationValues by its index in key order; Any is the record
// as a whole.
enum class ConfigurationField : std::uint8_t {
  ScanningModel = 0,
  ScanningScanMode,
  ScanningScanRateLimit,
  ScanningSectioningEnabled,
  ScanningSectioningSectionColumns,
  ScanningSectioningSectionRows,
  ScanningSectioningSectionOverlap,
  ScanningSectioningMergeIouThreshold,
  ScanningOnnxSessionInterThreadCount,
  ScanningOnnxSessionIntraThreadCount,
  ScanningOnnxSessionExecutionProvider,
  ScanningFilteringScoreThreshold,
  ScanningFilteringIouThreshold,
  ScanningTrackingLowScoreThreshold,
  ScanningTrackingHighScoreThreshold,
  ScanningTrackingIouThreshold,
  ScanningTrackingMemoryDuration,
  KeybindsExit,
  KeybindsOpenSavedFramesFolder,
  KeybindsSaveFrame,
  WindowsDisableTransitions,
  WindowsEnableIconRepresentation,
  DebugLogoOverlay,
  DebugExitKeybindOverlay,
  DebugPerformanceOverlay,
  DebugResourceUsageOverlay,
  DebugSectionsForScanningOverlay,
  Any = 27,
};

inline constexpr std::size_t kChangeStampCount = 28;

// A reading of the monotonic clock, ordered by seconds, then nanoseconds.
struct ChangeStamp {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend auto operator<=>(const ChangeStamp&, const ChangeStamp&) = default;
};

// The monotonic clock, made strictly increasing across the process: each
// reading is later than every earlier one, so two changes never share a stamp.
ChangeStamp next_change_stamp();

struct TrackedConfiguration {
  ConfigurationValues values;
  std::array<ChangeStamp, kChangeStampCount> stamps{};

  const ChangeStamp& stamp(ConfigurationField field) const { return stamps[static_cast<std::size_t>(field)]; }
};

// All 28 stamps set to `now` (one reading of the clock by default).
TrackedConfiguration track_configuration(const ConfigurationValues& values);
TrackedConfiguration track_configuration(const ConfigurationValues& values, ChangeStamp now);

// Stores the fields that differ (floats: not equal or unordered; keybinds: any
// part) and gives them the stamp `now`; the Any stamp gets `now` always.
void apply_configuration(TrackedConfiguration& record, const ConfigurationValues& values);
void apply_configuration(TrackedConfiguration& record, const ConfigurationValues& values, ChangeStamp now);

// The stamps last seen for a fixed set of fields, each held once. Owned by
// the object that created it; not shared between threads.
class ConfigurationFieldWatch {
 public:
  struct Entry {
    ConfigurationField field;
    ChangeStamp seen;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  friend ConfigurationFieldWatch watch_configuration_fields(const TrackedConfiguration&,
                                                            std::span<const ConfigurationField>);
  friend bool changed_since(ConfigurationFieldWatch&, const TrackedConfiguration&);
  std::vector<Entry> entries_;
};

ConfigurationFieldWatch watch_configuration_fields(const TrackedConfiguration& record,
                                                   std::span<const ConfigurationField> fields);
inline ConfigurationFieldWatch watch_configuration_fields(const TrackedConfiguration& record,
                                                          std::initializer_list<ConfigurationField> fields) {
  return watch_configuration_fields(record, std::span<const ConfigurationField>(fields.begin(), fields.size()));
}

// True when the record holds a newer stamp than the one remembered for any
// watched field; every entry then remembers the record's stamp.
bool changed_since(ConfigurationFieldWatch& watch, const TrackedConfiguration& record);

// A handle, cheap to copy, to the one current record. Copies share it.
// Any thread loads; the main-route handler is the only one that publishes.
// Loading takes one reference under a short lock and never copies the record; a snapshot keeps
// its record alive and unchanged after newer ones are published.
class SharedConfiguration {
 public:
  using Snapshot = std::shared_ptr<const TrackedConfiguration>;
  struct Listeners;

  // Keeps a listener called until it is dropped (which waits for a call in progress).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class SharedConfiguration;
    Subscription(std::shared_ptr<Listeners> listeners, std::uint64_t id)
        : listeners_(std::move(listeners)), id_(id) {}
    std::shared_ptr<Listeners> listeners_;
    std::uint64_t id_ = 0;
  };

  explicit SharedConfiguration(TrackedConfiguration record);

  Snapshot load() const { return cell_->load(); }
  void publish(TrackedConfiguration record);
  void publish(Snapshot record);

  // Calls `listener` on the publishing thread after every later publish, so a
  // reader that sleeps (the display loop on a still screen) learns of it. The
  // listener must be quick, and must neither publish nor subscribe.
  [[nodiscard]] Subscription subscribe(std::function<void()> listener) const;

 private:
  std::shared_ptr<AtomicShared<const TrackedConfiguration>> cell_;
  std::shared_ptr<Listeners> listeners_;
};

}  // namespace quenvara
