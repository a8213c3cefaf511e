// The shared bone-matrix cache: every key stored stays findable with its own matrix through the
// table's growth, replacing keeps one entry, and clearing keeps the room.
#include "keldra/anim/AnimationData.h"
#include "keldra/anim/AnimationInstancing.h"

#include <gtest/gtest.h>

#include <vector>

namespace Keldra::ObjectSystem
{
namespace
{

BoneMatrixSample SampleFor(int n)
{
    BoneMatrixSample sample;
    sample.matrix[3] = glm::vec4(static_cast<float>(n), 0.0f, 0.0f, 1.0f);
    return sample;
}

TEST(BoneMatrixCache, KeysOfEveryClipFrameAndBoneSurviveGrowth)
{
    BoneMatrixCache cache;
    EXPECT_EQ(cache.Find(0), nullptr);
    std::vector<std::int64_t> keys;
    // Keys that differ only in the clip (high bits), only in the bone, or only in the frame.
    for (int clip = 0; clip < 6; ++clip)
    {
        for (int frame = 0; frame < 40; ++frame)
        {
            for (int bone : {0, 1, 7, 32767})
            {
                keys.push_back(AnimationInstancing::MakeCacheId(clip, frame, bone));
            }
        }
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
    {
        cache.Insert(keys[i], SampleFor(static_cast<int>(i)));
    }
    ASSERT_EQ(cache.Size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
    {
        const BoneMatrixSample* found = cache.Find(keys[i]);
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(found->matrix[3].x, static_cast<float>(i));
    }

    cache.Insert(keys[5], SampleFor(-1));
    EXPECT_EQ(cache.Size(), keys.size());
    EXPECT_EQ(cache.Find(keys[5])->matrix[3].x, -1.0f);

    const std::size_t capacity = cache.Capacity();
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(cache.Find(keys[5]), nullptr);
    EXPECT_EQ(cache.Capacity(), capacity);
    cache.Reserve(keys.size());
    EXPECT_EQ(cache.Capacity(), capacity) << "the room was already there";
}

} // namespace
} // namespace Keldra::ObjectSystem
