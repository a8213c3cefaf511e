/*
 * Deforms vertices with a cage of movable control points, either eight corner fields blended
 * linearly or a lattice of scene objects blended as a Bézier volume. Each vertex is first turned
 * into 0..1 fractions of a bounding box, and these fractions then weight the control points. Both
 * variants place their points on the box of the first input they fit, so an untouched cage
 * reproduces the mesh. GetBoolOldData reports a change when a control point has moved or the cage
 * has not been set up yet. The lattice variant holds weak handles to its helper objects, so passes
 * must cope with helpers that have disappeared.
 */
#include "keldra/meshmodify/MeshModifyFFD.h"

#include "keldra/platform/engine/Log.h"

#include <algorithm>
#include <glm/common.hpp>

namespace Keldra::Rendering
{
namespace
{

inline glm::vec3 Lerp(const glm::vec3& a, const glm::vec3& b, float t) noexcept
{
    return a + (b - a) * t;
}

} // namespace

// --- 2×2×2 ----------------------------------------------------------------------------------

glm::vec3& MeshModifyFFD2x2x2::Corner(int index) noexcept
{
    // The order is a contract with the corner placement and the blend in ModifyEffect: 0 to 3 go
    // round the low-x face, and adding 4 gives the same corner on the high-x face. An index out of
    // range is limited to the nearest end.
    glm::vec3* fields[8] = {&helperpoint0, &helperpoint1, &helperpoint2, &helperpoint3,
                            &helperpoint4, &helperpoint5, &helperpoint6, &helperpoint7};
    return *fields[std::clamp(index, 0, 7)];
}

void MeshModifyFFD2x2x2::Start()
{
    for (int i = 0; i < 8; ++i)
    {
        m_OldHelperPoint[static_cast<std::size_t>(i)] = Corner(i);
    }
    // Moving one remembered corner makes the first comparison fail.
    m_OldHelperPoint[0] += glm::vec3(0.0f, 1.0f, 0.0f);
}

void MeshModifyFFD2x2x2::GetBoolOldData()
{
    // While the cage still has to be placed, this starts as false, so the pass that places it
    // cannot be skipped.
    bool same = resetStartPos;
    for (int i = 0; i < 8; ++i)
    {
        same = same && NearlyEqual(m_OldHelperPoint[static_cast<std::size_t>(i)], Corner(i));
    }
    if (!same)
    {
        for (int i = 0; i < 8; ++i)
        {
            m_OldHelperPoint[static_cast<std::size_t>(i)] = Corner(i);
        }
    }
    isOldData = same;
}

SharedVertices MeshModifyFFD2x2x2::ModifyEffect(const SharedVertices& vectors,
                                                Platform::SceneObject* transform)
{
    (void)transform;
    if (vectors == nullptr || vectors->empty())
    {
        return vectors;
    }
    for (int i = 0; i < 8; ++i)
    {
        m_Corners[static_cast<std::size_t>(i)] = Corner(i);
    }
    if (!resetStartPos)
    {
        // The box is measured only when the cage is placed, and later passes keep using it even if
        // the input changes. Clearing resetStartPos fits the cage again, which also overwrites
        // corners that were moved.
        m_MeshSize = GetMeshSize(*vectors);
        const glm::vec3 lo = m_MeshSize.min;
        const glm::vec3 hi = m_MeshSize.max;
        m_Corners = {glm::vec3(lo.x, lo.y, lo.z), glm::vec3(lo.x, lo.y, hi.z), glm::vec3(lo.x, hi.y, hi.z),
                     glm::vec3(lo.x, hi.y, lo.z), glm::vec3(hi.x, lo.y, lo.z), glm::vec3(hi.x, lo.y, hi.z),
                     glm::vec3(hi.x, hi.y, hi.z), glm::vec3(hi.x, hi.y, lo.z)};
        // The placed corners become the handles, so the next frame starts from them.
        for (int i = 0; i < 8; ++i)
        {
            Corner(i) = m_Corners[static_cast<std::size_t>(i)];
            // Updating the remembered copy as well keeps the placement itself from looking like a
            // user's change in the next comparison.
            m_OldHelperPoint[static_cast<std::size_t>(i)] = Corner(i);
        }
        resetStartPos = true;
    }
    const auto& c = m_Corners;
    std::shared_ptr<Vertices> out = AcquireOutput(vectors->size());
    const Vertices& in = *vectors;
    for (std::size_t n = 0; n < in.size(); ++n)
    {
        const glm::vec3 t = GetTonMeshSize(m_MeshSize, in[n]);
        // Four x edges are blended first, then two along y, then one along z; the digits in c10
        // mean high y, low z. At the box centre each corner weighs 1/8, so pulling one corner by 1
        // moves that vertex by 0.125.
        const glm::vec3 c00 = Lerp(c[0], c[4], t.x);
        const glm::vec3 c10 = Lerp(c[3], c[7], t.x);
        const glm::vec3 c01 = Lerp(c[1], c[5], t.x);
        const glm::vec3 c11 = Lerp(c[2], c[6], t.x);
        const glm::vec3 c0 = Lerp(c00, c10, t.y);
        const glm::vec3 c1 = Lerp(c01, c11, t.y);
        (*out)[n] = Lerp(c0, c1, t.z);
    }
    return out;
}

// --- custom lattice -------------------------------------------------------------------------

void MeshModifyFFDCustom::FFDcoutClamp() noexcept
{
    // x must be fixed first, because it is the upper bound for y and std::clamp needs that bound
    // to be at least 2. A request of (3, 5, 1) becomes (3, 3, 2). The minimum of 2 also keeps the
    // division by n - 1 in Build away from zero.
    ffdCount.x = std::max(ffdCount.x, 2);
    ffdCount.y = std::clamp(ffdCount.y, 2, ffdCount.x);
    ffdCount.z = std::max(ffdCount.z, 2);
}

std::string MeshModifyFFDCustom::TopName() const
{
    return "ffd" + std::to_string(ffdCount.x) + "x" + std::to_string(ffdCount.y) + "x" +
           std::to_string(ffdCount.z);
}

void MeshModifyFFDCustom::Start()
{
    m_CreateHelpers = true;
}

void MeshModifyFFDCustom::SetCreateHelpers(bool on)
{
    const bool wasOn = m_CreateHelpers;
    m_CreateHelpers = on;
    // Only the step from on to off rebuilds the helpers; repeating the same value does nothing.
    if (wasOn && !on)
    {
        NewHelpers();
    }
}

Platform::SceneObject* MeshModifyFFDCustom::Helper(int i, int j, int k) const
{
    // Limits come from the lattice that was built, not from ffdCount, which may have been edited
    // since.
    if (i < 0 || j < 0 || k < 0 || i >= m_GridSize.x || j >= m_GridSize.y || k >= m_GridSize.z)
    {
        return nullptr;
    }
    // k runs fastest, then j, then i, as in Build. In a 3x2x2 lattice, (2, 1, 0) is (2 * 2 + 1) *
    // 2 + 0 = 10.
    const auto index = static_cast<std::size_t>((i * m_GridSize.y + j) * m_GridSize.z + k);
    return index < helpers.size() ? helpers[index].Get() : nullptr;
}

void MeshModifyFFDCustom::GetBoolOldData()
{
    // No helpers yet: the first evaluation must build them.
    bool same = m_StartSet && !helpers.empty() && m_HelpersPos.size() == helpers.size();
    for (std::size_t n = 0; same && n < helpers.size(); ++n)
    {
        const Platform::SceneObject* h = helpers[n].Get();
        // A vanished helper compares as the zero vector. Its loss normally shows as one change,
        // after which the stored zero matches again.
        same = NearlyEqual(h != nullptr ? h->Position() : glm::vec3(0.0f), m_HelpersPos[n]);
    }
    if (!same)
    {
        m_HelpersPos.resize(helpers.size());
        for (std::size_t n = 0; n < helpers.size(); ++n)
        {
            const Platform::SceneObject* h = helpers[n].Get();
            m_HelpersPos[n] = h != nullptr ? h->Position() : glm::vec3(0.0f);
        }
    }
    isOldData = same;
}

void MeshModifyFFDCustom::StartSet(const Vertices& input)
{
    // Set once, so later inputs of another size do not move the helpers; ModifyEffect maps each
    // input's own box onto the lattice instead.
    m_StartSet = true;
    Build(GetMeshSize(input), false);
}

void MeshModifyFFDCustom::NewHelpers()
{
    for (auto& h : helpers)
    {
        if (Platform::SceneObject* o = h.Get())
        {
            o->Scene().Destroy(*o);
        }
    }
    // With the list emptied, Build finds no helper to keep and recreates each one at its even
    // spacing inside the last box, so moved positions are lost.
    helpers.clear();
    Build(m_Box, true);
}

void MeshModifyFFDCustom::Build(const MeshSize& box, bool announce)
{
    FFDcoutClamp();
    m_Box = box;
    Platform::SceneObject* top = helperTop.Get();
    // An object already marked for destruction may still be reachable, so both tests are needed
    // before reusing it as the parent.
    if (top == nullptr || top->IsDestroyRequested())
    {
        top = &Object().Scene().CreateObject(TopName(), &Object());
        top->SetLocalPosition(glm::vec3(0.0f));
        helperTop = top->Weak();
    }
    top->SetName(TopName());
    const int nx = ffdCount.x;
    const int ny = ffdCount.y;
    const int nz = ffdCount.z;
    const auto count =
        static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) * static_cast<std::size_t>(nz);
    // A different count discards all the helpers, including moved ones. With the same count, only
    // empty or dying slots are refilled below.
    if (helpers.size() != count)
    {
        for (auto& h : helpers)
        {
            if (Platform::SceneObject* o = h.Get())
            {
                o->Scene().Destroy(*o);
            }
        }
        helpers.assign(count, {});
    }
    // Spreads n points evenly from edge to edge: for n = 3 the fractions are 0, 0.5 and 1, so on a
    // box from 0 to 4 the middle helper sits at 2.
    const auto fraction = [](int i, int n)
    { return std::clamp(static_cast<float>(i) / static_cast<float>(n - 1), 0.0f, 1.0f); };
    std::size_t index = 0;
    for (int i = 0; i < nx; ++i)
    {
        for (int j = 0; j < ny; ++j)
        {
            for (int k = 0; k < nz; ++k, ++index)
            {
                if (helpers[index].Get() != nullptr && !helpers[index].IsDestroyRequested())
                {
                    continue; // an existing helper keeps its authored place
                }
                const std::string name =
                    top->Name() + "_" + std::to_string(i) + "x" + std::to_string(j) + "x" + std::to_string(k);
                Platform::SceneObject& h = Object().Scene().CreateObject(name, top);
                h.SetLocalPosition(box.min +
                                   glm::vec3(fraction(i, nx), fraction(j, ny), fraction(k, nz)) * box.length);
                h.SetLocalRotation(glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
                h.SetLocalScale(glm::vec3(1.0f));
                helpers[index] = h.Weak();
            }
        }
    }
    // Recorded only now, so lookups and passes use the lattice that exists; an edited ffdCount has
    // no effect on them until the next build.
    m_GridSize = {nx, ny, nz};
    m_HelpersPos.resize(helpers.size());
    for (std::size_t n = 0; n < helpers.size(); ++n)
    {
        // Each slot was either kept or filled by the loop above, so the handle can be dereferenced
        // without a test.
        m_HelpersPos[n] = helpers[n]->Position(); // a fresh build is the state just computed from
    }
    if (announce)
    {
        Platform::EngineLog().Info(top->Name() + " 生成辅助控制点完成！一共生成" + std::to_string(count) +
                                   "个辅助控制点");
    }
}

SharedVertices MeshModifyFFDCustom::ModifyEffect(const SharedVertices& vectors,
                                                 Platform::SceneObject* transform)
{
    (void)transform;
    if (vectors == nullptr || vectors->empty())
    {
        return vectors;
    }
    if (!m_StartSet)
    {
        StartSet(*vectors);
    }
    const int nx = m_GridSize.x;
    const int ny = m_GridSize.y;
    const int nz = m_GridSize.z;
    const auto total = static_cast<std::size_t>(nx * ny * nz);
    // Control points by lattice index; a helper that is gone keeps its last known place.
    m_HelperPointCache.resize(total);
    for (std::size_t n = 0; n < total && n < helpers.size(); ++n)
    {
        if (Platform::SceneObject* h = helpers[n].Get())
        {
            // Positions are relative to the top object, so moving that object does not shift the
            // control points.
            m_HelperPointCache[n] = h->LocalPosition();
        }
    }
    // Unlike the eight-corner cage, the box is measured on each pass, so the fractions follow the
    // current input.
    const MeshSize box = GetMeshSize(*vectors);
    // One scratch row serves both the x and the y step, so it needs the longest side. BizerInPlace
    // overwrites it, which is why it is refilled before each call.
    m_Points.resize(static_cast<std::size_t>(std::max(nx, std::max(ny, nz))));
    std::vector<glm::vec3>& yz = m_Yz;
    yz.resize(static_cast<std::size_t>(ny * nz));
    std::shared_ptr<Vertices> out = AcquireOutput(vectors->size());
    const Vertices& in = *vectors;
    for (std::size_t n = 0; n < in.size(); ++n)
    {
        const glm::vec3 t = GetTonMeshSize(box, in[n]);
        // First collapse: each row along x becomes one point, leaving a sheet of ny by nz points.
        // With three planes along x, the middle one weighs 2 * 0.5 * 0.5 = 0.5 at t.x = 0.5, so
        // moving that plane by 1 moves the vertex by 0.5.
        for (int j = 0; j < ny; ++j)
        {
            for (int k = 0; k < nz; ++k)
            {
                for (int i = 0; i < nx; ++i)
                {
                    m_Points[static_cast<std::size_t>(i)] =
                        m_HelperPointCache[static_cast<std::size_t>((i * ny + j) * nz + k)];
                }
                yz[static_cast<std::size_t>(j * nz + k)] =
                    BizerInPlace(std::span<glm::vec3>(m_Points.data(), static_cast<std::size_t>(nx)), t.x);
            }
        }
        for (int k = 0; k < nz; ++k)
        {
            for (int j = 0; j < ny; ++j)
            {
                m_Points[static_cast<std::size_t>(j)] = yz[static_cast<std::size_t>(j * nz + k)];
            }
            // Writing into the sheet while reading it works because slot k belongs to column k,
            // which has just been copied out; later columns never read it. The first nz slots then
            // hold the final row for the z step.
            yz[static_cast<std::size_t>(k)] =
                BizerInPlace(std::span<glm::vec3>(m_Points.data(), static_cast<std::size_t>(ny)), t.y);
        }
        (*out)[n] = BizerInPlace(std::span<glm::vec3>(yz.data(), static_cast<std::size_t>(nz)), t.z);
    }
    return out;
}

} // namespace Keldra::Rendering
