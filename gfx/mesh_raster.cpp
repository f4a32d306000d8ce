#include "gfx/mesh_raster.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/thread.hpp"

namespace gfx {

namespace {

// Long-lived helper threads for row bands: starting threads for every call
// (two a paint, each with its stack and signal stack to map and unmap) cost
// a good share of a small area's time. One call uses them at a time; a call
// made while they are busy (from another thread, or from inside a band) runs
// its bands on its own thread.
class BandPool {
 public:
  static BandPool& instance() {
    static BandPool pool;
    return pool;
  }

  // Runs band(k) for every k in [0, count), on the helpers and this thread,
  // and returns when all are done. An exception thrown by a band is rethrown
  // here (the lowest band's when several throw).
  void run(int32_t count, const std::function<void(int32_t)>& band) {
    std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
    std::unique_lock<std::mutex> using_pool(dispatch_, std::try_to_lock);
    if (!using_pool.owns_lock()) {
      for (int32_t k = 0; k < count; ++k) run_one(band, k, failures);
    } else {
      start_helpers(count - 1);
      Job job{&band, count, &failures};
      publish(job);
      work(job);
      retire(job);
    }
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }

  // Runs band(k) for every k in [0, count) on the helpers while this thread
  // calls deliver(k) for each band in order as soon as it and all before it
  // are done (what it does then overlaps the bands still running). After a
  // band or a delivery fails nothing more is delivered; the first failure is
  // rethrown here once every band has ended. Without helpers free, each band
  // runs here, then its delivery.
  void run_in_order(int32_t count, const std::function<void(int32_t)>& band,
                    const std::function<void(int32_t)>& deliver) {
    std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
    std::exception_ptr delivery_failure;
    const auto deliver_one = [&](int32_t k) {
      if (delivery_failure || failures[size_t(k)]) return false;
      try {
        deliver(k);
      } catch (...) {
        delivery_failure = std::current_exception();
      }
      return !delivery_failure;
    };
    std::unique_lock<std::mutex> using_pool(dispatch_, std::try_to_lock);
    if (using_pool.owns_lock()) start_helpers(std::min(count, helpers_in_order()));
    if (!using_pool.owns_lock() || helpers_.empty()) {
      for (int32_t k = 0; k < count; ++k) {
        run_one(band, k, failures);
        if (!deliver_one(k)) break;
      }
    } else {
      const std::unique_ptr<std::atomic<bool>[]> finished = band_flags(count);
      Job job{&band, count, &failures};
      job.finished = finished.get();
      publish(job);
      bool delivering = true;
      for (int32_t k = 0; k < count && delivering; ++k) {
        wait_for_band(job, k);
        delivering = deliver_one(k);
      }
      retire(job);
    }
    if (delivery_failure) std::rethrow_exception(delivery_failure);
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }

  // Runs band(k) for every k in [0, count) on the helpers while this thread
  // first calls lead() and then takes bands too; returns when all are done.
  // Bands may wait for what lead() hands them (never the other way round):
  // without helpers free, lead() runs to its end before any band. A failure
  // of lead() or of a band is rethrown here (lead()'s first) once every band
  // has ended.
  void run_led(int32_t count, const std::function<void(int32_t)>& band, const std::function<void()>& lead) {
    std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
    std::exception_ptr lead_failure;
    const auto lead_once = [&] {
      try {
        lead();
      } catch (...) {
        lead_failure = std::current_exception();
      }
    };
    std::unique_lock<std::mutex> using_pool(dispatch_, std::try_to_lock);
    if (using_pool.owns_lock()) start_helpers(std::min(count, helpers_in_order()));
    if (!using_pool.owns_lock() || helpers_.empty()) {
      lead_once();
      for (int32_t k = 0; k < count; ++k) run_one(band, k, failures);
    } else {
      Job job{&band, count, &failures};
      publish(job);
      lead_once();
      work(job);
      retire(job);
    }
    if (lead_failure) std::rethrow_exception(lead_failure);
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }

  // run_led and run_in_order at once: band(k) for every k in [0, count) on
  // the helpers while this thread calls lead(flush), then deliver(k) for
  // each band in order as soon as it and all before it are done. lead may
  // call flush() to deliver, without waiting, the bands done so far. A
  // deliver(k) that returns false or throws, a band that throws, or lead
  // having thrown, ends the deliveries there. A failure of lead, of a delivery or of a band is
  // rethrown here (in that order) once every band has ended. Without helpers
  // free, lead runs to its end, then each band here followed by its delivery.
  void run_led_in_order(int32_t count, const std::function<void(int32_t)>& band,
                        const std::function<void(const std::function<void()>&)>& lead,
                        const std::function<bool(int32_t)>& deliver) {
    std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
    std::exception_ptr lead_failure, delivery_failure;
    bool delivering = true;
    const auto deliver_one = [&](int32_t k) {
      if (!delivering || lead_failure || failures[size_t(k)]) {
        delivering = false;
        return;
      }
      try {
        delivering = deliver(k);
      } catch (...) {
        delivery_failure = std::current_exception();
        delivering = false;
      }
    };
    const auto lead_once = [&](const std::function<void()>& flush) {
      try {
        lead(flush);
      } catch (...) {
        lead_failure = std::current_exception();
      }
    };
    std::unique_lock<std::mutex> using_pool(dispatch_, std::try_to_lock);
    if (using_pool.owns_lock()) start_helpers(std::min(count, helpers_in_order()));
    if (!using_pool.owns_lock() || helpers_.empty()) {
      lead_once([] {});
      for (int32_t k = 0; k < count && delivering; ++k) {
        run_one(band, k, failures);
        deliver_one(k);
      }
    } else {
      const std::unique_ptr<std::atomic<bool>[]> finished = band_flags(count);
      Job job{&band, count, &failures};
      job.finished = finished.get();
      publish(job);
      int32_t next = 0;  // the next band to deliver
      lead_once([&] {
        for (; delivering && next < count && finished[size_t(next)].load(); ++next) deliver_one(next);
      });
      for (; delivering && next < count; ++next) {
        wait_for_band(job, next);
        deliver_one(next);
      }
      retire(job);
    }
    if (lead_failure) std::rethrow_exception(lead_failure);
    if (delivery_failure) std::rethrow_exception(delivery_failure);
    for (const std::exception_ptr& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
  }

  static constexpr int32_t kMaxHelpers = 7;

  // The helpers run_in_order uses: one core stays with the calling thread.
  static int32_t helpers_in_order() {
    const int32_t hardware = int32_t(std::max(1u, std::thread::hardware_concurrency()));
    return std::min(kMaxHelpers, hardware - 1);
  }

 private:
  struct Job {
    const std::function<void(int32_t)>* band;
    int32_t count;
    std::vector<std::exception_ptr>* failures;
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> done{0};
    std::atomic<bool>* finished = nullptr;  // per band, for deliveries in order
  };

  BandPool() = default;
  ~BandPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  // Hands `job` to the helpers: they take its bands from now on.
  void publish(Job& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
  }

  // Waits until every band of `job` has ended and no helper works on it.
  void retire(Job& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return job.done.load() == job.count && active_ == 0; });
    job_ = nullptr;
  }

