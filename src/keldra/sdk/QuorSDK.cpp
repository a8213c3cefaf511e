/*
 * Chooses the implementation that receives the façade's calls and builds the mini-game requests.
 * Overloads taking loose values fill a record, the record overloads turn it into JSON through the
 * header's template, and the string overload passes the text to InvokeMiniGame.
 */
#include "keldra/sdk/QuorSDK.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/android/JavaBridge.h"
#include "keldra/sdk/QuorAndroidImpl.h"

namespace quorsdk
{
namespace
{

// Not owned: whoever installs an instance keeps it alive until it is replaced or reset to null.
QuorSDKInterface* s_TestInstance = nullptr;

} // namespace

QuorSDKInterface* QuorSDK::GetInstance()
{
    if (s_TestInstance != nullptr)
    {
        return s_TestInstance;
    }
    // Looked up on every call, so the answer can change as a host comes or goes; callers shouldn't
    // keep an earlier null.
    Keldra::Platform::Host* host = Keldra::Platform::Host::TryCurrent();
    if (host == nullptr || host->Find<Keldra::Platform::IJavaBridge>() == nullptr)
    {
        return nullptr;
    }
    return &QuorAndroidImpl::GetInstance();
}

void QuorSDK::SetInstanceForTests(QuorSDKInterface* instance) noexcept
{
    s_TestInstance = instance;
}

void QuorSDK::MiniGameInvoke(std::string_view jsMethod, const NullableString& jsonParams)
{
    // The view points into `jsonParams`, so it is good only for the duration of this call.
    InvokeMiniGame(jsMethod, jsonParams ? std::string_view(*jsonParams) : std::string_view("{}"));
}

void QuorSDK::ShowRank(const QuorShowRankParams* params)
{
    // Null sends a default record's fields here, whereas the other record wrappers send "{}".
    const QuorShowRankParams fallback;
    MiniGameInvoke(QuorMiniGameMethods::ShowRank, params != nullptr ? params : &fallback);
}

void QuorSDK::ShowRank(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h)
{
    const QuorShowRankParams params{x, y, w, h};
    ShowRank(&params);
}

void QuorSDK::HideRank()
{
    // The explicit NullableString matters: a bare literal would match the template overload with T
    // = char.
    MiniGameInvoke(QuorMiniGameMethods::HideRank, NullableString("{}"));
}

void QuorSDK::ReportRankScore(const QuorReportRankScoreParams* params)
{
    MiniGameInvoke(QuorMiniGameMethods::ReportRankScore, params);
}

void QuorSDK::ReportRankScore(std::int32_t score)
{
    const QuorReportRankScoreParams params{score};
    ReportRankScore(&params);
}

void QuorSDK::GetStorageSync(const QuorGetStorageSyncParams* params)
{
    MiniGameInvoke(QuorMiniGameMethods::GetStorageSync, params);
}

void QuorSDK::SetStorage(const QuorSetStorageParams* params)
{
    MiniGameInvoke(QuorMiniGameMethods::SetStorage, params);
}

void QuorSDK::GiveGifts(const QuorGiveGiftsParams* params)
{
    MiniGameInvoke(QuorMiniGameMethods::GiveGifts, params);
}

void QuorSDK::GiveGifts(std::string_view propUniqueId)
{
    const QuorGiveGiftsParams params{std::string(propUniqueId)};
    GiveGifts(&params);
}

} // namespace quorsdk
