#include "keldra/platform/render/DrawValidation.h"

#include "keldra/platform/render/ShaderProperty.h"

#include <string>

namespace Keldra::Platform::Render
{
namespace
{

bool CheckTarget(const RenderStore& store, MeshHandle mesh, int subMesh, MaterialHandle material,
                 std::string_view what)
{
    const StoredMesh* m = store.Mesh(mesh);
    const char* fault = nullptr;
    if (m == nullptr)
    {
        fault = "mesh invalid";
    }
    else if (subMesh < 0 || subMesh >= m->info.SubMeshCount())
    {
        fault = "sub-mesh index out of range";
    }
    else if (store.Material(material) == nullptr)
    {
        fault = "material invalid";
    }
    if (fault == nullptr)
    {
        return true;
    }
    LogRenderError(std::string("[Render](").append(what).append(")").append(fault));
    return false;
}

bool CheckStreams(const RenderCaps& caps, const DrawInstancedCall& call)
{
    const std::span<const InstanceStream> streams = call.instanceStreams;
    if (static_cast<int>(streams.size()) > caps.maxInstanceStreams)
    {
        LogRenderError("[Render](DrawMeshInstanced)too many instance streams:[" +
                       std::to_string(streams.size()) + "]");
        return false;
    }
    for (std::size_t i = 0; i < streams.size(); ++i)
    {
        const InstanceStream& s = streams[i];
        bool repeated = false;
        for (std::size_t j = 0; j < i; ++j)
        {
            repeated = repeated || streams[j].propertyId == s.propertyId;
        }
        if (s.propertyId <= 0 || s.data == nullptr || s.count < call.count || repeated)
        {
            LogRenderError(std::string("[Render](DrawMeshInstanced)instance stream invalid, property:[")
                               .append(ShaderPropertyName(s.propertyId))
                               .append("] count:[")
                               .append(std::to_string(s.count))
                               .append("]"));
            return false;
        }
    }
    return true;
}

} // namespace

bool ValidateInstancedDraw(const RenderStore& store, const RenderCaps& caps, const DrawInstancedCall& call,
                           bool& refused)
{
    refused = false;
    if (call.count == 0)
    {
        return false;
    }
    if (call.count < 0 || call.count > caps.maxInstancesPerDraw ||
        static_cast<std::size_t>(call.count) > call.matrices.size())
    {
        LogRenderError("[Render](DrawMeshInstanced)instance count out of range:[" +
                       std::to_string(call.count) + "] matrices:[" + std::to_string(call.matrices.size()) +
                       "]");
        refused = true;
        return false;
    }
    if (!CheckTarget(store, call.mesh, call.subMeshIndex, call.material, "DrawMeshInstanced") ||
        !CheckStreams(caps, call))
    {
        refused = true;
        return false;
    }
    return true;
}

bool ValidateMeshDraw(const RenderStore& store, const DrawMeshCall& call)
{
    return CheckTarget(store, call.mesh, call.subMeshIndex, call.material, "DrawMesh");
}

} // namespace Keldra::Platform::Render
