/*
 * Letterboxes regions of an RGBA8 frame texture into the float planar model input with one compute
 * dispatch, in which z selects the region. The program and a fixed-size regions buffer are made on
 * first use. The output buffer only grows and is kept between runs. The per-region scale, border
 * and read bounds come from the CPU letterbox helpers, so the shader repeats the CPU arithmetic.
 * GL bindings that the dispatch changes are saved and put back around it, and the result is read
 * back into the session's input.
 */
#include "display_process/inference/gl_letterbox.hpp"

// Makes glcorearb.h declare the GL entry points as functions.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "display_process/inference/letterbox.hpp"
#include "display_process/inference/onnx_session.hpp"

namespace quenvara::inference {
namespace {

// One invocation per output pixel of one region (z = region). The scale, the
// scaled size, the border and the bounds arrive computed; the shader repeats
// the reference's per-pixel float operations one for one (`precise`, so none
// is fused or reordered) and reads the same four texels.
constexpr const char* kShader = R"(#version 450 core
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

// The RGBA8 frame seen as bytes: cheaper than normalised reads, and exact.
layout(rgba8ui, binding = 0) readonly uniform uimage2D frame;

struct Region {
  ivec4 source;  // x, y, width, height in the frame
  ivec4 bounds;  // first column, first row, last column, last row that samples read
  ivec4 scaled;  // width, height, border left, border top
  vec4 scale;    // x: region pixels per output pixel
};
layout(std430, binding = 0) readonly buffer Regions {
  Region regions[];
};
layout(std430, binding = 1) writeonly buffer Output {
  float values[];
};

uniform int side;
uniform uvec3 plane_of;  // the plane that red, green and blue each go to
uniform float unorm_step;  // one step of an 8-bit channel, as the CPU has it

// One axis: the texels either side of the span's centre and the far one's weight.
void tap(int index, int pad, float scale, int start, int lowest, int highest,
         out int near, out int far, out float weight) {
  precise float centre = (float(index - pad) + 0.5) * scale - 0.5;
  precise float below = floor(centre);
  int first = int(below) + start;
  near = clamp(first, lowest, highest);
  far = clamp(first + 1, lowest, highest);
  weight = centre - below;
}

vec3 rgb(uvec4 texel) {
  return vec3(texel.rgb);
}

void main() {
  ivec3 id = ivec3(gl_GlobalInvocationID);
  if (id.x >= side || id.y >= side) return;
  Region r = regions[id.z];
  uint plane = uint(side) * uint(side);
  uint i = uint(id.z) * 3u * plane + uint(id.y) * uint(side) + uint(id.x);
  precise vec3 v = vec3(0.0);
  if (id.x >= r.scaled.z && id.x < r.scaled.z + r.scaled.x && id.y >= r.scaled.w && id.y < r.scaled.w + r.scaled.y) {
    int x0, x1, y0, y1;
    float wx, wy;
    tap(id.x, r.scaled.z, r.scale.x, r.source.x, r.bounds.x, r.bounds.z, x0, x1, wx);
    tap(id.y, r.scaled.w, r.scale.x, r.source.y, r.bounds.y, r.bounds.w, y0, y1, wy);
    precise float keep_x = 1.0 - wx;
    precise float keep_y = 1.0 - wy;
    precise vec3 top = rgb(imageLoad(frame, ivec2(x0, y0))) * keep_x + rgb(imageLoad(frame, ivec2(x1, y0))) * wx;
    precise vec3 bottom = rgb(imageLoad(frame, ivec2(x0, y1))) * keep_x + rgb(imageLoad(frame, ivec2(x1, y1))) * wx;
    v = (top * keep_y + bottom * wy) * unorm_step;
  }
  values[i + plane_of.r * plane] = v.r;
  values[i + plane_of.g * plane] = v.g;
  values[i + plane_of.b * plane] = v.b;
}
)";

// Mirrors the shader's std430 Region: four 16-byte vectors with no padding between them. The
// static_assert keeps the two layouts in step.
struct GpuRegion {
  std::array<std::int32_t, 4> source;
  std::array<std::int32_t, 4> bounds;
  std::array<std::int32_t, 4> scaled;
  std::array<float, 4> scale;
};
static_assert(sizeof(GpuRegion) == 64);

// Sized for the largest batch, so the regions buffer is made only once.
constexpr std::size_t kRegionsBytes = kMaxSessionBatch * sizeof(GpuRegion);

std::string gl_error_text(GLenum error) { return fmt::format("GL error {:#x}", error); }

// Drains earlier errors so that a later glGetError reports only the calls that follow.
void clear_gl_errors() {
  while (glGetError() != GL_NO_ERROR) {
  }
}

// Compiles and links the compute shader. On failure it returns the compile or link log, cut to
// 2047 characters, and deletes what it made.
Result<GLuint> compile_program() {
  const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
  if (shader == 0) return Error(gl_error_text(glGetError()));
  glShaderSource(shader, 1, &kShader, nullptr);
  glCompileShader(shader);
  GLint status = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  if (status != GL_TRUE) {
    std::array<char, 2048> log{};
    glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
    glDeleteShader(shader);
    return Error(std::string(log.data()));
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  glLinkProgram(program);
  // An attached shader is only marked for deletion, so the program keeps it; this frees it
  // together with the program.
  glDeleteShader(shader);
  glGetProgramiv(program, GL_LINK_STATUS, &status);
  if (status != GL_TRUE) {
    std::array<char, 2048> log{};
    glGetProgramInfoLog(program, static_cast<GLsizei>(log.size()), nullptr, log.data());
    glDeleteProgram(program);
    return Error(std::string(log.data()));
  }
  return program;
}

// The bindings the letterbox changes, put back when it ends.
class SavedBindings {
 public:
  // Records the program, image unit 0, the generic shader storage binding, and the start and size
  // of indexed storage bindings 0 and 1, which are the units run() rebinds.
  SavedBindings() {
    glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
    glGetIntegeri_v(GL_IMAGE_BINDING_NAME, 0, &image_name_);
    glGetIntegeri_v(GL_IMAGE_BINDING_LEVEL, 0, &image_level_);
    glGetBooleani_v(GL_IMAGE_BINDING_LAYERED, 0, &image_layered_);
    glGetIntegeri_v(GL_IMAGE_BINDING_LAYER, 0, &image_layer_);
    glGetIntegeri_v(GL_IMAGE_BINDING_ACCESS, 0, &image_access_);
    glGetIntegeri_v(GL_IMAGE_BINDING_FORMAT, 0, &image_format_);
    glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &generic_buffer_);
    for (GLuint i = 0; i < 2; ++i) {
      glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, i, &buffers_[i].name);
      glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_START, i, &buffers_[i].start);
      glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_SIZE, i, &buffers_[i].size);
    }
  }
  ~SavedBindings() {
    glUseProgram(static_cast<GLuint>(program_));
    glBindImageTexture(0, static_cast<GLuint>(image_name_), image_level_, image_layered_, image_layer_,
                       static_cast<GLenum>(image_access_), static_cast<GLenum>(image_format_));
    for (GLuint i = 0; i < 2; ++i) {
      const Binding& b = buffers_[i];
      // GL reports size 0 for a binding made whole with glBindBufferBase, so such a binding is
      // restored the same way.
      if (b.name != 0 && b.size > 0) {
        glBindBufferRange(GL_SHADER_STORAGE_BUFFER, i, static_cast<GLuint>(b.name), b.start, b.size);
      } else {
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, i, static_cast<GLuint>(b.name));
      }
    }
    // Comes last because glBindBufferBase and glBindBufferRange also set the generic binding.
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, static_cast<GLuint>(generic_buffer_));
  }
  SavedBindings(const SavedBindings&) = delete;
  SavedBindings& operator=(const SavedBindings&) = delete;

 private:
  struct Binding {
    GLint name = 0;
    GLint64 start = 0;
    GLint64 size = 0;
  };
  GLint program_ = 0;
  // Hold these values until the constructor's queries overwrite them.
  GLint image_name_ = 0, image_level_ = 0, image_layer_ = 0, image_access_ = GL_READ_ONLY, image_format_ = GL_R8;
  GLboolean image_layered_ = GL_FALSE;
  GLint generic_buffer_ = 0;
  std::array<Binding, 2> buffers_{};
};

}  // namespace

