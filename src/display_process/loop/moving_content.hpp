#pragma once
// The detections as they are painted on the frame on screen, which may be
// newer than the frame they were found on (an asynchronous run's result
// belongs to the frame it started on; between runs the newest frame is
// painted with the last results). A box over content that is pixel for pixel
// as it was found stays as it is; any other is carried forward by its track's
// motion and grown by its uncertainty (algorithm/carry_forward.hpp).
// Thread: the display thread.

#include <span>
#include <vector>

#include "algorithm/carry_forward.hpp"
#include "display_coordinates.hpp"
#include "display_process/capture/captured_frame.hpp"
#include "display_process/inference/detection.hpp"

namespace quenvara::display_process {

// Whether `box` (texture pixels, rounded outward, clipped to the frame) shows
// the same pixels in both frames; `region` is the texture's place in the
// frames. Frames of different sizes differ.
bool same_content(const CapturedFrame& found_on, const CapturedFrame& painted_on, DisplayRect region,
                  const DetectionRect& box);

// The boxes to paint on `painted_on` for detections found on `found_on`
// (null when not known: every box found on an older frame is carried).
std::vector<Detection> detections_to_paint(std::span<const Detection> detections, const CapturedFrame* found_on,
                                           const CapturedFrame& painted_on, DisplayRect region,
                                           const algorithm::MotionTimeline& timeline);

}  // namespace quenvara::display_process
