/*
 * Draws meshes into an offscreen framebuffer with OpenGL ES 3 on an EGL context that has no
 * surface, and can save finished frames as PNG files. `Create` brings up the display, context and
 * framebuffer; `InstallGlesRender` then hooks the device to the frame loop and registers it with
 * the host. Mesh and texture callbacks keep GL objects in maps keyed by handle. Both draw
 * callbacks end in `Draw`, which looks those objects up, gets the program of the material's shader
 * variant, applies material and block values and streams the instance data. GL work needs this
 * device's context to be current.
 */
#include "keldra/platform/render/gles/GlesRender.h"

#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/render/ShaderProperty.h"
#include "keldra/platform/render/gles/GlesShaders.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <unordered_map>
#include <vector>

namespace Keldra::Platform::Render
{
namespace
{

using namespace Gles;

// One EGL display for the process, initialised by the first device and kept: terminating it would
// unload the driver and initialising it again costs more than it saves.
struct EglDisplay
{
    EGLDisplay display = EGL_NO_DISPLAY;
    // Devices holding the display now. It may fall to 0 while `display` stays set, and the next
    // `OpenDisplay` then counts up from there.
    int users = 0;
};
EglDisplay& Display()
{
    static EglDisplay d;
    return d;
}

// Returns the shared display and counts the caller as a user, or returns EGL_NO_DISPLAY and leaves
// the count alone. Each success has to be paired with one `CloseDisplay`.
EGLDisplay OpenDisplay()
{
    EglDisplay& d = Display();
    if (d.display != EGL_NO_DISPLAY)
    {
        ++d.users;
        return d.display;
    }
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay display = EGL_NO_DISPLAY;
    // The surfaceless platform works without a window system. Where its entry point or display is
    // missing, the default display is tried instead.
    if (getPlatformDisplay != nullptr)
    {
        display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (display == EGL_NO_DISPLAY)
    {
        display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    }
    if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE)
    {
        return EGL_NO_DISPLAY;
    }
    // Stored only after initialisation succeeded, so a failed attempt leaves the table empty and a
    // later call tries again.
    d.display = display;
    d.users = 1;
    return display;
}

void CloseDisplay()
{
    EglDisplay& d = Display();
    // The last user releases the thread's EGL state but not the display. A call with no users does
    // nothing, so the count cannot go negative.
    if (d.users > 0 && --d.users == 0)
    {
        eglReleaseThread();
    }
}

struct Uniform
{
    // A location of -1 is what GL reports for a uniform the program does not use.
    GLint location = -1;
    GLenum type = 0;
    GLint size = 0;
};

struct Program
{
    GLuint id = 0;
    // Set when compiling or linking failed. The entry stays in the cache so that `Draw` can skip
    // the variant without trying it again.
    bool failed = false;
    GLint viewProjection = -1;
    GLint color = -1;
    std::unordered_map<int, Uniform> uniforms; // by property id; every active uniform
};

struct GlMesh
{
    GLuint vao = 0;
    GLuint vertices = 0;
    GLuint indices = 0;
    GLenum indexType = GL_UNSIGNED_INT;
    // Bytes per index, used to turn index positions into byte offsets; it must agree with
    // `indexType`.
    int indexSize = 4;
    VertexLayout layout;
    int vertexCount = 0;
};

struct GlTexture
{
    GLuint id = 0;
    // False for formats that GL cannot filter linearly; `ApplySampling` then forces nearest
    // sampling without mips.
    bool filterable = true;
};

template <class H> std::uint64_t Key(H h) noexcept
{
    // Puts the generation in the upper 32 bits and the index in the lower, so generation 2 with
    // index 5 gives 0x0000000200000005. Handles that share an index but differ in generation
    // therefore reach different map entries.
    return (static_cast<std::uint64_t>(h.generation) << 32) | h.index;
}

GLenum WrapMode(TextureWrap wrap) noexcept
{
    switch (wrap)
    {
    case TextureWrap::Clamp:
        return GL_CLAMP_TO_EDGE;
    case TextureWrap::Mirror:
        return GL_MIRRORED_REPEAT;
    case TextureWrap::Repeat:
        // Shares the return below, so a value outside the enumerators repeats as well.
        break;
    }
    return GL_REPEAT;
}

void ApplySampling(const GlTexture& texture, const TextureInfo& info)
{
    // A linear filter on a texture that cannot be filtered makes it incomplete, and it would
    // sample as black. Point sampling is therefore forced, whatever the settings ask for.
    const bool point = info.settings.filter == TextureFilter::Point || !texture.filterable;
    const bool mips = info.mipCount > 1 && texture.filterable;
    GLenum minFilter = point ? GL_NEAREST : GL_LINEAR;
    // A mipmapping filter needs a full mip chain, so it is chosen only when there is one.
    // Trilinear with four mips gives GL_LINEAR_MIPMAP_LINEAR, while with a single mip it falls
    // back to GL_LINEAR.
    if (mips)
    {
        minFilter = point ? GL_NEAREST_MIPMAP_NEAREST
                          : (info.settings.filter == TextureFilter::Trilinear ? GL_LINEAR_MIPMAP_LINEAR
                                                                              : GL_LINEAR_MIPMAP_NEAREST);
    }
    glBindTexture(GL_TEXTURE_2D, texture.id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(minFilter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, point ? GL_NEAREST : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(WrapMode(info.settings.wrap)));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(WrapMode(info.settings.wrap)));
}

// Interleaved vertices of an attribute-form mesh in its layout (Position, Normal, Color, UV0..3).
std::vector<std::byte> Interleave(const MeshDesc& desc, const VertexLayout& layout)
{
    const std::size_t stride = static_cast<std::size_t>(layout.Stride());
    // Zero-filled, so a vertex whose attribute array is missing or too short keeps zeros there.
    std::vector<std::byte> out(stride * desc.vertices.size());
    for (const VertexElement& e : layout.elements)
    {
        const std::size_t offset = static_cast<std::size_t>(layout.Offset(e.attribute));
        // Components are taken as 4-byte floats. With a stride of 20 and an offset of 12, the
        // element of vertex 2 is written at byte 2 * 20 + 12 = 52.
        const std::size_t bytes = static_cast<std::size_t>(e.components) * 4u;
        for (std::size_t v = 0; v < desc.vertices.size(); ++v)
        {
            const float* src = nullptr;
            switch (e.attribute)
            {
            case VertexAttribute::Position:
                src = &desc.vertices[v].x;
                break;
            case VertexAttribute::Normal:
                src = v < desc.normals.size() ? &desc.normals[v].x : nullptr;
                break;
            case VertexAttribute::Color:
                src = v < desc.colors.size() ? &desc.colors[v].x : nullptr;
                break;
            default:
            {
                // The distance from UV0 is the channel, so UV2 reads `uvs[2]`. This depends on the
                // UV enumerators being consecutive and on no other attribute reaching this branch.
                const auto channel =
                    static_cast<std::size_t>(e.attribute) - static_cast<std::size_t>(VertexAttribute::UV0);
                src = v < desc.uvs[channel].size() ? &desc.uvs[channel][v].x : nullptr;
                break;
            }
            }
            if (src != nullptr)
            {
                std::memcpy(out.data() + v * stride + offset, src, bytes);
            }
        }
    }
    return out;
}

// Records the layout in the bound vertex array. The mesh's vertex buffer must be bound to
// GL_ARRAY_BUFFER beforehand, because each pointer call captures that binding.
void SetVertexPointers(const VertexLayout& layout)
{
    const GLsizei stride = layout.Stride();
    // Mesh attributes use the locations below `k_LocWorld`. Disabling them first drops attributes
    // of an earlier layout, which would otherwise go on reading the buffer at old offsets.
    for (GLuint loc = 0; loc < k_LocWorld; ++loc)
    {
        glDisableVertexAttribArray(loc);
    }
    for (const VertexElement& e : layout.elements)
    {
        const auto loc = static_cast<GLuint>(e.attribute);
        // Normalised bytes reach the shader as floats from 0 to 1, so 255 arrives as 1.0.
        const bool unorm = e.format == VertexFormat::UNorm8;
        glEnableVertexAttribArray(loc);
        glVertexAttribPointer(
            loc, e.components, unorm ? GL_UNSIGNED_BYTE : GL_FLOAT, unorm ? GL_TRUE : GL_FALSE, stride,
            reinterpret_cast<const void*>(static_cast<std::uintptr_t>(layout.Offset(e.attribute))));
    }
}

// These three arrays run in parallel with `Device::instanceIds`: one index means one attribute in
// all of them. A further attribute also needs more room in the buffer size that `Draw` computes.
constexpr std::array<const char*, 3> k_InstanceNames = {"_LODFadeValue", "_CustomValue", "_AnimParams"};
constexpr std::array<GLuint, 3> k_InstanceLocations = {k_LocLODFade, k_LocCustom, k_LocAnimParams};
// Used when neither the draw nor the material supplies a value.
constexpr std::array<glm::vec4, 3> k_InstanceDefaults = {glm::vec4(1.0f, 0, 0, 1), glm::vec4(0.0f, 0, 0, 1),
                                                         glm::vec4(0.0f, -1.0f, 0.0f, 0.0f)};

} // namespace

// Everything that belongs to one EGL context. The GL names in here mean nothing in another
// context, so `MakeCurrent` has to run before they are used.
struct GlesRender::Device
{
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    GLuint framebuffer = 0;
    GLuint colorBuffer = 0;
    GLuint depthBuffer = 0;
    GLuint instanceBuffer = 0;
    // Bytes allocated for `instanceBuffer`; it grows with the largest draw and does not shrink.
    GLsizeiptr instanceCapacity = 0;
    std::array<int, 3> instanceIds{};
    std::unordered_map<std::uint64_t, GlMesh> meshes;
    std::unordered_map<std::uint64_t, GlTexture> textures;
    std::unordered_map<std::uint64_t, Program> programs; // by shader variant
    // A single white texel, bound where a texture handle has no GL object.
    GLuint whiteTexture = 0;

