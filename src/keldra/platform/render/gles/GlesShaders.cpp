/*
 * Assembles the GLSL text of the built-in shaders by joining fixed chunks behind a generated
 * header. A caller maps a material's shader name to a variant with `BuiltInFor`, then passes that
 * variant and one keyword list to both `VertexSource` and `FragmentSource`. The two stages meet
 * through the `v_` variables, so the vertex chunk's outputs and the fragment chunk's inputs have
 * to change together. Keywords reach the chunks as `#define`s and switch code in or out when the
 * shader is compiled.
 */
#include "keldra/platform/render/gles/GlesShaders.h"

namespace Keldra::Platform::Render::Gles
{
namespace
{

// The literal locations have to agree with `AttributeLocation`, because GLSL cannot see that enum.
// A `mat4` fills one slot per column, so the world matrix arrives as four vectors at 7 to 10.
constexpr std::string_view k_VertexCommon = R"(
layout(location = 0) in vec3 a_Position;
layout(location = 1) in vec3 a_Normal;
layout(location = 2) in vec4 a_Color;
layout(location = 4) in vec4 a_UV1;
layout(location = 7) in vec4 i_World0;
layout(location = 8) in vec4 i_World1;
layout(location = 9) in vec4 i_World2;
layout(location = 10) in vec4 i_World3;
layout(location = 11) in float _LODFadeValue;
layout(location = 12) in float _CustomValue;
layout(location = 13) in vec4 _AnimParams;

uniform mat4 keldra_ViewProjection;

out vec3 v_WorldPos;
out vec3 v_Normal;
out vec4 v_Color;
out float v_Fade;
out float v_Custom;
out float v_Height;
)";

// Each frame owns a block of texels, and blocks run left to right, then down. With a texture 16
// wide and blocks of 8 by 2, frame 3, bone 1 gives blockRow 1, x = 8 * (3 - 2) + 4 = 12 and y = 2.
// The `max` calls keep the divisors above zero while the size uniforms are still 0. `mat4` takes
// columns but the texels hold rows, hence the transpose. Adding 0.5 before the `ivec4` cast rounds
// bone indices that arrive slightly low.
constexpr std::string_view k_SkinCommon = R"(
uniform highp sampler2D _boneTexture;
uniform int _boneTextureWidth;
uniform int _boneTextureHeight;
uniform int _boneTextureBlockWidth;
uniform int _boneTextureBlockHeight;

// Rows 0..2 of bone `bone`'s matrix in global frame `frame` (row 3 is 0 0 0 1).
mat4 BoneMatrix(int frame, int bone)
{
    int blockWidth = max(_boneTextureBlockWidth, 4);
    int blocksPerRow = max(_boneTextureWidth / blockWidth, 1);
    int bonesPerRow = blockWidth / 4;
    int blockRow = frame / blocksPerRow;
    int x = blockWidth * (frame - blockRow * blocksPerRow) + 4 * (bone % bonesPerRow);
    int y = blockRow * _boneTextureBlockHeight + bone / bonesPerRow;
    vec4 r0 = texelFetch(_boneTexture, ivec2(x, y), 0);
    vec4 r1 = texelFetch(_boneTexture, ivec2(x + 1, y), 0);
    vec4 r2 = texelFetch(_boneTexture, ivec2(x + 2, y), 0);
    return transpose(mat4(r0, r1, r2, vec4(0.0, 0.0, 0.0, 1.0)));
}

mat4 SkinMatrix(int frame)
{
    ivec4 bones = ivec4(a_UV1 + 0.5);
    // Negative weights mark unused slots: a rigid attachment carries (1, -0.1, -0.1, -0.1).
    vec4 w = max(a_Color, vec4(0.0));
    return BoneMatrix(frame, bones.x) * w.x + BoneMatrix(frame, bones.y) * w.y +
           BoneMatrix(frame, bones.z) * w.z + BoneMatrix(frame, bones.w) * w.w;
}
)";

// `_AnimParams` holds the current frame, the previous frame (negative for no blend) and the blend
// weight. With (12, 40, 0.25) the skin is three quarters frame 40 and one quarter frame 12.
// Skinned meshes output white because their `a_Color` carries bone weights, not a colour.
// `v_Height` is taken before skinning, so the shading that uses it does not shift with the
// animation.
constexpr std::string_view k_VertexMain = R"(
void main()
{
    mat4 world = mat4(i_World0, i_World1, i_World2, i_World3);
    vec4 local = vec4(a_Position, 1.0);
    vec3 normal = a_Normal;
#ifdef KELDRA_SKINNED
    mat4 skin = SkinMatrix(int(_AnimParams.x + 0.5));
    if (_AnimParams.y >= 0.0)
    {
        mat4 previous = SkinMatrix(int(_AnimParams.y + 0.5));
        skin = previous + (skin - previous) * clamp(_AnimParams.z, 0.0, 1.0);
    }
    local = skin * local;
    normal = mat3(skin) * normal;
    v_Color = vec4(1.0);
#else
    v_Color = a_Color;
#endif
    vec4 worldPos = world * local;
    v_WorldPos = worldPos.xyz;
    v_Normal = mat3(world) * normal;
    v_Fade = _LODFadeValue;
    v_Custom = _CustomValue;
    v_Height = a_Position.y;
    gl_Position = keldra_ViewProjection * worldPos;
}
)";

