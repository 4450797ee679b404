/*
 * Seals a password with AES-256-GCM as base64 text, opens it again, and keeps the 32-byte key on
 * disk. The key travels as a raw byte string from loadOrCreateKey or loadKey into protect or
 * unprotect, which check its size first. Both directions must agree on the order nonce,
 * ciphertext, tag and on the same additional data, or decryption fails. Trouble with the key file,
 * OpenSSL or the text is raised as ProtectionError.
 */
#include "config/PasswordProtection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/File.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;

namespace config::passwordprotection {

namespace {

constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;
// Mixed into the GCM tag but not stored with the text: changing one character here makes every
// text protected earlier impossible to open.
constexpr std::string_view aad = "kova-aesgcm:v1";

[[noreturn]] void fail(const std::string& what) { throw ProtectionError(what); }

[[noreturn]] void failErrno(const std::string& what, const fs::path& file) {
  fail(what + " " + file.string() + ": " + std::generic_category().message(errno));
}

using Fd = platform::FileDescriptor;

// Writes a fresh random key beside keyFile and links it into place; when
// another process got there first, its key stays and ours is dropped.
void createKey(const fs::path& keyFile) {
  unsigned char key[keySize];
  if (RAND_bytes(key, sizeof key) != 1) fail("no random bytes for the machine key");
  // mkstemp replaces the six X's in place, so tmpl then holds the real name. The file sits in
  // keyFile's folder because a hard link cannot cross file systems.
  std::string tmpl = keyFile.string() + ".XXXXXX";
  Fd fd(::mkstemp(tmpl.data()));
  if (fd.get() < 0) failErrno("cannot create", keyFile);
  const fs::path tmp = tmpl;
  // Drops the temporary name on every way out, also after a successful link: the key then lives on
  // under keyFile, the second name of the same file.
  struct TmpRemover {
    const fs::path& path;
    ~TmpRemover() { ::unlink(path.c_str()); }
  } remover{tmp};
  if (::fchmod(fd.get(), 0600) != 0) failErrno("cannot protect", tmp);
  try {
    platform::writeAll(fd.get(), {reinterpret_cast<const char*>(key), sizeof key}, tmp);
  } catch (const std::system_error& e) {
    OPENSSL_cleanse(key, sizeof key);
    fail(e.what());
  }
  OPENSSL_cleanse(key, sizeof key);
  // The bytes must reach the disk before the link gives them their final name; otherwise a crash
  // could leave a machine key that is empty or cut short.
  if (::fsync(fd.get()) != 0) failErrno("cannot sync", tmp);
  if (!fd.close()) failErrno("cannot close", tmp);
  // link refuses an existing name where rename would replace it. Replacing a key would make every
  // password already protected under it unreadable.
  if (::link(tmp.c_str(), keyFile.c_str()) != 0 && errno != EEXIST)
    failErrno("cannot create", keyFile);
  try {
    // Makes the new directory entry itself durable; this also runs when the other process's key
    // was kept.
    platform::syncFolder(keyFile.parent_path());
  } catch (const std::system_error& e) {
    fail(e.what());
  }
}

// Only ENOENT sets missing; a damaged or unreadable key throws instead. loadOrCreateKey depends on
// that difference, so it does not try to create a key where one exists but cannot be used.
std::string readKey(const fs::path& keyFile, bool& missing) {
  missing = false;
  Fd fd(::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    failErrno("cannot open the machine key", keyFile);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) failErrno("cannot read the machine key", keyFile);
  // Checked on the open descriptor, so the file measured is the very one read below, even if the
  // name is replaced meanwhile.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(keySize))
    fail("the machine key " + keyFile.string() + " is damaged");
  std::string key(keySize, '\0');
  size_t got = 0;
  // read may deliver fewer bytes than asked for or be interrupted by a signal, so it is repeated
  // until 32 have arrived; 0 means the file ended early.
  while (got < keySize) {
    const ssize_t n = ::read(fd.get(), key.data() + got, keySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot read the machine key " + keyFile.string());
    got += static_cast<size_t>(n);
  }
  return key;
}

std::string base64Encode(const std::vector<unsigned char>& bytes) {
  // Four characters for every three bytes begun: a 5-byte password gives 12 + 5 + 16 = 33 bytes
  // and so 44 characters. EVP_EncodeBlock also writes a NUL after them, which lands on the
  // string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::vector<unsigned char> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) fail("damaged protected text");
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // EVP_DecodeBlock tolerates white space around the text, so the alphabet is checked here first.
  // An '=' anywhere but in the final padding fails too.
  for (size_t k = 0; k < text.size() - padding; ++k)
    if (!isBase64Char(text[k])) fail("damaged protected text");
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) fail("damaged protected text");
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" returns 3, and taking off the 2
  // padding characters leaves the one real byte.
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newContext() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) fail("cannot create a cipher context");
  return ctx;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL gets only a pointer and reads 32 bytes from it, so a shorter key would be read past its
// end.
void checkKey(std::string_view key) {
  if (key.size() != keySize) fail("the machine key has the wrong size");
}

}  // namespace

fs::path machineKeyFile() { return platform::dataFolder() / "machine.key"; }

std::string loadOrCreateKey(const fs::path& keyFile) {
  bool missing = false;
  std::string key = readKey(keyFile, missing);
  if (!missing) return key;
  createKey(keyFile);
  // Read back from the file, since the key that won the race may be another process's.
  key = readKey(keyFile, missing);
  if (missing) fail("the machine key " + keyFile.string() + " vanished");
  return key;
}

std::string loadKey(const fs::path& keyFile) {
  bool missing = false;
  std::string key = readKey(keyFile, missing);
  if (missing) fail("there is no machine key " + keyFile.string());
  return key;
}

bool isProtected(std::string_view text) { return text.starts_with(marker); }

std::string protect(std::string_view plain, std::string_view key) {
  checkKey(key);
  // One buffer holds all three parts and OpenSSL writes straight into it: for 5 plain bytes the
  // nonce starts at 0, the ciphertext at 12 and the tag at 17.
  std::vector<unsigned char> out(nonceSize + plain.size() + tagSize);
  unsigned char* nonce = out.data();
  unsigned char* cipher = out.data() + nonceSize;
  unsigned char* tag = cipher + plain.size();
  // GCM must not see the same nonce twice under one key. A fresh one per call also means that
  // equal passwords give different texts.
  if (RAND_bytes(nonce, nonceSize) != 1) fail("no random bytes for the nonce");

  CipherCtx ctx = newContext();
  int len = 0;
  // The update with a null output feeds in the additional data and must precede the plaintext. GCM
  // adds no padding, so the ciphertext is as long as the plaintext, and the tag can be fetched
  // only after the final call.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes(plain), static_cast<int>(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, tag) != 1)
    fail("encryption failed");
  return std::string(marker) + base64Encode(out);
}

std::string unprotect(std::string_view text, std::string_view key) {
  checkKey(key);
  if (!isProtected(text)) fail("not a protected text");
  std::vector<unsigned char> raw = base64Decode(text.substr(marker.size()));
  // 28 bytes is the shortest valid content, that of an empty plaintext; anything less would make
  // the subtraction below wrap around.
  if (raw.size() < nonceSize + tagSize) fail("damaged protected text");
  const size_t cipherSize = raw.size() - nonceSize - tagSize;
  const unsigned char* nonce = raw.data();
  const unsigned char* cipher = raw.data() + nonceSize;
  unsigned char* tag = raw.data() + nonceSize + cipherSize;

  std::string plain(cipherSize, '\0');
  auto* plainBytes = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx = newContext();
  int len = 0;
  // The tag is compared in the final call, so it has to be set before that. Until then the bytes
  // in plain are unverified and must not be used.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plainBytes, &len, cipher, static_cast<int>(cipherSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plainBytes + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    fail("the protected text does not match the machine key or is damaged");
  }
  return plain;
}

}  // namespace config::passwordprotection
