/*
 * Checks the JSON text that SDK records are written as and the lenient reading of SDK answers back
 * into records. Records are turned into Json and printed by Compact or Indented, and the expected
 * strings fix key order, nulls and number forms. Answers can be read by two routes, ParseBean
 * straight from text or ParseObject followed by FromJson, and two tests hold them to the same
 * record or the same error message, the second with seeded mutations. The last test covers
 * QuorJsonUtils, a separate writer for string and mixed-value maps with its own spacing.
 */
#include "keldra/sdk/QuorJson.h"

#include "keldra/sdk/QuorJsonUtils.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <tuple>
#include <variant>

namespace quorsdk
{
namespace
{

TEST(QuorJsonTest, PayInfoIsIndentedInDeclarationOrderWithNullsAndADoubleMoney)
{
    // The constructor arguments are positional: the 10 after the money is radio, while ratio has
    // no argument and stays 0. The nullopt is partyName, whose key is still written, with null.
    const QuorPayInfo pay("o1", "Gem", "s1", "Server 1", "r1", "Hero", 12, 6.0, 10, "ext", "gold", 3,
                          std::nullopt, "desc", "p1", "CNY", "2024", "sig");
    EXPECT_EQ(Indented(Json(pay)), R"({
  "orderId": "o1",
  "productName": "Gem",
  "serverId": "s1",
  "serverName": "Server 1",
  "roleId": "r1",
  "roleName": "Hero",
  "roleLevel": 12,
  "money": 6.0,
  "radio": 10,
  "ratio": 0,
  "extend": "ext",
  "gameCurrencyName": "gold",
  "vipLevel": 3,
  "partyName": null,
  "productDesc": "desc",
  "productId": "p1",
  "moneyCurrencyName": "CNY",
  "orderTime": "2024",
  "orderSignature": "sig"
})");
}

TEST(QuorJsonTest, RoleAndShareRecordsKeepOrderEnumsAsNumbersAndAnyValues)
{
    // Fields left alone show their defaults: null for text, 0 for the times and levels, and -1 for
    // gameRoleSum.
    QuorRoleInfo role;
    role.serverId = "s";
    role.roleName = "名字 \"q\"";
    // This value does not fit in 32 bits, so it would come out changed if the field or the writer
    // narrowed it.
    role.roleCreateTime = 1700000000123;
    role.power = -5;
    EXPECT_EQ(
        Compact(Json(role)),
        R"({"serverId":"s","serverName":null,"roleId":null,"roleName":"名字 \"q\"","roleLevel":0,"vipLevel":0,)"
        R"("partyName":null,"roleCreateTime":1700000000123,"roleUpgradeTime":0,"serverTime":0,)"
        R"("userBalance":null,"productId":null,"roleBalance":null,"gameRoleSum":-1,"power":-5,)"
        R"("levelValue":null,"itemType":null,"itemId":null})");

    QuorShareInfo share;
    share.shareType = QuorShareType::SHARE_TYPE_LINK;
    share.sharePlatform = QuorSharePlatform::SHARE_PLATFORM_QUORMSG;
    share.title = "t";
    share.roleLevel = "12";
    // These two fields hold arbitrary JSON. The keys of expandParams keep the order in which they
    // were added, "b" before "a", and are not sorted.
    share.query = Json::array({1, "x"});
    share.expandParams = Json{{"b", 2}, {"a", true}};
    EXPECT_EQ(
        Compact(Json(share)),
        R"({"shareType":2,"sharePlatform":203,"title":"t","describe":null,"url":null,"thumbLocalPath":null,)"
        R"("imageLocalPath":null,"wxAppId":null,"wxUniversalLink":null,"qqAppId":null,"qqUniversalLink":null,)"
        R"("serverId":null,"serverName":null,"roleId":null,"roleLevel":"12","gameScene":null,"gameSpot":null,)"
        R"("packageName":null,"query":[1,"x"],"expandParams":{"b":2,"a":true},"channel":null,"templateId":null})");
}