    void MakeCurrent() const
    {
        // GL calls go to whichever context is current on the thread, so a second device may have
        // taken over since the last call. The test avoids a needless switch when nothing changed.
        if (eglGetCurrentContext() != context)
        {
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
        }
    }
};

namespace
{

// Returns the shader, which the caller must delete, or 0 with the compiler's message in `log`.
// `log` is left untouched on success.
GLuint Compile(GLenum stage, const std::string& source, std::string& log)
{
    const GLuint shader = glCreateShader(stage);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE)
    {
        // GL cuts a longer message to fit and ends it with a zero, so the buffer can be read as a
        // C string.
        std::array<char, 2048> buffer{};
        glGetShaderInfoLog(shader, static_cast<GLsizei>(buffer.size()), nullptr, buffer.data());
        log = buffer.data();
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

// Accepts plain identifiers: "FOO_2" passes, while "2FOO", "A-B" and the empty string do not. The
// casts to unsigned char matter because the character tests are undefined for negative values.
bool ValidKeyword(std::string_view keyword) noexcept
{
    if (keyword.empty() || (std::isdigit(static_cast<unsigned char>(keyword[0])) != 0))
    {
        return false;
    }
    return std::all_of(keyword.begin(), keyword.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

} // namespace

// Only tidies the options; the EGL and GL objects are made in `Create`, which can report failure
// by returning null.
GlesRender::GlesRender(const GlesRenderOptions& options)
    : RenderBackend(
          []
          {
              RenderCaps caps;
              caps.drawsPixels = true;
              return caps;
          }()),
      m_Options(options), m_Gl(std::make_unique<Device>())
{
    // Sizes of at least 1 keep the aspect ratio in `Draw` free of a division by zero, and
    // `captureEvery` is the divisor of a modulo in `OnEndFrame`.
    m_Options.width = std::max(m_Options.width, 1);
    m_Options.height = std::max(m_Options.height, 1);
    m_Options.captureEvery = std::max(m_Options.captureEvery, 1);
    SetViewZoom(m_Options.viewZoom);
}

bool GlesRender::Available() noexcept
{
    // Probed once per process and remembered, so a display that turns up later goes unnoticed. The
    // probe makes no context, which means `Create` can still fail after a true result.
    static const bool available = []
    {
        const EGLDisplay display = OpenDisplay();
        if (display == EGL_NO_DISPLAY)
        {
            return false;
        }
        const bool ok = eglBindAPI(EGL_OPENGL_ES_API) == EGL_TRUE;
        // Gives back the use taken by the probe; the display itself stays initialised for the
        // first device.
        CloseDisplay();
        return ok;
    }();
    return available;
}

std::shared_ptr<GlesRender> GlesRender::Create(const GlesRenderOptions& options)
{
    // Owned from the start, so each early return below runs the destructor on whatever has been
    // made so far. The handles are stored in `gl` as soon as they exist for that reason.
    std::shared_ptr<GlesRender> render(new GlesRender(options));
    Device& gl = *render->m_Gl;
    gl.display = OpenDisplay();
    if (gl.display == EGL_NO_DISPLAY)
    {
        LogRenderError("[Render](Gles)no EGL display");
        return nullptr;
    }
    // The surface type is named because EGL otherwise looks for window configurations, which a
    // surfaceless display need not offer.
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE,
                                       EGL_PBUFFER_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE};
    // The tests run left to right and stop at the first failure. The context is assigned inside
    // the condition, so the destructor can still destroy it if making it current is what fails.
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE ||
        eglChooseConfig(gl.display, configAttributes, &config, 1, &configs) != EGL_TRUE || configs < 1 ||
        (gl.context = eglCreateContext(gl.display, config, EGL_NO_CONTEXT, contextAttributes)) ==
            EGL_NO_CONTEXT ||
        eglMakeCurrent(gl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, gl.context) != EGL_TRUE)
    {
        LogRenderError("[Render](Gles)no OpenGL ES 3 context");
        return nullptr; // the destructor releases what was made
    }
    glGenFramebuffers(1, &gl.framebuffer);
    glGenRenderbuffers(1, &gl.colorBuffer);
    glGenRenderbuffers(1, &gl.depthBuffer);
    // Colour and depth storage must have the same size as the viewport, so all of them take the
    // clamped options. `ReadPixels` relies on that size too.
    glBindRenderbuffer(GL_RENDERBUFFER, gl.colorBuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, render->m_Options.width, render->m_Options.height);
    glBindRenderbuffer(GL_RENDERBUFFER, gl.depthBuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, render->m_Options.width,
                          render->m_Options.height);
    glBindFramebuffer(GL_FRAMEBUFFER, gl.framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, gl.colorBuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, gl.depthBuffer);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
    {
        LogRenderError("[Render](Gles)framebuffer incomplete");
        return nullptr;
    }
    glViewport(0, 0, render->m_Options.width, render->m_Options.height);
    glEnable(GL_DEPTH_TEST);
    // Lets a later draw at equal depth replace the earlier one, as happens when the same geometry
    // is drawn twice.
    glDepthFunc(GL_LEQUAL);
    glDisable(GL_CULL_FACE);
    glGenBuffers(1, &gl.instanceBuffer);
    // Looked up once here because interning takes a lock, while `Draw` needs these ids for each
    // call.
    for (std::size_t i = 0; i < k_InstanceNames.size(); ++i)
    {
        gl.instanceIds[i] = ShaderPropertyId(k_InstanceNames[i]);
    }
    const std::array<std::uint8_t, 4> white = {255, 255, 255, 255};
    glGenTextures(1, &gl.whiteTexture);
    glBindTexture(GL_TEXTURE_2D, gl.whiteTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white.data());
    // The default minifying filter expects mips. With one level the texture would be incomplete
    // and sample as black instead of white.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    // The clear colour is context state, so setting it once also serves the clears in
    // `OnBeginFrame`.
    glClearColor(render->m_Options.clearColor.r, render->m_Options.clearColor.g,
                 render->m_Options.clearColor.b, render->m_Options.clearColor.a);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    return render;
}

// Tears down in reverse order: callbacks first, so the loop cannot call into a dying device, then
// GL objects while their context is current, then the context, and the display last.
GlesRender::~GlesRender()
{
    DetachFromFrameLoop();
    Device& gl = *m_Gl;
    // Without a context no GL object was ever made, which is the case after an early failure in
    // `Create`.
    if (gl.context != EGL_NO_CONTEXT)
    {
        gl.MakeCurrent();
        for (auto& [key, mesh] : gl.meshes)
        {
            glDeleteVertexArrays(1, &mesh.vao);
            glDeleteBuffers(1, &mesh.vertices);
            glDeleteBuffers(1, &mesh.indices);
        }
        for (auto& [key, texture] : gl.textures)
        {
            glDeleteTextures(1, &texture.id);
        }
        for (auto& [key, program] : gl.programs)
        {
            // A failed program has id 0, which GL ignores here; the same holds for other objects
            // that were not created.
            glDeleteProgram(program.id);
        }
        glDeleteTextures(1, &gl.whiteTexture);
        glDeleteBuffers(1, &gl.instanceBuffer);
        glDeleteRenderbuffers(1, &gl.colorBuffer);
        glDeleteRenderbuffers(1, &gl.depthBuffer);
        glDeleteFramebuffers(1, &gl.framebuffer);
        // A context that is still current is only marked for destruction, so it is released from
        // the thread first.
        eglMakeCurrent(gl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(gl.display, gl.context);
    }
    // Set only if `OpenDisplay` succeeded, so the user count is lowered once for each time it was
    // raised.
    if (gl.display != EGL_NO_DISPLAY)
    {
        CloseDisplay();
    }
}

// Takes effect at the next frame end. An empty directory turns capturing off.
void GlesRender::SetCapture(std::filesystem::path directory, int every)
{
    m_Options.captureDirectory = std::move(directory);
    m_Options.captureEvery = std::max(every, 1);
}

void GlesRender::SetViewZoom(float zoom) noexcept
{
    // `std::clamp` would let NaN through, since its comparisons are all false, hence the separate
    // test. A zoom of 0.2 becomes 1, 250 becomes 100, and NaN or infinity becomes 1.
    m_Options.viewZoom = std::isfinite(zoom) ? std::clamp(zoom, 1.0f, 100.0f) : 1.0f;
}

void GlesRender::AttachToFrameLoop(const std::shared_ptr<IFrameLoop>& loop)
{
    // Drops earlier callbacks first, so attaching twice does not begin and end each frame twice. A
    // null loop leaves the device detached.
    DetachFromFrameLoop();
    if (!loop)
    {
        return;
    }
    m_FrameLoop = loop;
    // Capturing the shared pointer instead would let the loop's own callback keep the loop alive.
    IFrameLoop* raw = loop.get(); // callbacks run only while the loop lives
    // The frame is opened in the Tasks phase and closed in the Destroy phase, so draws issued
    // between the two land in the same image.
    m_BeginCallback =
        loop->AddFrameCallback(FramePhase::Tasks, [this, raw] { BeginFrame(raw->FrameCount()); });
    m_EndCallback = loop->AddFrameCallback(FramePhase::Destroy, [this] { EndFrame(); });
}

void GlesRender::DetachFromFrameLoop() noexcept
{
    // If the loop is gone, its callbacks went with it and nothing is left to remove. The reset
    // makes a second call harmless.
    if (const std::shared_ptr<IFrameLoop> loop = m_FrameLoop.lock())
    {
        loop->RemoveFrameCallback(m_BeginCallback);
        loop->RemoveFrameCallback(m_EndCallback);
    }
    m_FrameLoop.reset();
}

// Reads the framebuffer into `m_Readback`, whose storage is reused between calls, and returns a
// copy of it. The size is that of the options, four bytes per pixel.
RgbaImage GlesRender::ReadPixels()
{
    m_Gl->MakeCurrent();
    RgbaImage& image = m_Readback;
    image.width = m_Options.width;
    image.height = m_Options.height;
    const std::size_t row = static_cast<std::size_t>(image.width) * 4u;
    image.pixels.resize(row * static_cast<std::size_t>(image.height));
    glBindFramebuffer(GL_FRAMEBUFFER, m_Gl->framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, image.width, image.height, GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
    // GL rows run bottom-up; images top-down.
    std::vector<std::uint8_t> swap(row);
    // Swaps rows from the outside in: with 5 rows, 0 and 4 change places, then 1 and 3, and the
    // middle row stays where it is.
    for (int y = 0; y < image.height / 2; ++y)
    {
        std::uint8_t* a = image.pixels.data() + static_cast<std::size_t>(y) * row;
        std::uint8_t* b = image.pixels.data() + static_cast<std::size_t>(image.height - 1 - y) * row;
        std::memcpy(swap.data(), a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, swap.data(), row);
    }
    return image;
}

bool GlesRender::SavePng(const std::filesystem::path& path)
{
    if (m_Readback.pixels.empty())
    {
        ReadPixels();
    }
    std::string error;
    if (!WritePng(path, m_Readback, error))
    {
        LogRenderError("[Render](Gles)" + error);
        return false;
    }
    return true;
}

void GlesRender::OnBeginFrame(std::uint64_t)
{
    m_Gl->MakeCurrent();
    glBindFramebuffer(GL_FRAMEBUFFER, m_Gl->framebuffer);
    glViewport(0, 0, m_Options.width, m_Options.height);
    // `glClear` obeys the depth mask, so with depth writes off the old depth would survive and
    // hide the new frame.
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void GlesRender::OnEndFrame()
{
    m_Gl->MakeCurrent();
    glFinish(); // the frame is drawn when it ends, as a present would wait for it
    // With `captureEvery` at 10, frames 0, 10 and 20 are saved. An empty directory saves none.
    if (m_Options.captureDirectory.empty() ||
        CurrentFrame() % static_cast<std::uint64_t>(m_Options.captureEvery) != 0)
    {
        return;
    }
    // `SavePng` writes a readback that is already there, so this frame has to be read first or an
    // older image would be saved under its number.
    ReadPixels();
    // Frame 42 becomes "frame_000042.png". Even a 20-digit frame number needs just 31 characters
    // with the closing zero.
    std::array<char, 32> name{};
    std::snprintf(name.data(), name.size(), "frame_%06llu.png",
                  static_cast<unsigned long long>(CurrentFrame()));
    std::error_code ec;
    // The error code is not looked at: if the directory is missing, the write in `SavePng` fails
    // and is logged there.
    std::filesystem::create_directories(m_Options.captureDirectory, ec);
    if (SavePng(m_Options.captureDirectory / name.data()))
    {
        ++m_Device.framesCaptured;
    }
}

// Accepts two forms of upload: raw vertex and index bytes, which go to GL as they are, or separate
// attribute arrays, which are packed into that form first.
void GlesRender::OnMeshCreated(MeshHandle mesh, const MeshUpload& upload)
{
    m_Gl->MakeCurrent();
    GlMesh m;
    m.layout = upload.info->layout;
    m.vertexCount = upload.info->vertexCount;
    // Declared outside the branch because the spans below may view them until `glBufferData` has
    // copied the bytes.
    std::vector<std::byte> vertices;
    std::vector<std::byte> indices;
    std::span<const std::byte> vertexBytes = upload.vertices;
    std::span<const std::byte> indexBytes = upload.indices;
    if (upload.attributes != nullptr)
    {
        vertices = Interleave(*upload.attributes, m.layout);
        // Sub-meshes share one index buffer, end to end in their order. With 6 and 3 indices, the
        // second starts at index 6, which is byte 24.
        for (const SubMeshDesc& sub : upload.attributes->subMeshes)
        {
            const auto* p = reinterpret_cast<const std::byte*>(sub.indices.data());
            indices.insert(indices.end(), p, p + sub.indices.size() * sizeof(std::uint32_t));
        }
        vertexBytes = vertices;
        indexBytes = indices;
    }
    m.indexSize = IndexSize(upload.info->indexFormat);
    m.indexType = upload.info->indexFormat == IndexFormat::UInt16 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
    const GLenum usage = upload.info->usage == BufferUsage::Dynamic ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW;
    glGenVertexArrays(1, &m.vao);
    glGenBuffers(1, &m.vertices);
    glGenBuffers(1, &m.indices);
    // The vertex array must be bound before the index buffer, since it remembers that binding and
    // `Draw` relies on it. The vertex buffer is remembered through the attribute pointers instead.
    glBindVertexArray(m.vao);
    glBindBuffer(GL_ARRAY_BUFFER, m.vertices);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertexBytes.size()), vertexBytes.data(), usage);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m.indices);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indexBytes.size()), indexBytes.data(),
                 usage);
    SetVertexPointers(m.layout);
    // Unbinding keeps later index buffer bindings from altering this mesh.
    glBindVertexArray(0);
    m_Gl->meshes[Key(mesh)] = m;
}

