#pragma once
/// @file ShaderProperty.h
/// @brief Shader property ids: stable integers interned from property names.

#include <string_view>

namespace Keldra::Platform::Render
{

/// The id of the shader property `name`. The same name gives the same id for the life of the
/// process; different names give different ids. Ids start at 1 (0 is never an id).
/// Threads: any thread (interning takes a lock; look ids up once and keep them).
int ShaderPropertyId(std::string_view name);

/// The name interned under `id`, or an empty view for an unknown id. Any thread.
std::string_view ShaderPropertyName(int id);

} // namespace Keldra::Platform::Render