  // A flag per band, none set, for a job whose bands are delivered in order.
  static std::unique_ptr<std::atomic<bool>[]> band_flags(int32_t count) {
    std::unique_ptr<std::atomic<bool>[]> finished(new std::atomic<bool>[size_t(count)]);
    for (int32_t k = 0; k < count; ++k) finished[size_t(k)] = false;
    return finished;
  }

  // Waits until band k of a job with per-band flags has ended.
  void wait_for_band(const Job& job, int32_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return job.finished[k].load(); });
  }

  static void run_one(const std::function<void(int32_t)>& band, int32_t k,
                      std::vector<std::exception_ptr>& failures) {
    try {
      band(k);
    } catch (...) {
      failures[size_t(k)] = std::current_exception();
    }
  }

  // Takes bands until none are left.
  void work(Job& job) {
    for (int32_t k; (k = job.next.fetch_add(1)) < job.count;) {
      run_one(*job.band, k, *job.failures);
      job.done.fetch_add(1);
      if (job.finished != nullptr) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          job.finished[k] = true;
        }
        finished_.notify_all();
      }
    }
  }

  // Up to `wanted` helpers (held under dispatch_); fewer when the system
  // refuses threads: this thread takes what they would have.
  void start_helpers(int32_t wanted) {
    try {
      while (int32_t(helpers_.size()) < wanted) {
        // The generation before the coming job: a helper that starts running
        // only after the job is published still takes part in it.
        uint64_t seen = 0;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          seen = generation_;
        }
        helpers_.push_back(quenvara::start_thread([this, seen] { helper_main(seen); }));
      }
    } catch (const std::exception&) {
    }
  }

  void helper_main(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      Job* job = job_;
      if (job == nullptr) continue;
      ++active_;
      lock.unlock();
      work(*job);
      lock.lock();
      --active_;
      if (active_ == 0) finished_.notify_all();
    }
  }

  std::mutex dispatch_;  // held by the one call using the helpers
  std::mutex mutex_;     // guards what follows
  std::condition_variable wake_, finished_;
  Job* job_ = nullptr;
  uint64_t generation_ = 0;
  int32_t active_ = 0;  // helpers working on job_
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace

int32_t row_band_helpers() { return BandPool::helpers_in_order(); }

void for_row_bands_in_order(int32_t rows, int32_t band_rows, const std::function<void(int32_t, int32_t)>& body,
                            const std::function<void(int32_t, int32_t)>& done) {
  if (rows <= 0) return;
  band_rows = std::clamp(band_rows, 1, rows);
  const int32_t bands = int32_t((int64_t(rows) + band_rows - 1) / band_rows);
  const auto first = [&](int32_t k) { return int32_t(std::min<int64_t>(int64_t(k) * band_rows, rows)); };
  BandPool::instance().run_in_order(
      bands, [&](int32_t k) { body(first(k), first(k + 1)); }, [&](int32_t k) { done(first(k), first(k + 1)); });
}

namespace {

// Band ends as the callers give them, each above the one before (an end
// that is not is left out), the first above 0.
std::vector<int32_t> rising_ends(std::span<const int32_t> band_ends) {
  std::vector<int32_t> ends;
  ends.reserve(band_ends.size());
  for (const int32_t end : band_ends) {
    if (end > (ends.empty() ? 0 : ends.back())) ends.push_back(end);
  }
  return ends;
}

// The ends of bands of `band_rows` rows (at least 1) over [0, rows).
std::vector<int32_t> uniform_ends(int32_t rows, int32_t band_rows) {
  std::vector<int32_t> ends;
  if (rows <= 0) return ends;
  band_rows = std::clamp(band_rows, 1, rows);
  ends.reserve(size_t((int64_t(rows) + band_rows - 1) / band_rows));
  for (int64_t end = band_rows; ends.empty() || ends.back() < rows; end += band_rows) {
    ends.push_back(int32_t(std::min<int64_t>(end, rows)));
  }
  return ends;
}

}  // namespace

