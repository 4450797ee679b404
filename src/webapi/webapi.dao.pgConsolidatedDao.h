#pragma once
// Data access to the consolidated tables: the value rows of a period for the
// web API, activity percentages and the pulse totals that this server
// publishes after each consolidation cycle.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webapi/webapi.dao.pgDao.h"
#include "webapi/webapi.ds.consolidated.h"
#include "webapi/webapi.ds.machineInfo.h"
#include "webapi/webapi.ds.machineState.h"
#include "webapi/webapi.ds.overallActiveStatus.h"
#include "webapi/webapi.ds.totalPulses.h"

namespace webapi {

class IConsolidatedDao : public virtual IDao {
 public:
  // The value rows of one level for the request's period, machines and tags
  // that the request's user key and API key may read.
  virtual TConsolidatedList GetHourlyConsolidated(const TRequestInfo& request) = 0;
  virtual TConsolidatedList GetDailyConsolidated(const TRequestInfo& request) = 0;
  virtual TConsolidatedList GetWeeklyConsolidated(const TRequestInfo& request) = 0;
  virtual TConsolidatedList GetMonthlyConsolidated(const TRequestInfo& request) = 0;
  // Activity percentages, one record per machine in the given order. The
  // request is not read.
  virtual TOverallActiveStatusList GetOverralActive(const TRequestInfo& request,
                                                    const TMachineList& machines) = 0;
  // Pulse totals, one record per machine whose serial begins with "S", in
  // the given order. The request is not read.
  virtual TTotalPulsesList GetTotalPulses(const TRequestInfo& request,
                                          const TMachineList& machines) = 0;
};

using IConsolidatedDaoPtr = std::shared_ptr<IConsolidatedDao>;

class TPgConsolidatedDao : public TPgDao, public IConsolidatedDao {
 public:
  // See TPgDao for now and stop.
  explicit TPgConsolidatedDao(const db::ConnectionParams& database, TNowFunc now = {},
                              std::stop_token stop = {});

  TConsolidatedList GetHourlyConsolidated(const TRequestInfo& request) override;
  TConsolidatedList GetDailyConsolidated(const TRequestInfo& request) override;
  TConsolidatedList GetWeeklyConsolidated(const TRequestInfo& request) override;
  TConsolidatedList GetMonthlyConsolidated(const TRequestInfo& request) override;
  TOverallActiveStatusList GetOverralActive(const TRequestInfo& request,
                                            const TMachineList& machines) override;
  TTotalPulsesList GetTotalPulses(const TRequestInfo& request,
                                  const TMachineList& machines) override;

  // For the operator console, which reads every machine (no API keys):
  // the machines of tsensor in serial order, or only the one of serial.
  TMachineStateList GetMachineStates(const std::optional<std::string>& serial = std::nullopt);
  // The tags of a machine's hour rows, in tag number order.
  TMachineTagList GetMachineTags(const std::string& serial);
  // The value rows of one machine and tag of one level (ctHour to ctMonth)
  // whose period starts between startTime and endTime, both included.
  TConsolidatedList GetMachineConsolidated(TConsolidatedType level, const std::string& serial,
                                           const std::string& tagId, util::DateTime startTime,
                                           util::DateTime endTime);

 private:
  // Who may read the rows: the API user of the request, or (without one)
  // the operator, who reads them all.
  TConsolidatedList getConsolidated(const char* table, const TRequestInfo* apiUser,
                                    const std::vector<std::string>& serials,
                                    const std::vector<std::string>& tags, util::DateTime startTime,
                                    util::DateTime endTime);
};

}  // namespace webapi
