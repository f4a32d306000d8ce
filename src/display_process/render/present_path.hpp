#pragma once
// How the overlay's frames reach the screen.

#include <string>

namespace quenvara::display_process {

// Automatic: through MIT-SHM when the GL renderer is a software one (see
// shm_present.hpp), otherwise through an EGL window surface. Tests force either.
enum class PresentPath { Automatic, SharedMemory, Egl };

// Whether a GL_RENDERER string names one of Mesa's software rasterisers.
bool is_software_renderer(const std::string& renderer);

}  // namespace quenvara::display_process