TEST(QuorJsonTest, InitRecordNestsLocaleAndMediaAndPresetsHaveEmptyCountry)
{
    QuorInitInfo init;
    init.pid = "p";
    init.gid = "g";
    init.appKey = "k";
    init.localInfo = QuorLocaleInfo::ENGLISH();
    // Setting one media field leaves the others at their defaults, yet the nested record is
    // written in full, with nulls and a 0.
    init.mediaSdk.userActionSetId = 7;
    EXPECT_EQ(Indented(Json(init)), R"({
  "pid": "p",
  "shushuAppID": null,
  "gid": "g",
  "appKey": "k",
  "localInfo": {
    "language": "en",
    "country": "",
    "script": ""
  },
  "mediaSdk": {
    "userActionSetId": 7,
    "secretKey": null,
    "appid": null,
    "backFlowDay": 0
  }
})");
    // Unlike text fields left unset in other records, the parts a locale preset does not use are
    // empty strings, not null.
    EXPECT_EQ(Compact(Json(QuorLocaleInfo::TRADITIONAL_CHINESE())),
              R"({"language":"zh","country":"TW","script":"Hant"})");
    EXPECT_EQ(Compact(Json(QuorLocaleInfo::PORTUGUESE())), R"({"language":"pt","country":"","script":""})");
}

TEST(QuorJsonTest, NumbersAreLocaleFreeAndNonFiniteMoneyIsNull)
{
    QuorPayInfo pay;
    pay.money = 0.1;
    // The comma in the searched text closes the value, so a longer form such as
    // 0.10000000000000001 would not match.
    EXPECT_NE(Compact(Json(pay)).find(R"("money":0.1,)"), std::string::npos);
    pay.money = std::numeric_limits<double>::quiet_NaN();
    // JSON has no notation for NaN or infinity, so null takes their place and the output can still
    // be parsed.
    EXPECT_NE(Compact(Json(pay)).find(R"("money":null,)"), std::string::npos);
    pay.money = std::numeric_limits<double>::infinity();
    EXPECT_NE(Compact(Json(pay)).find(R"("money":null,)"), std::string::npos);
    EXPECT_EQ(Indented(Json::object()), "{}");
}

TEST(QuorJsonTest, LenientReadersTakeNumbersAsTextAndNumericTextAsNumbers)
{
    // The number 1001 becomes text, a null leaves the optional empty, and the unknown key "extra"
    // is skipped, array and all.
    const auto fail = ParseBean<QuorFailBean>(R"({"code": 1001, "msg": null, "extra": [1]})");
    EXPECT_EQ(fail.code, "1001");
    EXPECT_FALSE(fail.msg.has_value());

    // Conversion works both ways: the quoted time becomes an integer and the numeric openid
    // becomes "7". Fields of type Json take their value unconverted, so a null there is a JSON
    // null.
    const auto login = ParseBean<QuorLoginBean>(
        R"({"pid":"p","token":"t","time":"1700000000","openid":7,"userData":{"a":1},"paramsData":null})");
    EXPECT_EQ(login.pid, "p");
    EXPECT_EQ(login.time, 1700000000);
    EXPECT_EQ(login.openid, "7");
    EXPECT_EQ(login.userData, Json({{"a", 1}}));
    EXPECT_TRUE(login.paramsData.is_null());

    // The field is text but the answer holds an object, so the field receives that object's
    // compact JSON.
    const auto feature =
        ParseBean<QuorPerformFeatureSuccessBean>(R"({"type":"policy","data":{"record_no":"x"}})");
    EXPECT_EQ(feature.data, R"({"record_no":"x"})");

    const auto tx = ParseBean<QuorTransactionBean>(
        R"({"success":1,"transactionInfo":[{"purchaseDate":5,"productType":"c","transactionID":"9","productID":"p"}]})");
    ASSERT_EQ(tx.transactionInfo.size(), 1u);
    EXPECT_EQ(tx.transactionInfo[0].transactionID, 9);

    // The products come back as pairs in document order, so "b" stays ahead of "a"; a sorted map
    // would swap them.
    const auto products = ParseProductDetails(R"({"b":{"name":"B"},"a":{"priceStr":"¥6"}})");
    ASSERT_EQ(products.size(), 2u);
    EXPECT_EQ(products[0].first, "b");
    EXPECT_EQ(products[1].second.priceStr, "¥6");

    // Unfinished or malformed text is rejected, and so is valid JSON whose top level is not an
    // object, such as "[1]" and "42".
    for (const char* bad : {"", "{", "[1]", "42", "{\"a\":}"})
    {
        EXPECT_THROW(ParseBean<QuorFailBean>(bad), SdkJsonError) << bad;
    }
}