std::vector<int32_t> tapered_row_bands(int32_t rows, int32_t band_rows, int32_t least_rows) {
  if (rows <= 0) return {};
  band_rows = std::clamp(band_rows, 1, rows);
  least_rows = std::clamp(least_rows, 1, band_rows);
  // The last bands from the end: each a quarter larger than the one after it.
  std::vector<int32_t> tail;
  int64_t in_tail = 0;
  for (int32_t size = least_rows; size < band_rows && in_tail + size < rows; size += std::max(size / 4, 1)) {
    tail.push_back(size);
    in_tail += size;
  }
  // The rows before them in bands as even as whole rows allow, none above band_rows.
  const int64_t head = rows - in_tail;
  const int64_t head_bands = (head + band_rows - 1) / band_rows;
  std::vector<int32_t> ends;
  ends.reserve(size_t(head_bands) + tail.size());
  for (int64_t k = 1; k <= head_bands; ++k) ends.push_back(int32_t(head * k / head_bands));
  int64_t end = head;
  for (size_t k = tail.size(); k-- > 0;) ends.push_back(int32_t(end += tail[k]));
  return ends;
}

namespace {

// Bands (by their ends) whose go-ahead waits for the rows they read
// (theirs and `reach` more) to be fed in: a band's thread waits on its own
// flag, so only that thread wakes when it is released.
class FedBands {
 public:
  FedBands(std::vector<int32_t> ends, int32_t reach)
      : ends_(std::move(ends)),
        rows_(ends_.empty() ? 0 : ends_.back()),
        reach_(std::max(reach, 0)),
        bands_(int32_t(ends_.size())),
        state_(new std::atomic<int>[size_t(bands_)]) {
    for (int32_t k = 0; k < bands_; ++k) state_[size_t(k)] = kWaiting;
  }

  int32_t bands() const { return bands_; }
  int32_t first(int32_t k) const { return k <= 0 ? 0 : ends_[size_t(std::min(k, bands_)) - 1]; }
  bool go(int32_t k) const { return state_[size_t(k)].load() == kGo; }

  // Runs band k once released; false when it was told to skip.
  bool wait_and_run(int32_t k, const std::function<void(int32_t, int32_t)>& body) {
    state_[size_t(k)].wait(kWaiting);
    if (!go(k)) return false;
    body(first(k), first(k + 1));
    return true;
  }

  // Feeds the rows band by band, releasing each band once its rows are in,
  // and calling `after_feed` after each feed; the bands whose rows never come
  // are told to skip. Whether every row came.
  bool feed_all(const std::function<bool(int32_t, int32_t)>& feed, const std::function<void()>& after_feed) {
    int32_t fed = 0;  // rows [0, fed) are in
    try {
      for (int32_t k = 0; k < bands_; ++k) {
        if (!feed(first(k), first(k + 1))) break;
        fed = first(k + 1);
        int32_t ready = released_;
        while (ready < bands_ && needed(ready) <= fed) ++ready;
        release(ready, kGo);
        if (after_feed) after_feed();
      }
    } catch (...) {
      release(bands_, kSkip);
      throw;
    }
    release(bands_, kSkip);  // those whose rows never came
    return fed == rows_;
  }

 private:
  enum : int { kWaiting, kGo, kSkip };

  int32_t needed(int32_t k) const { return int32_t(std::min<int64_t>(int64_t(first(k + 1)) + reach_, rows_)); }
  void release(int32_t end, int value) {
    for (; released_ < end; ++released_) {
      state_[size_t(released_)].store(value);
      state_[size_t(released_)].notify_one();
    }
  }

  std::vector<int32_t> ends_;
  int32_t rows_, reach_, bands_;
  std::unique_ptr<std::atomic<int>[]> state_;
  int32_t released_ = 0;  // bands given their go-ahead (on the feeding thread)
};

}  // namespace

namespace {

bool run_fed_bands(std::vector<int32_t> ends, int32_t reach, const std::function<bool(int32_t, int32_t)>& feed,
                   const std::function<void(int32_t, int32_t)>& body) {
  if (ends.empty()) return true;
  FedBands bands(std::move(ends), reach);
  bool all_fed = false;
  BandPool::instance().run_led(
      bands.bands(), [&](int32_t k) { bands.wait_and_run(k, body); },
      [&] { all_fed = bands.feed_all(feed, nullptr); });
  return all_fed;
}

}  // namespace

bool for_row_bands_fed(int32_t rows, int32_t band_rows, int32_t reach,
                       const std::function<bool(int32_t, int32_t)>& feed,
                       const std::function<void(int32_t, int32_t)>& body) {
  return run_fed_bands(uniform_ends(rows, band_rows), reach, feed, body);
}

bool for_row_bands_fed(std::span<const int32_t> band_ends, int32_t reach,
                       const std::function<bool(int32_t, int32_t)>& feed,
                       const std::function<void(int32_t, int32_t)>& body) {
  return run_fed_bands(rising_ends(band_ends), reach, feed, body);
}

bool for_row_bands_fed_in_order(int32_t rows, int32_t band_rows, int32_t reach,
                                const std::function<bool(int32_t, int32_t)>& feed,
                                const std::function<void(int32_t, int32_t)>& body,
                                const std::function<void(int32_t, int32_t)>& done) {
  if (rows <= 0) return true;
  FedBands bands(uniform_ends(rows, band_rows), reach);
  bool all_fed = false;
  // A band told to skip is neither run nor handed on, and ends the handing on.
  BandPool::instance().run_led_in_order(
      bands.bands(), [&](int32_t k) { bands.wait_and_run(k, body); },
      [&](const std::function<void()>& flush) {
        // Bands painted meanwhile go on before the next strip is read.
        all_fed = bands.feed_all(feed, flush);
      },
      [&](int32_t k) {
        if (!bands.go(k)) return false;
        done(bands.first(k), bands.first(k + 1));
        return true;
      });
  return all_fed;
}

