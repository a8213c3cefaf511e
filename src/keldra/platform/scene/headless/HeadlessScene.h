#pragma once
/// @file HeadlessScene.h
/// @brief The scene of the headless player, driven by the frame loop's phases.

#include "keldra/platform/engine/Log.h"
#include "keldra/platform/scene/Scene.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Keldra::Platform
{

/// Registers itself with the frame loop: `Start` in the Start phase, `Update` in the Update
/// phase, `LateUpdate` in the LateUpdate phase, deferred destruction in the Destroy phase. Every
/// exception escaping a component hook is written to the log and the walk goes on. Destroying the
/// scene calls `OnDestroy` of every live, awoken component.
///
/// `Update` and `LateUpdate` walk one flat list each, of the components that take part in that
/// phase (see `Component::Phases`) and are started, enabled, active in the hierarchy and not
/// being destroyed. The lists are kept sorted by start order and are changed only when one of
/// those facts changes, so a frame costs one call per listed component and nothing for the rest.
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
    /// Components the next `Update` (or `LateUpdate`) phase will call, for tests and diagnostics.
    std::size_t UpdateCount() const { return m_Update.Count(); }
    std::size_t LateUpdateCount() const { return m_LateUpdate.Count(); }

protected:
    SceneObject& HiddenRoot() const override { return *m_Root; }
    void OnComponentAttached(Component& component) override;
    void OnComponentEnabledChanged(Component& component) override;
    void OnActiveInHierarchyChanged(SceneObject& object) override;
    void OnActivated(SceneObject& object) override;
    void OnHierarchyChangeDone(SceneObject& object) override;
    IFrameLoop& Loop() const override { return *m_Loop; }

private:
    /// The components one phase calls, sorted by their start order. Leaving blanks the entry
    /// (so a walk in progress skips it); joining during a walk waits in `joining`. Blanks and
    /// joiners are merged in before the next walk, reusing the buffers' capacity.
    class PhaseList
    {
    public:
        void Join(Component& component);
        void Leave(Component& component);
        /// Calls `call` for every listed component, in order, skipping those that leave meanwhile.
        template <class Call> void Walk(Call&& call)
        {
            Merge();
            m_Walking = true;
            // Joiners wait in m_Joining and leavers only blank their entry, so the entries
            // neither move nor grow during the walk.
            const Entry* const entries = m_Entries.data();
            const std::size_t count = m_Entries.size();
            for (std::size_t i = 0; i < count; ++i)
            {
                if (Component* component = entries[i].component)
                {
                    call(*component);
                }
            }
            m_Walking = false;
        }
        std::size_t Count() const { return m_Entries.size() - m_Blanks + m_Joining.size(); }

    private:
        struct Entry
        {
            Component* component; // null: left
            std::uint64_t order;
        };
        void Merge();

        std::vector<Entry> m_Entries; // sorted by order, orders unique
        std::vector<Entry> m_Joining; // joined since the last merge, any order
        std::vector<Entry> m_Merged;  // merge buffer
        std::size_t m_Blanks = 0;
        bool m_Walking = false;
    };

    /// Brings the component's place in the Start queue and the phase lists in line with its
    /// state (awoken, started, enabled, active, being destroyed).
    void Refresh(Component& component);
    /// Marks the component as being destroyed, which takes it out of the phase lists.
    void MarkDestroyRequested(Component& component);
    /// Takes the subtree's components out of the phase lists before it is freed.
    void UnlistSubtree(SceneObject& object);
    void QueueStart(Component& component);
    /// Queues an OnBecameEnabled/OnBecameDisabled when the component's state differs from the one last told.
    void QueueEnableChange(Component& component);
    void FlushEnableChanges();
    void AwakeNow(Component& component);
    void AwakeSubtree(SceneObject& object);
    void FlushPendingAwake();
    void RunStart();
    void RunUpdate();
    void RunLateUpdate();
    void RunDestroy();
    void DestroyObjectNow(SceneObject& object);
    void MarkDestroyRequested(SceneObject& object);
    void CallOnDestroy(SceneObject& object);
    void CallOnDestroy(Component& component);
    void Detach(SceneObject& object);

    std::shared_ptr<IFrameLoop> m_Loop;
    std::shared_ptr<ILog> m_Log;
    std::unique_ptr<SceneObject> m_Root;
    std::vector<FrameCallbackId> m_Callbacks;

    int m_AwakeSuspended = 0;
    std::vector<WeakRef<Component>> m_PendingAwake;
    std::vector<WeakRef<Component>> m_PendingStart;  // awoken, not started, runnable when queued
    std::vector<WeakRef<Component>> m_PendingEnable; // OnBecameEnabled/OnBecameDisabled due
    bool m_FlushingEnable = false;
    PhaseList m_Update;
    PhaseList m_LateUpdate;
    std::uint64_t m_NextOrder = 1;
    std::vector<WeakRef<SceneObject>> m_DestroyObjects;
    std::vector<WeakRef<Component>> m_DestroyComponents;
    std::vector<WeakRef<SceneObject>> m_DestroyObjectsWalk;
    std::vector<WeakRef<Component>> m_DestroyComponentsWalk;
};

} // namespace Keldra::Platform