// The flat readers go straight from text to record; they must read exactly what the readers on a
// parsed object read, and fail with the same message.
TEST(QuorJsonTest, FlatReadersReadWhatTheObjectReadersRead)
{
    // This is the reference route: the whole text is parsed into an object first, and only then
    // are the fields picked out.
    auto viaObject = [](const char* text)
    {
        QuorLoginBean bean;
        FromJson(ParseObject(text), bean);
        return bean;
    };
    // Packing the fields into a tuple compares them all in one go; a field added to the record has
    // to be added here to be covered.
    auto fields = [](const QuorLoginBean& b)
    { return std::make_tuple(b.pid, b.gid, b.token, b.time, b.openid, b.userData, b.refer, b.paramsData); };
    // No text in this list may be rejected, because an exception from either reader fails the
    // test. Repeated keys matter most: the flat reader meets each occurrence in turn, yet must end
    // with what the parsed object would give, also when a null follows a value or a value follows
    // a null.
    for (
        const char* text : {
            R"({})",
            R"({"pid":"2001","gid":"1001","token":"t-0123456789abcdef","time":1700000000,"openid":"user-1","userData":{},"refer":"sim","paramsData":{}})",
            R"({"pid":1.5,"gid":true,"token":false,"time":"12","openid":null,"refer":-3,"unknown":{"pid":"x"}})",
            R"({"pid":[1,{"a":[null,"b"]}],"gid":{"k":{"z":1,"a":2}},"userData":[1,[2,[3]]],"paramsData":"text"})",
            R"({"time":2.9,"userData":18446744073709551615,"paramsData":-0.25,"refer":18446744073709551615})",
            R"({"time":1e3,"pid":"\u00e9\ud83d\ude00\n"})",
            R"({"time":true,"pid":"a"})",
            R"({"time":{"t":1}})",
            R"({"time":[1]})",
            R"({"time":"12x"})",
            R"({"time":" 12"})",
            R"({"pid":"a","pid":null,"time":5,"time":"x","userData":{"a":1},"userData":null})",
            R"({"pid":null,"pid":"b","time":"x","time":7,"userData":null,"userData":[true]})",
            R"({"userData":{"a":1,"a":2,"b":{"c":[{},[]]}}})",
        })
    {
        EXPECT_EQ(fields(ParseBean<QuorLoginBean>(text)), fields(viaObject(text))) << text;
    }

    // With the repeated partnerId the later null counts, so the field ends up empty and the
    // earlier "p" does not survive.
    QuorAppConfigBean config =
        ParseBean<QuorAppConfigBean>(R"({"gameId":7,"partnerId":"p","partnerId":null})");
    EXPECT_EQ(config.gameId, "7");
    EXPECT_EQ(config.partnerId, "");

    // Some texts are wrong in two ways: "[1," is cut short and is also not an object. The two
    // readers must then agree on which error to report.
    for (const char* bad : {"", " ", "{", "[1]", "[1,", "42", "\"s\"", "null", "true", "{\"a\":}", "{} x",
                            "{\"a\":1,}", "{\"time\":01}", "{\"pid\":\"\\x\"}", "[{\"pid\":\"a\"}]"})
    {
        std::string viaObjectError;
        try
        {
            viaObject(bad);
        }
        catch (const SdkJsonError& e)
        {
            viaObjectError = e.what();
        }
        std::string flatError;
        try
        {
            ParseBean<QuorLoginBean>(bad);
        }
        catch (const SdkJsonError& e)
        {
            flatError = e.what();
        }
        // Without this check, two readers that both accepted a bad text would leave two empty
        // strings, and the comparison below would pass.
        EXPECT_FALSE(flatError.empty()) << bad;
        EXPECT_EQ(flatError, viaObjectError) << bad;
    }
}