void for_row_bands(int32_t rows, int64_t pixels, const std::function<void(int32_t, int32_t)>& body) {
  if (rows <= 0) return;
  constexpr int32_t kMaxBands = 8;
  constexpr int64_t kMinBandPixels = 1 << 16;  // below this a thread costs more than it saves
  const int32_t hardware = int32_t(std::max(1u, std::thread::hardware_concurrency()));
  const int32_t bands =
      int32_t(std::clamp<int64_t>(pixels / kMinBandPixels, 1, std::min({hardware, kMaxBands, rows})));
  if (bands == 1) {
    body(0, rows);
    return;
  }
  BandPool::instance().run(bands, [&](int32_t k) {
    body(int32_t(int64_t(rows) * k / bands), int32_t(int64_t(rows) * (k + 1) / bands));
  });
}

namespace {

// Rounds to the nearest of 0..255 (NaN to 0), inline where a library
// rounding call would cost more than the rest of a pixel's work.
inline uint8_t to_byte(float v) {
  return v > 0.0f ? uint8_t(std::min(v, 255.0f) + 0.5f) : uint8_t(0);
}

// One triangle with what its pixels need worked out once: the same terms
// the instanced shader's vertex stage passes on (each side's unit direction,
// the larger and smaller of its components' sizes and their reciprocals,
// how far each pair of sides faces each other).
struct Prepared {
  float v[3][2];       // a, b, c, counter-clockwise as the shader reckons
  float n[3][2];       // unit directions a to b, b to c, c to a
  float large[3], small[3], inv_2ls[3], inv_large[3], inside[3];
  float facing[3];
  // Rows and columns without divisions: each side's x step per row (0 for a
  // level side) and 1 / its unit direction's y (0 where that is 0).
  double slope[3], inv_ny[3];
  float colour[4];     // premultiplied, 0..1
  uint32_t packed = 0;  // the colour as stored (RGBA bytes), for opaque full cover
  uint64_t lanes = 0;   // the same bytes, one to each 16-bit lane
  bool opaque = false;
  int32_t row0 = 0, row1 = 0;  // rows it may touch, within the buffer
};

// RGBA bytes, one to each 16-bit lane of a word, and back: the four
// channels of a blend in one multiply each.
inline uint64_t to_lanes(uint32_t v) {
  uint64_t x = v;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  return (x | (x << 8)) & 0x00FF00FF00FF00FFull;
}
inline uint32_t from_lanes(uint64_t x) {
  x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
  return uint32_t(x | (x >> 16));
}

uint32_t pack(const float (&c)[4]) {
  uint32_t out = 0;
  for (int k = 0; k < 4; ++k) {
    out |= uint32_t(to_byte(c[k] * 255.0f)) << (8 * k);
  }
  return out;
}

// The rows [row0, row1) within [0, h) a triangle may touch, as prepare
// reckons them; false when a corner is not finite (it paints nothing).
bool rows_of(const TriangleInstance& t, int32_t h, int32_t& row0, int32_t& row1) {
  for (const Point& p : {t.a, t.b, t.c}) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  const double top = std::min({t.a.y, t.b.y, t.c.y}), bottom = std::max({t.a.y, t.b.y, t.c.y});
  row0 = int32_t(std::clamp(std::floor(top), 0.0, double(h)));
  row1 = int32_t(std::clamp(std::ceil(bottom), 0.0, double(h)));
  return true;
}

bool prepare(const TriangleInstance& t, int32_t h, Prepared& out) {
  Point a = t.a, b = t.b, c = t.c;
  for (const Point& p : {a, b, c}) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  }
  const double turn = (double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x);
  if (!(turn != 0)) return false;  // no area: covers nothing
  if (turn < 0) std::swap(b, c);
  const Point p[3] = {a, b, c};
  for (int i = 0; i < 3; ++i) {
    out.v[i][0] = p[i].x, out.v[i][1] = p[i].y;
    const Point& u = p[i];
    const Point& w = p[(i + 1) % 3];
    const float dx = w.x - u.x, dy = w.y - u.y;
    const float len = std::sqrt(dx * dx + dy * dy);
    if (!(len > 0) || !std::isfinite(len)) return false;
    out.n[i][0] = dx / len, out.n[i][1] = dy / len;
    const float ax = std::fabs(out.n[i][0]), ay = std::fabs(out.n[i][1]);
    out.large[i] = std::max(ax, ay);
    out.small[i] = std::min(ax, ay);
    out.inv_2ls[i] = 1.0f / (2.0f * out.large[i] * out.small[i]);
    out.inv_large[i] = 1.0f / out.large[i];
    // A side leaves the whole pixel where the centre is this far in.
    out.inside[i] = (out.large[i] + out.small[i]) * 0.5f;
  }
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    out.facing[i] = -(out.n[i][0] * out.n[j][0] + out.n[i][1] * out.n[j][1]);
    const double dy = double(out.v[j][1]) - out.v[i][1];
    out.slope[i] = dy != 0 ? (double(out.v[j][0]) - out.v[i][0]) / dy : 0.0;
    out.inv_ny[i] = out.n[i][1] != 0 ? 1.0 / double(out.n[i][1]) : 0.0;
  }
  const Color4f colour = Color4f::from_color(t.color).premul();
  out.colour[0] = colour.r, out.colour[1] = colour.g, out.colour[2] = colour.b, out.colour[3] = colour.a;
  out.packed = pack(out.colour);
  out.lanes = to_lanes(out.packed);
  out.opaque = (out.packed >> 24) == 255;
  const double top = std::min({a.y, b.y, c.y}), bottom = std::max({a.y, b.y, c.y});
  out.row0 = int32_t(std::clamp(std::floor(top), 0.0, double(h)));
  out.row1 = int32_t(std::clamp(std::ceil(bottom), 0.0, double(h)));
  return out.row0 < out.row1;
}

