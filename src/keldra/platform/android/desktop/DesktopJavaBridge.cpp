/*
 * Stands in for Java on desktop: lookups accept whatever name is given, and static calls ignore
 * their arguments.
 */
#include "keldra/platform/android/desktop/DesktopJavaBridge.h"

namespace Keldra::Platform
{

JavaClass DesktopJavaBridge::FindClass(std::string_view className)
{
    // Looking up one name twice yields different ids.
    return JavaClass(std::string(className), m_NextId++);
}

std::string DesktopJavaBridge::CallStaticString(const JavaClass&, std::string_view, std::span<const JavaArg>)
{
    return {};
}

std::int32_t DesktopJavaBridge::CallStaticInt(const JavaClass&, std::string_view, std::span<const JavaArg>)
{
    return 0;
}

} // namespace Keldra::Platform
