#pragma once
/// @file HeadlessScene.h
/// @brief The scene of the headless player, driven by the frame loop's phases.

#include "keldra/platform/engine/Log.h"
#include "keldra/platform/scene/Scene.h"

#include <memory>
#include <vector>

namespace Keldra::Platform
{

/// Registers itself with the frame loop: `Start` in the Start phase, `Update` in the Update
/// phase, `LateUpdate` in the LateUpdate phase, deferred destruction in the Destroy phase. Every
/// exception escaping a component hook is written to the log and the walk goes on. Destroying the
/// scene calls `OnDestroy` of every live, awoken component.
///
/// Threads: main thread only.
class HeadlessScene final : public IScene
{
public:
    HeadlessScene(std::shared_ptr<IFrameLoop> loop, std::shared_ptr<ILog> log);
    ~HeadlessScene() override;

    SceneObject& CreateObject(std::string name, SceneObject* parent = nullptr) override;
    SceneObject& Instantiate(const SceneTemplate& source, SceneObject* parent = nullptr) override;
    void Destroy(SceneObject& object) override;
    void Destroy(Component& component) override;
    SceneObject* Find(std::string_view name) const override;
    std::size_t RootCount() const override;
    SceneObject& Root(std::size_t index) const override;

    /// Objects alive in the scene (all depths), for tests and diagnostics.
    std::size_t ObjectCount() const;

protected:
    SceneObject& HiddenRoot() const override { return *m_Root; }
    void OnComponentAttached(Component& component) override;
    void OnActivated(SceneObject& object) override;
    IFrameLoop& Loop() const override { return *m_Loop; }

private:
    void AwakeNow(Component& component);
    void AwakeSubtree(SceneObject& object);
    void FlushPendingAwake();
    void RunStart();
    void RunUpdate(bool late);
    void RunDestroy();
    void DestroyObjectNow(SceneObject& object);
    void MarkDestroyRequested(SceneObject& object);
    void CallOnDestroy(SceneObject& object);
    void CallOnDestroy(Component& component);
    void Collect(SceneObject& object, std::vector<Component*>& out) const;
    void Detach(SceneObject& object);

    std::shared_ptr<IFrameLoop> m_Loop;
    std::shared_ptr<ILog> m_Log;
    std::unique_ptr<SceneObject> m_Root;
    std::vector<FrameCallbackId> m_Callbacks;

    int m_AwakeSuspended = 0;
    std::vector<WeakRef<Component>> m_PendingAwake;
    std::vector<WeakRef<Component>> m_PendingStart;
    std::vector<WeakRef<Component>> m_StartWalk; // reused every frame
    std::vector<Component*> m_UpdateWalk;        // reused every frame
    std::vector<WeakRef<SceneObject>> m_DestroyObjects;
    std::vector<WeakRef<Component>> m_DestroyComponents;
    std::vector<WeakRef<SceneObject>> m_DestroyObjectsWalk;
    std::vector<WeakRef<Component>> m_DestroyComponentsWalk;
};

} // namespace Keldra::Platform