// The share of the unit square on the inner side of a line at distance d
// from its centre (the shader's half_plane_of).
inline float half_plane_of(float d, float a, float b, float inv_2ab, float inv_a) {
  const float u = d + (a + b) * 0.5f;
  if (u <= 0.0f) return 0.0f;
  if (u >= a + b) return 1.0f;
  if (u < b) return u * u * inv_2ab;
  if (u <= a) return (u - 0.5f * b) * inv_a;
  const float v = a + b - u;
  return 1.0f - v * v * inv_2ab;
}

// Where the triangle's sides cross the line at height `at`: the leftmost
// and rightmost crossing (none: +inf and -inf). (Each side's crossing is
// found with its slope worked out once: within a few units in the last
// place of the quotient, so a column can be lost only where the triangle
// reaches less than 1e-12 of a pixel into it, which its coverage rounds to
// nothing.)
struct LineCrossing {
  double left = INFINITY, right = -INFINITY;
};

[[gnu::always_inline]] inline LineCrossing line_crossing(const Prepared& t, double at) {
  LineCrossing out;
  for (int i = 0; i < 3; ++i) {
    const double px = t.v[i][0], py = t.v[i][1];
    const double qy = t.v[(i + 1) % 3][1];
    if (py == qy || (at - py) * (at - qy) > 0) continue;  // level, or the line misses the side
    const double x = px + (at - py) * t.slope[i];
    out.left = std::min(out.left, x), out.right = std::max(out.right, x);
  }
  return out;
}

// The columns [x0, x1) of row y (the slab y .. y + 1) the triangle touches:
// between the sides' crossings of the slab's top and bottom lines (`top`,
// `bottom`) and its corners inside the slab. (Row by row, each line's
// crossings serve the rows on both sides of it.)
[[gnu::always_inline]] inline void row_span(const Prepared& t, int32_t y, int32_t w, const LineCrossing& top,
                                            const LineCrossing& bottom, int32_t& x0, int32_t& x1) {
  const double lo = y, hi = double(y) + 1;
  double left = std::min(top.left, bottom.left), right = std::max(top.right, bottom.right);
  for (int i = 0; i < 3; ++i) {
    const double px = t.v[i][0], py = t.v[i][1];
    if (py >= lo && py <= hi) left = std::min(left, px), right = std::max(right, px);
  }
  if (!(left <= right)) {
    x0 = x1 = 0;
    return;
  }
  x0 = int32_t(std::clamp(std::floor(left), 0.0, double(w)));
  x1 = int32_t(std::clamp(std::ceil(right), 0.0, double(w)));
  if (x1 == x0 && x0 < w && std::floor(left) == left && left == right) x1 = x0 + 1;  // a point on a column's edge
}

// The shader's triangle_coverage_per_side for the pixel with corner (x, y).
// Most pixels by a side are crossed by that side alone: the others leave
// all of the pixel (their share is 1), so the product is that side's share
// and no pair of sides is mixed in, the same value in fewer steps.
[[gnu::always_inline]] inline float coverage(const Prepared& t, float x, float y) {
  float d[3];
  int crossing = 0, which = 0;
  for (int i = 0; i < 3; ++i) {
    const float ax = t.v[i][0] - x, ay = t.v[i][1] - y;
    d[i] = t.n[i][0] * (0.5f - ay) - t.n[i][1] * (0.5f - ax);
    if (d[i] < t.inside[i]) ++crossing, which = i;
  }
  if (crossing == 0) return 1.0f;
  if (crossing == 1) {
    return half_plane_of(d[which], t.large[which], t.small[which], t.inv_2ls[which], t.inv_large[which]);
  }
  float share[3];
  for (int i = 0; i < 3; ++i) share[i] = half_plane_of(d[i], t.large[i], t.small[i], t.inv_2ls[i], t.inv_large[i]);
  float pair = 0.0f, lowest = 1.0f;
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    if (share[i] < 1.0f && share[j] < 1.0f) {
      pair = std::max(t.facing[i], pair);
      lowest = std::max(share[i] + share[j] - 1.0f, 0.0f);
    }
  }
  const float product = share[0] * share[1] * share[2];
  return product + (std::min(product, lowest) - product) * pair;
}

// The columns [x0, x1) of row y whose pixels lie wholly inside every side
// by a margin far above float rounding (the coverage worked out for them
// would be whole): d_i(x) = n_x (y + 0.5 − a_y) − n_y (x + 0.5 − a_x) ≥ the
// side's whole-pixel distance, each side's a bound on x. (The margin dwarfs
// the rounding of a reciprocal: a pixel it moves across the bound is whole
// either way.)
[[gnu::always_inline]] inline void inner_span(const Prepared& t, int32_t y, int32_t& x0, int32_t& x1) {
  constexpr double kMargin = 1.0 / 64;
  double lo = double(x0), hi = double(x1);
  for (int i = 0; i < 3 && lo < hi; ++i) {
    const double nx = t.n[i][0], ny = t.n[i][1];
    // d(x) = base − ny × x
    const double base = nx * (double(y) + 0.5 - t.v[i][1]) - ny * (0.5 - t.v[i][0]);
    const double need = double(t.inside[i]) + kMargin;
    if (ny == 0) {
      if (!(base >= need)) hi = lo;
    } else if (ny < 0) {
      lo = std::max(lo, std::ceil((base - need) * t.inv_ny[i]));  // x ≥ (need − base) / −ny
    } else {
      hi = std::min(hi, std::floor((base - need) * t.inv_ny[i]) + 1);  // x ≤ (base − need) / ny
    }
  }
  if (!(lo < hi)) {
    x1 = x0;
    return;
  }
  x0 = int32_t(lo), x1 = int32_t(hi);
}

// Whether the pixel's centre lies inside (a side counts), as the shader
// tests it without anti-aliasing.
inline bool centre_inside(const Prepared& t, float qx, float qy) {
  for (int i = 0; i < 3; ++i) {
    const float ux = t.v[i][0], uy = t.v[i][1];
    const float dx = t.v[(i + 1) % 3][0] - ux, dy = t.v[(i + 1) % 3][1] - uy;
    if (!(dx * (qy - uy) - dy * (qx - ux) >= 0.0f)) return false;
  }
  return true;
}

