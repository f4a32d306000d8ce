/*
 * Turns the text of a user effect, either a shader of one point or a blender of a source and
 * destination colour, into a GLSL fragment shader object that many effects can share one program
 * with. Parsing tokenizes the text, collects uniforms and child shaders, and gives each top-level
 * name the prefix "rt<id>_". It also swaps `child.eval` for calls to generated child functions and
 * checks for a fitting `vec4 main`. RuntimeEffectBuilder fills a zeroed byte buffer by uniform
 * name, and make_shader/make_blender wrap it with the children. While a draw's program is built,
 * those wrappers attach the object compiled once per context, emit one function per child and bind
 * uniforms, then children, in declaration order.
 */
#include "gfx/runtime_effect.hpp"

#include <atomic>
#include <cctype>
#include <cstring>
#include <set>

#include "gfx/context.hpp"
#include "gfx/gpu.hpp"

namespace gfx {

using quenvara::Error;
using quenvara::Result;

namespace {

// Ids start at 1 and fetch_add gives each effect a distinct one on any thread; the id forms the
// "rt<id>_" prefix, keys the compiled object in each context and appears in program keys.
std::atomic<uint64_t> next_effect_id{1};

const char* const PRELUDE = R"(#version 450 core
#define half float
#define half2 vec2
#define half3 vec3
#define half4 vec4
#define float2 vec2
#define float3 vec3
#define float4 vec4
#define int2 ivec2
#define int3 ivec3
#define int4 ivec4
#define float2x2 mat2
#define float3x3 mat3
#define float4x4 mat4
#define half2x2 mat2
#define half3x3 mat3
#define half4x4 mat4
#line 1
)";

// Space covers whitespace, comments and preprocessor lines: the parser skips them, but the output
// copies their text, so directives and line breaks survive.
enum class Tok : uint8_t { Ident, Number, Space, Other };

// Each token keeps its exact text, so joining every token's text gives back the input.
struct Token {
  Tok kind;
  std::string text;
};

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Comments and preprocessor lines become Space tokens that keep their text.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  // True while only whitespace has been seen since the last newline, so '#' starts a preprocessor
  // line only at the start of a line.
  bool line_start = true;
  while (i < s.size()) {
    const char c = s[i];
    size_t j = i + 1;
    Tok kind = Tok::Other;
    // A line comment stops before its newline; that newline becomes the next Space token, which
    // sets line_start again.
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (j < s.size() && s[j] != '\n') ++j;
      kind = Tok::Space;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      // An unterminated block comment runs to the end of the text.
      const size_t end = s.find("*/", i + 2);
      j = end == std::string_view::npos ? s.size() : end + 2;
      kind = Tok::Space;
    } else if (c == '#' && line_start) {
      while (j < s.size() && s[j] != '\n') ++j;
      kind = Tok::Space;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      kind = Tok::Space;
    } else if (ident_start(c)) {
      while (j < s.size() && ident_char(s[j])) ++j;
      kind = Tok::Ident;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      // A number takes identifier characters, dots, and a sign right after e or E, so "1.5e-3" is
      // one token.
      while (j < s.size() && (ident_char(s[j]) || s[j] == '.' ||
                              ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E')))) {
        ++j;
      }
      kind = Tok::Number;
    }
    // Any other character is a token of one character, so later checks compare "{", "(", ";" or
    // "=" as whole tokens.
    const std::string_view text = s.substr(i, j - i);
    if (kind == Tok::Space) {
      line_start = text.find('\n') != std::string_view::npos || (line_start && c != '#' && c != '/');
    } else {
      line_start = false;
    }
    out.push_back({kind, std::string(text)});
    i = j;
  }
  return out;
}

// components counts scalars (a matrix has columns × columns); columns is nonzero only for
// matrices; bool is stored as an int.
struct TypeInfo {
  int components;
  bool is_int;
  int columns;
};

