#pragma once
// The settings record handed by value to worker threads and data access
// objects. Only `Database` is filled in this server; `http` and `Mqtt` stay
// empty.

#include "webapi/webapi.ds.dbSettings.h"
#include "webapi/webapi.ds.httpSettings.h"
#include "webapi/webapi.ds.mqttSettings.h"

namespace webapi {

struct TApiSettings {
  THttpSettings http;
  TDBSettings Database;
  TMQTTSettings Mqtt;

  // Settings holding only the database connection (as the server's workers
  // get them).
  static TApiSettings forDatabase(const db::ConnectionParams& params) {
    TApiSettings s;
    s.Database = TDBSettings::of(params);
    return s;
  }
};

}  // namespace webapi