// dst = src × cov + dst × (1 − cov × src alpha), cov in 8-bit steps, as
// an 8-bit target blends it: the shader's two outputs (src × cov and the
// share removed) rounded to 8 bits each, the destination's share rounded
// again, the sum saturated.
inline uint8_t mul_255(uint32_t a, uint32_t b) { return uint8_t((a * b + 127) / 255); }

// mul_255 in each 16-bit lane of products up to 255 × 255: (x + 127) / 255
// as (y + 1 + y / 256) / 256 with y = x + 127, exact below 65535, no lane
// carrying into the next.
inline uint64_t div_255_lanes(uint64_t x) {
  constexpr uint64_t kLow = 0x00FF00FF00FF00FFull;
  x += 0x007F007F007F007Full;
  return ((x + 0x0001000100010001ull + ((x >> 8) & kLow)) >> 8) & kLow;
}

inline void blend(uint8_t* dst, const float (&src)[4], float cov) {
  const uint32_t keep = 255 - to_byte(cov * src[3] * 255.0f);
  for (int k = 0; k < 4; ++k) {
    dst[k] = uint8_t(std::min<uint32_t>(255, uint32_t(to_byte(src[k] * cov * 255.0f)) + mul_255(dst[k], keep)));
  }
}

// The coverage-weighted blend of one pixel, the coverage in 8-bit steps.
// For an opaque colour in whole numbers: src × cov is c k / 255 (never a
// half), the share kept 255 − k.
[[gnu::always_inline]] inline void paint_pixel(const Prepared& t, uint8_t* dst, float x, float y) {
  const uint32_t k = to_byte(coverage(t, x, y) * 255.0f);
  if (k == 0) return;
  if (!t.opaque) {
    blend(dst, t.colour, float(k) / 255.0f);
    return;
  }
  if (k == 255) {
    std::memcpy(dst, &t.packed, 4);
    return;
  }
  // Each channel min(255, mul_255(c, k) + mul_255(d, 255 − k)), four at once
  // (each sum is at most 255, the cut is there should it not be).
  uint32_t under;
  std::memcpy(&under, dst, 4);
  uint64_t sum = div_255_lanes(t.lanes * k) + div_255_lanes(to_lanes(under) * (255 - k));
  sum = (sum & 0x00FF00FF00FF00FFull) | (((sum >> 8) & 0x0001000100010001ull) * 0xFF);
  const uint32_t out = from_lanes(sum);
  std::memcpy(dst, &out, 4);
}

// A triangle's pixels by its sides worked out eight at a time (see
// EdgePixels): the same float steps as coverage() and paint_pixel()
// lane by lane, in the same order and without fused multiply-adds, so the
// same bytes. Every lane takes coverage()'s general form (each side's share,
// the pairs of sides both crossing, their product): a side that leaves the
// whole pixel has a share of exactly 1 there, so the product and pair terms
// come out as the one-side and whole-pixel shortcuts give them.
std::atomic<bool> edges_eight_at_a_time{true};

using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = int32_t __attribute__((vector_size(32)));
using Words8 = uint32_t __attribute__((vector_size(32)));

// A float in every lane. (A macro, and vectors passed by reference: a
// vector passed or returned by value would change the calls' ABI between
// the AVX2 build and the default one.)
#define QV_SPLAT(v) (Floats8{} + (v))

// half_plane_of in each lane, its branches as selects in the same order.
[[gnu::always_inline]] inline void half_plane_of8(const Floats8& d, float a, float b, float inv_2ab, float inv_a,
                                                  Floats8& share) {
  const Floats8 u = d + (a + b) * 0.5f;
  const Floats8 v = (a + b) - u;
  share = 1.0f - v * v * inv_2ab;
  share = u <= QV_SPLAT(a) ? (u - 0.5f * b) * inv_a : share;
  share = u < QV_SPLAT(b) ? u * u * inv_2ab : share;
  share = u >= QV_SPLAT(a + b) ? QV_SPLAT(1.0f) : share;
  share = u <= QV_SPLAT(0.0f) ? QV_SPLAT(0.0f) : share;
}

// A triangle's pixels by its sides, gathered from its rows (any rows,
// any columns, each pixel once) and painted eight at a time: a side
// crosses most rows in a pixel or two, too few for a row's run of eight.
// Two halves of eight: a full half is painted only once the other has
// been gathered, so its lanes are loaded well after their stores (loaded
// at once, each wide load waited for eight narrow stores to land). A
// triangle's pixels are each its own once, so the order they are painted
// in changes no byte.
struct EdgePixels {
  int32_t x[16], y[16];
  uint8_t* at[16];  // each pixel's bytes
  int n = 0;
  bool held = false;  // the half before the one being gathered is full and not yet painted
};