// Linear lookup; an unknown type returns false and leaves info untouched. The half and floatN
// names are accepted because PRELUDE defines them.
bool uniform_type(const std::string& t, TypeInfo& info) {
  static const struct {
    const char* name;
    TypeInfo info;
  } table[] = {
      {"float", {1, false, 0}},    {"half", {1, false, 0}},     {"vec2", {2, false, 0}},     {"half2", {2, false, 0}},
      {"float2", {2, false, 0}},   {"vec3", {3, false, 0}},     {"half3", {3, false, 0}},    {"float3", {3, false, 0}},
      {"vec4", {4, false, 0}},     {"half4", {4, false, 0}},    {"float4", {4, false, 0}},   {"int", {1, true, 0}},
      {"bool", {1, true, 0}},      {"ivec2", {2, true, 0}},     {"int2", {2, true, 0}},      {"ivec3", {3, true, 0}},
      {"int3", {3, true, 0}},      {"ivec4", {4, true, 0}},     {"int4", {4, true, 0}},      {"mat2", {4, false, 2}},
      {"float2x2", {4, false, 2}}, {"half2x2", {4, false, 2}},  {"mat3", {9, false, 3}},     {"float3x3", {9, false, 3}},
      {"half3x3", {9, false, 3}},  {"mat4", {16, false, 4}},    {"float4x4", {16, false, 4}}, {"half4x4", {16, false, 4}},
  };
  for (const auto& row : table) {
    if (t == row.name) {
      info = row.info;
      return true;
    }
  }
  return false;
}

// True for vecN, halfN and floatN; for example is_vec("half4", 4).
bool is_vec(const std::string& t, int n) {
  return t == "vec" + std::to_string(n) || t == "half" + std::to_string(n) || t == "float" + std::to_string(n);
}

// Index of the next token that is not space, from i on; tokens.size() when none.
size_t next_solid(const std::vector<Token>& t, size_t i) {
  while (i < t.size() && t[i].kind == Tok::Space) ++i;
  return i;
}

// Searches back from i - 1 and returns SIZE_MAX when none is found, unlike next_solid, which
// returns t.size().
size_t prev_solid(const std::vector<Token>& t, size_t i) {
  while (i > 0) {
    --i;
    if (t[i].kind != Tok::Space) return i;
  }
  return SIZE_MAX;
}

// Holds the effect, its own copy of the uniform bytes laid out at the effect's offsets, and the
// child shaders, any of which may be null.
class RuntimeShader final : public Shader {
 public:
  RuntimeShader(RuntimeEffectPtr effect, std::vector<uint8_t> data, std::vector<ShaderPtr> children)
      : effect_(std::move(effect)), data_(std::move(data)), children_(std::move(children)) {}

  // Children are evaluated wherever the effect's text asks: at no known points.
  void append_key(std::string& key, const detail::DevicePoints*) const override {
    // The key holds the effect id and each child's key ("null" for none), but no uniform values,
    // which are bound per draw.
    key += "rt" + std::to_string(effect_->id()) + "(";
    for (const ShaderPtr& child : children_) {
      if (child) {
        child->append_key(key, nullptr);
      } else {
        key += "null";
      }
      key += ',';
    }
    key += ')';
  }
  std::string emit(detail::ProgramBuilder& b) const override {
    // emit_effect attaches the compiled object and the child functions; the entry point's body
    // lives in that object, so only its prototype is added here.
    emit_effect(*effect_, children_, b);
    b.add_function("vec4 " + effect_->entry_name() + "(vec2 p);\n");
    return effect_->entry_name();
  }
  bool bind(detail::UniformSink& sink) const override { return bind_effect(*effect_, data_, children_, sink); }

