// JPEG decoding with libjpeg-turbo. libjpeg reports errors by longjmp (through
// our error manager), so the function that calls it keeps no C++ objects with
// destructors in its frame; buffers and results belong to the caller.
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <new>

#include "gfx/codec_internal.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace {

// Real pictures use a handful of scans; the work bound is what keeps a file
// of many scans over a large picture cheap, this only ends absurd files early.
constexpr int MAX_SCANS = 500;
// Every scan costs its start on top of its blocks, even over a tiny picture.
constexpr uint64_t SCAN_OVERHEAD_BLOCKS = 64;
// libjpeg's own small allocations (tables, row buffers of a few block rows)
// on top of what we charge for the whole-picture buffers.
constexpr uint64_t DECODER_SLACK_BYTES = uint64_t(4) << 20;

struct JpegState {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 160];
  detail::DecodeBudget* budget = nullptr;
  bool refused = false;      // over a limit: the message is the whole error
  bool out_of_memory = false;
  bool header_read = false;  // past the header: a failure only cuts the picture short
  int last_scan = 0;
  // Scan in which each component first got data, 0 while it has none.
  int first_scan[MAX_COMPONENTS] = {};
  // Row from which the picture got no data; the height when it is complete.
  unsigned unread_from = 0;
  bool data_ended = false;
  unsigned rows_done = 0;
  unsigned width = 0, height = 0;
};

struct JpegProgress {
  jpeg_progress_mgr mgr;
  JpegState* state;
};

JpegState* state_of(j_common_ptr cinfo) { return reinterpret_cast<JpegState*>(cinfo->err); }

void on_jpeg_error(j_common_ptr cinfo) {
  JpegState* state = state_of(cinfo);
  (*cinfo->err->format_message)(cinfo, state->message);
  if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY) state->out_of_memory = true;
  // Only past the memory we allowed libjpeg (our estimate is meant to keep it under).
  if (cinfo->err->msg_code == JERR_NO_BACKING_STORE) {
    std::snprintf(state->message, sizeof state->message, "Failed to decode JPEG: needs more memory than allowed");
    state->refused = true;
  }
  std::longjmp(state->jump, 1);
}

void refuse(j_common_ptr cinfo, const std::string& text) {
  JpegState* state = state_of(cinfo);
  std::snprintf(state->message, sizeof state->message, "%s", text.c_str());
  state->refused = true;
}

// Charges the scan just begun, before any of its data is decoded. False when
// it is refused (the message is then set).
bool charge_scan(j_decompress_ptr cinfo) {
  JpegState* state = state_of(reinterpret_cast<j_common_ptr>(cinfo));
  if (cinfo->input_scan_number > MAX_SCANS) {
    std::snprintf(state->message, sizeof state->message, "Failed to decode JPEG: more than %d scans", MAX_SCANS);
    state->refused = true;
    return false;
  }
  uint64_t blocks = SCAN_OVERHEAD_BLOCKS;
  for (int i = 0; i < cinfo->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
    const jpeg_component_info* c = cinfo->cur_comp_info[i];
    if (c == nullptr) continue;
    blocks += uint64_t(c->width_in_blocks) * c->height_in_blocks;
    if (c->component_index >= 0 && c->component_index < MAX_COMPONENTS && state->first_scan[c->component_index] == 0) {
      state->first_scan[c->component_index] = cinfo->input_scan_number;
    }
  }
  auto charged = state->budget->charge_work(blocks * 64);
  if (!charged.ok()) {
    refuse(reinterpret_cast<j_common_ptr>(cinfo), charged.error().to_string());
    return false;
  }
  state->last_scan = cinfo->input_scan_number;
  return true;
}

void on_jpeg_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  JpegState* state = state_of(cinfo);
  if (d->input_scan_number == state->last_scan) return;
  // No exception may cross libjpeg's frames, and no jump may leave a handler.
  bool charged = false;
  try {
    charged = charge_scan(d);
  } catch (...) {
    state->out_of_memory = true;
  }
  if (!charged) std::longjmp(state->jump, 1);
}

