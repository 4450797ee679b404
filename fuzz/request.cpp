// The description of a web request: path, authentication and query
// parameters read, copied and shifted to a user's time zone.

#include "FuzzSupport.h"
#include "webapi/webapi.ds.requestInfo.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "America/Sao_Paulo", 1);
  ::tzset();
  return 0;
}

// Input: the path, the user name, the password, then one query parameter
// a line; the first byte gives the user's time-zone offset.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int offsetHours = static_cast<int>(data[0] % 27) - 13;
  std::vector<std::string> lines = fuzz::linesOf(fuzz::textOf(data + 1, size - 1));
  lines.resize(std::max<std::size_t>(lines.size(), 3));
  webapi::TWebRequest request;
  request.Path = lines[0];
  request.AuthUserName = lines[1];
  request.AuthPassword = lines[2];
  request.QueryFields.assign(lines.begin() + 3, lines.end());
  const webapi::TMasterKeys keys{"0123456789abcdef012", "0123456789abcdef01234"};
  const util::DateTime now = util::makeDateTime(2024, 3, 10, 12, 30);
  const auto clock = [now] { return now; };

  webapi::TRequestInfo info(request, keys, clock);
  webapi::TRequestInfo copy(info.Clone(), clock);
  fuzz::require(copy.IsValid() == info.IsValid() && copy.Query() == info.Query() &&
                    copy.StartTime() == info.StartTime() && copy.EndTime() == info.EndTime(),
                "a copy describes the same request");
  copy.fixDates({offsetHours, 0}, -180);
  return 0;
}