  static void emit_effect(const RuntimeEffect& effect, const std::vector<ShaderPtr>& children,
                          detail::ProgramBuilder& b) {
    if (b.core == nullptr) quenvara::panic("A runtime effect was drawn without a GPU context");
    const GLuint object = effect.object_on(*b.core);
    // The same object attached twice would bring its definitions twice; this check also rejects an
    // effect nested under itself.
    for (GLuint attached : b.attached()) {
      if (attached == object) quenvara::panic("A runtime effect cannot appear twice in one draw");
    }
    b.attach(object);
    // The builder is told each prefixed uniform name the attached object declares.
    for (const std::string& name : effect.renamed_uniforms()) b.external_uniform(name);
    const detail::DevicePoints* outer = b.points;
    // Points are cleared while children emit, since the effect's text evaluates them anywhere;
    // they are restored for the rest of the draw.
    b.points = nullptr;
    for (size_t i = 0; i < children.size(); ++i) {
      // A missing child evaluates to vec4(0.0).
      const std::string body = children[i] ? children[i]->emit(b) + "(p)" : std::string("vec4(0.0)");
      // For example, child 0 of effect 7 becomes "vec4 rt7_child0(vec2 p) { return <child>(p); }",
      // matching the prototypes parse wrote.
      b.add_function("vec4 " + effect.child_function(i) + "(vec2 p) { return " + body + "; }\n");
    }
    b.points = outer;
  }
  static bool bind_effect(const RuntimeEffect& effect, const std::vector<uint8_t>& data,
                          const std::vector<ShaderPtr>& children, detail::UniformSink& sink) {
    for (const RuntimeEffect::Uniform& u : effect.uniforms()) {
      // Offsets come from parse's packing. The 16-float and 4-element buffers hold the largest
      // matrix (mat4) and the largest vector.
      const uint8_t* at = data.data() + u.offset;
      if (u.matrix_columns != 0) {
        float v[16];
        std::memcpy(v, at, u.size());
        sink.matrix(v, u.matrix_columns);
      } else if (u.is_int) {
        int32_t v[4];
        std::memcpy(v, at, u.size());
        sink.ints(v, u.components);
      } else {
        float v[4];
        std::memcpy(v, at, u.size());
        sink.floats(v, u.components);
      }
    }
    // As in emit, points are cleared for the children; they are restored even when a child fails
    // and the loop stops at it.
    const detail::DevicePoints* outer = sink.points;
    sink.points = nullptr;
    bool bound = true;
    for (const ShaderPtr& child : children) {
      if (child && !child->bind(sink)) {
        bound = false;
        break;
      }
    }
    sink.points = outer;
    return bound;
  }

 private:
  RuntimeEffectPtr effect_;
  std::vector<uint8_t> data_;
  std::vector<ShaderPtr> children_;
};

// Same wiring as RuntimeShader, but the entry takes src and dst. The "rtb" key prefix keeps it
// apart from a shader of the same id, and a null child adds only its comma.
class RuntimeBlender final : public Blender {
 public:
  RuntimeBlender(RuntimeEffectPtr effect, std::vector<uint8_t> data, std::vector<ShaderPtr> children)
      : effect_(std::move(effect)), data_(std::move(data)), children_(std::move(children)) {}
  void append_key(std::string& key) const override {
    key += "rtb" + std::to_string(effect_->id()) + "(";
    for (const ShaderPtr& child : children_) {
      if (child) child->append_key(key, nullptr);
      key += ',';
    }
    key += ')';
  }
  std::string emit(detail::ProgramBuilder& b) const override {
    RuntimeShader::emit_effect(*effect_, children_, b);
    b.add_function("vec4 " + effect_->entry_name() + "(vec4 src, vec4 dst);\n");
    return effect_->entry_name();
  }
  bool bind(detail::UniformSink& sink) const override {
    return RuntimeShader::bind_effect(*effect_, data_, children_, sink);
  }

 private:
  RuntimeEffectPtr effect_;
  std::vector<uint8_t> data_;
  std::vector<ShaderPtr> children_;
};

}  // namespace

RuntimeEffect::RuntimeEffect(Kind kind, uint64_t id) : kind_(kind), id_(id) {}

