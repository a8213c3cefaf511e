/*
 * Hands out, through a base pointer, an object whose hooks only bump a counter, keeping its
 * concrete type private.
 */
#include "OpaqueTicker.h"

namespace Keldra::Bench
{
namespace
{

struct OpaqueTicker final : OpaqueBase
{
    std::uint64_t ticks = 0;
    void Update() override { ++ticks; }
    void LateUpdate() override { ++ticks; }
};

} // namespace

OpaqueBase::~OpaqueBase() = default;

std::unique_ptr<OpaqueBase> MakeOpaqueTicker()
{
    return std::make_unique<OpaqueTicker>();
}

} // namespace Keldra::Bench
