#include "keldra/anim/AnimationInstancingAotMgr.h"
#include "keldra/anim/BakedAnimationFile.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "support/AllocCounter.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using namespace Keldra;
using namespace Keldra::ObjectSystem;

/// 50 clips with 2 events each and two 1024x1024 RGBAHalf textures (16 MiB of pixels); block
/// 64x2 (16 bones per row, 32 bones).
const std::vector<std::uint8_t>& BigFile()
{
    static const std::vector<std::uint8_t> s_File = []
    {
        std::vector<AnimationInfo> clips(50);
        for (int i = 0; i < 50; ++i)
        {
            clips[static_cast<std::size_t>(i)].animationName = "clip_" + std::to_string(i);
            clips[static_cast<std::size_t>(i)].totalFrame = 30;
            clips[static_cast<std::size_t>(i)].fps = 30;
            clips[static_cast<std::size_t>(i)].animationIndex = 30 * (i % 25);
            clips[static_cast<std::size_t>(i)].textureIndex = i / 25;
            clips[static_cast<std::size_t>(i)].eventList = {{"OnHit", 1, 0.5f, "a", "b", 0.1f},
                                                            {"OnStep", 2, 0.25f, "c", "d", 0.2f}};
        }
        BakedDataWriter writer;
        writer.AnimationInfoList(clips);
        writer.ExtraBones(nullptr);
        std::vector<std::uint8_t> pixels(1024 * 1024 * 8);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint8_t>(i * 131 >> 3);
        BakedBoneTextureSection section;
        section.blockWidth = 64;
        section.blockHeight = 2;
        section.textures = {{1024, 1024, pixels}, {1024, 1024, pixels}};
        writer.BoneTextureSection(section);
        return writer.Take();
    }();
    return s_File;
}

struct AnimHost
{
    AnimHost()
    {
        Platform::HeadlessHostOptions options;
        options.console = false;
        options.recordDraws = false;
        host = Platform::CreateHeadlessHost(options);
        scope = std::make_unique<Platform::ScopedHost>(*host);
        mgr = &AnimationInstancingAotMgr::CreateInstance();
    }
    ~AnimHost() { AnimationInstancingAotMgr::DestroyInstance(); }
    std::unique_ptr<Platform::Host> host;
    std::unique_ptr<Platform::ScopedHost> scope;
    AnimationInstancingAotMgr* mgr = nullptr;
};

// Baseline: one copy of the file's bytes into a fresh buffer.
void BM_BakedFile_PlainCopy(benchmark::State& state)
{
    const auto& file = BigFile();
    for (auto _ : state)
    {
        std::vector<std::uint8_t> copy(file.size());
        std::memcpy(copy.data(), file.data(), file.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_BakedFile_PlainCopy)->Unit(benchmark::kMillisecond);

// The reader alone: clips, extra bones and the texture section (pixels not copied).
void BM_BakedFile_Parse(benchmark::State& state)
{
    const auto& file = BigFile();
    for (auto _ : state)
    {
        auto parsed = ReadBakedAnimationFile(file, k_BoneTextureHalfBytesPerPixel);
        benchmark::DoNotOptimize(parsed.clips.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_BakedFile_Parse)->Unit(benchmark::kMillisecond);

// What the manager does per prototype: sections 1 and 2, then the import into the store (the
// counting device keeps the CPU copy the bone read needs), then the release.
void BM_BakedFile_ParseAndImport(benchmark::State& state)
{
    AnimHost env;
    const auto& file = BigFile();
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        BakedDataReader reader(file);
        auto clips = ReadAnimationInfoList(reader);
        auto extra = ReadExtraBoneInfo(reader);
        const int index = env.mgr->ImportAnimationTexture("big", reader);
        benchmark::DoNotOptimize(clips.data());
        benchmark::DoNotOptimize(extra.extraBone.data());
        state.PauseTiming();
        env.mgr->RemoveAnimationTextureAt(index, "big");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_BakedFile_ParseAndImport)->Unit(benchmark::kMillisecond);

// Baseline: load the same 48 bytes a bone read decodes, from a precomputed address.
void BM_BoneRead_PlainLoad(benchmark::State& state)
{
    const auto& file = BigFile();
    const std::uint8_t* pixels = file.data() + file.size() - 1024 * 1024 * 8;
    std::uint32_t i = 0;
    for (auto _ : state)
    {
        float m[12];
        std::memcpy(m, pixels + (static_cast<std::size_t>(i % 4096) * 128) % (1024 * 1024 * 8 - 64),
                    sizeof(m));
        benchmark::DoNotOptimize(m);
        ++i;
    }
}
BENCHMARK(BM_BoneRead_PlainLoad);

// The attachment bone read: store look-up, address and twelve half-float decodes.
void BM_BoneRead_Query(benchmark::State& state)
{
    AnimHost env;
    BakedDataReader reader(BigFile());
    ReadAnimationInfoList(reader);
    ReadExtraBoneInfo(reader);
    const int index = env.mgr->ImportAnimationTexture("big", reader);
    std::uint32_t i = 0;
    Bench::AllocationScope allocations(state);
    for (auto _ : state)
    {
        auto m = env.mgr->ReadBoneMatrix(index, 1, static_cast<int>(i % 750), static_cast<int>(i % 32));
        benchmark::DoNotOptimize(m);
        ++i;
    }
}
BENCHMARK(BM_BoneRead_Query);

} // namespace

BENCHMARK_MAIN();
