/*
 * Checks the loopback access code, the TLS identity with its pin, and the hash comparisons for
 * device tokens and files grants. Tests that use the Keychain share one fixture: they store,
 * delete or break items through its helpers, call the function under test, then compare the result
 * with what is stored and what was logged. TAVLO_KEYCHAIN_FAIL makes reads or writes fail for the
 * whole process, so it has to be cleared before a step that needs a working Keychain. The tests at
 * the end, on pins and hashes, pass their input directly and do without the fixture.
 */
#include "daemon/src/security/security.h"

#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/files.h"
#include "daemon/src/core/log.h"
#include "platform/power/power.h"
#include "tests/support/temp_home.h"

namespace tavlod::security {
namespace {

namespace fs = std::filesystem;
using platform::keychain::ItemStatus;

// Every test runs against its own home folder (and so its own Keychain store) and captures the
// log lines it causes.
class SecurityTest : public ::testing::Test {
 protected:
  // The members are already built when this runs, so the home folder is in place. Clearing the
  // variable keeps a value from the surrounding environment from failing the first Keychain call.
  void SetUp() override {
    ::unsetenv("TAVLO_KEYCHAIN_FAIL");
    core::log::install_for_testing(&log_);
  }
  void TearDown() override {
    // Detaches the sink while log_ still exists: members are destroyed after TearDown, and a later
    // log line would write through a dangling pointer.
    core::log::install_for_testing(nullptr);
    ::unsetenv("TAVLO_KEYCHAIN_FAIL");
  }

