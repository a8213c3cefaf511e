#include "keldra/sdk/QuorJson.h"

#include <charconv>
#include <cmath>

namespace quorsdk
{
namespace
{

Json Str(const NullableString& s)
{
    return s ? Json(*s) : Json(nullptr);
}

Json Num(double d)
{
    return std::isfinite(d) ? Json(d) : Json(nullptr);
}

const Json* Find(const Json& j, const char* key)
{
    if (!j.is_object())
    {
        return nullptr;
    }
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
    {
        return nullptr;
    }
    return &*it;
}

void Read(const Json& j, const char* key, NullableString& out)
{
    const Json* v = Find(j, key);
    if (v == nullptr)
    {
        return;
    }
    if (v->is_string())
    {
        out = v->get<std::string>();
    }
    else if (v->is_boolean())
    {
        out = v->get<bool>() ? "true" : "false";
    }
    else
    {
        out = v->dump(); // numbers as their text, objects and arrays as compact JSON
    }
}

void Read(const Json& j, const char* key, std::string& out)
{
    NullableString value;
    Read(j, key, value);
    if (value)
    {
        out = std::move(*value);
    }
}

template <class Int> void ReadInt(const Json& j, const char* key, Int& out)
{
    const Json* v = Find(j, key);
    if (v == nullptr)
    {
        return;
    }
    if (v->is_number_integer())
    {
        out = static_cast<Int>(v->get<std::int64_t>());
    }
    else if (v->is_number_float())
    {
        const double d = v->get<double>();
        if (std::isfinite(d))
        {
            out = static_cast<Int>(d);
        }
    }
    else if (v->is_string())
    {
        const std::string& s = v->get_ref<const std::string&>();
        Int parsed{};
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
        if (ec == std::errc() && end == s.data() + s.size())
        {
            out = parsed;
        }
    }
}

void Read(const Json& j, const char* key, std::int32_t& out)
{
    ReadInt(j, key, out);
}
void Read(const Json& j, const char* key, std::int64_t& out)
{
    ReadInt(j, key, out);
}

void Read(const Json& j, const char* key, double& out)
{
    const Json* v = Find(j, key);
    if (v != nullptr && v->is_number())
    {
        out = v->get<double>();
    }
    else if (v != nullptr && v->is_string())
    {
        const std::string& s = v->get_ref<const std::string&>();
        double parsed = 0.0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
        if (ec == std::errc() && end == s.data() + s.size())
        {
            out = parsed;
        }
    }
}

void ReadJson(const Json& j, const char* key, Json& out)
{
    if (const Json* v = Find(j, key))
    {
        out = *v;
    }
}

template <class E> void ReadEnum(const Json& j, const char* key, E& out)
{
    auto value = static_cast<std::int32_t>(out);
    ReadInt(j, key, value);
    out = static_cast<E>(value);
}

} // namespace

std::string Indented(const Json& json)
{
    return json.dump(2);
}

std::string Compact(const Json& json)
{
    return json.dump();
}

#define QUOR_PUT_STR(f) j[#f] = Str(v.f)
#define QUOR_PUT(f) j[#f] = v.f

void to_json(Json& j, const QuorLocaleInfo& v)
{
    j = Json::object();
    QUOR_PUT_STR(language);
    QUOR_PUT_STR(country);
    QUOR_PUT_STR(script);
}

void to_json(Json& j, const QuorMediaSDKInfo& v)
{
    j = Json::object();
    QUOR_PUT(userActionSetId);
    QUOR_PUT_STR(secretKey);
    QUOR_PUT_STR(appid);
    QUOR_PUT(backFlowDay);
}

void to_json(Json& j, const QuorInitInfo& v)
{
    j = Json::object();
    QUOR_PUT_STR(pid);
    QUOR_PUT_STR(shushuAppID);
    QUOR_PUT_STR(gid);
    QUOR_PUT_STR(appKey);
    j["localInfo"] = Json(v.localInfo);
    j["mediaSdk"] = Json(v.mediaSdk);
}

void to_json(Json& j, const QuorPayInfo& v)
{
    j = Json::object();
    QUOR_PUT_STR(orderId);
    QUOR_PUT_STR(productName);
    QUOR_PUT_STR(serverId);
    QUOR_PUT_STR(serverName);
    QUOR_PUT_STR(roleId);
    QUOR_PUT_STR(roleName);
    QUOR_PUT(roleLevel);
    j["money"] = Num(v.money);
    QUOR_PUT(radio);
    QUOR_PUT(ratio);
    QUOR_PUT_STR(extend);
    QUOR_PUT_STR(gameCurrencyName);
    QUOR_PUT(vipLevel);
    QUOR_PUT_STR(partyName);
    QUOR_PUT_STR(productDesc);
    QUOR_PUT_STR(productId);
    QUOR_PUT_STR(moneyCurrencyName);
    QUOR_PUT_STR(orderTime);
    QUOR_PUT_STR(orderSignature);
}

void to_json(Json& j, const QuorRoleInfo& v)
{
    j = Json::object();
    QUOR_PUT_STR(serverId);
    QUOR_PUT_STR(serverName);
    QUOR_PUT_STR(roleId);
    QUOR_PUT_STR(roleName);
    QUOR_PUT(roleLevel);
    QUOR_PUT(vipLevel);
    QUOR_PUT_STR(partyName);
    QUOR_PUT(roleCreateTime);
    QUOR_PUT(roleUpgradeTime);
    QUOR_PUT(serverTime);
    QUOR_PUT_STR(userBalance);
    QUOR_PUT_STR(productId);
    QUOR_PUT_STR(roleBalance);
    QUOR_PUT(gameRoleSum);
    QUOR_PUT(power);
    QUOR_PUT_STR(levelValue);
    QUOR_PUT_STR(itemType);
    QUOR_PUT_STR(itemId);
}

void to_json(Json& j, const QuorShareInfo& v)
{
    j = Json::object();
    j["shareType"] = static_cast<std::int32_t>(v.shareType);
    j["sharePlatform"] = static_cast<std::int32_t>(v.sharePlatform);
    QUOR_PUT_STR(title);
    QUOR_PUT_STR(describe);
    QUOR_PUT_STR(url);
    QUOR_PUT_STR(thumbLocalPath);
    QUOR_PUT_STR(imageLocalPath);
    QUOR_PUT_STR(wxAppId);
    QUOR_PUT_STR(wxUniversalLink);
    QUOR_PUT_STR(qqAppId);
    QUOR_PUT_STR(qqUniversalLink);
    QUOR_PUT_STR(serverId);
    QUOR_PUT_STR(serverName);
    QUOR_PUT_STR(roleId);
    QUOR_PUT_STR(roleLevel);
    QUOR_PUT_STR(gameScene);
    QUOR_PUT_STR(gameSpot);
    QUOR_PUT_STR(packageName);
    QUOR_PUT(query);
    QUOR_PUT(expandParams);
    QUOR_PUT_STR(channel);
    QUOR_PUT_STR(templateId);
}

void to_json(Json& j, const QuorWebUrlInfo& v)
{
    j = Json::object();
    QUOR_PUT_STR(url);
    QUOR_PUT(toolBar);
}

void to_json(Json& j, const QuorPerformFeatureInfo& v)
{
    j = Json::object();
    QUOR_PUT_STR(type);
    QUOR_PUT_STR(data);
}

void to_json(Json& j, const QuorCustomEventInfo& v)
{
    j = Json::object();
    QUOR_PUT_STR(eventName);
    QUOR_PUT_STR(eventDescribe);
    QUOR_PUT(eventParams);
}

void to_json(Json& j, const QuorGameHallBoardInfo& v)
{
    j = Json::object();
    QUOR_PUT(boardId);
}

void to_json(Json& j, const QuorAppReviewInfo& v)
{
    j = Json::object();
    QUOR_PUT_STR(appleId);
    QUOR_PUT(inApp);
}

void to_json(Json& j, const QuorShowRankParams& v)
{
    j = Json::object();
    QUOR_PUT(x);
    QUOR_PUT(y);
    QUOR_PUT(w);
    QUOR_PUT(h);
}

void to_json(Json& j, const QuorReportRankScoreParams& v)
{
    j = Json::object();
    QUOR_PUT(score);
}

void to_json(Json& j, const QuorGetStorageSyncParams& v)
{
    j = Json::object();
    QUOR_PUT_STR(key);
}

void to_json(Json& j, const QuorSetStorageParams& v)
{
    j = Json::object();
    QUOR_PUT_STR(key);
    QUOR_PUT_STR(data);
}

void to_json(Json& j, const QuorGiveGiftsParams& v)
{
    j = Json::object();
    QUOR_PUT_STR(prop_unique_id);
}

void to_json(Json& j, const QuorPolicyPerformData& v)
{
    j = Json::object();
    QUOR_PUT_STR(type);
}

void to_json(Json& j, const QuorFailBean& v)
{
    j = Json::object();
    QUOR_PUT_STR(code);
    QUOR_PUT_STR(msg);
}

void to_json(Json& j, const QuorPerformFeatureFailBean& v)
{
    j = Json::object();
    QUOR_PUT_STR(code);
    QUOR_PUT_STR(msg);
    QUOR_PUT_STR(type);
}

void to_json(Json& j, const QuorPerformFeatureSuccessBean& v)
{
    j = Json::object();
    QUOR_PUT_STR(type);
    QUOR_PUT_STR(data);
}

void to_json(Json& j, const QuorAppConfigBean& v)
{
    j = Json::object();
    QUOR_PUT(gameId);
    QUOR_PUT(partnerId);
    QUOR_PUT(refer);
}

#undef QUOR_PUT
#undef QUOR_PUT_STR

Json StringArray(const std::vector<std::string>& values)
{
    Json array = Json::array();
    for (const std::string& value : values)
    {
        array.push_back(value);
    }
    return array;
}

Json ObjectOf(const StringMap& map)
{
    Json object = Json::object();
    for (const auto& [key, value] : map)
    {
        object[key] = value;
    }
    return object;
}

Json ParseObject(std::string_view text)
{
    Json parsed;
    try
    {
        parsed = Json::parse(text);
    }
    catch (const Json::exception& e)
    {
        throw SdkJsonError(e.what());
    }
    if (!parsed.is_object())
    {
        throw SdkJsonError("expected a JSON object, got " + std::string(parsed.type_name()));
    }
    return parsed;
}

#define QUOR_READ(f) Read(j, #f, v.f)

void FromJson(const Json& j, QuorFailBean& v)
{
    QUOR_READ(code);
    QUOR_READ(msg);
}

void FromJson(const Json& j, QuorPerformFeatureFailBean& v)
{
    FromJson(j, static_cast<QuorFailBean&>(v));
    QUOR_READ(type);
}

void FromJson(const Json& j, QuorLoginBean& v)
{
    QUOR_READ(pid);
    QUOR_READ(gid);
    QUOR_READ(token);
    QUOR_READ(time);
    QUOR_READ(openid);
    ReadJson(j, "userData", v.userData);
    QUOR_READ(refer);
    ReadJson(j, "paramsData", v.paramsData);
}

void FromJson(const Json& j, QuorPayBean& v)
{
    QUOR_READ(moid);
    QUOR_READ(dext);
}

void FromJson(const Json& j, QuorAppConfigBean& v)
{
    QUOR_READ(gameId);
    QUOR_READ(partnerId);
    QUOR_READ(refer);
}

void FromJson(const Json& j, QuorAgeAppropriateIconBean& v)
{
    QUOR_READ(iconUrl);
}

void FromJson(const Json& j, QuorUserInfo& v)
{
    QUOR_READ(userId);
    QUOR_READ(loginType);
}

void FromJson(const Json& j, QuorPerformFeatureSuccessBean& v)
{
    QUOR_READ(type);
    QUOR_READ(data);
}

void FromJson(const Json& j, QuorTransactionBean& v)
{
    QUOR_READ(success);
    if (const Json* items = Find(j, "transactionInfo"); items != nullptr && items->is_array())
    {
        for (const Json& item : *items)
        {
            QuorTransactionItemBean bean;
            Read(item, "purchaseDate", bean.purchaseDate);
            Read(item, "productType", bean.productType);
            Read(item, "transactionID", bean.transactionID);
            Read(item, "transactionOriginalID", bean.transactionOriginalID);
            Read(item, "productID", bean.productID);
            v.transactionInfo.push_back(std::move(bean));
        }
    }
}

void FromJson(const Json& j, QuorProductDetail& v)
{
    QUOR_READ(productId);
    QUOR_READ(name);
    QUOR_READ(desc);
    QUOR_READ(priceNumber);
    QUOR_READ(currency);
    QUOR_READ(priceStr);
}

void FromJson(const Json& j, QuorLiveVideoBean& v)
{
    QUOR_READ(voiceEnable);
}

void FromJson(const Json& j, QuorLiveRadioBean& v)
{
    QUOR_READ(voiceEnable);
}

void FromJson(const Json& j, QuorGoodReviewBean& v)
{
    QUOR_READ(eventType);
}

void FromJson(const Json& j, QuorPolicyBean& v)
{
    QUOR_READ(record_no);
}

void FromJson(const Json& j, QuorPayInfo& v)
{
    QUOR_READ(orderId);
    QUOR_READ(productName);
    QUOR_READ(serverId);
    QUOR_READ(serverName);
    QUOR_READ(roleId);
    QUOR_READ(roleName);
    QUOR_READ(roleLevel);
    QUOR_READ(money);
    QUOR_READ(radio);
    QUOR_READ(ratio);
    QUOR_READ(extend);
    QUOR_READ(gameCurrencyName);
    QUOR_READ(vipLevel);
    QUOR_READ(partyName);
    QUOR_READ(productDesc);
    QUOR_READ(productId);
    QUOR_READ(moneyCurrencyName);
    QUOR_READ(orderTime);
    QUOR_READ(orderSignature);
}

void FromJson(const Json& j, QuorShareInfo& v)
{
    ReadEnum(j, "shareType", v.shareType);
    ReadEnum(j, "sharePlatform", v.sharePlatform);
    QUOR_READ(title);
    QUOR_READ(describe);
    QUOR_READ(url);
    QUOR_READ(thumbLocalPath);
    QUOR_READ(imageLocalPath);
    QUOR_READ(wxAppId);
    QUOR_READ(wxUniversalLink);
    QUOR_READ(qqAppId);
    QUOR_READ(qqUniversalLink);
    QUOR_READ(serverId);
    QUOR_READ(serverName);
    QUOR_READ(roleId);
    QUOR_READ(roleLevel);
    QUOR_READ(gameScene);
    QUOR_READ(gameSpot);
    QUOR_READ(packageName);
    ReadJson(j, "query", v.query);
    ReadJson(j, "expandParams", v.expandParams);
    QUOR_READ(channel);
    QUOR_READ(templateId);
}

#undef QUOR_READ

QuorProductDetailMap ParseProductDetails(std::string_view text)
{
    const Json object = ParseObject(text);
    QuorProductDetailMap map;
    map.reserve(object.size());
    for (const auto& [key, value] : object.items())
    {
        QuorProductDetail detail;
        FromJson(value, detail);
        map.emplace_back(key, std::move(detail));
    }
    return map;
}

} // namespace quorsdk