// The eight pixels of `edges` from lane `half` (0 or 8), with corners
// (x, y) lane by lane.
[[gnu::always_inline]] inline void paint_pixels8(const Prepared& t, const EdgePixels& edges, int half) {
  const int32_t* x = edges.x + half;
  const int32_t* y = edges.y + half;
  const Ints8 xs = {x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]};
  const Ints8 ys = {y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7]};
  const Floats8 fx = __builtin_convertvector(xs, Floats8);
  const Floats8 fy = __builtin_convertvector(ys, Floats8);
  Floats8 share[3];
  for (int i = 0; i < 3; ++i) {
    const Floats8 ax = t.v[i][0] - fx;
    const Floats8 ay = t.v[i][1] - fy;
    const Floats8 d = t.n[i][0] * (0.5f - ay) - t.n[i][1] * (0.5f - ax);
    half_plane_of8(d, t.large[i], t.small[i], t.inv_2ls[i], t.inv_large[i], share[i]);
  }
  Floats8 pair = QV_SPLAT(0.0f), lowest = QV_SPLAT(1.0f);
  for (int i = 0; i < 3; ++i) {
    const int j = (i + 1) % 3;
    const Ints8 both = (share[i] < QV_SPLAT(1.0f)) & (share[j] < QV_SPLAT(1.0f));
    // std::max(facing, pair) and std::max(s, 0) as they choose.
    pair = both ? (QV_SPLAT(t.facing[i]) < pair ? pair : QV_SPLAT(t.facing[i])) : pair;
    const Floats8 s = share[i] + share[j] - 1.0f;
    lowest = both ? (s < QV_SPLAT(0.0f) ? QV_SPLAT(0.0f) : s) : lowest;
  }
  const Floats8 product = share[0] * share[1] * share[2];
  const Floats8 least = lowest < product ? lowest : product;  // std::min(product, lowest)
  const Floats8 cov = (product + (least - product) * pair) * 255.0f;
  // to_byte
  const Floats8 capped = QV_SPLAT(255.0f) < cov ? QV_SPLAT(255.0f) : cov;
  const Ints8 k = cov > QV_SPLAT(0.0f) ? __builtin_convertvector(capped + 0.5f, Ints8) : Ints8{};

  uint8_t* const* at = edges.at + half;
  if (!t.opaque) {
    int32_t ks[8];
    std::memcpy(ks, &k, sizeof ks);
    for (int l = 0; l < 8; ++l) {
      if (ks[l] != 0) blend(at[l], t.colour, float(ks[l]) / 255.0f);
    }
    return;
  }
  // Each channel min(255, mul_255(c, k) + mul_255(d, 255 − k)): at k 0 the
  // pixel as it was, at 255 the colour, as paint_pixel has them.
  const auto word = [&](int l) {
    uint32_t v;
    std::memcpy(&v, at[l], 4);
    return v;
  };
  const Words8 under = {word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7)};
  const Words8 kept = Words8(255 - k), taken = Words8(k);
  Words8 out{};
  for (int c = 0; c < 4; ++c) {
    const Words8 dst = (under >> (8 * c)) & 255u;
    Words8 src = taken * ((t.packed >> (8 * c)) & 255u) + 127u;
    Words8 old = dst * kept + 127u;
    src = (src + 1u + (src >> 8)) >> 8;
    old = (old + 1u + (old >> 8)) >> 8;
    Words8 sum = src + old;
    sum = sum > 255u ? Words8{} + 255u : sum;
    out |= sum << (8 * c);
  }
  for (int l = 0; l < 8; ++l) {
    const uint32_t v = out[l];
    std::memcpy(at[l], &v, 4);
  }
}
#undef QV_SPLAT

// The pixels [x0, x1) of row y by the triangle's sides: one at a time, or
// gathered into `edges`, each eight painted once the next eight are in.
[[gnu::always_inline]] inline void paint_edge_pixels(const Prepared& t, uint8_t* const* rows, int32_t x0,
                                                     int32_t x1, int32_t y, EdgePixels* edges) {
  if (edges == nullptr) {
    for (int32_t x = x0; x < x1; ++x) paint_pixel(t, rows[y] + size_t(x) * 4, float(x), float(y));
    return;
  }
  uint8_t* const row = rows[y];
  for (int32_t x = x0; x < x1; ++x) {
    edges->x[edges->n] = x, edges->y[edges->n] = y, edges->at[edges->n] = row + size_t(x) * 4;
    if (++edges->n % 8 == 0) {
      if (edges->held) paint_pixels8(t, *edges, edges->n == 8 ? 8 : 0);
      edges->held = true;
      if (edges->n == 16) edges->n = 0;
    }
  }
}

// The pixels of `edges` left over at the triangle's end: a full half still
// held, and fewer than eight one at a time.
[[gnu::always_inline]] inline void paint_last_edge_pixels(const Prepared& t, EdgePixels& edges) {
  const int filling = edges.n < 8 ? 0 : 8;
  if (edges.held) paint_pixels8(t, edges, 8 - filling);
  for (int l = filling; l < edges.n; ++l) paint_pixel(t, edges.at[l], float(edges.x[l]), float(edges.y[l]));
  edges.n = 0;
  edges.held = false;
}

// n pixels from p in one packed colour, eight at a time (one wide store
// each where the processor has AVX2, two halves otherwise); a run of eight
// or more ends with a store of its last eight, over some already filled.
inline void fill_pixels(uint8_t* p, int32_t n, uint32_t packed) {
  using Pixels8 = uint32_t __attribute__((vector_size(32)));
  const Pixels8 eight = Pixels8{} + packed;
  if (n < 8) {
    for (int32_t i = 0; i < n; ++i) std::memcpy(p + size_t(i) * 4, &packed, 4);
    return;
  }
  for (int32_t i = 0; i + 8 <= n; i += 8) std::memcpy(p + size_t(i) * 4, &eight, sizeof eight);
  std::memcpy(p + size_t(n - 8) * 4, &eight, sizeof eight);
}