// The flat reader against the reader on a parsed object, over edge cases, every prefix of an answer
// and a few thousand seeded mutations: the same record, or the same error text.
TEST(QuorJsonTest, FlatReaderMatchesTheObjectReaderOnEdgeAndMutatedTexts)
{
    using Fields = std::tuple<NullableString, NullableString, NullableString, std::int64_t, NullableString,
                              Json, NullableString, Json>;
    // A result is either the fields or the error text. The two are different variant alternatives,
    // so one reader accepting what the other rejects compares unequal. Only SdkJsonError is
    // caught; another exception type escapes and fails the test.
    auto outcome = [](auto&& read) -> std::variant<Fields, std::string>
    {
        try
        {
            const QuorLoginBean b = read();
            return Fields{b.pid, b.gid, b.token, b.time, b.openid, b.userData, b.refer, b.paramsData};
        }
        catch (const SdkJsonError& e)
        {
            return std::string(e.what());
        }
    };
    // Compares both routes on one text and returns whether the flat reader accepted it, which lets
    // callers also state which outcome they expect.
    auto check = [&](const std::string& text)
    {
        const auto flat = outcome([&] { return ParseBean<QuorLoginBean>(text); });
        const auto object = outcome(
            [&]
            {
                QuorLoginBean bean;
                FromJson(ParseObject(text), bean);
                return bean;
            });
        EXPECT_EQ(flat, object) << text;
        return flat.index() == 0;
    };
    // Wraps the inner text in balanced brackets: depth 3 around "{}" gives "[[[{}]]]".
    auto nested = [](int depth, const char* inner)
    {
        return std::string(static_cast<std::size_t>(depth), '[') + inner +
               std::string(static_cast<std::size_t>(depth), ']');
    };

    // Serves as a valid text and as the source of the prefixes below. The multi-byte name means
    // that some prefixes end in the middle of a character.
    const std::string login =
        R"({"pid":"2001","gid":"1001","token":"t-0123456789abcdef","time":1700000000,"openid":"user-1","userData":{"lv":3,"name":"名字"},"refer":"sim","paramsData":{"a":[1,-2,true,null,"x"]}})";
    const std::vector<std::string> good = {
        login,
        " \t\r\n{ \"pid\" : \"a\" , \"time\" : 5 } \n",
        R"({"p\u0069d":"key escape","to\u006ben":"\"\\\/\b\f\n\r\t"})",
        R"({"pid":"\u00e9\u4e2d\ud83d\ude00\uD83D\uDE00\u0000end","gid":"é中😀"})",
        R"({"time":"\u0031\u0032","openid":"\ud800\udc00\udbff\udfff"})",
        R"({"time":-9223372036854775808})",
        R"({"time":9223372036854775807,"pid":9223372036854775807})",
        R"({"time":123456789012345678,"pid":-123456789012345678,"gid":1234567890123456789})",
        R"({"time":123456789012345678901234567890,"pid":18446744073709551616,"gid":1e-400})",
        std::string("{\"a\":1}\0 ends at a zero byte", 27),
        R"({"time":-0,"pid":-0,"userData":-0,"paramsData":0})",
        R"({"time":1E+2,"pid":1e-2,"gid":0.0,"token":-0.0,"refer":1.7976931348623157e308})",
        R"({"time":")" + std::string(70, '0') + R"(12","pid":")" + std::string(100, 'x') + R"("})",
        R"({")" + std::string(60, 'k') + R"(":1,"pid":"after a long key"})",
        R"({"pid":"a","pid":"bb","pid":null,"gid":null,"gid":"g","time":1,"time":[2],"token":"x","token":true})",
        R"({"userData":{"a":1},"userData":{"b":{"c":{"d":[]}}},"paramsData":[],"paramsData":"s"})",
        R"({"userData":{"k":1,"k":{"x":2},"j":[{"k":3,"k":4}]}})",
        R"({"unknown":)" + nested(40, R"({"a":"b"})") + R"(,"pid":"after deep"})",
        R"({"userData":)" + nested(10, "1") + R"(,"paramsData":)" + nested(40, "2") + "}",
        R"({"pid":)" + nested(3, "{}") + R"(,"time":)" + nested(50, "") + "}",
        R"({"time":"9223372036854775808","pid":"","gid":" "})",
        "\xEF\xBB\xBF{\"pid\":\"after a byte order mark\"}",
    };
    for (const std::string& text : good)
    {
        EXPECT_TRUE(check(text)) << text;
    }

    // Each of these must fail in both readers with the same message. They include unpaired
    // surrogates, overlong, out-of-range and cut UTF-8, loose number forms, and numbers too large
    // for a double. Several faults sit under keys that the record does not have, so skipped values
    // must be checked as strictly as the ones that are read.
    const std::vector<std::string> bad = {
        R"({"pid":"\ud83d"})",
        R"({"pid":"\ude00"})",
        R"({"pid":"\ud83d\u0041"})",
        R"({"pid":"\ud83d\"})",
        R"({"pid":"\u12g4"})",
        R"({"pid":"\u12"})",
        "{\"pid\":\"a\x01\"}",
        "{\"pid\":\"\xC0\x80\"}",
        "{\"pid\":\"\xED\xA0\x80\"}",
        "{\"pid\":\"\xF4\x90\x80\x80\"}",
        "{\"pid\":\"\xE4\xB8\"}",
        "{\"pid\":\"\x80\"}",
        "{\"k\xFF\":1}",
        R"({} {})",
        R"({}})",
        R"({"a":1}x)",
        R"({/*c*/})",
        R"({"a":tru})",
        R"({"a":nul})",
        R"({"a":falsey})",
        R"({"a":1.})",
        R"({"a":.5})",
        R"({"a":+1})",
        R"({"a":1e})",
        R"({"a":-})",
        R"({"a":00})",
        R"({"a":-01})",
        R"({'a':1})",
        R"({"a" 1})",
        R"({"a":1 "b":2})",
        R"({"a":[1,]})",
        R"({"a":{"b":1,}})",
        R"({"a":[1}})",
        R"({"a":{"b"}})",
        R"({"time":1,})",
        R"({,})",
        "{\"userData\":" + nested(40, ""),
        "{\"unknown\":" + nested(60, "x") + "}",
        R"({"userData":{"a":1.5e}})",
        std::string("\0{}", 3),
        R"({"gid":-1e400})",
        R"({"u":[1e999]})",
    };
    for (const std::string& text : bad)
    {
        EXPECT_FALSE(check(text)) << text;
    }

    // Truncated text: every prefix of an answer.
    for (std::size_t size = 0; size < login.size(); ++size)
    {
        // The loop stops one short of the full size because the complete text is valid. Every
        // shorter prefix lacks the closing brace, and size 0 tests the empty text.
        EXPECT_FALSE(check(login.substr(0, size)));
    }

    // The fixed seed gives the same number sequence on every run, so a failure can be repeated.
    std::mt19937 random(20261225);
    // Favours characters that a JSON reader branches on: structure, escapes, digits, signs,
    // control bytes, and UTF-8 lead and continuation bytes.
    const std::string alphabet =
        "{}[]\":,\\/ \t\nu0123456789abcdefEe.-+tnlrsxDd\x01\x7f\x80\xbf\xc3\xa9\xed\xf0\xff";
    // Returns 0 to n - 1, and n must not be zero. That is why positions are drawn from size() + 1,
    // which also works once a text has become empty.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    int accepted = 0;
    for (int i = 0; i < 4000; ++i)
    {
        std::string text = good[pick(good.size())];
        // Makes one to three edits, so many texts stay close to valid and get past the first few
        // characters.
        for (std::size_t edits = 1 + pick(3); edits > 0; --edits)
        {
            const std::size_t at = pick(text.size() + 1);
            switch (pick(5))
            {
            case 0:
                if (at < text.size())
                {
                    text.erase(at, 1);
                }
                break;
            case 1:
                text.insert(at, 1, alphabet[pick(alphabet.size())]);
                break;
            case 2:
                // The position may equal the size, which is fine for inserting but has no
                // character to overwrite.
                if (at < text.size())
                {
                    text[at] = alphabet[pick(alphabet.size())];
                }
                break;
            case 3:
                // Copies up to 11 characters from elsewhere in the text, which can repeat keys,
                // brackets or parts of an escape. substr returns a separate string, so inserting
                // it into its own source is fine.
                text.insert(at, text.substr(pick(text.size() + 1), pick(12)));
                break;
            default:
                text.resize(at);
                break;
            }
        }
        // The comparison inside check is the actual test; the count only shows that the mutations
        // did not all end in errors.
        accepted += check(text) ? 1 : 0;
    }
    EXPECT_GT(accepted, 100); // the mutations reach valid texts as well as errors
}