void GlesRender::OnMeshAttributeSet(MeshHandle mesh, VertexAttribute, std::span<const glm::vec4>)
{
    // Attribute-form meshes are rebuilt from their CPU copy (a mesh without one cannot be edited).
    auto it = m_Gl->meshes.find(Key(mesh));
    const MeshData* data = GetMesh(mesh);
    const MeshInfo* info = GetMeshInfo(mesh);
    // Leaves the GL buffers as they are when the mesh is unknown here or has no CPU copy to
    // rebuild from.
    if (it == m_Gl->meshes.end() || data == nullptr || info == nullptr)
    {
        return;
    }
    m_Gl->MakeCurrent();
    GlMesh& m = it->second;
    // Offsets and stride follow from the layout, so it is fetched again, and the buffer and the
    // pointers are both redone to match it.
    m.layout = info->layout;
    const std::vector<std::byte> vertices = Interleave(data->desc, m.layout);
    glBindVertexArray(m.vao);
    glBindBuffer(GL_ARRAY_BUFFER, m.vertices);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size()), vertices.data(), GL_STATIC_DRAW);
    SetVertexPointers(m.layout);
    glBindVertexArray(0);
}

void GlesRender::OnMeshBufferUpdated(MeshHandle mesh, bool indices, int first,
                                     std::span<const std::byte> data)
{
    auto it = m_Gl->meshes.find(Key(mesh));
    if (it == m_Gl->meshes.end())
    {
        return;
    }
    m_Gl->MakeCurrent();
    const GlMesh& m = it->second;
    const GLenum target = indices ? GL_ELEMENT_ARRAY_BUFFER : GL_ARRAY_BUFFER;
    // `first` counts indices or vertices, not bytes: index 10 with 2-byte indices starts at byte
    // 20, and vertex 10 with a stride of 32 at byte 320.
    const GLintptr offset = static_cast<GLintptr>(first) * (indices ? m.indexSize : m.layout.Stride());
    // Binding an index buffer changes whichever vertex array is bound, so without this another
    // mesh could end up with the wrong indices.
    glBindVertexArray(0);
    glBindBuffer(target, indices ? m.indices : m.vertices);
    glBufferSubData(target, offset, static_cast<GLsizeiptr>(data.size()), data.data());
}

