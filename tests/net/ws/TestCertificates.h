#pragma once
// A throw-away certificate authority and server certificate, made with OpenSSL for one test
// run and written as PEM files into a directory.

#include <cstdio>
#include <filesystem>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace Keldra::Net::Testing
{

struct TestCertificates
{
    std::filesystem::path caFile;      ///< the CA certificate (trust anchor)
    std::filesystem::path certFile;    ///< the server certificate
    std::filesystem::path keyFile;     ///< the server key
    std::filesystem::path otherCaFile; ///< an unrelated CA (not the issuer)

    /// Issues a server certificate for `dnsName` (no IP address names) under a new CA.
    static TestCertificates Create(const std::filesystem::path& dir, const std::string& dnsName)
    {
        TestCertificates out;
        out.caFile = dir / "ca.pem";
        out.certFile = dir / "server.pem";
        out.keyFile = dir / "server.key";
        out.otherCaFile = dir / "other-ca.pem";

        EVP_PKEY* caKey = EVP_EC_gen("P-256");
        EVP_PKEY* serverKey = EVP_EC_gen("P-256");
        EVP_PKEY* otherKey = EVP_EC_gen("P-256");
        X509* ca = MakeCertificate(caKey, nullptr, caKey, "Keldra Test CA", true, "");
        X509* server = MakeCertificate(serverKey, ca, caKey, dnsName, false, dnsName);
        X509* other = MakeCertificate(otherKey, nullptr, otherKey, "Keldra Other CA", true, "");
        WriteCertificate(out.caFile, ca);
        WriteCertificate(out.certFile, server);
        WriteCertificate(out.otherCaFile, other);
        FILE* f = std::fopen(out.keyFile.c_str(), "wb");
        PEM_write_PrivateKey(f, serverKey, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        X509_free(ca);
        X509_free(server);
        X509_free(other);
        EVP_PKEY_free(caKey);
        EVP_PKEY_free(serverKey);
        EVP_PKEY_free(otherKey);
        return out;
    }

private:
    static X509* MakeCertificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                                 const std::string& commonName, bool isCa, const std::string& dnsName)
    {
        static long serial = 1;
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
        AddExtension(cert, ctx, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
        if (isCa)
        {
            AddExtension(cert, ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        }
        else
        {
            AddExtension(cert, ctx, NID_subject_alt_name, ("DNS:" + dnsName).c_str());
            AddExtension(cert, ctx, NID_ext_key_usage, "serverAuth");
        }
        if (X509_sign(cert, issuerKey, EVP_sha256()) == 0)
        {
            throw std::runtime_error("X509_sign failed");
        }
        return cert;
    }

    static void AddExtension(X509* cert, X509V3_CTX& ctx, int nid, const char* value)
    {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext == nullptr)
        {
            throw std::runtime_error("bad certificate extension");
        }
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    static void WriteCertificate(const std::filesystem::path& path, X509* cert)
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
};

} // namespace Keldra::Net::Testing