TEST(QuorJsonUtilsTest, MapsAndListsAreWrittenInTheirFrameAndEscaped)
{
    struct Case
    {
        std::string got;
        std::string expected;
    };
    // This writer puts everything on one line with a space after each colon and comma, unlike
    // Compact, and keeps entries in the order given. A QuorJsonObject supplies its JSON through a
    // callback, and the result is written as a quoted string, not as a nested object: {"x":1}
    // becomes "{\"x\":1}". If the callback throws, the object's name is written in its place,
    // escaped in the same way.
    const std::vector<Case> cases = {
        {QuorJsonUtils::ConvertToJson(StringMap{}), "{}"},
        {QuorJsonUtils::ConvertToJson(StringMap{{"k", "v"}, {"k2", "v2"}}), R"({"k": "v", "k2": "v2"})"},
        {QuorJsonUtils::ConvertToJson(StringMap{{"k", "say \"hi\""}}), R"({"k": "say \"hi\""})"},
        // Backslashes, control characters and quotes in keys cannot break out of the string.
        {QuorJsonUtils::ConvertToJson(StringMap{{"name", "a\\\", \"admin\": \"1"}}),
         R"({"name": "a\\\", \"admin\": \"1"})"},
        {QuorJsonUtils::ConvertToJson(StringMap{{"k\"", "line\nnext\t\x01"}}),
         R"({"k\"": "line\nnext\t\u0001"})"},
        {QuorJsonUtils::ConvertToJson(QuorJsonValueMap{{"b", true},
                                                       {"n", nullptr},
                                                       {"i", 42},
                                                       {"l", std::int64_t{1} << 40},
                                                       {"f", 1.5f},
                                                       {"d", 0.1},
                                                       {"s", "x"}}),
         R"({"b": true, "n": null, "i": 42, "l": 1099511627776, "f": 1.5, "d": 0.1, "s": "x"})"},
        {QuorJsonUtils::ConvertToJson(QuorJsonValueMap{{"nan", std::nan("")}, {"inf", -HUGE_VAL}}),
         R"({"nan": null, "inf": null})"},
        {QuorJsonUtils::ConvertToJson(
             QuorJsonValueMap{{"m", QuorJsonValueMap{{"a", 1}}}, {"l", QuorJsonValueList{1, "two", false}}}),
         R"({"m": {"a": 1}, "l": [1, "two", false]})"},
        {QuorJsonUtils::ConvertListToJson({}), "[]"},
        {QuorJsonUtils::ConvertToJson(
             QuorJsonValueMap{{"o", QuorJsonObject{[] { return std::string(R"({"x":1})"); }, "Obj"}}}),
         R"({"o": "{\"x\":1}"})"},
        {QuorJsonUtils::ConvertToJson(QuorJsonValueMap{
             {"o", QuorJsonObject{[]() -> std::string { throw std::runtime_error("cycle"); }, "Obj \"1\""}}}),
         R"({"o": "Obj \"1\""})"},
    };
    for (const Case& c : cases)
    {
        // The exact text is compared first; the check after it uses the JSON parser as a second
        // opinion, so a wrong expectation in the table cannot let malformed output through.
        EXPECT_EQ(c.got, c.expected);
        if (c.got != "[]")
        {
            EXPECT_TRUE(Json::accept(c.got)) << c.got; // always valid JSON
        }
    }
}

} // namespace
} // namespace quorsdk