void GlesRender::OnMeshDestroyed(MeshHandle mesh)
{
    auto it = m_Gl->meshes.find(Key(mesh));
    // A mesh without GL objects is ignored, so a second call for the same handle does nothing.
    if (it == m_Gl->meshes.end())
    {
        return;
    }
    m_Gl->MakeCurrent();
    glDeleteVertexArrays(1, &it->second.vao);
    glDeleteBuffers(1, &it->second.vertices);
    glDeleteBuffers(1, &it->second.indices);
    m_Gl->meshes.erase(it);
}

void GlesRender::OnTextureCreated(TextureHandle texture, const TextureInfo& info,
                                  std::span<const std::byte> pixels)
{
    m_Gl->MakeCurrent();
    GlTexture t;
    GLenum internal = GL_RGBA8;
    GLenum format = GL_RGBA;
    GLenum type = GL_UNSIGNED_BYTE;
    switch (info.format)
    {
    case TextureFormat::R8:
        internal = GL_R8;
        format = GL_RED;
        break;
    case TextureFormat::RGBA32:
        // The sRGB format makes GL convert colours to linear when they are sampled; data marked
        // linear has to skip that conversion.
        internal = info.linear ? GL_RGBA8 : GL_SRGB8_ALPHA8;
        break;
    case TextureFormat::RGBAHalf:
        internal = GL_RGBA16F;
        type = GL_HALF_FLOAT;
        break;
    case TextureFormat::RGBAFloat:
        internal = GL_RGBA32F;
        type = GL_FLOAT;
        t.filterable = false; // not filterable in OpenGL ES 3.0
        break;
    }
    glGenTextures(1, &t.id);
    glBindTexture(GL_TEXTURE_2D, t.id);
    // Rows arrive without padding. An R8 image 3 pixels wide has 3-byte rows, and the default
    // alignment of 4 would skip a byte after each one.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), info.width, info.height, 0, format, type,
                 pixels.data());
    // Only level 0 is uploaded and GL derives the rest from it. This has to happen before a
    // mipmapping filter can work, and GL rejects it for formats that cannot be filtered.
    if (info.mipCount > 1 && t.filterable)
    {
        glGenerateMipmap(GL_TEXTURE_2D);
    }
    ApplySampling(t, info);
    m_Gl->textures[Key(texture)] = t;
}

