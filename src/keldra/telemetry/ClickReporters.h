#pragma once
/// @file ClickReporters.h
/// @brief Start-up funnel steps ("clicks") sent to the click endpoint as HTTP GET query strings.
///
/// Two reporters exist side by side: `VestroClickReporterAOT` takes string codes and is attached to
/// the boot hooks; `ClickReporter` takes `ClickTypeDefine` codes, strings, or a number with extra
/// query text. Both are fire-and-forget. Values go into the query as they stand ("&" inside a
/// value starts a new field at the receiver, which relies on that); bytes that are illegal in a
/// URL are percent-encoded by the HTTP layer at send time.
///
/// Threads: main thread only.

#include "keldra/platform/clock/Clock.h"
#include "keldra/platform/http/Http.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Keldra::Core
{

/// Funnel step codes; the number is what is sent.
enum class ClickTypeDefine : std::int32_t
{
    k_None = 0,
    k_ReportType_Launch = 1000,
    k_ReportType_LoadGameLoaderAssembly = 1010,
    k_ReportType_LoadGameLoaderAssemblySucceed = 1020,
    k_ReportType_GameLoaderEntryStart = 1030,
    k_ReportType_GameAssemblyLoaderStartGameLoader = 1040,
    k_ReportType_GameLoaderInitialize = 1050,
    k_ReportType_OstrelReq = 1055,
    k_ReportType_InitCDNListStep = 2000,
    k_ReportType_ReplaceCDNUrlStep = 2010,
    k_ReportType_OpenInitViewStep = 2020,
    k_ReportType_InitLoggerStep = 2030,
    k_ReportType_AABStep = 2040,
    k_ReportType_StreamingSaveToPersistentStep = 2050,
    k_ReportType_CheckNetworkStep = 2060,
    k_ReportType_RequestSplitVerInfoStep = 2061,
    k_ReportType_RequestRawDataZip = 2062,
    k_ReportType_RequestVerInfoStep = 2070,
    k_ReportType_InitPatchSettingProviderStep = 2080,
    k_ReportType_LoadPackPatchSettingStep = 2090,
    k_ReportType_LoadLocalPatchSettingStep = 2100,
    k_ReportType_LoadRemotePatchSettingStep = 2110,
    k_ReportType_LoadLocalAssemblyInfoStep = 2120,
    k_ReportType_RequestRemoteAssemblyInfoStep = 2130,
    k_ReportType_DownloadAssemblyStep = 2140,
    k_ReportType_LoadAssemblyStep = 2150,
    k_ReportType_WeChatLoadAssemblyStep = 2160,
    k_ReportType_StreamingSaveToPersistentCommonStep = 2170,
    k_ReportType_InitPatchManager = 2180,
    k_ReportType_OpenPatchView = 2190,
    k_ReportType_InitPatch = 2200,
    k_ReportType_CheckResourceVersion = 2210,
    k_ReportType_CheckRemoteCatalog = 2220,
    k_ReportType_UpdateRemoteCatalog = 2230,
    k_ReportType_ForceDownload = 2240,
    k_ReportType_ForceDownloadFinish = 2250,
    k_ReportType_CheckDownloadResource = 2260,
    k_ReportType_DownloadMissingResource = 2270,
    k_ReportType_DownloadMissingResourceFinish = 2280,
    k_ReportType_SilentDownload = 2290,
    k_ReportType_SilentDownloadFinish = 2300,
    k_ReportType_InitGame = 2310,
    k_ReportType_InitSDK = 2320,
    k_ReportType_MainProgressInit = 2330,
    k_ReportType_InitKDResourceManager = 2340,
    k_ReportType_DownloadLocationConfig = 2350,
    k_ReportType_LoadConfig = 2360,
    k_ReportType_LoadURPSetting = 2370,
    k_ReportType_LoadGameConfig = 2380,
    k_ReportType_LoadQualityConfig = 2390,
    k_ReportType_InitLogger = 2400,
    k_ReportType_InitBugly = 2410,
    k_ReportType_InitGPM = 2420,
    k_ReportType_LoadGlobalModule = 2430,
    k_ReportType_LoadGameRes = 2435,
    k_ReportType_InitSleepTimeout = 2440,
    k_ReportType_InitFPS = 2450,
    k_ReportType_StartGameLoop = 2460,
    k_ReportType_GameLoopInitFinish = 2470,
    k_ReportType_PreLoadRes = 2480,
    k_ReportType_SDKLogin = 2490,
    k_ReportType_OstrelGuide = 2500,
    k_ReportType_OstrelLoginCheck = 2510,
    k_ReportType_ConnectServer = 2520,
    k_ReportType_Login = 2530,
    k_ReportType_LoginSucceed = 2540,
    k_ReportType_ClickCreateFirstJob = 3010,
    k_ReportType_InitClozalizaion = 3020,
    k_ReportType_WarmUpShader = 3030,
};

/// Properties shared by the shape of both reporters.
struct ClickReporterState
{
    bool enableReport = false;
    std::string clickReportURL; ///< ends with "?" so that the query follows directly
    std::string gameCode;       ///< stored, not sent
    std::string plat;
    std::string pid;
    std::string gid;
    std::string traceId;
    std::string sid;
    std::string account;
    std::string phone_brand;
    std::string phone_model;
};

class VestroClickReporterAOT
{
public:
    /// Origin of the time value: 1970-01-01 00:00:00 UTC, in 100 ns ticks since 0001-01-01.
    static constexpr std::int64_t k_TimeStampStartTime = Platform::k_UnixEpochTicks;
    static constexpr std::chrono::seconds k_Timeout{30};

    static constexpr std::string_view k_ReportType_Launch = "1000";
    static constexpr std::string_view k_ReportType_SDKInit_Start = "1001";
    static constexpr std::string_view k_ReportType_SDKInit_Success = "1002";
    static constexpr std::string_view k_ReportType_SDKInit_Fail = "1003";
    static constexpr std::string_view k_ReportType_SDKLogin_Start = "1004";
    static constexpr std::string_view k_ReportType_SDKLogin_Success = "1005";
    static constexpr std::string_view k_ReportType_SDKLogin_Fail = "1006";
    static constexpr std::string_view k_ReportType_LoadGameLoaderAssembly = "1010";
    static constexpr std::string_view k_ReportType_LoadGameLoaderAssemblySucceed = "1020";
    static constexpr std::string_view k_ReportType_GameLoaderEntryStart = "1030";
    static constexpr std::string_view k_ReportType_GameAssemblyLoaderStartGameLoader = "1040";
    static constexpr std::string_view k_ReportType_GuideServer_Req = "1055";
    static constexpr std::string_view k_ReportType_GuideServer_Success = "1060";
    static constexpr std::string_view k_ReportType_UserView_Open = "1070";
    static constexpr std::string_view k_ReportType_UserView_Comfirm = "1080";
    static constexpr std::string_view k_ReportType_UserView_Cancel = "1090";

    /// Switches reporting on and copies the configuration (a warning without the boot component or
    /// its configuration) and the log reporter's device facts; logs one information line.
    static void Init();
    /// Sends one funnel step. Silent before `Init`; an empty URL is logged as an error.
    static void Report(std::string_view type);
    static bool RequestHasErrors(const Platform::HttpResponse* request, std::string& error);

    static bool& enableReport;
    static std::string& clickReportURL;
    static std::string& gameCode;
    static std::string& plat;
    static std::string& pid;
    static std::string& gid;
    static std::string& traceId;
    static std::string& sid;
    static std::string& account;
    static std::string& phone_brand;
    static std::string& phone_model;

    /// All properties at once (for resetting between runs and tests).
    static ClickReporterState& State() noexcept;
};

class ClickReporter
{
public:
    static constexpr std::int64_t k_TimeStampStartTime = Platform::k_UnixEpochTicks;
    static constexpr std::chrono::seconds k_Timeout{30};

    /// As `VestroClickReporterAOT::Init`, but the device facts come from `VestroClickReporterAOT`
    /// and nothing is logged.
    static void Init();
    /// With `phone_brand`.
    static void Report(ClickTypeDefine type);
    /// Without `phone_brand`.
    static void Report(std::string_view type);
    /// Without `phone_brand`; `extraStr` (its own "&key=value" pairs) is appended after the model.
    static void Report(std::int32_t type, std::optional<std::string_view> extraStr = std::nullopt);
    static bool RequestHasErrors(const Platform::HttpResponse* request, std::string& error);

    static bool& enableReport;
    static std::string& clickReportURL;
    static std::string& gameCode;
    static std::string& plat;
    static std::string& pid;
    static std::string& gid;
    static std::string& traceId;
    static std::string& sid;
    static std::string& account;
    static std::string& phone_brand;
    static std::string& phone_model;

    static ClickReporterState& State() noexcept;
};

} // namespace Keldra::Core
