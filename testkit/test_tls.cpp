/*
 * Builds a two-level P-256 certificate chain with OpenSSL and writes it out as three PEM files.
 * One key pair is made for a self-signed root and a second for the server, and the root's key
 * signs the server certificate. The root's private key is never written and is freed when the
 * function returns, so no further certificate can be issued under that root. A failed key
 * generation, extension, signature or file write surfaces as std::runtime_error.
 */
#include "testkit/test_tls.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace pingbot::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) throw std::runtime_error("test TLS: key generation failed");
    return key;
}

// Parses `value` in OpenSSL's configuration syntax. The context carries both certificates because
// "hash" is computed from the subject's key and "keyid" is taken from the issuer; for the root the
// two are the same certificate.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error("test TLS: bad extension");
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so the local extension is still ours to free.
    X509_EXTENSION_free(extension);
}

CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                        long serial, const std::string& altNames = {}) {
    CertPtr cert(X509_new(), &X509_free);
    // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity starts an hour in the past, which tolerates a clock that runs slightly behind, and
    // ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A null issuer makes the certificate its own issuer, and the signing step below then falls
    // back to its own key.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), issuer, NID_key_usage,
                     "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), issuer, NID_subject_alt_name, altNames.c_str());
        addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
    }
    // The signature covers every field set above, so nothing may be changed after this point.
    if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
        throw std::runtime_error("test TLS: signing failed");
    }
    return cert;
}

// Writes the certificate when there is one, otherwise the key; the null cipher leaves the key
// unencrypted.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("test TLS: cannot write " + path);
    bool ok = cert != nullptr
                  ? PEM_write_X509(file, cert) == 1
                  : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    if (!ok) throw std::runtime_error("test TLS: PEM write failed");
}

}  // namespace

TestCertificates makeTestCertificates(const std::string& directory,
                                      const std::vector<std::string>& extraHostNames) {
    std::string altNames = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& name : extraHostNames) altNames += ",DNS:" + name;
    KeyPtr caKey = makeKey();
    CertPtr ca = makeCertificate(caKey.get(), "pingbot test CA", nullptr, nullptr, 1);
    KeyPtr serverKey = makeKey();
    CertPtr server =
        makeCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2, altNames);

    TestCertificates paths{directory + "/test-ca.pem", directory + "/server-cert.pem",
                           directory + "/server-key.pem"};
    writePem(paths.caCertificatePath, ca.get(), nullptr);
    writePem(paths.serverCertificatePath, server.get(), nullptr);
    writePem(paths.serverKeyPath, nullptr, serverKey.get());
    return paths;
}

}  // namespace pingbot::testing
