// Bends and twists a bar, lays a second bar along a curved path, runs a few frames with the
// deformer stack cached, and prints the bounds before and after with a sketch of each shape.
#include "keldra/meshmodify/MeshModifyDeformers.h"
#include "keldra/meshmodify/MeshModifyMgr.h"
#include "keldra/meshmodify/MeshModifyPath.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/mesh/Mesh.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

using namespace Keldra;

void PrintBounds(const char* label, const Platform::MeshBounds& b)
{
    std::printf("  %-7s min (%6.3f, %6.3f, %6.3f)  max (%6.3f, %6.3f, %6.3f)\n", label, b.min.x, b.min.y,
                b.min.z, b.max.x, b.max.y, b.max.z);
}

/// Vertices projected on two axes into a small character grid.
void Sketch(const std::vector<glm::vec3>& vertices, int u, int v, const char* axes)
{
    constexpr int k_W = 48;
    constexpr int k_H = 14;
    // Reads the first vertex as the starting bounds, so the list must not be empty.
    glm::vec3 lo = vertices.front();
    glm::vec3 hi = lo;
    for (const auto& p : vertices)
    {
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
    // One span scales both axes, which keeps the shape's proportions. Height counts double because
    // the grid has about half as many rows per unit as columns, to suit tall characters. For the
    // starting bar, 4 wide and 0.5 high, the span is max(4, 1) = 4. The small minimum avoids a
    // division by zero when the vertices coincide.
    const float span = std::max({hi[u] - lo[u], (hi[v] - lo[v]) * 2.0f, 1e-6f});
    std::vector<std::string> rows(k_H, std::string(k_W, ' '));
    for (const auto& p : vertices)
    {
        const int x = static_cast<int>((p[u] - lo[u]) / span * (k_W - 1));
        // For that bar the top edge gives 0.5 / 4 * 2 * 13 = 3.25, cut to 3, so it uses the lowest
        // four rows.
        const int y = static_cast<int>((p[v] - lo[v]) / span * 2.0f * (k_H - 1));
        if (x >= 0 && x < k_W && y >= 0 && y < k_H)
        {
            // Rows print from the top down, so the lowest vertices (y = 0) go into the last row,
            // 13.
            rows[static_cast<std::size_t>(k_H - 1 - y)][static_cast<std::size_t>(x)] = '#';
        }
    }
    std::printf("  view %s:\n", axes);
    for (const auto& r : rows)
    {
        // Empty rows are dropped, which trims the space above flat shapes but also closes gaps
        // inside a shape.
        if (r.find('#') != std::string::npos)
        {
            std::printf("    |%s|\n", r.c_str());
        }
    }
}

} // namespace

