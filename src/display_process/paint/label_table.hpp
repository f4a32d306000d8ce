#pragma once
// The 26 labels detections can carry, and the censoring configuration that
// applies until the first configuration update arrives: every label except
// faces, eyes, mouths, nipples and hands, covered by opaque black bars.

#include <vector>

#include "censoring_module/config.hpp"
#include "censoring_module/label.hpp"

namespace quenvara::display_process {

// Row i has index i.
std::vector<censoring::Label> label_table();

censoring::ModuleConfig default_censoring_configuration();

}  // namespace quenvara::display_process
