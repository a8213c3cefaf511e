/*
 * Runs a mesh's start vertices through a chain of deformers and writes the result back into the
 * same mesh. Setup finds the mesh filter, copies its vertices and gathers the deformers;
 * UpdateMesh then picks the enabled ones, hands a ModifyData record from stage to stage and
 * uploads the final vertices. Since each run begins from the copy and not from the mesh's present
 * contents, deformation does not build up from frame to frame.
 */
#include "keldra/meshmodify/MeshModifyMgr.h"

#include "keldra/platform/engine/Log.h"

namespace Keldra::Rendering
{
namespace
{

void Collect(Platform::SceneObject& object, std::vector<Platform::WeakRef<MeshModify>>& out)
{
    for (std::size_t i = 0; i < object.ComponentCount(); ++i)
    {
        if (auto* m = dynamic_cast<MeshModify*>(&object.ComponentAt(i)))
        {
            // Weak references let UpdateMesh skip a deformer that has gone since the list was
            // gathered.
            out.push_back(m->WeakAs<MeshModify>());
        }
    }
    for (std::size_t i = 0; i < object.ChildCount(); ++i)
    {
        Collect(object.Child(i), out);
    }
}

} // namespace

void MeshModifyMgr::CollectModifies()
{
    modifies.clear();
    Collect(Object(), modifies);
}

void MeshModifyMgr::Start()
{
    Setup();
}

bool MeshModifyMgr::Setup()
{
    m_Started = true;
    if (meshFilter.Get() == nullptr)
    {
        for (Platform::SceneObject* o = &Object(); o != nullptr; o = o->Parent())
        {
            if (auto* f = o->GetComponent<Platform::MeshFilterComponent>())
            {
                meshFilter = f->WeakAs<Platform::MeshFilterComponent>();
                break;
            }
        }
    }
    Platform::MeshFilterComponent* filter = meshFilter.Get();
    if (filter == nullptr || filter->mesh == nullptr)
    {
        Platform::EngineLog().Error("[MeshModifyMgr](Start) no mesh filter with a mesh on \"" +
                                    Object().Name() + "\" or its parents; the modifiers stay idle");
        // UpdateMesh calls Setup only while m_Started is false, so after this failure it returns
        // early until Setup runs again.
        m_Ready = false;
        return false;
    }
    m_VertexsStart = std::make_shared<const Vertices>(filter->mesh->Vertices());
    m_ModifyData.transform = &filter->Object();
    CollectModifies();
    m_Ready = true;
    return true;
}

void MeshModifyMgr::UpdateMesh()
{
    if (!m_Started)
    {
        Setup();
    }
    Platform::MeshFilterComponent* filter = meshFilter.Get();
    if (!m_Ready || filter == nullptr || filter->mesh == nullptr)
    {
        return;
    }
    if (updateModifyList)
    {
        CollectModifies();
    }
    m_Active.clear();
    for (const auto& ref : modifies)
    {
        MeshModify* m = ref.Get();
        if (m != nullptr && !m->IsDestroyRequested() && m->IsActiveAndEnabled())
        {
            m_Active.push_back(m);
        }
    }
    // A different set of stages (or a mode switch) makes every cached output suspect.
    const bool sameStages = m_Active == m_LastActive && m_LastMode == useBeterMod;
    // The comparison covers order as well as membership: the same two stages swapped count as a
    // new set.
    m_LastActive = m_Active;
    m_LastMode = useBeterMod;

    m_ModifyData.transform = &filter->Object();
    m_ModifyData.vertexs = m_VertexsStart;
    m_ModifyData.isOldVertex = sameStages;
    for (MeshModify* m : m_Active)
    {
        if (useBeterMod)
        {
            // The whole record travels here, so a stage can also pass on whether its output is
            // unchanged; the other mode passes vertices only.
            m_ModifyData = m->ModifyEffect(m_ModifyData);
        }
        else
        {
            m_ModifyData.vertexs = m->ModifyEffect(m_ModifyData.vertexs, m_ModifyData.transform);
        }
        if (m_ModifyData.vertexs == nullptr)
        {
            // A stage that returns null discards the work of the stages before it, but the next
            // one still gets valid input.
            m_ModifyData.vertexs = m_VertexsStart;
        }
    }
    Platform::Mesh& mesh = *filter->mesh;
    mesh.SetVertices(*m_ModifyData.vertexs);
    mesh.RecalculateNormals();
    mesh.Apply();
}

} // namespace Keldra::Rendering
