/*
 * Turns the exception being handled into a log entry made of its type name, its message and the
 * place it was caught. LogCurrentException rethrows inside its own try block to sort the
 * exception, TypeName demangles the type, and the outer catch keeps the noexcept promise.
 */
#include "keldra/platform/engine/Guard.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <string>
#include <typeinfo>

namespace Keldra::Platform
{
namespace
{

std::string TypeName(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

} // namespace

void LogCurrentException(ILog& log, std::string_view where) noexcept
{
    try
    {
        std::string text;
        std::string stack = "at ";
        stack.append(where);
        try
        {
            throw;
        }
        catch (const std::exception& e)
        {
            // typeid through the polymorphic reference gives the dynamic type, so a
            // std::runtime_error is logged under that name.
            text = TypeName(typeid(e));
            text += ": ";
            text += e.what();
        }
        catch (...)
        {
            const std::type_info* type = abi::__cxa_current_exception_type();
            text = type != nullptr ? TypeName(*type) : std::string("unknown exception");
            text += ": (no message)";
        }
        log.Exception(text, stack);
    }
    catch (...)
    {
        // Out of memory while reporting: nothing sensible is left to do.
    }
}

} // namespace Keldra::Platform
