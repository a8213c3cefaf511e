/*
 * Turns the borrowed views of a Java call into owned strings and byte vectors, which can then be
 * read back by index and type.
 */
#include "keldra/platform/android/JavaCallArgs.h"

namespace Keldra::Platform
{

void JavaCallArgs::CopyArgs(std::span<const JavaArg> views)
{
    args.clear();
    args.reserve(views.size());
    for (const JavaArg& arg : views)
    {
        if (const auto* text = std::get_if<std::string_view>(&arg))
        {
            // Copied because the view may dangle once the call returns.
            args.emplace_back(std::string(*text));
        }
        else
        {
            const auto bytes = std::get<std::span<const std::uint8_t>>(arg);
            args.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        }
    }
}

// An absent index, a bytes argument and a genuinely empty text all give the same empty result.
std::string JavaCallArgs::Text(std::size_t i) const
{
    if (i < args.size())
    {
        if (const auto* text = std::get_if<std::string>(&args[i]))
        {
            return *text;
        }
    }
    return {};
}

std::vector<std::uint8_t> JavaCallArgs::Bytes(std::size_t i) const
{
    if (i < args.size())
    {
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&args[i]))
        {
            return *bytes;
        }
    }
    return {};
}

} // namespace Keldra::Platform