  // Log lines that contain `text`.
  int logged(std::string_view text) const {
    // Counts lines, not occurrences, over everything logged since SetUp. A test that needs the
    // effect of one call takes the count before and after it.
    int count = 0;
    std::istringstream lines(log_.str());
    for (std::string line; std::getline(lines, line);)
      count += line.find(text) != std::string::npos;
    return count;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing item
  // marks the test as failed, but the caller still goes on with whatever data came back.
  std::string stored(std::string_view account) const {
    auto item = keychain_get(account);
    EXPECT_EQ(item.status, ItemStatus::kFound) << account;
    return item.data;
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed and
  // carries on.
  void store(std::string_view account, std::string_view bytes) {
    ASSERT_TRUE(keychain_set(account, bytes));
  }
  // Makes the item fail to read for real: a folder stands where its file belongs.
  void make_unreadable(std::string_view account) {
    fs::path item = fs::path(platform::keychain::store_dir()) / kKeychainService / account;
    // The file has to go first, since a directory cannot be created under a name that a file
    // holds. If there is no file, remove does nothing.
    fs::remove(item);
    fs::create_directory(item);
  }
  void forget(std::string_view account) {
    ASSERT_TRUE(platform::keychain::remove(kKeychainService, account));
  }

  // Must stay above home_, which is initialised from it: members are built in the order they are
  // declared.
  tavlo::testing::TempHome temp_home_{false};
  const fs::path home_{temp_home_.path()};
  std::ostringstream log_;
};

// Describes a freshly made code: exactly 32 characters of the URL-safe Base64 alphabet, without
// padding. A stored code that is kept need not pass; sixteen times 'a' is accepted but fails here.
bool is_access_code(const std::string& code) {
  return code.size() == 32 && code.find_first_not_of(
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq"
                                  "rstuvwxyz0123456789-_") == std::string::npos;
}

// ---- Access code -------------------------------------------------------------------------------

TEST_F(SecurityTest, AccessCodeIsMadeOnceAndKept) {
  auto first = access_code();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(is_access_code(*first)) << *first;
  EXPECT_EQ(stored(kAccessCodeAccount), *first);

  // Equal codes together with a single creation line show that the second call used the stored
  // code and made nothing.
  auto second = access_code();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(logged("created the loopback access code (stored in the Keychain)"), 1);

  // The lock file stays behind, empty.
  fs::path lock = home_ / "Library/Application Support/Tavlo/.access-code.lock";
  // Asserted before the size is read, because file_size throws when the file is missing.
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);
}

TEST_F(SecurityTest, StoredValueCountsAsCodeOnlyWhenUtf8AndLongEnough) {
  struct Case {
    std::string value;
    bool kept;
  };
  // 15 and 16 bytes lie on either side of the minimum length. The accented value shows that a kept
  // code may hold valid non-ASCII text, while the fourth is long enough at 18 bytes but ends in
  // bytes that UTF-8 does not allow.
  const Case cases[] = {
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {"caf\xc3\xa9-0123456789abcdef", true},
      {"0123456789abcdef\xff\xfe", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Overwrites what the previous case left, so the cases do not depend on their order.
    store(kAccessCodeAccount, c.value);
    auto code = access_code();
    ASSERT_TRUE(code) << code.error().message;
    if (c.kept) {
      EXPECT_EQ(*code, c.value);
    } else {
      EXPECT_TRUE(is_access_code(*code)) << *code;
      // A rejected value is replaced in the store too, not just in the result; otherwise the next
      // call would return a different code.
      EXPECT_EQ(stored(kAccessCodeAccount), *code);
    }
  }
}

TEST_F(SecurityTest, TwoProcessesStartingTogetherGetTheSameCode) {
  constexpr int kProcesses = 4;
  // A starting gate: nothing is ever written to it. A read on it blocks until every copy of the
  // write end is closed, in the parent and in all children.
  int go[2];
  int results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its own copy of the gate's write end, or its read would never reach end of
    // file. It leaves through _exit, so no destructor of the fixture runs in the child and the
    // home folder stays for the others.
    if (pid == 0) {
      ::close(go[1]);
      ::close(results[0]);
      // Memory is separate after the fork, so lines logged here never reach the parent's log_. The
      // child looks for the creation line itself and sends the answer as 1 or 0 behind the code.
      std::ostringstream child_log;
      core::log::install_for_testing(&child_log);
      char byte;
      (void)::read(go[0], &byte, 1);  // returns at EOF, when the parent lets everyone go at once
      auto code = access_code();
      std::string report =
          (code ? *code : "error:" + code.error().message) + " " +
          (child_log.str().find("created the loopback") != std::string::npos ? "1" : "0") + "\n";
      // One write of less than PIPE_BUF bytes: reports never interleave.
      (void)::write(results[1], report.data(), report.size());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(results[1]);
  ::close(go[1]);

  std::string all;
  char buffer[512];
  // Ends when the last child has exited, which works only because the parent has closed its own
  // write end of this pipe.
  for (ssize_t n; (n = ::read(results[0], buffer, sizeof buffer)) > 0;) all.append(buffer, n);
  ::close(results[0]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

  std::istringstream lines(all);
  std::set<std::string> codes;
  int created = 0;
  // Reads word pairs, so a line such as "abc 1" gives the code abc and the flag 1.
  for (std::string code, flag; lines >> code >> flag;) {
    codes.insert(code);
    created += flag == "1";
  }
  // The set folds equal codes together, so size 1 means that no two reports differ. The flags must
  // then add up to 1: one process made the code and the others picked it up.
  ASSERT_EQ(codes.size(), 1u) << all;
  EXPECT_TRUE(is_access_code(*codes.begin())) << all;
  EXPECT_EQ(created, 1) << all;
  EXPECT_EQ(stored(kAccessCodeAccount), *codes.begin());
}

TEST_F(SecurityTest, AccessCodeFailsWhenItCannotBeStored) {
  ::setenv("TAVLO_KEYCHAIN_FAIL", "write", 1);
  auto code = access_code();
  ASSERT_FALSE(code);
  // A code that could not be kept is not handed out; the caller gets an error instead.
  EXPECT_EQ(code.error().message, "could not store the access code in the Keychain");
  EXPECT_EQ(logged(" WARN keychain write access-code failed: the keychain refused the write"), 1);
}

TEST_F(SecurityTest, UnreadableAccessCodeIsAnErrorNotAReplacement) {
  // At 30 characters this value is long enough to be accepted, so the failures below come from
  // reading it and not from its content.
  store(kAccessCodeAccount, "the-code-the-app-already-holds");
  ::setenv("TAVLO_KEYCHAIN_FAIL", "read", 1);
  auto code = access_code();
  ASSERT_FALSE(code);
  EXPECT_NE(code.error().message.find("could not read the access code"), std::string::npos);
  ::unsetenv("TAVLO_KEYCHAIN_FAIL");

  // The variable is cleared by now, so this failure comes from the store itself.
  make_unreadable(kAccessCodeAccount);
  EXPECT_FALSE(access_code());
  // Still unreadable afterwards, so the call neither removed the item nor wrote a new one over it.
  // Only a missing or unusable value may lead to a new code, not one that cannot be read.
  EXPECT_EQ(keychain_get(kAccessCodeAccount).status, ItemStatus::kUnreadable);
  EXPECT_EQ(logged("created the loopback access code"), 0);
}

TEST_F(SecurityTest, AccessCodeReportsAFolderThatCannotBeMade) {
  fs::create_directories(home_ / "Library");
  // A regular file under this name keeps the folder for the lock file from being created. The
  // temporary stream closes at the end of the statement, so the file is complete before the call.
  std::ofstream(home_ / "Library/Application Support") << "a file where the folder belongs";
  auto code = access_code();
  ASSERT_FALSE(code);
  EXPECT_NE(code.error().message.find("Application Support"), std::string::npos)
      << code.error().message;
  // The call gave up before any code reached the Keychain.
  EXPECT_EQ(keychain_get(kAccessCodeAccount).status, ItemStatus::kNotFound);
}

// ---- TLS identity ------------------------------------------------------------------------------

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr parse_certificate(const std::string& der) {
  // d2i_X509 moves the pointer it is given, so it gets a local cursor. Malformed input gives a
  // null result, which callers have to check.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &cursor, long(der.size())));
}

// The 65-byte public point as a phone reads it from the certificate it is shown.
std::string certificate_point(const std::string& der) {
  auto certificate = parse_certificate(der);
  EXPECT_TRUE(certificate);
  // EXPECT does not stop the function, so this return avoids using a null certificate. The empty
  // string then fails the caller's comparison.
  if (!certificate) return "";
  // The get1 call allocates this buffer and passes it to the caller, hence the OPENSSL_free below.
  // The key from the get0 call still belongs to the certificate and must not be freed.
  unsigned char* encoded = nullptr;
  std::size_t length =
      EVP_PKEY_get1_encoded_public_key(X509_get0_pubkey(certificate.get()), &encoded);
  std::string point(reinterpret_cast<char*>(encoded), length);
  OPENSSL_free(encoded);
  return point;
}

// A key made outside the code under test, as PKCS#8 DER.
std::string pkcs8_of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  // Starting from null makes the i2d call allocate the buffer itself. The key stays with the
  // caller; only the buffer and the PKCS#8 structure are freed here.
  unsigned char* der = nullptr;
  int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::string bytes(reinterpret_cast<char*>(der), std::size_t(length));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  return bytes;
}

TEST_F(SecurityTest, TlsIdentityIsMadeOnceAndKeptWithItsPin) {
  auto first = tls_identity();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(stored(kTlsCertAccount), first->certificate);
  EXPECT_EQ(stored(kTlsKeyAccount), first->key);
  EXPECT_EQ(first->pin.size(), 64u);
  EXPECT_EQ(first->pin.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The pin is what a phone computes from the certificate's public key.
  std::string point = certificate_point(first->certificate);
  ASSERT_EQ(point.size(), 65u);
  // 0x04 marks an uncompressed point: one marker byte and two coordinates of 32 bytes make the 65.
  EXPECT_EQ(point[0], '\x04');
  EXPECT_EQ(first->pin, tavlo::sha256_hex(point));
  // The pin worked out from the private key alone equals the one from the certificate, which ties
  // the two stored items together.
  EXPECT_EQ(tls_pin(first->key), first->pin);

  auto second = tls_identity();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pin, first->pin);
  EXPECT_EQ(second->certificate, first->certificate);
  EXPECT_EQ(second->key, first->key);
  EXPECT_EQ(logged("creating a new TLS certificate (stored in the Keychain)"), 1);
}

TEST_F(SecurityTest, CertificateHasTheFieldsPhonesSee) {
  auto identity = tls_identity();
  ASSERT_TRUE(identity);
  auto certificate = parse_certificate(identity->certificate);
  ASSERT_TRUE(certificate);
  X509* x = certificate.get();

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);  // self-signed with the stored key

  for (X509_NAME* name : {X509_get_subject_name(x), X509_get_issuer_name(x)}) {
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          std::size_t(ASN1_STRING_length(value))),
              "tavlod");
  }

