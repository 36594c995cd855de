#include "adblock/cert_manager.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/private_file.h"
#include "util/log.h"

namespace quorvel::adblock {

namespace {

const log::Logger kLog{"quorvel_client_lib::adblock::cert"};

std::string openssl_cause() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

AppError failure(std::string_view message, std::string_view cause) {
  return AppError::other(std::string(message) + ": " + std::string(cause));
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// An encrypted key is refused instead of asking on a terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 60);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

Status write_public(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return AppError::other(std::strerror(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return AppError::other(std::strerror(errno));
  return ok();
}

}  // namespace

Result<RootPem> generate_root_ca() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return failure("Failed to generate Root CA key pair", openssl_cause());

  constexpr std::string_view sign_error = "Failed to self-sign Root CA certificate";
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return failure(sign_error, openssl_cause());
  // A random positive 127-bit serial number.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return failure(sign_error, openssl_cause());
  serial_bytes[0] &= 0x7F;
  serial_bytes[0] |= 0x01;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  const bool serial_set = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  if (!serial_set) return failure(sign_error, openssl_cause());

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kRootCommonName), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kRootOrganization), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    return failure(sign_error, openssl_cause());
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20240101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20341231000000Z") != 1)
    return failure(sign_error, openssl_cause());
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return failure(sign_error, openssl_cause());
  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") ||
      !add_extension(cert.get(), NID_subject_key_identifier, "hash"))
    return failure(sign_error, openssl_cause());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failure(sign_error, openssl_cause());

  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return failure(sign_error, openssl_cause());
  return RootPem{crlf(bio_text(cert_bio.get())), crlf(bio_text(key_bio.get()))};
}

Result<CertManager> CertManager::create(const std::filesystem::path& data_folder) {
  const std::filesystem::path folder = data_folder / "adblock";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return failure("Failed to create adblock data directory", ec.message());
  const auto cert_path = folder / "rootCA.pem";
  const auto key_path = folder / "rootCA-key.pem";

  if (std::filesystem::exists(cert_path, ec) && std::filesystem::exists(key_path, ec)) {
    kLog.info("Loading existing Root CA from " + cert_path.string());
    // A key left readable by others (an older copy, a restored backup) is
    // made owner-only; the file itself stays as it is.
    if (auto restricted = platform::restrict_to_owner(key_path); !restricted)
      kLog.warn("Failed to restrict Root CA private key", {{"error", restricted.error().text()}});
    return CertManager(cert_path);
  }

  kLog.info("Generating new Root CA certificate");
  auto pem = generate_root_ca();
  if (!pem) return pem.error();
  if (auto written = write_public(cert_path, pem->certificate); !written)
    return failure("Failed to write Root CA certificate", written.error().text());
  if (auto written = platform::write_private_file(key_path, pem->key); !written)
    return failure("Failed to write Root CA private key", written.error().text());
  kLog.info("Root CA generated and saved", {{"cert", cert_path.string()}, {"key", key_path.string()}});
  return CertManager(cert_path);
}

Status CertManager::check_files() const {
  const auto cert_path = ca_cert_path_;
  const auto key_path = ca_key_path();
  const auto folder = cert_path.parent_path();
  const auto damaged = [&](const std::filesystem::path& file, const char* what, const std::string& problem) {
    return AppError::other("The ad-block root " + std::string(what) + " file " + file.string() + " " + problem +
                           ". To make a new pair, delete " + cert_path.filename().string() + " and " +
                           key_path.filename().string() + " in " + folder.string() +
                           " and start Quorvel again, then install the new root certificate.");
  };
  const auto read = [](const std::filesystem::path& file) -> Result<std::string> {
    std::ifstream in(file, std::ios::binary);
    if (!in) return AppError::other(std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return AppError::other(std::strerror(errno));
    return text;
  };

  auto cert_text = read(cert_path);
  if (!cert_text) return damaged(cert_path, "certificate", "cannot be read (" + cert_text.error().text() + ")");
  if (cert_text->empty()) return damaged(cert_path, "certificate", "is empty");
  Bio cert_bio(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
  Cert cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!cert) return damaged(cert_path, "certificate", "holds no readable PEM certificate");

  auto key_text = read(key_path);
  if (!key_text) return damaged(key_path, "key", "cannot be read (" + key_text.error().text() + ")");
  if (key_text->empty()) return damaged(key_path, "key", "is empty");
  Bio key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  Pkey key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) return damaged(key_path, "key", "holds no readable PEM private key");
  const bool matches = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  if (!matches) return damaged(key_path, "key", "does not belong to the certificate " + cert_path.filename().string());
  return ok();
}

std::filesystem::path CertManager::ca_key_path() const { return ca_cert_path_.parent_path() / "rootCA-key.pem"; }

Result<platform::RootCertificate> CertManager::root_certificate() const {
  std::ifstream in(ca_cert_path_, std::ios::binary);
  if (!in) return failure("Failed to read the root certificate " + ca_cert_path_.string(), std::strerror(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return failure("Failed to read the root certificate " + ca_cert_path_.string(), openssl_cause());
  const int size = i2d_X509(cert.get(), nullptr);
  if (size <= 0) return failure("Failed to read the root certificate " + ca_cert_path_.string(), openssl_cause());
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &out);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (X509_digest(cert.get(), EVP_sha1(), digest, &digest_size) != 1)
    return failure("Failed to read the root certificate " + ca_cert_path_.string(), openssl_cause());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string thumbprint;
  for (unsigned int i = 0; i < digest_size; ++i) {
    thumbprint += kHex[digest[i] >> 4];
    thumbprint += kHex[digest[i] & 0x0F];
  }
  return platform::RootCertificate{ca_cert_path_, kRootCommonName, std::move(der), std::move(thumbprint)};
}

Result<bool> CertManager::installed_in(platform::RootStore& store) const {
  auto root = root_certificate();
  if (!root) return root.error();
  return store.contains(*root);
}

Result<std::string> CertManager::install_root_ca(platform::RootStore& store) const {
  auto root = root_certificate();
  if (!root) return root.error();
  if (auto installed = store.install_user_root(ca_cert_path_); !installed) return installed.error();
  // The tool's word is not enough: only a root the store then lists is one
  // the browsers will trust.
  auto there = store.contains(*root);
  if (!there) return AppError::other("The root store could not be read after the install: " + there.error().text());
  if (!*there) return AppError::other("The root store does not hold the root certificate after the install");
#ifdef _WIN32
  return std::string("Root CA installed to Windows user trust store.");
#else
  return std::string("Root CA installed to the user's NSS certificate database.");
#endif
}

Status CertManager::ensure_trusted(platform::RootStore& store) const {
  auto there = installed_in(store);
  if (there && *there) return ok();
  // An unreadable store counts as one without the root: the install says
  // what is wrong with it.
  if (auto installed = install_root_ca(store); !installed) return installed.error();
  kLog.info("Root CA installed for the user's browsers", {{"cert", ca_cert_path_.string()}});
  return ok();
}

}  // namespace quorvel::adblock