// Three passes over the tokens: collect top-level names and uniforms, check the entry signature,
// then write the prefixed text into source_.
Result<void> RuntimeEffect::parse(std::string_view text) {
  // For id 7 the prefix is "rt7_". `main` is renamed by the first pass like any function, so the
  // text's main becomes entry_ "rt7_main".
  const std::string prefix = "rt" + std::to_string(id_) + "_";
  entry_ = prefix + "main";
  std::vector<Token> t = tokenize(text);

  // Top-level declarations: uniforms, children, functions and globals, which
  // get names of their own so that effects never clash inside one program.
  std::set<std::string> renamed;
  // The first token and the ';' of each `uniform shader` statement.
  std::vector<std::pair<size_t, size_t>> child_statements;  // token ranges replaced by prototypes
  bool has_main = false;
  int depth = 0;
  // Index of the first token of the current top-level statement; it moves past each top-level ';'
  // and each '}' that closes back to depth 0.
  size_t statement = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const std::string& s = t[i].text;
    if (t[i].kind == Tok::Space) continue;
    // At depth 0, '{' opens a body. For "float4 tint(float4 c) {" the identifier before the first
    // '(' is tint, and it is renamed.
    if (s == "{") {
      if (depth == 0) {
        // A function body: the name is the identifier before the statement's first '('.
        for (size_t k = statement; k < i; ++k) {
          if (t[k].text == "(") {
            const size_t name = prev_solid(t, k);
            if (name != SIZE_MAX && t[name].kind == Tok::Ident) renamed.insert(t[name].text);
            break;
          }
        }
      }
      ++depth;
      continue;
    }
    if (s == "}") {
      // A '}' with no open '{' fails at once.
      if (--depth < 0) return Error("unbalanced braces");
      if (depth == 0) statement = i + 1;
      continue;
    }
    // Only a ';' at depth 0 ends a top-level statement.
    if (depth != 0 || s != ";") continue;
    // A top-level statement from `statement` to i.
    const size_t first = next_solid(t, statement);
    if (first < i && t[first].text == "uniform") {
      const size_t type_at = next_solid(t, first + 1);
      if (type_at >= i || t[type_at].kind != Tok::Ident) return Error("a uniform without a type");
      const std::string type = t[type_at].text;
      TypeInfo info{};
      const bool child = type == "shader";
      // `shader` declares children; any other type must be in uniform_type's table.
      if (!child && !uniform_type(type, info)) return Error("uniform type `" + type + "` is not supported");
      // Names must alternate with ',' up to the ';'. "uniform float a, b;" declares two uniforms,
      // and "uniform float a[2];" fails at '['.
      for (size_t k = next_solid(t, type_at + 1); k < i; k = next_solid(t, k + 1)) {
        if (t[k].kind != Tok::Ident) return Error("uniform declarations take plain names (no arrays)");
        const std::string& name = t[k].text;
        // One name cannot be both a uniform and a child, or be declared twice; the searches see
        // only the names declared so far.
        if (find_uniform(name) != nullptr || find_child(name) >= 0) return Error("uniform `" + name + "` is declared twice");
        renamed.insert(name);
        if (child) {
          children_.push_back(name);
        } else {
          Uniform u;
          u.name = name;
          u.type = type;
          u.components = info.components;
          u.is_int = info.is_int;
          u.matrix_columns = info.columns;
          // Uniforms are packed in declaration order without padding; each offset is the running
          // total, so b's offset is a's offset plus a's size.
          u.offset = uniform_size_;
          uniform_size_ += u.size();
          uniforms_.push_back(u);
          // Kept in the same order as uniforms_.
          renamed_uniforms_.push_back(prefix + name);
        }
        k = next_solid(t, k + 1);
        if (k < i && t[k].text != ",") return Error("uniform declarations take plain names (no arrays)");
        if (k >= i) break;
      }
      // The whole child statement is dropped from the output, and prototypes take its place.
      if (child) child_statements.push_back({first, i});
    } else {
      // Globals and prototypes: names before '=', ',', ';' or the first '('.
      int parens = 0;
      // Parameter names inside parentheses are skipped. "float g = 1.0, h;" renames g and h, and
      // "float f(float x);" renames only f.
      for (size_t k = statement; k <= i; ++k) {
        const std::string& v = t[k].text;
        if (v == "(" && parens++ == 0) {
          const size_t name = prev_solid(t, k);
          if (name != SIZE_MAX && t[name].kind == Tok::Ident) renamed.insert(t[name].text);
        } else if (v == ")") {
          --parens;
        } else if (parens == 0 && (v == "=" || v == "," || v == ";")) {
          const size_t name = prev_solid(t, k);
          // The name must lie inside this statement, not in the one before it.
          if (name != SIZE_MAX && name >= statement && t[name].kind == Tok::Ident) renamed.insert(t[name].text);
        }
      }
    }
    statement = i + 1;
  }
  if (depth != 0) return Error("unbalanced braces");

  // The entry point's signature.
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != Tok::Ident || t[i].text != "main") continue;
    const size_t open = next_solid(t, i + 1);
    const size_t ret = prev_solid(t, i);
    if (open >= t.size() || t[open].text != "(" || ret == SIZE_MAX) continue;
    std::vector<std::string> params;
    bool expect_type = true;
    size_t k = next_solid(t, open + 1);
    for (; k < t.size() && t[k].text != ")"; k = next_solid(t, k + 1)) {
      if (t[k].text == ",") {
        expect_type = true;
      } else if (expect_type && t[k].kind == Tok::Ident && t[k].text != "in" && t[k].text != "const") {
        params.push_back(t[k].text);
        expect_type = false;
      }
    }
    const size_t body = next_solid(t, k + 1);
    // Only a definition counts; a prototype "vec4 main(vec2);" is followed by ';' and is skipped.
    if (body >= t.size() || t[body].text != "{") continue;
    const bool returns_colour = is_vec(t[ret].text, 4);
    // A shader needs one 2-vector parameter, and a blender needs two 4-vectors; for example "half4
    // main(float2 xy)" fits a shader.
    const bool fits = kind_ == Kind::Shader ? params.size() == 1 && is_vec(params[0], 2)
                                            : params.size() == 2 && is_vec(params[0], 4) && is_vec(params[1], 4);
    if (returns_colour && fits) has_main = true;
  }
  if (!has_main) {
    return Error(kind_ == Kind::Shader ? "the effect has no `vec4 main(vec2)`" : "the effect has no `vec4 main(vec4, vec4)`");
  }

  // The shader object's text.
  source_ = PRELUDE;
  size_t next_child = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    // Reached the first token of a child declaration.
    if (next_child < child_statements.size() && i == child_statements[next_child].first) {
      // Keep line numbers: the declaration becomes prototypes on its own lines.
      std::string protos;
      for (size_t c = 0; c < children_.size(); ++c) {
        // Prototypes for every child go on the first child statement's line only, all on one line,
        // so no line count changes.
        protos += "vec4 " + child_function(c) + "(vec2 p);";
      }
      if (next_child == 0) source_ += protos;
      // The skipped tokens' newlines are copied, so later lines keep their numbers in compile
      // logs.
      for (size_t k = i; k <= child_statements[next_child].second; ++k) {
        for (char ch : t[k].text) {
          if (ch == '\n') source_ += '\n';
        }
      }
      // i lands on the ';', and the loop's increment moves past it.
      i = child_statements[next_child].second;
      ++next_child;
      continue;
    }
    const Token& tok = t[i];
    // Non-identifiers and names not collected are copied as they are, including Space tokens.
    if (tok.kind != Tok::Ident || renamed.count(tok.text) == 0) {
      source_ += tok.text;
      continue;
    }
    const size_t before = prev_solid(t, i);
    // After '.', a name is a member or swizzle, so "c.rgb" stays unprefixed even if a uniform is
    // named rgb.
    if (before != SIZE_MAX && t[before].text == ".") {
      source_ += tok.text;  // a member or swizzle
      continue;
    }
    const int child = find_child(tok.text);
    if (child >= 0) {
      const size_t dot = next_solid(t, i + 1);
      const size_t eval = dot < t.size() ? next_solid(t, dot + 1) : t.size();
      // "img.eval(p)" becomes "rt7_child0(p)": the name, dot and eval (with any spaces between)
      // are replaced, and the argument list follows as written.
      if (dot < t.size() && t[dot].text == "." && eval < t.size() && t[eval].text == "eval") {
        source_ += child_function(size_t(child));
        i = eval;
        continue;
      }
    }
    source_ += prefix + tok.text;
  }
  return {};
}