  // Returns a newly decoded list that the test has to free, or null if the extension is missing.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 0);
  GENERAL_NAME* ip = sk_GENERAL_NAME_value(names, 1);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName))),
            "localhost");
  ASSERT_EQ(ip->type, GEN_IPADD);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip->d.iPAddress)),
                        std::size_t(ASN1_STRING_length(ip->d.iPAddress))),
            std::string("\x7f\x00\x00\x01", 4));
  GENERAL_NAMES_free(names);

  // Fixed dates whatever the day it was made.
  std::tm not_before{}, not_after{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notBefore(x), &not_before), 1);
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(x), &not_after), 1);
  // timegm reads the fields as UTC, where mktime would apply the local time zone. The two dates
  // are 3652 days apart: ten years with the leap days of 2028 and 2032.
  EXPECT_EQ(timegm(&not_before), 1767225600);  // 2026-01-01T00:00:00Z
  EXPECT_EQ(timegm(&not_after), 2082758400);   // 2036-01-01T00:00:00Z

  // The key is PKCS#8 with id-ecPublicKey on the named curve prime256v1.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(identity->key.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, long(identity->key.size()));
  ASSERT_NE(info, nullptr);
  // This pointer and those taken from it below point into info, so info is freed only after the
  // last check.
  const X509_ALGOR* algorithm = nullptr;
  PKCS8_pkey_get0(nullptr, nullptr, nullptr, &algorithm, info);
  const ASN1_OBJECT* oid = nullptr;
  int parameter_type = 0;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&oid, &parameter_type, &parameter, algorithm);
  EXPECT_EQ(OBJ_obj2nid(oid), NID_X9_62_id_ecPublicKey);
  // An object identifier here means a named curve; spelled-out curve parameters would have another
  // type. It is asserted first because the cast below is valid for this type only.
  ASSERT_EQ(parameter_type, V_ASN1_OBJECT);
  EXPECT_EQ(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)), NID_X9_62_prime256v1);
  PKCS8_PRIV_KEY_INFO_free(info);
}

