/*
 * Proves that the curl client refuses a server whose certificate nobody vouches for, and accepts
 * the same server once that certificate is handed over as a CA file. SelfSignedServer makes a key
 * and certificate in memory and serves one fixed page over TLS from its own thread. Fetch turns
 * the asynchronous Send into a blocking call by pumping Poll. Both halves of the test talk to one
 * server, so the caInfo option alone accounts for the different results.
 */
#include "platform/http/LoopbackServer.h"

#include "keldra/platform/http/curl/CurlHttp.h"

#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace Keldra::Platform
{
namespace
{

/// A self-signed certificate for 127.0.0.1 and an HTTPS server presenting it.
class SelfSignedServer
{
public:
    SelfSignedServer()
    {
        m_Key = EVP_EC_gen("P-256");
        m_Cert = X509_new();
        // The version field counts from zero, so 2 means X.509 v3, which the extensions below
        // require.
        X509_set_version(m_Cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(m_Cert), 1);
        // Validity begins a minute in the past, so a handshake in the same second is not too
        // early, and lasts an hour.
        X509_gmtime_adj(X509_getm_notBefore(m_Cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(m_Cert), 3600);
        X509_set_pubkey(m_Cert, m_Key);
        X509_NAME* name = X509_get_subject_name(m_Cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer equals subject, which marks the certificate as self-issued. The name is copied
        // here, so its entry must be added first.
        X509_set_issuer_name(m_Cert, name);
        // The client matches an IP address in the URL against the alternative name, and CA:TRUE
        // lets the certificate act as its own authority.
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}})
        {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
            // The certificate takes a copy of the extension, so the local one is freed.
            X509_add_ext(m_Cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // The signature covers all the fields set above, so it comes last.
        X509_sign(m_Cert, m_Key, EVP_sha256());

        m_Server = std::make_unique<httplib::SSLServer>(m_Cert, m_Key);
        m_Server->set_tcp_nodelay(true);
        m_Server->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
        m_Port = m_Server->bind_to_any_port("127.0.0.1");
        m_Thread = std::thread([this] { m_Server->listen_after_bind(); });
        EXPECT_TRUE(Keldra::Testing::WaitUntil([this] { return m_Server->is_running(); }))
            << "the HTTPS server did not start listening";
    }
    ~SelfSignedServer()
    {
        // Stopping makes the listening call return so the thread can be joined; the server goes
        // before the key and certificate it was built from.
        m_Server->stop();
        m_Thread.join();
        m_Server.reset();
        X509_free(m_Cert);
        EVP_PKEY_free(m_Key);
    }
    SelfSignedServer(const SelfSignedServer&) = delete;
    SelfSignedServer& operator=(const SelfSignedServer&) = delete;

    std::string Url() const { return "https://127.0.0.1:" + std::to_string(m_Port) + "/"; }

    /// Writes the certificate as PEM, to be trusted as a certificate authority.
    void WritePem(const std::filesystem::path& path) const
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        // A fatal assertion leaves this method only; the calling test carries on.
        ASSERT_NE(file, nullptr);
        PEM_write_X509(file, m_Cert);
        std::fclose(file);
    }

private:
    EVP_PKEY* m_Key = nullptr;
    X509* m_Cert = nullptr;
    std::unique_ptr<httplib::SSLServer> m_Server;
    int m_Port = 0;
    std::thread m_Thread;
};

HttpResponse Fetch(CurlHttp& http, const std::string& url)
{
    std::optional<HttpResponse> got;
    HttpRequest request = http.Send(HttpRequestSpec::Get(url, std::chrono::seconds(10)),
                                    [&](const HttpResponse& r) { got = r; });
    Testing::PumpUntil([&] { http.Poll(); }, [&] { return got.has_value(); });
    // If no answer arrived before PumpUntil gave up, the caller gets a default response.
    return got.value_or(HttpResponse{});
}

TEST(HttpsTest, CertificatesAreVerified)
{
    SelfSignedServer server;

    CurlHttp strict;
    const HttpResponse untrusted = Fetch(strict, server.Url());
    EXPECT_EQ(untrusted.result, HttpResult::ConnectionError) << "a self-signed certificate is refused";
    EXPECT_TRUE(untrusted.body.empty());

    // Process id and object address keep parallel test runs from sharing a file.
    const auto pem = std::filesystem::temp_directory_path() /
                     ("keldra_https_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(&server)) + ".pem");
    server.WritePem(pem);
    CurlHttpOptions options;
    options.caInfo = pem.string();
    CurlHttp trusting(options);
    const HttpResponse trusted = Fetch(trusting, server.Url());
    std::filesystem::remove(pem);
    EXPECT_EQ(trusted.result, HttpResult::Success) << trusted.error;
    EXPECT_EQ(trusted.body, "secure");
}

} // namespace
} // namespace Keldra::Platform
