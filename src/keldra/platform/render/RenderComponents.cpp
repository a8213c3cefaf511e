/*
 * Walks a RenderObject tree depth-first, a node before its children, to gather its renderers or to
 * find its first mesh filter.
 */
#include "keldra/platform/render/RenderComponents.h"

namespace Keldra::Platform::Render
{
namespace
{

void CollectRenderers(const RenderObject& node, std::vector<Renderer*>& out)
{
    if (node.renderer != nullptr)
    {
        out.push_back(node.renderer);
    }
    for (const RenderObject* child : node.children)
    {
        // A null child is skipped, since the recursive call takes a reference.
        if (child != nullptr)
        {
            CollectRenderers(*child, out);
        }
    }
}

MeshFilter* FindMeshFilter(const RenderObject& node)
{
    if (node.meshFilter != nullptr)
    {
        return node.meshFilter;
    }
    for (const RenderObject* child : node.children)
    {
        if (child != nullptr)
        {
            // The first hit ends the search, so a filter deep under an earlier child wins over one
            // directly on a later child.
            if (MeshFilter* found = FindMeshFilter(*child))
            {
                return found;
            }
        }
    }
    return nullptr;
}

} // namespace

std::vector<Renderer*> GetRenderersInChildren(const RenderObject& root)
{
    std::vector<Renderer*> out;
    CollectRenderers(root, out);
    return out;
}

MeshFilter* FindMeshFilterInChildren(const RenderObject& root)
{
    return FindMeshFilter(root);
}

} // namespace Keldra::Platform::Render
