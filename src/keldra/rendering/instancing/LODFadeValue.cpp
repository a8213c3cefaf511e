/*
 * Recycles fade-value objects last in, first out; a reused one still carries its old contents.
 */
#include "keldra/rendering/instancing/LODFadeValue.h"

namespace Keldra::Rendering
{

std::unique_ptr<LODFadeValue> LODFadeValuePool::Get()
{
    if (m_Idle.empty())
    {
        return std::make_unique<LODFadeValue>();
    }
    std::unique_ptr<LODFadeValue> value = std::move(m_Idle.back());
    m_Idle.pop_back();
    return value;
}

void LODFadeValuePool::Release(std::unique_ptr<LODFadeValue> value)
{
    // A value that is not kept is destroyed with the parameter.
    if (value != nullptr && static_cast<int>(m_Idle.size()) < k_MaxIdle)
    {
        m_Idle.push_back(std::move(value));
    }
}

} // namespace Keldra::Rendering