// Also built for AVX2, taken where the processor has it: its rounding
// instructions floor and ceil the row spans inline (without them each is a
// call), and the same operations in the same order (no fused multiply-adds)
// give the same bytes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
[[gnu::target_clones("avx2", "default")]]
#endif
void paint_rows(std::span<const Prepared> mesh, MeshCoverage mode, uint32_t background, uint8_t* const* rows,
                int32_t w, int32_t y0, int32_t y1) {
  EdgePixels edges;
  EdgePixels* const gathered = edges_eight_at_a_time.load(std::memory_order_relaxed) ? &edges : nullptr;
  for (int32_t y = y0; y < y1; ++y) {
    fill_pixels(rows[y], w, background);
  }
  for (const Prepared& t : mesh) {
    const int32_t from = std::max(t.row0, y0), to = std::min(t.row1, y1);
    LineCrossing top = from < to ? line_crossing(t, double(from)) : LineCrossing{};
    for (int32_t y = from; y < to; ++y) {
      const LineCrossing bottom = line_crossing(t, double(y) + 1);
      int32_t x0 = 0, x1 = 0;
      row_span(t, y, w, top, bottom, x0, x1);
      top = bottom;
      uint8_t* row = rows[y];
      const float fy = float(y);
      if (mode == MeshCoverage::Centres) {
        for (int32_t x = x0; x < x1; ++x) {
          if (centre_inside(t, float(x) + 0.5f, fy + 0.5f)) std::memcpy(row + size_t(x) * 4, &t.packed, 4);
        }
        continue;
      }
      // Pixels wholly inside take the colour at once; the rest (near the
      // sides) their share of it.
      int32_t i0 = x0, i1 = x1;
      inner_span(t, y, i0, i1);
      paint_edge_pixels(t, rows, x0, i0, y, gathered);
      if (t.opaque) {
        fill_pixels(row + size_t(i0) * 4, i1 - i0, t.packed);
      } else {
        for (int32_t x = i0; x < i1; ++x) blend(row + size_t(x) * 4, t.colour, 1.0f);
      }
      paint_edge_pixels(t, rows, std::max(i1, i0), x1, y, gathered);
    }
    // (Before the next triangle, which may paint over the same pixels.)
    if (gathered != nullptr) paint_last_edge_pixels(t, edges);
  }
}

// The triangles worked out once for painting, and the background as stored.
std::vector<Prepared> prepare_mesh(std::span<const TriangleInstance> triangles, int32_t h) {
  std::vector<Prepared> mesh;
  mesh.reserve(triangles.size());
  Prepared t;
  for (const TriangleInstance& triangle : triangles) {
    if (prepare(triangle, h, t)) mesh.push_back(t);
  }
  return mesh;
}

uint32_t packed_background(Color background) {
  const Color4f under = Color4f::from_color(background).premul();
  return pack({under.r, under.g, under.b, under.a});
}

}  // namespace

void set_mesh_edges_eight_at_a_time(bool enabled) { edges_eight_at_a_time = enabled; }

void raster_triangles(std::span<const TriangleInstance> triangles, MeshCoverage coverage, Color background,
                      uint8_t* pixels, int32_t w, int32_t h, size_t row_bytes) {
  if (w <= 0 || h <= 0 || pixels == nullptr || row_bytes < size_t(w) * 4 || row_bytes % 4 != 0 ||
      reinterpret_cast<uintptr_t>(pixels) % alignof(uint32_t) != 0) {
    return;
  }
  const std::vector<Prepared> mesh = prepare_mesh(triangles, h);
  std::vector<uint8_t*> rows(static_cast<size_t>(h));
  for (int32_t y = 0; y < h; ++y) rows[size_t(y)] = pixels + size_t(y) * row_bytes;
  const uint32_t under = packed_background(background);
  // A pixel by a side costs far more than a plain pass's: bands of a
  // quarter the least size keep a detection's area on all the threads.
  for_row_bands(h, int64_t(w) * h * 4, [&](int32_t y0, int32_t y1) {
    paint_rows(mesh, coverage, under, rows.data(), w, y0, y1);
  });
}

void raster_triangles_in_order(std::span<const TriangleInstance> triangles,
                               const std::function<Color(size_t)>& colour_of, MeshCoverage coverage,
                               Color background, std::span<uint8_t* const> rows, int32_t w, int32_t band_rows,
                               const std::function<void(int32_t, int32_t)>& done) {
  const int32_t h = int32_t(std::min<size_t>(rows.size(), size_t(INT32_MAX)));
  if (w <= 0 || h <= 0) return;
  for (uint8_t* row : rows) {
    if (row == nullptr || reinterpret_cast<uintptr_t>(row) % alignof(uint32_t) != 0) return;
  }
  const uint32_t under = packed_background(background);
  for_row_bands_in_order(
      h, band_rows,
      [&](int32_t y0, int32_t y1) {
        // The band's own triangles, in order, each worked out here: a
        // triangle across bands is worked out in each, the same way.
        thread_local std::vector<Prepared> mesh;
        mesh.clear();
        Prepared t;
        for (size_t i = 0; i < triangles.size(); ++i) {
          int32_t row0 = 0, row1 = 0;
          if (!rows_of(triangles[i], h, row0, row1) || row1 <= y0 || row0 >= y1) continue;
          TriangleInstance coloured = triangles[i];
          coloured.color = colour_of(i);
          if (prepare(coloured, h, t)) mesh.push_back(t);
        }
        paint_rows(mesh, coverage, under, rows.data(), w, y0, y1);
      },
      done);
}

void raster_triangles_in_order(std::span<const TriangleInstance> triangles, MeshCoverage coverage, Color background,
                               std::span<uint8_t* const> rows, int32_t w, int32_t band_rows,
                               const std::function<void(int32_t, int32_t)>& done) {
  const int32_t h = int32_t(std::min<size_t>(rows.size(), size_t(INT32_MAX)));
  if (w <= 0 || h <= 0) return;
  for (uint8_t* row : rows) {
    if (row == nullptr || reinterpret_cast<uintptr_t>(row) % alignof(uint32_t) != 0) return;
  }
  const std::vector<Prepared> mesh = prepare_mesh(triangles, h);
  const uint32_t under = packed_background(background);
  for_row_bands_in_order(
      h, band_rows, [&](int32_t y0, int32_t y1) { paint_rows(mesh, coverage, under, rows.data(), w, y0, y1); }, done);
}

}  // namespace gfx
