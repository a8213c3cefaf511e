#pragma once
/// @file AnimBake.h
/// @brief Bakes a crowd character prototype (bone textures, clips, extra bones, bone tracks) from
/// a JSON description: the library half of keldra-animbake, also linked by build steps that bake
/// content (the demo's characters).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace Keldra::Tools
{

/// The description is invalid (the message says what and where).
class AnimBakeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The two files of one prototype, as bytes.
struct BakedPrototype
{
    std::string name;
    /// "ani_tex_" + name: clips, extra bones, bone textures.
    std::vector<std::uint8_t> animationFile;
    /// "ani_bone_" + name: key 0 with the first clip's frames of the tracked bones.
    std::vector<std::uint8_t> boneTrackFile;
};

/// Bakes the prototype `spec` describes (the fields keldra-animbake --help lists). The baked
/// animation file is read back through the runtime's reader before it is returned. Throws
/// `AnimBakeError` for an invalid description and `BakedFormatError` when the result would not
/// read back.
BakedPrototype BakePrototype(const nlohmann::json& spec);

/// Writes both files into `directory` (created when missing) through a temporary file and a
/// rename each; returns an empty string or the problem.
std::string WriteBakedPrototype(const BakedPrototype& baked, const std::string& directory);

} // namespace Keldra::Tools