std::string RuntimeEffect::child_function(size_t index) const {
  return "rt" + std::to_string(id_) + "_child" + std::to_string(index);
}

// The id is taken before parsing, so a failed parse still uses one up.
Result<RuntimeEffectPtr> RuntimeEffect::make(Kind kind, std::string_view text) {
  auto effect = std::make_shared<RuntimeEffect>(kind, next_effect_id.fetch_add(1));
  if (auto parsed = effect->parse(text); !parsed.ok()) {
    return std::move(parsed).error().context("Failed to make runtime effect: ");
  }
  return RuntimeEffectPtr(std::move(effect));
}

// Compiles on the context at once, so a bad effect panics here rather than at its first draw.
RuntimeEffectPtr RuntimeEffect::make_or_panic(Kind kind, std::string_view text, DirectContext& context,
                                              std::initializer_list<std::string_view> required_uniforms) {
  RuntimeEffectPtr effect = make_or_panic(kind, text, required_uniforms);
  if (auto compiled = effect->compile(context); !compiled.ok()) quenvara::panic(compiled.error().to_string());
  return effect;
}

RuntimeEffectPtr RuntimeEffect::make_or_panic(Kind kind, std::string_view text,
                                              std::initializer_list<std::string_view> required_uniforms) {
  auto made = make(kind, text);
  if (!made.ok()) quenvara::panic(made.error().to_string());
  RuntimeEffectPtr effect = std::move(*made);
  // Each required name must be a declared non-child uniform.
  for (std::string_view name : required_uniforms) {
    if (effect->find_uniform(name) == nullptr) {
      quenvara::panic("Runtime effect has no uniform `" + std::string(name) + "`");
    }
  }
  return effect;
}

