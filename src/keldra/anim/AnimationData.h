#pragma once
/// @file AnimationData.h
/// @brief Baked clip records, extra bones and bone tracks of the crowd animation.

#include <cstddef>
#include <cstdint>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace Keldra::ObjectSystem
{

/// How a clip plays past its end (stored as int32 in the baked file).
enum class WrapMode : std::int32_t
{
    Default = 0, ///< as Once
    Once = 1,
    Loop = 2,
    PingPong = 4,
    ClampForever = 8,
};

/// A clip event (this system's record, in its field order; the file order differs).
struct AnimationEvent
{
    std::string function;
    std::int32_t intParameter = 0;
    float floatParameter = 0.0f;
    std::string stringParameter;
    std::string objectParameter;
    float time = 0.0f; ///< seconds from the clip's start
};

/// One baked clip.
struct AnimationInfo
{
    std::string animationName;
    std::int32_t animationNameHash = 0;
    std::int32_t totalFrame = 0;
    std::int32_t fps = 0;
    std::int32_t animationIndex = 0; ///< global frame of the clip's first frame
    std::int32_t textureIndex = 0;   ///< slot in the prototype's bone texture array
    bool rootMotion = false;
    WrapMode wrapMode = WrapMode::Default;
    std::vector<glm::vec3> velocity;        ///< per frame, only with root motion
    std::vector<glm::vec3> angularVelocity; ///< per frame, degrees per second
    std::vector<AnimationEvent> eventList;  ///< file order
};

/// Orders clips by name hash, ascending as signed 32-bit values.
struct ComparerHash
{
    bool operator()(const AnimationInfo& a, const AnimationInfo& b) const noexcept
    {
        return a.animationNameHash < b.animationNameHash;
    }
};

/// Transforms of a character that are not bones of its skinned meshes but animate with them.
struct ExtraBoneInfo
{
    std::vector<std::string> extraBone;
    std::vector<glm::mat4> extraBindPose; ///< same length as `extraBone`
};

/// One key of a baked bone track.
struct BoneFrameInfo
{
    float time = 0.0f;
    glm::vec3 localPosition{0.0f};
    glm::quat localRotation{1.0f, 0.0f, 0.0f, 0.0f}; ///< stored x, y, z, w in the file
};

/// A bone's track in the bone track file.
struct AnimationBoneInfo
{
    std::string boneName;
    std::vector<BoneFrameInfo> frameInfoList;
};

/// A bone matrix read from the bone texture, with the rotation of its normalised columns (taken
/// once, when the matrix is read).
struct BoneMatrixSample
{
    glm::mat4 matrix{1.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

/// Bone matrices read from the CPU copy of a prototype's bone textures, keyed by
/// `MakeCacheId(clip, frame, bone)`: one flat open-addressing table (power-of-two size, linear
/// probing, grows at 3/4 load). An insert allocates only when the table grows, so a crowd stops
/// allocating once the frames it plays are cached; `Clear` keeps the room. Inserting may move every
/// entry: keep no pointer to one across an insert.
class BoneMatrixCache
{
public:
    const BoneMatrixSample* Find(std::int64_t key) const noexcept
    {
        if (m_Size == 0)
        {
            return nullptr;
        }
        for (std::size_t i = Home(key);; i = (i + 1) & m_Mask)
        {
            const Slot& slot = m_Slots[i];
            if (!slot.used)
            {
                return nullptr;
            }
            if (slot.key == key)
            {
                return &slot.sample;
            }
        }
    }

    /// Stores `sample` under `key` (replacing an earlier one) and returns the stored entry.
    const BoneMatrixSample& Insert(std::int64_t key, const BoneMatrixSample& sample)
    {
        if ((m_Size + 1) * 4 > m_Slots.size() * 3)
        {
            Rehash(m_Slots.empty() ? 64 : m_Slots.size() * 2);
        }
        std::size_t i = Home(key);
        while (m_Slots[i].used && m_Slots[i].key != key)
        {
            i = (i + 1) & m_Mask;
        }
        if (!m_Slots[i].used)
        {
            m_Slots[i].used = true;
            m_Slots[i].key = key;
            ++m_Size;
        }
        m_Slots[i].sample = sample;
        return m_Slots[i].sample;
    }

    /// Room for `count` entries without growing.
    void Reserve(std::size_t count)
    {
        std::size_t capacity = m_Slots.empty() ? 64 : m_Slots.size();
        while (capacity * 3 < count * 4)
        {
            capacity *= 2;
        }
        if (capacity > m_Slots.size())
        {
            Rehash(capacity);
        }
    }

    void Clear() noexcept
    {
        for (Slot& slot : m_Slots)
        {
            slot.used = false;
        }
        m_Size = 0;
    }

    std::size_t Size() const noexcept { return m_Size; }
    std::size_t Capacity() const noexcept { return m_Slots.size(); }

private:
    struct Slot
    {
        std::int64_t key = 0;
        bool used = false;
        BoneMatrixSample sample;
    };

    std::size_t Home(std::int64_t key) const noexcept
    {
        const std::uint64_t mixed = static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(mixed ^ (mixed >> 29)) & m_Mask;
    }

    void Rehash(std::size_t capacity)
    {
        std::vector<Slot> old = std::move(m_Slots);
        m_Slots = std::vector<Slot>(capacity);
        m_Mask = capacity - 1;
        m_Size = 0;
        for (const Slot& slot : old)
        {
            if (slot.used)
            {
                Insert(slot.key, slot.sample);
            }
        }
    }

    std::vector<Slot> m_Slots;
    std::size_t m_Mask = 0;
    std::size_t m_Size = 0;
};

} // namespace Keldra::ObjectSystem
