#pragma once
/// @file JavaCallArgs.h
/// @brief Owning copies of a Java call's arguments, for bridges and doubles that record calls.

#include "keldra/platform/android/JavaBridge.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace Keldra::Platform
{

/// A recorded call's arguments, each an owning copy of its `JavaArg`.
struct JavaCallArgs
{
    using Arg = std::variant<std::string, std::vector<std::uint8_t>>;
    std::vector<Arg> args;

    /// Replaces `args` with copies of `views`.
    void CopyArgs(std::span<const JavaArg> views);
    /// Argument `i` as text (empty when absent or bytes).
    std::string Text(std::size_t i) const;
    /// Argument `i` as bytes (empty when absent or text).
    std::vector<std::uint8_t> Bytes(std::size_t i) const;
};

} // namespace Keldra::Platform
