/*
 * Fetches a small text record from the first configured base URL and turns it into typed fields.
 * The routine sends one GET on its first step, waits until the request is done, then checks the
 * response, strips a byte-order mark, parses the text and passes the outcome to the completion. A
 * shared state object carries the completion, the request and the sent flag from one step to the
 * next. Splitting and trimming work on views into the caller's text, and the parser copies what it
 * keeps into strings of its own.
 */
#include "keldra/boot/GameSplitVersionData.h"

#include "keldra/boot/AssemblyLoader.h"
#include "keldra/platform/http/Http.h"

#include <memory>

namespace Keldra::Core
{

namespace
{

/// Length of the white-space character that ends at `end` (0 when none).
std::size_t WhiteSpaceBefore(std::string_view text, std::size_t end) noexcept
{
    // Plain char may be signed, in which case a byte such as 0xC2 would be negative and match none
    // of the constants below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (end >= 1 && (byte(end - 1) == ' ' || (byte(end - 1) >= 0x09 && byte(end - 1) <= 0x0D)))
    {
        return 1;
    }
    // U+0085 and U+00A0 take two bytes in UTF-8, so the lead byte 0xC2 has to be checked as well
    // as the last byte.
    if (end >= 2 && byte(end - 2) == 0xC2 && (byte(end - 1) == 0x85 || byte(end - 1) == 0xA0))
    {
        return 2;
    }
    if (end >= 3)
    {
        const unsigned a = byte(end - 3);
        const unsigned b = byte(end - 2);
        const unsigned c = byte(end - 1);
        const bool ogham = a == 0xE1 && b == 0x9A && c == 0x80;
        // E2 80 8A (U+200A) matches, while E2 80 8B (U+200B, zero width space) does not and stays
        // in the text.
        const bool general =
            a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF);
        const bool mathematical = a == 0xE2 && b == 0x81 && c == 0x9F;
        const bool ideographic = a == 0xE3 && b == 0x80 && c == 0x80;
        if (ogham || general || mathematical || ideographic)
        {
            return 3;
        }
    }
    return 0;
}

/// Length of the white-space character that starts at `begin` (0 when none).
std::size_t WhiteSpaceAt(std::string_view text, std::size_t begin) noexcept
{
    // Tries prefixes of one to three bytes and accepts one only if the backward test reports
    // exactly that length, so the match starts at `begin`. For E3 80 80, lengths 1 and 2 give 0
    // and length 3 gives 3.
    for (std::size_t length = 1; length <= 3 && begin + length <= text.size(); ++length)
    {
        if (WhiteSpaceBefore(text.substr(0, begin + length), begin + length) == length)
        {
            return length;
        }
    }
    return 0;
}

// Empty parts are kept and the result has at least one element: "a||b" gives "a", "" and "b", and
// empty text gives one empty part. The views are valid only as long as the text behind `text`.
std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (true)
    {
        const std::size_t at = text.find(separator, begin);
        if (at == std::string_view::npos)
        {
            parts.push_back(text.substr(begin));
            return parts;
        }
        parts.push_back(text.substr(begin, at - begin));
        begin = at + 1;
    }
}

// The pointer leads into the loader's own list, so use it at once and do not keep it across
// frames.
const std::string* FirstBaseUrl()
{
    const AssemblyLoader* loader = AssemblyLoader::Instance();
    if (loader == nullptr || !loader->gameLoaderConfig || loader->gameLoaderConfig->hostNameList.empty())
    {
        return nullptr;
    }
    return &loader->gameLoaderConfig->hostNameList.front();
}

} // namespace