int main()
{
    Platform::HeadlessHostOptions options;
    options.console = true;
    options.fixedDeltaTime = 1.0 / 60.0;
    auto host = Platform::CreateHeadlessHost(options);
    // Makes the host current, which Platform::Scene() below relies on. Declared after the host,
    // the scope ends before the host is destroyed.
    Platform::ScopedHost scope(*host);
    Platform::IScene& scene = Platform::Scene();

    // A bar along x, bent by 120 degrees and twisted by 90 about its length.
    Platform::SceneObject& bar = scene.CreateObject("bar");
    auto barMesh =
        std::make_shared<Platform::Mesh>(Platform::Mesh::Box({-2, -0.25f, -0.25f}, {2, 0.25f, 0.25f}, 8));
    int uploads = 0;
    // Installed before any frame runs, so the count includes the first upload and shows how often
    // the later frames upload again.
    barMesh->SetUploadHook([&uploads](const Platform::Mesh&) { ++uploads; });
    bar.AddComponent<Platform::MeshFilterComponent>(barMesh);
    auto& barMgr = bar.AddComponent<Rendering::MeshModifyMgr>();
    barMgr.useBeterMod = true;
    auto& twist = bar.AddComponent<Rendering::MeshModifyTwist>();
    twist.angle = 90.0f;
    twist.axis = Rendering::Axis::x;
    auto& bend = bar.AddComponent<Rendering::MeshModifyBend>();
    bend.angle = 120.0f;
    bend.axis = Rendering::Axis::x;
    // Bounds and vertices are copied now because the frames change this same mesh; read
    // afterwards, they would show the deformed shape.
    const Platform::MeshBounds barBefore = barMesh->Bounds();
    const std::vector<glm::vec3> barStart = barMesh->Vertices();

    // A bar along z laid on a path that curves through four points.
    Platform::SceneObject& pathObject = scene.CreateObject("path");
    for (const glm::vec3& p :
         {glm::vec3(0, 0, 0), glm::vec3(3, 0, 2), glm::vec3(4, 0, 5), glm::vec3(2, 0, 8)})
    {
        // The points are handed over only as children of the path object, created in the order the
        // path visits them and before the line component is added.
        scene.CreateObject("point", &pathObject).SetPosition(p);
    }
    auto& line = pathObject.AddComponent<Rendering::MeshModifyLine>();
    Platform::SceneObject& rope = scene.CreateObject("rope");
    auto ropeMesh =
        std::make_shared<Platform::Mesh>(Platform::Mesh::Box({-0.2f, -0.2f, 0.0f}, {0.2f, 0.2f, 6.0f}, 12));
    rope.AddComponent<Platform::MeshFilterComponent>(ropeMesh);
    auto& ropeMgr = rope.AddComponent<Rendering::MeshModifyMgr>();
    ropeMgr.useBeterMod = true;
    auto& form = rope.AddComponent<Rendering::MeshModifyPathForm>();
    // The form refers to the line weakly; the path object holds the component.
    form.path = line.WeakAs<Rendering::MeshModifyLine>();
    form.pathFormStep = 10.0f;
    form.twist = 180.0f;
    const Platform::MeshBounds ropeBefore = ropeMesh->Bounds();
    const std::vector<glm::vec3> ropeStart = ropeMesh->Vertices();

    // The "after" values below depend on these frames. Three are run so that the cached state can
    // be seen once the first has done the work.
    Platform::HeadlessLoop(*host)->RunFrames(3);

    std::printf("bar: %d vertices, twist %.0f + bend %.0f degrees about x\n", barMesh->VertexCount(),
                twist.angle, bend.angle);
    PrintBounds("before", barBefore);
    PrintBounds("after", barMesh->Bounds());
    // The bend reports its angles in radians; dividing by the degree-to-radian factor turns them
    // into degrees for printing.
    std::printf("  bend radius %.4f, angle range %.1f .. %.1f degrees, uploads %d in 3 frames, cached on "
                "frame 3: %s\n",
                bend.BendRadius(), bend.AngleMin() / Rendering::k_Deg2Rad,
                bend.AngleMax() / Rendering::k_Deg2Rad, uploads,
                barMgr.CurrentData().isOldVertex ? "yes" : "no");
    Sketch(barStart, 0, 1, "x-y before");
    Sketch(barMesh->Vertices(), 0, 1, "x-y after");

    std::printf("rope: %d vertices along a %.3f-long path (%zu points), step %.0f%%, twist %.0f\n",
                ropeMesh->VertexCount(), line.curveData.lineLength, line.curveData.m_PointLenth.size(),
                form.pathFormStep, form.twist);
    PrintBounds("before", ropeBefore);
    PrintBounds("after", ropeMesh->Bounds());
    // Axis 2 (z) runs across and axis 0 (x) upwards. The path's points all have y = 0, so this
    // view shows the whole curve. Before bending, the rope is 6 long and 0.4 wide, so its top edge
    // falls at 0.4 / 6 * 2 * 13 = 1.73, cut to row 1.
    Sketch(ropeStart, 2, 0, "z-x before");
    Sketch(ropeMesh->Vertices(), 2, 0, "z-x after");
    return 0;
}
