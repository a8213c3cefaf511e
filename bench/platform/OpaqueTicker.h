#pragma once
// A component-shaped object whose type the calling loop cannot see: made in OpaqueTicker.cpp, so
// the compiler cannot resolve its hooks and every call is a real virtual call, as the scene's are.
#include <cstdint>
#include <memory>

namespace Keldra::Bench
{

struct OpaqueBase
{
    virtual ~OpaqueBase();
    virtual void Update() = 0;
    virtual void LateUpdate() = 0;
};

std::unique_ptr<OpaqueBase> MakeOpaqueTicker();

} // namespace Keldra::Bench
