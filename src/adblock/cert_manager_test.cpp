#include "adblock/cert_manager.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "adblock/fake_os_settings.h"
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

TEST(CertManager, EnsureTrustedInstallsOnlyWhatTheStoreLacksAndCountsOnlyWhatItKeeps) {
  TempDir dir;
  auto certs = CertManager::create(dir.path());
  ASSERT_TRUE(certs);
  const std::string ours = read(certs->ca_cert_path());
  const std::string earlier = generate_root_ca()->certificate;  // the same name, another pair
  const struct {
    const char* name;
    std::vector<std::string> kept_before;
    std::optional<std::string> fail;
    bool drop;
    int installs;
    const char* error;  // null: trusted afterwards
  } rows[] = {
      {"an empty store gets the root", {}, std::nullopt, false, 1, nullptr},
      {"a store holding it is left alone", {ours}, std::nullopt, false, 0, nullptr},
      {"a root of an earlier pair does not count", {earlier}, std::nullopt, false, 1, nullptr},
      {"a failed install is the store's error", {}, "certutil failed: SEC_ERROR_READ_ONLY", false, 1,
       "certutil failed: SEC_ERROR_READ_ONLY"},
      {"an install the store did not keep fails", {}, std::nullopt, true, 1,
       "The root store does not hold the root certificate after the install"},
  };
  for (const auto& row : rows) {
    testing::MemoryRootStore store;
    for (const auto& text : row.kept_before) store.keep(text);
    store.fail = row.fail;
    store.drop_installs = row.drop;
    Status trusted = certs->ensure_trusted(store);
    EXPECT_EQ(store.installs(), row.installs) << row.name;
    if (row.error) {
      ASSERT_FALSE(trusted) << row.name;
      EXPECT_EQ(trusted.error().text(), row.error) << row.name;
      EXPECT_EQ(certs->installed_in(store).value(), false) << row.name;
    } else {
      EXPECT_TRUE(trusted) << row.name << ": " << trusted.error().text();
      EXPECT_EQ(certs->installed_in(store).value(), true) << row.name;
    }
  }
}

TEST(CertManager, TheRootAsTheStoresLookForItIsTheFilesCertificate) {
  TempDir dir;
  auto certs = CertManager::create(dir.path());
  ASSERT_TRUE(certs);
  auto root = certs->root_certificate();
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->common_name, "Quorvel Adblock Root CA");
  EXPECT_EQ(root->file, certs->ca_cert_path());
  // The DER and thumbprint OpenSSL's own tool gives for the file.
  const std::string cmd = "openssl x509 -in '" + certs->ca_cert_path().string() +
                          "' -noout -fingerprint -sha1 | tr -d ':' | sed 's/.*=//' | tr 'A-F' 'a-f'";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  ::pclose(out);
  EXPECT_EQ(root->sha1_hex + "\n", line);
  const std::string der_cmd = "openssl x509 -in '" + certs->ca_cert_path().string() + "' -outform DER -out '" +
                              (dir.path() / "root.der").string() + "'";
  ASSERT_EQ(std::system(der_cmd.c_str()), 0);
  EXPECT_EQ(root->der, read(dir.path() / "root.der"));
}

}  // namespace
}  // namespace quorvel::adblock