// The first time a scan needs bits its data does not hold (the file ends, or
// a marker comes early), the picture has no data from the current iMCU row of
// that scan on, for each component that the scan was to give its first data.
// The end of the file alone says nothing: the bit reader looks ahead.
void on_jpeg_message(j_common_ptr cinfo, int level) {
  if (level >= 0 || !cinfo->is_decompressor) return;
  JpegState* state = state_of(cinfo);
  const int code = cinfo->err->msg_code;
  if (state->data_ended || code != JWRN_HIT_MARKER) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (!state->header_read) return;
  state->data_ended = true;
  const unsigned imcu_rows = unsigned(d->max_v_samp_factor) * unsigned(d->min_DCT_scaled_size);
  const unsigned cut = d->input_iMCU_row >= d->total_iMCU_rows ? d->image_height : d->input_iMCU_row * imcu_rows;
  for (int c = 0; c < d->num_components && c < MAX_COMPONENTS; ++c) {
    if (state->first_scan[c] == 0) {
      state->unread_from = 0;
    } else if (state->first_scan[c] == d->input_scan_number) {
      state->unread_from = std::min(state->unread_from, cut);
    }
  }
}

// The memory libjpeg needs beyond our canvas: with several scans it keeps
// every coefficient of the picture (a 128-byte block per 64 samples).
uint64_t decoder_bytes(j_decompress_ptr cinfo) {
  uint64_t bytes = DECODER_SLACK_BYTES;
  const bool multi_scan = cinfo->progressive_mode || cinfo->comps_in_scan < cinfo->num_components;
  for (int i = 0; i < cinfo->num_components; ++i) {
    const jpeg_component_info& c = cinfo->comp_info[i];
    const uint64_t h = uint64_t(std::max(c.h_samp_factor, 1)), v = uint64_t(std::max(c.v_samp_factor, 1));
    const uint64_t w_blocks = (uint64_t(c.width_in_blocks) + h - 1) / h * h;
    const uint64_t h_blocks = (uint64_t(c.height_in_blocks) + v - 1) / v * v;
    if (multi_scan) bytes += w_blocks * h_blocks * sizeof(JBLOCK);
    // Row buffers: a few iMCU rows of samples per component.
    bytes += w_blocks * 8 * v * 8 * 4;
  }
  return bytes;
}

uint64_t all_blocks(j_decompress_ptr cinfo) {
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo->num_components; ++i) {
    blocks += uint64_t(cinfo->comp_info[i].width_in_blocks) * cinfo->comp_info[i].height_in_blocks;
  }
  return blocks;
}

// Checks the picture against the budget before libjpeg allocates its buffers
// or decodes a scan; false with the message set when it is refused.
bool charge_header_or_throw(j_decompress_ptr cinfo, detail::DecodeBudget* budget, JpegState* state) {
  auto size = budget->check_size(cinfo->image_width, cinfo->image_height);
  if (!size.ok()) {
    refuse(reinterpret_cast<j_common_ptr>(cinfo), size.error().to_string());
    return false;
  }
  state->width = cinfo->image_width;
  state->height = cinfo->image_height;
  const uint64_t canvas = uint64_t(cinfo->image_width) * cinfo->image_height;
  auto bytes = budget->charge_bytes(decoder_bytes(cinfo) + canvas * 4);
  if (!bytes.ok()) {
    refuse(reinterpret_cast<j_common_ptr>(cinfo), bytes.error().to_string());
    return false;
  }
  // With several scans the output pass walks every block once more.
  const bool multi_scan = cinfo->progressive_mode || cinfo->comps_in_scan < cinfo->num_components;
  auto work = budget->charge_work(canvas * 4 + (multi_scan ? all_blocks(cinfo) * 64 : 0));
  if (!work.ok()) {
    refuse(reinterpret_cast<j_common_ptr>(cinfo), work.error().to_string());
    return false;
  }
  return charge_scan(cinfo);
}

bool charge_header(j_decompress_ptr cinfo, detail::DecodeBudget* budget, JpegState* state) {
  try {
    return charge_header_or_throw(cinfo, budget, state);
  } catch (...) {
    state->out_of_memory = true;
    return false;
  }
}

bool allocate_output(j_decompress_ptr cinfo, Bitmap* bitmap, JpegState* state) {
  auto canvas = detail::allocate_rgba(cinfo->output_width, cinfo->output_height, "JPEG");
  if (!canvas.ok()) {
    state->out_of_memory = true;
    return false;
  }
  *bitmap = std::move(*canvas);
  return true;
}

