// Photographs of people on the e2e desktop, and the program's own detection
// path run over them in the test, to know which faces the program must cover.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "configuration/configuration_values.hpp"
#include "display_process/inference/detection.hpp"

namespace quenvara::testing {

// Photographs that scripts/install-deps collects from python3-skimage,
// python-matplotlib-data and opencv-doc, in QUENVARA_PHOTOS_DIR.
extern const std::vector<std::string> kPhotographs;

// What a full-screen viewer shows beside a picture of another shape: dark,
// but not the censors' black.
constexpr std::uint32_t kViewerBars = 0x101010;

// The named photograph's path, or empty (with the reason in `missing`) when
// it is not there.
std::string photograph_path(const std::string& name, std::string& missing);

// The picture scaled to fit the screen with its shape kept (bilinear, as a
// viewer smooths it), centred between bars.
Picture fit_to_screen(const Picture& picture);

// The pixels of a detection box less `rim` pixels on each side, cut to the screen.
ScreenRect inner_pixels(const DetectionRect& box, int rim);

// Differs from each of its four neighbours in some channel by 3 levels or
// more; false on the picture's outer rim. On smooth skin or a flat wall a
// mosaic cell, a triangle or a blur may well come out at a pixel's very
// value without showing anything; at a detailed pixel it hardly does.
bool detailed(const Picture& picture, int x, int y);

// The label number of a label key ("FACEFEMALE"), or -1 (and a test failure).
std::int32_t label_index(const std::string& key);

// A photograph fitted to the screen and the faces on it the program must
// cover: those its detection path finds at or above the score at which its
// tracker starts following an object (and a little over, for the rounding
// between the test's letterbox and the program's).
struct Slide {
  std::string name;
  Picture screen;
  std::vector<Detection> faces;
};

// The slides of the named photographs, in order, at the given detection
// settings; none, with the reason in `missing`, when a photograph is not there.
std::vector<Slide> face_slides(const ConfigurationValues& values, const std::vector<std::string>& names,
                               std::string& missing);

// The program's detection path without its tracker (same models, letterbox,
// decoding, fusion and section merge), over one screen.
class PhotoDetector {
 public:
  explicit PhotoDetector(const ConfigurationValues& values);
  ~PhotoDetector();
  std::vector<Detection> detect(const Picture& screen);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quenvara::testing
