#include "adblock/cert_manager.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/log.h"

namespace quorvel::adblock {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-cert-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string name_entry(X509_NAME* name, int index) {
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, index);
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(ASN1_STRING_type(data), V_ASN1_UTF8STRING);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

TEST(CertManager, FirstStartWritesARootCa) {
  TempDir dir;
  log::ScopedCapture capture;
  auto certs = CertManager::create(dir.path() / "quorvel");
  ASSERT_TRUE(certs) << certs.error().display();
  EXPECT_EQ(certs->ca_cert_path(), dir.path() / "quorvel" / "adblock" / "rootCA.pem");
  EXPECT_EQ(certs->ca_key_path(), dir.path() / "quorvel" / "adblock" / "rootCA-key.pem");
  EXPECT_TRUE(capture.contains("INFO quorvel_client_lib::adblock::cert: Generating new Root CA certificate"));
  EXPECT_TRUE(capture.contains("Root CA generated and saved"));
  EXPECT_EQ(mode_of(certs->ca_key_path()), 0600u);

  const std::string cert_pem = read(certs->ca_cert_path());
  const std::string key_pem = read(certs->ca_key_path());
  EXPECT_EQ(cert_pem.rfind("-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
  EXPECT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----\r\n", 0), 0u);  // PKCS #8
  for (const std::string* pem : {&cert_pem, &key_pem}) {
    std::istringstream lines(*pem);
    std::string line;
    std::size_t count = 0;
    while (std::getline(lines, line)) {
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(line.back(), '\r');  // CRLF
      if (line[0] != '-') {
        EXPECT_LE(line.size() - 1, 64u);
      }
      ++count;
    }
    EXPECT_GE(count, 3u);
    EXPECT_EQ(pem->find("\n\n"), std::string::npos);
  }
  // Full 64-character lines in the certificate body.
  EXPECT_EQ(cert_pem.find("\r\n", 29) - 29, 64u);

  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
  EXPECT_EQ(name_entry(subject, 0), "Quorvel Adblock Root CA");
  EXPECT_EQ(name_entry(subject, 1), "Quorvel");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_check_ca(cert), 1);
  BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE, 0u);
  EXPECT_LT(X509_get_ext_by_NID(cert, NID_subject_alt_name, -1), 0);
  ASN1_TIME* expected_start = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(expected_start, "20240101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), expected_start), 0);
  ASN1_TIME_set_string_X509(expected_start, "20341231000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), expected_start), 0);
  ASN1_TIME_free(expected_start);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  char group[32] = {};
  EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert, pub), 1);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  X509_free(cert);
}

TEST(CertManager, SecondStartLoadsTheFilesUnchanged) {
  TempDir dir;
  auto first = CertManager::create(dir.path());
  ASSERT_TRUE(first);
  const std::string cert = read(first->ca_cert_path()), key = read(first->ca_key_path());
  ::chmod(first->ca_key_path().c_str(), 0644);
  log::ScopedCapture capture;
  auto second = CertManager::create(dir.path());
  ASSERT_TRUE(second);
  EXPECT_TRUE(capture.contains("Loading existing Root CA from " + first->ca_cert_path().string()));
  EXPECT_EQ(read(second->ca_cert_path()), cert);
  EXPECT_EQ(read(second->ca_key_path()), key);
  EXPECT_EQ(mode_of(second->ca_key_path()), 0600u);
}

TEST(CertManager, AMissingKeyMeansANewPair) {
  TempDir dir;
  auto first = CertManager::create(dir.path());
  ASSERT_TRUE(first);
  const std::string cert = read(first->ca_cert_path());
  fs::remove(first->ca_key_path());
  auto second = CertManager::create(dir.path());
  ASSERT_TRUE(second);
  EXPECT_NE(read(second->ca_cert_path()), cert);
  EXPECT_TRUE(fs::exists(second->ca_key_path()));
}

TEST(CertManager, AnUnusableFolderFails) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto certs = CertManager::create(dir.path() / "file");
  ASSERT_FALSE(certs);
  EXPECT_EQ(certs.error().text().rfind("Failed to create adblock data directory", 0), 0u);
}

class RecordingStore : public platform::RootStore {
 public:
  Status install_user_root(const fs::path& certificate) override {
    installed.push_back(certificate);
    if (fail) return AppError::other("certutil failed: denied");
    return ok();
  }
  Result<bool> contains(const std::string&) override { return !installed.empty(); }
  std::vector<fs::path> installed;
  bool fail = false;
};

TEST(CertManager, InstallGoesThroughTheRootStore) {
  TempDir dir;
  auto certs = CertManager::create(dir.path());
  ASSERT_TRUE(certs);
  RecordingStore store;
  auto text = certs->install_root_ca(store);
  ASSERT_TRUE(text);
  EXPECT_EQ(store.installed, std::vector<fs::path>{certs->ca_cert_path()});
  store.fail = true;
  auto refused = certs->install_root_ca(store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "certutil failed: denied");
}

}  // namespace
}  // namespace quorvel::adblock