GlLetterbox::~GlLetterbox() {
  if (program_) glDeleteProgram(program_);
  if (regions_buffer_) glDeleteBuffers(1, &regions_buffer_);
  if (output_buffer_) glDeleteBuffers(1, &output_buffer_);
}

// Deletes both objects on a buffer failure and leaves program_ 0, so the next run tries again.
// Dynamic storage lets glNamedBufferSubData refill the regions each run. The uniform locations are
// looked up once here.
Result<void> GlLetterbox::create_objects() {
  QV_TRY_ASSIGN_CTX(const GLuint program,
                    compile_program().context("Failed to create GL compute shader"),
                    "Failed to create process input letterbox GL shader");
  GLuint buffer = 0;
  glCreateBuffers(1, &buffer);
  glNamedBufferStorage(buffer, static_cast<GLsizeiptr>(kRegionsBytes), nullptr, GL_DYNAMIC_STORAGE_BIT);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    glDeleteBuffers(1, &buffer);
    glDeleteProgram(program);
    return Error(gl_error_text(error)).context("Failed to create GL input params buffer");
  }
  program_ = program;
  side_location_ = glGetUniformLocation(program_, "side");
  planes_location_ = glGetUniformLocation(program_, "plane_of");
  unorm_step_location_ = glGetUniformLocation(program_, "unorm_step");
  regions_buffer_ = buffer;
  return ok();
}

