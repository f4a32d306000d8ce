#pragma once
// A private X server for a test: Xvfb on the first free display number of a
// range, without TCP, with one screen of the given size. Each test program
// takes its own range, so programs that ctest runs side by side never race
// for a number.

#include <string>
#include <sys/types.h>

namespace quenvara::testing {

class Xvfb {
 public:
  // Throws when no server could be started.
  Xvfb(int width, int height, int first_display = 90, int last_display = 199);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quenvara::testing
