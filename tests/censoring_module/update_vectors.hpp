#pragma once
// A large update with every record of the family, and its protobuf text
// format (for `protoc --encode`), to check the decoder against protoc's encoder.

#include <string>

#include "censoring_module/update.hpp"

namespace quenvara::censoring::vectors {

// Deterministic: the same update on every call.
Update make_large_update();

// The update in protobuf text format, for the message quenvara.censoring.wire.Update.
std::string to_text_format(const Update& update);

}  // namespace quenvara::censoring::vectors
