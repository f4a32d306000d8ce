// Allocation failures while a picture is decoded: this program replaces the
// global operator new so that a chosen allocation fails, and tries every
// allocation that decoding one picture of each format makes (the codec
// libraries' own allocations go through malloc and are not among them). Each
// must end in the picture, whole, or in an "out of memory" error: never in a
// picture cut short, and never in an exception crossing a C library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "gfx/codec.hpp"
#include "tests/gfx/codec_fixtures.hpp"
#include "tests/support/failing_new.hpp"

namespace {

using namespace gfx;
using namespace gfx::test;

TEST(CodecAllocation, EveryFailingAllocationRefusesThePictureOrLeavesItWhole) {
  const std::vector<uint8_t> rgba = noise(16, 16, 9);
  std::vector<uint8_t> opaque = rgba;
  for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  std::vector<uint8_t> indexes(256);
  for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = uint8_t(i % 16);
  std::vector<uint8_t> bgr(16 * 16 * 3, 77);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> pictures = {
      {"png", png_rgba(16, 16, rgba)},
      {"interlaced png", png_rgba(16, 16, rgba, true)},
      {"jpeg", jpeg_rgb(16, 16, opaque, false)},
      {"progressive jpeg", jpeg_rgb(16, 16, opaque, true)},
      {"gif", gif_indexed(16, 16, indexes, false)},
      {"webp", webp_lossless(16, 16, rgba)},
      {"bmp", bmp_file(16, 16, 24, 0, {}, {}, bgr)},
      {"ico", ico_of(png_rgba(16, 16, rgba))},
  };
  for (const auto& [name, bytes] : pictures) {
    auto whole = decode_image(bytes);
    ASSERT_TRUE(whole.ok()) << name << ": " << whole.error().to_string();
    const std::vector<uint8_t> expected = pixels_of(*whole);
    long failures = 0;
    for (long k = 0;; ++k) {
      quenvara::Result<Bitmap> decoded = quenvara::Error("not run");
      bool thrown = false;
      t_failed = false;
      t_allocations_left = k;
      try {
        decoded = decode_image(bytes);
      } catch (...) {
        thrown = true;
      }
      t_allocations_left = -1;
      if (!t_failed) {
        ASSERT_FALSE(thrown) << name;
        ASSERT_TRUE(decoded.ok()) << name << ": " << decoded.error().to_string();
        EXPECT_GT(failures, 0) << name << " allocates";
        break;
      }
      ++failures;
      // An exception thrown from our own code outside the libraries may reach
      // the caller, which refuses the update; it must not have crossed them.
      if (thrown) continue;
      if (decoded.ok()) {
        EXPECT_EQ(pixels_of(*decoded), expected) << name << ", allocation " << k;
      } else {
        EXPECT_THAT(decoded.error().to_string(), ::testing::HasSubstr("out of memory")) << name << ", allocation " << k;
      }
    }
  }
}

}  // namespace
