/*
 * Looks up types and methods by exact name with a linear scan; the returned pointer goes into the
 * owner's vector, so it is valid only while that Module or ModuleType lives.
 */
#include "keldra/platform/runtime/ModuleRuntime.h"

#include <algorithm>

namespace Keldra::Platform
{

// With duplicate names the first entry wins.
const ModuleMethod* ModuleType::FindMethod(std::string_view name) const noexcept
{
    const auto it = std::find_if(m_Methods.begin(), m_Methods.end(),
                                 [name](const ModuleMethod& method) { return method.Name() == name; });
    return it == m_Methods.end() ? nullptr : &*it;
}

const ModuleType* Module::FindType(std::string_view fullName) const noexcept
{
    const auto it = std::find_if(m_Types.begin(), m_Types.end(),
                                 [fullName](const ModuleType& type) { return type.FullName() == fullName; });
    return it == m_Types.end() ? nullptr : &*it;
}

} // namespace Keldra::Platform
