/*
 * Checks the decoder that turns update messages in the Protobuf wire format into an Update. Each
 * test builds its input with the wire helpers (key, varint, int_field, bytes_field, cat and the
 * like) and passes it to decode_update. It then compares either the decoded records or the error
 * text. An error text is kPrefix followed by the path of enclosing fields, innermost first, each
 * written as "Type.field: ", and ends with the failure itself. The cases cover the envelope, how
 * repeated records merge, scalar conversions, malformed wire data, the nesting limit, the
 * configuration parts, maps, and colour and enumeration conversion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "censoring_module/update.hpp"
#include "wire_builder.hpp"

namespace quenvara::censoring {
namespace {

using namespace wire;

// Decodes bytes that are expected to be valid. A failure is recorded without stopping the test,
// and the update is returned either way. The streamed text is only evaluated when the expectation
// fails, so error is dereferenced only when it holds a value.
Update decode_ok(const wire::Bytes& bytes) {
  Update update;
  const auto error = decode_update(bytes, update);
  EXPECT_FALSE(error.has_value()) << error->to_string();
  return update;
}

// Returns the error text of a message that is expected to fail. A message that decodes yields
// "<decoded>", which makes the comparison with the expected text fail visibly. The function also
// checks that the output was left as an empty Update.
std::string decode_error(const wire::Bytes& bytes) {
  Update update;
  const auto error = decode_update(bytes, update);
  if (!error) return "<decoded>";
  EXPECT_EQ(update, Update{}) << "nothing of a failed message is kept";
  return error->to_string();
}

// Every decoding error text starts with this.
const std::string kPrefix = "failed to decode Protobuf message: ";

// A key byte is the field number shifted left by three, combined with the wire type. So 0x12 is
// field 2 with a length-delimited value, 0x0A is field 1 and 0x1A is field 3. In the fonts case, a
// four-byte record holds 0x12 0x02, which is removed font field 2 with a two-byte record, and
// inside that record an empty field 1.
TEST(UpdateDecoder, EnvelopeByteExamples) {
  // Empty input is a valid message in which every part is absent.
  EXPECT_EQ(decode_ok({}), Update{});

  const Update stickers = decode_ok({0x12, 0x00});
  ASSERT_TRUE(stickers.sticker_collections_update.has_value());
  EXPECT_TRUE(stickers.sticker_collections_update->added.empty());
  EXPECT_TRUE(stickers.sticker_collections_update->removed.empty());
  EXPECT_FALSE(stickers.config_update || stickers.fonts_update);

  const Update fonts = decode_ok({0x1A, 0x04, 0x12, 0x02, 0x0A, 0x00});
  ASSERT_TRUE(fonts.fonts_update.has_value());
  EXPECT_TRUE(fonts.fonts_update->added.empty());
  ASSERT_EQ(fonts.fonts_update->removed.size(), 1u);
  EXPECT_EQ(fonts.fonts_update->removed[0], RemovedFont{});

  const Update config = decode_ok({0x0A, 0x00});
  ASSERT_TRUE(config.config_update.has_value());
  EXPECT_EQ(config.config_update->modified_config, PartialConfig{});

  // Field 4 is no field of Update: skipped whatever its wire type.
  const Update skipped = decode_ok(cat({int_field(4, 7), string_field(4, "x"), key(4, 1),
                                        Bytes(8, 0), key(4, 5), Bytes(4, 0), key(4, 3),
                                        int_field(1, 1), key(4, 4), bytes_field(2, {})}));
  // Only the trailing field 2 sets a part, so skipping resumed at the right place after each wire
  // type. Inside the skipped group, int_field(1, 1) is not read as config_update. Read at the top
  // level, that varint would fail with a wrong wire type.
  EXPECT_TRUE(skipped.sticker_collections_update.has_value());
}

// Added fonts (field 1) and removed fonts (field 2) fill separate lists, so swapping the two
// records yields an equal update. When field 2 of Update occurs three times, all three merge into
// one sticker_collections_update. Its removed entries keep their wire order: a, then c.
TEST(UpdateDecoder, RepeatedRecordsMergeAndListsAppendInWireOrder) {
  const wire::Bytes added_font = bytes_field(1, cat({bytes_field(1, string_field(1, "Serif")),
                                                     bytes_field(2, {1, 2, 3})}));
  const wire::Bytes removed_font = bytes_field(2, bytes_field(1, string_field(1, "Mono")));
  const Update forward = decode_ok(bytes_field(3, cat({added_font, removed_font})));
  const Update backward = decode_ok(bytes_field(3, cat({removed_font, added_font})));
  EXPECT_EQ(forward, backward);
  ASSERT_EQ(forward.fonts_update->added.size(), 1u);
  EXPECT_EQ(forward.fonts_update->added[0].details.family_name, "Serif");
  EXPECT_EQ(forward.fonts_update->added[0].data, (wire::Bytes{1, 2, 3}));
  EXPECT_EQ(forward.fonts_update->removed[0].details.family_name, "Mono");

  const Update twice = decode_ok(cat({bytes_field(2, bytes_field(2, string_field(1, "a"))),
                                      bytes_field(2, bytes_field(1, string_field(1, "b"))),
                                      bytes_field(2, bytes_field(2, string_field(1, "c")))}));
  const auto& collections = *twice.sticker_collections_update;
  ASSERT_EQ(collections.removed.size(), 2u);
  EXPECT_EQ(collections.removed[0].name, "a");
  EXPECT_EQ(collections.removed[1].name, "c");
  ASSERT_EQ(collections.added.size(), 1u);
  EXPECT_EQ(collections.added[0].name, "b");
}

// One sticker inside a full message: Update.sticker_collections_update.added[0].sticker_collection.stickers[0].
wire::Bytes sticker_message(const wire::Bytes& sticker) {
  // From the outside in, the field numbers are: Update field 2 (sticker_collections_update), then
  // field 1 (added), then field 2 (sticker_collection), then field 1 (stickers).
  return bytes_field(2, bytes_field(1, bytes_field(2, bytes_field(1, sticker))));
}

// The same path as in sticker_message, written innermost first, as the decoder reports it.
const std::string kStickerPath =
    "Sticker.%s: StickerCollection.stickers: AddedStickerCollection.sticker_collection: "
    "StickerCollectionsUpdate.added: Update.sticker_collections_update: ";

// For example, sticker_path("scale") yields kPrefix + "Sticker.scale: StickerCollection.stickers:
// ..." up to "Update.sticker_collections_update: ".
std::string sticker_path(const std::string& field) {
  std::string path = kStickerPath;
  path.replace(path.find("%s"), 2, field);
  return kPrefix + path;
}

TEST(UpdateDecoder, StickerFieldsAndScalarRules) {
  const Update update = decode_ok(sticker_message(cat({
      string_field(1, "first"), string_field(1, "smile"),  // the last text wins
      bytes_field(2, {0xFF, 0x00}),
      negative_int_field(3, -1),                           // ten-byte varint
      int_field(4, 4294967296u + 7),                       // low 32 bits
      float_field(5, 0.5f),
      cat({key(6, 5), wire::Bytes{0x00, 0x00, 0x80, 0x3F}}),  // chance 1.0
      string_field(7, "g1"), string_field(7, "g2"),
      wire::Bytes{0x42, 0x02, 0x03, 0x05, 0x40, 0x07},   // packed 3, 5 then single 7
      bytes_field(8, {}),                                // an empty packed run adds nothing
  })));
  const Sticker& s = update.sticker_collections_update->added.at(0).sticker_collection.stickers.at(0);
  EXPECT_EQ(s.name, "smile");
  EXPECT_EQ(s.img, (wire::Bytes{0xFF, 0x00}));
  // The ten-byte varint carries -1 as a 64-bit value. The 32-bit field keeps its low bits, which
  // read back as -1.
  EXPECT_EQ(s.width, -1);
  EXPECT_EQ(s.height, 7);
  EXPECT_EQ(s.scale, 0.5f);
  EXPECT_EQ(s.chance, 1.0f);
  EXPECT_EQ(s.groups, (std::vector<std::string>{"g1", "g2"}));
  // In field 8, packed runs and single values append to the same list in wire order, and an empty
  // run adds nothing.
  EXPECT_EQ(s.classes, (std::vector<std::int32_t>{3, 5, 7}));

  // Fields that are not on the wire read as zero or as empty lists.
  const Sticker bare =
      decode_ok(sticker_message(cat({string_field(1, "n"), bytes_field(2, {9})})))
          .sticker_collections_update->added[0]
          .sticker_collection.stickers[0];
  EXPECT_EQ(bare.width, 0);
  EXPECT_EQ(bare.scale, 0.0f);
  EXPECT_TRUE(bare.groups.empty() && bare.classes.empty());
}

TEST(UpdateDecoder, WireFailuresAndTheirTexts) {
  // The rows cover several rules. A varint is cut off, longer than ten bytes, or has a tenth byte
  // above 1. A key exceeds 32 bits, or uses wire type 6 or 7. A listed field arrives under the
  // wrong wire type. An end group does not match an open group. Lengths overrun the input ("buffer
  // underflow") or overrun the record that encloses them ("delimited length exceeded"). Text is
  // not UTF-8. Errors found inside nested records name the path of fields that lead to them.
  const struct {
    const char* name;
    wire::Bytes bytes;
    std::string expected;
  } table[] = {
      {"zero tag at the top carries no pair", {0x00}, kPrefix + "invalid tag value: 0"},
      {"key varint cut off", {0x80}, kPrefix + "invalid varint"},
      {"eleven-byte varint",
       cat({key(4, 0), wire::Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}),
       kPrefix + "invalid varint"},
      {"tenth byte above 1",
       cat({key(4, 0), wire::Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}}),
       kPrefix + "invalid varint"},
      {"key above 32 bits", varint(4294967296u), kPrefix + "invalid key value: 4294967296"},
      {"wire type 6", {0x0E}, kPrefix + "invalid wire type value: 6"},
      {"wire type 7", {0x27}, kPrefix + "invalid wire type value: 7"},
      {"listed field, wrong wire type", int_field(1, 0),
       kPrefix + "Update.config_update: invalid wire type: Varint (expected LengthDelimited)"},
      {"listed field as end group", key(2, 4),
       kPrefix + "Update.sticker_collections_update: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"end group outside a group", key(4, 4), kPrefix + "unexpected end group tag"},
      {"end group of another field", cat({key(4, 3), key(5, 4)}), kPrefix + "unexpected end group tag"},
      {"group never closed", cat({key(4, 3), int_field(1, 1)}), kPrefix + "invalid varint"},
      {"skipped bytes past the end", cat({key(4, 2), varint(5), wire::Bytes{1, 2}}),
       kPrefix + "buffer underflow"},
      {"skipped fixed64 past the end", cat({key(4, 1), wire::Bytes(7, 0)}), kPrefix + "buffer underflow"},
      {"nested length past the input", {0x12, 0x05, 0x12, 0x00},
       kPrefix + "Update.sticker_collections_update: buffer underflow"},
      {"nested record ends inside its last field",
       cat({key(2, 2), varint(3), bytes_field(2, string_field(1, "abc"))}),
       kPrefix + "Update.sticker_collections_update: delimited length exceeded"},
      {"cut off inside an added font's data",
       cat({key(3, 2), varint(20), key(1, 2), varint(18), key(2, 2), varint(16), wire::Bytes{1, 2, 3}}),
       kPrefix + "Update.fonts_update: buffer underflow"},
      {"not UTF-8", bytes_field(2, bytes_field(2, bytes_field(1, {0xC3, 0x28}))),
       kPrefix + "RemovedStickerCollection.name: StickerCollectionsUpdate.removed: "
                 "Update.sticker_collections_update: invalid string value: data is not UTF-8 encoded"},
      {"surrogate is not UTF-8", bytes_field(2, bytes_field(2, bytes_field(1, {0xED, 0xA0, 0x80}))),
       kPrefix + "RemovedStickerCollection.name: StickerCollectionsUpdate.removed: "
                 "Update.sticker_collections_update: invalid string value: data is not UTF-8 encoded"},
      {"float under a varint key", sticker_message(cat({key(6, 0), wire::Bytes{0x00, 0x00, 0x80, 0x3F}})),
       sticker_path("chance") + "invalid wire type: Varint (expected ThirtyTwoBit)"},
      {"float past the input", sticker_message(cat({key(5, 5), wire::Bytes{1, 2}})),
       sticker_path("scale") + "buffer underflow"},
      {"integer as fixed32", sticker_message(cat({key(3, 5), wire::Bytes{1, 2, 3, 4}})),
       sticker_path("width") + "invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"list of integers as fixed64", sticker_message(cat({key(8, 1), wire::Bytes(8, 0)})),
       sticker_path("classes") + "invalid wire type: SixtyFourBit (expected Varint)"},
      {"packed run crossing its end", sticker_message(cat({key(8, 2), varint(2), wire::Bytes{0x03, 0x85, 0x01}})),
       sticker_path("classes") + "delimited length exceeded"},
      {"bytes as varint", sticker_message(int_field(2, 1)),
       sticker_path("img") + "invalid wire type: Varint (expected LengthDelimited)"},
  };
  // decode_error also checks that every failing row leaves the output empty.
  for (const auto& row : table) {
    EXPECT_EQ(decode_error(row.bytes), row.expected) << row.name;
  }
}

// Field 4 of Update opening `depth` nested groups of field 4; the innermost
// holds `inner`.
wire::Bytes nested_groups(int depth, const wire::Bytes& inner) {
  // The byte 0x23 is field 4 (4 shifted left by three is 32) with wire type 3, which starts a
  // group. The byte 0x24 is the same field with wire type 4, which ends it.
  wire::Bytes out(static_cast<std::size_t>(depth), 0x23);  // start group, field 4
  out.insert(out.end(), inner.begin(), inner.end());
  out.insert(out.end(), static_cast<std::size_t>(depth), 0x24);  // end group, field 4
  return out;
}

// Together the three cases place the limit. Inside 99 open groups a field is still skipped. Inside
// 100 only closing tags may follow, so the 101st opening fails just as any other field would.
TEST(UpdateDecoder, NestingBudgetBoundsSkippedGroups) {
  EXPECT_EQ(decode_error(nested_groups(100, int_field(1, 5))), kPrefix + "recursion limit reached");
  EXPECT_EQ(decode_ok(nested_groups(99, int_field(1, 5))), Update{});
  EXPECT_EQ(decode_ok(nested_groups(100, {})), Update{});
  // Far deeper input fails just the same, without using more stack.
  EXPECT_EQ(decode_error(nested_groups(100000, {})), kPrefix + "recursion limit reached");
}

TEST(UpdateDecoder, NestingBudgetBoundsNestedRecords) {
  // A mixed preset's layer's reverse entry sits at budget 93 for its fields;
  // records nest far less deep than 100, so only skipping reaches the limit.
  const wire::Bytes reverse_entry = bytes_field(2, cat({int_field(1, 3), int_field(2, 1)}));
  const wire::Bytes layer = bytes_field(1, reverse_entry);
  const wire::Bytes preset = bytes_field(1, bytes_field(1, layer));
  // config_update wraps its fields in Update.config_update and then ConfigUpdate.modified_config.
  // Field 14 is the mixed configuration, and the preset nests through presets, config and
  // entry_layers down to the layer.
  const Update update = decode_ok(config_update(bytes_field(14, preset)));
  const auto& mixed = *update.config_update->modified_config.mixed_configuration;
  EXPECT_EQ(mixed.presets.at(0).config.entry_layers.at(0).reverse_entry, (MixedEntry{3, 1}));
}

// The path suffix shared by every error inside the configuration parts.
const std::string kConfigPath = "ConfigUpdate.modified_config: Update.config_update: ";

// The two occurrences of field 1 merge, and their labels append as A, B. The two occurrences of
// bar field 3 append one preset each. The second occurrence sets no index, so the first
// occurrence's 2 remains. Field 5 reads -1 from a negative varint, and field 6 keeps the low 32
// bits of 2^32 + 1, giving 1. Field 18 occurs empty, so that part is present with default values.
// Field 19 is skipped, and parts that never occur stay absent.
TEST(UpdateDecoder, PartialConfigParts) {
  const wire::Bytes bar_preset = bytes_field(1, bytes_field(1, float_field(9, 0.25f)));
  const Update update = decode_ok(config_update(cat({
      bytes_field(1, string_field(1, "A")), bytes_field(1, string_field(1, "B")),
      string_field(2, "blur"),
      bytes_field(3, cat({bar_preset, int_field(2, 2)})),
      bytes_field(3, cat({bar_preset})),  // a second occurrence merges, index stays
      bytes_field(5, negative_int_field(2, -1)),
      bytes_field(6, int_field(2, 4294967297u)),
      bytes_field(18, {}),
      int_field(19, 1),  // no such part: skipped
  })));
  const PartialConfig& partial = update.config_update->modified_config;
  EXPECT_EQ(partial.content_configuration->labels, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(partial.censor_type, "blur");
  ASSERT_EQ(partial.bar_configuration->presets.size(), 2u);
  // presets[1] comes from the second occurrence, and its field 9 is read as opacity.
  EXPECT_EQ(partial.bar_configuration->presets[1].config.opacity, 0.25f);
  EXPECT_EQ(partial.bar_configuration->selected_preset_index, 2);
  EXPECT_EQ(partial.blur_configuration->selected_preset_index, -1);
  EXPECT_EQ(partial.noise_configuration->selected_preset_index, 1);
  EXPECT_EQ(partial.reverse_mode_configuration, ReverseModeConfig{});
  EXPECT_FALSE(partial.pixel_configuration.has_value());
  EXPECT_FALSE(partial.caption_configuration.has_value());

  // An empty censor type on the wire decodes as the empty text rather than failing.
  const Update empty_censor = decode_ok(config_update(string_field(2, "")));
  EXPECT_EQ(empty_censor.config_update->modified_config.censor_type, "");
}

// Map entries with an equal key replace the earlier value whole. For example, weight 5 ends as
// 3.0, and tag "t" ends with name "second" and the default colour. An entry without a key takes
// key 0, which is why 0.5 sits under 0. An entry without a value takes the default value: content
// entry 8 becomes {0, 0} and "bare" becomes an empty CaptionEntry. By contrast, the singular
// reverse entry merges field by field: {3, 1} followed by a field 2 of 2 gives {3, 2}.
TEST(UpdateDecoder, MapsReplaceEqualKeysAndFillMissingParts) {
  const auto weight = [](std::uint64_t censor, float w) {
    return bytes_field(2, cat({int_field(1, censor), float_field(2, w)}));
  };
  const wire::Bytes random_preset = bytes_field(1, bytes_field(1, cat({
      int_field(1, 1), weight(5, 1.0f), weight(5, 3.0f), bytes_field(2, float_field(2, 0.5f)),
  })));
  const wire::Bytes layer = bytes_field(1, cat({
      bytes_field(1, cat({int_field(1, 7), bytes_field(2, int_field(1, 2))})),
      bytes_field(1, int_field(1, 8)),                             // no value
      bytes_field(2, cat({int_field(1, 3), int_field(2, 1)})),     // reverse entry ...
      bytes_field(2, int_field(2, 2)),                             // ... merged again
  }));
  const wire::Bytes caption = bytes_field(2, bytes_field(1, cat({
      bytes_field(2, cat({string_field(1, "t"), bytes_field(2, string_field(1, "first"))})),
      bytes_field(2, cat({string_field(1, "t"), bytes_field(2, string_field(1, "second"))})),
      bytes_field(3, string_field(1, "bare")),
      bytes_field(3, cat({string_field(1, "e"), bytes_field(2, cat({
          string_field(1, "hello"), bytes_field(2, {1, 2, 3}), int_field(2, 4), float_field(3, 0.5f),
          string_field(4, "t")}))})),
  })));
  const Update update = decode_ok(config_update(cat({
      bytes_field(13, random_preset), bytes_field(14, bytes_field(1, bytes_field(1, layer))),
      bytes_field(16, caption)})));
  const PartialConfig& partial = update.config_update->modified_config;

  const RandomPresetConfig& random = partial.random_configuration->presets.at(0).config;
  EXPECT_EQ(random.mode, RandomMode::Randomized);
  EXPECT_EQ(random.censor_weights, (std::unordered_map<std::int32_t, float>{{5, 3.0f}, {0, 0.5f}}));

  const MixedEntryLayer& mixed = partial.mixed_configuration->presets.at(0).config.entry_layers.at(0);
  EXPECT_EQ(mixed.content_entries,
            (std::unordered_map<std::int32_t, MixedEntry>{{7, {2, 0}}, {8, {0, 0}}}));
  EXPECT_EQ(mixed.reverse_entry, (MixedEntry{3, 2}));

  const CaptionPresetConfig& preset = partial.caption_configuration->presets.at(0).config;
  EXPECT_EQ(preset.tags.at("t").name, "second");
  EXPECT_EQ(preset.tags.at("t").color.inner, 0xFF000000u);
  EXPECT_EQ(preset.entries.at("bare"), CaptionEntry{});
  // The entry's list takes the packed bytes 1, 2, 3 and then the single varint 4, giving {1, 2, 3,
  // 4}. Fields that are never set keep their defaults: Light weight and a shadow colour of
  // 0xFF000000.
  EXPECT_EQ(preset.entries.at("e"), (CaptionEntry{"hello", {1, 2, 3, 4}, 0.5f, {"t"}}));
  EXPECT_EQ(preset.font_weight, FontWeight::Light);
  EXPECT_EQ(preset.shadow_color.inner, 0xFF000000u);
}

// Colours are converted while the message is read. "#FF000080" has its trailing alpha byte moved
// to the top, giving 0x80FF0000. A six-digit colour gets alpha FF. When one field occurs twice,
// the later value replaces the earlier one. Enumerations convert in the same pass: shape 4 is
// Line, type 1 is Erase, and a bool given 2 reads true.
TEST(UpdateDecoder, ColoursAndEnumerationsConvertWhileReading) {
  const auto bar = [](const wire::Bytes& fields) {
    return config_update(bytes_field(3, bytes_field(1, bytes_field(1, fields))));
  };
  const Update good = decode_ok(bar(cat({
      string_field(6, "#FF000080"), string_field(8, "rgba(255,255,255,0.5)"), string_field(8, "#00FF00"),
      int_field(2, 4), int_field(7, 1), negative_int_field(11, -1), int_field(10, 2)})));
  const BarPresetConfig& preset = good.config_update->modified_config.bar_configuration->presets[0].config;
  EXPECT_EQ(preset.border_color.inner, 0x80FF0000u);
  EXPECT_EQ(preset.color.inner, 0xFF00FF00u) << "the second colour stays";
  EXPECT_EQ(preset.shape, Shape::Line);
  EXPECT_EQ(preset.ty, BarType::Erase);
  EXPECT_EQ(preset.cluster_preset_index, -1);
  EXPECT_TRUE(preset.cluster) << "a bool given 2 reads true";

  const std::string bar_path = "Preset.config: CensorConfig.presets: PartialConfig.bar_configuration: " + kConfigPath;
  const std::string color_failure = "Failed to convert to value: String is not a valid color";
  const std::string enum_failure = "Failed to convert i32 to enum value: Invalid value for enum";
  // An invalid colour or enumeration value fails the whole message, even when a valid value came
  // earlier in the same field. The rows also show that a colour name, a three-digit "#F00", a
  // negative value and any value past an enumeration's last member are all refused.
  const struct {
    const char* name;
    wire::Bytes bytes;
    std::string expected;
  } table[] = {
      {"colour name", bar(string_field(8, "red")), kPrefix + "BarPresetConfig.color: " + bar_path + color_failure},
      {"valid then invalid colour", bar(cat({string_field(8, "#FFFFFF"), string_field(8, "#F00")})),
       kPrefix + "BarPresetConfig.color: " + bar_path + color_failure},
      {"shape 5", bar(int_field(2, 5)), kPrefix + "BarPresetConfig.shape: " + bar_path + enum_failure},
      {"negative enumeration", bar(negative_int_field(7, -1)),
       kPrefix + "BarPresetConfig.ty: " + bar_path + enum_failure},
      {"reverse mode 3", config_update(bytes_field(18, int_field(2, 3))),
       kPrefix + "ReverseModeConfig.mode: PartialConfig.reverse_mode_configuration: " + kConfigPath + enum_failure},
      {"caption tag colour",
       config_update(bytes_field(16, bytes_field(2, bytes_field(1, bytes_field(2, cat({
           string_field(1, "k"), bytes_field(2, string_field(2, "blue"))})))))),
       kPrefix + "CaptionTag.color: CaptionPresetConfig.tags: Preset.config: CensorExtraConfig.presets: "
                 "PartialConfig.caption_configuration: " + kConfigPath + color_failure},
      {"caption mode 2", config_update(bytes_field(16, bytes_field(2, bytes_field(1, int_field(1, 2))))),
       kPrefix + "CaptionPresetConfig.mode: Preset.config: CensorExtraConfig.presets: "
                 "PartialConfig.caption_configuration: " + kConfigPath + enum_failure},
      {"censor type not UTF-8", config_update(bytes_field(2, {0xFF})),
       kPrefix + "PartialConfig.censor_type: " + kConfigPath + "invalid string value: data is not UTF-8 encoded"},
      {"gradient step colour",
       config_update(bytes_field(9, bytes_field(1, bytes_field(1, bytes_field(14, string_field(1, "#GG0000")))))),
       kPrefix + "GlitchGradientStep.color: GlitchPresetConfig.multiple_panels_gradient: Preset.config: "
                 "CensorConfig.presets: PartialConfig.glitch_configuration: " + kConfigPath + color_failure},
      {"map key not UTF-8",
       config_update(bytes_field(16, bytes_field(2, bytes_field(1, bytes_field(3, bytes_field(1, {0xFE})))))),
       kPrefix + "CaptionPresetConfig.entries: Preset.config: CensorExtraConfig.presets: "
                 "PartialConfig.caption_configuration: " + kConfigPath +
                 "invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& row : table) {
    EXPECT_EQ(decode_error(row.bytes), row.expected) << row.name;
  }

  // Accepted edge values: 2^32 + 1 is read as 1.
  const Update wrapped = decode_ok(config_update(bytes_field(18, int_field(2, 4294967297u))));
  // The varint is cut to its low 32 bits before the enumeration check, so 2^32 + 1 is read as 1,
  // which is AnyDetection.
  EXPECT_EQ(wrapped.config_update->modified_config.reverse_mode_configuration->mode, ReverseMode::AnyDetection);
}

TEST(UpdateDecoder, MessageFormCarriesTheText) {
  // decode_update_message returns a Result and carries the same text that decode_update would
  // report for the same bytes.
  const auto result = decode_update_message(std::vector<std::uint8_t>{0x00});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), kPrefix + "invalid tag value: 0");
  EXPECT_TRUE(decode_update_message(std::vector<std::uint8_t>{0x12, 0x00}).ok());
}

}  // namespace
}  // namespace quenvara::censoring
