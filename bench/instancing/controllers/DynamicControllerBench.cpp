// Dynamic controller: the update with 100k instances of which 10k moved (beside a walk over every
// instance), create/destroy cycles, the fade update with 5k fading and the draw of
// 100k instances across 10 types.
#include "ControllerBenchWorld.h"
#include "keldra/rendering/instancing/DynamicInstancingController.h"
#include "support/AllocCounter.h"
#include "support/ScriptedCulling.h"

#include <benchmark/benchmark.h>
#include <glm/gtc/quaternion.hpp>

namespace
{

using namespace Keldra;
using Rendering::DynamicInstancingController;

struct DynamicWorld
{
    Bench::ControllerBenchWorld world;
    DynamicInstancingController controller;
    std::vector<int> types;
    std::vector<int> ids;

    /// `scripted`: culling through the scripted double of tests/support, so that `ShowAll` can set
    /// every instance's state directly; otherwise the CPU service of the bench host.
    DynamicWorld(int typeCount, int instances, float fadeTime, bool scripted = true) : world(typeCount)
    {
        if (scripted)
        {
            world.host.culling = Testing::InstallScriptedCullingService(world.host.host);
        }
        for (int t = 0; t < typeCount; ++t)
        {
            types.push_back(
                controller.AddInstanceRenderGroup(&world.prototypes[static_cast<std::size_t>(t)]->root, 1.0f,
                                                  glm::vec3(0.0f), std::vector<float>{30, 80}, fadeTime));
        }
        ids.reserve(static_cast<std::size_t>(instances));
        for (int i = 0; i < instances; ++i)
        {
            ids.push_back(controller.CreateInstance(
                types[static_cast<std::size_t>(i) % types.size()],
                glm::vec3(static_cast<float>(i % 300), 0.0f, static_cast<float>(i / 300)),
                glm::quat(1, 0, 0, 0), glm::vec3(1.0f)));
        }
    }

    /// Makes every instance visible at band 0 through the scripted culling service.
    void ShowAll()
    {
        for (int t : types)
        {
            auto* group = &Testing::Scripted(controller.CullingGroupOf(t)->ServiceGroup());
            group->SetScripted(true);
            for (int i = 0; i < controller.CullingGroupOf(t)->BoundingSphereCount(); ++i)
            {
                group->SetScriptedState(i, true, 0);
            }
        }
        world.host.culling->EvaluateAll();
    }
};

void BM_DynamicUpdate100kWith10kMoved(benchmark::State& state)
{
    DynamicWorld w(1, 100000, 0.0f);
    w.ShowAll();
    int frame = 0;
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            state.PauseTiming();
            const float dx = static_cast<float>(++frame % 7);
            for (int k = 0; k < 10000; ++k)
            {
                const int id = w.ids[static_cast<std::size_t>((k * 10 + frame) % 100000)];
                w.controller.SetPosition(id, glm::vec3(dx, 0.0f, static_cast<float>(k)));
            }
            state.ResumeTiming();
            w.controller.Update();
        }
    }
    state.counters["instances"] = w.controller.LiveInstanceCount();
}
BENCHMARK(BM_DynamicUpdate100kWith10kMoved)->Unit(benchmark::kMicrosecond);

/// Baseline: an update that walks every instance of the id map to find the changed ones; the
/// changed ones get the same matrix recalculation (their group and sphere writes are left out).
void BM_DynamicUpdate100kWith10kMoved_WalkAllBaseline(benchmark::State& state)
{
    struct Object
    {
        bool hasChanged = false;
        glm::vec3 position{0.0f};
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
        glm::vec3 scale{1.0f};
        glm::mat4 matrix{1.0f};
    };
    std::vector<std::unique_ptr<Object>> objects;
    for (int i = 0; i < 100000; ++i)
    {
        objects.push_back(std::make_unique<Object>());
    }
    int frame = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        ++frame;
        for (int k = 0; k < 10000; ++k)
        {
            objects[static_cast<std::size_t>((k * 10 + frame) % 100000)]->hasChanged = true;
        }
        state.ResumeTiming();
        for (auto& o : objects)
        {
            if (o->hasChanged)
            {
                o->hasChanged = false;
                o->matrix = glm::mat4_cast(o->rotation);
                o->matrix[0] *= o->scale.x;
                o->matrix[1] *= o->scale.y;
                o->matrix[2] *= o->scale.z;
                o->matrix[3] = glm::vec4(o->position, 1.0f);
            }
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DynamicUpdate100kWith10kMoved_WalkAllBaseline)->Unit(benchmark::kMicrosecond);

void BM_DynamicCreateDestroyCycle(benchmark::State& state)
{
    DynamicWorld w(1, 100000, 0.3f, /*scripted=*/false);
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            const int id = w.controller.CreateInstance(w.types[0], glm::vec3(1.0f), glm::quat(1, 0, 0, 0),
                                                       glm::vec3(1.0f));
            w.controller.DestroyInstance(id);
        }
    }
    state.counters["live"] = w.controller.LiveInstanceCount();
}
BENCHMARK(BM_DynamicCreateDestroyCycle)->Unit(benchmark::kNanosecond);

void BM_DynamicFadeUpdate5kFading(benchmark::State& state)
{
    DynamicWorld w(1, 5000, 1.0e6f); // fades that never end within the run
    w.ShowAll();
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            w.controller.Update();
        }
    }
    state.counters["fading"] = w.controller.FadingInstanceCount();
}
BENCHMARK(BM_DynamicFadeUpdate5kFading)->Unit(benchmark::kMicrosecond);

void BM_DynamicDraw100kAcross10Types(benchmark::State& state)
{
    DynamicWorld w(10, 100000, 0.0f);
    w.ShowAll();
    {
        Bench::AllocationScope allocations(state);
        for (auto _ : state)
        {
            w.controller.BeginCameraRendering({}, &w.world.camera, true);
        }
    }
    state.counters["instances"] = w.controller.InstanceCount();
}
BENCHMARK(BM_DynamicDraw100kAcross10Types)->Unit(benchmark::kMicrosecond);

} // namespace
