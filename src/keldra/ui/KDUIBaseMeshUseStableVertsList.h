#pragma once
/// @file KDUIBaseMeshUseStableVertsList.h
/// @brief Base of renderers that draw many quads from one dynamic mesh whose vertex slots never
/// move.
///
/// Quad q owns vertex slots 4q..4q+3 and index slots 6q..6q+5 = {4q, 4q+1, 4q+2, 4q+2, 4q+3, 4q}.
/// A quad is hidden by collapsing its four vertices onto the origin (`SetVertsInvalid`). Per frame
/// only the used prefix of the vertices is uploaded (`SetVertexDataToMesh`); indices are written
/// when the mesh is built (`InitMesh`) or grown (`AllocateMore`).
///
/// Indices are 16-bit: the array never grows past `k_MaxVertCount` (65536) slots. `AllocateMore`
/// refuses to go further (engine-log error, false) rather than wrap indices.
///
/// The mesh is a dynamic raw-buffer mesh of the render facility; the "GPU buffer" is that mesh's
/// vertex buffer, written with `UpdateMeshVertices`. With direct writes off
/// (`SetUseGraphicsBuffer(false)`) the whole mesh is re-created from the arrays on each upload,
/// the way an engine mesh upload replaces its buffers.
///
/// Threads: main thread only.

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/render/RendererComponent.h"
#include "keldra/platform/scene/Scene.h"
#include "keldra/platform/scene/WeakRef.h"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <glm/vec3.hpp>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Keldra::Core::AOT
{

/// The current host's facility `T`, or null (no host, or not installed).
template <Platform::FacilityInterface T> T* FindService()
{
    const Platform::Host* host = Platform::Host::TryCurrent();
    return host != nullptr ? host->Find<T>() : nullptr;
}

/// A vertex of a stable-vertex mesh: a plain value with a read-write position `Pos`.
template <class T>
concept IKDUIBaseUseStableVertexData = std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T> &&
    requires(T t)
{
    {
        t.Pos
        } -> std::convertible_to<glm::vec3>;
    t.Pos = glm::vec3{};
};

template <IKDUIBaseUseStableVertexData T> class KDUIBaseMeshUseStableVertsList
{
public:
    static constexpr float k_BoundRange = 1000000000.0f;
    static constexpr int k_DefaultVertCount = 4096;
    static constexpr int k_DefaultTrianglesCount = 6144;
    /// Kept for callers: the render facility's updates skip validation, bounds and notification.
    static constexpr int k_MeshUpdateFlag = 15;
    /// The most vertex slots 16-bit indices address.
    static constexpr int k_MaxVertCount = 65536;

    using SetGoAction = std::function<void(Platform::SceneObject&)>;

    KDUIBaseMeshUseStableVertsList() : m_VertDataList(k_DefaultVertCount), m_Triangle(k_DefaultTrianglesCount)
    {
    }
    KDUIBaseMeshUseStableVertsList(const KDUIBaseMeshUseStableVertsList&) = delete;
    KDUIBaseMeshUseStableVertsList& operator=(const KDUIBaseMeshUseStableVertsList&) = delete;
    virtual ~KDUIBaseMeshUseStableVertsList() { ReleaseResources(); }

    /// Must create the mesh, normally through `DoCreateOneMesh`.
    virtual void CreateOneMeshInSubClass()
    {
        Platform::EngineLog().Error("(KDUIBaseMeshUseOneMesh)[CreateOneMeshInSubClass]子类未实现此函数");
    }

    /// Doubles the vertex capacity; false (error logged, nothing changed) past `k_MaxVertCount`.
    virtual bool AllocateMore()
    {
        const int oldLength = VertCount();
        const int newLength = oldLength * 2;
        if (newLength > k_MaxVertCount)
        {
            Platform::EngineLog().Error("(KDLineMeshManager)[AllocateMore] Allocate Verts:" +
                                        std::to_string(newLength) + " exceeds the 16-bit index range (" +
                                        std::to_string(k_MaxVertCount) + " vertices); not grown");
            return false;
        }
        m_VertDataList.resize(static_cast<std::size_t>(newLength));
        m_Triangle.resize(static_cast<std::size_t>(newLength / 4 * 6));
        WriteQuads(oldLength / 4, newLength / 4);
        if (m_HasMeshObject)
        {
            ReleaseGraphicsBuffers();
            RebuildMesh();
        }
        Platform::EngineLog().Info("(KDLineMeshManager)[AllocateMore] Allocate Verts:" +
                                   std::to_string(newLength));
        return true;
    }

    /// Releases the buffers, destroys the mesh and the renderer's scene object.
    virtual void Release() { ReleaseResources(); }

    /// Builds the mesh for the current capacity: every quad at the origin with its six indices.
    void InitMesh()
    {
        if (m_VertDescriptors.elements.empty())
        {
            Platform::EngineLog().Error(
                "(KDUIBaseMeshUseOneMesh)[InitMesh]子类必须先调用SetVertexDescriptors初始化mesh顶点数据结构");
            return;
        }
        CreateOneMeshInSubClass();
        WriteQuads(0, VertCount() / 4);
        RebuildMesh();
    }

    /// (Re)creates the mesh's buffers at the arrays' sizes and writes the arrays into them (the
    /// render facility takes whole buffers at creation; `vertexCount` is recorded as uploaded).
    /// Without a usable buffer, direct writes are switched off.
    void InitGraphicsBuffers(int vertexCount, int indexCount)
    {
        ReleaseGraphicsBuffers();
        Platform::Render::IRender* render = Render();
        if (render == nullptr || m_VertDescriptors.elements.empty() || !m_HasMeshObject)
        {
            m_UseGraphicsBuffer = false;
            return;
        }
        vertexCount = std::clamp(vertexCount, 0, VertCount());
        (void)indexCount; // every index is written: the buffers are made whole
        Platform::Render::MeshBuffersDesc desc;
        desc.name = m_MeshName;
        desc.layout = m_VertDescriptors;
        desc.vertexCount = VertCount();
        desc.vertices = std::as_bytes(std::span(m_VertDataList));
        desc.indexFormat = Platform::Render::IndexFormat::UInt16;
        desc.indices = std::as_bytes(std::span(m_Triangle));
        desc.subMeshes.push_back(FullRange());
        desc.usage = Platform::Render::BufferUsage::Dynamic;
        desc.readable = m_Readable;
        m_VertexBuffer = render->CreateMeshBuffers(desc);
        m_IndexBuffer = m_VertexBuffer;
        m_UploadedVerts = vertexCount;
        if (!m_VertexBuffer)
        {
            m_UseGraphicsBuffer = false;
        }
        AttachMesh(m_VertexBuffer);
    }

    void ReleaseGraphicsBuffers()
    {
        if (m_VertexBuffer)
        {
            if (Platform::Render::IRender* render = Render())
            {
                render->DestroyMesh(m_VertexBuffer);
            }
        }
        m_VertexBuffer = {};
        m_IndexBuffer = {};
        AttachMesh({});
    }

    /// Creates the mesh object: a scene object named `meshName` on layer `layerName` with a
    /// renderer (probes and shadows off, `mat`, `sortingOrder`). `setGoAction` places the object;
    /// without it the object sits at the origin with uniform scale `scale`.
    void DoCreateOneMesh(Platform::Render::MaterialHandle mat, std::string_view layerName, int sortingOrder,
                         std::string_view meshName, float scale, const SetGoAction& setGoAction = {})
    {
        ReleaseResources();
        Platform::Render::IRender* render = Render();
        Platform::IScene* scene = FindService<Platform::IScene>();
        if (render == nullptr || scene == nullptr)
        {
            return;
        }
        m_MeshName = std::string(meshName);
        Platform::SceneObject& object = scene->CreateObject(m_MeshName);
        if (setGoAction)
        {
            setGoAction(object);
        }
        else
        {
            object.SetLocalPosition(glm::vec3(0.0f));
            object.SetLocalScale(glm::vec3(scale));
        }
        auto& renderer = object.AddComponent<Platform::Render::RendererComponent>();
        renderer.layer = std::max(0, render->LayerByName(layerName));
        renderer.materials = {mat};
        renderer.castShadows = Platform::Render::ShadowCastingMode::Off;
        renderer.receiveShadows = false;
        renderer.lightProbeUsage = Platform::Render::LightProbeUsage::Off;
        m_SortingOrder = sortingOrder;
        m_MeshRender = renderer.template WeakAs<Platform::Render::RendererComponent>();
        m_HasMeshObject = true;
    }

    void SetVertexDescriptors(Platform::Render::VertexLayout attributes)
    {
        m_VertDescriptors = std::move(attributes);
    }
    const Platform::Render::VertexLayout& VertexDescriptors() const { return m_VertDescriptors; }

    /// Uploads the first `vertCount` vertices (all for a negative count) and shows the renderer;
    /// 0 hides it. A count past the array is clamped (error logged).
    void SetVertexDataToMesh(int vertCount)
    {
        if (vertCount < 0)
        {
            vertCount = VertCount();
        }
        if (vertCount == 0)
        {
            SetEnable(false);
            return;
        }
        if (m_VertDescriptors.elements.empty())
        {
            Platform::EngineLog().Error("(KDUIBaseMeshUseOneMesh)[SetVertexDataToMesh]"
                                        "子类必须调用SetVertexDescriptors初始化mesh顶点数据结构");
            return;
        }
        if (vertCount > VertCount())
        {
            Platform::EngineLog().Error("(KDUIBaseMeshUseOneMesh)[SetVertexDataToMesh] vertCount " +
                                        std::to_string(vertCount) + " > " + std::to_string(VertCount()) +
                                        "; clamped");
            vertCount = VertCount();
        }
        Platform::Render::IRender* render = Render();
        if (!m_VertexBuffer || render == nullptr)
        {
            return; // no mesh: before InitMesh or after Release
        }
        if (IsGraphicsBufferSupported())
        {
            render->UpdateMeshVertices(
                m_VertexBuffer, 0,
                std::as_bytes(std::span(m_VertDataList).first(static_cast<std::size_t>(vertCount))));
        }
        else
        {
            UploadThroughMesh(vertCount);
        }
        m_UploadedVerts = vertCount;
        SetEnable(true);
    }

    /// The vertex array itself (subclasses write into it).
    std::vector<T>& GetVertexDataArray() { return m_VertDataList; }
    const std::vector<T>& GetVertexDataArray() const { return m_VertDataList; }
    const std::vector<std::uint16_t>& GetTriangleArray() const { return m_Triangle; }
    /// The mesh whose vertex buffer takes the uploads, or null.
    Platform::Render::MeshHandle GetVertexBuffer() const { return m_VertexBuffer; }
    Platform::Render::MeshHandle Mesh() const { return m_VertexBuffer; }
    Platform::Render::RendererComponent* MeshRenderer() const { return m_MeshRender.Get(); }
    int SortingOrder() const { return m_SortingOrder; }

    /// Direct writes are on and the mesh's dynamic vertex buffer exists.
    bool IsGraphicsBufferSupported() const
    {
        if (!m_UseGraphicsBuffer || !m_VertexBuffer)
        {
            return false;
        }
        const Platform::Render::IRender* render = Render();
        const Platform::Render::MeshInfo* info =
            render != nullptr ? render->GetMeshInfo(m_VertexBuffer) : nullptr;
        return info != nullptr && info->usage == Platform::Render::BufferUsage::Dynamic;
    }
    void SetUseGraphicsBuffer(bool use) { m_UseGraphicsBuffer = use; }

    /// Changes the renderer's enabled state when it differs.
    void SetEnable(bool enable)
    {
        Platform::Render::RendererComponent* renderer = m_MeshRender.Get();
        if (renderer != nullptr && renderer->IsEnabled() != enable)
        {
            renderer->SetEnabled(enable);
        }
    }

    /// Collapses the four vertices from `startVertIndex` onto the origin. Out of range: ignored
    /// (error logged).
    void SetVertsInvalid(int startVertIndex)
    {
        if (startVertIndex < 0 || startVertIndex > VertCount() - 4)
        {
            Platform::EngineLog().Error("(KDUIBaseMeshUseOneMesh)[SetVertsInvalid] start " +
                                        std::to_string(startVertIndex) + " out of range 0.." +
                                        std::to_string(VertCount() - 4));
            return;
        }
        for (int k = 0; k < 4; ++k)
        {
            m_VertDataList[static_cast<std::size_t>(startVertIndex + k)].Pos = glm::vec3(0.0f);
        }
    }

    int VertCount() const { return static_cast<int>(m_VertDataList.size()); }
    /// Vertices in the mesh's buffer after the last upload.
    int UploadedVertCount() const { return m_UploadedVerts; }

protected:
    /// Keep a CPU copy of the mesh (tests read it back); off by default, as a device mesh is.
    void SetMeshReadable(bool readable) { m_Readable = readable; }

private:
    static Platform::Render::IRender* Render() { return FindService<Platform::Render::IRender>(); }

    Platform::Render::SubMeshRange FullRange() const
    {
        Platform::Render::SubMeshRange range;
        range.firstIndex = 0;
        range.indexCount = static_cast<int>(m_Triangle.size());
        range.hasBounds = true;
        range.bounds.center = glm::vec3(0.0f);
        range.bounds.extents = glm::vec3(k_BoundRange * 0.5f);
        return range;
    }

    void WriteQuads(int firstQuad, int endQuad)
    {
        for (int q = firstQuad; q < endQuad; ++q)
        {
            const auto v = static_cast<std::size_t>(q) * 4;
            for (std::size_t k = 0; k < 4; ++k)
            {
                m_VertDataList[v + k].Pos = glm::vec3(0.0f);
            }
            const auto base = static_cast<std::uint16_t>(v);
            std::uint16_t* t = m_Triangle.data() + static_cast<std::size_t>(q) * 6;
            t[0] = base;
            t[1] = static_cast<std::uint16_t>(base + 1);
            t[2] = static_cast<std::uint16_t>(base + 2);
            t[3] = static_cast<std::uint16_t>(base + 2);
            t[4] = static_cast<std::uint16_t>(base + 3);
            t[5] = base;
        }
    }

    /// Sizes the mesh to the arrays and writes vertices and indices, directly or through the mesh.
    void RebuildMesh()
    {
        if (!m_HasMeshObject)
        {
            return;
        }
        if (m_UseGraphicsBuffer)
        {
            InitGraphicsBuffers(VertCount(), static_cast<int>(m_Triangle.size()));
            if (m_UseGraphicsBuffer)
            {
                return;
            }
        }
        UploadThroughMesh(VertCount());
    }

    /// The fallback: replaces the mesh with one made from the arrays.
    void UploadThroughMesh(int vertCount)
    {
        Platform::Render::IRender* render = Render();
        if (render == nullptr || !m_HasMeshObject)
        {
            return;
        }
        const bool direct = m_UseGraphicsBuffer;
        m_UseGraphicsBuffer = true;
        InitGraphicsBuffers(vertCount, static_cast<int>(m_Triangle.size()));
        m_UseGraphicsBuffer = direct;
        ++m_MeshUploads;
    }

    void AttachMesh(Platform::Render::MeshHandle mesh)
    {
        if (Platform::Render::RendererComponent* renderer = m_MeshRender.Get())
        {
            renderer->mesh = mesh;
        }
    }

    void ReleaseResources()
    {
        ReleaseGraphicsBuffers();
        if (Platform::Render::RendererComponent* renderer = m_MeshRender.Get())
        {
            if (Platform::IScene* scene = FindService<Platform::IScene>())
            {
                scene->Destroy(renderer->Object());
            }
        }
        m_MeshRender = {};
        m_HasMeshObject = false;
    }

protected:
    std::vector<T> m_VertDataList;
    std::vector<std::uint16_t> m_Triangle;
    Platform::Render::VertexLayout m_VertDescriptors;
    Platform::Render::MeshHandle m_VertexBuffer;
    Platform::Render::MeshHandle m_IndexBuffer;
    Platform::WeakRef<Platform::Render::RendererComponent> m_MeshRender;
    bool m_UseGraphicsBuffer = true;

public:
    /// Mesh re-creations of the fallback path (direct writes never re-create).
    int MeshUploadCount() const { return m_MeshUploads; }

private:
    std::string m_MeshName;
    int m_SortingOrder = 0;
    int m_UploadedVerts = 0;
    int m_MeshUploads = 0;
    bool m_HasMeshObject = false; ///< the mesh object exists
    bool m_Readable = false;
};

} // namespace Keldra::Core::AOT
