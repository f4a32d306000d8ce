#include <gtest/gtest.h>

#include <cmath>

#include "gfx/path.hpp"

namespace {

using namespace gfx;

TEST(PathTest, SvgNumbersInEveryForm) {
  struct Case {
    const char* text;
    std::vector<Point> points;
  };
  const Case cases[] = {
      {"M1,2L3,4", {{1, 2}, {3, 4}}},
      {"M 1 2 L 3 4", {{1, 2}, {3, 4}}},
      {"m1-2l-1.5-1.5", {{1, -2}, {-0.5f, -3.5f}}},      // signs separate numbers; relative
      {"M.5.5L1e1,2E-1", {{0.5f, 0.5f}, {10, 0.2f}}},   // ".5.5" is two numbers; exponents
      {"M0,0 10,0 10,10z", {{0, 0}, {10, 0}, {10, 10}}},  // pairs after M are lines
      {"M+1,+2h3v-4H0V1", {{1, 2}, {4, 2}, {4, -2}, {0, -2}, {0, 1}}},
  };
  for (const Case& c : cases) {
    auto path = Path::parse_svg(c.text);
    ASSERT_TRUE(path.has_value()) << c.text;
    ASSERT_EQ(path->points().size(), c.points.size()) << c.text;
    for (size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_FLOAT_EQ(path->points()[i].x, c.points[i].x) << c.text << " point " << i;
      EXPECT_FLOAT_EQ(path->points()[i].y, c.points[i].y) << c.text << " point " << i;
    }
  }
  for (const char* bad : {"M1", "L1,2,", "M1,2X3", "M1,2 L", "M1,2 L1e,2", "Q"}) {
    EXPECT_FALSE(Path::parse_svg(bad).has_value()) << bad;
  }
}

TEST(PathTest, HeartOutlineParsesIntoItsBox) {
  const auto heart = Path::parse_svg(
      "M12,24l-1.7-1.7C4.1,16.2,0,12.1,0,7.2C0,3.2,2.9,0,6.6,0c2.1,0,4.1,1.1,5.4,2.7C13.3,1.1,15.3,0,17.4,0C21.1,0,"
      "24,3.2,24,7.2c0,4.9-4.1,9-10.3,15.1L12,24z");
  ASSERT_TRUE(heart.has_value());
  EXPECT_EQ(heart->bounds(), Rect::from_ltrb(0, 0, 24, 24));
  // Relative commands continue from the current point: "c0,4.9-4.1,9-10.3,15.1" ends at (13.7, 22.3).
  const auto& pts = heart->points();
  EXPECT_NEAR(pts[pts.size() - 2].x, 13.7f, 1e-4);
  EXPECT_NEAR(pts[pts.size() - 2].y, 22.3f, 1e-4);
}

TEST(PathTest, RoundedRectangleRadiusRules) {
  // Radii ≤ 0: the plain rectangle (four lines).
  Path plain;
  plain.add_rrect(Rect::from_ltrb(0, 0, 10, 6), 0, 3);
  EXPECT_TRUE(plain.conic_weights().empty());
  EXPECT_EQ(plain.points().size(), 4u);
  // Radii of at least half the sides: the oval (four conics, no straight sides).
  Path oval;
  oval.add_rrect(Rect::from_ltrb(0, 0, 10, 6), 5, 3);
  EXPECT_EQ(oval.conic_weights().size(), 4u);
  EXPECT_EQ(std::count(oval.verbs().begin(), oval.verbs().end(), PathVerb::Line), 0);
  // Too large for the rectangle: scaled down together, keeping their ratio.
  Path scaled;
  scaled.add_rrect(Rect::from_ltrb(0, 0, 10, 100), 10, 4);  // scale min(10/20, 100/8) = 0.5
  EXPECT_EQ(scaled.points()[0], (Point{5, 0}));              // starts after the top-left radius rx = 5
  EXPECT_EQ(scaled.conic_weights().size(), 4u);
  EXPECT_EQ(std::count(scaled.verbs().begin(), scaled.verbs().end(), PathVerb::Line), 2);  // only the long sides
}

TEST(PathTest, RectangleIsClockwiseFromTheTopLeftAndTransforms) {
  Path p;
  p.add_rect(Rect::from_ltrb(1, 2, 5, 4));
  EXPECT_EQ(p.points(), (std::vector<Point>{{1, 2}, {5, 2}, {5, 4}, {1, 4}}));
  p.transform(Matrix::rotate_deg(90, 1, 2));
  EXPECT_EQ(p.points()[1], (Point{1, 6}));
  EXPECT_EQ(p.bounds(), Rect::from_ltrb(-1, 2, 1, 6));
}

TEST(PathTest, SimplifyRefusesNonFinitePaths) {
  Path p;
  p.move_to(0, 0).line_to(NAN, 1).line_to(1, 1).close();
  auto simplified = simplify(p);
  ASSERT_FALSE(simplified.ok());
  EXPECT_EQ(simplified.error().to_string(), "Path is not finite");
}

}  // namespace
