/*
 * Keeps one change stamp per configuration field next to the values, so that readers can tell
 * which fields changed without comparing them. next_change_stamp gives strictly increasing stamps.
 * apply_configuration stamps the fields that differ plus the Any slot. A watch remembers the
 * stamps it last saw for chosen fields, and changed_since compares them with a record and moves
 * them forward. SharedConfiguration holds immutable snapshots in an atomic cell, replaces them
 * whole on publish, and then calls listeners under a mutex.
 */
#include "configuration/tracked_configuration.hpp"

#include <atomic>
#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace quenvara {
namespace {

// The last stamp handed out, in nanoseconds, shared by every thread of the process.
std::atomic<std::uint64_t> last_stamp_ns{0};

}  // namespace

ChangeStamp next_change_stamp() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 3 s and 500 ns give 3'000'000'500.
  const std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  std::uint64_t last = last_stamp_ns.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    // Two calls in the same nanosecond get now and now + 1. A failed exchange reloads `last`, so
    // the loop retries against the newer value.
    next = std::max(now, last + 1);
  } while (!last_stamp_ns.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return {next / 1'000'000'000u, static_cast<std::uint32_t>(next % 1'000'000'000u)};
}

TrackedConfiguration track_configuration(const ConfigurationValues& values) {
  return track_configuration(values, next_change_stamp());
}

TrackedConfiguration track_configuration(const ConfigurationValues& values, ChangeStamp now) {
  TrackedConfiguration record{values, {}};
  // Every field gets the same stamp, so a watch taken afterwards reports no change until
  // apply_configuration runs.
  record.stamps.fill(now);
  return record;
}

void apply_configuration(TrackedConfiguration& record, const ConfigurationValues& values) {
  apply_configuration(record, values, next_change_stamp());
}

void apply_configuration(TrackedConfiguration& record, const ConfigurationValues& values, ChangeStamp now) {
  // The member index `i` is used as the stamp slot, so the member order must match
  // ConfigurationField.
  for_each_configuration_member([&](std::size_t i, auto member) {
    auto& current = record.values.*member;
    const auto& next = values.*member;
    // Floats: an unordered comparison (NaN) is a change every time, while
    // 0.0 and -0.0 compare equal and are none. Keybinds: any part.
    if (!(current == next)) {
      current = next;
      record.stamps[i] = now;
    }
  });
  // Any is stamped even when no field differed, so a watch on Any sees every apply.
  record.stamps[static_cast<std::size_t>(ConfigurationField::Any)] = now;
}

ConfigurationFieldWatch watch_configuration_fields(const TrackedConfiguration& record,
                                                   std::span<const ConfigurationField> fields) {
  ConfigurationFieldWatch watch;
  for (const auto field : fields) {
    // A field listed twice is held once, at its first position.
    const bool held = std::any_of(watch.entries_.begin(), watch.entries_.end(),
                                  [&](const auto& entry) { return entry.field == field; });
    // The entry starts at the record's current stamp, so the first changed_since reports false.
    if (!held) watch.entries_.push_back({field, record.stamp(field)});
  }
  return watch;
}

bool changed_since(ConfigurationFieldWatch& watch, const TrackedConfiguration& record) {
  bool changed = false;
  for (auto& entry : watch.entries_) {
    const ChangeStamp& current = record.stamp(entry.field);
    // Every entry's stamp is still updated after a change has been found, so one call moves the
    // whole watch forward.
    changed = changed || current > entry.seen;
    entry.seen = current;
  }
  return changed;
}

// Shared through a shared_ptr with each Subscription, so a subscription can outlive the
// SharedConfiguration it came from.
struct SharedConfiguration::Listeners {
  std::mutex mutex;
  // Ids start at 1; a default Subscription holds no listeners and never erases anything.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> calls;
};

SharedConfiguration::SharedConfiguration(TrackedConfiguration record)
    : cell_(std::make_shared<AtomicShared<const TrackedConfiguration>>(std::make_shared<const TrackedConfiguration>(std::move(record)))),
      listeners_(std::make_shared<Listeners>()) {}

void SharedConfiguration::publish(TrackedConfiguration record) {
  publish(std::make_shared<const TrackedConfiguration>(std::move(record)));
}

void SharedConfiguration::publish(Snapshot record) {
  // The store comes first, so a listener that loads sees the new record.
  cell_->store(std::move(record));
  // Calls run under the mutex, so a dropping Subscription waits for them. A listener that
  // subscribes or drops one locks the non-recursive mutex again.
  const std::lock_guard lock(listeners_->mutex);
  for (const auto& [id, call] : listeners_->calls) call();
}

SharedConfiguration::Subscription SharedConfiguration::subscribe(std::function<void()> listener) const {
  const std::lock_guard lock(listeners_->mutex);
  const std::uint64_t id = listeners_->next_id++;
  listeners_->calls.emplace(id, std::move(listener));
  return Subscription(listeners_, id);
}

SharedConfiguration::Subscription::Subscription(Subscription&& other) noexcept
    : listeners_(std::move(other.listeners_)), id_(other.id_) {}

SharedConfiguration::Subscription& SharedConfiguration::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The old registration moves into `dropped`, whose destructor unregisters it when this block
    // ends.
    Subscription dropped(std::move(*this));
    listeners_ = std::move(other.listeners_);
    id_ = other.id_;
  }
  return *this;
}

SharedConfiguration::Subscription::~Subscription() {
  // Default-constructed and moved-from subscriptions hold no listeners.
  if (!listeners_) return;
  const std::lock_guard lock(listeners_->mutex);
  listeners_->calls.erase(id_);
}

}  // namespace quenvara