Result<void> GlLetterbox::run(std::uint32_t texture, std::uint32_t width, std::uint32_t height,
                              std::span<const SectionRect> regions, std::uint32_t side, std::uint64_t batch,
                              InputPlanes planes, std::span<float> input) {
  const auto fail = [](Error e) { return std::move(e).context("Failed to run GL input letterbox shader"); };
  // More regions than the batch would overrun input, and more than kMaxSessionBatch would overrun
  // the regions buffer.
  if (regions.size() > batch || regions.size() > kMaxSessionBatch) {
    return fail(Error(fmt::format("{} regions do not fit a batch of {}", regions.size(), batch)));
  }
  // Floats per batch image: three planes of side * side. Side 640 gives 1228800.
  const std::size_t image = std::size_t{3} * side * side;
  if (input.size() != batch * image) {
    return fail(Error(fmt::format("Input buffer holds {} values, a batch of {} needs {}", input.size(), batch,
                                  batch * image)));
  }
  // With no regions the input is left as it was.
  if (regions.empty() || side == 0) return ok();

  clear_gl_errors();
  GLint texture_width = 0, texture_height = 0, format = 0;
  glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_WIDTH, &texture_width);
  glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_HEIGHT, &texture_height);
  glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    return fail(Error(gl_error_text(error)).context("Failed to read the frame texture"));
  }
  // The letterbox parameters are computed from width and height, so the texture must truly have
  // that size and be RGBA8 for the shader's byte reads.
  if (format != GL_RGBA8 || static_cast<std::uint32_t>(texture_width) != width ||
      static_cast<std::uint32_t>(texture_height) != height) {
    return fail(Error(fmt::format("Frame texture is {} x {} in format {:#x}, expected {} x {} RGBA8", texture_width,
                                  texture_height, format, width, height)));
  }
  if (program_ == 0) QV_TRY(create_objects());

  // Covers only the regions' images, so batch slots from regions.size() on keep their previous
  // contents in input.
  const std::size_t output_bytes = regions.size() * image * sizeof(float);
  if (output_bytes > output_bytes_) {
    if (output_buffer_) glDeleteBuffers(1, &output_buffer_);
    // Reset before the new buffer is made, so a failure leaves no stale size and the next run
    // makes the buffer again.
    output_buffer_ = 0;
    output_bytes_ = 0;
    glCreateBuffers(1, &output_buffer_);
    glNamedBufferStorage(output_buffer_, static_cast<GLsizeiptr>(output_bytes), nullptr, 0);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
      return fail(Error(gl_error_text(error)).context("Failed to create GL input data buffer"));
    }
    output_bytes_ = output_bytes;
  }

  std::vector<GpuRegion> gpu_regions;
  gpu_regions.reserve(regions.size());
  for (const SectionRect& region : regions) {
    // The same helpers the CPU letterbox uses, so both paths agree sample for sample.
    const LetterboxParams p = letterbox_params(width, height, region, side);
    const LetterboxGeometry g = letterbox_geometry(p);
    const LetterboxBounds b = letterbox_bounds(p);
    gpu_regions.push_back({{p.region_x, p.region_y, p.region_width, p.region_height},
                           {b.first_column, b.first_row, b.last_column, b.last_row},
                           {g.scaled_width, g.scaled_height, g.pad_x, g.pad_y},
                           {g.scale, 0.0f, 0.0f, 0.0f}});
  }
  // Uploads only the entries in use, since the shader reads regions[id.z] only for z below
  // regions.size().
  glNamedBufferSubData(regions_buffer_, 0,
                       static_cast<GLsizeiptr>(gpu_regions.size() * sizeof(GpuRegion)), gpu_regions.data());

  {
    // The block ends the saved bindings' lifetime, so the caller's state comes back right after
    // the dispatch is issued.
    const SavedBindings saved;
    glUseProgram(program_);
    glUniform1i(side_location_, static_cast<GLint>(side));
    // The shader writes each colour to its plane.
    const std::array<std::int32_t, 3> components = plane_components(planes);
    std::array<GLuint, 3> plane_of{};
    // Inverts plane-to-colour into colour-to-plane. For example, components {2, 1, 0} (plane 0
    // carries blue) gives plane_of {2, 1, 0}, so red goes to plane 2.
    for (GLuint k = 0; k < 3; ++k) plane_of[static_cast<std::size_t>(components[k])] = k;
    glUniform3ui(planes_location_, plane_of[0], plane_of[1], plane_of[2]);
    glUniform1f(unorm_step_location_, kUnormStep);
    // Binds the RGBA8 texture as RGBA8UI, a format of the same size, so the shader reads whole
    // bytes.
    glBindImageTexture(0, texture, 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8UI);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, regions_buffer_);
    // Binds only the bytes this run writes, even when the buffer is larger from an earlier run.
    glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 1, output_buffer_, 0, static_cast<GLsizeiptr>(output_bytes));
    // Rounds up to whole 16 x 16 groups. Side 640 gives 40 groups per axis, and when side is not a
    // multiple of 16 the shader returns early for ids past it.
    const GLuint groups = (side + 15) / 16;
    glDispatchCompute(groups, groups, static_cast<GLuint>(regions.size()));
  }
  // Makes the shader's buffer writes visible to the readback that follows.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  // Waits for the dispatch; the regions land in batch slots 0 to n - 1.
  glGetNamedBufferSubData(output_buffer_, 0, static_cast<GLsizeiptr>(output_bytes), input.data());
  // Catches an error from any call since the texture checks, including the buffer creation,
  // upload, dispatch and readback.
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) return fail(Error(gl_error_text(error)));
  return ok();
}

// Takes the side, batch, plane order and input buffer from the session, so run's size checks
// compare against what the session will feed the model.
Result<void> GlTextureFrame::letterbox(InferenceSession& session, std::span<const SectionRect> regions) {
  return letterbox_.run(texture_, width_, height_, regions, session.input_side(), session.batch(),
                        session.model().planes, session.input());
}

}  // namespace quenvara::inference
