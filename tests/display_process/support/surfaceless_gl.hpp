#pragma once
// A GL 4.5 core context current on the calling thread without any surface.

#include <string>

namespace quenvara::test {

class SurfacelessGl {
 public:
  SurfacelessGl();
  ~SurfacelessGl();
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  void* display_ = nullptr;
  void* context_ = nullptr;
  bool ok_ = false;
  std::string why_;
};

}  // namespace quenvara::test
