/*
 * Interns names into integer ids and maps ids back, through one process-wide table guarded by its
 * mutex.
 */
#include "keldra/platform/render/ShaderProperty.h"

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Keldra::Platform::Render
{
namespace
{

struct PropertyTable
{
    std::mutex mutex;
    std::deque<std::string> names; // stable storage: map keys view into it
    std::unordered_map<std::string_view, int> ids;
};

PropertyTable& Table()
{
    static PropertyTable table;
    return table;
}

} // namespace

int ShaderPropertyId(std::string_view name)
{
    PropertyTable& table = Table();
    std::lock_guard lock(table.mutex);
    if (const auto it = table.ids.find(name); it != table.ids.end())
    {
        return it->second;
    }
    // The map key has to view the stored string, because the caller's characters may be gone after
    // the call; a deque leaves elements in place when it grows.
    const std::string& stored = table.names.emplace_back(name);
    // Taken after the append, so the first name gets id 1 and sits at index 0.
    const int id = static_cast<int>(table.names.size());
    table.ids.emplace(stored, id);
    return id;
}

std::string_view ShaderPropertyName(int id)
{
    PropertyTable& table = Table();
    std::lock_guard lock(table.mutex);
    if (id < 1 || static_cast<std::size_t>(id) > table.names.size())
    {
        return {};
    }
    return table.names[static_cast<std::size_t>(id - 1)];
}

} // namespace Keldra::Platform::Render