void GlesRender::OnTextureSamplingChanged(TextureHandle texture, const TextureInfo& info)
{
    auto it = m_Gl->textures.find(Key(texture));
    if (it != m_Gl->textures.end())
    {
        m_Gl->MakeCurrent();
        // Touches only the sampling parameters; the texels and mips stay as uploaded.
        ApplySampling(it->second, info);
    }
}

void GlesRender::OnTextureDestroyed(TextureHandle texture)
{
    auto it = m_Gl->textures.find(Key(texture));
    if (it != m_Gl->textures.end())
    {
        m_Gl->MakeCurrent();
        glDeleteTextures(1, &it->second.id);
        m_Gl->textures.erase(it);
    }
}

void GlesRender::OnDrawInstanced(const DrawInstancedCall& call, const StoredMaterial& material)
{
    Draw(call.mesh, call.subMeshIndex, material, call.matrices, call.count, call.properties,
         call.instanceStreams, call.camera);
}

void GlesRender::OnDrawMesh(const DrawMeshCall& call, const StoredMaterial& material)
{
    // A single draw goes through the instanced path as one instance, with a span over the call's
    // own matrix and no instance streams.
    Draw(call.mesh, call.subMeshIndex, material, std::span<const glm::mat4>(&call.matrix, 1), 1,
         call.properties, {}, call.camera);
}

