// Every X connection of the program must open through open_x_display, or the
// toolkit's server grab can deadlock it: no other source calls XOpenDisplay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(X11OpenSources, NoOtherSourceOpensAnXConnectionDirectly) {
  // The macro holds the root of the source tree to be scanned.
  const std::filesystem::path root = QUENVARA_SOURCE_ROOT;
  const std::filesystem::path opener = root / "src" / "platform" / "linux" / "x11_open.cpp";
  std::vector<std::string> offenders;
  int sources = 0;
  // Folders that do not exist are skipped, so a wrong root would pass silently without the count
  // check below.
  for (const char* folder : {"src", "gfx", "censoring_module", "util", "crash_dump_helper"}) {
    if (!std::filesystem::exists(root / folder)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const auto extension = entry.path().extension();
      // Only .cpp, .hpp and .c files count. The opener is counted but not searched, since it is
      // the one allowed caller.
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp" && extension != ".c")) continue;
      ++sources;
      if (entry.path() == opener) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      // A plain text search for the name followed by an opening parenthesis. Mentions inside
      // comments also count, while the bare name without a parenthesis does not.
      if (text.str().find("XOpenDisplay(") != std::string::npos) offenders.push_back(entry.path().string());
    }
  }
  // 100 or fewer files means the root was wrong, and an empty offender list would then prove
  // nothing.
  EXPECT_GT(sources, 100) << "the source tree was not found at " << root;
  EXPECT_EQ(offenders, std::vector<std::string>{});
}

}  // namespace
