/*
 * Keeps string preferences in a map guarded by one mutex and mirrors the whole map to a JSON file.
 * The constructor fills the map from the file without locking, since no other thread can use the
 * object yet. After that, lookups are answered from memory, and a change rewrites the entire file
 * through WriteLocked while the mutex is still held, so files reach the disk in the order of the
 * changes.
 */
#include "keldra/platform/io/headless/FilePreferenceStore.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace Keldra::Platform
{
namespace fs = std::filesystem;

namespace
{

constexpr std::string_view k_FormatName = "keldra-preferences";

// The suffix goes on the full name, so "prefs.json" gives "prefs.json.tmp" in the same directory.
// That matters because rename can replace a file atomically only within one file system.
fs::path TempPath(const fs::path& file)
{
    fs::path tmp = file;
    tmp += ".tmp";
    return tmp;
}

/// Writes `text` to `path` and forces it to disk.
bool WriteDurably(const fs::path& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        return false;
    }
    const char* data = text.data();
    std::size_t left = text.size();
    bool ok = true;
    while (left > 0)
    {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0)
        {
            // A signal arrived before any byte was written, so the same range is tried again.
            if (errno == EINTR)
            {
                continue;
            }
            ok = false;
            break;
        }
        // write may take fewer bytes than asked: if 4 of 10 are accepted, data moves to the fifth
        // byte and left becomes 6.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close stands before ok so that the descriptor is released even when writing or fsync has
    // failed.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// A rename changes the directory, not the file, so the directory needs its own fsync for the new
// name to survive a power loss. This is best effort: failures are not reported. An empty dir, from
// a bare file name, means the current directory.
void SyncDirectory(const fs::path& dir)
{
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

FilePreferenceStore::FilePreferenceStore(fs::path file, std::shared_ptr<ILog> log)
    : m_File(std::move(file)), m_Log(std::move(log))
{
    Load();
}

void FilePreferenceStore::Load()
{
    if (m_File.empty())
    {
        return;
    }
    std::error_code ec;
    const fs::path tmp = TempPath(m_File);
    if (fs::exists(fs::symlink_status(tmp, ec)))
    {
        fs::remove(tmp, ec); // an interrupted write: the real file still holds the last good state
    }
    if (!fs::exists(m_File, ec))
    {
        return;
    }
    std::ifstream in(m_File, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // With exceptions turned off, malformed text, including an empty file, yields a discarded
    // value; field then returns null and the format check below rejects the file.
    const auto json = nlohmann::json::parse(buffer.str(), nullptr, false);
    const auto field = [&json](const char* name) -> const nlohmann::json*
    {
        if (json.is_discarded() || !json.is_object())
        {
            return nullptr;
        }
        const auto it = json.find(name);
        return it != json.end() ? &*it : nullptr;
    };
    const auto* format = field("format");
    const auto* version = field("version");
    const auto* values = field("values");
    if (format == nullptr || !format->is_string() || format->get<std::string>() != k_FormatName ||
        values == nullptr || !values->is_object())
    {
        if (m_Log)
        {
            m_Log->Error("[FilePreferenceStore](Load) unreadable preference file: " + m_File.string());
        }
        SetAside();
        return;
    }
    if (version == nullptr || !version->is_number_integer() ||
        version->get<std::int64_t>() != k_FormatVersion)
    {
        if (m_Log)
        {
            m_Log->Error("[FilePreferenceStore](Load) unknown preference file version " +
                         (version != nullptr ? version->dump() : std::string("(none)")) + ": " +
                         m_File.string());
        }
        SetAside();
        return;
    }
    // Only string values are taken over; since WriteLocked writes just the map, other entries are
    // gone after the next write.
    for (const auto& [key, value] : values->items())
    {
        if (value.is_string())
        {
            m_Values.emplace(key, value.get<std::string>());
        }
    }
}

void FilePreferenceStore::SetAside()
{
    // Keep the file we could not read, so the next write does not destroy it.
    fs::path aside = m_File;
    aside += ".bad";
    std::error_code ec;
    fs::rename(m_File, aside, ec);
}

bool FilePreferenceStore::HasKey(std::string_view key) const
{
    std::lock_guard lock(m_Mutex);
    return m_Values.find(key) != m_Values.end();
}

std::string FilePreferenceStore::GetString(std::string_view key, std::string_view fallback) const
{
    std::lock_guard lock(m_Mutex);
    const auto it = m_Values.find(key);
    // Returns a copy, because a reference into the map could be invalidated by another thread once
    // the lock is released.
    return it != m_Values.end() ? it->second : std::string(fallback);
}

void FilePreferenceStore::SetString(std::string_view key, std::string_view value)
{
    std::lock_guard lock(m_Mutex);
    auto it = m_Values.find(key);
    if (it == m_Values.end())
    {
        m_Values.emplace(std::string(key), std::string(value));
    }
    else if (it->second != value)
    {
        it->second.assign(value);
    }
    else
    {
        // An unchanged value skips the write, which would cost a full rewrite and disk flushes.
        return;
    }
    // The result is dropped: after a failed write the map still holds the new value, and the next
    // successful write carries it to disk.
    WriteLocked();
}

void FilePreferenceStore::DeleteKey(std::string_view key)
{
    std::lock_guard lock(m_Mutex);
    const auto it = m_Values.find(key);
    if (it != m_Values.end())
    {
        m_Values.erase(it);
        WriteLocked();
    }
}

void FilePreferenceStore::DeleteAll()
{
    std::lock_guard lock(m_Mutex);
    m_Values.clear();
    WriteLocked();
}

bool FilePreferenceStore::Save()
{
    std::lock_guard lock(m_Mutex);
    return WriteLocked();
}

// The caller must hold m_Mutex. It is not recursive, so the other methods call this instead of
// Save, which locks again.
bool FilePreferenceStore::WriteLocked()
{
    if (m_File.empty())
    {
        return false;
    }
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [key, value] : m_Values)
    {
        values[key] = value;
    }
    const nlohmann::json doc = {
        {"format", k_FormatName}, {"version", k_FormatVersion}, {"values", std::move(values)}};
    // Invalid UTF-8 in a value is replaced rather than failing the whole write.
    const std::string text = doc.dump(1, '\t', false, nlohmann::json::error_handler_t::replace);

    std::error_code ec;
    const fs::path tmp = TempPath(m_File);
    if (m_File.has_parent_path())
    {
        // ec is not checked here, because a directory that is still missing makes the open in
        // WriteDurably fail.
        fs::create_directories(m_File.parent_path(), ec);
    }
    if (!WriteDurably(tmp, text))
    {
        fs::remove(tmp, ec);
        if (m_Log)
        {
            m_Log->Error("[FilePreferenceStore](Save) could not write " + tmp.string());
        }
        return false;
    }
    // The flush has to come before this rename; otherwise a crash could leave the real name on
    // incomplete content.
    fs::rename(tmp, m_File, ec);
    if (ec)
    {
        fs::remove(tmp, ec);
        if (m_Log)
        {
            m_Log->Error("[FilePreferenceStore](Save) could not replace " + m_File.string());
        }
        return false;
    }
    SyncDirectory(m_File.parent_path());
    return true;
}

} // namespace Keldra::Platform
