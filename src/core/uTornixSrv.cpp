/*
 * Maps a server status to its enumerator's name, as a view of a string literal.
 */
#include "core/uTornixSrv.h"

namespace core {

std::string_view cmsStatusName(TCmsStatus status) {
  switch (status) {
    case TCmsStatus::ssNaoConectado:
      return "ssNaoConectado";
    case TCmsStatus::ssIniciado:
      return "ssIniciado";
    case TCmsStatus::ssParado:
      return "ssParado";
    case TCmsStatus::ssErroDB:
      return "ssErroDB";
    case TCmsStatus::ssErroMQTT:
      return "ssErroMQTT";
  }
  // Reached only by a number cast to TCmsStatus that matches no enumerator, such as 9.
  return "?";
}

}  // namespace core