const RuntimeEffect::Uniform* RuntimeEffect::find_uniform(std::string_view name) const {
  for (const Uniform& u : uniforms_) {
    if (u.name == name) return &u;
  }
  return nullptr;
}

int RuntimeEffect::find_child(std::string_view name) const {
  for (size_t i = 0; i < children_.size(); ++i) {
    if (children_[i] == name) return int(i);
  }
  return -1;
}

// Objects are kept per context by effect id and returned without compiling again. A failed compile
// is not kept, so each later call compiles again and adds to effect_compiles.
Result<unsigned> RuntimeEffect::compile_on(detail::ContextCore& core) const {
  auto found = core.effect_objects.find(id_);
  if (found != core.effect_objects.end()) return unsigned(found->second);
  if (!core.alive) return Error("the GPU context is gone");
  // The context is made current before the GL compile call.
  core.make_current_if_needed();
  std::string log;
  const GLuint object = detail::compile_shader(GL_FRAGMENT_SHADER, source_, log);
  ++core.effect_compiles;
  if (object == 0) return Error(log).context("Failed to compile runtime effect: ");
  core.effect_objects.emplace(id_, object);
  return unsigned(object);
}

Result<void> RuntimeEffect::compile(DirectContext& context) const {
  auto object = compile_on(context.core());
  if (!object.ok()) return std::move(object).error();
  return {};
}

unsigned RuntimeEffect::object_on(detail::ContextCore& core) const {
  auto object = compile_on(core);
  if (!object.ok()) quenvara::panic(object.error().to_string());
  return *object;
}

// Returns null when the effect is a blender, or the byte count or child count differs from the
// declarations. shared_from_this needs the effect held by a shared pointer, as make creates it.
ShaderPtr RuntimeEffect::make_shader(std::span<const uint8_t> uniforms, std::vector<ShaderPtr> children,
                                     const Matrix* local) const {
  if (kind_ != Kind::Shader || uniforms.size() != uniform_size_ || children.size() != children_.size()) return nullptr;
  ShaderPtr shader = std::make_shared<RuntimeShader>(shared_from_this(),
                                                     std::vector<uint8_t>(uniforms.begin(), uniforms.end()),
                                                     std::move(children));
  return local != nullptr ? shader->make_with_local_matrix(*local) : shader;
}

BlenderPtr RuntimeEffect::make_blender(std::span<const uint8_t> uniforms, std::vector<ShaderPtr> children) const {
  if (kind_ != Kind::Blender || uniforms.size() != uniform_size_ || children.size() != children_.size()) {
    return nullptr;
  }
  return std::make_shared<RuntimeBlender>(shared_from_this(), std::vector<uint8_t>(uniforms.begin(), uniforms.end()),
                                          std::move(children));
}

// Uniform bytes start at zero and children start null until set.
RuntimeEffectBuilder::RuntimeEffectBuilder(RuntimeEffectPtr effect)
    : effect_(std::move(effect)), data_(effect_->uniform_size(), 0), children_(effect_->children().size()) {}

// The name must be a uniform whose byte size and int-ness match exactly; the bytes are copied at
// its offset.
void RuntimeEffectBuilder::set(std::string_view name, const void* bytes, size_t size, bool is_int) {
  const RuntimeEffect::Uniform* u = effect_->find_uniform(name);
  if (u == nullptr) quenvara::panic("Runtime effect has no uniform `" + std::string(name) + "`");
  if (u->size() != size || u->is_int != is_int) {
    quenvara::panic("Runtime effect uniform `" + std::string(name) + "` is a `" + u->type + "`");
  }
  std::memcpy(data_.data() + u->offset, bytes, size);
}

void RuntimeEffectBuilder::set_child(std::string_view name, ShaderPtr child) {
  const int index = effect_->find_child(name);
  if (index < 0) quenvara::panic("Runtime effect has no child `" + std::string(name) + "`");
  children_[size_t(index)] = std::move(child);
}

// Null when the effect is a blender, as make_shader checks.
ShaderPtr RuntimeEffectBuilder::make_shader(const Matrix* local) const {
  return effect_->make_shader(data_, children_, local);
}

BlenderPtr RuntimeEffectBuilder::make_blender() const { return effect_->make_blender(data_, children_); }

// Counts the compile calls made on the context, failures included.
size_t runtime_effect_compiles(DirectContext& context) { return context.core().effect_compiles; }

}  // namespace gfx
