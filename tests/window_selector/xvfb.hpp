#pragma once
// A private X server for one test: Xvfb on the first free display number from
// :600 up, local connections only, one screen of the given size.

#include <sys/types.h>

#include <string>

namespace quenvara::testing {

class PrivateXServer {
 public:
  PrivateXServer(int width, int height);  // throws when no server could be started
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quenvara::testing
