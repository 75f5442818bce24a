/*
 * Generates with OpenSSL a throw-away P-256 certificate authority and a server certificate that it
 * signs, and returns both certificates and the server key as PEM. makeCertificate builds either
 * kind from a key, a common name, an optional issuer and extensions in OpenSSL's configuration
 * notation. toPem writes any object through a memory BIO. Owning pointers free the keys and
 * certificates, including when check throws.
 */
#include "tests/support/test_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vesk::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what + " failed");
    }
}

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// Signed by the issuer, or self-signed when issuer is null.
CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                        long serial, const std::vector<std::pair<int, std::string>>& extensions) {
    CertPtr cert(X509_new(), X509_free);
    check(cert != nullptr, "X509_new");
    // The version field counts from zero, so 2 is X.509 v3, which the extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from 3600 seconds before now until 86400 seconds after.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Giving the issuer here lets the "keyid" authority key identifier copy the CA's subject key
    // identifier; a self-signed certificate acts as its own issuer.
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr,
                   0);
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        check(extension != nullptr, "X509V3_EXT_conf_nid");
        // X509_add_ext stores its own copy, so the local extension is freed right after.
        X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
          "X509_sign");
    return cert;
}

template <class Write>
std::string toPem(Write write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(bio != nullptr && write(bio.get()) == 1, "PEM write");
    char* data = nullptr;
    // data points into the BIO's buffer, so it is copied into the string before the BIO is freed.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& subjectAltNames) {
    auto caKey = makeKey();
    // Serials 1 and 2 keep the two certificates distinct.
    auto ca = makeCertificate(caKey.get(), "VESK Test CA", nullptr, nullptr, 1,
                              {{NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}});
    auto serverKey = makeKey();
    auto server = makeCertificate(serverKey.get(), "VESK Test Server", ca.get(), caKey.get(), 2,
                                  {{NID_basic_constraints, "CA:FALSE"},
                                   {NID_key_usage, "critical,digitalSignature"},
                                   {NID_ext_key_usage, "serverAuth"},
                                   {NID_subject_alt_name, subjectAltNames},
                                   {NID_authority_key_identifier, "keyid"}});
    TestCertificates out;
    out.caPem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); });
    out.certificatePem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
    out.privateKeyPem = toPem([&](BIO* bio) {
        // No cipher and no password are given, so the key is written unencrypted.
        return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr);
    });
    return out;
}

}  // namespace vesk::test
