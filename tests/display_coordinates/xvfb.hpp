#pragma once
// A private X server for a test: Xvfb on the first free display number from
// :90 to :199, without TCP, with one screen of the given size.

#include <string>
#include <sys/types.h>

namespace quenvara::testing {

class Xvfb {
 public:
  Xvfb(int width, int height);  // throws when no server could be started
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quenvara::testing
