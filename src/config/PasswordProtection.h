#pragma once
// Protection of the passwords kept in conf.json: AES-256-GCM under a random
// machine key kept in the data folder (mode 0600), so that every process of
// this installation on the machine (service and console) can read them and
// a copy of the file alone does not reveal them.
//
// Protected form: "kova-aesgcm:v1:" + base64(nonce[12] | ciphertext | tag[16]).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace config::passwordprotection {

inline constexpr std::string_view marker = "kova-aesgcm:v1:";

class ProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The machine key file: dataFolder()/machine.key.
std::filesystem::path machineKeyFile();

// Reads the 32-byte key; creates it first when it does not exist (safe when
// several processes race to create it). Throws ProtectionError.
std::string loadOrCreateKey(const std::filesystem::path& keyFile);
// Reads the 32-byte key; throws ProtectionError when it is missing or damaged.
std::string loadKey(const std::filesystem::path& keyFile);

bool isProtected(std::string_view text);

// plain -> protected form, under key (32 bytes). Throws ProtectionError.
std::string protect(std::string_view plain, std::string_view key);
// protected form -> plain. Throws ProtectionError when the text is not in the
// protected form, is damaged or was made with another key.
std::string unprotect(std::string_view text, std::string_view key);

}  // namespace config::passwordprotection
