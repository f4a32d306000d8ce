/*
 * Debug printers for the caption records kept in a context's caption memory, plus the constructor
 * of an empty painting context; both printers write the record form through DebugStruct.
 */
#include "censoring_module/context.hpp"

#include "censoring_module/debug_text.hpp"

namespace quenvara::censoring {

void debug_fmt(std::string& out, const DerivedCaptionEntryValue& value) {
  DebugStruct(out, "DerivedCaptionEntryValue")
      .field("lines", value.lines)
      .field("line_widths", value.line_widths)
      .field("width", value.width)
      .field("aspect_ratio", value.aspect_ratio)
      .finish();
}

void debug_fmt(std::string& out, const ScaledCaptionValue& value) {
  DebugStruct(out, "ScaledCaptionValue")
      .field("value", value.value)
      .field("scale", value.scale)
      .finish();
}

CensoringContext new_censoring_context() { return CensoringContext{}; }

}  // namespace quenvara::censoring