TEST_F(SecurityTest, UnusableStoredIdentityIsReplaced) {
  // This identity is still stored when the first case starts, so current and other are the same
  // there. Later cases start from the replacement made by the case before.
  auto other = tls_identity();  // an identity that belongs to nobody here
  ASSERT_TRUE(other);
  std::string damaged_certificate = other->certificate;
  // XOR with a non-zero value always changes the byte, and the length stays the same, so the DER
  // structure still parses.
  damaged_certificate[damaged_certificate.size() - 5] ^= 0x55;  // inside the signature

  struct Case {
    const char* name;
    std::function<void(const TlsIdentity& current)> damage;
  };
  const Case cases[] = {
      {"only the certificate", [&](const TlsIdentity&) { forget(kTlsKeyAccount); }},
      {"only the key", [&](const TlsIdentity&) { forget(kTlsCertAccount); }},
      {"random key bytes",
       [&](const TlsIdentity&) { store(kTlsKeyAccount, tavlo::random_bytes(138)); }},
      {"certificate of another key",
       [&](const TlsIdentity&) { store(kTlsCertAccount, other->certificate); }},
      {"key of another certificate",
       [&](const TlsIdentity&) { store(kTlsKeyAccount, other->key); }},
      {"truncated certificate",
       [&](const TlsIdentity& current) {
         // One byte short, so the length in the outer DER header runs past the end of the data.
         store(kTlsCertAccount, current.certificate.substr(0, current.certificate.size() - 1));
       }},
      {"damaged signature",
       [&](const TlsIdentity&) {
         // The damaged certificate was made for this key, so the pair still matches and the
         // signature is the only defect. With the current key the mismatch alone would cause the
         // replacement.
         store(kTlsKeyAccount, other->key);
         store(kTlsCertAccount, damaged_certificate);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto current = tls_identity();
    ASSERT_TRUE(current);
    c.damage(*current);
    // Earlier rounds have logged creations too, so only the increase by one counts.
    int created_before = logged("creating a new TLS certificate");

    auto replaced = tls_identity();
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(logged("creating a new TLS certificate"), created_before + 1);
    // A different pin means a new key: the half that was still good is not reused, even when only
    // the other one was missing.
    EXPECT_NE(replaced->pin, current->pin);
    EXPECT_NE(replaced->pin, other->pin);
    EXPECT_EQ(replaced->pin, tavlo::sha256_hex(certificate_point(replaced->certificate)));
    EXPECT_EQ(stored(kTlsCertAccount), replaced->certificate);
    EXPECT_EQ(stored(kTlsKeyAccount), replaced->key);
  }
}

TEST_F(SecurityTest, TlsIdentityFailsWhenItCannotBeStored) {
  ::setenv("TAVLO_KEYCHAIN_FAIL", "write", 1);
  auto identity = tls_identity();
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message, "could not store the TLS identity in the Keychain");
  EXPECT_EQ(logged(" WARN keychain write tls-cert failed: "), 1);
  // The key is stored only after the certificate was.
  EXPECT_EQ(logged("keychain write tls-key"), 0);
}

TEST_F(SecurityTest, UnreadableTlsIdentityIsAnErrorNotAReplacement) {
  auto identity = tls_identity();
  ASSERT_TRUE(identity);
  ::setenv("TAVLO_KEYCHAIN_FAIL", "read", 1);
  auto failed = tls_identity();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("could not read the TLS identity"), std::string::npos);
  ::unsetenv("TAVLO_KEYCHAIN_FAIL");

  // Only the key unreadable: the certificate is not replaced either.
  make_unreadable(kTlsKeyAccount);
  EXPECT_FALSE(tls_identity());
  EXPECT_EQ(stored(kTlsCertAccount), identity->certificate);
  // The one creation is from the first call, so neither failed read made a new identity.
  EXPECT_EQ(logged("creating a new TLS certificate"), 1);
}