std::string_view TrimUnicodeWhiteSpace(std::string_view text) noexcept
{
    std::size_t begin = 0;
    while (begin < text.size())
    {
        const std::size_t length = WhiteSpaceAt(text, begin);
        if (length == 0)
        {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin)
    {
        // Cutting the text at `begin` keeps the backward test from reading bytes that the first
        // loop has already removed.
        const std::size_t length = WhiteSpaceBefore(text.substr(begin), end - begin);
        if (length == 0)
        {
            break;
        }
        end -= length;
    }
    return text.substr(begin, end - begin);
}

bool GameSplitVersionData::TryParse(std::optional<std::string_view> value, GameSplitVersionData& data)
{
    // The reset comes first, so a failed parse leaves the defaults and nothing of an earlier
    // record.
    data = GameSplitVersionData();
    if (!value)
    {
        return false;
    }
    // Fields are cut before server entries, so an entry cannot contain ':'. For example, " s1 | s2
    // : 1.2.3 : TRUE" gives the servers s1 and s2, version 1.2.3 and a true flag.
    const auto fields = Split(*value, ':');
    if (fields.size() < 3)
    {
        return false;
    }
    std::vector<std::string> servers;
    // An empty first field still yields one entry, the empty string, so a parsed list is never
    // empty.
    for (const std::string_view entry : Split(fields[0], '|'))
    {
        servers.emplace_back(TrimUnicodeWhiteSpace(entry));
    }
    data.ServerList = std::move(servers);
    data.TargetVersion = std::string(TrimUnicodeWhiteSpace(fields[1]));
    std::string flag(TrimUnicodeWhiteSpace(fields[2]));
    // Lower-cases ASCII letters only, independent of the locale.
    for (char& c : flag)
    {
        if (c >= 'A' && c <= 'Z')
        {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    data.NeedRequestServer = flag == "true" || flag == "1";
    return true;
}

std::string GameSplitVersionData::RemoveBOM(std::string_view bytes)
{
    // A body that is nothing but the three-byte mark is kept as it is; it holds no ':' and so
    // fails to parse.
    if (bytes.size() > 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    {
        bytes.remove_prefix(3);
    }
    return std::string(bytes);
}

std::string GameSplitVersionData::RemoveBOM(std::span<const std::uint8_t> bytes)
{
    return RemoveBOM(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string GameSplitVersionData::ToString() const
{
    std::string servers;
    // A list that is absent and one without entries both print as "[]".
    if (ServerList)
    {
        for (std::size_t i = 0; i < ServerList->size(); ++i)
        {
            if (i > 0)
            {
                servers += ',';
            }
            servers += (*ServerList)[i];
        }
    }
    return "ServerList:[" + servers + "] TargetVersion:" + TargetVersion +
           " NeedRequestServer:" + (NeedRequestServer ? "True" : "False");
}

Platform::Routine GameSplitVersionData::HttpRequestRoutine(Completion onComplete,
                                                           std::chrono::milliseconds timeout)
{
    struct State
    {
        Completion onComplete;
        std::chrono::milliseconds timeout;
        Platform::HttpRequest request;
        bool sent = false;
    };
    // Both the routine and its wait condition hold this state, so it lives as long as either of
    // them.
    auto state = std::make_shared<State>(State{std::move(onComplete), timeout, {}, false});
    return [state]() -> Platform::RoutineWait
    {
        // Common exit of every path that ends the routine. It releases the request first and moves
        // the completion into a local, so the callback no longer depends on the stored one while
        // it runs.
        auto finish = [&](std::optional<GameSplitVersionData> result)
        {
            state->request.Release();
            Completion onComplete = std::move(state->onComplete);
            if (onComplete)
            {
                onComplete(std::move(result));
            }
            return Platform::RoutineWait::Done();
        };
        if (!state->sent)
        {
            state->sent = true;
            const std::string* base = FirstBaseUrl();
            const Platform::Host* host = Platform::Host::TryCurrent();
            Platform::IHttp* http = host != nullptr ? host->Find<Platform::IHttp>() : nullptr;
            if (base == nullptr || http == nullptr)
            {
                return finish(std::nullopt);
            }
            state->request =
                http->Send(Platform::HttpRequestSpec::Get(*base + std::string(k_FileName), state->timeout));
            if (!state->request)
            {
                return finish(std::nullopt);
            }
            // Resume in a later frame, once the request has completed.
            return Platform::RoutineWait::Until([state]
                                                { return !state->request || state->request.IsDone(); });
        }
        // Second step: covers a wait that ended because the request handle had become empty.
        if (!state->request || !state->request.IsDone())
        {
            return finish(std::nullopt);
        }
        // This reference belongs to the request, which `finish` releases, so nothing may read it
        // after that call.
        const Platform::HttpResponse& response = state->request.Response();
        // The limit is inclusive: a body of 4096 bytes passes, one of 4097 is refused.
        if (response.result != Platform::HttpResult::Success || !response.hasHandler ||
            response.body.empty() || response.body.size() > k_MaxResponseBytes)
        {
            return finish(std::nullopt);
        }
        GameSplitVersionData data;
        // The string made by RemoveBOM lasts only for this statement, which is enough because
        // TryParse copies the fields.
        if (!TryParse(RemoveBOM(std::string_view(response.body)), data))
        {
            return finish(std::nullopt);
        }
        return finish(std::move(data));
    };
}

} // namespace Keldra::Core
