/*
 * Sets up what a controller benchmark needs around it: the bench host, a job scheduler installed
 * in that host, a main camera and a number of two-level prototypes. Members are built in
 * declaration order and destroyed in reverse, and the later ones depend on the host. A controller
 * using this world should be declared after it, so that it is destroyed first.
 */
#pragma once
/// @file ControllerBenchWorld.h
/// @brief A bench host with the job system and a main camera, plus prototypes.

#include "instancing/BenchHost.h"
#include "instancing/BenchScene.h"
#include "keldra/platform/headless/Backends.h"
#include "keldra/platform/jobs/JobScheduler.h"
#include "keldra/platform/render/Camera.h"

#include <memory>
#include <vector>

namespace Keldra::Bench
{

struct ControllerBenchWorld
{
    BenchHost host;
    std::shared_ptr<Platform::Jobs::IJobScheduler> jobs =
        Platform::Jobs::InstallJobScheduler(host.host, Platform::Jobs::JobBackend::Tbb);
    Platform::Render::Camera camera;
    std::vector<std::unique_ptr<BenchPrototype>> prototypes;

    explicit ControllerBenchWorld(int prototypeCount = 3)
    {
        camera.farClipPlane = 2000.0f;
        host.render->SetMainCamera(&camera);
        for (int i = 0; i < prototypeCount; ++i)
        {
            prototypes.push_back(std::make_unique<BenchPrototype>(*host.render, 2));
        }
    }
    // Runs before the members are destroyed, so the renderer is not left pointing at a dead
    // camera.
    ~ControllerBenchWorld() { host.render->SetMainCamera(nullptr); }
    ControllerBenchWorld(const ControllerBenchWorld&) = delete;
    ControllerBenchWorld& operator=(const ControllerBenchWorld&) = delete;

    // The pointers are in prototype order and valid only while this world exists.
    std::vector<const Platform::Render::RenderObject*> Roots() const
    {
        std::vector<const Platform::Render::RenderObject*> roots;
        for (const auto& p : prototypes)
        {
            roots.push_back(&p->root);
        }
        return roots;
    }
};

} // namespace Keldra::Bench