// A fade of 0.5 passes the thresholds 0.5/16 to 7.5/16, which keeps 8 of every 16 pixels. The half
// step puts all thresholds strictly between 0 and 1, so both ends of the fade are exact. Without
// the `LOD_FADE_CROSSFADE` keyword the function is empty.
constexpr std::string_view k_FragmentCommon = R"(
precision highp float;
in vec3 v_WorldPos;
in vec3 v_Normal;
in vec4 v_Color;
in float v_Fade;
in float v_Custom;
in float v_Height;

uniform vec4 _Color;

layout(location = 0) out vec4 o_Color;

// Screen-space dithered cross-fade: a 4x4 ordered pattern of thresholds (i + 0.5) / 16 keeps the
// pixels below the fade value, so 1 shows everything and 0 nothing.
void CrossFade()
{
#ifdef LOD_FADE_CROSSFADE
    const float pattern[16] = float[16](0.0, 8.0, 2.0, 10.0, 12.0, 4.0, 14.0, 6.0,
                                        3.0, 11.0, 1.0, 9.0, 15.0, 7.0, 13.0, 5.0);
    ivec2 p = ivec2(gl_FragCoord.xy) & 3;
    float threshold = (pattern[p.y * 4 + p.x] + 0.5) / 16.0;
    if (v_Fade <= threshold)
    {
        discard;
    }
#endif
}
)";

// A near-zero normal is replaced by the face normal from screen-space derivatives, since
// normalizing it would be undefined. `abs` lights both sides alike, so the sign of that face
// normal does not matter. Brightness runs from 0.3 to 1.0, and the base colour darkens towards the
// mesh's foot: height 0.5 gives a factor of 0.85.
constexpr std::string_view k_LitFragment = R"(
void main()
{
    CrossFade();
    vec3 n = v_Normal;
    if (dot(n, n) < 1e-8)
    {
        n = cross(dFdx(v_WorldPos), dFdy(v_WorldPos));
    }
    n = normalize(n);
    vec3 light = normalize(vec3(0.4, 0.8, -0.45));
    float diffuse = abs(dot(n, light));
    vec3 base = _Color.rgb * v_Color.rgb * mix(0.7, 1.0, clamp(v_Height, 0.0, 1.0));
    o_Color = vec4(base * (0.3 + 0.7 * diffuse), _Color.a * v_Color.a);
}
)";

constexpr std::string_view k_UnlitFragment = R"(
void main()
{
    CrossFade();
    vec4 c = _Color * v_Color;
    o_Color = vec4(c.rgb + vec3(v_Custom), c.a);
}
)";

std::string Header(const std::vector<std::string_view>& keywords, bool skinned)
{
    // `#version` has to open the source, so this text goes before every chunk; the chunks
    // themselves start with a line break.
    std::string s = "#version 300 es\nprecision highp float;\nprecision highp int;\n";
    for (std::string_view keyword : keywords)
    {
        s += "#define ";
        s += keyword;
        s += " 1\n";
    }
    if (skinned)
    {
        s += "#define KELDRA_SKINNED 1\n";
    }
    return s;
}

} // namespace

// The match is a case-sensitive substring search and the order decides ties: a name holding both
// "Crowd" and "Unlit" is unlit and therefore not skinned.
BuiltInShader BuiltInFor(std::string_view shaderName) noexcept
{
    if (shaderName.find("Unlit") != std::string_view::npos)
    {
        return BuiltInShader::Unlit;
    }
    if (shaderName.find("Skinned") != std::string_view::npos ||
        shaderName.find("Crowd") != std::string_view::npos ||
        shaderName.find("AnimationInstancing") != std::string_view::npos)
    {
        return BuiltInShader::LitSkinned;
    }
    return BuiltInShader::Lit;
}

std::string VertexSource(BuiltInShader shader, const std::vector<std::string_view>& keywords)
{
    const bool skinned = shader == BuiltInShader::LitSkinned;
    std::string s = Header(keywords, skinned);
    s += k_VertexCommon;
    // The skinning chunk reads `a_UV1` and `a_Color` and is called from `main`, so it has to sit
    // between the other two.
    if (skinned)
    {
        s += k_SkinCommon;
    }
    s += k_VertexMain;
    return s;
}

std::string FragmentSource(BuiltInShader shader, const std::vector<std::string_view>& keywords)
{
    // No fragment chunk tests `KELDRA_SKINNED`, so skinned and rigid lit variants share the same
    // fragment text.
    std::string s = Header(keywords, false);
    s += k_FragmentCommon;
    s += shader == BuiltInShader::Unlit ? k_UnlitFragment : k_LitFragment;
    return s;
}

} // namespace Keldra::Platform::Render::Gles
