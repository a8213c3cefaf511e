/*
 * Holds the out-of-line half of the draw checks: the header's inline functions come here to log a
 * refusal or to go through an instanced draw's streams. CheckInstancedDraw settles the count and
 * the target first, so the stream check compares against a count already known to be positive and
 * covered by the matrices. Neither the store nor the call is changed.
 */
#include "keldra/platform/render/DrawValidation.h"

#include "keldra/platform/render/ShaderProperty.h"

#include <string>

namespace Keldra::Platform::Render::Detail
{

void LogTargetFault(const RenderStore& store, MeshHandle mesh, int subMesh, MaterialHandle material,
                    std::string_view what)
{
    const StoredMesh* m = store.Mesh(mesh);
    // Found by elimination: CheckTarget has already failed, so when mesh and sub-mesh both pass
    // below, only the material can be at fault.
    const char* fault = "material invalid";
    if (m == nullptr)
    {
        fault = "mesh invalid";
    }
    else if (subMesh < 0 || subMesh >= m->info.SubMeshCount())
    {
        fault = "sub-mesh index out of range";
    }
    (void)material;
    LogRenderError(std::string("[Render](").append(what).append(")").append(fault));
}

void LogCountFault(const DrawInstancedCall& call)
{
    LogRenderError("[Render](DrawMeshInstanced)instance count out of range:[" + std::to_string(call.count) +
                   "] matrices:[" + std::to_string(call.matrices.size()) + "]");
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
        // Looking back at earlier streams is enough to catch a repeat: with ids 5, 7, 5 the third
        // stream matches the first.
        for (std::size_t j = 0; j < i; ++j)
        {
            repeated = repeated || streams[j].propertyId == s.propertyId;
        }
        // A property is either uniform (in the block) or per instance, never both.
        repeated = repeated || (call.properties != nullptr && call.properties->Has(s.propertyId));
        // Surplus elements are accepted: for a count of 10, a stream of 12 passes and one of 9 is
        // refused.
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

} // namespace Keldra::Platform::Render::Detail
