#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "censoring_module/update.hpp"
#include "update_vectors.hpp"

namespace quenvara::censoring {
namespace {

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes come from `protoc --encode` of the update's text format (built
// with the tests), so field numbers, packing and map entries are protoc's.
TEST(UpdateRoundTrip, ProtocEncodingDecodesToTheSameRecords) {
  const std::vector<std::uint8_t> bytes = read_file(CENSORING_VECTORS_DIR "/large_update.bin");
  ASSERT_GT(bytes.size(), 50'000u);
  Update decoded;
  const auto error = decode_update(bytes, decoded);
  ASSERT_FALSE(error.has_value()) << error->to_string();
  const Update expected = vectors::make_large_update();
  ASSERT_TRUE(decoded.config_update.has_value());
  ASSERT_EQ(decoded.config_update->modified_config.caption_configuration->presets.size(), 40u);
  EXPECT_TRUE(decoded.config_update->modified_config == expected.config_update->modified_config);
  EXPECT_TRUE(decoded.sticker_collections_update == expected.sticker_collections_update);
  EXPECT_TRUE(decoded.fonts_update == expected.fonts_update);
}

}  // namespace
}  // namespace quenvara::censoring
