/*
 * Turns request records into JSON for the SDK and the SDK's JSON answers back into records. Going
 * out, to_json builds an object and Indented or Compact prints it. Coming back there are two
 * routes with the same conversion rules: FromJson picks members out of a parsed object, while
 * ParseInto reads a flat record straight from text. ParseInto goes through ReadFlat, which tries
 * the quick FlatScanner first and turns to the library-driven FlatReader when the scanner gives
 * up. Malformed text or a root that is not an object ends in SdkJsonError; missing or null keys
 * leave a fresh record's defaults.
 */
#include "keldra/sdk/QuorJson.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <variant>

namespace quorsdk
{
namespace
{

// A null string becomes an explicit JSON null, so its key still appears in the object. Both
// branches build a Json because the conditional operator needs one common type.
Json Str(const NullableString& s)
{
    return s ? Json(*s) : Json(nullptr);
}

// JSON has no spelling for infinity or NaN, so such a value goes out as null.
Json Num(double d)
{
    return std::isfinite(d) ? Json(d) : Json(nullptr);
}

// Folds three cases into nullptr: j is not an object, the key is missing, or its value is null.
// Callers can therefore pass any JSON, even an array element of the wrong kind, and just keep
// their defaults. The pointer refers into j, so it is valid only while j lives unchanged.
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

// Takes any JSON type and stores it as text: 5 gives "5", true gives "true" and an array gives its
// compact text. FlatReader and FlatScanner repeat these conversions, so a change here has to be
// made there as well.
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

// Goes through a nullable to tell "no value" from an empty string: a missing or null key leaves
// out alone, while "" overwrites it.
void Read(const Json& j, const char* key, std::string& out)
{
    NullableString value;
    Read(j, key, value);
    if (value)
    {
        out = std::move(*value);
    }
}

// Takes integers, finite fractions cut toward zero (7.9 gives 7) and strings that are entirely a
// number. Booleans, objects, arrays and other strings leave out as it was.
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
        // Converting infinity or NaN to an integer is undefined in C++, hence the check before the
        // cast.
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
        // The end test rejects partial matches: "12" is taken, while "12px" stops after two
        // characters and "" yields an error, so both keep the old value. A number too large for
        // Int sets ec and is dropped too.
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

// Same idea as ReadInt for floating point: a number or a string that is a number from first to
// last character; anything else keeps the default.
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

// Copies the whole subtree, so the result stays usable after j is gone.
void ReadJson(const Json& j, const char* key, Json& out)
{
    if (const Json* v = Find(j, key))
    {
        out = *v;
    }
}

// Starts from the enum's current number so that a missing or unusable value casts back to the same
// enumerator. The number read is not checked against the declared enumerators.
template <class E> void ReadEnum(const Json& j, const char* key, E& out)
{
    auto value = static_cast<std::int32_t>(out);
    ReadInt(j, key, value);
    out = static_cast<E>(value);
}

} // namespace

// Two spaces per level. With the library's default error handling, dump throws if a string in the
// JSON is not valid UTF-8; the same holds for Compact.
std::string Indented(const Json& json)
{
    return json.dump(2);
}

std::string Compact(const Json& json)
{
    return json.dump();
}

// The # operator turns the member name into the JSON key, so renaming a member changes what the
// SDK receives. Both macros expect the names j and v in the surrounding function; the STR form is
// for nullable strings, which need Str to become text or null.
#define QUOR_PUT_STR(f) j[#f] = Str(v.f)
#define QUOR_PUT(f) j[#f] = v.f

void to_json(Json& j, const QuorLocaleInfo& v)
{
    // Starting from an empty object discards whatever j held and makes even a record without
    // values print as an object.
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
    // Json(...) on a record calls the matching to_json overload above, which nests the record as
    // an object under this key.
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
    // The amount is a double, so it passes through Num, unlike the members written directly around
    // it.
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
    // Enums go out as their numbers; ReadEnum performs the reverse step when a share record is
    // read.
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
    // Here roleLevel is a nullable string, while the pay and role records write theirs directly as
    // a value.
    QUOR_PUT_STR(roleLevel);
    QUOR_PUT_STR(gameScene);
    QUOR_PUT_STR(gameSpot);
    QUOR_PUT_STR(packageName);
    // query and expandParams are already JSON and are nested as they are, not as quoted text.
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

// Writes the inherited members itself. Without this overload the record would convert to its base
// and be written by the QuorFailBean version, losing type.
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
    // These members are plain strings, so an unset one is written as "" and not as null.
    QUOR_PUT(gameId);
    QUOR_PUT(partnerId);
    QUOR_PUT(refer);
}

#undef QUOR_PUT
#undef QUOR_PUT_STR

// Beginning with an array value matters for an empty list: it prints as [] where a default Json
// would print as null.
Json StringArray(const std::vector<std::string>& values)
{
    Json array = Json::array();
    for (const std::string& value : values)
    {
        array.push_back(value);
    }
    return array;
}

// An empty map gives {} for the same reason. Assigning through the key means that a repeated key
// would keep its last value.
Json ObjectOf(const StringMap& map)
{
    Json object = Json::object();
    for (const auto& [key, value] : map)
    {
        object[key] = value;
    }
    return object;
}

// Converts the library's parse exceptions into SdkJsonError so that callers have one error type to
// handle. Empty text is a parse error; valid JSON of another kind, such as [1], fails the second
// check with "expected a JSON object, got array".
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

// The member's type selects the Read overload, and its name is the key. A member of a type without
// an overload, such as Json or an enum, needs ReadJson or ReadEnum instead.
#define QUOR_READ(f) Read(j, #f, v.f)

void FromJson(const Json& j, QuorFailBean& v)
{
    QUOR_READ(code);
    QUOR_READ(msg);
}

void FromJson(const Json& j, QuorPerformFeatureFailBean& v)
{
    // The cast selects the base overload; passing v itself would call this same function again
    // without end.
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
    // Json members go through ReadJson, which keeps the value's structure where Read would flatten
    // it to text.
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
    // Anything other than an array under this key is ignored and leaves the list as it was.
    if (const Json* items = Find(j, "transactionInfo"); items != nullptr && items->is_array())
    {
        for (const Json& item : *items)
        {
            // A fresh bean for each element keeps values of one transaction from leaking into the
            // next. An element that is not an object still adds a bean, with its defaults, because
            // Find returns nullptr for it.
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

// Mirrors the to_json of the same record, key for key. An amount written as null by Num is treated
// as missing here, so money keeps its default.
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
    // The enum members need the explicit helper because the macro has no Read overload for them.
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
    // The parsed object must be a named variable: items() only refers to it, so looping over a
    // temporary would leave the loop with a dangling reference.
    const Json object = ParseObject(text);
    QuorProductDetailMap map;
    map.reserve(object.size());
    for (const auto& [key, value] : object.items())
    {
        // The outer key becomes the first of the pair and the inner object fills the detail. A
        // value that is not an object still yields an entry, with every member null. For example
        // {"p1":{"name":"Gem"},"p2":3} gives two entries, the second empty.
        QuorProductDetail detail;
        FromJson(value, detail);
        map.emplace_back(key, std::move(detail));
    }
    return map;
}

// --- Flat records read without a JSON object ----------------------------------------------------

namespace
{

/// A record's field: its key and where its value goes.
struct Field
{
    using Target = std::variant<NullableString*, std::string*, std::int32_t*, std::int64_t*, double*, Json*>;

    // The overload is chosen by the member's type and stores a pointer to the member, so the
    // record must outlive the Field. The numeric overloads also copy the member's present value,
    // which Reset needs later.
    Field(std::string_view k, NullableString& v) : key(k), target(&v) {}
    Field(std::string_view k, std::string& v) : key(k), target(&v) {}
    Field(std::string_view k, std::int32_t& v) : key(k), target(&v), initialInt(v) {}
    Field(std::string_view k, std::int64_t& v) : key(k), target(&v), initialInt(v) {}
    Field(std::string_view k, double& v) : key(k), target(&v), initialDouble(v) {}
    Field(std::string_view k, Json& v) : key(k), target(&v) {}

    /// Back to the value before reading (a repeated key: its last occurrence alone counts).
    void Reset() const
    {
        // Strings and JSON go back to empty or null whatever they held before, while numbers
        // return to their saved value. A record with preset strings therefore does not get those
        // back.
        std::visit(
            [this](auto* out)
            {
                using T = std::remove_pointer_t<decltype(out)>;
                if constexpr (std::is_same_v<T, NullableString>)
                {
                    out->reset();
                }
                else if constexpr (std::is_same_v<T, std::string>)
                {
                    out->clear();
                }
                else if constexpr (std::is_same_v<T, Json>)
                {
                    *out = nullptr;
                }
                else if constexpr (std::is_same_v<T, double>)
                {
                    *out = initialDouble;
                }
                else
                {
                    *out = static_cast<T>(initialInt);
                }
            },
            target);
    }

    /// Whether an object or array value is read (as compact JSON text or as JSON).
    bool TakesStructure() const
    {
        // Leaves out the three numeric targets, for which an object or array is skipped.
        return std::holds_alternative<NullableString*>(target) ||
               std::holds_alternative<std::string*>(target) || std::holds_alternative<Json*>(target);
    }

    // Views the key text without owning it; the QUOR_FIELD macro passes string literals, which
    // live for the whole program.
    std::string_view key;
    Target target;
    // Taken when the Field is built, before any reading. This is what lets FlatReader undo numbers
    // that FlatScanner wrote before giving up.
    std::int64_t initialInt = 0;
    double initialDouble = 0.0;
};

// Shared by both flat readers and equal to the string case of ReadInt: the whole text must be a
// number that fits, otherwise out is untouched. With an int32 target "42" is stored, while "42 "
// and "99999999999" are not.
template <class Int> void AssignParsed(std::string_view s, Int& out)
{
    Int parsed{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    if (ec == std::errc() && end == s.data() + s.size())
    {
        out = parsed;
    }
}

/// SAX handler filling the fields of one flat record from a JSON object; the rules are those of
/// `Read`/`ReadInt`/`ReadJson` on a parsed object. An object or array value of a field that takes
/// one is built as JSON; any other nested value is skipped.
class FlatReader
{
public:
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // Only views the fields; the array behind the span has to stay alive until Finish has
    // returned.
    explicit FlatReader(std::span<const Field> fields) : m_Fields(fields) {}

    /// After a successful parse: throws if the text was not an object.
    void Finish() const
    {
        // Text such as [1] or 7 is valid JSON and passes the parser without touching a field, so
        // the wrong kind of root is found only by this call.
        if (!m_RootIsObject)
        {
            throw SdkJsonError("expected a JSON object, got " + std::string(m_RootType));
        }
    }

    // The handler methods are called by the library's parser in text order. They return true
    // because false would stop the parse early without an error; failures are thrown instead.
    bool null() { return Scalar(nullptr); }
    bool boolean(bool v) { return Scalar(v); }
    bool number_integer(Json::number_integer_t v) { return Scalar(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return Scalar(v); }
    bool number_float(Json::number_float_t v, const string_t&) { return Scalar(v); }
    // The parser lends its own string buffer, which may be moved from; Apply does so to avoid a
    // copy.
    bool string(string_t& v) { return Scalar(v); }
    bool binary(binary_t&) { return true; } // not in JSON text

    bool start_object(std::size_t) { return Open(true); }
    bool start_array(std::size_t) { return Open(false); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(string_t& k)
    {
        // Inside a structure being built, the key names a slot in the innermost object. Otherwise
        // only keys of the root object matter, and keys in a skipped nested value reach neither
        // branch.
        if (!m_Stack.empty())
        {
            // Creates the slot or finds the existing one, so a repeated key inside a structure is
            // overwritten by its last value.
            m_Element = &(*m_Stack.back())[k];
        }
        else if (m_Depth == 1 && m_RootIsObject)
        {
            // Stays null for an unknown key, which makes Scalar and Open pass over the value that
            // follows.
            m_Target = nullptr;
            for (const Field& field : m_Fields)
            {
                if (field.key == k)
                {
                    // Resetting at the key, before the value is known, makes
                    // {"code":"5","code":null} end with a null code, just as a parsed object
                    // would.
                    field.Reset();
                    m_Target = &field;
                    break;
                }
            }
        }
        return true;
    }

    // The parser requires a bool result, but this always throws; the exception travels out through
    // the parser to the caller of ReadFlat.
    [[noreturn]] bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        throw SdkJsonError(e.what());
    }

private:
    // Sends a plain value to one of three places: the root type for the error message, the
    // structure being built, or the current field. A value inside a skipped container fits none of
    // them and is dropped.
    template <class V> bool Scalar(V&& v)
    {
        if (m_Depth == 0)
        {
            // type_name returns a string literal, so the pointer stays good after the temporary
            // Json is gone.
            m_RootType = Json(std::forward<V>(v)).type_name();
        }
        else if (!m_Stack.empty())
        {
            *Place() = Json(std::forward<V>(v));
        }
        else if (m_Depth == 1 && m_Target != nullptr)
        {
            Apply(*m_Target, std::forward<V>(v));
            // The field has its value now; clearing the target ties each value to the key just
            // before it.
            m_Target = nullptr;
        }
        return true;
    }

    // Entering a container either records the root, nests into the structure being built, starts
    // such a structure for the current field, or is merely counted. The depth grows in every case
    // so that Close can find its way back to the root level.
    bool Open(bool object)
    {
        if (m_Depth == 0)
        {
            m_RootIsObject = object;
            m_RootType = object ? "object" : "array";
        }
        else if (!m_Stack.empty())
        {
            Json* container = Place();
            *container = object ? Json::object() : Json::array();
            // Pushed only after the slot holds its empty container, since the values that follow
            // are written into it.
            m_Stack.Push(container);
        }
        else if (m_Depth == 1 && m_Target != nullptr && m_Target->TakesStructure())
        {
            // m_Target stays set while the structure is built; Close needs it to know which field
            // receives the result.
            m_Structure = object ? Json::object() : Json::array();
            m_Stack.Push(&m_Structure);
        }
        else if (m_Depth == 1)
        {
            m_Target = nullptr; // a numeric field ignores an object or array
        }
        ++m_Depth;
        return true;
    }

    // Undoes one Open. With {"userData":{"a":[1]}} the stack grows to two; closing the array
    // leaves one, and closing the object empties it, which marks the value as complete.
    bool Close()
    {
        --m_Depth;
        if (!m_Stack.empty())
        {
            m_Stack.Pop();
            if (m_Stack.empty())
            {
                // The result is delivered only when whole, because a string field needs the text
                // of the complete structure.
                Apply(*m_Target, std::move(m_Structure));
                m_Target = nullptr;
            }
        }
        return true;
    }

    /// Where the next value of the structure being built goes.
    Json* Place()
    {
        // Arrays grow by one element per value, while objects use the slot chosen by the last key
        // call. Growing an array may move its elements, but any containers inside it are closed
        // and off the stack by then, so no stacked pointer is left dangling.
        Json* top = m_Stack.back();
        if (top->is_array())
        {
            top->emplace_back();
            return &top->back();
        }
        return m_Element;
    }

    static void Apply(const Field& field, std::nullptr_t) { (void)field; } // null keeps the default

    // This overload wins over the arithmetic template for a bool, which is needed because bool
    // counts as arithmetic. Numeric targets are left alone, as ReadInt does.
    static void Apply(const Field& field, bool v)
    {
        if (auto* const* s = std::get_if<NullableString*>(&field.target))
        {
            **s = v ? "true" : "false";
        }
        else if (auto* const* str = std::get_if<std::string*>(&field.target))
        {
            **str = v ? "true" : "false";
        }
        else if (auto* const* j = std::get_if<Json*>(&field.target))
        {
            **j = v;
        }
    }

    // Takes the parser's signed, unsigned and floating-point numbers and converts them to the
    // target's type.
    template <class Number>
    requires std::is_arithmetic_v<Number>
    static void Apply(const Field& field, Number v)
    {
        std::visit(
            [v](auto* out)
            {
                using T = std::remove_pointer_t<decltype(out)>;
                // Dumping through Json gives the same text as Read on a parsed object: 1.50
                // becomes "1.5".
                if constexpr (std::is_same_v<T, NullableString> || std::is_same_v<T, std::string>)
                {
                    *out = Json(v).dump();
                }
                else if constexpr (std::is_same_v<T, Json>)
                {
                    *out = v;
                }
                else if constexpr (std::is_same_v<T, double>)
                {
                    *out = static_cast<double>(v);
                }
                else if constexpr (std::is_floating_point_v<Number>)
                {
                    // Guards the cast to an integer in the same way as ReadInt.
                    if (std::isfinite(v))
                    {
                        *out = static_cast<T>(v);
                    }
                }
                else
                {
                    *out = static_cast<T>(static_cast<std::int64_t>(v));
                }
            },
            field.target);
    }

    static void Apply(const Field& field, string_t& v)
    {
        std::visit(
            [&v](auto* out)
            {
                using T = std::remove_pointer_t<decltype(out)>;
                if constexpr (std::is_same_v<T, NullableString> || std::is_same_v<T, std::string>)
                {
                    *out = std::move(v);
                }
                else if constexpr (std::is_same_v<T, Json>)
                {
                    *out = std::move(v);
                }
                else
                {
                    // Only numeric targets get here; text that is not a number leaves the value
                    // that Reset restored.
                    AssignParsed(v, *out);
                }
            },
            field.target);
    }

    // Runs for a finished structure. Numeric targets have no branch because Open never starts a
    // structure for them.
    static void Apply(const Field& field, Json&& structure)
    {
        std::visit(
            [&structure](auto* out)
            {
                using T = std::remove_pointer_t<decltype(out)>;
                if constexpr (std::is_same_v<T, NullableString> || std::is_same_v<T, std::string>)
                {
                    *out = structure.dump();
                }
                else if constexpr (std::is_same_v<T, Json>)
                {
                    *out = std::move(structure);
                }
            },
            field.target);
    }

    /// Containers of the structure being built: a few levels in place, deeper ones on the heap.
    class Stack
    {
    public:
        bool empty() const { return m_Size == 0; }
        // Entries 1 to 16 are in the array and later ones in the vector: at size 17 the top is the
        // first element of m_More. The stack must not be empty.
        Json* back() const { return m_Size <= m_Inline.size() ? m_Inline[m_Size - 1] : m_More.back(); }
        void Push(Json* j)
        {
            if (m_Size < m_Inline.size())
            {
                m_Inline[m_Size] = j;
            }
            else
            {
                m_More.push_back(j);
            }
            ++m_Size;
        }
        void Pop()
        {
            // Compared before the size shrinks: going from 17 to 16 drops the vector's element,
            // while at 16 or less lowering the size is enough.
            if (m_Size > m_Inline.size())
            {
                m_More.pop_back();
            }
            --m_Size;
        }

    private:
        std::array<Json*, 16> m_Inline{};
        std::vector<Json*> m_More;
        std::size_t m_Size = 0;
    };

    std::span<const Field> m_Fields;
    // Number of open containers: 0 outside the root, 1 directly inside it, where the record's own
    // keys are.
    std::size_t m_Depth = 0;
    bool m_RootIsObject = false;
    const char* m_RootType = "null";
    // Field waiting for its value, or null when the value is to be ignored.
    const Field* m_Target = nullptr;
    Json m_Structure;
    // Slot for the next value in the innermost open object; set by key and used by Place.
    Json* m_Element = nullptr;
    // Empty except while a structure is being built, so its emptiness also serves as that flag.
    Stack m_Stack;
};

/// Reads a flat record straight from the text without allocating beyond the record's own values.
/// It takes the common shapes only: on anything else (invalid text, a byte order mark, fractions and
/// long integers, a structure for a string field, deep nesting, long keys) it gives up and the
/// caller reads the text again with `FlatReader`, which then decides every field and error. Giving
/// up is always safe: the fields it touched are those of keys before that point, which the second
/// reading resets and reads again.
class FlatScanner
{
public:
    // Neither the text nor the fields are copied, so both must outlive the scanner.
    FlatScanner(std::string_view text, std::span<const Field> fields)
        : m_P(text.data()), m_End(text.data() + text.size()), m_Fields(fields)
    {
    }

    /// Whether the record was read (the text is a valid JSON object).
    bool Run()
    {
        // Walks the object once, from key to value to comma. Unknown values are checked as
        // strictly as known ones, so true means that the whole text was valid and no second
        // reading is needed.
        SkipSpace();
        if (!Eat('{'))
        {
            return false;
        }
        SkipSpace();
        if (!Eat('}'))
        {
            for (;;)
            {
                // Keys are decoded on the stack to avoid an allocation. A decoded key longer than
                // 48 bytes matches no field and its value is skipped, so a field with a longer
                // name could not be found here.
                char key[48];
                std::size_t keySize = 0;
                bool keyFits = true;
                if (!Eat('"') || !ScanString(
                                     [&](const char* s, std::size_t n)
                                     {
                                         // The key arrives in pieces, split at escapes, so the
                                         // space is checked for each piece. Returning true even
                                         // when it does not fit lets the scan go on to the closing
                                         // quote.
                                         if (keySize + n > sizeof key)
                                         {
                                             keyFits = false;
                                             return true;
                                         }
                                         std::memcpy(key + keySize, s, n);
                                         keySize += n;
                                         return true;
                                     }))
                {
                    return false;
                }
                SkipSpace();
                if (!Eat(':'))
                {
                    return false;
                }
                SkipSpace();
                const Field* field = nullptr;
                if (keyFits)
                {
                    const std::string_view k(key, keySize);
                    for (const Field& f : m_Fields)
                    {
                        if (f.key == k)
                        {
                            field = &f;
                            break;
                        }
                    }
                }
                if (!(field != nullptr ? Value(*field) : Skip(0)))
                {
                    return false;
                }
                SkipSpace();
                if (Eat('}'))
                {
                    break;
                }
                if (!Eat(','))
                {
                    return false;
                }
                // After a comma the loop demands another quoted key, so a trailing comma as in
                // {"a":1,} gives up.
                SkipSpace();
            }
        }
        SkipSpace();
        // Anything but white space after the closing brace gives up, and the strict parse in
        // ReadFlat then reports it.
        return m_P == m_End;
    }

private:
    // Skip and Build call themselves for each nested container, so this bounds their use of the
    // call stack. Skipping an unknown key's value starts at 0 and allows 32 levels; a known
    // field's value starts at 1 and allows 31.
    static constexpr int k_MaxDepth = 32;

    // Moves on only when the character matches, so callers can use it both to test and to consume.
    // It is also where the end of the text is checked.
    bool Eat(char c)
    {
        if (m_P != m_End && *m_P == c)
        {
            ++m_P;
            return true;
        }
        return false;
    }

    void SkipSpace()
    {
        while (m_P != m_End && (*m_P == ' ' || *m_P == '\t' || *m_P == '\n' || *m_P == '\r'))
        {
            ++m_P;
        }
    }

    // Does not look at what follows the word: truex passes here and is caught when the caller
    // finds no comma or closing bracket.
    bool EatWord(std::string_view word)
    {
        if (static_cast<std::size_t>(m_End - m_P) >= word.size() &&
            std::string_view(m_P, word.size()) == word)
        {
            m_P += word.size();
            return true;
        }
        return false;
    }

    // Reads exactly four hex digits of either case: 00e9 gives 14 * 16 + 9 = 233. On failure the
    // position may have moved, which does not matter because the whole scan is then abandoned.
    int Hex4()
    {
        if (m_End - m_P < 4)
        {
            return -1;
        }
        int value = 0;
        for (int i = 0; i < 4; ++i)
        {
            const char c = *m_P++;
            value <<= 4;
            if (c >= '0' && c <= '9')
            {
                value |= c - '0';
            }
            else if (c >= 'a' && c <= 'f')
            {
                value |= c - 'a' + 10;
            }
            else if (c >= 'A' && c <= 'F')
            {
                value |= c - 'A' + 10;
            }
            else
            {
                return -1;
            }
        }
        return value;
    }

    /// Bytes of a UTF-8 sequence starting at `m_P` (lead byte 0x80 or more), or 0 if invalid.
    std::size_t Utf8Length() const
    {
        const auto* s = reinterpret_cast<const unsigned char*>(m_P);
        const std::size_t left = static_cast<std::size_t>(m_End - m_P);
        // Tests the index first, so a sequence cut off by the end of the text counts as invalid
        // and nothing past the end is read.
        auto in = [&](std::size_t i, unsigned lo, unsigned hi)
        { return i < left && s[i] >= lo && s[i] <= hi; };
        const unsigned c = s[0];
        // Lead bytes 0x80 to 0xC1 fall through to 0: they are continuation bytes or would encode
        // ASCII in two bytes.
        if (c >= 0xC2 && c <= 0xDF)
        {
            return in(1, 0x80, 0xBF) ? 2 : 0;
        }
        if (c >= 0xE0 && c <= 0xEF)
        {
            // The narrowed second byte rules out needlessly long forms after 0xE0 and the
            // surrogates U+D800 to U+DFFF after 0xED.
            const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned hi = c == 0xED ? 0x9F : 0xBF;
            return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
        }
        if (c >= 0xF0 && c <= 0xF4)
        {
            // After 0xF0 this again rules out forms that are too long, and after 0xF4 code points
            // above U+10FFFF.
            const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
            const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
            return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
        }
        return 0;
    }

    /// The rest of a string after its opening quote, decoded into `put(bytes, size)`.
    template <class Put> bool ScanString(Put&& put)
    {
        for (;;)
        {
            // Plain bytes are gathered into a run and passed on as one slice of the source text,
            // so a string without escapes takes a single call.
            const char* run = m_P;
            while (m_P != m_End && *m_P != '"' && *m_P != '\\' && static_cast<unsigned char>(*m_P) >= 0x20)
            {
                if (static_cast<unsigned char>(*m_P) >= 0x80)
                {
                    const std::size_t n = Utf8Length();
                    if (n == 0)
                    {
                        return false;
                    }
                    m_P += n;
                }
                else
                {
                    ++m_P;
                }
            }
            if (m_P != run && !put(run, static_cast<std::size_t>(m_P - run)))
            {
                return false;
            }
            // The run stopped at the end of the text or at a raw control character; JSON allows
            // neither inside a string.
            if (m_P == m_End || static_cast<unsigned char>(*m_P) < 0x20)
            {
                return false;
            }
            if (*m_P++ == '"')
            {
                return true;
            }
            if (m_P == m_End)
            {
                return false;
            }
            char c = *m_P++;
            switch (c)
            {
            case '"':
            case '\\':
            case '/':
                break;
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            case 'u':
            {
                int cp = Hex4();
                // A low surrogate that comes first has no partner and is not a character.
                if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF))
                {
                    return false;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF)
                {
                    if (!EatWord("\\u"))
                    {
                        return false;
                    }
                    const int low = Hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                    {
                        return false;
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                char utf8[4];
                std::size_t n = 0;
                if (cp < 0x80)
                {
                    utf8[n++] = static_cast<char>(cp);
                }
                else if (cp < 0x800)
                {
                    utf8[n++] = static_cast<char>(0xC0 | (cp >> 6));
                    utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
                }
                else if (cp < 0x10000)
                {
                    utf8[n++] = static_cast<char>(0xE0 | (cp >> 12));
                    utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
                }
                else
                {
                    utf8[n++] = static_cast<char>(0xF0 | (cp >> 18));
                    utf8[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                    utf8[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    utf8[n++] = static_cast<char>(0x80 | (cp & 0x3F));
                }
                if (!put(utf8, n))
                {
                    return false;
                }
                // Skips the one-byte put below, because c still holds the letter u.
                continue;
            }
            default:
                return false;
            }
            if (!put(&c, 1))
            {
                return false;
            }
        }
    }

    // Appends to out, so a caller that wants just this string must hand over an empty one.
    bool ScanString(std::string& out)
    {
        return ScanString(
            [&out](const char* s, std::size_t n)
            {
                out.append(s, n);
                return true;
            });
    }

    /// A number; `integer` is set for one without fraction or exponent that fits 18 digits.
    bool ScanNumber(std::string_view& text, bool& integer)
    {
        const char* start = m_P;
        Eat('-');
        auto digits = [this]
        {
            const char* d = m_P;
            while (m_P != m_End && *m_P >= '0' && *m_P <= '9')
            {
                ++m_P;
            }
            return static_cast<std::size_t>(m_P - d);
        };
        const char* intStart = m_P;
        const std::size_t intDigits = digits();
        // JSON allows neither a missing integer part nor a leading zero: "-" and "012" fail, "0"
        // and "-0" pass.
        if (intDigits == 0 || (intDigits > 1 && *intStart == '0'))
        {
            return false;
        }
        // The largest 18-digit number, 999999999999999999, is below the int64 limit of about
        // 9.22e18. Callers rely on this when they ignore the result of from_chars.
        integer = intDigits <= 18;
        if (Eat('.'))
        {
            integer = false;
            if (digits() == 0)
            {
                return false;
            }
        }
        if (Eat('e') || Eat('E'))
        {
            integer = false;
            // The exponent's sign is optional, and at most one is consumed before digits are
            // required.
            if (!Eat('+'))
            {
                Eat('-');
            }
            if (digits() == 0)
            {
                return false;
            }
        }
        text = std::string_view(start, static_cast<std::size_t>(m_P - start));
        return true;
    }

    /// Skips one valid value.
    bool Skip(int depth)
    {
        // Checks a value without storing it, under the same grammar that Build uses, so that bad
        // text in an unknown key still makes Run fail.
        if (m_P == m_End)
        {
            return false;
        }
        const char c = *m_P;
        if (c == '"')
        {
            ++m_P;
            return ScanString([](const char*, std::size_t) { return true; });
        }
        if (c == '{' || c == '[')
        {
            if (depth >= k_MaxDepth)
            {
                return false;
            }
            const bool object = c == '{';
            ++m_P;
            SkipSpace();
            if (Eat(object ? '}' : ']'))
            {
                return true;
            }
            for (;;)
            {
                if (object)
                {
                    if (!Eat('"') || !ScanString([](const char*, std::size_t) { return true; }))
                    {
                        return false;
                    }
                    SkipSpace();
                    if (!Eat(':'))
                    {
                        return false;
                    }
                    SkipSpace();
                }
                if (!Skip(depth + 1))
                {
                    return false;
                }
                SkipSpace();
                if (Eat(object ? '}' : ']'))
                {
                    return true;
                }
                if (!Eat(','))
                {
                    return false;
                }
                SkipSpace();
            }
        }
        if (c == 't')
        {
            return EatWord("true");
        }
        if (c == 'f')
        {
            return EatWord("false");
        }
        if (c == 'n')
        {
            return EatWord("null");
        }
        std::string_view number;
        bool integer = false;
        return ScanNumber(number, integer) && integer; // a fraction may overflow: the SAX reading decides
    }

    /// Builds one value as JSON (integers and strings; fractions give up).
    bool Build(Json& out, int depth)
    {
        if (m_P == m_End)
        {
            return false;
        }
        const char c = *m_P;
        if (c == '"')
        {
            ++m_P;
            // Creates an empty JSON string and decodes straight into it, which saves a temporary
            // string.
            out = Json(Json::value_t::string);
            return ScanString(out.get_ref<std::string&>());
        }
        if (c == '{' || c == '[')
        {
            if (depth >= k_MaxDepth)
            {
                return false;
            }
            const bool object = c == '{';
            out = object ? Json::object() : Json::array();
            ++m_P;
            SkipSpace();
            if (Eat(object ? '}' : ']'))
            {
                return true;
            }
            for (;;)
            {
                Json* slot = nullptr;
                if (object)
                {
                    std::string key;
                    if (!Eat('"') || !ScanString(key))
                    {
                        return false;
                    }
                    SkipSpace();
                    if (!Eat(':'))
                    {
                        return false;
                    }
                    SkipSpace();
                    // A repeated key returns the existing slot, and the nested Build replaces its
                    // content, so the last value wins. The pointer stays good because out is not
                    // touched again until that call returns.
                    slot = &out[std::move(key)];
                }
                else
                {
                    slot = &out.emplace_back();
                }
                if (!Build(*slot, depth + 1))
                {
                    return false;
                }
                SkipSpace();
                if (Eat(object ? '}' : ']'))
                {
                    return true;
                }
                if (!Eat(','))
                {
                    return false;
                }
                SkipSpace();
            }
        }
        if (c == 't' || c == 'f' || c == 'n')
        {
            if (EatWord("true"))
            {
                out = true;
            }
            else if (EatWord("false"))
            {
                out = false;
            }
            else if (EatWord("null"))
            {
                out = nullptr;
            }
            else
            {
                return false;
            }
            return true;
        }
        std::string_view number;
        bool integer = false;
        if (!ScanNumber(number, integer) || !integer)
        {
            return false;
        }
        std::int64_t value = 0;
        (void)std::from_chars(number.data(), number.data() + number.size(), value);
        // The library stores a number with a minus sign as signed, even -0, and others as
        // unsigned. Copying that rule gives the same JSON types whichever reader handled the text.
        if (value < 0 || number.front() == '-')
        {
            out = value;
        }
        else
        {
            out = static_cast<std::uint64_t>(value);
        }
        return true;
    }

    /// The value of a record's field, by the rules of `FlatReader`.
    bool Value(const Field& field)
    {
        if (m_P == m_End)
        {
            return false;
        }
        const char c = *m_P;
        // A repeated key: its last occurrence alone counts (a string keeps the capacity of the last).
        if (c != '"' || !std::holds_alternative<NullableString*>(field.target))
        {
            field.Reset();
        }
        if (c == '"')
        {
            ++m_P;
            return std::visit(
                [this](auto* out)
                {
                    using T = std::remove_pointer_t<decltype(out)>;
                    if constexpr (std::is_same_v<T, NullableString>)
                    {
                        // An existing string is cleared instead of recreated, so a record that is
                        // parsed into again can reuse its memory.
                        if (*out)
                        {
                            (*out)->clear();
                        }
                        else
                        {
                            out->emplace();
                        }
                        return ScanString(**out);
                    }
                    else if constexpr (std::is_same_v<T, std::string>)
                    {
                        out->clear();
                        return ScanString(*out);
                    }
                    else if constexpr (std::is_same_v<T, Json>)
                    {
                        *out = Json(Json::value_t::string);
                        return ScanString(out->template get_ref<std::string&>());
                    }
                    else
                    {
                        // Numeric members accept quoted numbers, for example "time":"1700000000".
                        // The text is decoded into a small buffer; if it exceeds 64 bytes the scan
                        // gives up, and FlatReader judges the full text.
                        char text[64];
                        std::size_t size = 0;
                        if (!ScanString(
                                [&](const char* s, std::size_t n)
                                {
                                    if (size + n > sizeof text)
                                    {
                                        return false;
                                    }
                                    std::memcpy(text + size, s, n);
                                    size += n;
                                    return true;
                                }))
                        {
                            return false;
                        }
                        // If the text is no number, the value restored by Reset above remains and
                        // the field still counts as read.
                        AssignParsed(std::string_view(text, size), *out);
                        return true;
                    }
                },
                field.target);
        }
        if (c == '{' || c == '[')
        {
            if (auto* const* json = std::get_if<Json*>(&field.target))
            {
                // Starts at depth 1 because the record's own object is already open.
                return Build(**json, 1);
            }
            if (field.TakesStructure())
            {
                return false; // compact text of a structure: the SAX reading
            }
            // A numeric member ignores the structure, but its text must still be checked and
            // passed over.
            return Skip(1);
        }
        if (c == 't' || c == 'f')
        {
            const bool value = c == 't';
            if (!EatWord(value ? "true" : "false"))
            {
                return false;
            }
            // Numeric targets have no branch here, so a boolean leaves them at the value Reset
            // restored.
            std::visit(
                [value](auto* out)
                {
                    using T = std::remove_pointer_t<decltype(out)>;
                    if constexpr (std::is_same_v<T, NullableString> || std::is_same_v<T, std::string>)
                    {
                        *out = value ? "true" : "false";
                    }
                    else if constexpr (std::is_same_v<T, Json>)
                    {
                        *out = value;
                    }
                },
                field.target);
            return true;
        }
        if (c == 'n')
        {
            // Nothing to store: Reset has already run for this value, since it does not begin with
            // a quote.
            return EatWord("null");
        }
        std::string_view number;
        bool integer = false;
        if (!ScanNumber(number, integer) || !integer)
        {
            return false;
        }
        std::int64_t value = 0;
        (void)std::from_chars(number.data(), number.data() + number.size(), value);
        std::visit(
            [value, negative = number.front() == '-'](auto* out)
            {
                using T = std::remove_pointer_t<decltype(out)>;
                if constexpr (std::is_same_v<T, NullableString> || std::is_same_v<T, std::string>)
                {
                    // ScanNumber allows 18 digits and a sign, 19 characters at most, so 24 suffice
                    // and the error code can be ignored. Writing from the value turns -0 into "0",
                    // the same as dumping the number in FlatReader.
                    char digits[24];
                    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
                    (void)ec;
                    *out = std::string_view(digits, static_cast<std::size_t>(end - digits));
                }
                else if constexpr (std::is_same_v<T, Json>)
                {
                    // The same signed or unsigned choice as in Build.
                    if (negative)
                    {
                        *out = value;
                    }
                    else
                    {
                        *out = static_cast<std::uint64_t>(value);
                    }
                }
                else
                {
                    *out = static_cast<T>(value);
                }
            },
            field.target);
        return true;
    }

    const char* m_P;
    const char* m_End;
    std::span<const Field> m_Fields;
};

void ReadFlat(std::string_view text, std::span<const Field> fields)
{
    // A success leaves nothing more to do. After a failure some fields may already be written,
    // which FlatReader corrects when it meets their keys again, using the initial values saved in
    // the fields.
    if (FlatScanner(text, fields).Run())
    {
        return;
    }
    FlatReader reader(fields);
    // The true asks for an error on trailing text and the false refuses comments. Errors arrive as
    // SdkJsonError through parse_error.
    Json::sax_parse(text, &reader, Json::input_format_t::json, true, false);
    // Must follow the parse, because the kind of root is known only then.
    reader.Finish();
}

} // namespace

// Builds a Field whose key is the member's name. The arrays made from these are temporaries that
// last until ReadFlat returns, which is as long as the readers use them.
#define QUOR_FIELD(f) Field(#f, v.f)

// Writes into v directly, so when SdkJsonError is thrown v may already hold some of the new
// values.
void ParseInto(std::string_view text, QuorFailBean& v)
{
    ReadFlat(text, std::array{QUOR_FIELD(code), QUOR_FIELD(msg)});
}

void ParseInto(std::string_view text, QuorPerformFeatureFailBean& v)
{
    // Lists the inherited members next to its own, because the flat readers know only the fields
    // they are given.
    ReadFlat(text, std::array{QUOR_FIELD(code), QUOR_FIELD(msg), QUOR_FIELD(type)});
}

void ParseInto(std::string_view text, QuorLoginBean& v)
{
    // userData and paramsData are Json members, so an object under them is built in place by the
    // scanner. The field list has to be kept in step with the FromJson of the same record.
    ReadFlat(text,
             std::array{QUOR_FIELD(pid), QUOR_FIELD(gid), QUOR_FIELD(token), QUOR_FIELD(time),
                        QUOR_FIELD(openid), QUOR_FIELD(userData), QUOR_FIELD(refer), QUOR_FIELD(paramsData)});
}

void ParseInto(std::string_view text, QuorPayBean& v)
{
    ReadFlat(text, std::array{QUOR_FIELD(moid), QUOR_FIELD(dext)});
}

void ParseInto(std::string_view text, QuorAppConfigBean& v)
{
    // For these plain strings a null value clears the member, while a missing key leaves whatever
    // it held.
    ReadFlat(text, std::array{QUOR_FIELD(gameId), QUOR_FIELD(partnerId), QUOR_FIELD(refer)});
}

void ParseInto(std::string_view text, QuorAgeAppropriateIconBean& v)
{
    ReadFlat(text, std::array{QUOR_FIELD(iconUrl)});
}

void ParseInto(std::string_view text, QuorUserInfo& v)
{
    ReadFlat(text, std::array{QUOR_FIELD(userId), QUOR_FIELD(loginType)});
}

void ParseInto(std::string_view text, QuorPerformFeatureSuccessBean& v)
{
    // When data is an object, FlatScanner gives up and FlatReader stores its compact text:
    // {"type":"a","data":{"n": 1}} leaves data as {"n":1}.
    ReadFlat(text, std::array{QUOR_FIELD(type), QUOR_FIELD(data)});
}

void ParseInto(std::string_view text, QuorLiveVideoBean& v)
{
    ReadFlat(text, std::array{QUOR_FIELD(voiceEnable)});
}

void ParseInto(std::string_view text, QuorLiveRadioBean& v)
{
    // Takes true, "true" and 1 alike and stores them as the texts "true", "true" and "1".
    ReadFlat(text, std::array{QUOR_FIELD(voiceEnable)});
}

void ParseInto(std::string_view text, QuorGoodReviewBean& v)
{
    ReadFlat(text, std::array{QUOR_FIELD(eventType)});
}

void ParseInto(std::string_view text, QuorPolicyBean& v)
{
    // Keys besides record_no are checked for valid JSON and then ignored, so extra members in the
    // answer do no harm.
    ReadFlat(text, std::array{QUOR_FIELD(record_no)});
}

#undef QUOR_FIELD

} // namespace quorsdk