namespace
{

// Returns the cached program of a variant and compiles it on first use, so the first draw with a
// variant costs more. The reference stays good while other variants are added, because an
// unordered map does not move its elements.
Program& ProgramFor(GlesRender::Device& gl, const RenderStore& store, ShaderVariantHandle variant,
                    GlesDeviceStats& stats)
{
    // The entry goes in before compiling, so a variant that fails is tried, counted and logged
    // once and later found with `failed` set.
    auto [it, added] = gl.programs.try_emplace(Key(variant));
    Program& program = it->second;
    if (!added)
    {
        return program;
    }
    const BuiltInShader shader = BuiltInFor(store.ShaderName(store.VariantShader(variant)));
    std::vector<std::string_view> keywords;
    for (const std::string& keyword : store.VariantKeywords(variant))
    {
        // Keywords that are not plain identifiers are left out, so one odd name does not cost the
        // whole variant.
        if (ValidKeyword(keyword))
        {
            keywords.push_back(keyword);
        }
    }
    std::string log;
    const GLuint vs = Compile(GL_VERTEX_SHADER, VertexSource(shader, keywords), log);
    // Skipped when the vertex stage failed, which keeps that stage's message in `log`.
    const GLuint fs = vs != 0 ? Compile(GL_FRAGMENT_SHADER, FragmentSource(shader, keywords), log) : 0;
    if (vs != 0 && fs != 0)
    {
        program.id = glCreateProgram();
        glAttachShader(program.id, vs);
        glAttachShader(program.id, fs);
        glLinkProgram(program.id);
        GLint ok = GL_FALSE;
        glGetProgramiv(program.id, GL_LINK_STATUS, &ok);
        if (ok != GL_TRUE)
        {
            std::array<char, 2048> buffer{};
            glGetProgramInfoLog(program.id, static_cast<GLsizei>(buffer.size()), nullptr, buffer.data());
            log = buffer.data();
            glDeleteProgram(program.id);
            program.id = 0;
        }
    }
    // Linked shaders live on until their program is deleted, so they can be let go here on both
    // paths. Deleting 0 is ignored.
    glDeleteShader(vs);
    glDeleteShader(fs);
    if (program.id == 0)
    {
        program.failed = true;
        ++stats.programFailures;
        LogRenderError("[Render](Gles)program failed, shader:[" +
                       std::string(store.ShaderName(store.VariantShader(variant))) + "] " + log);
        return program;
    }
    ++stats.programsCompiled;
    // Locations exist only after linking, and either may be -1 when the shader does not use the
    // uniform.
    program.viewProjection = glGetUniformLocation(program.id, "keldra_ViewProjection");
    program.color = glGetUniformLocation(program.id, "_Color");
    GLint count = 0;
    glGetProgramiv(program.id, GL_ACTIVE_UNIFORMS, &count);
    for (GLint i = 0; i < count; ++i)
    {
        std::array<char, 128> name{};
        Uniform u;
        glGetActiveUniform(program.id, static_cast<GLuint>(i), static_cast<GLsizei>(name.size()), nullptr,
                           &u.size, &u.type, name.data());
        std::string_view n(name.data());
        // GL reports an array as "name[0]" while materials and blocks use the bare name, so the
        // suffix is cut before the id is made.
        if (const std::size_t bracket = n.find('['); bracket != std::string_view::npos)
        {
            n = n.substr(0, bracket);
        }
        u.location = glGetUniformLocation(program.id, std::string(n).c_str());
        // The view-projection is kept out of the map so that a property of that name cannot
        // replace the camera's matrix. "_Color" stays in, which lets a material override the
        // colour `Draw` sets first.
        if (u.location >= 0 && n != "keldra_ViewProjection")
        {
            program.uniforms[ShaderPropertyId(n)] = u;
        }
    }
    return program;
}

// Hashes the name's bytes with wrapping 32-bit arithmetic, so a name keeps its colour from run to
// run. There are eight colours, so two names can share one. An empty name gives 2166136261 % 8 =
// 5, the sixth entry.
glm::vec4 NameColour(std::string_view name) noexcept
{
    static constexpr std::array<glm::vec4, 8> k_Palette = {{{0.45f, 0.75f, 0.35f, 1},
                                                            {0.25f, 0.55f, 0.25f, 1},
                                                            {0.85f, 0.55f, 0.25f, 1},
                                                            {0.75f, 0.35f, 0.30f, 1},
                                                            {0.35f, 0.50f, 0.85f, 1},
                                                            {0.80f, 0.75f, 0.35f, 1},
                                                            {0.60f, 0.40f, 0.75f, 1},
                                                            {0.55f, 0.55f, 0.55f, 1}}};
    std::uint32_t h = 2166136261u;
    for (const char c : name)
    {
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    return k_Palette[h % k_Palette.size()];
}

// Sets one uniform from floats or vectors; the uniform's own type decides the call.
void SetUniform(const Uniform& u, std::span<const float> floats, std::span<const glm::vec4> vectors)
{
    // Caps the count at the uniform's array size. GL rejects a count above 1 for a plain uniform,
    // so 100 floats aimed at one of size 1 send just the first.
    const auto n = [&](std::size_t have)
    { return static_cast<GLsizei>(std::min<std::size_t>(have, u.size)); };
    switch (u.type)
    {
    case GL_FLOAT:
        if (!floats.empty())
        {
            glUniform1fv(u.location, n(floats.size()), floats.data());
        }
        else if (!vectors.empty())
        {
            // A vector given to a float uniform supplies its x.
            glUniform1f(u.location, vectors[0].x);
        }
        break;
    case GL_INT:
    case GL_BOOL:
        if (!floats.empty())
        {
            // Integers arrive as floats and are cut toward zero, so 2.9 becomes 2.
            glUniform1i(u.location, static_cast<GLint>(floats[0]));
        }
        break;
    case GL_FLOAT_VEC4:
        if (!vectors.empty())
        {
            glUniform4fv(u.location, n(vectors.size()), glm::value_ptr(vectors[0]));
        }
        else if (!floats.empty())
        {
            // A single float fills all four components.
            glUniform4f(u.location, floats[0], floats[0], floats[0], floats[0]);
        }
        break;
    // Other types, such as matrices and samplers, are left unchanged; textures go through
    // `bindTexture` in `Draw`.
    default:
        break;
    }
}

} // namespace

// Issues one instanced draw of one sub-mesh. `matrices` must hold at least `count` entries and
// `subMeshIndex` must be in range, as neither is checked here. An unknown mesh, a failed program
// or an empty index range draws nothing and logs nothing.
void GlesRender::Draw(MeshHandle meshHandle, int subMeshIndex, const StoredMaterial& material,
                      std::span<const glm::mat4> matrices, int count, const PropertyBlock* block,
                      std::span<const InstanceStream> streams, const Camera* camera)
{
    Device& gl = *m_Gl;
    const auto meshIt = gl.meshes.find(Key(meshHandle));
    const MeshInfo* info = GetMeshInfo(meshHandle);
    if (meshIt == gl.meshes.end() || info == nullptr)
    {
        return;
    }
    gl.MakeCurrent();
    Program& program = ProgramFor(gl, Store(), Variant(material), m_Device);
    if (program.failed)
    {
        return;
    }
    const GlMesh& mesh = meshIt->second;
    const SubMeshRange& range = info->subMeshes[static_cast<std::size_t>(subMeshIndex)];
    if (range.indexCount <= 0)
    {
        return;
    }
    glUseProgram(program.id);

    // Stays the identity when there is neither a given nor a main camera, so world positions are
    // then used as clip positions.
    glm::mat4 viewProjection(1.0f);
    if (camera == nullptr)
    {
        camera = MainCamera();
    }
    if (camera != nullptr)
    {
        const float aspect = static_cast<float>(m_Options.width) / static_cast<float>(m_Options.height);
        // Divides the tangent of the half angle, not the angle, so that sizes on screen scale
        // exactly. At 60 degrees and zoom 2, tan 30 = 0.577 is halved to 0.289, which gives about
        // 32.2 degrees.
        const float fieldOfView =
            2.0f * std::atan(std::tan(glm::radians(camera->fieldOfView) * 0.5f) / m_Options.viewZoom);
        // The NO variant maps depth to -1..1, the clip range OpenGL ES expects.
        viewProjection =
            glm::perspectiveLH_NO(fieldOfView, aspect, camera->nearClipPlane, camera->farClipPlane) *
            camera->ViewMatrix();
    }
    glUniformMatrix4fv(program.viewProjection, 1, GL_FALSE, glm::value_ptr(viewProjection));
    if (program.color >= 0)
    {
        // A value left by the last material is no default: a material without "_Color" draws in a
        // colour of its own, picked from its name, so that distinct materials can be told apart.
        const glm::vec4 colour = NameColour(material.name);
        glUniform4fv(program.color, 1, glm::value_ptr(colour));
    }

    // Uniforms: the material's values, then the block's on top. Textures take units in order.
    GLint unit = 0;
    const auto bindTexture = [&](const Uniform& u, TextureHandle texture)
    {
        // Units 0 to 15 are handed out; a sampler beyond that is skipped, as is a uniform that is
        // not a 2D sampler.
        if (u.type != GL_SAMPLER_2D || unit >= 16)
        {
            return;
        }
        const auto t = gl.textures.find(Key(texture));
        glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, t != gl.textures.end() ? t->second.id : gl.whiteTexture);
        glUniform1i(u.location, unit);
        ++unit;
    };
    for (const auto& [id, property] : material.properties)
    {
        const auto u = program.uniforms.find(id);
        // A material may hold properties its shader variant does not use; these are passed over.
        if (u == program.uniforms.end())
        {
            continue;
        }
        switch (property.kind)
        {
        case MaterialPropertyKind::Float:
        case MaterialPropertyKind::Int:
            // Both kinds keep their number in x, and `SetUniform` converts it to the uniform's own
            // type.
            SetUniform(u->second, std::span<const float>(&property.value.x, 1), {});
            break;
        case MaterialPropertyKind::Vector:
            SetUniform(u->second, {}, std::span<const glm::vec4>(&property.value, 1));
            break;
        case MaterialPropertyKind::Texture:
            bindTexture(u->second, property.texture);
            break;
        }
    }
    // Runs after the material so that its values win. A texture override takes a new unit: if the
    // material used unit 0 for a sampler, the block may bind unit 1 and the sampler is pointed
    // there.
    if (block != nullptr)
    {
        block->ForEach(
            [&](int id, PropertyBlock::Kind kind, std::span<const float> floats,
                std::span<const glm::vec4> vectors, TextureHandle texture)
            {
                const auto u = program.uniforms.find(id);
                if (u == program.uniforms.end())
                {
                    return;
                }
                if (kind == PropertyBlock::Kind::Texture)
                {
                    bindTexture(u->second, texture);
                }
                else
                {
                    SetUniform(u->second, floats, vectors);
                }
            });
    }