TEST(TlsPin, IsTheDigestOfThePublicPointOfP256KeysOnly) {
  EVP_PKEY* p256 = EVP_EC_gen("P-256");
  ASSERT_NE(p256, nullptr);
  unsigned char point[65];
  std::size_t length = 0;
  ASSERT_TRUE(
      EVP_PKEY_get_octet_string_param(p256, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length));
  ASSERT_EQ(length, 65u);
  EXPECT_EQ(tls_pin(pkcs8_of(p256)),
            tavlo::sha256_hex(std::string_view(reinterpret_cast<char*>(point), length)));
  // Keeps the bytes beyond the life of the key, for the truncated and extended variants below.
  std::string good = pkcs8_of(p256);
  EVP_PKEY_free(p256);

  EVP_PKEY* p384 = EVP_EC_gen("P-384");
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  // Both inputs are well-formed PKCS#8, so what rules them out is the curve or the key type.
  EXPECT_EQ(tls_pin(pkcs8_of(p384)), std::nullopt);
  EXPECT_EQ(tls_pin(pkcs8_of(rsa)), std::nullopt);
  EVP_PKEY_free(p384);
  EVP_PKEY_free(rsa);

  EXPECT_EQ(tls_pin(""), std::nullopt);
  EXPECT_EQ(tls_pin(tavlo::random_bytes(138)), std::nullopt);
  EXPECT_EQ(tls_pin(good.substr(0, good.size() - 1)), std::nullopt);
  // One extra byte is enough for a refusal: the input has to be exactly one key structure with
  // nothing after it.
  EXPECT_EQ(tls_pin(good + "x"), std::nullopt);
}

