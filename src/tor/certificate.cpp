/*
 * Makes an RSA key and a certificate signed with it, both as PEM text in memory. GenerateKeys
 * writes the key out through a memory BIO, then hands the same key to makeCertificate, which fills
 * in the fields, signs and writes its PEM the same way. makeCertificate reports failures by
 * throwing; GenerateKeys turns them into a console line and the end of the process, so a caller
 * never gets half a pair.
 */
#include "tor/certificate.hpp"

#include <openssl/crypto.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "logger/logger.hpp"
#include "tor/thread_state.hpp"

namespace vpnombrix::tor {
namespace {

// The free function is a template argument, so the deleter has no state and each alias below ties
// a type to its own OpenSSL release call.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Reports the oldest error queued on this thread and drops the rest, so that they are not taken
// for the cause of a later failure.
std::string openSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

[[noreturn]] void fatal(const char* what, const std::string& reason) {
  logger::ConsoleLine(std::string(what) + reason);
  std::exit(1);
}

// The BIO owns the memory behind data and adds no terminator, so the text is copied by its size
// before the caller frees the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool isLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Sets t to now plus years calendar years (29 February of a year that has none becomes
// 1 March).
bool setYearsFromNow(ASN1_TIME* t, std::time_t now, int years) {
  std::tm tm{};
  if (OPENSSL_gmtime(&now, &tm) == nullptr) return false;
  // tm_year counts from 1900 and tm_mon from 0. 29 February 2024 plus 5 years gives 2029, not a
  // leap year, so the end becomes 1 March 2029.
  int year = tm.tm_year + 1900 + years;
  int month = tm.tm_mon + 1;
  int day = tm.tm_mday;
  if (month == 2 && day == 29 && !isLeap(year)) {
    month = 3;
    day = 1;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, month, day, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  // Years before 2050 as UTCTime, later ones as GeneralizedTime, as certificates require.
  return ASN1_TIME_set_string_X509(t, text) == 1;
}

std::string makeCertificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) throw std::runtime_error(openSslError());
  auto check = [](int ok) {
    if (ok != 1) throw std::runtime_error(openSslError());
  };
  check(X509_set_version(cert.get(), X509_VERSION_3));
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 123123));
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("New Org."), -1, -1, 0));
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("New Name"), -1, -1, 0));
  check(X509_set_issuer_name(cert.get(), name));
  std::time_t now = std::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr) {
    throw std::runtime_error(openSslError());
  }
  if (!setYearsFromNow(X509_getm_notAfter(cert.get()), now, 5)) {
    throw std::runtime_error("cannot set the end of validity");
  }
  check(X509_set_pubkey(cert.get(), key));
  ExtPtr constraints(X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints,
                                          "critical,CA:FALSE"));
  if (!constraints) throw std::runtime_error(openSslError());
  // The certificate takes a copy, so constraints still frees its own.
  check(X509_add_ext(cert.get(), constraints.get(), -1));
  // The signature covers everything set above, so signing comes last. Success is the signature's
  // size, not 1, so check does not fit here.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw std::runtime_error(openSslError());
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    throw std::runtime_error(openSslError());
  }
  return bioText(out.get());
}

}  // namespace

KeyPair GenerateKeys() {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) fatal("Private key cannot be created.", openSslError());
  KeyPair pair;
  {
    BioPtr out(BIO_new(BIO_s_mem()));
    // The traditional form of an RSA key is its PKCS #1 block.
    if (!out || PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), nullptr, nullptr, 0,
                                                     nullptr, nullptr) != 1) {
      fatal("Private key cannot be created.", openSslError());
    }
    pair.keyPem = bioText(out.get());
  }
  try {
    pair.certPem = makeCertificate(key.get());
  } catch (const std::exception& error) {
    fatal("Certificate cannot be created.", error.what());
  }
  return pair;
}

// Acts on the calling thread alone, so it has to run on the thread whose OpenSSL state is to be
// freed.
void ReleaseThreadState() noexcept {
  OPENSSL_thread_stop();
}

}  // namespace vpnombrix::tor
