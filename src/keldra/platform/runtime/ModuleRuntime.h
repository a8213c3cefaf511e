#pragma once
/// @file ModuleRuntime.h
/// @brief The hot-update module runtime: load a module from bytes, find a type by full name,
/// find a public static method by name, invoke it.
///
/// Threads: main thread. An invoked method runs to completion on the calling thread.
/// Lifetime: a loaded module stays mapped for the life of the runtime that loaded it (game code
/// registers callbacks with the frameworks), so types and methods stay valid as long.

#include "keldra/platform/Host.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Platform
{

class ModuleMethod
{
public:
    using Function = void (*)();
    ModuleMethod(std::string name, Function function) : m_Name(std::move(name)), m_Function(function) {}

    const std::string& Name() const noexcept { return m_Name; }
    /// Calls the static method without target or arguments. Exceptions of the method propagate.
    void Invoke() const { m_Function(); }

private:
    std::string m_Name;
    Function m_Function;
};

class ModuleType
{
public:
    ModuleType(std::string fullName, std::vector<ModuleMethod> methods)
        : m_FullName(std::move(fullName)), m_Methods(std::move(methods))
    {
    }

    const std::string& FullName() const noexcept { return m_FullName; }
    /// The public static method of this name (ordinal), or null.
    const ModuleMethod* FindMethod(std::string_view name) const noexcept;
    const std::vector<ModuleMethod>& Methods() const noexcept { return m_Methods; }

private:
    std::string m_FullName;
    std::vector<ModuleMethod> m_Methods;
};

class Module
{
public:
    Module(std::string name, std::vector<ModuleType> types)
        : m_Name(std::move(name)), m_Types(std::move(types))
    {
    }
    virtual ~Module() = default;

    /// The assembly name the module declares.
    const std::string& Name() const noexcept { return m_Name; }
    /// The type of this full name (ordinal), or null.
    const ModuleType* FindType(std::string_view fullName) const noexcept;
    const std::vector<ModuleType>& Types() const noexcept { return m_Types; }

private:
    std::string m_Name;
    std::vector<ModuleType> m_Types;
};

/// A loaded module, or why loading failed.
struct ModuleLoadResult
{
    std::shared_ptr<const Module> module;
    std::string error; ///< empty on success

    explicit operator bool() const noexcept { return module != nullptr; }
};

class IModuleRuntime
{
public:
    static constexpr Facility k_Facility = Facility::ModuleRuntime;
    virtual ~IModuleRuntime() = default;

    /// Loads a module from its bytes. Bytes that are not a valid module give an error, never a
    /// crash. The bytes are copied; the caller keeps ownership.
    virtual ModuleLoadResult LoadModule(std::span<const std::uint8_t> bytes) = 0;
};

} // namespace Keldra::Platform
