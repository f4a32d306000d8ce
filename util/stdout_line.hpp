#pragma once
// One line of text to standard output that never blocks the caller: when the
// output is a pipe or terminal that cannot take the line at once (nobody
// reads it, or it is full), the line is dropped. A reader that has gone away
// does not raise SIGPIPE either. Any thread may call it.

#include <string_view>

namespace quenvara {

// Writes `line` (a line break is added) in one write, or nothing; answers
// whether it was written. Lines longer than the pipe's atomic size are cut to it.
bool write_stdout_line(std::string_view line);

}  // namespace quenvara
