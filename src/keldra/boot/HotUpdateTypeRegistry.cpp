/*
 * Keeps one process-wide table of types grouped by assembly name, in registration order, and
 * searches it with linear scans. Registration finds or creates the assembly, then the type; the
 * two public lookups differ in whether they scan just the unnamed assembly or all of them. Each
 * Type has its own heap allocation, so its address survives growth of either vector until its
 * assembly is removed.
 */
#include "keldra/boot/HotUpdateTypeRegistry.h"

#include <algorithm>

namespace Keldra::Core
{

HotUpdateTypeRegistry& HotUpdateTypeRegistry::Instance()
{
    static HotUpdateTypeRegistry registry;
    return registry;
}

HotUpdateTypeRegistry::Assembly* HotUpdateTypeRegistry::FindAssembly(std::string_view name)
{
    for (auto& assembly : m_Assemblies)
    {
        if (assembly.name == name)
        {
            return &assembly;
        }
    }
    return nullptr;
}

const HotUpdateTypeRegistry::Type* HotUpdateTypeRegistry::FindIn(const Assembly& assembly,
                                                                 std::string_view fullName)
{
    for (const auto& type : assembly.types)
    {
        if (type->FullName() == fullName)
        {
            return type.get();
        }
    }
    return nullptr;
}

HotUpdateTypeRegistry::Type& HotUpdateTypeRegistry::RegisterType(std::string_view assembly,
                                                                 std::string_view fullName)
{
    Assembly* target = FindAssembly(assembly);
    if (target == nullptr)
    {
        m_Assemblies.push_back({std::string(assembly), {}});
        target = &m_Assemblies.back();
    }
    // Registering the same name again in one assembly returns the existing object with its methods
    // intact, so operations can be added in several steps.
    for (auto& type : target->types)
    {
        if (type->FullName() == fullName)
        {
            return *type;
        }
    }
    target->types.push_back(std::make_unique<Type>(std::string(fullName)));
    return *target->types.back();
}

void HotUpdateTypeRegistry::UnregisterAssembly(std::string_view assembly)
{
    // Destroys the assembly's Type objects, so pointers and references obtained earlier dangle; an
    // unknown name removes nothing.
    std::erase_if(m_Assemblies, [&](const Assembly& a) { return a.name == assembly; });
}

void HotUpdateTypeRegistry::Clear()
{
    m_Assemblies.clear();
}

const HotUpdateTypeRegistry::Type* HotUpdateTypeRegistry::GetType(std::string_view fullName) const
{
    for (const auto& assembly : m_Assemblies)
    {
        if (assembly.name.empty())
        {
            // RegisterType creates at most one assembly per name, so a miss here is final.
            return FindIn(assembly, fullName);
        }
    }
    return nullptr;
}

const HotUpdateTypeRegistry::Type*
HotUpdateTypeRegistry::FindTypeInAssemblies(std::string_view fullName) const
{
    for (const auto& assembly : m_Assemblies)
    {
        if (const Type* type = FindIn(assembly, fullName))
        {
            return type;
        }
    }
    return nullptr;
}

} // namespace Keldra::Core
