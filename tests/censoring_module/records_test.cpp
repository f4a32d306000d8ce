/*
 * Covers four things: how entries_bounding_rect treats NaN, empty and inverted input; class lookup
 * through find_label and label_at, including its error text; how RectGeometry reads plain, wrapped
 * and angled rectangles; and the view a plain entry gives through CensorEntry. The tests are
 * table-driven, and each row names itself in the failure message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "censoring_module/entries.hpp"
#include "censoring_module/geometry.hpp"
#include "censoring_module/label.hpp"

namespace quenvara::censoring {
namespace {

// Only the rectangle varies; the other fields are fixed, so rows differ by geometry alone.
SimpleEntry entry_at(Rect rect) { return SimpleEntry{rect, Label{}, 0.5f, 1}; }

// A NaN in a later rect is skipped, and a NaN already in the running bound gives way to the next
// number. With an inverted rect first, {10,10,0,0} then {4,4,6,6}: left min(10,4)=4, top 4, right
// max(0,6)=6, bottom 6. Each side is merged on its own, never reordered. No entries give all
// zeros.
TEST(EntriesBoundingRect, NanNeverWins) {
  const float nan = NAN;
  const struct {
    const char* name;
    std::vector<Rect> rects;
    Rect expected;
  } table[] = {
      {"none", {}, {0, 0, 0, 0}},
      {"one", {{1, 2, 3, 4}}, {1, 2, 3, 4}},
      {"NaN in a later rect", {{0, 0, 10, 10}, {5, nan, 20, 8}}, {0, 0, 20, 10}},
      {"NaN in the first rect", {{nan, nan, nan, 4}, {5, 6, 7, 8}}, {5, 6, 7, 8}},
      {"all NaN", {{nan, 1, 2, 3}, {nan, 0, 1, 9}}, {nan, 0, 2, 9}},
      {"inverted rects are not reordered", {{10, 10, 0, 0}, {4, 4, 6, 6}}, {4, 4, 6, 6}},
  };
  for (const auto& row : table) {
    std::vector<SimpleEntry> entries;
    for (const Rect& r : row.rects) entries.push_back(entry_at(r));
    const Rect bounds = entries_bounding_rect(entries);
    // NaN never equals itself, so two NaNs must be matched explicitly.
    const auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    EXPECT_TRUE(same(bounds.left, row.expected.left) && same(bounds.top, row.expected.top) &&
                same(bounds.right, row.expected.right) && same(bounds.bottom, row.expected.bottom))
        << row.name << ": " << bounds.left << " " << bounds.top << " " << bounds.right << " "
        << bounds.bottom;
  }
}

// Row i has key "KEY<i>" and i in both of its integer fields, so a lookup by i can be checked by
// key.
std::vector<Label> table_of(int rows) {
  std::vector<Label> labels;
  for (int i = 0; i < rows; ++i) labels.push_back(Label{"KEY" + std::to_string(i), "", "", i, i, false, false});
  return labels;
}

TEST(LabelLookup, MissingClassesFailWithTheFilterText) {
  const std::vector<Label> labels = table_of(3);
  ASSERT_TRUE(find_label(labels, 2).ok());
  EXPECT_EQ((*find_label(labels, 2))->key, "KEY2");
  EXPECT_EQ((*label_at(labels, 1))->key, "KEY1");

  // Covers one past the end, a value further out and the largest uint32; both lookups must give
  // the same message.
  for (const std::uint32_t missing : {3u, 26u, 0xFFFFFFFFu}) {
    const auto found = find_label(labels, missing);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().to_string(), "No class with index `" + std::to_string(missing) +
                                             "` found while filtering detections by enabled content");
    EXPECT_EQ(label_at(labels, missing).error().to_string(), found.error().to_string());
  }

  // A label with a negative index never matches a class, even one whose bits agree.
  std::vector<Label> odd = {Label{"NEG", "", "", -1, 0, false, false}};
  EXPECT_FALSE(find_label(odd, 0xFFFFFFFFu).ok());
}

// Rect {2,4,12,10} gives width 10, height 6 and centre (7,7). The angled rect's fields are read
// back as centre (5,6), size 7×8 and angle 0.25.
TEST(RectGeometry, ReadsEachRectangleKind) {
  const Rect rect{2, 4, 12, 10};
  const MaskRect angled(AngledRect{5, 6, 7, 8, 0.25f});
  const MaskRect wrapped(rect);
  const struct {
    const char* name;
    RectGeometry g;
    float width, height, cx, cy, angle;
  } table[] = {
      {"Rect", RectGeometry(rect), 10, 6, 7, 7, 0},
      {"MaskRect of a Rect", RectGeometry(wrapped), 10, 6, 7, 7, 0},
      {"MaskRect of an AngledRect", RectGeometry(angled), 7, 8, 5, 6, 0.25f},
  };
  for (const auto& row : table) {
    EXPECT_EQ(row.g.width(), row.width) << row.name;
    EXPECT_EQ(row.g.height(), row.height) << row.name;
    EXPECT_EQ(row.g.center_x(), row.cx) << row.name;
    EXPECT_EQ(row.g.center_y(), row.cy) << row.name;
    EXPECT_EQ(row.g.angle(), row.angle) << row.name;
  }
}

TEST(CensorEntry, PlainEntriesExposeTheirRectAsMaskAndFill) {
  CensoringParamsEntry plain(Rect{0, 0, 4, 2}, {entry_at({0, 0, 4, 2})});
  CensorEntry& entry = plain;
  entry.fill_rect().right = 8;  // the fill and the mask are one rectangle
  EXPECT_EQ(entry.mask_geometry().width(), 8);
  EXPECT_EQ(plain.rect, (Rect{0, 0, 8, 2}));
  EXPECT_FALSE(entry.scaled_caption_value().has_value());
  // Written through the base reference, read back through the concrete entry: both name the same
  // storage.
  entry.scaled_caption_value() = ScaledCaptionValue{nullptr, 2};
  EXPECT_EQ(plain.scaled_caption_value()->scale, 2);
  ASSERT_EQ(entry.orig_entries().size(), 1u);

  // Editing the clone leaves the original label's key empty.
  std::vector<SimpleEntry> copies = clone_entries(entry.orig_entries());
  copies[0].label.key = "CHANGED";
  EXPECT_EQ(entry.orig_entries()[0].label.key, "") << "clones own their labels";
}

}  // namespace
}  // namespace quenvara::censoring
