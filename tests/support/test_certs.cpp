/*
 * Makes short-lived P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files.
 * The constructor creates a self-signed authority and keeps its certificate and key in memory;
 * issue() signs each server or client certificate with them. Both paths go through makeCert(),
 * which fills in a certificate and signs it last. Failures that are checked abort the test
 * program.
 */
#include "support/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace skerry::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test certificate: %s failed\n", what);
    std::abort();
  }
}

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are worked out from these certificates: "hash" from the subject's public key,
  // "keyid" from the issuer's subject key identifier. The key must therefore be set before
  // extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `name`, signed by the issuer (itself when
// none), valid from an hour ago for two days.
X509* makeCert(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuerKey,
               const std::vector<std::pair<int, const char*>>& extensions) {
  // One counter serves every authority in the process, so two certificates of the same issuer do
  // not share a serial number.
  static long serial = 1;
  X509* cert = X509_new();
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starting in the past tolerates a clock that runs somewhat behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  for (const auto& [nid, value] : extensions)
    addExtension(cert, issuer != nullptr ? issuer : cert, nid, value);
  // The signature covers all the fields above, so it comes last; a change after it would make the
  // certificate invalid. X509_sign returns the signature's size, or 0 on failure.
  check(X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// Certificates are written in the order given, then the key if there is one. The key is not
// encrypted, as no cipher is passed.
void writeFile(const std::string& path, const std::vector<X509*>& certs, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "fopen");
  for (X509* c : certs) check(PEM_write_X509(f, c) == 1, "PEM_write_X509");
  if (key != nullptr)
    check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_PrivateKey");
  std::fclose(f);
}

}  // namespace

// Defined here so that the header needs no OpenSSL types; cert_ is a void pointer for the same
// reason.
struct TestCA::Key {
  EVP_PKEY* pkey;
};

TestCA::TestCA(std::filesystem::path dir, const std::string& name)
    : dir_(std::move(dir)), certPath_((dir_ / (name + ".ca.pem")).string()) {
  key_ = new Key{newKey()};
  // Verifiers accept this certificate as an issuer because of CA:TRUE and keyCertSign. Its subject
  // key identifier is what issue() refers to through "keyid".
  X509* cert = makeCert(key_->pkey, name, nullptr, nullptr,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
  cert_ = cert;
  writeFile(certPath_, {cert}, nullptr);
}

TestCA::~TestCA() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(key_->pkey);
  delete key_;
}

TestCA::Issued TestCA::issue(const std::string& name, bool server) const {
  EVP_PKEY* key = newKey();
  auto* ca = static_cast<X509*>(cert_);
  std::vector<std::pair<int, const char*>> extensions{{NID_basic_constraints, "critical,CA:FALSE"},
                                                      {NID_key_usage, "critical,digitalSignature"},
                                                      {NID_authority_key_identifier, "keyid"}};
  if (server) {
    extensions.emplace_back(NID_ext_key_usage, "serverAuth");
    // Clients match the host they connect to against these names, so a connection by any other
    // name or address fails host verification.
    extensions.emplace_back(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    extensions.emplace_back(NID_ext_key_usage, "clientAuth");
  }
  X509* cert = makeCert(key, name, ca, key_->pkey, extensions);
  // The file names depend on the name alone: a server and a client certificate issued under one
  // name would overwrite each other.
  Issued out{(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string()};
  // The certificate itself has to come first, followed by its issuer, as TLS libraries expect of a
  // chain file.
  writeFile(out.cert, {cert, ca}, nullptr);
  writeFile(out.key, {}, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

TestCA::Issued TestCA::server(const std::string& name) const {
  return issue(name, true);
}

TestCA::Issued TestCA::client(const std::string& name) const {
  return issue(name, false);
}

}  // namespace skerry::testing
