// conf.json as the server loads it: the file's bytes read as text (UTF-8,
// UTF-16 with its mark), then every section from its JSON object, with
// protected passwords decrypted under a machine key made for the run.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "config/PasswordProtection.h"
#include "config/uCompoundFormData.h"
#include "config/uConsolidacaoCfgFormData.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "util/TextEncoding.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string folder = (std::filesystem::temp_directory_path() / "kova-fuzz-conf.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) std::abort();
  ::setenv("KOVA_COMMON_APPDATA", folder.c_str(), 1);
  namespace pp = config::passwordprotection;
  pp::loadOrCreateKey(pp::machineKeyFile());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  config::TDBCfgFormData database;
  config::TMQTTCfgFormData mqtt;
  config::TConsolidacaoCfgFormData consolidacao;
  config::TCompoundFormData cfg;
  cfg.collection = {{"database", &database}, {"mqtt", &mqtt}, {"consolidacao", &consolidacao}};
  try {
    cfg.loadFromText(util::textAsUtf8(fuzz::textOf(data, size)), "conf.json");
  } catch (const config::EInvalidCast&) {
  }
  // Whatever the file says, the settings taken stay in their ranges.
  fuzz::require(database.port >= 1 && database.port <= 65535, "database port in range");
  fuzz::require(mqtt.port >= 1 && mqtt.port <= 65535, "broker port in range");
  fuzz::require(consolidacao.qtdeThreads >= 0 &&
                    consolidacao.qtdeThreads <= config::TConsolidacaoCfgFormData::kMaxThreads,
                "thread count in range");
  return 0;
}
