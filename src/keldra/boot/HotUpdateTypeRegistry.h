#pragma once
/// @file HotUpdateTypeRegistry.h
/// @brief Types of hot-update code reached by full name at run time, with typed static
/// operations: what the framework finds by reflection in the managed original.
///
/// Game code registers a type's operations under its assembly's name when its module starts;
/// framework code finds the type by full name (types registered without an assembly first, then
/// every assembly in registration order) and an operation by name and exact signature.
///
/// Threads: main thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace Keldra::Core
{

class HotUpdateTypeRegistry
{
public:
    class Type
    {
    public:
        explicit Type(std::string fullName) : m_FullName(std::move(fullName)) {}
        const std::string& FullName() const noexcept { return m_FullName; }

        /// The public static operation `name` whose signature is exactly `Signature`, or null.
        template <class Signature> const std::function<Signature>* FindMethod(std::string_view name) const
        {
            for (const auto& method : m_Methods)
            {
                if (method.name == name && method.signature == std::type_index(typeid(Signature)))
                {
                    return static_cast<const std::function<Signature>*>(method.function.get());
                }
            }
            return nullptr;
        }

        /// Adds or replaces the operation of this name and signature.
        template <class Signature> void SetMethod(std::string name, std::function<Signature> function)
        {
            auto stored = std::make_shared<std::function<Signature>>(std::move(function));
            for (auto& method : m_Methods)
            {
                if (method.name == name && method.signature == std::type_index(typeid(Signature)))
                {
                    method.function = std::move(stored);
                    return;
                }
            }
            m_Methods.push_back({std::move(name), std::type_index(typeid(Signature)), std::move(stored)});
        }

    private:
        struct Method
        {
            std::string name;
            std::type_index signature;
            std::shared_ptr<void> function;
        };
        std::string m_FullName;
        std::vector<Method> m_Methods;
    };

    static HotUpdateTypeRegistry& Instance();

    /// The type of `fullName` in `assembly` ("" for the framework's own), created when missing.
    Type& RegisterType(std::string_view assembly, std::string_view fullName);
    /// Forgets every type of an assembly.
    void UnregisterAssembly(std::string_view assembly);
    void Clear();

    /// A type registered without an assembly, by full name (ordinal), or null.
    const Type* GetType(std::string_view fullName) const;
    /// The first type of this full name in the assemblies, in registration order, or null.
    const Type* FindTypeInAssemblies(std::string_view fullName) const;

private:
    struct Assembly
    {
        std::string name;
        std::vector<std::unique_ptr<Type>> types;
    };
    Assembly* FindAssembly(std::string_view name);
    static const Type* FindIn(const Assembly& assembly, std::string_view fullName);

    std::vector<Assembly> m_Assemblies; // [0] is the framework's own ("")
};

} // namespace Keldra::Core