    // Per-instance data: matrices, then each instance attribute's source, in one orphaned buffer.
    glBindVertexArray(mesh.vao);
    glBindBuffer(GL_ARRAY_BUFFER, gl.instanceBuffer);
    const auto matrixBytes = static_cast<GLsizeiptr>(count) * static_cast<GLsizeiptr>(sizeof(glm::mat4));
    // Reserves the worst case of three vec4 attributes per instance. For 100 instances that is
    // 6400 + 4800 = 11200 bytes, so the minimum of 65536 applies.
    const GLsizeiptr needed = matrixBytes + static_cast<GLsizeiptr>(count) * 16 * 3;
    if (needed > gl.instanceCapacity)
    {
        gl.instanceCapacity = std::max(needed, static_cast<GLsizeiptr>(64 * 1024));
    }
    // Passing null asks for fresh storage, so the driver need not wait for an earlier draw that
    // still reads the old contents.
    glBufferData(GL_ARRAY_BUFFER, gl.instanceCapacity, nullptr, GL_STREAM_DRAW);
    glBufferSubData(GL_ARRAY_BUFFER, 0, matrixBytes, matrices.data());
    // A matrix attribute takes four locations, one per column, at byte offsets 0, 16, 32 and 48.
    // The divisor of 1 moves on per instance, not per vertex.
    for (GLuint c = 0; c < 4; ++c)
    {
        const GLuint loc = k_LocWorld + c;
        glEnableVertexAttribArray(loc);
        glVertexAttribPointer(
            loc, 4, GL_FLOAT, GL_FALSE, sizeof(glm::mat4),
            reinterpret_cast<const void*>(static_cast<std::uintptr_t>(c * sizeof(glm::vec4))));
        glVertexAttribDivisor(loc, 1);
    }
    GLsizeiptr offset = matrixBytes;
    for (std::size_t i = 0; i < k_InstanceNames.size(); ++i)
    {
        const int id = gl.instanceIds[i];
        const GLuint loc = k_InstanceLocations[i];
        const InstanceStream* stream = nullptr;
        for (const InstanceStream& s : streams)
        {
            // The search does not stop at a match, so the last stream with this id counts.
            if (s.propertyId == id)
            {
                stream = &s;
            }
        }
        const void* data = nullptr;
        GLint components = 1;
        // A stream comes first, then a block array with at least one entry per instance, floats
        // before vectors. For 10 instances, 10 floats are spread one to each, while an array of 4
        // falls through and its first entry serves them all. A single instance takes that constant
        // path too.
        if (stream != nullptr)
        {
            data = stream->data;
            components = stream->type == StreamElement::Float ? 1 : 4;
        }
        else if (block != nullptr && block->GetFloats(id).size() >= static_cast<std::size_t>(count) &&
                 count > 1)
        {
            data = block->GetFloats(id).data();
        }
        else if (block != nullptr && block->GetVectors(id).size() >= static_cast<std::size_t>(count) &&
                 count > 1)
        {
            data = block->GetVectors(id).data();
            components = 4;
        }
        if (data != nullptr)
        {
            const GLsizeiptr bytes = static_cast<GLsizeiptr>(count) * components * 4;
            glBufferSubData(GL_ARRAY_BUFFER, offset, bytes, data);
            glEnableVertexAttribArray(loc);
            glVertexAttribPointer(loc, components, GL_FLOAT, GL_FALSE, 0,
                                  reinterpret_cast<const void*>(static_cast<std::uintptr_t>(offset)));
            glVertexAttribDivisor(loc, 1);
            // Attributes are packed one after another by their real size: 100 floats advance the
            // offset by 400 bytes, 100 vectors by 1600.
            offset += bytes;
            continue;
        }
        // One value for every instance: the block's, else the material's, else the default.
        glm::vec4 value = k_InstanceDefaults[i];
        const auto material1 = material.properties.find(id);
        if (block != nullptr && !block->GetFloats(id).empty())
        {
            // Only x is replaced, so the other components keep the attribute's default.
            value.x = block->GetFloats(id)[0];
        }
        else if (block != nullptr && !block->GetVectors(id).empty())
        {
            value = block->GetVectors(id)[0];
        }
        else if (material1 != material.properties.end())
        {
            value = material1->second.kind == MaterialPropertyKind::Vector
                        ? material1->second.value
                        : glm::vec4(material1->second.value.x, 0, 0, 1);
        }
        // The vertex array remembers an array enabled by an earlier draw, and the constant is read
        // only while it is disabled. The constant is context state shared by all meshes, so it is
        // set for each draw.
        glDisableVertexAttribArray(loc);
        glVertexAttrib4fv(loc, glm::value_ptr(value));
    }
    // Attributes a mesh lacks read their constant value: white vertex colour, zero normal.
    if (mesh.layout.Find(VertexAttribute::Color) == nullptr)
    {
        glVertexAttrib4f(k_LocColor, 1.0f, 1.0f, 1.0f, 1.0f);
    }
    if (mesh.layout.Find(VertexAttribute::Normal) == nullptr)
    {
        glVertexAttrib4f(k_LocNormal, 0.0f, 0.0f, 0.0f, 1.0f);
    }
    if (mesh.layout.Find(VertexAttribute::UV1) == nullptr)
    {
        glVertexAttrib4f(k_LocUV0 + 1, 0.0f, 0.0f, 0.0f, 0.0f);
    }
    // The last indirect argument is a byte offset into the mesh's index buffer: index 300 with
    // 2-byte indices gives 600.
    glDrawElementsInstanced(GL_TRIANGLES, range.indexCount, mesh.indexType,
                            reinterpret_cast<const void*>(static_cast<std::uintptr_t>(range.firstIndex) *
                                                          static_cast<std::uintptr_t>(mesh.indexSize)),
                            count);
    glBindVertexArray(0);
}

// Returns null and leaves the host unchanged when no device can be made, so the caller can fall
// back to another one. A host without a frame loop still gets the device, but `BeginFrame` and
// `EndFrame` are then not called by a loop.
std::shared_ptr<GlesRender> InstallGlesRender(Host& host, const GlesRenderOptions& options)
{
    std::shared_ptr<GlesRender> render = GlesRender::Create(options);
    if (!render)
    {
        return nullptr;
    }
    render->AttachToFrameLoop(host.Share<IFrameLoop>());
    host.Set<IRender>(render);
    return render;
}

} // namespace Keldra::Platform::Render
