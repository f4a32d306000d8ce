#pragma once
// Runtime effects: small GLSL programs that effect code supplies as text, run
// per pixel as a shader (colour at a point) or as a blender (colour from the
// source and destination colours).
//
// The text is GLSL 4.50 with three additions:
//   uniform shader NAME;          a child shader, evaluated as NAME.eval(p)
//   vec4 main(vec2 p)             a shader's entry: premultiplied colour at
//                                 the local point p (a pixel centre)
//   vec4 main(vec4 src, vec4 dst) a blender's entry: premultiplied colours in,
//                                 premultiplied colour out
// and the type aliases half, half2..4, float2..4, int2..4 and float2x2..4x4.
// Other uniforms are plain `uniform TYPE NAME;` declarations of float, int,
// bool, vec2..4, ivec2..4 or mat2..4 (no arrays). Results are not clamped
// until they are stored, so a blender may overshoot.
//
// Making an effect parses its declarations; the GLSL is compiled once per GPU
// context, on its first draw there (or by compile()), as a shader object that
// every program drawing the effect links.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/paint.hpp"
#include "gfx/shader.hpp"
#include "util/error.hpp"

namespace gfx {

class DirectContext;
class RuntimeEffect;
using RuntimeEffectPtr = std::shared_ptr<const RuntimeEffect>;

namespace detail {
struct ContextCore;
}

// Computes a blend of the draw's colour with the destination; set on a paint.
class Blender : public std::enable_shared_from_this<Blender> {
 public:
  virtual ~Blender() = default;
  // --- renderer hooks, as Shader's; emit() returns `vec4 name(vec4 src, vec4 dst)` ---
  virtual void append_key(std::string& key) const = 0;
  virtual std::string emit(detail::ProgramBuilder& builder) const = 0;
  virtual bool bind(detail::UniformSink& sink) const = 0;
};

class RuntimeEffect : public std::enable_shared_from_this<RuntimeEffect> {
 public:
  enum class Kind : uint8_t { Shader, Blender };

  struct Uniform {
    std::string name;
    std::string type;   // as written ("float", "half4", ...)
    int components = 1; // 4-byte values it takes in the uniform block
    bool is_int = false;
    int matrix_columns = 0;  // 2, 3 or 4 for matrices (column-major values)
    size_t offset = 0;  // byte offset in the uniform block
    size_t size() const { return size_t(components) * 4; }
  };

  // Parses the text. Errors name what is wrong with the declarations or the
  // entry point; compiling the GLSL itself happens per context.
  static quenvara::Result<RuntimeEffectPtr> make(Kind kind, std::string_view text);
  static quenvara::Result<RuntimeEffectPtr> make_for_shader(std::string_view text) { return make(Kind::Shader, text); }
  static quenvara::Result<RuntimeEffectPtr> make_for_blender(std::string_view text) {
    return make(Kind::Blender, text);
  }

  // For fixed program texts: parses, compiles on `context` and looks up each
  // required uniform by name; any failure is a panic whose text carries the
  // parser's or the GLSL compiler's message.
  static RuntimeEffectPtr make_or_panic(Kind kind, std::string_view text, DirectContext& context,
                                        std::initializer_list<std::string_view> required_uniforms = {});
  // The same without a context at hand: the GLSL compiles on the first draw,
  // and a compile error panics there.
  static RuntimeEffectPtr make_or_panic(Kind kind, std::string_view text,
                                        std::initializer_list<std::string_view> required_uniforms = {});

  Kind kind() const { return kind_; }
  // Non-child uniforms in declaration order, packed 4 bytes per value.
  const std::vector<Uniform>& uniforms() const { return uniforms_; }
  size_t uniform_size() const { return uniform_size_; }
  const Uniform* find_uniform(std::string_view name) const;
  // Child names in declaration order.
  const std::vector<std::string>& children() const { return children_; }
  int find_child(std::string_view name) const;

  // Compiles the effect on the context unless it already is; the error
  // carries the compiler's log.
  quenvara::Result<void> compile(DirectContext& context) const;

  // A shader with the uniform block (uniform_size() bytes, values little-endian
  // in declaration order) and one shader per child (null children evaluate to
  // transparent). Null when the kind, block size or child count do not fit.
  ShaderPtr make_shader(std::span<const uint8_t> uniforms, std::vector<ShaderPtr> children = {},
                        const Matrix* local = nullptr) const;
  BlenderPtr make_blender(std::span<const uint8_t> uniforms, std::vector<ShaderPtr> children = {}) const;

  // Renderer use.
  uint64_t id() const { return id_; }
  // The shader object on the context; panics with the compiler's log when it does not compile.
  unsigned object_on(detail::ContextCore& core) const;
  const std::string& entry_name() const { return entry_; }
  const std::vector<std::string>& renamed_uniforms() const { return renamed_uniforms_; }
  std::string child_function(size_t index) const;

  RuntimeEffect(Kind kind, uint64_t id);

 private:
  quenvara::Result<void> parse(std::string_view text);
  quenvara::Result<unsigned> compile_on(detail::ContextCore& core) const;

  Kind kind_;
  uint64_t id_;
  std::vector<Uniform> uniforms_;
  std::vector<std::string> renamed_uniforms_;
  std::vector<std::string> children_;
  size_t uniform_size_ = 0;
  std::string entry_;
  std::string source_;  // the translated shader object text
};

// Fills an effect's uniform block and children by name. Setting a name the
// effect does not declare, or a value of another size, is a panic (effect
// texts and the code that feeds them are fixed together).
class RuntimeEffectBuilder {
 public:
  explicit RuntimeEffectBuilder(RuntimeEffectPtr effect);

  void set_uniform(std::string_view name, float v) { set(name, &v, 4, false); }
  void set_uniform(std::string_view name, int32_t v) { set(name, &v, 4, true); }
  void set_uniform(std::string_view name, std::initializer_list<float> v) {
    set(name, v.begin(), v.size() * 4, false);
  }
  void set_uniform(std::string_view name, const Color4f& v) { set_uniform(name, {v.r, v.g, v.b, v.a}); }
  void set_child(std::string_view name, ShaderPtr child);

  std::span<const uint8_t> uniforms() const { return data_; }
  ShaderPtr make_shader(const Matrix* local = nullptr) const;
  BlenderPtr make_blender() const;

 private:
  void set(std::string_view name, const void* bytes, size_t size, bool is_int);
  RuntimeEffectPtr effect_;
  std::vector<uint8_t> data_;
  std::vector<ShaderPtr> children_;
};

// The number of runtime-effect compiles the context has done (each effect
// once, however many draws or programs use it).
size_t runtime_effect_compiles(DirectContext& context);

}  // namespace gfx