TEST(TokenHash, IsLowerCaseHexSha256OfTheTextAsGiven) {
  // Empty text is hashed like any other and gives a full 64-character digest, so it can never
  // equal an empty stored hash.
  EXPECT_EQ(token_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length of 2 keeps the zero byte in the string, and 0xff is not valid UTF-8; both
  // are hashed as plain bytes.
  for (std::string text : {std::string(), std::string("\0\xff", 2), tavlo::random_bytes(100)}) {
    std::string hash = token_hash(text);
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
  }
}

// Fills only the two fields the lookup tests need and leaves the rest at their defaults. Inside,
// token_hash is the parameter and hides the function of that name.
state::PairedDevice device(std::string id, std::string token_hash) {
  state::PairedDevice device;
  device.id = std::move(id);
  device.token_hash = std::move(token_hash);
  return device;
}

std::string upper(std::string text) {
  // The cast matters because toupper is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(DeviceForToken, FindsTheFirstDeviceWhoseStoredHashIsExactlyTheTokensHash) {
  const std::string token = "q8J4pX0vKk3mZ5n7a9B1c2D3e4F5g6H7i8J9k0L1m2N";
  const std::string hash = token_hash(token);
  auto power = platform::power::create_stand_in();

  state::Settings settings;
  // The near misses come before the real match, so a comparison that ignored case, length or
  // trailing space would return one of their ids instead of "first". The second full match shows
  // that order decides between duplicates.
  settings.paired = {device("empty", ""),
                     device("short", hash.substr(0, 63)),
                     device("upper", upper(hash)),
                     device("blank", hash + " "),
                     device("first", hash),
                     device("second", hash),
                     device("other", token_hash("another token"))};
  state::SettingsStore store(settings, *power);

  auto found = device_for_token(store, token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "first");
  EXPECT_EQ(device_for_token(store, "another token")->id, "other");
  // The token is hashed as sent: nothing is trimmed or decoded.
  for (std::string near : {token + " ", token + "\n", " " + token, token + "=", token.substr(1)}) {
    EXPECT_FALSE(device_for_token(store, near)) << near;
  }
  // One listed device has an empty stored hash, but the empty token hashes to 64 characters and so
  // does not match it.
  EXPECT_FALSE(device_for_token(store, ""));
  // The lookups leave the settings exactly as they were.
  EXPECT_EQ(settings_snapshot(store), settings);

  state::SettingsStore no_devices(state::Settings{}, *power);
  EXPECT_FALSE(device_for_token(no_devices, token));
  EXPECT_FALSE(device_for_token(no_devices, ""));
}

TEST(FilesGrant, MatchesOnlyTheHashOfThePresentedGrant) {
  const std::string grant = "Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4";
  EXPECT_TRUE(files_grant_matches(token_hash(grant), grant));
  EXPECT_FALSE(files_grant_matches(std::nullopt, grant));
  EXPECT_FALSE(files_grant_matches(std::string(), grant));
  // Two empty strings do not match either, because the presented grant is hashed before the
  // comparison.
  EXPECT_FALSE(files_grant_matches(std::string(), ""));
  EXPECT_FALSE(files_grant_matches(grant, grant)) << "the grant itself is never the stored form";
  // The comparison is case-sensitive, so only the lower-case form that token_hash produces can
  // match.
  EXPECT_FALSE(files_grant_matches(upper(token_hash(grant)), grant));
  EXPECT_FALSE(files_grant_matches(token_hash(grant), grant + " "));
}

}  // namespace
}  // namespace tavlod::security
