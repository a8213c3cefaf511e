#pragma once
/// @file QuorJson.h
/// @brief The SDK's JSON: request records written with their keys in declaration order, and
/// lenient readers for the SDK's answers.
///
/// Writing: strings as JSON strings (null ones as null), numbers locale-free (shortest text that
/// reads back the same; NaN and infinities as null), enumerations as their numbers, nested records
/// as objects. Text to Java is `Indented` (two spaces, `"key": value`, "\n" between lines; `{}`
/// for an empty object), mini-game parameters are `Compact`.
///
/// Reading is lenient as the SDK's own serializer: a missing or null key keeps the default; a
/// string field takes a string, or a number or bool as its text, or an object or array as its
/// compact JSON; a numeric field takes a number or a numeric string; unknown keys are ignored.
/// Text that is not JSON, or not an object where one is needed, throws `SdkJsonError`.

#include "keldra/sdk/QuorBeans.h"
#include "keldra/sdk/QuorTypes.h"

#include <string>
#include <string_view>

namespace quorsdk
{

std::string Indented(const Json& json);
std::string Compact(const Json& json);

// Writers (found by nlohmann through argument-dependent lookup).
void to_json(Json& j, const QuorLocaleInfo& v);
void to_json(Json& j, const QuorMediaSDKInfo& v);
void to_json(Json& j, const QuorInitInfo& v);
void to_json(Json& j, const QuorPayInfo& v);
void to_json(Json& j, const QuorRoleInfo& v);
void to_json(Json& j, const QuorShareInfo& v);
void to_json(Json& j, const QuorWebUrlInfo& v);
void to_json(Json& j, const QuorPerformFeatureInfo& v);
void to_json(Json& j, const QuorCustomEventInfo& v);
void to_json(Json& j, const QuorGameHallBoardInfo& v);
void to_json(Json& j, const QuorAppReviewInfo& v);
void to_json(Json& j, const QuorShowRankParams& v);
void to_json(Json& j, const QuorReportRankScoreParams& v);
void to_json(Json& j, const QuorGetStorageSyncParams& v);
void to_json(Json& j, const QuorSetStorageParams& v);
void to_json(Json& j, const QuorGiveGiftsParams& v);
void to_json(Json& j, const QuorPolicyPerformData& v);
// Beans, for log lines.
void to_json(Json& j, const QuorFailBean& v);
void to_json(Json& j, const QuorPerformFeatureFailBean& v);
void to_json(Json& j, const QuorPerformFeatureSuccessBean& v);
void to_json(Json& j, const QuorAppConfigBean& v);

template <class T> void to_json(Json& j, const QuorPerformFeatureInfoGeneric<T>& v)
{
    j = Json::object();
    j["type"] = v.type ? Json(*v.type) : Json(nullptr);
    j["data"] = Json(v.data);
}

/// A JSON array of the strings.
Json StringArray(const std::vector<std::string>& values);
/// A JSON object of the map, in its order.
Json ObjectOf(const StringMap& map);

// Readers.
/// Parses `text` as a JSON object; throws `SdkJsonError` otherwise.
Json ParseObject(std::string_view text);

void FromJson(const Json& j, QuorFailBean& v);
void FromJson(const Json& j, QuorPerformFeatureFailBean& v);
void FromJson(const Json& j, QuorLoginBean& v);
void FromJson(const Json& j, QuorPayBean& v);
void FromJson(const Json& j, QuorAppConfigBean& v);
void FromJson(const Json& j, QuorAgeAppropriateIconBean& v);
void FromJson(const Json& j, QuorUserInfo& v);
void FromJson(const Json& j, QuorPerformFeatureSuccessBean& v);
void FromJson(const Json& j, QuorTransactionBean& v);
void FromJson(const Json& j, QuorProductDetail& v);
void FromJson(const Json& j, QuorLiveVideoBean& v);
void FromJson(const Json& j, QuorLiveRadioBean& v);
void FromJson(const Json& j, QuorGoodReviewBean& v);
void FromJson(const Json& j, QuorPolicyBean& v);
void FromJson(const Json& j, QuorPayInfo& v);
void FromJson(const Json& j, QuorShareInfo& v);

/// Reads `text` into `v` through a JSON object (records with nested records or lists).
template <class T> void ParseInto(std::string_view text, T& v)
{
    FromJson(ParseObject(text), v);
}

// Flat records: read straight from the text, without a JSON object in between (same rules as
// `FromJson`; a repeated key counts as its last occurrence).
void ParseInto(std::string_view text, QuorFailBean& v);
void ParseInto(std::string_view text, QuorPerformFeatureFailBean& v);
void ParseInto(std::string_view text, QuorLoginBean& v);
void ParseInto(std::string_view text, QuorPayBean& v);
void ParseInto(std::string_view text, QuorAppConfigBean& v);
void ParseInto(std::string_view text, QuorAgeAppropriateIconBean& v);
void ParseInto(std::string_view text, QuorUserInfo& v);
void ParseInto(std::string_view text, QuorPerformFeatureSuccessBean& v);
void ParseInto(std::string_view text, QuorLiveVideoBean& v);
void ParseInto(std::string_view text, QuorLiveRadioBean& v);
void ParseInto(std::string_view text, QuorGoodReviewBean& v);
void ParseInto(std::string_view text, QuorPolicyBean& v);

/// Parses `text` into a `T`; throws `SdkJsonError` for text that is not a JSON object.
template <class T> T ParseBean(std::string_view text)
{
    T bean{};
    ParseInto(text, bean);
    return bean;
}

/// Product id → details from a JSON object of objects.
QuorProductDetailMap ParseProductDetails(std::string_view text);

} // namespace quorsdk
