#pragma once
/// @file GlesShaders.h
/// @brief The built-in GLSL ES 3.00 shaders of the OpenGL ES backend and their attribute slots.

#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Platform::Render::Gles
{

/// Vertex attribute locations shared by every built-in shader: the mesh's attributes at their
/// `VertexAttribute` value, then the per-instance ones.
enum AttributeLocation : unsigned
{
    k_LocPosition = 0,
    k_LocNormal = 1,
    k_LocColor = 2,
    k_LocUV0 = 3,   ///< UV1..UV3 follow
    k_LocWorld = 7, ///< four columns: 7..10
    k_LocLODFade = 11,
    k_LocCustom = 12,
    k_LocAnimParams = 13,
    k_LocCount = 14,
};

enum class BuiltInShader
{
    Lit,        ///< lit instanced: one directional light, vertex colour × "_Color"
    LitSkinned, ///< lit with bone-texture skinning of the crowd
    Unlit,      ///< "_Color" × vertex colour, plus the per-instance "_CustomValue"
};

/// The built-in shader for a shader name: "Unlit", "LitSkinned" (and names containing "Skinned",
/// "Crowd" or "AnimationInstancing", the crowd's shader), everything else draws lit.
BuiltInShader BuiltInFor(std::string_view shaderName) noexcept;

/// Vertex and fragment sources of `shader` with one `#define` per keyword.
std::string VertexSource(BuiltInShader shader, const std::vector<std::string_view>& keywords);
std::string FragmentSource(BuiltInShader shader, const std::vector<std::string_view>& keywords);

} // namespace Keldra::Platform::Render::Gles