// Decodes into *bitmap (RGBA, or CMYK bytes when *cmyk is set afterwards).
bool jpeg_decode_into(const uint8_t* data, size_t size, Bitmap* bitmap, bool* cmyk, JpegState* state) {
  jpeg_decompress_struct cinfo;
  JpegProgress progress;
  cinfo.err = jpeg_std_error(&state->mgr);
  state->mgr.error_exit = on_jpeg_error;
  state->mgr.emit_message = on_jpeg_message;
  if (setjmp(state->jump)) {
    state->rows_done = bitmap->pixels.empty() ? 0 : cinfo.output_scanline;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  progress.mgr.progress_monitor = on_jpeg_progress;
  progress.state = state;
  cinfo.progress = &progress.mgr;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  if (!charge_header(&cinfo, state->budget, state)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // A backstop under our own estimate: libjpeg refuses rather than exceed it.
  cinfo.mem->max_memory_to_use = long(std::min<uint64_t>(decoder_bytes(&cinfo), uint64_t(LONG_MAX)));
  state->header_read = true;
  state->unread_from = cinfo.image_height;
  *cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = *cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 4 || cinfo.output_width != cinfo.image_width ||
      cinfo.output_height != cinfo.image_height) {
    std::snprintf(state->message, sizeof state->message, "unexpected JPEG pixel layout");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  if (!allocate_output(&cinfo, bitmap, state)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Once the data has run out, every later row would only be made up (and
  // then made transparent): a short file claiming a large picture stops here.
  while (cinfo.output_scanline < cinfo.output_height && cinfo.output_scanline < state->unread_from) {
    JSAMPROW row = bitmap->pixels.data() + size_t(cinfo.output_scanline) * bitmap->row_bytes;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  state->rows_done = cinfo.output_scanline;
  // Whatever follows the last scan does not matter.
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// The bytes up to the last whole marker segment when the file ends inside
// one: libjpeg would read its own end-of-file mark as the segment's bytes and
// fail, losing the scans before it. A file cut inside a scan's data is kept
// as it is.
size_t whole_segments_length(std::span<const uint8_t> bytes) {
  size_t i = 2;
  while (i + 1 < bytes.size()) {
    if (bytes[i] != 0xFF) return bytes.size();
    const uint8_t marker = bytes[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD9) return bytes.size();
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    if (i + 4 > bytes.size()) return i;
    const size_t end = i + 2 + (size_t(bytes[i + 2]) << 8 | bytes[i + 3]);
    if (end > bytes.size()) return i;
    i = end;
    if (marker != 0xDA) continue;
    // Entropy-coded data runs to the next marker that is not a stuffed byte or a restart.
    while (i + 1 < bytes.size() && !(bytes[i] == 0xFF && bytes[i + 1] != 0 && (bytes[i + 1] < 0xD0 || bytes[i + 1] > 0xD7))) {
      ++i;
    }
    if (i + 1 >= bytes.size()) return bytes.size();
  }
  return bytes.size();
}

}  // namespace

namespace detail {

Result<Bitmap> decode_jpeg(std::span<const uint8_t> bytes, DecodeBudget& budget) {
  JpegState state{};
  state.budget = &budget;
  Bitmap bitmap;
  bool cmyk = false;
  QV_TRY(budget.charge_work(bytes.size()));
  if (!jpeg_decode_into(bytes.data(), whole_segments_length(bytes), &bitmap, &cmyk, &state)) {
    if (state.refused) return Error(state.message);
    // Running out of memory refuses the picture; it says nothing of the file.
    if (state.out_of_memory) return decode_error("JPEG", "out of memory");
    if (!state.header_read) return decode_error("JPEG", state.message);
    // A failure past the header: the rows decoded so far stay, the rest is
    // transparent (all of it when the failure came before the first row).
    if (bitmap.pixels.empty()) {
      QV_TRY_ASSIGN(Bitmap empty, allocate_rgba(state.width, state.height, "JPEG"));
      bitmap = std::move(empty);
    }
  }
  // Rows past the cut that were decoded anyway are cleared; the ones never
  // written are still zero.
  const int readable = int(std::min(state.unread_from, state.rows_done));
  for (int y = readable; y < int(state.rows_done) && y < bitmap.info.height; ++y) {
    std::memset(bitmap.row(y), 0, bitmap.row_bytes);
  }
  for (int y = 0; y < readable; ++y) {
    uint8_t* p = bitmap.row(y);
    if (!cmyk) continue;
    // CMYK JPEGs are stored inverted (as Adobe writes them): channel × K gives RGB.
    for (int x = 0; x < bitmap.info.width; ++x, p += 4) {
      const unsigned k = p[3];
      p[0] = mul_div_255_round(p[0], k);
      p[1] = mul_div_255_round(p[1], k);
      p[2] = mul_div_255_round(p[2], k);
      p[3] = 255;
    }
  }
  finish_rgba(bitmap);
  return bitmap;
}

}  // namespace detail

}  // namespace gfx
